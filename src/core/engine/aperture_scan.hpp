#pragma once
/// Internal pieces shared by the two aperture scans of CppCorvane (dynamic aperture and off-momentum
/// aperture): the request checks, the beam sizes, the search radius and steps, the thread count, the
/// parallel course of the descents, the momentum table and the combination of the off-momentum radii.
/// Not part of the public interface; exposed in a header so that the native tests can check them
/// directly.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/console.hpp"
#include "engine/parallel_loop.hpp"
#include "engine/shared_batches.hpp"

namespace zolvex::aperture {

/// Number of surviving amplitudes in a row that ends the descent of one search line.
inline constexpr unsigned SURVIVORS_TO_STOP = 5;
/// Vertical offset (m) of every trial particle, so that it is never exactly on the midplane.
inline constexpr double Y_OFFSET = 1e-8;
/// A cap of the off-momentum combination closes once a radius falls below this (in sigma).
inline constexpr double CLOSED_RADIUS = 1e-6;

/// Refuses a turn count that is below 2 or does not fit the tracking's unsigned turn numbers.
inline void check_track_turns(std::uint64_t track_turns) {
    if (track_turns < 2)
        throw std::invalid_argument("track_turns should be no less than 2!");
    if (track_turns > UINT_MAX)
        throw std::invalid_argument("track_turns should be no more than 4294967295!");
}

/// Refuses a line count beyond the rows of the work storage (one particle row per search line).
inline void check_track_lines_storage(std::uint64_t track_lines) {
    if (track_lines > INT_MAX)
        throw std::invalid_argument("track_lines is too large for the work storage!");
}

/// Beam sizes (m) at the start from the horizontal emittance shared between the planes by the coupling
/// ratio kappa: sigma_x = sqrt(emitx) sqrt(beta_x / (1 + kappa)), sigma_y = sqrt(emitx) sqrt(kappa
/// beta_y / (1 + kappa)).
struct BeamSizes {
    double x, y;
};
inline BeamSizes beam_sizes(double emitx, double kappa, double beta_x0, double beta_y0) {
    return {std::sqrt(emitx) * std::sqrt(beta_x0 / (1.0 + kappa)),
            std::sqrt(emitx) * std::sqrt(kappa * beta_y0 / (1.0 + kappa))};
}

/// The trial amplitudes of a descent from `g` in steps of `step`: a[0] = g, a[k + 1] = a[k] - step by
/// repeated subtraction (the rounding of a sequential descent), every a[k] >= 0, followed by the first
/// negative value (the radius after a loss at the last amplitude).
inline std::vector<double> descent_amplitudes(double g, double step) {
    std::vector<double> a;
    double v = g;
    for (; v >= 0.0; v -= step)
        a.push_back(v);
    a.push_back(v);
    return a;
}

/// The printer of a scan without printout (run_descents takes a null pointer to it).
struct NoPrintout {
    void operator()(std::string&, std::size_t, double, double, bool) const {}
};

/// Rows under way up to which a scan on `threads` threads starts speculative trials: SPARE_GROUP
/// lanes a thread, which a thread tracks at little more than the cost of one group. On one thread the
/// scan tracks no speculative trial.
inline std::size_t speculation_budget(int threads) {
    return threads > 1 ? static_cast<std::size_t>(threads) * SPARE_GROUP : 0;
}

/// The descents of `lines` search lines, tracked in parallel with the results of one descent after
/// the other. Line d tries the amplitudes a[0], a[1], ... (descent_amplitudes) and stops after
/// SURVIVORS_TO_STOP survivors in a row or after the last amplitude; its radius is a[0] until a
/// trial k is lost, then a[k + 1] (one step below the lowest lost amplitude).
///
/// A line's next trials are known to be needed before the earlier ones are decided: with s
/// survivors in a row so far, the descent needs at least the next 5 - s trials whatever they give,
/// and every trial whose result is known extends that window (a loss opens the next five). The
/// needed trials of every line, lowest line first, ride shared batches along `course`
/// (track_shared_batches): trials of different lines track side by side, a trial lost early leaves
/// its lane to the next needed one at the end of its piece, and a line's results are read in trial
/// order exactly as the sequential descent reads them.
///
/// On more than one thread a line also tracks the trials it may need next (speculative trials): those
/// it would need if its last undecided trial were lost, so that a descent through many lost
/// amplitudes, or one whose trial is lost late, does not wait for each result before it starts the
/// next ones. They start only when no needed trial waits and while fewer rows than
/// speculation_budget(threads) are under way; one that is no longer among them (its line moved on)
/// leaves at the end of its piece, and is tracked again from the start should the line need it after
/// all. A trial's result does not depend on when or beside which
/// others it is tracked, and only the results the sequential descent reads are read: the radii and
/// the printout depend neither on the thread count nor on the packing, and on one thread exactly the
/// trials of the sequential descent are tracked.
///
/// `start(line, amplitude, row)` fills the trial particle's row (9 doubles); `track` tracks rows as
/// one batch (BatchTracker::track); a trial is lost when its row ends with LOSS != 0. With `print`,
/// `print(text, line, next_amplitude, radius, survived)` appends the line of text of each trial as it
/// is read; the texts are written to standard output line after line in line order, each as soon as
/// its line and all lines before it are done, so the output is the same for any thread count.
///
/// A trial that throws ends the scan when its line reaches it: no further trial starts, and the
/// exception of the lowest such line is rethrown; a stop request ends the scan with `Interrupted`.
template <class Start, class Track, class Print>
void run_descents(int threads, std::size_t lines, const std::vector<double>& amplitudes,
                  const SharedCourse& course, const Start& start, const Track& track, const Print* print,
                  double* radii) {
    const std::size_t K = amplitudes.size() - 1; // trials per line at most
    if (lines == 0 || K == 0) {
        for (std::size_t d = 0; d < lines; ++d)
            radii[d] = amplitudes[0];
        return;
    }
    enum : unsigned char { OPEN = 0, FLYING = 1, SURVIVED = 2, LOST = 3, FAILED = 4 };
    struct Line {
        std::size_t consumed = 0; ///< trials read in order
        std::size_t needed = 0;   ///< trials certainly needed (0 ... needed - 1)
        std::size_t horizon = 0;  ///< trials that may be needed (needed ... horizon - 1 speculative)
        std::size_t open_needed = 0, open_spare = 0; ///< of those, not under way and undecided
        unsigned survivors = 0;
        double radius = 0.0;
        bool done = false, queued = false;
        bool failed = false;              ///< the descent read a trial that threw
        std::size_t failed_at = SIZE_MAX; ///< lowest trial that threw
        std::exception_ptr failure;       ///< its exception
    };
    // The scan's state, read and changed with the scheduling lock of track_shared_batches held.
    struct Descents {
        const std::vector<double>& amplitudes;
        std::size_t lines, K, budget;
        const Start& start_row;
        const Print* print;
        std::vector<Line> state;
        std::vector<unsigned char> trial; // OPEN, FLYING or its result, line after line
        std::vector<std::size_t> ready;   // min-heap of the lines with a needed trial not yet started
        std::vector<std::string> texts;
        std::size_t open, printed = 0, unstarted = 0, spare = 0, flying = 0, spare_cursor = 0;
        bool stop = false;

        std::size_t capacity() const { return lines * std::min<std::size_t>(K, SURVIVORS_TO_STOP) + budget; }
        std::size_t spare_room() const { return flying < budget ? std::min(spare, budget - flying) : 0; }
        std::size_t waiting() const { return stop ? 0 : unstarted; }
        bool halted() const { return stop || open == 0; }
        // The lowest trial of line d in [from, to) that is neither under way nor decided.
        std::size_t first_open(std::size_t d, std::size_t from, std::size_t to) const {
            const unsigned char* t = &trial[d * K];
            while (from < to && t[from] != OPEN)
                ++from;
            return from;
        }
        void issue(std::size_t d, std::size_t k, std::size_t& id) {
            trial[d * K + k] = FLYING;
            ++flying;
            id = d * K + k;
            recount(d);
        }
        bool next(std::size_t& id) {
            const std::greater<std::size_t> lowest_first;
            while (!stop && !ready.empty()) {
                const std::size_t d = ready.front();
                Line& L = state[d];
                if (L.done || L.open_needed == 0) {
                    L.queued = false;
                    std::pop_heap(ready.begin(), ready.end(), lowest_first);
                    ready.pop_back();
                    continue;
                }
                issue(d, first_open(d, L.consumed, L.needed), id);
                return true;
            }
            return false;
        }
        // A speculative trial, the lines taken in turn: only when no needed trial waits.
        bool next_spare(std::size_t& id) {
            if (stop || unstarted > 0 || spare_room() == 0)
                return false;
            for (std::size_t n = 0; n < lines; ++n) {
                const std::size_t d = spare_cursor;
                spare_cursor = (spare_cursor + 1) % lines;
                const Line& L = state[d];
                if (!L.done && L.open_spare > 0) {
                    issue(d, first_open(d, L.needed, L.horizon), id);
                    return true;
                }
            }
            return false;
        }
        bool start(std::size_t id, double* row) const {
            start_row(id / K, amplitudes[id % K], row);
            return true;
        }
        void complete(std::size_t, double*) const {}
        bool wanted(std::size_t id) {
            const std::size_t d = id / K, k = id % K;
            const Line& L = state[d];
            if (!L.done && k < L.horizon)
                return true;
            trial[id] = OPEN; // tracked again from the start if the line needs it after all
            --flying;
            recount(d);
            return false;
        }
        void finish(std::size_t id, const double* row) {
            trial[id] = row[LOSS] != 0.0 ? LOST : SURVIVED;
            --flying;
            advance(id / K);
        }
        void fail(std::size_t id, std::exception_ptr e) {
            Line& L = state[id / K];
            trial[id] = FAILED;
            --flying;
            if (id % K < L.failed_at) { // a line is read in trial order: its lowest failure
                L.failed_at = id % K;
                L.failure = e;
            }
            advance(id / K);
        }
        // The earliest stop of line d from trial k with `run` survivors in a row before it, every
        // trial not yet decided counted as a survivor.
        std::size_t earliest_stop(std::size_t d, std::size_t k, unsigned run) const {
            const unsigned char* t = &trial[d * K];
            while (k < K && run < SURVIVORS_TO_STOP)
                run = t[k++] == LOST ? 0 : run + 1;
            return k;
        }
        // The window of line d after a change: the trials it needs, those it may need, and how many
        // of them wait for a start.
        void recount(std::size_t d) {
            Line& L = state[d];
            unstarted -= L.open_needed;
            spare -= L.open_spare;
            L.open_needed = L.open_spare = 0;
            if (L.done)
                return;
            L.needed = earliest_stop(d, L.consumed, L.survivors);
            L.horizon = L.needed;
            const unsigned char* t = &trial[d * K];
            if (budget > 0) {
                // Were its last undecided trial lost, the line would need the trials up to the
                // earliest stop after it.
                std::size_t u = L.needed;
                while (u > L.consumed && (t[u - 1] == SURVIVED || t[u - 1] == LOST))
                    --u;
                if (u > L.consumed)
                    L.horizon = std::max(L.needed, earliest_stop(d, u, 0));
            }
            for (std::size_t k = L.consumed; k < L.horizon; ++k)
                if (t[k] == OPEN)
                    ++(k < L.needed ? L.open_needed : L.open_spare);
            unstarted += L.open_needed;
            spare += L.open_spare;
            if (L.open_needed > 0 && !L.queued) {
                L.queued = true;
                ready.push_back(d);
                std::push_heap(ready.begin(), ready.end(), std::greater<std::size_t>());
            }
        }
        // Reads the known results of line d in trial order.
        void advance(std::size_t d) {
            Line& L = state[d];
            if (L.done) { // a trial beyond a failure that ended the line, or beyond its stop
                return;
            }
            const unsigned char* t = &trial[d * K];
            while (!L.done && L.consumed < K &&
                   (t[L.consumed] == SURVIVED || t[L.consumed] == LOST || t[L.consumed] == FAILED)) {
                const std::size_t k = L.consumed;
                if (t[k] == FAILED) {
                    L.done = L.failed = true;
                    stop = true;
                    break;
                }
                ++L.consumed;
                const bool survived = t[k] == SURVIVED;
                if (survived) {
                    ++L.survivors;
                } else {
                    L.survivors = 0;
                    L.radius = amplitudes[k + 1];
                }
                if (print)
                    (*print)(texts[d], d, amplitudes[k + 1], L.radius, survived);
                if (L.survivors >= SURVIVORS_TO_STOP || L.consumed == K)
                    L.done = true;
            }
            recount(d);
            if (L.done) {
                --open;
                if (print)
                    for (; printed < lines && state[printed].done; ++printed) {
                        console::text(texts[printed]);
                        std::string().swap(texts[printed]);
                    }
            }
        }
    };
    Descents scan{amplitudes,
                  lines,
                  K,
                  speculation_budget(threads),
                  start,
                  print,
                  std::vector<Line>(lines),
                  std::vector<unsigned char>(lines * K, OPEN),
                  {},
                  std::vector<std::string>(print ? lines : 0),
                  lines};
    scan.ready.reserve(lines);
    for (std::size_t d = 0; d < lines; ++d) {
        scan.state[d].radius = amplitudes[0];
        scan.recount(d);
    }
    // No more threads than trials the lines can ever need.
    const std::size_t team = std::min(static_cast<std::size_t>(std::max(threads, 1)), lines * K);
    track_shared_batches(static_cast<int>(team), course, scan, track);
    for (std::size_t d = 0; d < lines; ++d)
        if (scan.state[d].failed) // the lowest trial that threw is the one it read
            std::rethrow_exception(scan.state[d].failure);
    for (std::size_t d = 0; d < lines; ++d)
        radii[d] = scan.state[d].radius;
}

/// Largest trial amplitude G in beam sizes: `max_da_range` clamped to [10, 500].
inline double search_radius_limit(std::uint32_t max_da_range) {
    return static_cast<double>(std::clamp<std::uint32_t>(max_da_range, 10u, 500u));
}

/// Amplitude step of the dynamic-aperture descent: G / 50.
inline double dynamic_aperture_step(double g) {
    return g / 50.0;
}

/// Amplitude step of the off-momentum descent: G / 50, never below 1 sigma.
inline double off_momentum_step(double g) {
    return std::max(1.0, g / 50.0);
}

/// Team size of an aperture scan's parallel region for the status field `npara`: npara, 1 for 0. A
/// request above twice the processor count prints the warning line (whatever the print flag says) and
/// runs on 2 * processors - 1 threads. The processor count, not OpenMP's adjustable default, sets the
/// limit; the scan's loop never starts more threads than it has trials to track (parallel_for).
inline int scan_threads(std::uint64_t npara) {
    const std::uint64_t procs = static_cast<std::uint64_t>(processor_count());
    if (npara > 2 * procs) {
        console::line("Warning: Parallel number is too big, npara=", npara);
        return static_cast<int>(2 * procs - 1);
    }
    return npara == 0 ? 1 : static_cast<int>(npara);
}

/// Population standard deviation from the sums of n values and of their squares. Rounding can make
/// mean(r^2) - mean(r)^2 slightly negative when the values are (nearly) equal; the variance is then 0,
/// not a NaN.
inline double population_spread(double sum, double sum_sq, double n) {
    const double mean = sum / n;
    const double variance = sum_sq / n - mean * mean;
    return variance > 0.0 ? std::sqrt(variance) : 0.0;
}

/// Momentum deviations of the off-momentum scan, 2c + 1 values into `dp`: dp[0] = 0, then for
/// j = 1 ... c the pair dp[2j-1] = -sin(j pi / 2c) rf_dp, dp[2j] = +sin(j pi / 2c) rf_dp. The sine
/// spacing is denser near the edges of the RF acceptance, which the last pair reaches.
inline void off_momentum_table(std::size_t c, double rf_dp, double* dp) {
    dp[0] = 0.0;
    for (std::size_t j = 1; j <= c; ++j) {
        const double s = std::sin(static_cast<double>(j) * std::numbers::pi / static_cast<double>(2 * c));
        dp[2 * j - 1] = -s * rf_dp;
        dp[2 * j] = s * rf_dp;
    }
}

/// Sum of the off-momentum radii r[0 ... 2c] (layout of off_momentum_table) with the one-sided caps:
/// once a radius on one side falls below CLOSED_RADIUS, every larger deviation on that side counts at
/// most 0. Returns the sum; `asymmetry_sum` receives the sum over j of (positive - negative)^2.
inline double combine_off_momentum_radii(const double* r, std::size_t c, double* asymmetry_sum) {
    double positive_cap = 1e10, negative_cap = 1e10;
    double sum = r[0], asym = 0.0;
    for (std::size_t j = 1; j <= c; ++j) {
        const double neg = std::min(r[2 * j - 1], negative_cap);
        const double pos = std::min(r[2 * j], positive_cap);
        if (neg < CLOSED_RADIUS)
            negative_cap = 0.0;
        if (pos < CLOSED_RADIUS)
            positive_cap = 0.0;
        sum += neg + pos;
        asym += (pos - neg) * (pos - neg);
    }
    if (asymmetry_sum)
        *asymmetry_sum = asym;
    return sum;
}

} // namespace zolvex::aperture
