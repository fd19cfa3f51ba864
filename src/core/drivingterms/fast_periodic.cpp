// Fast periodic driving-term engine: one pass over the multipole slices. The second-order terms of
// each slice are the Poisson brackets (1/2){S, c} of the first-order sums S of the slices before it
// with the slice's own first-order terms c, so the cost grows linearly with the number of slices; the
// octupoles and the kinematic terms of exact drifts enter the second-order sums directly. The
// detuning terms h22000, h11110, h00220 are those of the one-pass generator: for sextupoles they hold
// the commutator (ordered-pair) part only. The amplitude-dependent tune shifts of the ring are those of
// its normal form: the detuning terms plus the closure terms |h|^2 cot(pi m Q) that normalising the
// first-order resonances adds, computed at the end from the whole-ring first-order sums (linear cost).
// For one period they equal the periodic engine's pair sums.
#include <cmath>
#include <complex>
#include <iostream>

#include "drivingterms/cache.hpp"
#include "drivingterms/slice_pass.hpp"

namespace zolvex {

namespace {

using cplx = std::complex<double>;

constexpr double TWO_OVER_PI = 0.6366197723675814;
constexpr double ONE_OVER_PI = 0.3183098861837907;

/// The second-order sums of the fast engine, including the detuning terms.
struct FastSecondOrder {
    cplx h22000, h11110, h00220, h31000, h40000, h20110, h11200, h20020, h20200, h00310, h00400;
};

/// Running averages over the multipole items (rdt_fluctuation): one sum of magnitudes per result.
enum FluctuationSlot : int {
    F11001,
    F00111,
    F20001,
    F00201,
    F10002,
    F10100,
    F10010,
    F21000,
    F30000,
    F10110,
    F10020,
    F10200,
    F22000,
    F11110,
    F00220,
    F31000,
    F40000,
    F20110,
    F11200,
    F20020,
    F20200,
    F00310,
    F00400,
    F_COUNT
};

struct FastEngine {
    static constexpr StrengthTable strength_table = StrengthTable::fast_periodic;

    const PeriodicFactors& f;
    double nperiods;
    const StatRecord& stat;
    /// Running first-order sums: S21 = h21000, S30 = h30000, ... The sums of the conjugate terms
    /// (S12, S03, S01110, S01200, S01020) are the conjugates of these sums.
    FirstOrderSums first;
    FastSecondOrder second;
    double fluctuation[F_COUNT] = {};

    void begin_item(const LineItem& item, const SliceStrengths& st) const {
        if (stat.printout && item.element->kind == OCTUPOLE)
            std::cout << "b4L=" << st.b4L << std::endl;
    }

    void accumulate(const DrivingTermSlice& rec, const SliceStrengths& st, const double* row_k) noexcept {
        const FirstOrderTerms c(rec, f, nperiods);
        if (rec.b3L != 0.0)
            add_sextupole_brackets(c);
        if (st.b4L != 0.0)
            add_octupole(rec, st.b4L);
        if (st.drift_length != 0.0)
            add_exact_drift(st.drift_length, row_k[GAMMAX], row_k[GAMMAY]);
        first.add(c);
    }

    /// (1/2){S, c}: the running sums as they stand before this slice with the slice's sextupole terms.
    /// Every bracket (S_a c_b - S_b c_a) is the antisymmetric product of the two orderings.
    void add_sextupole_brackets(const FirstOrderTerms& c) noexcept {
        const cplx i1(0.0, 1.0);
        const cplx s21 = first.h21000, s12 = std::conj(s21), s30 = first.h30000, s03 = std::conj(s30);
        const cplx s10110 = first.h10110, s01110 = std::conj(s10110);
        const cplx s10020 = first.h10020, s01200 = std::conj(s10020);
        const cplx s10200 = first.h10200, s01020 = std::conj(s10200);
        const cplx c21 = c.h21000, c12 = std::conj(c21), c30 = c.h30000, c03 = std::conj(c30);
        const cplx c10110 = c.h10110, c01110 = std::conj(c10110);
        const cplx c10020 = c.h10020, c01200 = std::conj(c10020);
        const cplx c10200 = c.h10200, c01020 = std::conj(c10200);
        FastSecondOrder& h = second;

        h.h22000 += i1 * (3.0 * (s21 * c12 - s12 * c21) + 9.0 * (s30 * c03 - s03 * c30));
        h.h11110 +=
            i1 * (2.0 * (s21 * c01110 - s01110 * c21) - 2.0 * (s12 * c10110 - s10110 * c12) -
                  4.0 * (s10020 * c01200 - s01200 * c10020) + 4.0 * (s10200 * c01020 - s01020 * c10200));
        h.h00220 += i1 * ((s10020 * c01200 - s01200 * c10020) + (s10110 * c01110 - s01110 * c10110) +
                          (s10200 * c01020 - s01020 * c10200));
        h.h31000 += i1 * 6.0 * (s30 * c12 - s12 * c30);
        h.h40000 += i1 * 3.0 * (s30 * c21 - s21 * c30);
        h.h20110 += i1 * (3.0 * (s30 * c01110 - s01110 * c30) - (s21 * c10110 - s10110 * c21) +
                          4.0 * (s10200 * c10020 - s10020 * c10200));
        h.h11200 +=
            i1 * (2.0 * (s10200 * c12 - s12 * c10200) + 2.0 * (s21 * c01200 - s01200 * c21) +
                  2.0 * (s10200 * c01110 - s01110 * c10200) - 2.0 * (s10110 * c01200 - s01200 * c10110));
        h.h20020 += i1 * (-(s21 * c10020 - s10020 * c21) + 3.0 * (s30 * c01020 - s01020 * c30) +
                          2.0 * (s10110 * c10020 - s10020 * c10110));
        h.h20200 += i1 * (3.0 * (s30 * c01200 - s01200 * c30) + (s10200 * c21 - s21 * c10200) -
                          2.0 * (s10110 * c10200 - s10200 * c10110));
        h.h00310 += i1 * ((s10200 * c01110 - s01110 * c10200) + (s10110 * c01200 - s01200 * c10110));
        h.h00400 += i1 * (s10200 * c01200 - s01200 * c10200);
    }

    /// Octupole of strength b4 (first order in b4L): detuning and fourth-order resonances.
    void add_octupole(const DrivingTermSlice& rec, double b4) noexcept {
        const double bx = rec.betax, by = rec.betay, bx2 = rec.betax2, by2 = rec.betay2;
        const cplx &ex2 = rec.ex[1], &ex4 = rec.ex[3], &ey2 = rec.ey[1], &ey4 = rec.ey[3];
        FastSecondOrder& h = second;
        h.h22000 -= 3.0 * b4 * bx2 * nperiods / 32.0;
        h.h11110 += 3.0 * b4 * bx * by * nperiods / 8.0;
        h.h00220 -= 3.0 * b4 * by2 * nperiods / 32.0;
        h.h31000 -= f(2, 0) * (0.0625 * b4 * bx2 * ex2);
        h.h40000 -= f(4, 0) * (0.015625 * b4 * bx2 * ex4);
        h.h20110 -= f(2, 0) * (-0.1875 * b4 * bx * by * ex2);
        h.h11200 -= f(0, 2) * (-0.1875 * b4 * bx * by * ey2);
        h.h20020 -= f(2, -2) * (-0.09375 * b4 * bx * by * ex2 * std::conj(ey2));
        h.h20200 -= f(2, 2) * (-0.09375 * b4 * bx * by * ex2 * ey2);
        h.h00310 -= f(0, 2) * (0.0625 * b4 * by2 * ey2);
        h.h00400 -= f(0, 4) * (0.015625 * b4 * by2 * ey4);
    }

    /// Exact drift of slice length ld: the kinematic term (px^2 + py^2)^2 / 8 of the square-root
    /// Hamiltonian, with the unaveraged gammax, gammay of the slice's end row.
    void add_exact_drift(double ld, double gx, double gy) noexcept {
        FastSecondOrder& h = second;
        h.h22000 -= 3.0 * ld * gx * gx * nperiods / 64.0;
        h.h11110 -= ld * gx * gy * nperiods / 16.0;
        h.h00220 -= 3.0 * ld * gy * gy * nperiods / 64.0;
    }

    void write_row(double* row) const noexcept {
        first.write_row(row);
        const FastSecondOrder& h = second;
        row[LH22000] = std::abs(h.h22000);
        row[LH11110] = std::abs(h.h11110);
        row[LH00220] = std::abs(h.h00220);
        row[LH31000] = std::abs(h.h31000);
        row[LH40000] = std::abs(h.h40000);
        row[LH20110] = std::abs(h.h20110);
        row[LH11200] = std::abs(h.h11200);
        row[LH20020] = std::abs(h.h20020);
        row[LH20200] = std::abs(h.h20200);
        row[LH00310] = std::abs(h.h00310);
        row[LH00400] = std::abs(h.h00400);
    }

    void end_item(const LineItem&) noexcept {
        if (!stat.rdt_fluctuation)
            return;
        const FastSecondOrder& h = second;
        const double values[F_COUNT] = {std::abs(first.h11001 / RDT_PI),
                                        std::abs(first.h00111 / RDT_PI),
                                        std::abs(first.h20001),
                                        std::abs(first.h00201),
                                        std::abs(first.h10002),
                                        0.0 /* h10100 */,
                                        0.0 /* h10010 */,
                                        std::abs(first.h21000),
                                        std::abs(first.h30000),
                                        std::abs(first.h10110),
                                        std::abs(first.h10020),
                                        std::abs(first.h10200),
                                        std::abs(h.h22000),
                                        std::abs(h.h11110),
                                        std::abs(h.h00220),
                                        std::abs(h.h31000),
                                        std::abs(h.h40000),
                                        std::abs(h.h20110),
                                        std::abs(h.h11200),
                                        std::abs(h.h20020),
                                        std::abs(h.h20200),
                                        std::abs(h.h00310),
                                        std::abs(h.h00400)};
        for (int k = 0; k < F_COUNT; ++k)
            fluctuation[k] += values[k];
    }
};

/// Tune shifts per unit of 2J.
struct TuneShifts {
    double xx = 0.0, xy = 0.0, yy = 0.0;
};

/// w cot(a) = w cos(a) / sin(a), and 0 for w = 0 (no sextupole: no closure term, whatever the tune).
double weighted_cot(double w, double a) noexcept {
    return w == 0.0 ? 0.0 : w * std::cos(a) / std::sin(a);
}

/// The closure terms of the sextupole detuning of a ring of tunes (qx, qy), from its first-order sums
/// `s`. The normal form of the one-turn map adds to the detuning of the one-pass generator the terms
/// that removing the first-order resonances leaves behind; written as ordered-pair sums they are the
/// cos(phi_A - phi_B) cot(pi m Q) parts of the pair brackets cos(|phi_A - phi_B| - pi m Q) / sin(pi m Q),
/// and summed over all ordered pairs (self pairs included) they are squared moduli of the sums:
///   dnux/d(2Jx) = -(18/pi) |h30000|^2 cot 3pi Qx - (6/pi) |h21000|^2 cot pi Qx,
///   dnux/d(2Jy) = (4/pi) [-Re(h10110 h21000*) cot pi Qx - |h10200|^2 cot pi(Qx + 2Qy)
///                         + |h10020|^2 cot pi(Qx - 2Qy)],
///   dnuy/d(2Jy) = -(2/pi) [|h10110|^2 cot pi Qx + |h10200|^2 cot pi(Qx + 2Qy)
///                          + |h10020|^2 cot pi(Qx - 2Qy)].
/// The sums and the tunes must describe the same ring: with N periods the sums already hold the
/// periodic-sum factors (the whole ring), and Q = N times the tunes of one period.
TuneShifts closure_tune_shifts(const FirstOrderSums& s, double qx, double qy) noexcept {
    constexpr double pi = RDT_PI;
    const double ax = pi * qx, a3 = 3.0 * pi * qx, ap = pi * (qx + 2.0 * qy), am = pi * (qx - 2.0 * qy);
    const double n21 = std::norm(s.h21000), n30 = std::norm(s.h30000), n10110 = std::norm(s.h10110);
    const double n10200 = std::norm(s.h10200), n10020 = std::norm(s.h10020);
    const double cross = std::real(s.h10110 * std::conj(s.h21000));
    TuneShifts t;
    t.xx = -18.0 / pi * weighted_cot(n30, a3) - 6.0 / pi * weighted_cot(n21, ax);
    t.xy = 4.0 / pi * (-weighted_cot(cross, ax) - weighted_cot(n10200, ap) + weighted_cot(n10020, am));
    t.yy = -2.0 / pi * (weighted_cot(n10110, ax) + weighted_cot(n10200, ap) + weighted_cot(n10020, am));
    return t;
}

/// GLB slot of each fluctuation sum.
constexpr int FLUCTUATION_GLB[F_COUNT] = {H11001, H00111, H20001, H00201, H10002, H10100, H10010, H21000,
                                          H30000, H10110, H10020, H10200, H22000, H11110, H00220, H31000,
                                          H40000, H20110, H11200, H20020, H20200, H00310, H00400};

} // namespace

void computmdrivingTerms_fast_period(LineItems& line_items, std::vector<DrivingTermSlice>& slices,
                                     const std::vector<std::uint64_t>& multipole_positions,
                                     std::vector<std::uint64_t>& sext_slice_index, int multipoleslice,
                                     int nperiods, double glb[86], const StatRecord& stat) {
    check_driving_term_cache(line_items, slices, multipole_positions, sext_slice_index, multipoleslice);
    const LineTunes nu = line_tunes(line_items);
    if (stat.printout)
        std::cout << "cppdrivingterms3: " << nperiods << std::endl;
    const PeriodicFactors f(nperiods, nu.nux, nu.nuy);
    const double n = static_cast<double>(nperiods);

    FastEngine engine{f, n, stat, {}, {}};
    const SlicePassResult pass = run_slice_pass(engine, line_items, slices, multipole_positions,
                                                sext_slice_index, multipoleslice, glb, stat);
    if (stat.printout)
        std::cout << "cppdrivingterms3: " << 2 << std::endl;

    const FastSecondOrder& h = engine.second;
    if (stat.rdt_fluctuation) {
        // Averages over the multipole items of the running values at their exits.
        const double items = static_cast<double>(pass.items);
        for (int k = 0; k < F_COUNT; ++k)
            glb[FLUCTUATION_GLB[k]] = pass.items ? engine.fluctuation[k] / items : 0.0;
    } else {
        engine.first.publish(glb);
        glb[H22000] = h.h22000.real();
        glb[H11110] = h.h11110.real();
        glb[H00220] = h.h00220.real();
        glb[H31000] = std::abs(h.h31000);
        glb[H40000] = std::abs(h.h40000);
        glb[H20110] = std::abs(h.h20110);
        glb[H11200] = std::abs(h.h11200);
        glb[H20020] = std::abs(h.h20020);
        glb[H20200] = std::abs(h.h20200);
        glb[H00310] = std::abs(h.h00310);
        glb[H00400] = std::abs(h.h00400);
    }
    forward_copy_rdt_columns(line_items, stat, true);

    // Tune shifts per unit of 2J (x = sqrt(2J beta) cos phi), dnux_dJx = dnux/d(2Jx) = (1/2) dnux/dJx,
    // the unit of all three engines: the detuning terms, dnux/d(2Jx) = -(2/pi) Re h22000,
    // dnux/d(2Jy) = -(1/pi) Re h11110, dnuy/d(2Jy) = -(2/pi) Re h00220, plus the closure terms of the
    // final first-order sums, also with rdt_fluctuation. The sums already hold the whole ring (the
    // octupole and exact-drift terms carry the factor N, the sextupole terms the periodic-sum factors):
    // no further factor N here, or N identical periods would detune N^2 times as much as one; the
    // closure terms take those whole-ring sums with the ring tunes N nux, N nuy. (With N > 1 the
    // sextupole part of the detuning terms brackets each slice's whole-ring terms with the running
    // whole-ring sums, which is not the ordered-pair sum of the ring: an approximation only.)
    const TuneShifts closure = closure_tune_shifts(engine.first, n * nu.nux, n * nu.nuy);
    glb[DNUX_DJX] = h.h22000.real() * -TWO_OVER_PI + closure.xx;
    glb[DNUX_DJY] = h.h11110.real() * -ONE_OVER_PI + closure.xy;
    glb[DNUY_DJY] = h.h00220.real() * -TWO_OVER_PI + closure.yy;
}

} // namespace zolvex
