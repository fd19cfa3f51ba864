// Multi-turn tracking: request validation, loss bookkeeping (turn and position of a loss, survivors,
// wrap-around ranges, rows that arrive lost), the linear invariants and tunes of a ring, losses beyond
// the dynamic aperture of a sextupole ring, and serial = parallel beams.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "alloc_probe.hpp"
#include "lattice_fixtures.hpp"
#include "tracking_fixtures.hpp"

namespace zolvex {
namespace {

using testing::invalid_argument_message;
using testing::make_marker_line;
using testing::make_ring;
using testing::place_recorders;
using testing::RingSpec;
using testing::start_twiss;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------- request validation

struct RangeCase {
    const char* name;
    unsigned loc1, loc2, nturn1, nturn2; // loc values above 1000 mean length + (value - 1000)
    const char* message;                 // empty: valid
};

TEST(CheckTrackRange, TestsRunInOrderAndTheFirstFailingOneDecides) {
    auto lattice = make_marker_line(12);
    const unsigned len = static_cast<unsigned>(lattice->length);
    auto loc = [&](unsigned v) { return v >= 1000 ? len + (v - 1000) : v; };
    const RangeCase cases[] = {
        {"whole ring, one turn", 0, 1000, 1, 1, ""},
        {"wrap-around range, many turns", 10, 4, 2, 50, ""},
        {"first turn 0", 0, 0, 0, 1, "nturn1 should be between 1 and nturn2"},
        {"first turn after last", 0, 0, 3, 2, "nturn1 should be between 1 and nturn2"},
        {"start beyond the line", 1001, 0, 1, 1, "loc1 or loc2 is out of range"},
        {"end beyond the line", 0, 1001, 1, 1, "loc1 or loc2 is out of range"},
        {"both faults: the turn message wins", 1001, 0, 0, 1, "nturn1 should be between 1 and nturn2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.message == '\0') {
            EXPECT_EQ(lattice->check_track_range(loc(c.loc1), loc(c.loc2), c.nturn1, c.nturn2), 0);
        } else {
            EXPECT_EQ(invalid_argument_message(
                          [&] { lattice->check_track_range(loc(c.loc1), loc(c.loc2), c.nturn1, c.nturn2); }),
                      c.message);
        }
    }
}

TEST(CheckTrackRange, EndBeforeTheRingRestartIsRefusedForSeveralTurns) {
    // The links of append close the ring at position 0, so this test can only fire on a line whose
    // last link points elsewhere.
    auto lattice = make_marker_line(12);
    lattice->linked_line[lattice->length] = 3;
    EXPECT_EQ(invalid_argument_message([&] { lattice->check_track_range(0, 2, 1, 2); }),
              "loc2 should be greater than linked_line[length] when nturn2>1");
    EXPECT_EQ(lattice->check_track_range(0, 2, 1, 1), 0);
    EXPECT_EQ(lattice->check_track_range(0, 3, 1, 2), 0);
}

TEST(TrackParticleTurns, RefusesRangesOutsideTheLineAndEmptyTurnRanges) {
    auto lattice = make_marker_line(6);
    const unsigned len = static_cast<unsigned>(lattice->length);
    struct Case {
        unsigned begin, end, turn0, turn1;
        const char* message;
    } cases[] = {
        {len + 1, 0, 1, 1, "loc1 or loc2 is out of range"},
        {0, len + 1, 1, 1, "loc1 or loc2 is out of range"},
        {0, len, 0, 3, "nturn1 should be between 1 and nturn2"},
        {0, len, 4, 3, "nturn1 should be between 1 and nturn2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.begin << " " << c.end << " " << c.turn0 << " " << c.turn1);
        double row[9] = {1e-3, 0, 0, 0, 0, 0, 0, 7.0, 8.0};
        EXPECT_EQ(invalid_argument_message(
                      [&] { lattice->track_particle_turns(row, c.begin, c.end, c.turn0, c.turn1); }),
                  c.message);
        EXPECT_EQ(row[LOSSTURN], 7.0);
        EXPECT_EQ(row[LOSSPOS], 8.0);
    }
}

// ---------------------------------------------------------------- loss bookkeeping

/// A line of START + 12 markers, every position replaced by a recorder. A kicker adds `kick` to x at
/// `kick_pos` on every pass; position `aperture_pos` gets the half-axis Ax = 2.5 mm. With 1 mm per
/// pass the particle is outside that aperture on its third pass through the kicker.
struct LossCase {
    const char* name;
    unsigned begin, end, turn0, turn1;
    int kick_pos;     // -1: no kicker
    int aperture_pos; // -1: default apertures (1 m)
    double loss_in;   // LOSS of the row on entry
    double loss, loss_turn, loss_pos;
    std::size_t passes;
};

TEST(TrackParticleTurns, LossBookkeeping) {
    // positions 0 ... 12: 13 per turn
    const LossCase cases[] = {
        {"survivor of full turns", 0, 12, 1, 1000, -1, -1, 0.0, 0.0, 1001, -1, 13 * 1000},
        {"survivor from turn 3 to 5: three turns", 0, 12, 3, 5, -1, -1, 0.0, 0.0, 6, -1, 13 * 3},
        {"lost at position 5 in its third turn", 0, 12, 1, 10, 2, 5, 0.0, 1.0, 3, 5, 13 * 2 + 6},
        {"turn numbers follow turn0", 0, 12, 4, 20, 2, 5, 0.0, 1.0, 6, 5, 13 * 2 + 6},
        {"lost in the first element of a turn counts in that turn", 0, 12, 1, 10, 2, 0, 0.0, 1.0, 4, 0,
         13 * 3 + 1},
        {"wrap-around range counts turns from begin", 10, 4, 1, 5, 11, 3, 0.0, 1.0, 3, 3, 13 * 2 + 7},
        {"wrap-around single pass", 10, 4, 1, 1, -1, -1, 0.0, 0.0, 2, -1, 8},
        {"single position", 5, 5, 1, 1, -1, -1, 0.0, 0.0, 2, -1, 1},
        {"single position, two turns", 5, 5, 1, 2, -1, -1, 0.0, 0.0, 3, -1, 14},
        {"arrives lost", 7, 3, 4, 9, 2, -1, 1.0, 1.0, 4, 7, 0},
        {"arrives lost with a NaN", 7, 3, 4, 9, 2, -1, NaN, NaN, 4, 7, 0},
        {"arrives with another nonzero LOSS", 0, 12, 1, 3, -1, -1, -2.0, -2.0, 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lattice = make_marker_line(12);
        std::vector<unsigned> log;
        auto recorders = place_recorders(*lattice, &log);
        if (c.kick_pos >= 0)
            recorders[c.kick_pos]->kick = 1e-3;
        if (c.aperture_pos >= 0)
            lattice->line_items[c.aperture_pos]->loc[AX] = 2.5e-3;

        double row[9] = {0.0, 1e-4, 2e-4, 3e-4, 4e-4, 5e-4, c.loss_in, 123.0, 456.0};
        double before[9];
        std::memcpy(before, row, sizeof row);
        EXPECT_EQ(lattice->track_particle_turns(row, c.begin, c.end, c.turn0, c.turn1), 0);

        if (std::isnan(c.loss))
            EXPECT_TRUE(std::isnan(row[LOSS]));
        else
            EXPECT_EQ(row[LOSS], c.loss);
        EXPECT_EQ(row[LOSSTURN], c.loss_turn);
        EXPECT_EQ(row[LOSSPOS], c.loss_pos);
        EXPECT_EQ(log.size(), c.passes);
        if (c.passes == 0) {
            // coordinates of a row that arrives lost stay as they were
            EXPECT_EQ(std::memcmp(row, before, 6 * sizeof(double)), 0);
        }
        if (c.kick_pos >= 0 && c.passes > 0 && c.loss == 1.0) {
            // lost in its third pass through the kicker: the coordinates after the lost element
            EXPECT_DOUBLE_EQ(row[X], 3e-3);
        }
    }
}

TEST(TrackParticleTurns, WrapAroundPassesEveryPositionOnceInLineOrder) {
    auto lattice = make_marker_line(12);
    std::vector<unsigned> log;
    auto recorders = place_recorders(*lattice, &log);
    double row[9] = {};
    lattice->track_particle_turns(row, 10, 4, 1, 1);
    EXPECT_EQ(log, (std::vector<unsigned>{10, 11, 12, 0, 1, 2, 3, 4}));

    log.clear();
    lattice->track_particle_turns(row, 10, 4, 2, 3);
    // turn 2 from position 10 round to 9, turn 3 from 10 round to the end position 4
    std::vector<unsigned> expected = {10, 11, 12, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 1, 2, 3, 4};
    EXPECT_EQ(log, expected);
    EXPECT_EQ(row[LOSSTURN], 4.0);
}

// ---------------------------------------------------------------- linear ring physics

/// Courant-Snyder invariant 2J = gamma u^2 + 2 alpha u u' + beta u'^2; on momentum px = x'.
double invariant(const testing::PlaneTwiss& t, double u, double up) {
    return t.gamma * u * u + 2.0 * t.alpha * u * up + t.beta * up * up;
}

/// Phase in normalised coordinates (u/sqrt(beta), (alpha u + beta u')/sqrt(beta)); the one-turn map
/// rotates it by 2 pi Q (clockwise in this frame, hence the sign).
double phase(const testing::PlaneTwiss& t, double u, double up) {
    const double sb = std::sqrt(t.beta);
    return std::atan2(-(t.alpha * u + t.beta * up) / sb, u / sb);
}

TEST(TrackingPhysics, LinearRingKeepsTheCourantSnyderInvariantsAndTheCalculatedTunes) {
    // Linear rings: bends (with edges and gradients in the DBA) and quadrupoles are linear maps, the
    // sextupoles are off; only the exact drift is nonlinear, by relative terms of order px^2. At 10 um
    // (px ~ 1e-6) these change J by ~1e-11 (measured: 2e-11 ... 6e-11; at 1 mm they reach 6e-7, growing
    // as the amplitude squared), well below the 1e-9 tolerance, so the invariants test the tracker
    // and the periodic Twiss from calculate, not the drift model. A 1% error in beta would change J
    // along the ellipse by ~1e-2.
    struct Case {
        const char* name;
        std::function<std::unique_ptr<CppCorvane>()> build;
    } cases[] = {
        {"FODO cell", [] { return testing::make_fodo_ring(); }},
        {"DBA cell without sextupoles",
         [] {
             testing::DbaOptions o;
             o.k2f = o.k2d = 0.0;
             return testing::make_dba_ring(o);
         }},
        {"FODO ring without bends",
         [] {
             RingSpec spec;
             spec.bends = false;
             spec.k1f = 1.6;
             return make_ring(spec);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lattice = c.build();
        lattice->calculate();
        ASSERT_LT(std::abs(lattice->stat.Trx), 2.0);
        ASSERT_LT(std::abs(lattice->stat.Try), 2.0);
        const auto tx = start_twiss(*lattice, false);
        const auto ty = start_twiss(*lattice, true);

        double row[9] = {1e-5, 2e-7, 1e-5, -3e-7, 0, 0, 0, 0, 0};
        const double jx0 = invariant(tx, row[X], row[PX]);
        const double jy0 = invariant(ty, row[Y], row[PY]);
        double max_dx = 0, max_dy = 0, sum_mux = 0, sum_muy = 0;
        double phx = phase(tx, row[X], row[PX]), phy = phase(ty, row[Y], row[PY]);
        const unsigned turns = 2000;
        const unsigned end = static_cast<unsigned>(lattice->length);
        for (unsigned t = 1; t <= turns; ++t) {
            lattice->track_particle_turns(row, 0, end, t, t);
            ASSERT_EQ(row[LOSS], 0.0);
            max_dx = std::max(max_dx, std::abs(invariant(tx, row[X], row[PX]) / jx0 - 1.0));
            max_dy = std::max(max_dy, std::abs(invariant(ty, row[Y], row[PY]) / jy0 - 1.0));
            // phase advance of this turn in [0, 2 pi)
            const double nx = phase(tx, row[X], row[PX]), ny = phase(ty, row[Y], row[PY]);
            sum_mux += std::remainder(nx - phx - std::numbers::pi, 2 * std::numbers::pi) + std::numbers::pi;
            sum_muy += std::remainder(ny - phy - std::numbers::pi, 2 * std::numbers::pi) + std::numbers::pi;
            phx = nx;
            phy = ny;
        }
        EXPECT_LT(max_dx, 1e-9);
        EXPECT_LT(max_dy, 1e-9);
        const double qx = sum_mux / turns / (2 * std::numbers::pi);
        const double qy = sum_muy / turns / (2 * std::numbers::pi);
        EXPECT_NEAR(qx, lattice->glb[QX] - std::floor(lattice->glb[QX]), 1e-6);
        EXPECT_NEAR(qy, lattice->glb[QY] - std::floor(lattice->glb[QY]), 1e-6);
        // and the one-turn traces: cos(2 pi Q) = Tr/2
        EXPECT_NEAR(std::cos(2 * std::numbers::pi * qx), lattice->stat.Trx / 2, 1e-9);
        EXPECT_NEAR(std::cos(2 * std::numbers::pi * qy), lattice->stat.Try / 2, 1e-9);
    }
}

// ---------------------------------------------------------------- no allocation in the turn loop

TEST(TrackingPhysics, TheTurnLoopAllocatesNothing) {
    auto lattice = testing::make_sextupole_ring();
    const unsigned end = static_cast<unsigned>(lattice->length);
    const double sigma_x = std::sqrt(lattice->glb[EMITX] * start_twiss(*lattice, false).beta);
    for (double amplitude : {2.0, 60.0}) { // a survivor and a lost particle
        double row[9] = {amplitude * sigma_x, 0, 1e-6, 0, 0, 0.001, 0, 0, 0};
        const long before = testing::alloc_probe::count.load();
        lattice->track_particle_turns(row, 0, end, 1, 500);
        EXPECT_EQ(testing::alloc_probe::count.load(), before) << amplitude;
    }
}

TEST(TrackingPhysics, OffMomentumClosedOrbitIsAFixedPointOfTheTracker) {
    auto stat = testing::ring_stat();
    stat.dp0 = 0.004;
    auto lattice = testing::make_sextupole_ring(stat);
    const double* cod = lattice->line_items[0]->loc + CODX;
    ASSERT_GT(std::abs(cod[0]), 1e-3); // dispersion at the start
    double row[9] = {cod[0], cod[1], cod[2], cod[3], 0.0, 0.004, 0, 0, 0};
    lattice->track_particle_turns(row, 0, static_cast<unsigned>(lattice->length), 1, 1000);
    EXPECT_EQ(row[LOSS], 0.0);
    EXPECT_EQ(row[LOSSTURN], 1001.0);
    EXPECT_EQ(row[LOSSPOS], -1.0);
    EXPECT_NEAR(row[X], cod[0], 1e-9);
    EXPECT_NEAR(row[PX], cod[1], 1e-9);
}

TEST(TrackingPhysics, SextupoleRingLosesFarBeyondTheDynamicApertureAndKeepsParticlesWellInside) {
    auto lattice = testing::make_sextupole_ring();
    const double sigma_x = std::sqrt(lattice->glb[EMITX] * start_twiss(*lattice, false).beta);
    const unsigned end = static_cast<unsigned>(lattice->length);
    // The scan of this ring finds about 20 sigma horizontally (test_dynamic_aperture).
    double inside[9] = {2 * sigma_x, 0, 1e-6, 0, 0, 0, 0, 0, 0};
    double beyond[9] = {60 * sigma_x, 0, 1e-6, 0, 0, 0, 0, 0, 0};
    lattice->track_particle_turns(inside, 0, end, 1, 2000);
    lattice->track_particle_turns(beyond, 0, end, 1, 2000);
    EXPECT_EQ(inside[LOSS], 0.0);
    EXPECT_EQ(inside[LOSSTURN], 2001.0);
    EXPECT_EQ(beyond[LOSS], 1.0);
    EXPECT_LT(beyond[LOSSTURN], 2001.0);
    EXPECT_GE(beyond[LOSSPOS], 0.0);
    EXPECT_LE(beyond[LOSSPOS], static_cast<double>(end));
    // lost where the aperture (1 m) is exceeded, or where x became NaN
    EXPECT_TRUE(std::isnan(beyond[X]) || std::hypot(beyond[X], beyond[Y]) > 1.0);
}

// ---------------------------------------------------------------- determinism

TEST(TrackingDeterminism, ParallelBeamEqualsSerialBeamBitForBit) {
    auto lattice = testing::make_sextupole_ring();
    const double sigma_x = std::sqrt(lattice->glb[EMITX] * start_twiss(*lattice, false).beta);
    const int n = 240;
    std::vector<double> beam(9 * n, 0.0);
    for (int i = 0; i < n; ++i) {
        double* p = &beam[9 * i];
        const double a = 40.0 * sigma_x * (i + 0.5) / n; // from well inside to beyond the aperture
        const double th = 0.1 * i;
        p[X] = a * std::cos(th);
        p[Y] = 0.2 * a * std::sin(th) + 1e-8;
        p[DP] = 0.002 * std::sin(0.37 * i);
    }
    std::vector<double> serial = beam, parallel = beam;
    const unsigned end = static_cast<unsigned>(lattice->length);
    for (int i = 0; i < n; ++i)
        lattice->track_particle_turns(&serial[9 * i], 0, end, 1, 300);
    const CppCorvane& shared = *lattice;
#pragma omp parallel for num_threads(omp_get_num_procs()) schedule(static)
    for (int i = 0; i < n; ++i)
        shared.track_particle_turns(&parallel[9 * i], 0, end, 1, 300);

    EXPECT_EQ(std::memcmp(serial.data(), parallel.data(), serial.size() * sizeof(double)), 0);
    int lost = 0;
    for (int i = 0; i < n; ++i)
        lost += serial[9 * i + LOSS] != 0.0;
    EXPECT_GT(lost, 0);
    EXPECT_LT(lost, n);
}

} // namespace
} // namespace zolvex
