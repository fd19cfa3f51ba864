// Off-momentum tune spread: the sample points, the weighted RMS values against tunes and beta functions
// from closed-form off-momentum matrices, the reach of each side inside the tune cell (fractional and
// whole tunes), transfer lines and non-numeric results.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "lattice_fixtures.hpp"
#include "off_momentum_reference.hpp"

using namespace zolvex;
using namespace zolvex::testing;

namespace {

constexpr int WEIGHTS[12] = {4, 3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1};

std::string captured(CppCorvane& c, const std::function<void()>& f) {
    ::testing::internal::CaptureStdout();
    f();
    c.stat.printout = false;
    return ::testing::internal::GetCapturedStdout();
}

/// The momentum deviations printed by the off-momentum optics ("Delta: ..." lines), in call order.
std::vector<double> printed_deltas(const std::string& text) {
    std::vector<double> d;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Delta: ", 0) == 0)
            d.push_back(std::stod(line.substr(7)));
    return d;
}

/// The sample points of one side: h times the running weight sums.
std::vector<double> sample_points(double dp, double direction) {
    std::vector<double> p;
    int sum = 0;
    for (int w : WEIGHTS) {
        sum += w;
        p.push_back(direction * sum * std::abs(dp) / 20.0);
    }
    return p;
}

/// Fractional tune and beta at the start of the ring line at delta, from the closed forms.
struct PlaneOptics {
    double nu, beta;
};
std::pair<PlaneOptics, PlaneOptics> ring_optics(const LineSpec& line, double delta) {
    const offref::RingOptics r = offref::ring_optics(line, delta);
    const double qx = r.x.back().nu, qy = r.y.back().nu;
    return {{qx - std::floor(qx), r.x.front().beta}, {qy - std::floor(qy), r.y.front().beta}};
}

LineSpec fodo_ring_line(double kf, int cells) {
    return offref::bendless_fodo(kf, cells);
}

struct Expected {
    double rmse_qx = 0, rmse_qy = 0, rmse_bx = 0, rmse_by = 0, min_dp = 0, max_dp = 0;
};

/// The figures of merit from the closed-form tunes and betas, with the cell rule of the sweep.
Expected expected_spread(const LineSpec& line, double dp, bool whole, double int_x, double int_y) {
    const auto [x0, y0] = ring_optics(line, 0.0);
    const double nux0 = x0.nu + (whole ? int_x : 0.0), nuy0 = y0.nu + (whole ? int_y : 0.0);
    const double ex = std::floor(2 * nux0) / 2, ey = std::floor(2 * nuy0) / 2;
    const double h = std::abs(dp) / 20.0;
    auto inside = [](double v, double e) { return v >= e && v <= e + 0.5; };
    double sx = 0, sy = 0, sbx = 0, sby = 0;
    double reach[2] = {0, 0};
    for (int side = 0; side < 2; ++side) {
        const double dir = side == 0 ? 1.0 : -1.0;
        double px = nux0, py = nuy0, qx = nux0, qy = nuy0;
        int total = 0;
        for (int k = 0; k < 12; ++k) {
            const double delta = sample_points(dp, dir)[k];
            const auto [x, y] = ring_optics(line, delta);
            const double nx = x.nu + (whole ? int_x : 0.0), ny = y.nu + (whole ? int_y : 0.0);
            if (!(inside(nx, ex) && inside(qx, ex) && inside(ny, ey) && inside(qy, ey)))
                break;
            const int w = WEIGHTS[k];
            sx += w * (nx - nux0) * (nx - nux0);
            sy += w * (ny - nuy0) * (ny - nuy0);
            sbx += w * (x.beta - x0.beta) * (x.beta - x0.beta);
            sby += w * (y.beta - y0.beta) * (y.beta - y0.beta);
            const double next = (k < 11 ? WEIGHTS[k + 1] : 0) * h;
            qx = nx + (nx - px) / (w * h) * next;
            qy = ny + (ny - py) / (w * h) * next;
            px = nx;
            py = ny;
            total += w;
        }
        reach[side] = total * h;
    }
    return {std::sqrt(sx / 40),
            std::sqrt(sy / 40),
            std::sqrt(sbx / 40) / x0.beta,
            std::sqrt(sby / 40) / y0.beta,
            -reach[0],
            reach[1]};
}

void expect_spread(const CppCorvane& c, const Expected& e, double tol) {
    EXPECT_NEAR(c.glb[RMSE_QX], e.rmse_qx, tol * e.rmse_qx + 1e-12);
    EXPECT_NEAR(c.glb[RMSE_QY], e.rmse_qy, tol * e.rmse_qy + 1e-12);
    EXPECT_NEAR(c.glb[RMSE_BETAX], e.rmse_bx, tol * e.rmse_bx + 1e-12);
    EXPECT_NEAR(c.glb[RMSE_BETAY], e.rmse_by, tol * e.rmse_by + 1e-12);
    EXPECT_NEAR(c.glb[MIN_DP], e.min_dp, 1e-15);
    EXPECT_NEAR(c.glb[MAX_DP], e.max_dp, 1e-15);
}

} // namespace

TEST(TuneSpread, SamplePointsAndRmsOfARingThatStaysInItsCell) {
    const LineSpec line = fodo_ring_line(1.0, 1);
    auto c = build_lattice("FODO", make_stat({.nperiods = 10}), line);
    c->calculate();
    c->stat.printout = true;
    const double dp = 0.02;
    const std::string text = captured(*c, [&] { c->compute_off_momentum_sum_square(dp); });

    std::vector<double> expect = sample_points(dp, 1.0);
    const std::vector<double> negative = sample_points(dp, -1.0);
    expect.insert(expect.end(), negative.begin(), negative.end());
    const std::vector<double> got = printed_deltas(text);
    ASSERT_EQ(got.size(), expect.size()) << text;
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], expect[i], 1e-12) << i;
    EXPECT_NEAR(expect[0], 0.004, 1e-15);
    EXPECT_NEAR(expect[11], 0.023, 1e-15);

    expect_spread(*c, expected_spread(line, dp, false, 0, 0), 1e-6);
    EXPECT_NEAR(c->glb[MIN_DP], -0.023, 1e-15);
    EXPECT_NEAR(c->glb[MAX_DP], 0.023, 1e-15);
    EXPECT_GT(c->glb[RMSE_QX], 1e-3);

    // The printout lines of the sweep.
    std::ostringstream head;
    head << "compute_off_momentum_sum_square::nux0: " << std::fmod(c->glb[QX], 1.0) << ", nuy0: ";
    EXPECT_NE(text.find(head.str()), std::string::npos);
    std::ostringstream tail;
    tail << "compute_off_momentum_sum_square::RMSE_Qx: " << c->glb[RMSE_QX]
         << ", RMSE_Qy: " << c->glb[RMSE_QY] << "\n";
    EXPECT_NE(text.find(tail.str()), std::string::npos);
    int sweep_lines = 0;
    for (auto p = text.find("compute_off_momentum_sum_square::nux: "); p != std::string::npos;
         p = text.find("compute_off_momentum_sum_square::nux: ", p + 1))
        ++sweep_lines;
    EXPECT_EQ(sweep_lines, 24);
}

TEST(TuneSpread, SideEndsWhenTheTuneLeavesItsCell) {
    // Ten FODO cells in the line, horizontal tune 1.983: the tune passes 2 between delta = -0.007 and
    // -0.009 on the negative side, the positive side stays inside. Fractional and whole tunes see the
    // same cells ([0.5, 1] and [1.5, 2]).
    const LineSpec line = fodo_ring_line(1.04, 10);
    for (bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "local_twiss" : "fractional");
        auto c = build_lattice("RING", make_stat({.nperiods = 1}), line);
        c->calculate();
        const double qx = c->glb[QX], qy = c->glb[QY];
        ASSERT_NEAR(qx, 1.983, 1e-3);
        c->stat.local_twiss = whole;
        const double dp = 0.02;
        c->compute_off_momentum_sum_square(dp);
        const Expected e = expected_spread(line, dp, whole, std::floor(qx), std::floor(qy));
        EXPECT_NEAR(e.min_dp, -0.023, 1e-15);
        EXPECT_NEAR(e.max_dp, 0.007, 1e-15) << "the negative side stops at -0.009";
        expect_spread(*c, e, 1e-6);
    }
}

TEST(TuneSpread, TuningElementRingHasNoTuneSpreadAndBetaScalesWithTheMomentum) {
    // Tuning elements at a waist without dispersion: the phase advance does not depend on delta, but
    // in the canonical momentum px = (1 + delta) x' the beta function of the one-turn matrix is
    // beta / (1 + delta).
    const LineSpec line = {{tuning_spec("T1", 1.0, 0.13, 0.21, 10.0, 0.0, 5.0, 0.0)},
                           {tuning_spec("T2", 1.0, 0.13, 0.21, 10.0, 0.0, 5.0, 0.0)}};
    auto c = build_lattice("TUNE", make_stat({.nperiods = 1}), line);
    c->calculate();
    const double dp = 0.02;
    c->compute_off_momentum_sum_square(dp);
    EXPECT_LT(c->glb[RMSE_QX], 1e-12);
    EXPECT_LT(c->glb[RMSE_QY], 1e-12);
    double s = 0;
    for (double dir : {1.0, -1.0})
        for (int k = 0; k < 12; ++k) {
            const double a = 1.0 / (1.0 + sample_points(dp, dir)[k]);
            s += WEIGHTS[k] * (a - 1) * (a - 1);
        }
    EXPECT_NEAR(c->glb[RMSE_BETAX], std::sqrt(s / 40), 1e-9);
    EXPECT_NEAR(c->glb[RMSE_BETAY], std::sqrt(s / 40), 1e-9);
    EXPECT_NEAR(c->glb[MIN_DP], -0.023, 1e-15);
    EXPECT_NEAR(c->glb[MAX_DP], 0.023, 1e-15);
}

TEST(TuneSpread, RingWithoutPeriodicOpticsReadsInvalid) {
    // A focusing gradient beyond the stable range: no reference tunes or beta functions. The six
    // results read 1e10 as the ring's other optics results, no momentum is sampled, and the rows stay
    // as the calculation of such a ring leaves them.
    auto c = build_lattice("RING", make_stat({.nperiods = 1}), fodo_ring_line(6.0, 2));
    c->calculate();
    ASSERT_TRUE(c->periodic_optics_invalid());
    c->stat.printout = true;
    const std::string text = captured(*c, [&] { c->compute_off_momentum_sum_square(0.02); });
    EXPECT_TRUE(printed_deltas(text).empty()) << text;
    for (int g : {RMSE_QX, RMSE_QY, RMSE_BETAX, RMSE_BETAY, MIN_DP, MAX_DP})
        EXPECT_EQ(c->glb[g], INVALID_VALUE) << GLB_NAMES.at(g);
    EXPECT_EQ(c->line_items[c->length]->tws(-1, BETAX), INVALID_VALUE);
}

TEST(TuneSpread, TransferLineSamplesEveryPoint) {
    // A transfer line has no cell test: all 24 points, whatever the tunes do.
    auto c = build_lattice("TL", make_stat({.period = false}), fodo_ring_line(1.04, 10));
    set_start_optics(*c, 10.0, 0.0, 3.0, 0.0);
    c->calculate();
    c->stat.printout = true;
    const std::string text = captured(*c, [&] { c->compute_off_momentum_sum_square(0.05); });
    EXPECT_EQ(printed_deltas(text).size(), 24u);
    EXPECT_NEAR(c->glb[MIN_DP], -23 * 0.05 / 20, 1e-15);
    EXPECT_NEAR(c->glb[MAX_DP], 23 * 0.05 / 20, 1e-15);
    EXPECT_TRUE(std::isfinite(c->glb[RMSE_BETAX]));

    // Start optics without a beta function in a plane: the line has no optics, so there is no spread
    // to measure, in either plane, and no reach of the band.
    set_start_optics(*c, 0.0, 0.0, 3.0, 0.0);
    c->compute_off_momentum_sum_square(0.05);
    for (int k : {RMSE_QX, RMSE_QY, RMSE_BETAX, RMSE_BETAY, MIN_DP, MAX_DP})
        EXPECT_EQ(c->glb[k], INVALID_VALUE) << GLB_NAMES.at(k);
}

TEST(TuneSpread, UnstableRingHasNoSpread) {
    // Without periodic optics the reference tunes and betas read 1e10, as the failed off-momentum points
    // do: their differences would read as a spread of 0 in the tunes and about 1 in beta.
    auto c = build_lattice("FODO", make_stat({}), fodo_ring_line(6.0, 1));
    c->calculate();
    ASSERT_TRUE(c->periodic_optics_invalid());
    c->compute_off_momentum_sum_square(0.02);
    for (int k : {RMSE_QX, RMSE_QY, RMSE_BETAX, RMSE_BETAY, MIN_DP, MAX_DP})
        EXPECT_EQ(c->glb[k], INVALID_VALUE) << GLB_NAMES.at(k);
}
