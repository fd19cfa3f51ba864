#pragma once
/// Field-free straight section: exact (square-root) particle pass, free-space Twiss transport.
#include <cmath>

#include "elements/element_passes.hpp"

namespace zolvex {

/// Free-space transport of the optics row `in` over the length x into `out` (TWS columns 0-8, 11, 12,
/// 18-22): beta, alpha and eta by the drift matrix (gamma and eta' constant), the phase advance in
/// units of 2 pi, no chromaticity; the optics of every element without linear focusing.
inline void drift_twiss(const TwsRow in, double x, TwsRow out) {
    out[COORD] = in[COORD] + x;
    out[BETAX] = in[BETAX] - 2.0 * x * in[ALPHAX] + x * x * in[GAMMAX];
    out[ALPHAX] = in[ALPHAX] - x * in[GAMMAX];
    out[GAMMAX] = in[GAMMAX];
    out[BETAY] = in[BETAY] - 2.0 * x * in[ALPHAY] + x * x * in[GAMMAY];
    out[ALPHAY] = in[ALPHAY] - x * in[GAMMAY];
    out[GAMMAY] = in[GAMMAY];
    out[ETAX] = in[ETAX] + x * in[ETAPX];
    out[ETAPX] = in[ETAPX];
    out[NUX] = in[NUX] + phase_advance(1.0, x, in[BETAX], in[ALPHAX]);
    out[NUY] = in[NUY] + phase_advance(1.0, x, in[BETAY], in[ALPHAY]);
    out[DCHROMX] = 0.0;
    out[DCHROMY] = 0.0;
    out[CHROMX] = in[CHROMX];
    out[CHROMY] = in[CHROMY];
    set_H0(out);
}

class CppDrift : public ElementPasses<CppDrift> {
public:

    explicit CppDrift(std::string name);
    CppDrift(const CppDrift& other);
    CppDrift& operator=(const CppDrift& other) = default;
    ~CppDrift() override;
    int propagate_Twiss(const TwsRow in, double frac, const StatRecord* stat, bool reversed, TwsRow out,
                        GlbRow glb) const override;
    int update_Matrix(bool want_reverse, const double orbit[6], const StatRecord* stat) override;

    /// The map (drift.cpp): the exact drift over a length, the whole one or a part of it.
    struct Piece {
        double len;
    };
    template <class F> void with_pass(bool reversed, F&& f) const;
    template <class F> void with_part(double frac, bool reversed, F&& f) const;
    template <class T> static void map(T p[], const Piece& piece, NoFactors);
};

extern template class ElementPasses<CppDrift>;

} // namespace zolvex
