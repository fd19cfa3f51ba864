#pragma once
/// Many independent particle rows carried through the ring in shared batches, a few turns at a time.
///
/// Every row follows the same course: turns that begin at one position, numbered turn0 ... turn1,
/// the last one ending at a given position. The course is cut into pieces of work of a few turns
/// (`chunk`); a piece is up to BATCH_LANES rows that are due for the same stretch, tracked as one
/// batch. After each piece the lost rows leave and the survivors go back to wait for their next
/// stretch, where they ride with whatever rows are due then: the lanes stay full while losses thin
/// out the rows, and the pieces are handed out one at a time, so a slow core holds up no more than
/// the piece it is tracking. New rows can come from the source while the others are under way (the
/// trials of an aperture scan open as earlier trials are decided).
///
/// A row's result does not depend on the rows that share its batches nor on where its course is
/// cut: the lanes of a batch go through the same floating-point operations as a row alone, and a row
/// that goes on after a cut starts from the coordinates it had there (its momentum, and with it
/// every factor that depends on it, is unchanged along the course). The turn of a loss is counted in
/// the course's own numbers, whatever stretch the batch tracked.
///
/// The scheduling state is shared under one mutex, taken once per piece (never while particles are
/// tracked). The storage of the rows under way is allocated once per call.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <vector>

#include "base/interrupt.hpp"
#include "elements/element.hpp"
#include "elements/particle_batch.hpp"
#include "engine/parallel_loop.hpp"

namespace zolvex {

/// The course of every row of one call.
struct SharedCourse {
    unsigned start;    ///< position where each turn begins
    unsigned turn_end; ///< the position before `start`: where a full turn ends
    unsigned end;      ///< where the last turn ends
    unsigned turn0;    ///< number of the first turn
    unsigned turn1;    ///< number of the last turn (>= turn0)
    unsigned chunk;    ///< turns per piece of work (at least 1)
};

/// Turns per piece of work on a line of `positions` positions: about 2^20 lane passes for a full
/// batch (a few milliseconds), at least one turn. Short pieces report losses early (the next trials
/// of a scan can start) and keep the lanes full; each piece pays for its set-up of the batch.
inline unsigned shared_chunk_turns(std::size_t positions) {
    const std::size_t per_turn = std::max<std::size_t>(positions, 1) * BATCH_LANES;
    return static_cast<unsigned>(std::max<std::size_t>(1, (std::size_t{1} << 20) / per_turn));
}

/// Lanes a piece of work takes at least when there are rows enough: a batch of fewer costs about as
/// much per element.
inline constexpr unsigned LANE_GROUP = 8;

/// Lanes that speculative rows may fill a piece up to, by whole multiples: the lane loops of two groups
/// overlap, so they cost little more than one (on the light-source ring 91 against 81 ns an element
/// pass).
inline constexpr unsigned SPARE_GROUP = 2 * LANE_GROUP;

/// Lane passes (one row through one position) that make a thread worth its cost: about
/// SECONDS_PER_THREAD of tracking in full batches (about 5 ns a lane pass).
inline constexpr double LANE_PASSES_PER_THREAD = 1 << 20;

/// Positions a row passes from `begin` in turn `turn0` to `end` in turn `turn1` on a line of
/// `positions` positions (track_particle_turns' course: `begin` ... `end` in one turn when turn0 =
/// turn1, around the ring's end when end < begin).
inline double course_passes(std::size_t positions, unsigned begin, unsigned end, unsigned turn0,
                            unsigned turn1) {
    const double n = static_cast<double>(std::max<std::size_t>(positions, 1));
    const double stretch = end >= begin ? end - begin + 1.0 : n - (begin - end - 1.0);
    return static_cast<double>(turn1 - turn0) * n + stretch;
}

/// The threads that a call of shared batches is worth (the count a call takes when it is given none):
/// one per LANE_GROUP of the `rows` that can be under way at once (a piece takes its lanes in whole
/// groups) and one per LANE_PASSES_PER_THREAD of the lane passes, each row passing `passes`
/// positions; at least 1.
inline int worth_threads(std::size_t rows, double passes) {
    const double groups = std::ceil(static_cast<double>(rows) / LANE_GROUP);
    const double shares = std::floor(static_cast<double>(rows) * passes / LANE_PASSES_PER_THREAD);
    return static_cast<int>(std::clamp(std::min(groups, shares), 1.0, static_cast<double>(INT_MAX)));
}

/// Tracks rows[0 ... n) (9 doubles each, n <= BATCH_LANES, none lost) through one turn, numbered
/// `turn`, row j from position first[j] to position last[j] (first[j] <= last[j]). `track` is that of
/// track_shared_batches. Each stretch between two consecutive ends of the rows' stretches is tracked
/// once, as one batch of the rows that pass it and are not lost yet; a row's passes, and so the row,
/// are those of one tracking of its own stretch (a cut changes no result).
template <class Track>
void track_staggered_turn(const Track& track, double* rows, unsigned n, const unsigned* first,
                          const unsigned* last, unsigned turn) {
    // The ends of the stretches: where a row joins (first) and the position after the one where it
    // leaves (last + 1), in line order.
    unsigned bounds[2 * BATCH_LANES];
    for (unsigned j = 0; j < n; ++j) {
        bounds[2 * j] = first[j];
        bounds[2 * j + 1] = last[j] + 1;
    }
    std::sort(bounds, bounds + 2 * n);
    const unsigned nb = static_cast<unsigned>(std::unique(bounds, bounds + 2 * n) - bounds);
    alignas(64) double batch[9 * BATCH_LANES];
    unsigned member[BATCH_LANES];
    for (unsigned b = 0; b + 1 < nb; ++b) {
        const unsigned from = bounds[b], to = bounds[b + 1] - 1;
        unsigned m = 0;
        for (unsigned j = 0; j < n; ++j)
            if (first[j] <= from && to <= last[j] && rows[9 * j + LOSS] == 0.0) {
                std::copy_n(rows + 9 * j, 9, batch + 9 * m);
                member[m++] = j;
            }
        if (m == 0)
            continue;
        track(batch, m, from, to, turn, turn);
        for (unsigned i = 0; i < m; ++i)
            std::copy_n(batch + 9 * i, 9, rows + 9 * member[i]);
    }
}

/// Tracks the rows of `source` along `course` on `threads` threads. `track(rows, n, begin, end,
/// turn0, turn1)` tracks n rows as one batch (BatchTracker::track). The source, called with the
/// scheduling lock held unless said otherwise:
///   - std::size_t capacity(): the most rows under way at once;
///   - std::size_t waiting(): rows it could start now;
///   - bool halted(): true when no further piece is to start (a failure that ends the call);
///   - bool next(std::size_t& id): claims the next row to start;
///   - bool start(id, row) (no lock): fills the row; false when the row needs no tracking by the pool
///     (it has finished: the source tracked all of it, or it was lost before the course);
///   - void complete(id, row) (no lock): after the course, for a row that survived it;
///   - void finish(id, row): the row's end (lost, LOSS != 0, with its LOSSTURN and LOSSPOS, or
///     surviving with LOSSTURN = turn1 + 1 and LOSSPOS = -1);
///   - void fail(id, exception): what a row threw alone (tracked again alone when its batch threw);
///   - optionally bool next_spare(std::size_t& id): claims a row that may be needed (a speculative
///     trial), taken only to fill a piece after the rows that are due (waiting() does not count
///     them);
///   - optionally bool wanted(id): asked for a row that goes on after a piece; false: the source no
///     longer needs it (a speculative trial whose search has moved on), and the row leaves, neither
///     finished nor failed.
/// On a course of whole turns from position 0 (course.start = 0, course.turn_end the last position),
/// a source may give each row its own ends (a staggered course), with
///   - unsigned entry(id) (no lock): the position where the row's first turn begins, and
///   - unsigned exit(id) (no lock): the position where its last turn ends (instead of course.end);
/// every row still begins its other turns at position 0. The rows of a piece ride one batch over the
/// stretches they share (track_staggered_turn), so the partial first and last turns of different rows
/// ride together.
/// A stop request ends the call with `Interrupted` (parallel_for).
template <class Source, class Track>
void track_shared_batches(int threads, const SharedCourse& course, Source& source, const Track& track) {
    const std::size_t capacity = source.capacity();
    if (capacity == 0)
        return;
    constexpr bool staggered = requires(Source& s, std::size_t id) {
        s.entry(id);
        s.exit(id);
    };
    constexpr bool source_drops = requires(Source& s, std::size_t id) { s.wanted(id); };
    constexpr bool has_spare = requires(Source& s, std::size_t& id) { s.next_spare(id); };
    auto wanted = [&source](std::size_t id) {
        if constexpr (source_drops)
            return source.wanted(id);
        else
            return true;
    };
    const unsigned turns = course.turn1 - course.turn0 + 1;
    const unsigned chunk = std::clamp(course.chunk, 1u, turns);
    // A row with at most `chunk` turns to go rides a last piece; all rows share one cutting, so every
    // row of a last piece has the same turns left.
    const bool fresh_last = turns <= chunk;

    struct Slot {
        double row[9];
        std::size_t id;
        unsigned done; ///< turns tracked
    };
    std::vector<Slot> slots(capacity);
    std::vector<unsigned> free_slots(capacity);
    for (std::size_t s = 0; s < capacity; ++s)
        free_slots[s] = static_cast<unsigned>(capacity - 1 - s);
    /// Rows waiting for their next piece, those furthest behind first: the rows that a slow core
    /// held up catch up, and the call does not end with a few rows far behind the others.
    struct Queue {
        const std::vector<Slot>& slots;
        std::vector<unsigned> heap;
        bool operator()(unsigned a, unsigned b) const {
            return slots[a].done != slots[b].done ? slots[a].done > slots[b].done : a > b;
        }
        std::size_t size() const { return heap.size(); }
        void push(unsigned s) {
            heap.push_back(s);
            std::push_heap(heap.begin(), heap.end(), *this);
        }
        unsigned pop() {
            std::pop_heap(heap.begin(), heap.end(), *this);
            const unsigned s = heap.back();
            heap.pop_back();
            return s;
        }
    };
    Queue middle{slots, {}}, last{slots, {}};
    middle.heap.reserve(capacity);
    last.heap.reserve(capacity);

    std::mutex mutex;
    std::condition_variable wake;
    std::size_t under_way = 0; // rows in pieces being tracked
    int waiting = 0;
    bool stop = false;
    const std::size_t team = static_cast<std::size_t>(std::max(threads, 1));

    auto worker = [&]() {
        alignas(64) double rows[9 * BATCH_LANES];
        unsigned slot_of[BATCH_LANES];
        bool fresh[BATCH_LANES];
        unsigned char state[BATCH_LANES]; // 0 goes on, 1 finished, 2 failed
        std::exception_ptr failure[BATCH_LANES];
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (stop || source.halted())
                break;
            // A fair share of the rows about, so that every thread has lanes to track, in whole groups
            // of LANE_GROUP: a batch costs the same per element up to a group's lanes (the tracker pads
            // its lanes to whole SIMD registers).
            const std::size_t about = middle.size() + last.size() + under_way + source.waiting();
            const std::size_t share = (about + team - 1) / team;
            const unsigned lanes = static_cast<unsigned>(
                std::min<std::size_t>((share + LANE_GROUP - 1) / LANE_GROUP * LANE_GROUP, BATCH_LANES));
            // The rows furthest behind first: those not yet started, then those of their stretch;
            // else the queue whose first row is further behind. So the rows of a call move on
            // together, every piece is full to the end, and none trails the others when it ends.
            unsigned m = 0;
            bool is_last = fresh_last;
            std::size_t id = 0;
            for (; m < lanes && !free_slots.empty() && source.next(id); ++m) {
                slot_of[m] = free_slots.back();
                free_slots.pop_back();
                slots[slot_of[m]].id = id;
                slots[slot_of[m]].done = 0;
                fresh[m] = true;
            }
            if (m == 0 && (last.size() > 0 || middle.size() > 0))
                is_last = middle.size() == 0 ||
                          (last.size() > 0 && slots[last.heap.front()].done <= slots[middle.heap.front()].done);
            for (Queue& from = is_last ? last : middle; m < lanes && from.size() > 0; ++m) {
                slot_of[m] = from.pop();
                fresh[m] = false;
            }
            // Rows the source may need (speculative ones) come after every row that is due, never into
            // a final piece of rows that have turns behind them, and only into the lanes of the groups
            // of SPARE_GROUP lanes that the piece runs anyway: they take no thread's time from the
            // rows that are due.
            if constexpr (has_spare) {
                const unsigned groups = (std::max(m, 1u) + SPARE_GROUP - 1) / SPARE_GROUP;
                const unsigned fill = std::min(groups * SPARE_GROUP, BATCH_LANES);
                for (; m < fill && (!is_last || fresh_last) && !free_slots.empty() && source.next_spare(id);
                     ++m) {
                    slot_of[m] = free_slots.back();
                    free_slots.pop_back();
                    slots[slot_of[m]].id = id;
                    slots[slot_of[m]].done = 0;
                    fresh[m] = true;
                }
            }
            if (m == 0) {
                if (under_way == 0 && source.waiting() == 0)
                    break; // nothing left to track, and nothing can come
                // Every row about is being tracked: wait for a piece to end, polling the host.
                ++waiting;
                wake.wait_for(lock, std::chrono::milliseconds(1));
                --waiting;
                lock.unlock();
                interrupt::poll();
                const bool stopped = interrupt::stop_requested();
                lock.lock();
                if (stopped)
                    stop = true;
                continue;
            }
            under_way += m;
            lock.unlock();

            // Start the new rows; those the source finished itself do not ride.
            unsigned live = 0;
            unsigned ride[BATCH_LANES];
            bool interrupted = false;
            for (unsigned i = 0; i < m; ++i) {
                Slot& s = slots[slot_of[i]];
                state[i] = 0;
                if (fresh[i]) {
                    try {
                        if (!source.start(s.id, s.row))
                            state[i] = 1;
                    } catch (const Interrupted&) {
                        interrupted = true;
                        state[i] = 1;
                    } catch (...) {
                        state[i] = 2;
                        failure[i] = std::current_exception();
                    }
                }
                if (state[i] == 0) {
                    std::copy_n(s.row, 9, rows + 9 * live);
                    ride[live++] = i;
                }
            }
            const unsigned done = live > 0 ? slots[slot_of[ride[0]]].done : 0;
            const bool final_piece = is_last;
            const unsigned k = final_piece ? turns - done : chunk;
            const unsigned to = final_piece ? course.end : course.turn_end;
            // The n rows at r (those of ride[0 ...]) through the k turns of the piece, the loss turn
            // counted from the piece's first turn.
            auto track_piece = [&](double* r, unsigned n, const unsigned* riders) {
                if constexpr (!staggered) {
                    (void)riders;
                    track(r, n, course.start, to, 1u, k);
                } else {
                    // A fresh row begins its first turn at its entry, a row of the final piece ends its
                    // last turn at its exit; the turns between are whole.
                    unsigned first[BATCH_LANES], last[BATCH_LANES];
                    for (unsigned j = 0; j < n; ++j) {
                        const std::size_t id = slots[slot_of[riders[j]]].id;
                        first[j] = fresh[riders[j]] ? source.entry(id) : course.start;
                        last[j] = final_piece && k == 1 ? source.exit(id) : course.turn_end;
                        // A row that arrives lost is marked at its first position, as alone.
                        if (r[9 * j + LOSS] != 0.0)
                            track(r + 9 * j, 1u, first[j], first[j], 1u, 1u);
                    }
                    track_staggered_turn(track, r, n, first, last, 1u);
                    if (k == 1)
                        return;
                    // The rows still under way go on together: whole turns, then (in the final piece)
                    // the last turn to each row's exit.
                    alignas(64) double going[9 * BATCH_LANES];
                    unsigned from[BATCH_LANES];
                    unsigned g = 0;
                    for (unsigned j = 0; j < n; ++j)
                        if (r[9 * j + LOSS] == 0.0) {
                            std::copy_n(r + 9 * j, 9, going + 9 * g);
                            first[g] = course.start;
                            last[g] = source.exit(slots[slot_of[riders[j]]].id);
                            from[g++] = j;
                        }
                    if (g == 0)
                        return;
                    const unsigned whole = final_piece ? k - 2 : k - 1;
                    if (whole > 0)
                        track(going, g, course.start, course.turn_end, 2u, 1u + whole);
                    if (final_piece)
                        track_staggered_turn(track, going, g, first, last, k);
                    for (unsigned j = 0; j < g; ++j)
                        std::copy_n(going + 9 * j, 9, r + 9 * from[j]);
                }
            };
            if (live > 0 && !interrupted) {
                try {
                    track_piece(rows, live, ride);
                } catch (const Interrupted&) {
                    interrupted = true;
                } catch (...) {
                    // Which row threw: each again alone, from where the piece began.
                    for (unsigned j = 0; j < live && !interrupted; ++j) {
                        double* r = rows + 9 * j;
                        std::copy_n(slots[slot_of[ride[j]]].row, 9, r);
                        try {
                            track_piece(r, 1u, ride + j);
                        } catch (const Interrupted&) {
                            interrupted = true;
                        } catch (...) {
                            state[ride[j]] = 2;
                            failure[ride[j]] = std::current_exception();
                        }
                    }
                }
            }
            if (interrupted) {
                lock.lock();
                under_way -= m;
                stop = true;
                wake.notify_all();
                break;
            }
            // Back into the slots: the loss turn in the course's numbers; survivors of the last
            // piece complete their course.
            for (unsigned j = 0; j < live; ++j) {
                const unsigned i = ride[j];
                if (state[i] != 0)
                    continue;
                Slot& s = slots[slot_of[i]];
                const double* r = rows + 9 * j;
                std::copy_n(r, 9, s.row);
                if (r[LOSS] != 0.0) {
                    s.row[LOSSTURN] = (r[LOSSTURN] - 1.0) + static_cast<double>(course.turn0 + s.done);
                    state[i] = 1;
                } else if (final_piece) {
                    s.row[LOSSTURN] = static_cast<double>(course.turn1) + 1.0;
                    s.row[LOSSPOS] = -1.0;
                    state[i] = 1;
                    try {
                        source.complete(s.id, s.row);
                    } catch (const Interrupted&) {
                        interrupted = true;
                    } catch (...) {
                        state[i] = 2;
                        failure[i] = std::current_exception();
                    }
                } else {
                    s.done += k;
                }
            }
            lock.lock();
            under_way -= m;
            for (unsigned i = 0; i < m; ++i) {
                const unsigned si = slot_of[i];
                Slot& s = slots[si];
                if (state[i] == 0) {
                    if (source_drops && !wanted(s.id)) {
                        free_slots.push_back(si); // a row the source no longer needs leaves
                        continue;
                    }
                    (turns - s.done <= chunk ? last : middle).push(si);
                    continue;
                }
                if (state[i] == 1)
                    source.finish(s.id, s.row);
                else
                    source.fail(s.id, failure[i]);
                failure[i] = nullptr;
                free_slots.push_back(si);
            }
            if (interrupted)
                stop = true;
            if (waiting > 0 || stop)
                wake.notify_all();
        }
        wake.notify_all();
    };

    parallel_for(static_cast<int>(team), static_cast<long>(team), [&](long) {
        try {
            worker();
        } catch (...) { // the source's own storage (a printout): the other threads must not wait for it
            const std::lock_guard<std::mutex> lock(mutex);
            stop = true;
            wake.notify_all();
            throw;
        }
    });
}

} // namespace zolvex
