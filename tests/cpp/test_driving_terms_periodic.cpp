// Periodic driving-term engine and the slice pass it shares with the other engines.
//
// Most cases build a short line with the lattice constructor and append, write the optics rows by hand
// (beta, dispersion, phase, coord) and call the engine directly, so every expected value follows from
// numbers the test chose. The ring-equivalence cases at the end run `calculate` on the shared fixtures.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "driving_term_fixtures.hpp"
#include "drivingterms/cache.hpp"
#include "drivingterms/slice_pass.hpp"
#include "elements/orbit_chromaticity.hpp"
#include "engine/corvane.hpp"
#include "lattice_fixtures.hpp"
#include "test_support.hpp"

namespace {

using namespace zolvex;
using zolvex::testing::Engine;
using zolvex::testing::HandLine;
using zolvex::testing::Optics;
using zolvex::testing::zero_stat;
using cplx = std::complex<double>;

constexpr double PI = std::numbers::pi;

/// The self-pair tune shifts of one sextupole slice, from the pair formula with zero phase difference
/// written with cotangents: dnux/dJx = -(g bx^3 / 32pi)(cot 3pi nux + 3 cot pi nux) and so on.
struct TuneShifts {
    double xx, xy, yy;
};
TuneShifts self_pair_shifts(double b3, double bx, double by, double nux, double nuy) {
    auto cot = [](double a) { return 1.0 / std::tan(a); };
    const double g = b3 * b3;
    const double cx = cot(PI * nux), c3 = cot(3 * PI * nux);
    const double cp = cot(PI * (nux + 2 * nuy)), cm = cot(PI * (nux - 2 * nuy));
    // cos(-a)/sin(a) = cot(a); the three sums, then dnu/dJ = A/2.
    const double axx = -g / (16 * PI) * bx * bx * bx * (c3 + 3 * cx);
    const double axy = g / (8 * PI) * bx * by * (2 * bx * cx - by * cp + by * cm);
    const double ayy = -g / (16 * PI) * bx * by * by * (4 * cx + cp + cm);
    return {0.5 * axx, 0.5 * axy, 0.5 * ayy};
}

// ------------------------------------------------------------------ single slices with closed forms

TEST(PeriodicEngine, SingleThinSextupoleFirstOrderAndSelfPairTuneShifts) {
    const double nux = 0.23, nuy = 0.37;
    HandLine h(2);
    const auto ps = h.add(SEXTUPOLE, "S", 0.0, 2.0); // thin: b3L = k2 / 2 = 1
    h.set_thin(ps, {5.0, 4.0, 1.0, 0.0, 0.0, 0.0});
    h.close(nux, nuy);
    h.lat->glb[H10010] = h.lat->glb[H10100] = 7.0;
    h.run(Engine::periodic);

    EXPECT_DOUBLE_EQ(h.slice(0).b3L, 1.0);
    struct Case {
        int slot;
        double value;
    };
    const Case cases[] = {{H21000, 1.0}, {H30000, 1.0 / 3.0}, {H10110, 0.5}, {H10020, 0.25}, {H10200, 0.25},
                          {H11001, 0.0}, {H00111, 0.0},       {H20001, 0.0}, {H00201, 0.0},  {H10002, 0.0},
                          {H10010, 0.0}, {H10100, 0.0},       {H31000, 0.0}, {H40000, 0.0},  {H20110, 0.0},
                          {H11200, 0.0}, {H20020, 0.0},       {H20200, 0.0}, {H00310, 0.0},  {H00400, 0.0}};
    for (const Case& c : cases)
        EXPECT_NEAR(h.glb(c.slot), c.value, 1e-14) << GLB_NAMES.at(c.slot);

    const TuneShifts t = self_pair_shifts(1.0, 4.0, 1.0, nux, nuy);
    EXPECT_NEAR(h.glb(DNUX_DJX), t.xx, 1e-12 * std::abs(t.xx));
    EXPECT_NEAR(h.glb(DNUX_DJY), t.xy, 1e-12 * std::abs(t.xy));
    EXPECT_NEAR(h.glb(DNUY_DJY), t.yy, 1e-12 * std::abs(t.yy));
    EXPECT_NE(t.xx, 0.0);
    // The fast engine's detuning slots are not this engine's.
    for (int slot : {H22000, H11110, H00220})
        EXPECT_EQ(h.glb(slot), GLB_NOT_COMPUTED) << GLB_NAMES.at(slot);
}

/// One magnet after START, whose entrance optics the test chooses, for the chromatic terms.
struct ChromaticCase {
    const char* name;
    zolvex::testing::ElementSpec spec;
    bool reversed = false;
    double dp0 = 0.0;
    /// H11001 and H00111 are the element's own chromaticity contributions (dchromx, dchromy): a
    /// quadrupole on momentum and a sextupole, where the optics see the gradient the driving terms
    /// weigh (a bend adds its curvature and its faces to the horizontal chromaticity).
    bool chromaticity_identity = false;
    /// Off momentum (dp0 != 0) the rows and the reference are the optics of the tracked map about the
    /// closed orbit (x, px, y, py) at the entrance, with delta = dp0.
    double orbit[4] = {};
};

class ChromaticTerms : public ::testing::TestWithParam<ChromaticCase> {};

TEST_P(ChromaticTerms, IntegrateTheOpticsThroughTheBodyWhateverTheSlices) {
    // The chromatic terms weigh the gradient with the optics along the magnet, which change strongly
    // over a long or strong quadrupole or bend: the engines integrate them over the body, so that one
    // slice gives what the converged slicing gives. Reference: Simpson quadrature at 2000 steps through
    // the whole magnet of the element's own optics (propagate_Twiss) on momentum, and off momentum of
    // the optics of the tracked map about the closed orbit (orbit_optics_inside), the frame of the
    // optics rows there, with the orbit's focusing in a sextupole; in every engine and for 1 and 5
    // slices, with the slice rows written as calculate writes them.
    using zolvex::testing::BodyQuadrature;
    using zolvex::testing::ChromaticSums;
    const ChromaticCase& c = GetParam();
    const double nux = 0.31, nuy = 0.17;
    for (std::uint64_t nslice : {1u, 5u}) {
        SCOPED_TRACE(std::to_string(nslice) + " slices");
        StatRecord st = zero_stat();
        st.combineddipole = true;
        st.dp0 = c.dp0;
        HandLine h(2, st);
        zolvex::testing::ElementSpec spec = c.spec;
        spec.nslice = nslice;
        for (auto& [key, value] : spec.params)
            if (key == NSLICE)
                value = double(nslice);
        const auto pm = h.add(spec, c.reversed);
        h.set(0, 0, zolvex::testing::twiss_optics(0.0, 10.0, -1.5, 3.0, 0.8, 0.3, 0.05, 0.02, 0.07));
        const double orbit[6] = {c.orbit[0], c.orbit[1], c.orbit[2], c.orbit[3], 0.0, c.dp0};
        if (c.dp0 != 0.0)
            h.propagate_about_orbit(pm, orbit);
        else
            h.propagate(pm);
        h.close(nux, nuy);

        const CppElement& e = *h.lat->line_items[pm]->element;
        ChromaticSums ref;
        if (c.dp0 != 0.0)
            ref.add(e, zolvex::testing::orbit_body_quadrature(*h.lat->line_items[pm], h.row(0, 0), orbit,
                                                              h.lat->stat));
        else
            ref.add(e, zolvex::testing::body_quadrature(e, h.row(0, 0), 0.0, 1.0, h.lat->stat, c.reversed));
        for (Engine engine : {Engine::periodic, Engine::fast, Engine::nonperiodic}) {
            SCOPED_TRACE(zolvex::testing::engine_name(engine));
            h.run(engine);
            struct Result {
                int slot;
                double value;
            };
            // Off momentum H11001 and H00111 are the magnet's share of the local dQ/ddelta: a
            // multipole's the chromaticity columns' own (its share of the whole ring's dQ/ddelta, tested
            // against tracked tunes), a bend's that of its gradient alone, whose focusing in the slopes
            // k1 / (1 + delta) over beta functions (1 + delta) times the rows' gives the integral above
            // over 1 + delta.
            double h11001 = ref.h11001 / PI, h00111 = ref.h00111 / PI;
            if (c.dp0 != 0.0 && e.kind == DIPOLE) {
                h11001 /= 1.0 + c.dp0;
                h00111 /= 1.0 + c.dp0;
            } else if (c.dp0 != 0.0) {
                const ChromaticShare share =
                    orbit_chromaticity(*h.lat->line_items[pm], h.row(0, 0), orbit, 1.0, h.lat->stat);
                h11001 = share.x;
                h00111 = share.y;
            }
            const Result results[] = {{H11001, h11001},                   {H00111, h00111},
                                      {H20001, std::abs(ref.h20001)},     {H00201, std::abs(ref.h00201)},
                                      {H10002, std::abs(ref.h10002)}};
            // Off momentum the quadrature of the optics of the map leaves a few 1e-10.
            const double tolerance = c.dp0 != 0.0 ? 1e-9 : 1e-10;
            for (const Result& r : results) {
                EXPECT_NEAR(h.glb(r.slot), r.value, tolerance * std::abs(r.value)) << GLB_NAMES.at(r.slot);
                EXPECT_GT(std::abs(r.value), 1e-6) << GLB_NAMES.at(r.slot);
            }
            // The running values of the magnet's last row are the whole-line ones.
            EXPECT_EQ(h.row(pm, -1)[LH11001], h.glb(H11001));
            EXPECT_EQ(h.row(pm, -1)[LH10002], h.glb(H10002));
            if (c.chromaticity_identity) {
                EXPECT_NEAR(h.glb(H11001), h.row(pm, -1)[DCHROMX], 1e-12 * std::abs(h.glb(H11001)));
                EXPECT_NEAR(h.glb(H00111), h.row(pm, -1)[DCHROMY], 1e-12 * std::abs(h.glb(H00111)));
            }
            if (e.kind != SEXTUPOLE) {
                // No sextupole: no geometric term, no pair term, no tune shift.
                EXPECT_EQ(h.glb(H21000), 0.0);
                EXPECT_EQ(h.glb(H40000), 0.0);
                EXPECT_EQ(h.glb(DNUX_DJX), 0.0);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Magnets, ChromaticTerms,
    ::testing::Values(
        ChromaticCase{"focusing quadrupole", zolvex::testing::quad_spec("Q", 0.5, 1.0), false, 0.0, true},
        ChromaticCase{"long defocusing quadrupole", zolvex::testing::quad_spec("Q", 1.2, -2.5), false, 0.0,
                      true},
        ChromaticCase{"strong quadrupole", zolvex::testing::quad_spec("Q", 0.6, 9.0), false, 0.0, true},
        ChromaticCase{"weak quadrupole", zolvex::testing::quad_spec("Q", 0.3, 1e-3), false, 0.0, true},
        ChromaticCase{"quadrupole off momentum", zolvex::testing::quad_spec("Q", 0.5, 2.0), false, 0.02,
                      false, {2e-3, -4e-4}},
        ChromaticCase{"gradient bend with faces", zolvex::testing::bend_spec("B", 1.5, 0.2, -0.4, 0.3, 0.1)},
        ChromaticCase{"gradient bend reversed", zolvex::testing::bend_spec("B", 1.5, 0.2, -0.4, 0.3, 0.1),
                      true},
        ChromaticCase{"gradient bend off momentum", zolvex::testing::bend_spec("B", 2.0, 0.1, 0.6, 0.2, 0.2),
                      false, -0.03, false, {-1e-3, 2e-4}},
        ChromaticCase{"gradient bend reversed off momentum",
                      zolvex::testing::bend_spec("B", 1.5, 0.2, -0.4, 0.3, 0.1), true, 0.01, false,
                      {1e-3, 0.0}},
        ChromaticCase{"bend without horizontal focusing", zolvex::testing::bend_spec("B", 1.0, 0.1, -0.01)},
        ChromaticCase{"thick sextupole", zolvex::testing::sext_spec("S", 0.3, 40.0), false, 0.0, true},
        ChromaticCase{"thick sextupole off momentum", zolvex::testing::sext_spec("S", 0.3, 40.0), false, 0.01,
                      false, {5e-3, 1e-3, 1e-3, -2e-4}}),
    [](const ::testing::TestParamInfo<ChromaticCase>& info) {
        std::string name = info.param.name;
        for (char& ch : name)
            if (ch == ' ')
                ch = '_';
        return name;
    });

TEST(PeriodicEngine, ThinOctupoleTermsAndTuneShifts) {
    // b4L = 1 at betax 2, betay 1: dnux/d(2Jx) = 3 b4L bx^2 / 16pi, dnux/d(2Jy) = -3 b4L bx by / 8pi,
    // dnuy/d(2Jy) = 3 b4L by^2 / 16pi, the phase averages of the kick Hamiltonian (b4L / 4)(x^4 -
    // 6 x^2 y^2 + y^4): a focusing octupole raises the tune with the amplitude of its own plane, as
    // tracking shows (test_driving_terms_detuning).
    HandLine h(2);
    const auto po = h.add(OCTUPOLE, "O", 0.0, 6.0); // thin: b4L = k3 / 6 = 1
    h.set_thin(po, {1.0, 2.0, 1.0, 0.0, 0.0, 0.0});
    h.close(0.31, 0.17);
    h.run(Engine::periodic);
    struct Case {
        int slot;
        double value;
    };
    const Case cases[] = {{DNUX_DJX, 0.238732414637843},
                          {DNUX_DJY, -0.238732414637843},
                          {DNUY_DJY, 0.05968310365946075},
                          {H31000, 0.25},
                          {H40000, 0.0625},
                          {H20110, 0.375},
                          {H11200, 0.375},
                          {H20020, 0.1875},
                          {H20200, 0.1875},
                          {H00310, 0.0625},
                          {H00400, 1.0 / 64.0},
                          {H21000, 0.0},
                          {H11001, 0.0}};
    for (const Case& c : cases)
        EXPECT_NEAR(h.glb(c.slot), c.value, 1e-14) << GLB_NAMES.at(c.slot);
}

TEST(PeriodicEngine, LineWithoutMultipolesWritesZeros) {
    HandLine h(2);
    h.add(DRIFT, "D", 1.0);
    h.close(0.31, 0.17);
    h.run(Engine::periodic);
    for (int slot = H10010; slot <= H00400; ++slot) {
        if (slot == H22000 || slot == H11110 || slot == H00220)
            continue;
        EXPECT_EQ(h.glb(slot), 0.0) << GLB_NAMES.at(slot);
    }
}

// ------------------------------------------------------------------ sextupole pairs

/// Two thin sextupoles A (position 1) and B (position 3) with the given coordinates; second-order
/// results from the pair closed forms.
struct PairCase {
    double sa, sb; ///< coordinates of the two slices
};

class SextupolePairs : public ::testing::TestWithParam<PairCase> {};

TEST_P(SextupolePairs, ClosedFormsOfTheOrderedPairs) {
    const PairCase pc = GetParam();
    const double nux = 0.23, nuy = 0.37;
    const double ka = 2.0, kb = -3.0; // b3L = 1 and -1.5
    const Optics a{pc.sa, 4.0, 2.0, 0.0, 0.05, 0.02}, b{pc.sb, 9.0, 5.0, 0.0, 0.11, 0.19};
    HandLine h(4);
    const auto p1 = h.add(SEXTUPOLE, "SA", 0.0, ka);
    h.add(DRIFT, "D", 1.0);
    const auto p3 = h.add(SEXTUPOLE, "SB", 0.0, kb);
    h.set_thin(p1, a);
    h.set(p1 + 1, 0, b); // the drift's exit row: slice B takes the mean with it and its own row
    h.set(p3, 0, b);
    h.close(nux, nuy);
    h.run(Engine::periodic);

    const double g = 1.0 * -1.5;
    const double xa = TWO_PI * a.nux, xb = TWO_PI * b.nux, ya = TWO_PI * a.nuy, yb = TWO_PI * b.nuy;
    const double bxab = std::pow(a.betax * b.betax, 1.5), rx = std::sqrt(a.betax * b.betax);
    if (pc.sa == pc.sb) {
        for (int slot = H31000; slot <= H00400; ++slot)
            EXPECT_EQ(h.glb(slot), 0.0) << GLB_NAMES.at(slot);
    } else {
        // Each unordered pair enters twice with opposite sigma: differences of the two orderings.
        struct Case {
            int slot;
            double value;
        };
        const Case cases[] = {
            {H31000, g / 32 * bxab * 2 * std::abs(std::sin(2 * (xa - xb)))},
            {H40000, std::abs(g) / 64 * bxab * 2 * std::abs(std::sin(xa - xb))},
            {H00400, std::abs(g) / 64 * rx * a.betay * b.betay * 2 * std::abs(std::sin(xa - xb))},
            {H00310,
             std::abs(g) / 32 * rx * a.betay * b.betay * 4 * std::abs(std::sin(xa - xb) * std::cos(ya - yb))},
        };
        for (const Case& c : cases)
            EXPECT_NEAR(h.glb(c.slot), std::abs(c.value), 1e-12 * std::abs(c.value)) << GLB_NAMES.at(c.slot);
    }

    // Tune shifts: all four ordered pairs (two self pairs), independent of the order along s.
    auto shifts = [&](double gg, const Optics& o1, const Optics& o2) {
        const double dx = std::abs(TWO_PI * (o1.nux - o2.nux)), dy = std::abs(TWO_PI * (o1.nuy - o2.nuy));
        const double ax = PI * nux, a3 = 3 * PI * nux, ap = PI * (nux + 2 * nuy), am = PI * (nux - 2 * nuy);
        const double r = std::sqrt(o1.betax * o2.betax);
        const double cx = std::cos(dx - ax) / std::sin(ax), cp = std::cos(dx + 2 * dy - ap) / std::sin(ap),
                     cm = std::cos(dx - 2 * dy - am) / std::sin(am);
        return TuneShifts{-gg / (16 * PI) * r * r * r * (std::cos(3 * dx - a3) / std::sin(a3) + 3 * cx),
                          gg / (8 * PI) * r * o1.betay * (2 * o2.betax * cx - o2.betay * cp + o2.betay * cm),
                          -gg / (16 * PI) * r * o1.betay * o2.betay * (4 * cx + cp + cm)};
    };
    TuneShifts sum{0, 0, 0};
    const Optics* os[2] = {&a, &b};
    const double bs[2] = {1.0, -1.5};
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
            const TuneShifts t = shifts(bs[i] * bs[j], *os[i], *os[j]);
            sum.xx += 0.5 * t.xx;
            sum.xy += 0.5 * t.xy;
            sum.yy += 0.5 * t.yy;
        }
    EXPECT_NEAR(h.glb(DNUX_DJX), sum.xx, 1e-11 * std::abs(sum.xx));
    EXPECT_NEAR(h.glb(DNUX_DJY), sum.xy, 1e-11 * std::abs(sum.xy));
    EXPECT_NEAR(h.glb(DNUY_DJY), sum.yy, 1e-11 * std::abs(sum.yy));
}

INSTANTIATE_TEST_SUITE_P(Coordinates, SextupolePairs,
                         ::testing::Values(PairCase{1.0, 3.0}, PairCase{3.0, 1.0}, PairCase{2.0, 2.0}));

// ------------------------------------------------------------------ periods

/// One thin sextupole per period at phase phi: the ring sum of a harmonic over the N periods.
double ring_sum_modulus(double amplitude, int harmonic_x, int harmonic_y, double phix, double phiy,
                        double mux, double muy, int nperiods) {
    cplx sum = 0.0;
    for (int c = 0; c < nperiods; ++c)
        sum += amplitude * std::polar(1.0, harmonic_x * (phix + c * TWO_PI * mux) +
                                               harmonic_y * (phiy + c * TWO_PI * muy));
    return std::abs(sum);
}

TEST(PeriodicEngine, SeveralPeriodsLeaderOrderOnly) {
    const double mux = 0.27, muy = 0.13; // tunes of one period
    const Optics o{5.0, 4.0, 2.0, 0.3, 0.1, 0.05};
    for (bool leader : {true, false}) {
        SCOPED_TRACE(leader ? "leaderordertermonly" : "higher orders requested");
        StatRecord st = zero_stat();
        st.leaderordertermonly = leader;
        HandLine h(2, st);
        const auto ps = h.add(SEXTUPOLE, "S", 0.0, 2.0); // b3L = 1
        h.set_thin(ps, o);
        h.close(mux, muy);
        if (leader) {
            EXPECT_NO_THROW(h.run(Engine::periodic, 4));
        } else {
            try {
                h.run(Engine::periodic, 4);
                ADD_FAILURE() << "no exception for nperiods = 4";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(),
                             "Computating of higher-order driving terms not available when n_periods!=1");
            }
        }
        // First order written (before the stop) with the sum over the four periods.
        const double px = o.nux * TWO_PI, py = o.nuy * TWO_PI, sbx = std::sqrt(o.betax);
        EXPECT_NEAR(h.glb(H21000), ring_sum_modulus(0.125 * o.betax * sbx, 1, 0, px, py, mux, muy, 4), 1e-13);
        EXPECT_NEAR(h.glb(H30000), ring_sum_modulus(o.betax * sbx / 24, 3, 0, px, py, mux, muy, 4), 1e-13);
        EXPECT_NEAR(h.glb(H10020), ring_sum_modulus(0.125 * sbx * o.betay, 1, -2, px, py, mux, muy, 4),
                    1e-13);
        EXPECT_NEAR(h.glb(H10200), ring_sum_modulus(0.125 * sbx * o.betay, 1, 2, px, py, mux, muy, 4), 1e-13);
        const double c = -2.0 * o.etax; // b2L - 2 b3L eta
        EXPECT_NEAR(h.glb(H11001), -0.25 * c * o.betax * 4 / PI, 1e-14);
        EXPECT_NEAR(h.glb(H20001), ring_sum_modulus(0.125 * c * o.betax, 2, 0, px, py, mux, muy, 4), 1e-13);
        EXPECT_NEAR(h.glb(H10002), ring_sum_modulus(0.5 * o.etax * o.etax * sbx, 1, 0, px, py, mux, muy, 4),
                    1e-13);
        // The forward copy ran before the stop: the END row carries the running terms.
        EXPECT_EQ(h.row(ps + 1, -1)[LH21000], h.glb(H21000));
        // Second order and tune shifts untouched.
        for (int slot = DNUX_DJX; slot <= H00400; ++slot)
            EXPECT_EQ(h.glb(slot), GLB_NOT_COMPUTED) << GLB_NAMES.at(slot);
    }
}

TEST(PeriodicEngine, LeaderOrderOnlyWithOnePeriodSkipsTheSecondOrder) {
    StatRecord st = zero_stat();
    st.leaderordertermonly = true;
    HandLine h(2, st);
    const auto ps = h.add(SEXTUPOLE, "S", 0.0, 2.0);
    h.set_thin(ps, {5.0, 4.0, 1.0, 0.0, 0.0, 0.0});
    h.close(0.23, 0.37);
    h.run(Engine::periodic);
    EXPECT_NEAR(h.glb(H21000), 1.0, 1e-15);
    EXPECT_EQ(h.glb(DNUX_DJX), GLB_NOT_COMPUTED);
}

TEST(PeriodicFactors, SumsOverThePeriodsAndNaNWhereTheDivisorVanishes) {
    const double mux = 0.27, muy = 0.13;
    const PeriodicFactors f(5, mux, muy);
    for (int p = -4; p <= 4; ++p)
        for (int q = -4; q <= 4; ++q) {
            if (p == 0 && q == 0)
                continue;
            cplx sum = 0.0;
            for (int c = 0; c < 5; ++c)
                sum += std::polar(1.0, c * TWO_PI * (p * mux + q * muy));
            EXPECT_NEAR(std::abs(f(p, q) - sum), 0.0, 1e-12) << p << "," << q;
        }
    EXPECT_TRUE(std::isnan(f(0, 0).real()) && std::isnan(f(0, 0).imag()));
    // Harmonics whose phase advance per period is exactly 0 (2 nux - nuy = 0): the divisor vanishes.
    const PeriodicFactors g(3, 0.25, 0.5);
    for (auto [p, q] : {std::pair{2, -1}, std::pair{-2, 1}, std::pair{4, -2}})
        EXPECT_TRUE(std::isnan(g(p, q).real()) && std::isnan(g(p, q).imag())) << p << "," << q;
    EXPECT_FALSE(std::isnan(g(1, 0).real()));
    // One period: 1 everywhere, the centre included.
    const PeriodicFactors one(1, mux, muy);
    EXPECT_EQ(one(0, 0), cplx(1.0, 0.0));
    EXPECT_EQ(one(-4, 3), cplx(1.0, 0.0));
}

TEST(GuardedDivide, ScaledQuotientAndRefusedDivisors) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        cplx n, d;
        bool refused;
    };
    const Case cases[] = {{{1, 2}, {3, -1}, false}, {{1, 2}, {0.5, 4}, false}, {{1, 2}, {0, 0}, true},
                          {{1, 2}, {nan, 1}, true}, {{1, 2}, {1, nan}, true},  {{-1, 0}, {-2, 0}, false}};
    for (const Case& c : cases) {
        const cplx r = guarded_divide(c.n, c.d);
        if (c.refused) {
            EXPECT_TRUE(std::isnan(r.real()) && std::isnan(r.imag()));
        } else {
            EXPECT_NEAR(std::abs(r - c.n / c.d), 0.0, 1e-15);
        }
    }
}

// ------------------------------------------------------------------ the slice pass

TEST(SlicePass, MidSliceOpticsFromTheRows) {
    StatRecord st = zero_stat();
    HandLine h(4, st);
    const auto q1 = h.add(QUADRUPOLE, "Q1", 1.0, 1.0);
    const auto d = h.add(DRIFT, "D", 1.0);
    const auto q2 = h.add(QUADRUPOLE, "Q2", 1.0, 2.0, 2);
    h.set(0, 0, {0.0, 4.0, 5.0, 0.3, 0.0, 0.0}); // START: the entrance of the first multipole
    h.set(q1, 0, {1.0, 2.0, 3.0, 0.1, 0.01, 0.02});
    h.set(d, 0, {2.0, 6.0, 7.0, 0.3, 0.05, 0.06});
    h.set(q2, 0, {2.5, 8.0, 5.0, 0.5, 0.07, 0.08});
    h.set(q2, 1, {3.0, 4.0, 9.0, 0.7, 0.09, 0.12});
    h.close(0.3, 0.2);
    h.run(Engine::periodic);

    struct Case {
        std::size_t n;
        double s, betax, betay, etax, nux, nuy, b2L;
    };
    const Case cases[] = {
        {0, 1.0, 3.0, 4.0, 0.2, 0.005, 0.01, 1.0}, // first multipole slice: mean with the START row
        {1, 2.5, 7.0, 6.0, 0.4, 0.06, 0.07, 1.0}, // later item, slice 0: mean with the drift's exit row
        {2, 3.0, 6.0, 7.0, 0.6, 0.08, 0.10, 1.0}, // slice 1: mean of rows 0 and 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("slice " + std::to_string(c.n));
        const DrivingTermSlice& r = h.slice(c.n);
        EXPECT_DOUBLE_EQ(r.s, c.s);
        EXPECT_DOUBLE_EQ(r.betax, c.betax);
        EXPECT_DOUBLE_EQ(r.betay, c.betay);
        EXPECT_DOUBLE_EQ(r.etax, c.etax);
        EXPECT_DOUBLE_EQ(r.sqrt_betax, std::sqrt(c.betax));
        EXPECT_DOUBLE_EQ(r.sqrt_betay, std::sqrt(c.betay));
        EXPECT_DOUBLE_EQ(r.betax2, c.betax * c.betax);
        EXPECT_DOUBLE_EQ(r.betay2, c.betay * c.betay);
        EXPECT_NEAR(r.phix, TWO_PI * c.nux, 1e-15);
        EXPECT_NEAR(r.phiy, TWO_PI * c.nuy, 1e-15);
        EXPECT_DOUBLE_EQ(r.b2L, c.b2L);
        EXPECT_EQ(r.b3L, 0.0);
        for (int k = 1; k <= 4; ++k) {
            EXPECT_NEAR(std::abs(r.ex[k - 1] - std::polar(1.0, k * r.phix)), 0.0, 1e-14) << k;
            EXPECT_NEAR(std::abs(r.ey[k - 1] - std::polar(1.0, k * r.phiy)), 0.0, 1e-14) << k;
        }
    }
}

TEST(SlicePass, NegativeBetaGivesNaNRoot) {
    HandLine h(2);
    const auto pq = h.add(QUADRUPOLE, "Q", 1.0, 1.0);
    h.set_thin(pq, {1.0, -2.0, 3.0, 0.0, 0.0, 0.0});
    h.close(0.3, 0.2);
    h.run(Engine::periodic);
    EXPECT_TRUE(std::isnan(h.slice(0).sqrt_betax));
    EXPECT_DOUBLE_EQ(h.slice(0).betax2, 4.0);
}

TEST(SlicePass, StrengthsPerSliceAndSextupoleIndex) {
    HandLine h(6);
    h.add(QUADRUPOLE, "Q", 0.4, 2.5, 2); // slices 0, 1: b2L = 0.5
    h.add(SEXTUPOLE, "ST", 0.0, 4.0, 2); // slices 2, 3: thin, b3L = k2 / 2 = 2 each
    h.add(DRIFT, "D", 1.0);
    h.add(SEXTUPOLE, "SL", 0.2, 10.0, 4); // slices 4 ... 7: b3L = k2 l / (2 nslice) = 0.25
    h.add(QUADRUPOLE, "QT", 0.0, 3.0);    // slice 8: a thin quadrupole has no strength
    for (std::size_t p = 1; p <= 5; ++p)
        for (int r = 0; r < h.lat->line_items[p]->tws.rows; ++r)
            h.set(p, r, {double(p), 2.0, 3.0});
    h.close(0.3, 0.2);
    h.run(Engine::periodic);
    const double b2[] = {0.5, 0.5, 0, 0, 0, 0, 0, 0, 0};
    const double b3[] = {0, 0, 2, 2, 0.25, 0.25, 0.25, 0.25, 0};
    for (std::size_t n = 0; n < 9; ++n) {
        EXPECT_DOUBLE_EQ(h.slice(n).b2L, b2[n]) << n;
        EXPECT_DOUBLE_EQ(h.slice(n).b3L, b3[n]) << n;
    }
    EXPECT_EQ(h.lat->rdt_cache.sext_slice_index, (std::vector<std::uint64_t>{2, 3, 4, 5, 6, 7}));
}

TEST(SlicePass, ZeroStrengthItemsUpdateOnlyCoordAndStrengths) {
    struct Case {
        int kind;
        double len, strength;
        bool sextupole;
    };
    const Case cases[] = {
        {SEXTUPOLE, 0.2, 0.0, true}, {EXACTDRIFT, 1.0, 0.0, false}, {QUADRUPOLE, 0.3, 0.0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind));
        HandLine h(3);
        const auto p1 = h.add(QUADRUPOLE, "Q", 0.5, 1.0);
        const auto p2 = h.add(c.kind, "Z", c.len, c.strength);
        h.set_thin(p1, {1.0, 4.0, 2.0});
        h.set(p2, 0, {2.0, 8.0, 6.0, 0.4, 0.1, 0.2});
        h.close(0.3, 0.2);
        h.lat->rdt_cache.slices.resize(2);
        DrivingTermSlice old;
        old.betax = 99.0;
        old.etax = -5.0;
        old.phix = 3.0;
        old.b2L = 11.0;
        old.b3L = 12.0;
        old.ex[0] = {0.0, 1.0};
        h.lat->rdt_cache.slices[1] = old;
        h.run(Engine::periodic);
        const DrivingTermSlice& r = h.slice(1);
        EXPECT_EQ(r.s, 2.0);
        EXPECT_EQ(r.b2L, 0.0);
        EXPECT_EQ(r.b3L, 0.0);
        EXPECT_EQ(r.betax, 99.0);
        EXPECT_EQ(r.etax, -5.0);
        EXPECT_EQ(r.phix, 3.0);
        EXPECT_EQ(r.ex[0], cplx(0.0, 1.0));
        EXPECT_EQ(h.lat->rdt_cache.sext_slice_index.size(), c.sextupole ? 1u : 0u);
        if (c.sextupole) {
            EXPECT_EQ(h.lat->rdt_cache.sext_slice_index[0], 1u);
        }
        // The running sums are still written into the zero-strength item's row: the quadrupole's.
        EXPECT_EQ(h.row(p2, 0)[LH11001], h.row(p1, 0)[LH11001]);
        EXPECT_LT(h.row(p1, 0)[LH11001], 0.0);
    }
}

TEST(SlicePass, RunningSumsPerRowAndForwardCopy) {
    HandLine h(7);
    const auto s1 = h.add(SEXTUPOLE, "S", 0.0, 2.0, 2); // two slices of b3L = 1
    const auto d1 = h.add(DRIFT, "D", 1.0, 0.0, 2);
    const auto m = h.add(MARKER, "M");
    const auto x = h.add(EXACTDRIFT, "X", 1.0);
    const auto q = h.add(QUADRUPOLE, "Q", 0.5, 1.0);
    const auto d2 = h.add(DRIFT, "D2", 1.0);
    h.set_thin(s1, {1.0, 4.0, 1.0, 0.0, 0.0, 0.0});
    h.set(d1, 0, {1.5, 5.0, 1.0, 0.0, 0.05, 0.0});
    h.set(d1, 1, {2.0, 9.0, 1.0, 0.0, 0.1, 0.0});
    h.set(x, 0, {3.0, 9.0, 1.0, 0.0, 0.1, 0.0});
    h.set(q, 0, {4.0, 9.0, 1.0, 0.0, 0.1, 0.0});
    h.row(d1, 0)[LH21000] = -1.0; // a drift's inner rows are not touched
    h.row(q, 0)[LH22000] = -2.0;  // nor the columns a quadrupole row does not get from this engine
    h.close(0.3, 0.2);
    h.run(Engine::periodic);

    // Slice rows: the sums after slice 0 and after slice 1 of the sextupole (b3L = 1, bx = 4, phase 0).
    EXPECT_NEAR(h.row(s1, 0)[LH21000], 1.0, 1e-15);
    EXPECT_NEAR(h.row(s1, 1)[LH21000], 2.0, 1e-15);
    EXPECT_NEAR(h.row(s1, 1)[LH10110], 1.0, 1e-15);
    // Drift, marker and exact drift carry the sextupole's exit values on their last row.
    for (std::size_t p : {d1, m, x}) {
        SCOPED_TRACE("position " + std::to_string(p));
        for (int col = LH11001; col <= LH00400; ++col)
            EXPECT_EQ(h.row(p, -1)[col], h.row(s1, -1)[col]) << col;
    }
    EXPECT_EQ(h.row(d1, 0)[LH21000], -1.0);
    // The quadrupole row holds the running sums including its own chromatic term (the only one of the
    // line), which the next drift and the END marker carry on.
    EXPECT_EQ(h.row(q, 0)[LH11001], h.glb(H11001));
    EXPECT_LT(h.glb(H11001), 0.0);
    EXPECT_EQ(h.row(q, 0)[LH22000], -2.0);
    EXPECT_EQ(h.row(d2, 0)[LH11001], h.row(q, 0)[LH11001]);
    EXPECT_EQ(h.row(d2 + 1, 0)[LH22000], -2.0);
    EXPECT_EQ(h.row(d2 + 1, 0)[LH21000], h.glb(H21000));
}

TEST(SlicePass, CombinedDipoleIsAMultipoleOnlyWhenFlagged) {
    for (bool combined : {false, true}) {
        SCOPED_TRACE(combined ? "combineddipole" : "plain dipole");
        StatRecord st = zero_stat();
        st.combineddipole = combined;
        HandLine h(2, st);
        const auto pb = h.add(zolvex::testing::bend_spec("B", 1.0, 0.1, -0.5));
        h.set(0, 0, zolvex::testing::twiss_optics(0.0, 6.0, 0.4, 2.0, -0.3, 0.2, 0.01, 0.0, 0.0));
        h.propagate(pb);
        h.row(0, 0)[LH11001] = 0.0;
        h.row(pb, 0)[LH11001] = 5.0;
        h.close(0.3, 0.2);
        h.run(Engine::periodic);
        // The defocusing gradient k1 = -0.5 over the bend's optics.
        const CppElement& e = *h.lat->line_items[pb]->element;
        zolvex::testing::ChromaticSums ref;
        ref.add(e, zolvex::testing::body_quadrature(e, h.row(0, 0), 0.0, 1.0, h.lat->stat, false));
        EXPECT_GT(ref.h11001, 0.0);
        EXPECT_NEAR(h.glb(H11001), combined ? ref.h11001 / PI : 0.0, 1e-12);
        // A dipole that is not a multipole takes the forward copy; a combined one keeps its own sums.
        EXPECT_NEAR(h.row(pb, 0)[LH11001], combined ? ref.h11001 / PI : 0.0, 1e-12);
    }
}

TEST(SlicePass, RefusesACacheThatDoesNotMatchTheLine) {
    struct Case {
        const char* what;
        long slices_delta, sext_delta, multipole_delta;
    };
    const Case cases[] = {{"too few records", -1, 0, 0},
                          {"too few sextupole entries", 0, -1, 0},
                          {"more slices than the items hold", 1, 0, 1},
                          {"negative count", 0, 0, -100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HandLine h(3);
        const auto p1 = h.add(SEXTUPOLE, "S", 0.2, 2.0, 2);
        h.add(QUADRUPOLE, "Q", 0.5, 1.0);
        h.set(p1, 0, {1.0, 4.0, 1.0});
        h.close(0.3, 0.2);
        auto& cache = h.lat->rdt_cache;
        cache.slices.resize(static_cast<std::size_t>(3 + c.slices_delta));
        cache.sext_slice_index.resize(static_cast<std::size_t>(2 + c.sext_delta));
        const int count = static_cast<int>(3 + c.multipole_delta);
        EXPECT_THROW(computmdrivingTerms_period(h.lat->line_items, cache.slices, cache.multipole_positions,
                                                cache.sext_slice_index, count, 1, h.lat->glb, h.lat->stat),
                     std::invalid_argument);
        EXPECT_EQ(h.glb(H21000), GLB_NOT_COMPUTED);
        EXPECT_EQ(h.row(p1, 0)[LH21000], 0.0);
    }
}

TEST(SlicePass, MissingOpticsRowThrowsOutOfRange) {
    HandLine h(2);
    const auto p1 = h.add(SEXTUPOLE, "S", 0.2, 2.0);
    h.close(0.3, 0.2);
    h.lat->line_items[p1]->tws = matrix(0, TWS_COUNT);
    EXPECT_THROW(h.run(Engine::periodic), std::out_of_range);
    EXPECT_EQ(h.glb(H21000), GLB_NOT_COMPUTED);
}

TEST(PeriodicEngine, PrintsThePeriodCount) {
    StatRecord st = zero_stat();
    st.printout = true;
    st.leaderordertermonly = true;
    HandLine h(1, st);
    h.close(0.3, 0.2);
    ::testing::internal::CaptureStdout();
    h.run(Engine::periodic, 3);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "3\n");
    h.lat->stat.printout = false; // quiet destructor
}

// ------------------------------------------------------------------ first order from the definitions

TEST(PeriodicEngine, FirstOrderTermsAgreeWithTheDefinitions) {
    // A ring of quadrupoles and sextupoles (thin and thick, one sliced) with optics rows chosen by hand:
    // the geometric terms from the mid-slice optics, the chromatic terms of a thick magnet from the
    // optics through each slice, from its entrance row on.
    HandLine h(9);
    struct Item {
        int kind;
        double len, strength;
        std::uint64_t nslice;
    };
    const Item items[] = {{QUADRUPOLE, 0.3, 1.2, 1}, {SEXTUPOLE, 0.0, 3.0, 1},   {DRIFT, 1.0, 0.0, 1},
                          {SEXTUPOLE, 0.2, -7.0, 2}, {QUADRUPOLE, 0.4, -0.9, 2}, {DRIFT, 0.5, 0.0, 1},
                          {SEXTUPOLE, 0.1, 5.0, 1},  {QUADRUPOLE, 0.3, 1.1, 1}};
    auto optics = [](double t) {
        return zolvex::testing::twiss_optics(t, 5.0 + 3.0 * std::sin(t), 0.5 * std::sin(0.9 * t),
                                             7.0 - 2.0 * std::cos(0.7 * t), -0.4 * std::cos(0.6 * t),
                                             0.4 + 0.3 * std::sin(1.3 * t), 0.05 * std::cos(t), 0.04 * t,
                                             0.03 * t);
    };
    std::size_t pos = 0;
    double s = 0.0;
    h.set(0, 0, optics(s));
    for (const Item& it : items) {
        std::string name = "E";
        name += std::to_string(pos + 1);
        pos = h.add(it.kind, name, it.len, it.strength, it.nslice);
        for (std::uint64_t k = 0; k < it.nslice; ++k) {
            s += 0.5;
            h.set(pos, int(k), optics(s));
        }
    }
    h.close(0.41, 0.29, s);
    h.run(Engine::periodic);

    // Sum of the textbook first-order terms over the slices, with the mid-slice optics taken here, and
    // the chromatic terms of the thick magnets by quadrature of their own optics through each slice.
    double h11001 = 0, h00111 = 0;
    cplx h21000, h30000, h10110, h10020, h10200, h20001, h00201, h10002;
    for (std::size_t p = 1; p < h.lat->line_items.size() - 1; ++p) {
        const LineItem& item = *h.lat->line_items[p];
        const int kind = item.element->kind;
        if (kind != QUADRUPOLE && kind != SEXTUPOLE)
            continue;
        const double len = item.element->param(L), ns = double(item.element->nslice);
        const double b2 = kind == QUADRUPOLE ? item.element->param(K1) * len / ns : 0.0;
        const double b3 = kind == SEXTUPOLE ? (len == 0.0 ? item.element->param(K2) / 2
                                                          : item.element->param(K2) * len / (2 * ns))
                                            : 0.0;
        for (int k = 0; k < item.tws.rows; ++k) {
            const double* r1 = item.tws[k];
            const double* r0 = k > 0 ? item.tws[k - 1] : h.lat->line_items[p - 1]->tws[-1];
            auto mid = [&](int col) { return 0.5 * (r0[col] + r1[col]); };
            const double bx = mid(BETAX), by = mid(BETAY), eta = mid(ETAX);
            const double px = TWO_PI * mid(NUX), py = TWO_PI * mid(NUY);
            if (len == 0.0) {
                const double chrom = b2 - 2 * b3 * eta;
                h11001 += -chrom * bx / 4;
                h00111 += chrom * by / 4;
                h20001 += -chrom * bx / 8 * std::polar(1.0, 2 * px);
                h00201 += chrom * by / 8 * std::polar(1.0, 2 * py);
                h10002 += (b3 * eta * eta - b2 * eta) * std::sqrt(bx) / 2 * std::polar(1.0, px);
            } else {
                zolvex::testing::ChromaticSums piece;
                piece.add(*item.element,
                          zolvex::testing::body_quadrature(*item.element, r0, 0.0, 1.0 / ns, h.lat->stat, false));
                h11001 += piece.h11001;
                h00111 += piece.h00111;
                h20001 += piece.h20001;
                h00201 += piece.h00201;
                h10002 += piece.h10002;
            }
            h21000 += b3 * std::pow(bx, 1.5) / 8 * std::polar(1.0, px);
            h30000 += b3 * std::pow(bx, 1.5) / 24 * std::polar(1.0, 3 * px);
            h10110 += -b3 * std::sqrt(bx) * by / 4 * std::polar(1.0, px);
            h10020 += -b3 * std::sqrt(bx) * by / 8 * std::polar(1.0, px - 2 * py);
            h10200 += -b3 * std::sqrt(bx) * by / 8 * std::polar(1.0, px + 2 * py);
        }
    }
    struct Case {
        int slot;
        double value;
    };
    const Case cases[] = {{H11001, h11001 / PI},      {H00111, h00111 / PI},      {H21000, std::abs(h21000)},
                          {H30000, std::abs(h30000)}, {H10110, std::abs(h10110)}, {H10020, std::abs(h10020)},
                          {H10200, std::abs(h10200)}, {H20001, std::abs(h20001)}, {H00201, std::abs(h00201)},
                          {H10002, std::abs(h10002)}};
    for (const Case& c : cases) {
        EXPECT_NE(c.value, 0.0) << GLB_NAMES.at(c.slot);
        EXPECT_NEAR(h.glb(c.slot), c.value, 1e-12 * std::abs(c.value)) << GLB_NAMES.at(c.slot);
    }
}

// ------------------------------------------------------------------ rings of identical periods (calculate)

TEST(PeriodicEngine, OneCellWithPeriodsEqualsTheFullRing) {
    // The DBA cell of the shared fixtures (sliced) and the FODO cell, which begins with a quadrupole: the
    // first multipole of the line takes its entrance optics from the START row, as the same magnet in
    // every later cell of the ring takes them from the cell before, so the one-cell line and the ring
    // differ only by the periodic sum. The ring has its own optics, from its own one-turn matrix, which
    // differ from those of the cell by rounding (1e-11 in beta): the results agree to 1e-8 relative
    // (5e-9 at worst, the small H10200 of 24 DBA cells).
    using namespace zolvex::testing;
    for (std::uint64_t ncells : {16u, 24u})
        for (bool fodo : {false, true}) {
            SCOPED_TRACE(std::to_string(ncells) + (fodo ? " FODO cells" : " DBA cells"));
            DbaOptions o;
            o.ncells = ncells;
            o.nslice = 2;
            FodoOptions f;
            f.ncells = ncells;
            f.k2f = 3.0;
            f.k2d = -5.0;
            const LineSpec cell = fodo ? fodo_line(f) : dba_line(o);
            LineSpec full;
            for (std::uint64_t c = 0; c < ncells; ++c)
                full.insert(full.end(), cell.begin(), cell.end());

            StatOptions so;
            so.computedrivingterms = true;
            so.slice = true;
            so.nperiods = ncells;
            auto one = build_lattice("CELL", make_stat(so), cell);
            so.nperiods = 1;
            auto ring = build_lattice("RING", make_stat(so), full);
            one->stat.leaderordertermonly = true; // higher orders are refused for nperiods != 1
            ::testing::internal::CaptureStdout();
            one->calculate();
            ring->calculate();
            ::testing::internal::GetCapturedStdout();
            ASSERT_LT(std::abs(one->stat.Trx), 2.0);
            ASSERT_LT(std::abs(one->stat.Try), 2.0);
            ASSERT_NEAR(ring->glb[QX], double(ncells) * one->glb[QX], 1e-9 * ring->glb[QX]);
            for (int slot = H10010; slot <= H10002; ++slot) {
                const double ref = ring->glb[slot];
                EXPECT_NEAR(one->glb[slot], ref, 1e-8 * std::max(1.0, std::abs(ref))) << GLB_NAMES.at(slot);
            }
            EXPECT_GT(ring->glb[H21000], 1e-3);
            EXPECT_GT(std::abs(ring->glb[H11001]), 1e-3);
        }
}

TEST(PeriodicEngine, CalculateDispatchRunsTheEngineOnAFodoRing) {
    using namespace zolvex::testing;
    FodoOptions o;
    o.k2f = 1.5;
    o.k2d = -2.5;
    o.ncells = 1; // the whole ring in the line: N = 1, second order computed
    o.stat.computedrivingterms = true;
    auto lat = make_fodo_ring(o);
    ::testing::internal::CaptureStdout();
    lat->calculate();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("calculate: cache size      : "), std::string::npos);
    for (int slot = H10010; slot <= H00400; ++slot) {
        if (slot == H22000 || slot == H11110 || slot == H00220) {
            EXPECT_EQ(lat->glb[slot], GLB_NOT_COMPUTED) << GLB_NAMES.at(slot);
            continue;
        }
        EXPECT_TRUE(std::isfinite(lat->glb[slot])) << GLB_NAMES.at(slot);
        EXPECT_NE(lat->glb[slot], GLB_NOT_COMPUTED) << GLB_NAMES.at(slot);
    }
    EXPECT_GT(lat->glb[H21000], 0.0);
    // The END marker's exit row carries the whole-line first-order values.
    const double* end = lat->line_items.back()->tws[-1];
    EXPECT_DOUBLE_EQ(end[LH21000], lat->glb[H21000]);
    EXPECT_DOUBLE_EQ(end[LH11001], lat->glb[H11001]);
}

TEST(SlicePass, NonlinearTermsOnlyCarriesTheChromaticity) {
    using namespace zolvex::testing;
    FodoOptions o;
    o.k2f = 1.5;
    o.k2d = -2.5;
    o.ncells = 1;
    o.nslice = 2;
    o.stat.slice = true;
    o.stat.computedrivingterms = true;
    auto lat = make_fodo_ring(o);
    ::testing::internal::CaptureStdout();
    lat->calculate();
    ::testing::internal::GetCapturedStdout();
    double reference[GLB_COUNT];
    std::copy_n(lat->glb, GLB_COUNT, reference);

    lat->stat.nonlineartermonly = true;
    for (std::size_t p = 0; p < lat->line_items.size(); ++p)
        lat->line_items[p]->tws(-1, CHROMX) = 77.0;
    auto& cache = lat->rdt_cache;
    computmdrivingTerms_period(lat->line_items, cache.slices, cache.multipole_positions,
                               cache.sext_slice_index, static_cast<int>(lat->stat.multipoleslice), 1,
                               lat->glb, lat->stat);
    // Before each multipole item, the exit row of its predecessor holds the chromaticity summed over the
    // multipole items before it (0 for the first).
    double cx = 0.0;
    for (std::uint64_t p : cache.multipole_positions) {
        EXPECT_NEAR(lat->line_items[p - 1]->tws(-1, CHROMX), cx, 1e-12) << "position " << p;
        cx += lat->line_items[p]->tws(-1, DCHROMX);
    }
    EXPECT_EQ(lat->line_items[cache.multipole_positions[0] - 1]->tws(-1, CHROMY), 0.0);
    // Re-propagating from the same rows reproduces the optics, so the results do not change.
    for (int slot = H10010; slot <= H00400; ++slot)
        EXPECT_NEAR(lat->glb[slot], reference[slot], 1e-12 * std::max(1.0, std::abs(reference[slot])))
            << GLB_NAMES.at(slot);
}

} // namespace
