#pragma once
// Reference for the sextupole-pair sums of the periodic and non-periodic driving-term engines: the
// ordered pairs visited one by one (cost: the square of the number of sextupole slices), with the
// phase distances |phi_A - phi_B| (and |phi_A + phi_B| for the mirror image of a transfer line) and the
// sign of s_A - s_B taken pair by pair, as the terms are written. The engines evaluate the same sums in
// one pass; tests and benchmarks compare the two. Native core headers only (benchmarks include it).
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "drivingterms/cache.hpp"
#include "drivingterms/slice_pass.hpp"
#include "engine/corvane.hpp"

namespace zolvex::testing::pair_reference {

/// sign(x): -1 for x < 0, +1 for x > 0, 0 otherwise (also for NaN).
inline double rdt_sign(double x) {
    return x < 0.0 ? -1.0 : (x > 0.0 ? 1.0 : 0.0);
}

/// The resonance terms of the ordered sextupole pair (A, B), sigma = sign(s_A - s_B) != 0.
inline void add_pair_resonances(SecondOrderSums& h, const DrivingTermSlice& a, const DrivingTermSlice& b,
                                double sigma) {
    using cplx = std::complex<double>;
    const cplx i1(0.0, 1.0);
    const double g = a.b3L * b.b3L;
    const double delta_x = a.phix - b.phix;
    const double pp = g * a.sqrt_betax * b.sqrt_betax;
    const cplx s32 = i1 * (sigma / 32.0);
    const cplx s64 = i1 * (sigma / 64.0);
    const cplx edx(std::cos(delta_x), std::sin(delta_x));
    const cplx edx_c = std::conj(edx);
    const cplx &aex1 = a.ex[0], &aex3 = a.ex[2], &aey2 = a.ey[1];
    const cplx &bex1 = b.ex[0], &bex3 = b.ex[2], &bey2 = b.ey[1];

    h.h31000 += s32 * pp * a.betax * b.betax * aex3 * std::conj(bex1);
    h.h11200 += s32 * pp * a.betay * aey2 * (b.betax * (edx_c - edx) + 2.0 * b.betay * (edx + edx_c));
    h.h40000 += s64 * pp * a.betax * b.betax * aex3 * bex1;
    h.h20020 +=
        s64 * pp * a.betay *
        (b.betax * std::conj(aex1 * aey2) * bex3 - (b.betax + 4.0 * b.betay) * aex1 * bex1 * std::conj(aey2));
    h.h20110 += s32 * pp * a.betay *
                (b.betax * (std::conj(aex1) * bex3 - aex1 * bex1) +
                 2.0 * b.betay * aex1 * bex1 * aey2 * std::conj(bey2));
    h.h20200 += s64 * pp * a.betay *
                (b.betax * std::conj(aex1) * bex3 * aey2 - (b.betax - 4.0 * b.betay) * aex1 * bex1 * aey2);
    h.h00310 += s32 * pp * a.betay * b.betay * aey2 * (aex1 * std::conj(bex1) - std::conj(aex1) * bex1);
    h.h00400 += s64 * pp * a.betay * b.betay * aex1 * std::conj(bex1) * aey2 * bey2;
}

/// The tune-shift terms of the ordered pair (A, B) of strength product g at the phase distance
/// (dx, dy), in a ring of tunes (nux, nuy).
inline void add_pair_detuning(SecondOrderSums& sum, double g, const DrivingTermSlice& A,
                              const DrivingTermSlice& B, double dx, double dy, double nux, double nuy) {
    constexpr double pi = 3.141592653589793;
    const double ax = pi * nux, a3 = 3.0 * pi * nux, ap = pi * (nux + 2.0 * nuy), am = pi * (nux - 2.0 * nuy);
    const double rx = std::sqrt(B.betax * A.betax);
    const double root = B.sqrt_betax * A.sqrt_betax;
    const double root3 = root * root * root;
    const double c = std::cos(dx - ax) / std::sin(ax);
    const double cp = std::cos(dx + 2.0 * dy - ap) / std::sin(ap);
    const double cm = std::cos(dx - 2.0 * dy - am) / std::sin(am);
    sum.axx -= g / (16.0 * pi) * root3 * (std::cos(3.0 * dx - a3) / std::sin(a3) + 3.0 * c);
    sum.axy += g / (8.0 * pi) * rx * A.betay * (2.0 * B.betax * c - B.betay * cp + B.betay * cm);
    sum.ayy -= g / (16.0 * pi) * rx * A.betay * B.betay * (4.0 * c + cp + cm);
}

/// Which tune-shift terms a pair adds: those of a periodic line of tunes (nux, nuy), or those of a
/// transfer line closed by its mirror image (ring tunes 2 nux, 2 nuy; every slice paired with the other
/// slice and with its mirror, hence the factor 2 on the strengths).
enum class Closure { periodic, mirror };

/// Every ordered pair of the sextupole slices index[0 ... count - 1] whose strengths are non-zero, the
/// self pairs included, added to `sum`.
inline void add_sextupole_pairs(SecondOrderSums& sum, const std::vector<DrivingTermSlice>& slices,
                                const std::uint64_t* index, std::size_t count, double nux, double nuy,
                                Closure closure) {
    for (std::size_t ia = 0; ia < count; ++ia) {
        const DrivingTermSlice& a = slices[index[ia]];
        if (a.b3L == 0.0)
            continue;
        for (std::size_t ib = 0; ib < count; ++ib) {
            const DrivingTermSlice& b = slices[index[ib]];
            if (b.b3L == 0.0)
                continue;
            const double g = a.b3L * b.b3L;
            const double dx = std::abs(a.phix - b.phix), dy = std::abs(a.phiy - b.phiy);
            if (closure == Closure::periodic) {
                add_pair_detuning(sum, g, a, b, dx, dy, nux, nuy);
            } else {
                add_pair_detuning(sum, 2.0 * g, a, b, std::abs(a.phix + b.phix), std::abs(a.phiy + b.phiy),
                                  2.0 * nux, 2.0 * nuy);
                add_pair_detuning(sum, 2.0 * g, a, b, dx, dy, 2.0 * nux, 2.0 * nuy);
            }
            const double sigma = rdt_sign(a.s - b.s);
            if (sigma != 0.0)
                add_pair_resonances(sum, a, b, sigma);
        }
    }
}

/// The second-order results (H31000 ... H00400 and the three tune shifts) of the periodic engine (or,
/// with Closure::mirror, of the non-periodic one) of a line of one period, from the slice records that
/// the engine's last run left in the lattice's cache: the octupole terms slice by slice, the sextupole
/// pairs one by one. `glb` holds GLB_COUNT values; only those slots are written.
inline void second_order_results(const CppCorvane& lat, Closure closure, double glb[]) {
    const auto& c = lat.rdt_cache;
    const StrengthTable table =
        closure == Closure::periodic ? StrengthTable::periodic : StrengthTable::nonperiodic;
    const PeriodicFactors one_period(1, 0.0, 0.0);
    SecondOrderSums sum;
    std::uint64_t n = 0;
    const std::uint64_t total = lat.stat.multipoleslice;
    for (std::uint64_t p : c.multipole_positions) {
        const CppElement& e = *lat.line_items[p]->element;
        const SliceStrengths st = item_strengths(e, table);
        for (std::uint64_t k = 0; k < e.nslice && n < total; ++k, ++n)
            if (st.b4L != 0.0)
                sum.add_octupole(c.slices[n], st.b4L, one_period, 1.0);
    }
    const double* last = lat.line_items.back()->tws[-1];
    add_sextupole_pairs(sum, c.slices, c.sext_slice_index.data(), c.sext_slices, last[NUX], last[NUY],
                        closure);
    sum.publish(glb);
}

} // namespace zolvex::testing::pair_reference
