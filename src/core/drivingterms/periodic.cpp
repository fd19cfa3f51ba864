// Periodic driving-term engine: first-order resonance and chromatic terms of quadrupole, sextupole and
// octupole slices, summed over N periods with the periodic-sum factors; second-order terms and
// amplitude-dependent tune shifts from every ordered pair of sextupole slices (one period, N = 1).
#include <cmath>
#include <complex>
#include <iostream>
#include <stdexcept>

#include "drivingterms/cache.hpp"
#include "drivingterms/slice_pass.hpp"

namespace zolvex {

namespace {

using cplx = std::complex<double>;

constexpr double FOUR_PI = 12.566370614359172;
constexpr double EIGHT_PI = 25.132741228718345;
constexpr double SIXTEEN_PI = 50.26548245743669;

/// The second-order sums: octupole terms (first order in b4L) and sextupole pairs.
struct SecondOrderSums {
    double axx = 0.0, axy = 0.0, ayy = 0.0; ///< tune-shift sums: dnu/dJ = 0.5 A
    cplx h31000, h40000, h20110, h11200, h20020, h20200, h00310, h00400;
};

/// The per-slice accumulation of the periodic engine.
struct PeriodicEngine {
    static constexpr StrengthTable strength_table = StrengthTable::periodic;

    const PeriodicFactors& f;
    double nperiods;
    FirstOrderSums first;
    SecondOrderSums second;

    void accumulate(const DrivingTermSlice& rec, const SliceStrengths& st, const double*) noexcept {
        first.add_slice(rec, f, nperiods);
        const double b4 = st.b4L;
        if (b4 == 0.0)
            return;
        // Octupole: detuning with amplitude directly, and the fourth-order resonances.
        const double bx = rec.betax, by = rec.betay, bx2 = rec.betax2, by2 = rec.betay2;
        const cplx &ex2 = rec.ex[1], &ex4 = rec.ex[3], &ey2 = rec.ey[1], &ey4 = rec.ey[3];
        second.axx -= 3.0 * b4 * bx2 * nperiods / EIGHT_PI;
        second.axy += 3.0 * b4 * bx * by * nperiods / FOUR_PI;
        second.ayy -= 3.0 * b4 * by2 * nperiods / EIGHT_PI;
        second.h31000 += f(2, 0) * (0.0625 * b4 * bx2 * ex2);
        second.h40000 += f(4, 0) * (0.015625 * b4 * bx2 * ex4);
        second.h20110 += f(2, 0) * (-0.1875 * b4 * bx * by * ex2);
        second.h11200 += f(0, 2) * (-0.1875 * b4 * bx * by * ey2);
        second.h20020 += f(2, -2) * (-0.09375 * b4 * bx * by * ex2 * std::conj(ey2));
        second.h20200 += f(2, 2) * (-0.09375 * b4 * bx * by * ex2 * ey2);
        second.h00310 += f(0, 2) * (0.0625 * b4 * by2 * ey2);
        second.h00400 += f(0, 4) * (0.015625 * b4 * by2 * ey4);
    }

    void write_row(double* row) const noexcept { first.write_row(row); }
};

/// Second order from every ordered pair (A, B) of sextupole slices of one period, with the self pairs
/// (tune shifts only). sigma = sign(s_A - s_B) orders the two kicks along the line.
void add_sextupole_pairs(SecondOrderSums& sum, const std::vector<DrivingTermSlice>& slices,
                         const std::uint64_t* index, std::size_t count, double nux, double nuy) {
    const cplx i1(0.0, 1.0);
    const double ax = RDT_PI * nux;
    const double a3 = 9.42477796076938 * nux;
    const double ap = RDT_PI * (nux + 2.0 * nuy);
    const double am = RDT_PI * (nux - 2.0 * nuy);
    const double sin_ax = std::sin(ax), sin_a3 = std::sin(a3), sin_ap = std::sin(ap), sin_am = std::sin(am);

    for (std::size_t ia = 0; ia < count; ++ia) {
        const DrivingTermSlice& A = slices[index[ia]];
        if (A.b3L == 0.0)
            continue;
        for (std::size_t ib = 0; ib < count; ++ib) {
            const DrivingTermSlice& B = slices[index[ib]];
            const double sigma = rdt_sign(A.s - B.s);
            if (B.b3L == 0.0)
                continue;

            // Amplitude-dependent tune shifts of the pair (resonant denominators of one turn).
            const double dx = std::abs(A.phix - B.phix);
            const double dy = std::abs(A.phiy - B.phiy);
            const double g = A.b3L * B.b3L;
            const double rx = std::sqrt(B.betax * A.betax);
            const double root = B.sqrt_betax * A.sqrt_betax;
            const double cx1 = std::cos(dx - ax) / sin_ax;
            const double cp = std::cos(dx + 2.0 * dy - ap) / sin_ap;
            const double cm = std::cos(dx - 2.0 * dy - am) / sin_am;
            sum.axx -= g / SIXTEEN_PI * (root * root * root) * (std::cos(3.0 * dx - a3) / sin_a3 + 3.0 * cx1);
            sum.axy += g / EIGHT_PI * rx * A.betay * (2.0 * B.betax * cx1 - B.betay * cp + B.betay * cm);
            sum.ayy -= g / SIXTEEN_PI * rx * A.betay * B.betay * (4.0 * cx1 + cp + cm);

            if (sigma == 0.0)
                continue;
            // Second-order resonance terms: commutators of the two kicks, antisymmetric in the order.
            const double delta_x = A.phix - B.phix;
            const double pp = g * A.sqrt_betax * B.sqrt_betax;
            const cplx s32 = i1 * (sigma / 32.0);
            const cplx s64 = i1 * (sigma / 64.0);
            const cplx edx(std::cos(delta_x), std::sin(delta_x));
            const cplx edx_c = std::conj(edx);
            const cplx &aex1 = A.ex[0], &aex3 = A.ex[2], &aey2 = A.ey[1];
            const cplx &bex1 = B.ex[0], &bex3 = B.ex[2], &bey2 = B.ey[1];

            sum.h31000 += s32 * pp * A.betax * B.betax * aex3 * std::conj(bex1);
            sum.h11200 +=
                s32 * pp * A.betay * aey2 * (B.betax * (edx_c - edx) + 2.0 * B.betay * (edx + edx_c));
            sum.h40000 += s64 * pp * A.betax * B.betax * aex3 * bex1;
            sum.h20020 += s64 * pp * A.betay *
                          (B.betax * std::conj(aex1 * aey2) * bex3 -
                           (B.betax + 4.0 * B.betay) * aex1 * bex1 * std::conj(aey2));
            sum.h20110 += s32 * pp * A.betay *
                          (B.betax * (std::conj(aex1) * bex3 - aex1 * bex1) +
                           2.0 * B.betay * aex1 * bex1 * aey2 * std::conj(bey2));
            sum.h20200 +=
                s64 * pp * A.betay *
                (B.betax * std::conj(aex1) * bex3 * aey2 - (B.betax - 4.0 * B.betay) * aex1 * bex1 * aey2);
            sum.h00310 +=
                s32 * pp * A.betay * B.betay * aey2 * (aex1 * std::conj(bex1) - std::conj(aex1) * bex1);
            sum.h00400 += s64 * pp * A.betay * B.betay * aex1 * std::conj(bex1) * aey2 * bey2;
        }
    }
}

void publish_second_order(const SecondOrderSums& sum, double glb[86]) noexcept {
    glb[H31000] = std::abs(sum.h31000);
    glb[H40000] = std::abs(sum.h40000);
    glb[H20110] = std::abs(sum.h20110);
    glb[H11200] = std::abs(sum.h11200);
    glb[H20020] = std::abs(sum.h20020);
    glb[H20200] = std::abs(sum.h20200);
    glb[H00310] = std::abs(sum.h00310);
    glb[H00400] = std::abs(sum.h00400);
    glb[DNUX_DJX] = 0.5 * sum.axx;
    glb[DNUX_DJY] = 0.5 * sum.axy;
    glb[DNUY_DJY] = 0.5 * sum.ayy;
}

} // namespace

void computmdrivingTerms_period(LineItems& line_items, std::vector<DrivingTermSlice>& slices,
                                const std::vector<std::uint64_t>& multipole_positions,
                                std::vector<std::uint64_t>& sext_slice_index, int multipoleslice,
                                int nperiods, double glb[86], const StatRecord& stat) {
    check_driving_term_cache(line_items, slices, multipole_positions, sext_slice_index, multipoleslice);
    const LineTunes nu = line_tunes(line_items);
    if (stat.printout)
        std::cout << nperiods << std::endl;
    const PeriodicFactors f(nperiods, nu.nux, nu.nuy);

    PeriodicEngine engine{f, static_cast<double>(nperiods), {}, {}};
    const SlicePassResult pass = run_slice_pass(engine, line_items, slices, multipole_positions,
                                                sext_slice_index, multipoleslice, glb, stat);

    engine.first.publish(glb);
    forward_copy_rdt_columns(line_items, stat, false);

    if (stat.leaderordertermonly)
        return;
    if (nperiods != 1)
        throw std::runtime_error("Computating of higher-order driving terms not available when n_periods!=1");

    add_sextupole_pairs(engine.second, slices, sext_slice_index.data(), pass.sext_slices, nu.nux, nu.nuy);
    publish_second_order(engine.second, glb);
}

} // namespace zolvex
