// Off-momentum aperture scan: the momentum table, the step floor, the one-sided caps of the
// combination, the figure of a lattice that loses nothing and of a normalised aperture, a brute-force
// scan of single particles, refused requests, printout, and thread independence.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/aperture_scan.hpp"
#include "tracking_fixtures.hpp"

namespace zolvex {
namespace {

using testing::brute_force_radius;
using testing::descent_grid;
using testing::invalid_argument_message;
using testing::make_aperture_ring;
using testing::make_sextupole_ring;
using testing::reference_radius;
using testing::ring_stat;
using testing::set_aperture;

// ---------------------------------------------------------------- momentum table, step, combination

TEST(OffMomentumApertureScan, MomentumTableOfElevenValues) {
    // sin(j pi / 10) in closed form
    const double s5 = std::sqrt(5.0);
    // Closed forms of sin(j pi / 10) for j = 1..5; the last one is exactly 1.
    const double sines[] = {(s5 - 1) / 4, std::sqrt((5 - s5) / 8), (s5 + 1) / 4, std::sqrt((5 + s5) / 8),
                            1.0};
    double dp[11];
    // With 5 pairs the table holds 2 * 5 + 1 = 11 values: 0 first, then each pair as -0.03 sin(j
    // pi / 10) at index 2j - 1 and +0.03 sin(j pi / 10) at index 2j.
    aperture::off_momentum_table(5, 0.03, dp);
    EXPECT_EQ(dp[0], 0.0);
    for (int j = 1; j <= 5; ++j) {
        EXPECT_NEAR(dp[2 * j - 1], -0.03 * sines[j - 1], 1e-17) << j;
        EXPECT_NEAR(dp[2 * j], 0.03 * sines[j - 1], 1e-17) << j;
    }
    // sin(pi / 2) is 1, so the edges must come out exactly equal, not merely within 1e-17.
    EXPECT_EQ(dp[9], -0.03);
    EXPECT_EQ(dp[10], 0.03);
    // three values: zero and the edges
    double three[3];
    // With one pair, the only nonzero values are the two edges, -0.025 and +0.025.
    aperture::off_momentum_table(1, 0.025, three);
    EXPECT_EQ(three[0], 0.0);
    EXPECT_EQ(three[1], -0.025);
    EXPECT_EQ(three[2], 0.025);
}

TEST(OffMomentumApertureScan, StepIsAFiftiethOfTheRadiusButNeverBelowOneSigma) {
    struct Case {
        std::uint32_t max_da_range;
        double g, step;
    } cases[] = {{0, 10, 1},       {20, 20, 1},    {50, 50, 1},   {100, 100, 2},
                 {137, 137, 2.74}, {500, 500, 10}, {900, 500, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max_da_range);
        // From the cases, the limit lifts 0 to 10 and cuts 900 to 500, while the values from 20 to
        // 500 pass through unchanged.
        const double g = aperture::search_radius_limit(c.max_da_range);
        EXPECT_EQ(g, c.g);
        // The step is g / 50 with a floor of 1: 20 and 50 both give 1 (20 / 50 = 0.4 is raised),
        // 137 gives 2.74 and 500 gives 10.
        EXPECT_DOUBLE_EQ(aperture::off_momentum_step(g), c.step);
    }
}

// The rule the cases pin down is r0 plus each pair, where each side's radius is first min-ed with
// that side's cap. A cap drops to 0 once a side's capped radius falls below 1e-6, so later
// negative radii stay negative. The asymmetry sums (pos - neg)^2 over the pairs. Example {10, 8,
// 9, 0, 9, 5, 9}: the sum is 10 + 17 + (0 + 9) + (0 + 9) = 45, and the asymmetry is 1 + 81 + 81.
TEST(OffMomentumApertureScan, CombinationCapsASideOnceItsApertureHasClosed) {
    // radii in table order r0, (r1 negative, r2 positive), (r3, r4), ...
    struct Case {
        const char* name;
        std::vector<double> r;
        double sum, asymmetry;
    } cases[] = {
        {"all open", {10, 10, 10, 10, 10}, 50, 0},
        {"asymmetric, no cap", {10, 8, 9, 6, 9}, 42, 1 + 9},
        {"second negative value closed: later negative ones count 0",
         {10, 8, 9, 0, 9, 5, 9},
         45,
         1 + 81 + 81},
        {"a closed value itself still counts as it is",
         {10, 8, 9, 5e-7, 9, 5, 9},
         10 + 17 + (9 + 5e-7) + 9,
         1 + (9 - 5e-7) * (9 - 5e-7) + 81},
        {"negative radius enters unchanged and closes its side",
         {10, -0.2, 9, 4, 9},
         10 + 8.8 + 9,
         9.2 * 9.2 + 81},
        {"closed side keeps later negative radii", {10, -1, 9, -2, 9, 3, 9}, 10 + 8 + 7 + 9, 100 + 121 + 81},
        {"positive side closes independently",
         {10, 8, 5e-7, 8, 6, 8, 7},
         10 + (8 + 5e-7) + 8 + 8,
         (5e-7 - 8) * (5e-7 - 8) + 64 + 64},
        {"both sides close", {10, 0.5e-6, 0.5e-6, 7, 7}, 10 + 1e-6, 0},
        {"threshold is strict: 1e-6 does not close",
         {10, 1e-6, 9, 4, 9},
         10 + (9 + 1e-6) + 13,
         (9 - 1e-6) * (9 - 1e-6) + 25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The radii come as r0 followed by pairs, so a vector of length 2 * pairs + 1 gives back
        // the pair count.
        const std::size_t pairs = (c.r.size() - 1) / 2;
        // A sum of squares cannot be -1, so a call that never writes the asymmetry fails the check
        // below.
        double asym = -1;
        EXPECT_NEAR(aperture::combine_off_momentum_radii(c.r.data(), pairs, &asym), c.sum, 1e-12);
        EXPECT_NEAR(asym, c.asymmetry, 1e-9);
    }
}

// ---------------------------------------------------------------- whole scans

TEST(OffMomentumApertureScan, LatticeThatLosesNothing) {
    struct Case {
        std::uint32_t max_da_range;
        std::uint64_t lines;
        double rf_dp;
    } cases[] = {{10, 3, 0.01}, {500, 11, 0.02}, {37, 7, 0.005}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "range " << c.max_da_range << " lines " << c.lines);
        auto stat = ring_stat();
        stat.max_da_range = c.max_da_range;
        stat.track_lines = c.lines;
        stat.track_turns = 20;
        stat.rf_dp = c.rf_dp;
        auto ring = make_aperture_ring(false, 0.0, stat);
        const double g = aperture::search_radius_limit(c.max_da_range);
        const double result = ring.lattice->compute_off_DA();
        // With no loss, every momentum value keeps the full search radius g and each pair has zero
        // asymmetry: 3 × 10 = 30, 11 × 500 = 5500 and 7 × 37 = 259.
        EXPECT_EQ(result, static_cast<double>(c.lines) * g);
        EXPECT_EQ(ring.lattice->glb[OFF_DA], result);
        EXPECT_EQ(ring.lattice->glb[DA_SIGMA], 0.0);
        EXPECT_EQ(ring.lattice->glb[DA], 0.0); // the on-momentum figure is not touched
    }
}

TEST(OffMomentumApertureScan, NormalisedApertureShowsTheFloorOfTheStep) {
    // Dispersion-free ring starting at a symmetry point: an aperture ellipse at the start with
    // half-axes rho sigma_x, rho sigma_y loses the diagonal amplitudes a with 2 a^2 > rho^2 at every
    // momentum. With rho = sqrt(2) * 7.5 and G = 20 the floor step 1 gives radius 7 (20/50 = 0.4 would
    // give 7.2); with G = 500 the step 10 gives 180 for rho = sqrt(2) * 185.
    struct Case {
        std::uint32_t max_da_range;
        double half_diagonal, radius;
    } cases[] = {{20, 7.5, 7}, {500, 185, 180}, {137, 50.5, 49.32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max_da_range);
        auto stat = ring_stat();
        stat.max_da_range = c.max_da_range;
        stat.track_lines = 5;
        stat.track_turns = 30;
        stat.rf_dp = 0.01;
        auto ring = make_aperture_ring(false, 0.0, stat);
        // rho is sqrt(2) times the diagonal amplitude that just touches the ellipse, since 2 a^2 =
        // rho^2 at that amplitude.
        const double rho = std::sqrt(2.0) * c.half_diagonal;
        set_aperture(*ring.lattice, 0, 0.0, 0.0, rho * ring.sigma_x, rho * ring.sigma_y);
        const double result = ring.lattice->compute_off_DA();
        // Descending from 137 in steps of 2.74, 31 steps reach 52.06, still above 50.5 and lost,
        // while 32 steps reach 49.32, which survives; five equal radii give 5 × 49.32.
        EXPECT_NEAR(result, 5 * c.radius, 1e-9 * c.max_da_range);
        // Equal radii at every momentum value leave no asymmetry beyond rounding.
        EXPECT_LT(ring.lattice->glb[DA_SIGMA], 1e-12 * c.max_da_range);
    }
}

TEST(OffMomentumApertureScan, SextupoleRingAgreesWithABruteForceScanOfSingleParticles) {
    // rf_dp = 0.08 closes the negative side at amplitude 0 (negative radii); 0.03 loses only at finite
    // amplitudes.
    for (double rf_dp : {0.03, 0.08}) {
        SCOPED_TRACE(rf_dp);
        auto stat = ring_stat();
        stat.max_da_range = 40;
        stat.track_lines = 11;
        stat.track_turns = 100;
        stat.rf_dp = rf_dp;
        stat.npara = 3;
        auto lattice = make_sextupole_ring(stat);
        // g is the search limit for 40, and 40 / 50 = 0.8 is raised to the step floor of 1.
        const double g = 40, step = 1, kappa = stat.mincouple;
        const testing::BeamSizes sigma = testing::start_beam_sizes(*lattice, kappa);
        // Eleven lines give c = 5 pairs.
        const std::size_t c = 5;

        const std::vector<double> grid = descent_grid(g, step);
        std::vector<double> radii(2 * c + 1);
        for (std::size_t i = 0; i < 2 * c + 1; ++i) {
            // momentum value i: 0, then -+ rf_dp sin(j pi / 10)
            const std::size_t j = (i + 1) / 2;
            const double dp =
                i == 0 ? 0.0 : (i % 2 ? -1.0 : 1.0) * rf_dp * std::sin(j * std::numbers::pi / 10);
            // Each radius comes from brute_force_radius for its own momentum value, independently
            // of compute_off_DA.
            radii[i] = brute_force_radius(*lattice, {1.0, 1.0, 0.0, dp}, sigma, grid, step, 100);
        }
        // combination written out: caps per side from the first closed radius on
        double sum = radii[0], asym = 0, neg_cap = 1e10, pos_cap = 1e10;
        // The caps start at 1e10, far above any radius within g = 40, so min leaves a side
        // unchanged until that side has closed.
        for (std::size_t j = 1; j <= c; ++j) {
            const double neg = std::min(radii[2 * j - 1], neg_cap), pos = std::min(radii[2 * j], pos_cap);
            // The cap is set after the min, so the closing radius itself still counts as it is, as
            // in the combination cases.
            if (neg < 1e-6)
                neg_cap = 0;
            if (pos < 1e-6)
                pos_cap = 0;
            sum += neg + pos;
            asym += (pos - neg) * (pos - neg);
        }
        const double result = lattice->compute_off_DA();
        EXPECT_NEAR(result, sum, 1e-9 * g);
        // The stored spread is the asymmetry sum divided by the number of pairs.
        EXPECT_NEAR(lattice->glb[DA_SIGMA], asym / c, 1e-9 * g * g);
        // not trivial: some momentum value loses within the grid
        EXPECT_LT(*std::min_element(radii.begin(), radii.end()), g);
        // At 0.08 the negative side already closes at amplitude 0, which shows up as a negative
        // radius.
        if (rf_dp == 0.08) {
            EXPECT_LT(*std::min_element(radii.begin(), radii.end()), 0.0);
        }
    }
}

// ---------------------------------------------------------------- refused requests, printout, threads

TEST(OffMomentumApertureScan, RefusedRequestsWriteNoResult) {
    const char* lines_message =
        "track_lines should be an odd number no less than 3 for the off-momentum aperture scan!";
    // Turns are checked before lines: {0, 2} must fail on turns even though 2 lines would also be
    // refused.
    struct Case {
        std::uint64_t turns, lines;
        const char* message;
    } cases[] = {
        {1, 5, "track_turns should be no less than 2!"},
        {0, 2, "track_turns should be no less than 2!"},
        {10, 0, lines_message},
        {10, 1, lines_message},
        {10, 2, lines_message},
        {10, 4, lines_message},
        {10, 10, lines_message},
    };
    auto ring = make_aperture_ring(false, 0.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.turns << " turns, " << c.lines << " lines");
        ring.lattice->stat.track_turns = c.turns;
        ring.lattice->stat.track_lines = c.lines;
        // Sentinel values reveal any write; a refused request must leave both of them untouched.
        ring.lattice->glb[OFF_DA] = 123.0;
        ring.lattice->glb[DA_SIGMA] = 456.0;
        EXPECT_EQ(invalid_argument_message([&] { ring.lattice->compute_off_DA(); }), c.message);
        EXPECT_EQ(ring.lattice->glb[OFF_DA], 123.0);
        EXPECT_EQ(ring.lattice->glb[DA_SIGMA], 456.0);
    }
    // the smallest valid request
    ring.lattice->stat.track_turns = 2;
    ring.lattice->stat.track_lines = 3;
    // Two turns and three lines are accepted; 30 equals the lossless figure 3 × 10 of the first
    // LatticeThatLosesNothing case.
    EXPECT_EQ(ring.lattice->compute_off_DA(), 30.0);
}

TEST(OffMomentumApertureScan, RingWithoutPeriodicOpticsReadsInvalid) {
    // No periodic optics, no beam sizes: off_DA and DA_SIGMA read 1e10 as the ring's other optics
    // results; a refused request is still refused first.
    testing::RingSpec spec;
    spec.k1f = 30.0;
    auto lattice = testing::make_ring(spec);
    // The premise is asserted, so a change in the fixture shows up here rather than as a wrong
    // figure below.
    ASSERT_TRUE(lattice->periodic_optics_invalid());
    lattice->stat.track_lines = 5;
    // A valid request on such a ring returns INVALID_VALUE and also writes it to both global
    // figures.
    EXPECT_EQ(lattice->compute_off_DA(), INVALID_VALUE);
    EXPECT_EQ(lattice->glb[OFF_DA], INVALID_VALUE);
    EXPECT_EQ(lattice->glb[DA_SIGMA], INVALID_VALUE);
    // Four lines still throw, so the argument check comes before the optics check.
    lattice->stat.track_lines = 4;
    EXPECT_EQ(invalid_argument_message([&] { lattice->compute_off_DA(); }),
              "track_lines should be an odd number no less than 3 for the off-momentum aperture scan!");
}

TEST(OffMomentumApertureScan, PrintoutListsEveryTrialAmplitude) {
    auto stat = ring_stat();
    stat.track_lines = 3;
    stat.track_turns = 2;
    stat.max_da_range = 10;
    stat.rf_dp = 0.005;
    stat.npara = 1;
    auto ring = make_aperture_ring(false, 0.0, stat);
    // the first trial amplitude is lost at the start, the rest survive
    set_aperture(*ring.lattice, 0, 0.0, 0.0, std::sqrt(2.0) * 9.5 * ring.sigma_x,
                 std::sqrt(2.0) * 9.5 * ring.sigma_y);
    ring.lattice->stat.printout = true;
    std::ostringstream sizes;
    sizes << "sigma_x: " << ring.sigma_x << ",sigma_y: " << ring.sigma_y << "\n";
    // The expected text is the step line, the beam sizes, then six lines per momentum value in
    // table order 0, -0.005, +0.005.
    std::string expected = "nstep: 1\n" + sizes.str();
    for (const char* head : {"0: dpi, 0, ", "1: dpi, -0.005, ", "2: dpi, 0.005, "})
        for (const char* tail : {"9,9\n", "8,9\n", "7,9\n", "6,9\n", "5,9\n", "4,9\n"})
            expected += std::string(head) + tail;
    // The momentum values are written one after the other, in order, whatever the thread count: up
    // to twice the processors, the most a scan takes without its warning line.
    const auto most = static_cast<std::uint64_t>(2 * omp_get_num_procs());
    // most is 2 * procs, the largest count that prints no warning; the next test's clamp starts
    // above it.
    for (std::uint64_t npara : {std::uint64_t{1}, std::uint64_t{2}, most}) {
        SCOPED_TRACE(npara);
        ring.lattice->stat.npara = npara;
        ::testing::internal::CaptureStdout();
        const double result = ring.lattice->compute_off_DA();
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, expected);
        // 27 is three momentum values at radius 9: with step 1, amplitude 10 lies beyond the
        // ellipse's 9.5, and 9 is the first survivor.
        EXPECT_EQ(result, 27.0);
    }
    ring.lattice->stat.printout = false;
}

TEST(OffMomentumApertureScan, ResultsDoNotDependOnTheThreadCountAndTheWarningClampsIt) {
    auto stat = ring_stat();
    stat.max_da_range = 40;
    stat.track_lines = 9;
    stat.track_turns = 100;
    stat.rf_dp = 0.08;
    auto lattice = make_sextupole_ring(stat);
    const int procs = omp_get_num_procs();
    const int default_threads = omp_get_max_threads();
    std::atomic<int> team{0};
    // The recorder replaces the element at the last position and reports through team, which is
    // reset before each scan and checked against the thread count.
    testing::PassRecorder recorder("END");
    recorder.team = &team;
    lattice->line_items[lattice->length]->element = &recorder;

    double ref = 0, ref_spread = 0;
    bool first = true;
    for (std::uint64_t npara : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}, static_cast<std::uint64_t>(procs),
                                static_cast<std::uint64_t>(2 * procs + 1)}) {
        SCOPED_TRACE(npara);
        lattice->stat.npara = npara;
        team = 0;
        ::testing::internal::CaptureStdout();
        const double result = lattice->compute_off_DA();
        const std::string out = ::testing::internal::GetCapturedStdout();
        // Above 2 * procs the scan prints the warning and is expected to run 2 * procs - 1
        // threads; otherwise it prints nothing and runs npara threads.
        const bool clamped = npara > static_cast<std::uint64_t>(2 * procs);
        EXPECT_EQ(out, clamped ? "Warning: Parallel number is too big, npara=" + std::to_string(npara) + "\n"
                               : "");
        EXPECT_EQ(team.load(), clamped ? 2 * procs - 1 : static_cast<int>(npara));
        // After each scan the OpenMP thread limit must be back at its default.
        EXPECT_EQ(omp_get_max_threads(), default_threads);
        // The first run, with one thread, is the reference; every later run must match it exactly,
        // not within a tolerance.
        if (first) {
            ref = result;
            ref_spread = lattice->glb[DA_SIGMA];
            first = false;
            continue;
        }
        EXPECT_EQ(result, ref);
        EXPECT_EQ(lattice->glb[DA_SIGMA], ref_spread);
    }
}

} // namespace
} // namespace zolvex
