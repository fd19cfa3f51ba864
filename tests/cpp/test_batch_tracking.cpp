// Batch tracking against the scalar tracker: every row that track_particle_batch returns must equal,
// bit for bit, the row that track_particle_turns makes of the same particle alone (coordinates, LOSS,
// LOSSTURN, LOSSPOS), whatever else is in the batch: losses at many turns and positions, rows that
// arrive lost or with non-finite coordinates, off-momentum particles, reversed bends, apertures off the
// axis, ranges that start and end mid-line, first turns above 1, and every element kind; and a whole
// beam, or rows that start while others are under way, also rows that enter and leave the shared turns
// at positions of their own, carried in shared batches a few turns at a time on several threads: every
// row as the scalar tracker makes it alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include "alloc_probe.hpp"
#include "base/interrupt.hpp"
#include "engine/batch_tracking.hpp"
#include "engine/shared_batches.hpp"
#include "lattice_fixtures.hpp"
#include "tracking_fixtures.hpp"

namespace zolvex {
namespace {

using testing::invalid_argument_message;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

/// The DBA cell of the benchmarks with every kind the tracker meets: exact and paraxial-kick magnets,
/// a reversed bend with unequal faces, 4-slice and thin sextupoles, an octupole, a tuning element and
/// markers; four cells.
std::unique_ptr<CppCorvane> mixed_ring() {
    using namespace testing;
    const double angle = std::numbers::pi / 16.0; // the cell of the 16-cell ring: four of them are stable
    const ElementSpec d0 = drift_spec("D0", 2.0), d1 = drift_spec("D1", 0.3),
                      d2 = exact_drift_spec("D2", 0.5);
    const ElementSpec d3 = drift_spec("D3", 0.3), d4 = drift_spec("D4", 0.2);
    const ElementSpec qf = quad_spec("QF", 0.3, 1.5), qd = quad_spec("QD", 0.3, -1.0),
                      q2 = quad_spec("Q2", 0.4, 1.0);
    const ElementSpec qz = quad_spec("QZ", 0.0, 0.0);
    const ElementSpec b = bend_spec("B", 1.0, angle, -0.3, 0.5, 0.3);
    const ElementSpec sf = sext_spec("SF", 0.2, 60.0, 4), sd = sext_spec("SD", 0.1, -90.0, 4);
    const ElementSpec st = sext_spec("ST", 0.0, 5.0), oc = oct_spec("OC", 0.1, 400.0, 2);
    const ElementSpec tu = tuning_spec("TU", 0.0, 0.01, 0.02, 8.0, 0.5, 4.0, -0.2, 0.1, 0.01);
    const ElementSpec m = marker_spec("M");
    LineSpec cell = {{d0}, {qf}, {d1}, {qd}, {sd},      {d2}, {b},  {d3}, {sf}, {st}, {d4}, {q2}, {oc},
                     {d4}, {sf}, {m},  {d3}, {b, true}, {d2}, {sd}, {qz}, {qd}, {d1}, {tu}, {qf}, {d0}};
    LineSpec line;
    for (int c = 0; c < 4; ++c)
        line.insert(line.end(), cell.begin(), cell.end());
    auto ring = build_lattice("MIXED", make_stat({}), line);
    // Apertures off the axis at a few positions (the others keep the unit circle of placement).
    testing::set_aperture(*ring, 3, 1e-3, -5e-4, 0.02, 0.01);
    testing::set_aperture(*ring, 30, 0.0, 0.0, 0.015, 0.008);
    testing::set_aperture(*ring, 50, -2e-3, 0.0, 1.0, 1.0);
    return ring;
}

/// Particles from well inside to well outside the aperture, on and off momentum, with the hostile rows
/// of a user's beam mixed in.
std::vector<double> mixed_beam(std::size_t n) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> beam(9 * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        double* p = &beam[9 * i];
        const double scale = 5e-4 + 4e-3 * std::fabs(u(rng));
        p[X] = scale * u(rng);
        p[PX] = 1e-4 * u(rng);
        p[Y] = 0.5 * scale * u(rng);
        p[PY] = 5e-5 * u(rng);
        p[Z] = 1e-3 * u(rng);
        p[DP] = i % 5 == 0 ? 0.0 : 0.01 * u(rng);
        p[LOSSTURN] = 7.0; // overwritten by every tracker
        p[LOSSPOS] = 8.0;
    }
    auto row = [&](std::size_t i) { return &beam[9 * i]; };
    row(1)[X] = NaN;
    row(2)[DP] = NaN;
    row(3)[Z] = Inf;
    row(4)[LOSS] = 1.0;  // arrives lost
    row(6)[LOSS] = NaN;  // also lost
    row(7)[LOSS] = -0.0; // alive
    row(8)[X] = 2.0;     // outside the unit aperture at the first entrance
    row(9)[DP] = -1.0;   // 1/(1 + delta) infinite
    row(10)[PX] = 1.5;   // the exact drift's square root of a negative number
    return beam;
}

std::vector<double> scalar_rows(const CppCorvane& ring, std::vector<double> beam, unsigned begin,
                                unsigned end, unsigned turn0, unsigned turn1) {
    for (std::size_t i = 0; i < beam.size() / 9; ++i)
        ring.track_particle_turns(&beam[9 * i], begin, end, turn0, turn1);
    return beam;
}

std::string row_text(const double* r) {
    std::ostringstream s;
    s.precision(17);
    for (int k = 0; k < 9; ++k)
        s << r[k] << ' ';
    return s.str();
}

/// Row-by-row bit equality; reports the first rows that differ.
void expect_same_rows(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    int reported = 0;
    for (std::size_t i = 0; i < got.size() / 9 && reported < 5; ++i) {
        if (std::memcmp(&got[9 * i], &want[9 * i], 9 * sizeof(double)) != 0) {
            ADD_FAILURE() << "row " << i << "\n batch  " << row_text(&got[9 * i]) << "\n scalar "
                          << row_text(&want[9 * i]);
            ++reported;
        }
    }
}

struct RangeCase {
    const char* name;
    unsigned begin, end, turn0, turn1; // end 1000: the last position
};

class BatchEqualsScalar : public ::testing::TestWithParam<RangeCase> {};

TEST_P(BatchEqualsScalar, EveryRowBitForBit) {
    const RangeCase& c = GetParam();
    auto ring = mixed_ring();
    const unsigned end = c.end == 1000 ? static_cast<unsigned>(ring->length) : c.end;
    // 75 rows: two full batches and a part one.
    const std::vector<double> beam = mixed_beam(75);
    const std::vector<double> want = scalar_rows(*ring, beam, c.begin, end, c.turn0, c.turn1);
    std::vector<double> got = beam;
    ring->track_particle_batch(got.data(), 75, c.begin, end, c.turn0, c.turn1);
    expect_same_rows(got, want);

    // The hostile rows are lost wherever the range starts; over many turns the others are lost at
    // many different turns, and some survive.
    int lost = 0, survivors = 0;
    std::set<double> loss_turns;
    for (std::size_t i = 0; i < 75; ++i) {
        if (want[9 * i + LOSS] != 0.0) {
            ++lost;
            loss_turns.insert(want[9 * i + LOSSTURN]);
        } else {
            ++survivors;
        }
    }
    EXPECT_GE(lost, 8) << c.name;
    if (c.turn1 - c.turn0 > 10) {
        EXPECT_GT(loss_turns.size(), 4u) << c.name;
        EXPECT_GT(survivors, 10) << c.name;
    }

    // Each row alone gives the same row.
    for (std::size_t i : {0u, 1u, 4u, 8u, 20u, 74u}) {
        std::vector<double> one(beam.begin() + 9 * i, beam.begin() + 9 * i + 9);
        ring->track_particle_batch(one.data(), 1, c.begin, end, c.turn0, c.turn1);
        EXPECT_EQ(std::memcmp(one.data(), &want[9 * i], 9 * sizeof(double)), 0) << "row " << i << " alone";
    }
}

INSTANTIATE_TEST_SUITE_P(Ranges, BatchEqualsScalar,
                         ::testing::Values(RangeCase{"whole ring, 300 turns", 0, 1000, 1, 300},
                                           RangeCase{"mid-line to mid-line, turns 3 to 40", 17, 60, 3, 40},
                                           RangeCase{"wrap-around within turns 2 to 30", 70, 9, 2, 30},
                                           RangeCase{"one turn, part of the line", 5, 44, 1, 1},
                                           RangeCase{"start equals end, turn 4 only", 33, 33, 4, 4}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

/// A batch of every size of interest, its particles ordered by the turn of their loss so that lane 0,
/// the one whose copies pad the batch to whole registers, is lost first, and the padding is renewed
/// from another lane as the batch thins out: every row as the scalar tracker makes it alone.
class PaddedLanes : public ::testing::TestWithParam<unsigned> {};

TEST_P(PaddedLanes, EveryLiveLaneAsTrackedAloneBitForBit) {
    const unsigned n = GetParam();
    auto ring = mixed_ring();
    const unsigned end = static_cast<unsigned>(ring->length);
    // Past the hostile rows of mixed_beam: particles that are lost at many turns, and survivors.
    const std::vector<double> mixed = mixed_beam(11 + n);
    const std::vector<double> pool(mixed.begin() + 9 * 11, mixed.end());
    const std::vector<double> alone = scalar_rows(*ring, pool, 0, end, 1, 300);
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i)
        order[i] = i;
    auto lost_at = [&](std::size_t i) {
        const double* r = &alone[9 * i];
        return r[LOSS] != 0.0 ? r[LOSSTURN] * 1e4 + r[LOSSPOS] : Inf;
    };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lost_at(a) < lost_at(b); });
    std::vector<double> beam(9 * n);
    for (std::size_t i = 0; i < n; ++i)
        std::copy_n(&pool[9 * order[i]], 9, &beam[9 * i]);
    const std::vector<double> want = scalar_rows(*ring, beam, 0, end, 1, 300);
    std::vector<double> got = beam;
    ring->track_particle_batch(got.data(), n, 0, end, 1, 300);
    expect_same_rows(got, want);
    if (n >= 3) {
        EXPECT_NE(want[LOSS], 0.0) << "lane 0 is lost during the run";
    }
}

INSTANTIATE_TEST_SUITE_P(LiveLanes, PaddedLanes,
                         ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 12u, 13u, 15u, 17u, 23u, 25u, 31u),
                         [](const auto& info) { return "lanes" + std::to_string(info.param); });

struct BeamCase {
    RangeCase range;
    int threads;
};

class BeamInSharedBatches : public ::testing::TestWithParam<BeamCase> {};

TEST_P(BeamInSharedBatches, EveryRowAsTrackedAloneBitForBit) {
    // The whole-ring case runs four pieces of turns: survivors are re-packed three times, with losses
    // in every piece; the rows of the other ranges arrive lost or end mid-line in a later turn.
    const auto& [c, threads] = GetParam();
    auto ring = mixed_ring();
    const unsigned end = c.end == 1000 ? static_cast<unsigned>(ring->length) : c.end;
    const std::vector<double> beam = mixed_beam(200);
    const std::vector<double> want = scalar_rows(*ring, beam, c.begin, end, c.turn0, c.turn1);
    std::vector<double> got = beam;
    BatchTracker(*ring).track_beam(got.data(), 200, c.begin, end, c.turn0, c.turn1, threads);
    expect_same_rows(got, want);
}

INSTANTIATE_TEST_SUITE_P(
    RangesAndThreads, BeamInSharedBatches,
    ::testing::Values(BeamCase{{"whole ring, 300 turns", 0, 1000, 1, 300}, 1},
                      BeamCase{{"whole ring, 300 turns", 0, 1000, 1, 300}, 3},
                      BeamCase{{"whole ring, 300 turns", 0, 1000, 1, 300}, 8},
                      BeamCase{{"mid-line to mid-line, turns 3 to 200", 17, 60, 3, 200}, 3},
                      BeamCase{{"wrap-around within turns 2 to 170", 70, 9, 2, 170}, 8},
                      BeamCase{{"one turn, part of the line", 5, 44, 1, 1}, 3}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

/// Rows that start while others are under way, as the trials of an aperture scan: at first `first`
/// rows, and each row that ends opens the next two, up to `total`. Every row is recorded as it ends.
struct GrowingRows {
    std::vector<double> initial, ended;
    std::size_t total, started = 0, opened;
    std::vector<int> finished;
    std::size_t capacity() const { return total; }
    std::size_t waiting() const { return opened - started; }
    bool halted() const { return false; }
    bool next(std::size_t& id) {
        if (started == opened)
            return false;
        id = started++;
        return true;
    }
    bool start(std::size_t id, double* row) const {
        std::copy_n(&initial[9 * id], 9, row);
        return true;
    }
    void complete(std::size_t, double*) const {}
    void finish(std::size_t id, const double* row) {
        std::copy_n(row, 9, &ended[9 * id]);
        ++finished[id];
        opened = std::min(total, opened + 2);
    }
    void fail(std::size_t, std::exception_ptr e) { std::rethrow_exception(e); }
};

TEST(BatchTracking, RowsThatStartWhileOthersAreUnderWayEndAsTrackedAlone) {
    // Pieces of 1 and 7 turns: rows started at different times ride the same batches with different
    // turns behind them, and the turn of a loss is counted in the course's numbers.
    auto ring = mixed_ring();
    const std::vector<double> beam = mixed_beam(120);
    struct Case {
        unsigned begin, end, turn0, turn1, chunk;
        int threads;
    } cases[] = {{0, 1000, 1, 60, 1, 1}, {0, 1000, 1, 60, 7, 3}, {17, 60, 3, 40, 7, 8}, {70, 9, 2, 30, 1, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.begin << " " << c.end << " " << c.turn0 << " " << c.turn1
                                          << ", pieces of " << c.chunk << ", " << c.threads << " threads");
        const unsigned last = static_cast<unsigned>(ring->length);
        const unsigned end = c.end == 1000 ? last : c.end;
        const std::vector<double> want = scalar_rows(*ring, beam, c.begin, end, c.turn0, c.turn1);
        GrowingRows rows{beam, std::vector<double>(beam.size(), -1.0), 120, 0, 5, std::vector<int>(120, 0)};
        const BatchTracker tracker(*ring);
        const SharedCourse course{c.begin, c.begin == 0 ? last : c.begin - 1, end, c.turn0, c.turn1, c.chunk};
        track_shared_batches(c.threads, course, rows,
                             [&](double* r, unsigned n, unsigned b, unsigned e, unsigned t0, unsigned t1) {
                                 tracker.track(r, n, b, e, t0, t1);
                             });
        EXPECT_EQ(rows.finished, std::vector<int>(120, 1)) << "every row ends once";
        expect_same_rows(rows.ended, want);
    }
}

/// GrowingRows on a staggered course: row i enters its first turn and leaves its last turn at
/// position `at[i]`, as the trials of the local momentum acceptance do.
struct StaggeredRows : GrowingRows {
    std::vector<unsigned> at;
    unsigned entry(std::size_t id) const { return at[id]; }
    unsigned exit(std::size_t id) const { return at[id]; }
};

TEST(BatchTracking, RowsOfAStaggeredCourseEndAsTrackedAloneFromTheirPositionToIt) {
    // Each row as track_particle_turns makes it from p in turn 1 to p in the last turn (the loss turn
    // counted from position 0, where the shared course begins its turns); positions at both ends of
    // the line and given twice, so that rows join and leave the batches at shared and single stops, in
    // pieces that cut the course anywhere, with rows that arrive lost.
    auto ring = mixed_ring();
    const unsigned last = static_cast<unsigned>(ring->length);
    const std::vector<double> beam = mixed_beam(120);
    const unsigned positions[] = {0, 5, 17, 17, 60, last, 1, last - 1};
    std::vector<unsigned> at(120);
    for (std::size_t i = 0; i < at.size(); ++i)
        at[i] = positions[i % std::size(positions)];
    struct Case {
        unsigned turns, chunk;
        int threads;
    } cases[] = {{1, 7, 1}, {1, 7, 8}, {2, 7, 3}, {2, 1, 3}, {3, 1, 8}, {40, 7, 1}, {40, 7, 3}, {40, 1, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.turns << " turns, pieces of " << c.chunk << ", " << c.threads << " threads");
        std::vector<double> want = beam;
        for (std::size_t i = 0; i < at.size(); ++i) {
            double* row = &want[9 * i];
            ring->track_particle_turns(row, at[i], at[i], 1, c.turns);
            // From p, a turn begins at p; on the shared course at position 0.
            if (row[LOSS] != 0.0 && row[LOSSPOS] < static_cast<double>(at[i]))
                row[LOSSTURN] += 1.0;
        }
        StaggeredRows rows{
            {beam, std::vector<double>(beam.size(), -1.0), 120, 0, 5, std::vector<int>(120, 0)}, at};
        const BatchTracker tracker(*ring);
        const SharedCourse course{0, last, last, 1, c.turns, c.chunk};
        track_shared_batches(c.threads, course, rows,
                             [&](double* r, unsigned n, unsigned b, unsigned e, unsigned t0, unsigned t1) {
                                 tracker.track(r, n, b, e, t0, t1);
                             });
        EXPECT_EQ(rows.finished, std::vector<int>(120, 1)) << "every row ends once";
        expect_same_rows(rows.ended, want);
    }
}

// A bend kicks at the faces whose angle is not zero; the batch takes each combination of faces as a
// loop of its own. Each one, forward and reversed in a ring of its own, must give the scalar rows.
struct BendFacesCase {
    const char* name;
    double e1, e2;
};

class BatchBendFaces : public ::testing::TestWithParam<BendFacesCase> {};

TEST_P(BatchBendFaces, EveryRowBitForBit) {
    using namespace testing;
    const BendFacesCase& c = GetParam();
    const ElementSpec b = bend_spec("B", 1.0, std::numbers::pi / 16.0, -0.3, c.e1, c.e2);
    const ElementSpec d = drift_spec("D", 1.0), qf = quad_spec("QF", 0.3, 1.5), qd = quad_spec("QD", 0.3, -1.0);
    LineSpec line;
    for (int cell = 0; cell < 4; ++cell)
        line.insert(line.end(), {{d}, {qf}, {d}, {b}, {d}, {qd}, {d}, {b, true}});
    auto ring = build_lattice("FACES", make_stat({}), line);
    const std::vector<double> beam = mixed_beam(40);
    const unsigned end = static_cast<unsigned>(ring->length);
    const std::vector<double> want = scalar_rows(*ring, beam, 0, end, 1, 50);
    std::vector<double> got = beam;
    ring->track_particle_batch(got.data(), 40, 0, end, 1, 50);
    expect_same_rows(got, want);
}

INSTANTIATE_TEST_SUITE_P(Faces, BatchBendFaces,
                         ::testing::Values(BendFacesCase{"no_edges", 0.0, 0.0},
                                           BendFacesCase{"entrance_only", 0.5, 0.0},
                                           BendFacesCase{"exit_only", 0.0, 0.3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BatchTracking, DbaRingEqualsScalarOverManyTurns) {
    // The ring of the benchmarks, particles from the core of the beam to beyond the dynamic aperture.
    testing::DbaOptions o;
    o.ncopies = 16;
    o.nslice = 4;
    o.k2f = 60.0;
    o.k2d = -90.0;
    auto ring = testing::make_dba_ring(o);
    const unsigned end = static_cast<unsigned>(ring->length);
    std::vector<double> beam(9 * 40, 0.0);
    for (int i = 0; i < 40; ++i) {
        beam[9 * i + X] = 2e-4 * i;
        beam[9 * i + Y] = 1e-4 * i + 1e-8;
        beam[9 * i + DP] = 3e-3 * std::sin(0.3 * i);
    }
    const std::vector<double> want = scalar_rows(*ring, beam, 0, end, 1, 500);
    ring->track_particle_batch(beam.data(), 40, 0, end, 1, 500);
    expect_same_rows(beam, want);
}

TEST(BatchTracking, RefusesWhatTheScalarTrackerRefusesAndLeavesTheRows) {
    auto ring = testing::make_marker_line(6);
    const unsigned len = static_cast<unsigned>(ring->length);
    struct Case {
        unsigned begin, end, turn0, turn1;
        const char* message;
    } cases[] = {
        {len + 1, 0, 1, 1, "loc1 or loc2 is out of range"},
        {0, len + 1, 1, 1, "loc1 or loc2 is out of range"},
        {0, len, 0, 3, "nturn1 should be between 1 and nturn2"},
        {0, len, 4, 3, "nturn1 should be between 1 and nturn2"},
        {len + 1, 0, 0, 1, "loc1 or loc2 is out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.begin << " " << c.end << " " << c.turn0 << " " << c.turn1);
        double rows[18] = {1e-3, 0, 0, 0, 0, 0, 0, 7.0, 8.0, 2e-3, 0, 0, 0, 0, 0, 0, 7.0, 8.0};
        EXPECT_EQ(invalid_argument_message(
                      [&] { ring->track_particle_batch(rows, 2, c.begin, c.end, c.turn0, c.turn1); }),
                  c.message);
        std::string scalar;
        try {
            double row[9] = {};
            ring->track_particle_turns(row, c.begin, c.end, c.turn0, c.turn1);
        } catch (const std::invalid_argument& e) {
            scalar = e.what();
        }
        EXPECT_EQ(scalar, c.message);
        for (int r = 0; r < 2; ++r) {
            EXPECT_EQ(rows[9 * r + LOSSTURN], 7.0);
            EXPECT_EQ(rows[9 * r + LOSSPOS], 8.0);
        }
    }
    // No rows: nothing to do, nothing touched.
    EXPECT_EQ(ring->track_particle_batch(nullptr, 0, 0, len, 1, 1), 0);
}

TEST(BatchTracking, AllocationsDoNotGrowWithTheTurns) {
    // The call sets up its plan once (and a thread's factor storage on its first call); the turn loop
    // allocates nothing.
    auto ring = mixed_ring();
    const unsigned end = static_cast<unsigned>(ring->length);
    auto allocations = [&](unsigned turns) {
        std::vector<double> beam(9 * 40, 0.0);
        for (int i = 0; i < 40; ++i) {
            beam[9 * i + X] = 1e-4 * (i + 1);
            beam[9 * i + DP] = 1e-4 * i;
        }
        const long before = testing::alloc_probe::count.load();
        ring->track_particle_batch(beam.data(), 40, 0, end, 1, turns);
        return testing::alloc_probe::count.load() - before;
    };
    allocations(1);
    const long short_run = allocations(5);
    EXPECT_EQ(short_run, allocations(400));
}

bool stop_now() noexcept {
    return true;
}

TEST(BatchTracking, AStopRequestEndsAnEndlessRun) {
    // UINT_MAX turns would never end; the stop flag is looked at every 8 turns as in the scalar tracker.
    auto ring = testing::make_marker_line(6);
    const unsigned end = static_cast<unsigned>(ring->length);
    std::vector<double> beam(9 * 40, 0.0);
    interrupt::install_poll_hook(&stop_now);
    {
        interrupt::Scope scope;
        EXPECT_THROW(
            ring->track_particle_batch(beam.data(), 40, 0, end, 1, std::numeric_limits<unsigned>::max()),
            Interrupted);
    }
    interrupt::install_poll_hook(nullptr);
}

} // namespace
} // namespace zolvex
