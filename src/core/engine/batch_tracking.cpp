// Multi-turn tracking of many particles at once: up to BATCH_LANES rows carried together element by
// element (structure of arrays, the particle loop innermost), so the virtual call, the look-up of the
// element's momentum-dependent factors and the loss bookkeeping are paid once per batch and element,
// and the lane loops run as SIMD code. Every row ends as track_particle_turns leaves it, bit for bit:
// the lanes go through the same floating-point operations, a lost particle leaves the batch at the
// element where its loss is found with the same LOSSTURN and LOSSPOS, and a row that arrives lost is
// handed to track_particle_turns itself.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

#include "engine/batch_tracking.hpp"

#include "base/interrupt.hpp"
#include "engine/corvane.hpp"
#include "engine/shared_batches.hpp"

namespace zolvex {

namespace {

/// Mask of the turn counter: the stop flag is looked at once every 8 turns (as track_particle_turns).
constexpr unsigned STOP_CHECK_TURNS = 7u;

/// The element passes run whole registers of the widest lane-kernel clone (8 doubles) and the lanes
/// left over one at a time or in half a register: on the hmba ring x 32 one element pass of a batch
/// costs about 56 ns for 1 live lane, 66 for 2, 86 for 3, 71 for 4, 80-125 for 5-7 and 81 for 8, and
/// each lane past a multiple of 8 costs more in the same way. So the live lanes are padded with
/// copies of a live lane to a multiple of 8, a batch of 3 or 4 lanes to 4, and one or two lanes run
/// as they are (a register of copies would cost more than they do).
constexpr unsigned LANE_WIDTH = 8;

/// Lanes the passes run for `live` live lanes (at most BATCH_LANES, itself a multiple of LANE_WIDTH).
constexpr unsigned padded_lanes(unsigned live) {
    if (live <= 2)
        return live;
    if (live <= LANE_WIDTH / 2)
        return LANE_WIDTH / 2;
    return (live + LANE_WIDTH - 1) / LANE_WIDTH * LANE_WIDTH;
}
static_assert(BATCH_LANES % LANE_WIDTH == 0);

} // namespace

BatchTracker::BatchTracker(const CppCorvane& lattice) : lattice_(lattice) {
    const std::vector<LineItem*>& items = lattice.line_items;
    Plan& plan = plan_;
    plan.stops.reserve(items.size());
    std::unordered_map<const CppElement*, std::size_t> first_row;
    for (const LineItem* item : items) {
        const CppElement* e = item->element;
        e->prepare_passes();
        std::size_t row = 0;
        if (const unsigned k = e->batch_coefficients(); k > 0) {
            auto [it, inserted] = first_row.try_emplace(e, plan.rows);
            if (inserted) {
                plan.factored.emplace_back(e, plan.rows);
                plan.rows += k;
            }
            row = it->second;
        }
        plan.stops.push_back({e, LaneAperture::of(item->loc), row, item->reversed});
    }
}

int CppCorvane::track_particle_batch(double* rows, unsigned n, unsigned begin, unsigned end, unsigned turn0,
                                     unsigned turn1) const {
    return BatchTracker(*this).track(rows, n, begin, end, turn0, turn1);
}

int BatchTracker::track(double* rows, unsigned n, unsigned begin, unsigned end, unsigned turn0,
                        unsigned turn1) const {
    const CppCorvane& lat = lattice_;
    // The argument checks and the turn counting of track_particle_turns: a new turn each time the batch
    // reaches the mark.
    const auto [stop, mark] = lat.track_course(begin, end, turn0, turn1);
    if (n == 0)
        return 0;
    const int* next = lat.linked_line.data();
    const StatRecord* st = &lat.stat;

    // The factor rows of this thread's batches: storage that grows to the largest plan a thread has met
    // and is then reused, so that many short calls on many threads allocate nothing.
    const Plan& plan = plan_;
    thread_local std::vector<double> coef;
    if (coef.size() < plan.rows * BATCH_LANES)
        coef.resize(plan.rows * BATCH_LANES);
    ParticleBatch b;
    LaneFlags flag;
    unsigned row_of[BATCH_LANES];

    // Lanes 0 ... live - 1 carry the batch's particles; lanes live ... b.n - 1 are padding, each an
    // exact copy of lane 0 (coordinates and factor rows), so they go through the same
    // operations as lane 0 and bring no NaN or denormal into the lane loops. A padding lane is never
    // counted as lost nor written back, and it is refreshed whenever lane 0 changes.
    unsigned live = 0;

    // Moves the last live lane into lane i (coordinates, factors, row and flag): lane i's particle has
    // left.
    auto drop_lane = [&](unsigned i) {
        const unsigned last = live - 1;
        for (int k = 0; k < 6; ++k)
            b.v[k][i] = b.v[k][last];
        for (std::size_t r = 0; r < plan.rows; ++r)
            coef[r * BATCH_LANES + i] = coef[r * BATCH_LANES + last];
        row_of[i] = row_of[last];
        flag[i] = flag[last];
        live = last;
    };
    // Pads the live lanes to whole registers with copies of lane 0.
    auto pad_lanes = [&]() {
        b.n = padded_lanes(live);
        for (unsigned i = live; i < b.n; ++i) {
            for (int k = 0; k < 6; ++k)
                b.v[k][i] = b.v[k][0];
            for (std::size_t r = 0; r < plan.rows; ++r)
                coef[r * BATCH_LANES + i] = coef[r * BATCH_LANES];
        }
    };

    auto run = [&]() {
        // The padding copies lane 0's coordinates; its factors then come from the same operations as
        // lane 0's.
        live = b.n;
        pad_lanes();
        for (const auto& [e, row] : plan.factored)
            e->prepare_Batch(b, coef.data() + row * BATCH_LANES);

        unsigned turn = turn0 - 1;
        unsigned pos = begin;
        while (turn < turn1 || pos != stop) {
            if (pos == mark) {
                ++turn;
                if ((turn & STOP_CHECK_TURNS) == 0)
                    interrupt::check();
            }
            const Stop& s = plan.stops[pos];
            if (s.element->track_Batch_tested(b, coef.data() + s.coef_row * BATCH_LANES, st, s.reversed, s.aperture,
                                              flag)) {
                // The lost leave with their exit coordinates, marked where and when the loss was found.
                // (A padding lane is lost only with lane 0.)
                for (unsigned i = 0; i < live;) {
                    if (flag[i] == 0.0) {
                        ++i;
                        continue;
                    }
                    double* row = rows + 9 * static_cast<std::size_t>(row_of[i]);
                    for (int k = 0; k < 6; ++k)
                        row[k] = b.v[k][i];
                    row[LOSS] = 1.0;
                    row[LOSSPOS] = static_cast<double>(pos);
                    row[LOSSTURN] = static_cast<double>(turn);
                    drop_lane(i);
                }
                if (live == 0)
                    return;
                pad_lanes();
            }
            pos = static_cast<unsigned>(next[pos]);
        }
        // Survivors: one past the last turn (in double, so turn1 = UINT_MAX cannot wrap).
        for (unsigned i = 0; i < live; ++i) {
            double* row = rows + 9 * static_cast<std::size_t>(row_of[i]);
            for (int k = 0; k < 6; ++k)
                row[k] = b.v[k][i];
            row[LOSSPOS] = -1.0;
            row[LOSSTURN] = static_cast<double>(turn1) + 1.0;
        }
    };

    b.n = 0;
    for (unsigned r = 0; r < n; ++r) {
        double* row = rows + 9 * static_cast<std::size_t>(r);
        if (row[LOSS] != 0.0) {
            // Arrived lost (NaN included): marked at its first position without being moved.
            lat.track_particle_turns(row, begin, end, turn0, turn1);
            continue;
        }
        for (int k = 0; k < 6; ++k)
            b.v[k][b.n] = row[k];
        row_of[b.n++] = r;
        if (b.n == BATCH_LANES) {
            run();
            b.n = 0;
        }
    }
    if (b.n > 0)
        run();
    return 0;
}

SharedCourse BatchTracker::full_turns(unsigned turns) const {
    const unsigned last = static_cast<unsigned>(lattice_.length);
    return {0, last, last, 1, turns, shared_chunk_turns(last + 1)};
}

void BatchTracker::track_beam(double* rows, std::size_t n, unsigned begin, unsigned end, unsigned turn0,
                              unsigned turn1, int threads) const {
    if (n == 0)
        return;
    const CppCorvane& lat = lattice_;
    lat.track_course(begin, end, turn0, turn1); // the argument checks, before any row is touched
    // The beam's rows in order; a failing row (the lowest one) ends the call, and is rethrown after.
    struct Beam {
        double* rows;
        std::size_t n, started = 0, bound;
        std::size_t failed_at = SIZE_MAX;
        std::exception_ptr failure;
        std::size_t capacity() const { return bound; }
        std::size_t waiting() const { return failure ? 0 : n - started; }
        bool halted() const { return static_cast<bool>(failure); }
        bool next(std::size_t& id) {
            if (started == n || failure)
                return false;
            id = started++;
            return true;
        }
        bool start(std::size_t id, double* row) const {
            std::copy_n(rows + 9 * id, 9, row);
            return true;
        }
        void complete(std::size_t, double*) const {}
        void finish(std::size_t id, const double* row) { std::copy_n(row, 9, rows + 9 * id); }
        void fail(std::size_t id, std::exception_ptr e) {
            if (id < failed_at) {
                failed_at = id;
                failure = e;
            }
        }
    };
    // No more threads than rows (an idle member of a team still costs its start and its wait).
    const std::size_t team = std::min(static_cast<std::size_t>(std::max(threads, 1)), n);
    // The rows under way at once: enough for full batches on every thread many times over.
    Beam beam{rows, n, 0, std::min(n, 16 * BATCH_LANES * team), SIZE_MAX, nullptr};
    const unsigned last = static_cast<unsigned>(lat.length);
    const SharedCourse course{begin, begin == 0 ? last : begin - 1, end, turn0, turn1,
                              shared_chunk_turns(last + 1)};
    track_shared_batches(static_cast<int>(team), course, beam,
                         [this](double* r, unsigned m, unsigned b, unsigned e, unsigned t0, unsigned t1) {
                             track(r, m, b, e, t0, t1);
                         });
    if (beam.failure)
        std::rethrow_exception(beam.failure);
}

} // namespace zolvex
