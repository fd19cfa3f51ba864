#pragma once
/// Octupole: fourth-order symplectic drift-kick integration per slice; its optics are a drift's.
#include "elements/element.hpp"

namespace zolvex {

class CppOctupole : public CppElement {
public:

    explicit CppOctupole(std::string name);
    CppOctupole(const CppOctupole& other);
    CppOctupole& operator=(const CppOctupole& other) = default;
    ~CppOctupole() override;
    int propagate_Twiss(const TwsRow in, double frac, const StatRecord* stat, bool reversed, TwsRow out,
                        GlbRow glb) const override;
    int track_Particle(double particle[], const StatRecord* stat, bool reversed) const override;
    void track_Jet(Jet p[6], const StatRecord* stat, bool reversed) const override;
    void track_Jet_part(Jet p[6], double frac, const StatRecord* stat, bool reversed) const override;
    int update_Matrix(bool want_reverse, const double orbit[6], const StatRecord* stat) override;
    void track_Batch(ParticleBatch& b, const double* coef, const StatRecord* stat,
                     bool reversed) const override;
};

} // namespace zolvex
