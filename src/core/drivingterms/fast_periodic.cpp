// Fast periodic driving-term engine: one pass over the multipole slices. The second-order terms of
// each slice are the Poisson brackets (1/2){S, c} of the first-order sums S of the slices before it
// with the slice's own first-order terms c, so the cost grows linearly with the number of slices; the
// octupoles and the kinematic terms of exact drifts enter the second-order sums directly. The
// detuning terms h22000, h11110, h00220 are those of the one-pass generator: for sextupoles they hold
// the commutator (ordered-pair) part only. The amplitude-dependent tune shifts of the ring are those of
// its normal form: the detuning terms plus the closure terms |h|^2 cot(pi m Q) that normalising the
// first-order resonances adds, computed at the end from the whole-ring first-order sums (linear cost).
// For one period they equal the periodic engine's pair sums.
//
// A line that is one of N identical periods (N != 1): slice a of period j carries its one-period terms
// times e^{i j w_X}, w_X = 2 pi (p nux + q nuy) for harmonic (p, q) of term X and the tunes of one
// period. A bracket term S_X c_Y of the ring, summed over the ordered pairs of slices, then splits
// exactly into
//   - the pairs inside one period: the one-period commutator times sum_j e^{i j w_R}, where
//     w_R = w_X + w_Y is the harmonic of the second-order term (F(R) of the factor table; N for the
//     detuning terms h22000, h11110, h00220);
//   - the pairs a in period k before b in period j > k: T_X T_Y G(R, Y) with T the one-period sums of
//     the whole period and G(R, Y) = sum_{m=1}^{N-1} e^{i m w_Y} sum_{k=0}^{N-1-m} e^{i k w_R}
//     (for the detuning terms sum_m (N - m) e^{i m w_Y}),
// so the ring needs the one-period running sums, the one-period commutators and a fixed table of
// weights built once from N and the tunes: still linear in the number of slices. The octupole and
// exact-drift terms are first order in their strengths: N times one period for the detuning terms and
// the factor-table sums for the resonances.
#include <cmath>
#include <complex>
#include <iterator>
#include <numbers>
#include <optional>

#include "base/console.hpp"
#include "base/physical_constants.hpp"
#include "drivingterms/cache.hpp"
#include "drivingterms/slice_pass.hpp"

namespace zolvex {

namespace {

using cplx = std::complex<double>;

/// The second-order sums of the fast engine, including the detuning terms.
struct FastSecondOrder {
    cplx h22000, h11110, h00220, h31000, h40000, h20110, h11200, h20020, h20200, h00310, h00400;
};

/// The eleven sums of FastSecondOrder in declaration order, with the harmonic (p, q) of each: the
/// three detuning terms are of harmonic (0, 0).
constexpr int SECOND_ORDER_COUNT = 11;
constexpr cplx FastSecondOrder::* SECOND_ORDER_SUMS[SECOND_ORDER_COUNT] = {
    &FastSecondOrder::h22000, &FastSecondOrder::h11110, &FastSecondOrder::h00220, &FastSecondOrder::h31000,
    &FastSecondOrder::h40000, &FastSecondOrder::h20110, &FastSecondOrder::h11200, &FastSecondOrder::h20020,
    &FastSecondOrder::h20200, &FastSecondOrder::h00310, &FastSecondOrder::h00400};
constexpr int SECOND_ORDER_HARMONIC[SECOND_ORDER_COUNT][2] = {{0, 0}, {0, 0},  {0, 0}, {2, 0}, {4, 0}, {2, 0},
                                                              {0, 2}, {2, -2}, {2, 2}, {0, 2}, {0, 4}};

/// The sextupole first-order terms that the brackets pair, and their harmonics (p, q): a term of
/// harmonic (p, q) in period j of a ring is the term of the first period times e^{i j w},
/// w = 2 pi (p nux + q nuy).
enum BracketTerm : int { T21, T12, T30, T03, T10110, T01110, T10020, T01200, T10200, T01020, TERM_COUNT };
constexpr int TERM_HARMONIC[TERM_COUNT][2] = {{1, 0},  {-1, 0}, {3, 0},  {-3, 0}, {1, 0},
                                              {-1, 0}, {1, -2}, {-1, 2}, {1, 2},  {-1, -2}};

/// One bracket i coefficient (S_x c_y - S_y c_x) of second-order sum `sum` (index into
/// SECOND_ORDER_SUMS): S the sums of the slices before, c the terms of the later slice.
struct Bracket {
    int sum;
    double coefficient;
    BracketTerm x, y;
};
/// The brackets of FastEngine::add_brackets, term by term.
constexpr Bracket BRACKETS[] = {
    {0, 3.0, T21, T12},        {0, 9.0, T30, T03},                                  // h22000
    {1, 2.0, T21, T01110},     {1, -2.0, T12, T10110},   {1, -4.0, T10020, T01200}, // h11110
    {1, 4.0, T10200, T01020},                                                       //
    {2, 1.0, T10020, T01200},  {2, 1.0, T10110, T01110}, {2, 1.0, T10200, T01020},  // h00220
    {3, 6.0, T30, T12},                                                             // h31000
    {4, 3.0, T30, T21},                                                             // h40000
    {5, 3.0, T30, T01110},     {5, -1.0, T21, T10110},   {5, 4.0, T10200, T10020},  // h20110
    {6, 2.0, T10200, T12},     {6, 2.0, T21, T01200},    {6, 2.0, T10200, T01110},  // h11200
    {6, -2.0, T10110, T01200},                                                      //
    {7, -1.0, T21, T10020},    {7, 3.0, T30, T01020},    {7, 2.0, T10110, T10020},  // h20020
    {8, 3.0, T30, T01200},     {8, 1.0, T10200, T21},    {8, -2.0, T10110, T10200}, // h20200
    {9, 1.0, T10200, T01110},  {9, 1.0, T10110, T01200},                            // h00310
    {10, 1.0, T10200, T01200},                                                      // h00400
};
constexpr int BRACKET_COUNT = static_cast<int>(std::size(BRACKETS));

/// Every bracket pairs two terms whose harmonics add up to the harmonic of its sum.
constexpr bool brackets_match_harmonics() {
    for (const Bracket& b : BRACKETS)
        for (int k = 0; k < 2; ++k)
            if (TERM_HARMONIC[b.x][k] + TERM_HARMONIC[b.y][k] != SECOND_ORDER_HARMONIC[b.sum][k])
                return false;
    return true;
}
static_assert(brackets_match_harmonics());

/// The sums `s` in BracketTerm order, conjugates included.
void bracket_terms(const FirstOrderSums& s, cplx t[TERM_COUNT]) noexcept {
    t[T21] = s.h21000;
    t[T12] = std::conj(s.h21000);
    t[T30] = s.h30000;
    t[T03] = std::conj(s.h30000);
    t[T10110] = s.h10110;
    t[T01110] = std::conj(s.h10110);
    t[T10020] = s.h10020;
    t[T01200] = std::conj(s.h10020);
    t[T10200] = s.h10200;
    t[T01020] = std::conj(s.h10200);
}

/// sum over the ordered pairs of periods 0 <= k < j < N of e^{i (k wx + j wy)}: the phase factors of a
/// product whose earlier factor (period k) has harmonic phase wx and whose later one (period j) wy.
/// With wr = wx + wy and m = j - k this is sum_{m=1}^{N-1} e^{i m wy} sum_{k=0}^{N-1-m} e^{i k wr}.
/// Summed directly, so that no resonant divisor can vanish: cost N, the powers by recurrence and
/// taken afresh every 64 periods to keep the rounding small.
cplx cross_period_weight(int nperiods, double wx, double wy) noexcept {
    const cplx step_x = std::polar(1.0, wx), step_y = std::polar(1.0, wy);
    cplx ex(1.0), ey(1.0); // at the top of step j: e^{i (j - 1) wx}, e^{i (j - 1) wy}
    cplx earlier, weight;  // earlier = sum_{k < j} e^{i k wx}
    for (int j = 1; j < nperiods; ++j) {
        earlier += ex;
        if (j % 64 == 0) {
            ex = std::polar(1.0, static_cast<double>(j) * wx);
            ey = std::polar(1.0, static_cast<double>(j) * wy);
        } else {
            ex *= step_x;
            ey *= step_y;
        }
        weight += ey * earlier;
    }
    return weight;
}

/// The fixed factors that turn the one-period sums into those of a ring of N identical periods: the
/// factor of the pairs inside one period per second-order sum (F(R), N for the detuning terms), and
/// for the pairs of slices in two different periods the weight of every bracket i coefficient
/// (S_x c_y - S_y c_x), i coefficient (G(x before y) - G(y before x)) with G = cross_period_weight.
struct RingFactors {
    cplx within[SECOND_ORDER_COUNT];
    cplx cross[BRACKET_COUNT];

    RingFactors(int nperiods, double nux, double nuy, const PeriodicFactors& f) noexcept {
        for (int t = 0; t < SECOND_ORDER_COUNT; ++t) {
            const int p = SECOND_ORDER_HARMONIC[t][0], q = SECOND_ORDER_HARMONIC[t][1];
            within[t] = p == 0 && q == 0 ? cplx(static_cast<double>(nperiods)) : f(p, q);
        }
        auto phase = [&](const int (&h)[2]) { return TWO_PI * (h[0] * nux + h[1] * nuy); };
        for (int b = 0; b < BRACKET_COUNT; ++b) {
            const Bracket& k = BRACKETS[b];
            const double wx = phase(TERM_HARMONIC[k.x]), wy = phase(TERM_HARMONIC[k.y]);
            // S_x c_y: x in the earlier period; S_y c_x: y in the earlier period.
            const cplx g = cross_period_weight(nperiods, wx, wy) - cross_period_weight(nperiods, wy, wx);
            cross[b] = cplx(0.0, k.coefficient) * g;
        }
    }
};

/// (1/2){S, c} into `h`: the sums `s` of the slices before with the sextupole terms `c` of the next
/// slice. Every bracket (S_a c_b - S_b c_a) is the antisymmetric product of the two orderings.
void add_brackets(FastSecondOrder& h, const FirstOrderSums& s, const FirstOrderTerms& c) noexcept {
    const cplx i1(0.0, 1.0);
    const cplx s21 = s.h21000, s12 = std::conj(s21), s30 = s.h30000, s03 = std::conj(s30);
    const cplx s10110 = s.h10110, s01110 = std::conj(s10110);
    const cplx s10020 = s.h10020, s01200 = std::conj(s10020);
    const cplx s10200 = s.h10200, s01020 = std::conj(s10200);
    const cplx c21 = c.h21000, c12 = std::conj(c21), c30 = c.h30000, c03 = std::conj(c30);
    const cplx c10110 = c.h10110, c01110 = std::conj(c10110);
    const cplx c10020 = c.h10020, c01200 = std::conj(c10020);
    const cplx c10200 = c.h10200, c01020 = std::conj(c10200);

    h.h22000 += i1 * (3.0 * (s21 * c12 - s12 * c21) + 9.0 * (s30 * c03 - s03 * c30));
    h.h11110 += i1 * (2.0 * (s21 * c01110 - s01110 * c21) - 2.0 * (s12 * c10110 - s10110 * c12) -
                      4.0 * (s10020 * c01200 - s01200 * c10020) + 4.0 * (s10200 * c01020 - s01020 * c10200));
    h.h00220 += i1 * ((s10020 * c01200 - s01200 * c10020) + (s10110 * c01110 - s01110 * c10110) +
                      (s10200 * c01020 - s01020 * c10200));
    h.h31000 += i1 * 6.0 * (s30 * c12 - s12 * c30);
    h.h40000 += i1 * 3.0 * (s30 * c21 - s21 * c30);
    h.h20110 += i1 * (3.0 * (s30 * c01110 - s01110 * c30) - (s21 * c10110 - s10110 * c21) +
                      4.0 * (s10200 * c10020 - s10020 * c10200));
    h.h11200 += i1 * (2.0 * (s10200 * c12 - s12 * c10200) + 2.0 * (s21 * c01200 - s01200 * c21) +
                      2.0 * (s10200 * c01110 - s01110 * c10200) - 2.0 * (s10110 * c01200 - s01200 * c10110));
    h.h20020 += i1 * (-(s21 * c10020 - s10020 * c21) + 3.0 * (s30 * c01020 - s01020 * c30) +
                      2.0 * (s10110 * c10020 - s10020 * c10110));
    h.h20200 += i1 * (3.0 * (s30 * c01200 - s01200 * c30) + (s10200 * c21 - s21 * c10200) -
                      2.0 * (s10110 * c10200 - s10200 * c10110));
    h.h00310 += i1 * ((s10200 * c01110 - s01110 * c10200) + (s10110 * c01200 - s01200 * c10110));
    h.h00400 += i1 * (s10200 * c01200 - s01200 * c10200);
}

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

/// Factors of one period: F(p, q) = 1 for every harmonic.
const PeriodicFactors& one_period_factors() noexcept {
    static const PeriodicFactors one(1, 0.0, 0.0);
    return one;
}

struct FastEngine {
    static constexpr StrengthTable strength_table = StrengthTable::fast_periodic;

    const PeriodicFactors& f;
    double nperiods;
    const StatRecord& stat;
    /// N != 1: the factors of the ring of N periods; null for one period.
    const RingFactors* ring;
    /// Running first-order sums of the ring (with the periodic-sum factors): S21 = h21000, S30 =
    /// h30000, ... The sums of the conjugate terms (S12, S03, S01110, S01200, S01020) are the
    /// conjugates of these sums.
    FirstOrderSums first;
    /// The second-order sums of the ring of the line up to the current slice.
    FastSecondOrder second;
    /// N != 1 only: the running sextupole sums of one period (no periodic-sum factors), their
    /// commutators inside one period, and the octupole and exact-drift terms of the ring.
    FirstOrderSums period_first;
    FastSecondOrder period_brackets, direct;
    double fluctuation[F_COUNT] = {};

    void begin_item(const LineItem& item, const SliceStrengths& st) const {
        if (stat.printout && kind_traits(item.element->kind).role == MultipoleRole::octupole)
            console::line("b4L=", st.b4L);
    }

    void accumulate(const DrivingTermSlice& rec, const ChromaticMeans& chrom, const SliceStrengths& st,
                    const double* row_k) noexcept {
        const FirstOrderTerms c(rec, chrom, f, nperiods);
        // The octupole and exact-drift terms, first order in their strengths, are whole-ring terms.
        FastSecondOrder& direct_terms = ring ? direct : second;
        if (rec.b3L != 0.0) {
            if (ring) {
                const FirstOrderTerms one(rec, chrom, one_period_factors(), 1.0);
                add_brackets(period_brackets, period_first, one);
                period_first.add(one);
            } else {
                add_brackets(second, first, c);
            }
        }
        if (st.b4L != 0.0)
            add_octupole(direct_terms, rec, st.b4L);
        if (st.drift_length != 0.0)
            add_exact_drift(direct_terms, st.drift_length, row_k[GAMMAX], row_k[GAMMAY]);
        first.add(c);
        if (ring)
            combine_periods();
    }

    /// The ring of N periods of the line so far: the octupole and exact-drift terms, the commutators
    /// inside one period times F(R) (N for the detuning terms), and the pairs of slices in different
    /// periods from the products of the one-period sums.
    void combine_periods() noexcept {
        for (int t = 0; t < SECOND_ORDER_COUNT; ++t) {
            const auto m = SECOND_ORDER_SUMS[t];
            second.*m = direct.*m + ring->within[t] * (period_brackets.*m);
        }
        cplx z[TERM_COUNT];
        bracket_terms(period_first, z);
        for (int b = 0; b < BRACKET_COUNT; ++b) {
            const Bracket& k = BRACKETS[b];
            second.*SECOND_ORDER_SUMS[k.sum] += ring->cross[b] * (z[k.x] * z[k.y]);
        }
    }

    /// Octupole of strength b4 (first order in b4L): detuning and fourth-order resonances.
    void add_octupole(FastSecondOrder& h, const DrivingTermSlice& rec, double b4) const noexcept {
        const double bx = rec.betax, by = rec.betay, bx2 = rec.betax2, by2 = rec.betay2;
        const cplx &ex2 = rec.ex[1], &ex4 = rec.ex[3], &ey2 = rec.ey[1], &ey4 = rec.ey[3];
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
    void add_exact_drift(FastSecondOrder& h, double ld, double gx, double gy) const noexcept {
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
        const double values[F_COUNT] = {std::abs(first.h11001 / std::numbers::pi),
                                        std::abs(first.h00111 / std::numbers::pi),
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
    constexpr double pi = std::numbers::pi;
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
                                     int nperiods, GlbRow glb, const StatRecord& stat) {
    check_driving_term_cache(line_items, slices, multipole_positions, sext_slice_index, multipoleslice);
    const LineTunes nu = line_tunes(line_items);
    if (stat.printout)
        console::line("cppdrivingterms3: ", nperiods);
    const PeriodicFactors f(nperiods, nu.nux, nu.nuy);
    const double n = static_cast<double>(nperiods);

    // N periods: the weights of the pairs of slices inside one period and in two different periods,
    // built once (cost N per bracket, independent of the slices).
    std::optional<RingFactors> ring;
    if (nperiods != 1)
        ring.emplace(nperiods, nu.nux, nu.nuy, f);

    FastEngine engine{f, n, stat, ring ? &*ring : nullptr, {}, {}, {}, {}, {}};
    const SlicePassResult pass = run_slice_pass(engine, line_items, slices, multipole_positions,
                                                sext_slice_index, multipoleslice, glb, stat);
    if (stat.printout)
        console::line("cppdrivingterms3: ", 2);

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
    // octupole and exact-drift terms carry the factor N, the sextupole commutators the pairs of the
    // ring, the first-order sums the periodic-sum factors): no further factor N here, or N identical
    // periods would detune N^2 times as much as one; the closure terms take the whole-ring sums with
    // the ring tunes N nux, N nuy.
    const TuneShifts closure = closure_tune_shifts(engine.first, n * nu.nux, n * nu.nuy);
    glb[DNUX_DJX] = h.h22000.real() * -TWO_OVER_PI + closure.xx;
    glb[DNUX_DJY] = h.h11110.real() * -INV_PI + closure.xy;
    glb[DNUY_DJY] = h.h00220.real() * -TWO_OVER_PI + closure.yy;
}

} // namespace zolvex
