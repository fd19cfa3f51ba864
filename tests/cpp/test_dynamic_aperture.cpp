// Dynamic aperture scan: search radius and step, the radii found against a normalised aperture and
// against a brute-force scan of single particles, the results of a lattice that loses nothing (values,
// area, boundary points), refused requests, the thread count of the region and thread independence.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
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
using testing::make_ring;
using testing::make_sextupole_ring;
using testing::reference_radius;
using testing::RingSpec;
using testing::ring_stat;
using testing::set_aperture;

constexpr double PI = std::numbers::pi;

double half_polygon_area(std::size_t n, double r) {
    return 0.5 * static_cast<double>(n - 1) * std::sin(PI / static_cast<double>(n - 1)) * r * r;
}

/// The radius of direction i recovered from the boundary point x = cos(th) r sx + xco, y = sin(th) r sy +
/// 1e-8.
double boundary_radius(const std::vector<double>& b, std::size_t n, std::size_t i, double sx, double sy,
                       double xco) {
    const double th = static_cast<double>(i) * PI / static_cast<double>(n - 1);
    if (std::abs(std::cos(th)) > 0.5)
        return (b[i] - xco) / (std::cos(th) * sx);
    return (b[n + i] - 1e-8) / (std::sin(th) * sy);
}

// ---------------------------------------------------------------- search radius and step

TEST(DynamicApertureScan, SearchRadiusIsClampedAndTheStepIsAFiftieth) {
    struct Case {
        std::uint32_t max_da_range;
        double g, step;
    } cases[] = {{0, 10, 0.2},   {9, 10, 0.2},   {10, 10, 0.2},  {37, 37, 0.74},
                 {500, 500, 10}, {501, 500, 10}, {1000, 500, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max_da_range);
        const double g = aperture::search_radius_limit(c.max_da_range);
        EXPECT_EQ(g, c.g);
        EXPECT_DOUBLE_EQ(aperture::dynamic_aperture_step(g), c.step);
    }
}

TEST(DynamicApertureScan, RadiiAgainstANormalisedCircularApertureShowTheRadiusAndTheStep) {
    // An aperture ellipse at the start with half-axes rho sigma_x, rho sigma_y, centred on the closed
    // orbit, is a circle of radius rho in the scan's normalised coordinates. The start is a symmetry
    // point (alpha = 0 for any momentum), so a trial particle's largest excursion there over all turns
    // is its launch point: every direction loses exactly the amplitudes above rho. The radius is then
    // the first grid amplitude below rho, the same in every direction. rho = 0.37 G lies half a step
    // between two grid amplitudes (0.37 * 50 = 18.5 steps); a step of max(1, G/50) instead of G/50
    // would give a different radius for G = 10 and 37. The dispersive case with dp0 != 0 checks the
    // closed-orbit offset and the momentum of the trial particles: without them they would oscillate
    // about the wrong orbit and be lost far earlier.
    struct Case {
        bool bends;
        double dp0;
        std::uint32_t max_da_range;
        double g, step;
        std::uint64_t lines;
    } cases[] = {
        {false, 0.0, 0, 10, 0.2, 5},
        {false, 0.0, 1000, 500, 10, 4},
        {false, 0.0, 37, 37, 0.74, 9},
        {true, 0.003, 0, 10, 0.2, 5},
        {true, 0.003, 37, 37, 0.74, 6},
        // five equal radii 21.96...: mean(r^2) - mean(r)^2 rounds below zero (about -6e-14) here
        {false, 0.0, 61, 61, 1.22, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "bends " << c.bends << " dp0 " << c.dp0 << " range " << c.max_da_range);
        auto stat = ring_stat();
        stat.max_da_range = c.max_da_range;
        stat.track_lines = c.lines;
        stat.track_turns = 50;
        auto ring = make_aperture_ring(c.bends, c.dp0, stat);
        if (c.dp0 != 0.0) {
            ASSERT_GT(std::abs(ring.x_co), 1e-3);
        }
        const double rho = 0.37 * c.g;
        set_aperture(*ring.lattice, 0, ring.x_co, 0.0, rho * ring.sigma_x, rho * ring.sigma_y);

        double expected = c.g;
        for (double a : descent_grid(c.g, c.step))
            if (a < rho) {
                expected = a;
                break;
            }
        const std::size_t n = c.lines;
        std::vector<double> boundary(2 * n);
        const double area = ring.lattice->compute_DA(boundary.data());
        for (std::size_t i = 0; i < n; ++i)
            EXPECT_NEAR(boundary_radius(boundary, n, i, ring.sigma_x, ring.sigma_y, ring.x_co), expected,
                        1e-9 * c.g)
                << "direction " << i;
        EXPECT_NEAR(ring.lattice->glb[DA], expected * expected, 1e-9 * c.g * c.g);
        // equal radii: no spread, and rounding must not turn it into the square root of a negative number
        EXPECT_FALSE(std::isnan(ring.lattice->glb[DA_SIGMA]));
        EXPECT_LT(ring.lattice->glb[DA_SIGMA], 1e-6 * c.g);
        EXPECT_NEAR(area, half_polygon_area(n, expected), 1e-12 * c.g * c.g);
    }
}

TEST(DynamicApertureScan, LatticeThatLosesNothing) {
    struct Case {
        bool bends;
        double dp0;
        std::uint32_t max_da_range;
        std::uint64_t lines;
    } cases[] = {{false, 0.0, 3, 9}, {false, 0.0, 500, 2}, {true, 0.003, 120, 19}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "bends " << c.bends << " range " << c.max_da_range << " lines " << c.lines);
        auto stat = ring_stat();
        stat.max_da_range = c.max_da_range;
        stat.track_lines = c.lines;
        stat.track_turns = 20;
        auto ring = make_aperture_ring(c.bends, c.dp0, stat);
        const double g = aperture::search_radius_limit(c.max_da_range);
        const std::size_t n = c.lines;
        std::vector<double> boundary(2 * n, 0.0);
        const double area = ring.lattice->compute_DA(boundary.data());
        EXPECT_EQ(ring.lattice->glb[DA], g * g);
        EXPECT_EQ(ring.lattice->glb[DA_SIGMA], 0.0);
        EXPECT_NEAR(area, half_polygon_area(n, g), 1e-12 * g * g);
        // first point on the positive x axis, last on the negative x axis, both at y = 1e-8
        EXPECT_NEAR(boundary[0], g * ring.sigma_x + ring.x_co, 1e-12);
        EXPECT_DOUBLE_EQ(boundary[n], 1e-8);
        EXPECT_NEAR(boundary[n - 1], -g * ring.sigma_x + ring.x_co, 1e-12);
        EXPECT_NEAR(boundary[2 * n - 1], 1e-8, 1e-15);
        for (std::size_t i = 0; i < n; ++i)
            EXPECT_NEAR(boundary_radius(boundary, n, i, ring.sigma_x, ring.sigma_y, ring.x_co), g, 1e-9 * g);
        // nothing but DA and DA_SIGMA changes
        EXPECT_EQ(ring.lattice->glb[OFF_DA], GLB_NOT_COMPUTED);
    }
}

TEST(DynamicApertureScan, NullBoundaryGivesTheSameResults) {
    auto stat = ring_stat();
    stat.max_da_range = 40;
    auto lattice = make_sextupole_ring(stat);
    std::vector<double> boundary(2 * stat.track_lines);
    const double with = lattice->compute_DA(boundary.data());
    const double da = lattice->glb[DA], spread = lattice->glb[DA_SIGMA];
    EXPECT_EQ(lattice->compute_DA(nullptr), with);
    EXPECT_EQ(lattice->glb[DA], da);
    EXPECT_EQ(lattice->glb[DA_SIGMA], spread);
}

// ---------------------------------------------------------------- brute force

TEST(DynamicApertureScan, SextupoleRingAgreesWithABruteForceScanOfSingleParticles) {
    auto stat = ring_stat();
    stat.max_da_range = 40;
    stat.track_lines = 7;
    stat.track_turns = 100;
    stat.npara = 4;
    auto lattice = make_sextupole_ring(stat);
    const std::size_t n = stat.track_lines;
    const double g = 40.0, step = 0.8, kappa = stat.mincouple;
    const auto [sx, sy] = testing::start_beam_sizes(*lattice, kappa);
    const double xco = lattice->line_items[0]->loc[CODX];

    // every amplitude of the grid, each tracked as its own particle
    const std::vector<double> grid = descent_grid(g, step);
    std::vector<double> expected(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double th = static_cast<double>(i) * PI / static_cast<double>(n - 1);
        expected[i] = brute_force_radius(*lattice, {std::cos(th), std::sin(th), xco, stat.dp0}, {sx, sy},
                                         grid, step, 100);
    }

    std::vector<double> boundary(2 * n);
    const double area = lattice->compute_DA(boundary.data());
    double r_min = 1e10, sum = 0, sum_sq = 0, ref_area = 0;
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_NEAR(boundary_radius(boundary, n, i, sx, sy, xco), expected[i], 1e-9 * g) << "direction " << i;
        r_min = std::min(r_min, expected[i]);
        sum += expected[i];
        sum_sq += expected[i] * expected[i];
        if (i > 0)
            ref_area += 0.5 * std::sin(PI / (n - 1)) * expected[i] * expected[i - 1];
    }
    EXPECT_NEAR(lattice->glb[DA], r_min * r_min, 1e-9 * g * g);
    EXPECT_NEAR(lattice->glb[DA_SIGMA], std::sqrt(sum_sq / n - (sum / n) * (sum / n)), 1e-9 * g);
    EXPECT_NEAR(area, ref_area, 1e-9 * g * g);
    // the scan is not trivial: some directions stop below G, and the radii differ
    EXPECT_LT(r_min, g);
    EXPECT_GT(lattice->glb[DA_SIGMA], step);
}

// ---------------------------------------------------------------- refused requests

TEST(DynamicApertureScan, RefusedRequestsWriteNoResult) {
    struct Case {
        std::uint64_t turns, lines;
        const char* message;
    } cases[] = {
        {1, 7, "track_turns should be no less than 2!"},
        {0, 7, "track_turns should be no less than 2!"},
        {1, 1, "track_turns should be no less than 2!"},
        {10, 1, "track_lines should be no less than 2 for the dynamic aperture scan!"},
        {10, 0, "track_lines should be no less than 2 for the dynamic aperture scan!"},
    };
    auto ring = make_aperture_ring(false, 0.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.turns << " turns, " << c.lines << " lines");
        ring.lattice->stat.track_turns = c.turns;
        ring.lattice->stat.track_lines = c.lines;
        ring.lattice->glb[DA] = 123.0;
        ring.lattice->glb[DA_SIGMA] = 456.0;
        EXPECT_EQ(invalid_argument_message([&] { ring.lattice->compute_DA(nullptr); }), c.message);
        EXPECT_EQ(ring.lattice->glb[DA], 123.0);
        EXPECT_EQ(ring.lattice->glb[DA_SIGMA], 456.0);
    }
}

TEST(DynamicApertureScan, RingWithoutPeriodicOpticsReadsInvalid) {
    // A quadrupole too strong for a periodic solution: no beam sizes to count the amplitudes in. The
    // scan tracks nothing; DA and DA_SIGMA read 1e10 as the ring's other optics results, the boundary
    // NaN; a refused request is still refused first.
    testing::RingSpec spec;
    spec.k1f = 30.0;
    auto lattice = testing::make_ring(spec);
    ASSERT_TRUE(lattice->periodic_optics_invalid());
    const std::size_t n = lattice->stat.track_lines;
    std::vector<double> boundary(2 * n, 0.0);
    std::vector<std::size_t> at_limit = {0, 1};
    EXPECT_EQ(lattice->compute_DA(boundary.data(), &at_limit), INVALID_VALUE);
    EXPECT_EQ(lattice->glb[DA], INVALID_VALUE);
    EXPECT_EQ(lattice->glb[DA_SIGMA], INVALID_VALUE);
    for (std::size_t i = 0; i < 2 * n; ++i)
        EXPECT_TRUE(std::isnan(boundary[i])) << i;
    EXPECT_TRUE(at_limit.empty());
    lattice->stat.track_turns = 1;
    EXPECT_EQ(invalid_argument_message([&] { lattice->compute_DA(nullptr); }),
              "track_turns should be no less than 2!");
}

// ---------------------------------------------------------------- threads

TEST(DynamicApertureScan, TeamSizeFollowsNparaForItsRegionOnly) {
    const int procs = omp_get_num_procs();
    const int default_threads = omp_get_max_threads();
    struct Case {
        std::uint64_t npara;
        int team;
        bool warning;
    } cases[] = {
        {0, 1, false},
        {1, 1, false},
        // a count between 1 and the limit (3, or 2 on one processor)
        {static_cast<std::uint64_t>(std::min(3, 2 * procs)), std::min(3, 2 * procs), false},
        {static_cast<std::uint64_t>(2 * procs), 2 * procs, false},
        {static_cast<std::uint64_t>(2 * procs + 1), 2 * procs - 1, true},
        {1000, 2 * procs - 1, true},
    };
    auto stat = ring_stat();
    stat.track_lines = 5;
    stat.track_turns = 3;
    auto ring = make_aperture_ring(false, 0.0, stat);
    // the END marker reports the team size of every pass
    std::atomic<int> team{0};
    testing::PassRecorder recorder("END");
    recorder.team = &team;
    ring.lattice->line_items[ring.lattice->length]->element = &recorder;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "npara " << c.npara);
        ring.lattice->stat.npara = c.npara;
        team = 0;
        ::testing::internal::CaptureStdout();
        ring.lattice->compute_DA(nullptr);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(team.load(), c.team);
        EXPECT_EQ(out, c.warning
                           ? "Warning: Parallel number is too big, npara=" + std::to_string(c.npara) + "\n"
                           : "");
        EXPECT_EQ(omp_get_max_threads(), default_threads);
    }
    // the warning comes before the refusal of a bad request
    ring.lattice->stat.npara = 1000;
    ring.lattice->stat.track_turns = 1;
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(ring.lattice->compute_DA(nullptr), std::invalid_argument);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Warning: Parallel number is too big, npara=1000\n");
}

TEST(DynamicApertureScan, ResultsDoNotDependOnTheThreadCount) {
    auto stat = ring_stat();
    stat.max_da_range = 40;
    stat.track_lines = 11;
    stat.track_turns = 100;
    auto lattice = make_sextupole_ring(stat);
    const std::size_t n = stat.track_lines;
    std::vector<double> reference;
    double ref_area = 0, ref_da = 0, ref_spread = 0;
    // The trials ride shared batches whose packing follows the team, and on more than one thread the
    // lines also track speculative trials, as many as the team has room for.
    for (std::uint64_t npara : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}, std::uint64_t{4},
                                std::uint64_t{5}, std::uint64_t{6}, std::uint64_t{7}, std::uint64_t{8},
                                static_cast<std::uint64_t>(omp_get_num_procs())}) {
        SCOPED_TRACE(npara);
        lattice->stat.npara = npara;
        std::vector<double> boundary(2 * n);
        const double area = lattice->compute_DA(boundary.data());
        if (reference.empty()) {
            reference = boundary;
            ref_area = area;
            ref_da = lattice->glb[DA];
            ref_spread = lattice->glb[DA_SIGMA];
            continue;
        }
        EXPECT_EQ(boundary, reference);
        EXPECT_EQ(area, ref_area);
        EXPECT_EQ(lattice->glb[DA], ref_da);
        EXPECT_EQ(lattice->glb[DA_SIGMA], ref_spread);
    }
}

TEST(DynamicApertureScan, PrintoutListsEverySurvivingAmplitude) {
    auto stat = ring_stat();
    stat.track_lines = 3; // +x, +y, -x
    stat.track_turns = 2;
    stat.max_da_range = 10;
    stat.npara = 1;
    auto ring = make_aperture_ring(false, 0.0, stat);
    // the vertical direction loses its first trial amplitude (10 sigma) at the start: its radius is 9.8
    set_aperture(*ring.lattice, 0, 0.0, 0.0, 1.0, 9.9 * ring.sigma_y);
    ring.lattice->stat.printout = true;
    // The directions are written one after the other, in order, whatever the thread count: up to
    // twice the processors, the most a scan takes without its warning line.
    const auto most = static_cast<std::uint64_t>(2 * omp_get_num_procs());
    for (std::uint64_t npara : {std::uint64_t{1}, std::uint64_t{2}, most}) {
        SCOPED_TRACE(npara);
        ring.lattice->stat.npara = npara;
        ::testing::internal::CaptureStdout();
        ring.lattice->compute_DA(nullptr);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, "0: 9.8,10\n0: 9.6,10\n0: 9.4,10\n0: 9.2,10\n0: 9,10\n"
                       "1: 9.6,9.8\n1: 9.4,9.8\n1: 9.2,9.8\n1: 9,9.8\n1: 8.8,9.8\n"
                       "2: 9.8,10\n2: 9.6,10\n2: 9.4,10\n2: 9.2,10\n2: 9,10\n");
        EXPECT_DOUBLE_EQ(ring.lattice->glb[DA], 9.8 * 9.8);
    }
    ring.lattice->stat.printout = false;
}

TEST(DynamicApertureScan, LinesWithoutOpticsHaveNoAperture) {
    // Without optics there are no beam sizes to count the amplitudes in: the ring with an unstable
    // one-turn matrix and the transfer line without start beta functions scan nothing, and neither
    // scan's figures are a number made of the 1e10 of the optics.
    struct Case {
        const char* name;
        bool period;
        double k1f;
    } cases[] = {{"unstable ring", true, 8.0}, {"transfer line without start optics", false, 1.6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stat = ring_stat();
        stat.period = c.period;
        stat.track_turns = 20;
        stat.track_lines = 5;
        RingSpec spec;
        spec.k1f = c.k1f;
        auto lattice = make_ring(spec, stat);
        ASSERT_TRUE(lattice->line_optics_invalid());
        std::vector<double> boundary(2 * stat.track_lines, 0.0);
        std::vector<std::size_t> at_limit = {1, 2};
        EXPECT_EQ(lattice->compute_DA(boundary.data(), &at_limit), INVALID_VALUE);
        EXPECT_EQ(lattice->glb[DA], INVALID_VALUE);
        EXPECT_EQ(lattice->glb[DA_SIGMA], INVALID_VALUE);
        for (double v : boundary)
            EXPECT_TRUE(std::isnan(v)) << "the boundary of a line without optics is no place";
        EXPECT_TRUE(at_limit.empty());
        lattice->glb[DA_SIGMA] = 0.0;
        EXPECT_EQ(lattice->compute_off_DA(), INVALID_VALUE);
        EXPECT_EQ(lattice->glb[OFF_DA], INVALID_VALUE);
        EXPECT_EQ(lattice->glb[DA_SIGMA], INVALID_VALUE);
    }
}

} // namespace
} // namespace zolvex
