#pragma once
/// Thick quadrupole: exact solution of the linear motion in a constant gradient scaled by 1/(1+delta).
#include "elements/derived_constants.hpp"
#include "elements/element_passes.hpp"

namespace zolvex {

class CppQuadrupole : public ElementPasses<CppQuadrupole> {
public:

    explicit CppQuadrupole(std::string name);
    CppQuadrupole(const CppQuadrupole& other);
    CppQuadrupole& operator=(const CppQuadrupole& other) = default;
    ~CppQuadrupole() override;
    int propagate_Twiss(const TwsRow in, double frac, const StatRecord* stat, bool reversed, TwsRow out,
                        GlbRow glb) const override;
    int update_Matrix(bool want_reverse, const double orbit[6], const StatRecord* stat) override;
    bool linear_body(const StatRecord* stat, bool reversed, LinearBody& body) const override;
    void prepare_optics(const StatRecord* stat) override;

    /// The map (quadrupole.cpp): the linear body flow over the length of the piece, every number of
    /// which sits in the factors of the gradient k1/(1+delta).
    struct Piece {
        double len, k1;
    };
    template <class T> struct Factors {
        T d;            ///< 1 + delta
        T c, s;         ///< horizontal principal trajectories
        T ch, sh;       ///< vertical principal trajectories
        T ksd;          ///< k s (1+delta): px from x
        T kshd;         ///< k sh (1+delta): py from y
        T qk;           ///< k / 4
        T lsc, lshch;   ///< L - s c, L - sh ch
        T shch_l, sc_l; ///< sh ch + L, s c + L
        T kshsh, kss;   ///< k sh^2, k s^2
    };
    template <class T> static Factors<T> factors(const T& delta, const Piece& piece);
    template <class F> void with_pass(bool reversed, F&& f) const;
    template <class F> void with_part(double frac, bool reversed, F&& f) const;
    template <class T> static void map(T p[], const Piece& piece, const Factors<T>& f);

private:
    /// The principal trajectories over the whole length at the gradient k1/(1 + dp0): (c, s)
    /// horizontally, (ch, sh) vertically.
    struct WholeBody {
        double dp0;
        double c, s, ch, sh;
    };
    DerivedConstants<WholeBody> body_;
};

extern template class ElementPasses<CppQuadrupole>;

} // namespace zolvex
