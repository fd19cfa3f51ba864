#pragma once
/// The map of a thick multipole, one template over its kick (the sextupole's, the octupole's): nslice
/// slices of the fourth-order drift-kick step of slice_step, or, for a magnet shorter than
/// THIN_MAGNET_LENGTH, one kick of weight 1 (its strength is then the integrated one). No slice count
/// leaves a particle as it is.
#include <cmath>
#include <cstdint>

#include "elements/element_passes.hpp"
#include "elements/slice_step.hpp"

namespace zolvex {

template <class Kind, class Kick> class ThickMultipole : public ElementPasses<Kind> {
public:
    using ElementPasses<Kind>::ElementPasses;

    /// Rebuilds R and the slice matrices about `orbit` (slice_step::update_matrices).
    int update_Matrix(bool want_reverse, const double orbit[6], const StatRecord* stat) override;

    /// The kick of weight 1 of a thin magnet.
    struct Thin {
        Kick kick;
    };
    /// One drift-kick step over a length h of the body.
    struct Slice {
        Kick kick;
        double h;
    };
    /// a = 1/(1 + delta): the slope per unit canonical momentum in the drifts.
    template <class T> struct Factors {
        T a;
    };
    template <class T, class Piece> static Factors<T> factors(const T& delta, const Piece&) {
        return {1.0 / (1.0 + delta)};
    }

    template <class F> void with_pass(bool reversed, F&& f) const;
    /// The whole slices before the fraction frac of the length, then one step over the rest of the
    /// slice it lies in. At a slice end (to rounding) this is exactly that many slices of the pass, and
    /// frac = 1 is the pass itself; a thin magnet, which has no interior, is its kick at every fraction.
    template <class F> void with_part(double frac, bool reversed, F&& f) const;

    template <class T> static void map(T p[], const Thin& thin, const Factors<T>&) {
        thin.kick.apply(p, 1.0);
    }
    template <class T> static void map(T p[], const Slice& slice, const Factors<T>& f) {
        slice_step::advance(p, f.a, slice.h, slice.kick);
    }

private:
    Kick kick() const { return Kick{this->param(Kick::STRENGTH)}; }
};

template <class Kind, class Kick>
int ThickMultipole<Kind, Kick>::update_Matrix(bool, const double orbit[6], const StatRecord* stat) {
    this->reset_R();
    slice_step::update_matrices(this->R, this->slice_matrices, this->nslice, this->param(L), orbit, stat,
                                kick());
    return 0;
}

template <class Kind, class Kick>
template <class F>
inline void ThickMultipole<Kind, Kick>::with_pass(bool, F&& f) const {
    const double len = this->param(L);
    const std::uint64_t n = this->nslice;
    const Kick k = kick();
    if (is_thin_magnet(len)) {
        f(Thin{k});
        return;
    }
    const double h = n == 0 ? 0.0 : len / static_cast<double>(n);
    f(Repeated<Slice>{{k, h}, n, {k, 0.0}, false});
}

template <class Kind, class Kick>
template <class F>
inline void ThickMultipole<Kind, Kick>::with_part(double frac, bool reversed, F&& f) const {
    const double len = this->param(L);
    const std::uint64_t n = this->nslice;
    if (frac == 1.0 || is_thin_magnet(len) || n == 0) {
        with_pass(reversed, f);
        return;
    }
    const double h = len / static_cast<double>(n);
    const double nf = frac * static_cast<double>(n);
    double whole = std::floor(nf);
    double rest = nf - whole;
    if (rest > 1.0 - 1e-9) {
        whole += 1.0;
        rest = 0.0;
    } else if (rest < 1e-9) {
        rest = 0.0;
    }
    const std::uint64_t count = whole > 0.0 ? static_cast<std::uint64_t>(whole) : 0;
    const Kick k = kick();
    f(Repeated<Slice>{{k, h}, count, {k, rest * h}, rest > 0.0});
}

} // namespace zolvex
