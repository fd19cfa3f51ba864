// Amplitude-dependent tune shifts of the three driving-term engines against the tune change measured
// by tracking. The tune of a particle is the mean phase advance per turn in the normalised coordinates
// of the ring's start (Hann-weighted over the turns, so that the bounded phase wiggle of the nonlinear
// motion averages out as 1/turns^2 rather than 1/turns); dnu/dJ is the difference of the tunes at two
// small actions J and 2J (x = sqrt(2 J beta) cos phi) divided by J.
//
// Finding: every engine publishes dnu/d(2J), half the tune change per unit action J, in every plane
// (measured ratio 2.000 within the tolerances below). The octupole share of the fast and non-periodic
// engines has the sign of the tracked shift, that of the periodic engine the opposite sign. For
// sextupoles the periodic engine's pair sums follow the tracking; the fast engine's tune shifts lack
// the closure terms |h|^2 cot(pi m nu) of the normal form (test_driving_terms_fast), and the
// non-periodic engine gives the detuning of the ring that the line closes with its mirror image.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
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

/// One FODO cell as the ring (N = 1), with optional thin octupoles and thin sextupoles.
LineSpec fodo_cell(double k2f, double k2d, bool octupoles) {
    FodoOptions f;
    f.ncells = 10;
    f.k2f = k2f;
    f.k2d = k2d;
    LineSpec line = fodo_line(f);
    if (octupoles) {
        line.insert(line.begin() + 1, {oct_spec("OF", 0.0, 200.0)});
        line.insert(line.begin() + 5, {oct_spec("OD", 0.0, -150.0)});
    }
    return line;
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

TEST(DetuningByTracking, OctupoleRing) {
    // First order in b4L: every engine has the same magnitude; at J = 1e-8 (x ~ 0.5 mm) the measured
    // shifts agree with twice the published values to 2e-4 ... 5e-4.
    EngineResults r = engine_results(fodo_cell(0.0, 0.0, true));
    ASSERT_LT(std::abs(r.ring->stat.Trx), 2.0);
    const TrackedDetuning t = tracked_detuning(*r.ring, 1e-8);
    EXPECT_GT(t.xx, 100.0); // focusing octupole at the large horizontal beta: the tune rises
    {
        SCOPED_TRACE("fast");
        expect_tracked(r.fast, 2.0, t, 2e-3);
    }
    {
        SCOPED_TRACE("nonperiodic");
        expect_tracked(r.nonperiodic, 2.0, t, 2e-3);
    }
    {
        SCOPED_TRACE("periodic: the opposite sign");
        expect_tracked(r.periodic, -2.0, t, 2e-3);
    }
}

TEST(DetuningByTracking, SextupoleRing) {
    // Second order in b3L, so the tracked shift also carries the first-order wiggle of the phase; at
    // J = 1e-10 (x ~ 40 um) the measured values agree with twice the periodic engine's to 1 % (the
    // small, partly cancelling dnux/dJx) and 0.2 % (the other three), converging as J decreases. The
    // fast engine matches only with the closure terms added.
    EngineResults r = engine_results(fodo_cell(3.0, -5.0, false));
    const TrackedDetuning t = tracked_detuning(*r.ring, 1e-10);
    {
        SCOPED_TRACE("periodic");
        expect_tracked(r.periodic, 2.0, t, 0.03);
    }
    const Detuning c = closure_detuning(sextupole_sums(*r.ring), r.ring->glb[QX], r.ring->glb[QY]);
    {
        SCOPED_TRACE("fast with the closure terms");
        expect_tracked({r.fast.xx + c.xx, r.fast.xy + c.xy, r.fast.yy + c.yy}, 2.0, t, 0.03);
    }
    EXPECT_GT(std::abs(2 * r.fast.xx - t.xx), std::abs(t.xx)); // without them: off by more than 100 %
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
