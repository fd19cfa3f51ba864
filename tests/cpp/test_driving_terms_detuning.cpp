// Amplitude-dependent tune shifts of the three driving-term engines against the tune change measured
// by tracking. The tune of a particle is the mean phase advance per turn in the normalised coordinates
// of the ring's start (Hann-weighted over the turns, so that the bounded phase wiggle of the nonlinear
// motion averages out as 1/turns^2 rather than 1/turns); dnu/dJ is the difference of the tunes at two
// small actions J and 2J (x = sqrt(2 J beta) cos phi) divided by J.
//
// Every engine publishes dnu/d(2J), half the tune change per unit action J, in every plane (measured
// ratio 2.000 within the tolerances below). The octupole share has the sign of the tracked shift in all
// three engines. For sextupoles the periodic engine's pair sums and the fast engine's detuning terms
// with the closure terms of its final first-order sums both follow the tracking (one period); the
// non-periodic engine gives the detuning of the ring that the line closes with its mirror image.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <ostream>
#include <string>
#include <utility>

#include "driving_term_fixtures.hpp"

namespace {

using namespace zolvex;
using namespace zolvex::testing;

constexpr double PI = std::numbers::pi;

/// Horizontal and vertical tunes (fractional parts) of a particle started at actions (jx, jy), phases 0.
std::pair<double, double> tracked_tunes(const CppCorvane& ring, double jx, double jy, unsigned turns) {
    const double* r0 = ring.line_items[0]->tws[-1];
    const double bx = r0[BETAX], ax = r0[ALPHAX], by = r0[BETAY], ay = r0[ALPHAY];
    auto phase = [](double beta, double alpha, double u, double up) {
        const double sb = std::sqrt(beta);
        return std::atan2(-(alpha * u + beta * up) / sb, u / sb);
    };
    double row[9] = {std::sqrt(2 * jx * bx),
                     -ax * std::sqrt(2 * jx / bx),
                     std::sqrt(2 * jy * by),
                     -ay * std::sqrt(2 * jy / by),
                     0,
                     0,
                     0,
                     0,
                     0};
    double phx = phase(bx, ax, row[X], row[PX]), phy = phase(by, ay, row[Y], row[PY]);
    double sum_x = 0, sum_y = 0, sum_w = 0;
    const unsigned end = static_cast<unsigned>(ring.length);
    for (unsigned t = 1; t <= turns; ++t) {
        ring.track_particle_turns(row, 0, end, t, t);
        EXPECT_EQ(row[LOSS], 0.0);
        const double nx = phase(bx, ax, row[X], row[PX]), ny = phase(by, ay, row[Y], row[PY]);
        const double w = std::pow(std::sin(PI * (t - 0.5) / turns), 2);
        sum_x += w * (std::remainder(nx - phx - PI, 2 * PI) + PI);
        sum_y += w * (std::remainder(ny - phy - PI, 2 * PI) + PI);
        sum_w += w;
        phx = nx;
        phy = ny;
    }
    return {sum_x / sum_w / (2 * PI), sum_y / sum_w / (2 * PI)};
}

/// dnux/dJx, dnux/dJy, dnuy/dJx, dnuy/dJy from tracking at actions j and 2j (the other plane at j).
struct TrackedDetuning {
    double xx, xy, yx, yy;
};
TrackedDetuning tracked_detuning(const CppCorvane& ring, double j, unsigned turns = 4000) {
    const auto base = tracked_tunes(ring, j, j, turns);
    const auto x2 = tracked_tunes(ring, 2 * j, j, turns);
    const auto y2 = tracked_tunes(ring, j, 2 * j, turns);
    return {(x2.first - base.first) / j, (y2.first - base.first) / j, (x2.second - base.second) / j,
            (y2.second - base.second) / j};
}

/// The published results (per unit of 2J) compared with the tracked change per unit J.
void expect_tracked(const Detuning& published, double factor, const TrackedDetuning& t, double tol) {
    EXPECT_NEAR(factor * published.xx, t.xx, tol * std::abs(t.xx));
    EXPECT_NEAR(factor * published.xy, t.xy, tol * std::abs(t.xy));
    EXPECT_NEAR(factor * published.xy, t.yx, tol * std::abs(t.yx));
    EXPECT_NEAR(factor * published.yy, t.yy, tol * std::abs(t.yy));
}

/// The three engines' results on the ring `line`: periodic, fast (both through calculate), and the
/// non-periodic engine on the same line with period unset and the periodic start optics.
struct EngineResults {
    Detuning periodic, fast, nonperiodic;
    std::unique_ptr<CppCorvane> ring;
};
EngineResults engine_results(const LineSpec& line) {
    EngineResults r;
    r.ring = build_lattice("RING", make_stat({.computedrivingterms = true}), line);
    stdout_of([&] { r.ring->calculate(); });
    r.periodic = detuning_of(r.ring->glb);
    r.ring->stat.fast_2nd_order_RDTs = true;
    r.ring->calculate();
    r.fast = detuning_of(r.ring->glb);
    auto open = build_lattice("LINE", make_stat({.period = false, .computedrivingterms = true}), line);
    const double* r0 = r.ring->line_items[0]->tws[-1];
    set_start_optics(*open, r0[BETAX], r0[ALPHAX], r0[BETAY], r0[ALPHAY], r0[ETAX], r0[ETAPX]);
    stdout_of([&] { open->calculate(); });
    r.nonperiodic = detuning_of(open->glb);
    return r;
}

/// A ring of `ncells` FODO cells in the line (N = 1); the sextupole strengths of cell c are scaled by
/// 1 + c / 2, so that the cells differ.
LineSpec fodo_ring(std::size_t ncells, double k2f, double k2d, bool octupoles) {
    LineSpec ring;
    for (std::size_t c = 0; c < ncells; ++c) {
        const double scale = 1.0 + 0.5 * double(c);
        const LineSpec cell = fodo_cell(scale * k2f, scale * k2d, octupoles);
        ring.insert(ring.end(), cell.begin(), cell.end());
    }
    return ring;
}

/// One ring compared with tracking: the engines whose tune shifts describe it, at the action j, within
/// the relative tolerance tol.
struct TrackingCase {
    const char* name;
    LineSpec line;
    double j, tol;
    bool nonperiodic; ///< compare the non-periodic engine too (first order in b4L only: no sextupoles)
};

void PrintTo(const TrackingCase& c, std::ostream* os) {
    *os << c.name;
}

class DetuningByTrackingRings : public ::testing::TestWithParam<TrackingCase> {};

TEST_P(DetuningByTrackingRings, EnginesFollowTheTrackedTuneShift) {
    // Octupoles alone (first order in b4L): at J = 1e-8 (x ~ 0.5 mm) the measured shifts agree with
    // twice the published values of every engine to 2e-4 ... 5e-4. With sextupoles (second order in
    // b3L, the tracked shift also carries the first-order wiggle of the phase): at J = 1e-10
    // (x ~ 40 um) to 1 % for the small, partly cancelling dnux/dJx of the FODO cell and 0.2 % for the
    // others, converging as J decreases. The fast engine equals the periodic one to rounding.
    const TrackingCase& c = GetParam();
    EngineResults r = engine_results(c.line);
    ASSERT_LT(std::abs(r.ring->stat.Trx), 2.0);
    ASSERT_LT(std::abs(r.ring->stat.Try), 2.0);
    const TrackedDetuning t = tracked_detuning(*r.ring, c.j);
    {
        SCOPED_TRACE("periodic");
        expect_tracked(r.periodic, 2.0, t, c.tol);
    }
    {
        SCOPED_TRACE("fast");
        expect_tracked(r.fast, 2.0, t, c.tol);
    }
    if (c.nonperiodic) {
        SCOPED_TRACE("nonperiodic");
        expect_tracked(r.nonperiodic, 2.0, t, c.tol);
    }
    EXPECT_NEAR(r.fast.xx, r.periodic.xx, 1e-10 * std::abs(r.periodic.xx));
    EXPECT_NEAR(r.fast.xy, r.periodic.xy, 1e-10 * std::abs(r.periodic.xy));
    EXPECT_NEAR(r.fast.yy, r.periodic.yy, 1e-10 * std::abs(r.periodic.yy));
}

INSTANTIATE_TEST_SUITE_P(
    Rings, DetuningByTrackingRings,
    ::testing::Values(TrackingCase{"octupoles", fodo_cell(0.0, 0.0, true), 1e-8, 2e-3, true},
                      TrackingCase{"thin_sextupoles", fodo_cell(3.0, -5.0, false), 1e-10, 0.03, false},
                      TrackingCase{"sextupoles_and_octupoles", fodo_cell(3.0, -5.0, true), 1e-10, 0.03,
                                   false},
                      TrackingCase{"three_unequal_cells", fodo_ring(3, 2.0, -3.0, true), 1e-10, 0.03, false}),
    [](const ::testing::TestParamInfo<TrackingCase>& info) { return std::string(info.param.name); });

TEST(DetuningByTracking, OctupoleShareHasTheTrackedSign) {
    // The focusing octupole at the large horizontal beta raises the horizontal tune with the horizontal
    // amplitude, the defocusing one at the large vertical beta lowers the vertical tune with the
    // vertical amplitude, and the cross term is negative: the signs the three engines publish.
    EngineResults r = engine_results(fodo_cell(0.0, 0.0, true));
    const TrackedDetuning t = tracked_detuning(*r.ring, 1e-8);
    EXPECT_GT(t.xx, 100.0);
    EXPECT_LT(t.xy, -10.0);
    EXPECT_LT(t.yy, -100.0);
    for (const Detuning& d : {r.periodic, r.fast, r.nonperiodic}) {
        EXPECT_GT(d.xx, 0.0);
        EXPECT_LT(d.xy, 0.0);
        EXPECT_LT(d.yy, 0.0);
    }
}

TEST(DetuningByTracking, FastEngineNeedsItsClosureTerms) {
    // The fast engine's one-pass detuning terms alone (-(2/pi) Re h22000 ...) miss the tracked
    // dnux/dJx of the sextupole cell by more than 100 %: the closure terms carry the physics.
    EngineResults r = engine_results(fodo_cell(3.0, -5.0, false));
    const TrackedDetuning t = tracked_detuning(*r.ring, 1e-10);
    const Detuning c = closure_detuning(sextupole_sums(*r.ring), r.ring->glb[QX], r.ring->glb[QY]);
    EXPECT_GT(std::abs(2 * (r.fast.xx - c.xx) - t.xx), std::abs(t.xx));
    EXPECT_GT(std::abs(2 * (r.fast.yy - c.yy) - t.yy), 0.5 * std::abs(t.yy));
    EXPECT_NEAR(2 * r.fast.xx, t.xx, 0.03 * std::abs(t.xx));
}

TEST(DetuningByTracking, NonPeriodicLineAndItsMirrorRing) {
    // The non-periodic engine on half a cell (centre of QF to centre of QD, sextupoles placed without
    // symmetry) against tracking around the ring of that half and its mirror image.
    const LineSpec half = {
        {quad_spec("QF", 0.1, 1.0)},    {sext_spec("S1", 0.0, 3.0)},  {drift_spec("D1", 0.5)},
        {bend_spec("B", 1.5, PI / 10)}, {drift_spec("D2", 0.3)},      {sext_spec("S2", 0.0, -5.0)},
        {drift_spec("D3", 0.2)},        {sext_spec("S3", 0.0, -2.0)}, {quad_spec("QD", 0.2, -1.0)}};
    LineSpec full = half;
    full.insert(full.end(), half.rbegin(), half.rend());
    auto ring = build_lattice("MIRROR", make_stat({.computedrivingterms = true}), full);
    stdout_of([&] { ring->calculate(); });
    auto line = build_lattice("HALF", make_stat({.period = false, .computedrivingterms = true}), half);
    const double* r0 = ring->line_items[0]->tws[-1];
    set_start_optics(*line, r0[BETAX], r0[ALPHAX], r0[BETAY], r0[ALPHAY], r0[ETAX], r0[ETAPX]);
    stdout_of([&] { line->calculate(); });
    const TrackedDetuning t = tracked_detuning(*ring, 1e-10);
    expect_tracked(detuning_of(line->glb), 2.0, t, 0.03);
}

} // namespace
