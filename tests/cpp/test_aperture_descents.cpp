// The parallel course of the aperture descents (aperture::run_descents) on survival tables given by
// hand and drawn at random: the radii of a sequential descent for any thread count, with speculative
// trials on more than one thread and exactly the trials of the sequential descent (each once) on one,
// the printout in line order, failures of trials that the descent reads and of trials it never needs; and the
// thread counts of the parallel loop when another library has lowered OpenMP's default, with the default
// count that follows OMP_NUM_THREADS and the work of a call.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/aperture_scan.hpp"
#include "engine/parallel_loop.hpp"
#include "tracking_fixtures.hpp"

namespace zolvex {
namespace {

using testing::descent_grid;
using testing::reference_radius;

/// Survival tables: row d is line d, character k the outcome of trial k ('S' survives, 'L' lost).
struct Table {
    std::vector<std::string> lines;
};

/// The trials a sequential descent tracks on line `pattern`: 0 ... stop - 1.
std::size_t sequential_stop(const std::string& pattern, std::size_t trials) {
    unsigned run = 0;
    for (std::size_t k = 0; k < trials; ++k) {
        run = pattern[k] == 'S' ? run + 1 : 0;
        if (run == aperture::SURVIVORS_TO_STOP)
            return k + 1;
    }
    return trials;
}

/// A random table of `n` lines of `trials` outcomes: each line loses its trials above a random
/// boundary, survives below it, with a few lost trials among the survivors and survivors among the
/// lost ones (islands), from a fixed linear congruential sequence.
Table random_table(std::size_t n, std::size_t trials, std::uint64_t seed) {
    auto next = [&seed] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(seed >> 11) / 9007199254740992.0;
    };
    Table t;
    for (std::size_t d = 0; d < n; ++d) {
        const auto boundary = static_cast<std::size_t>(next() * static_cast<double>(trials));
        std::string p(trials, 'L');
        for (std::size_t k = 0; k < trials; ++k) {
            const bool above = k < boundary;
            p[k] = (above ? next() < 0.15 : next() > 0.1) ? 'S' : 'L';
        }
        t.lines.push_back(p);
    }
    return t;
}

/// The course of the trials: one turn (a trial rides one piece), or three turns in pieces of one
/// (a survivor rides three pieces, and a speculative trial its line has moved past leaves after one).
enum class Pieces { ONE, THREE };

/// The descents with trials given by `trial(line, amplitude, row)` (true: lost), asked once each time
/// a trial starts, in its first piece (a lost trial is lost there): the rows carry their line and
/// amplitude, and Z counts the pieces a row has ridden.
template <class Trial, class Print>
void descend(int threads, std::size_t lines, const std::vector<double>& amplitudes, const Trial& trial,
             const Print* print, double* radii, Pieces pieces = Pieces::ONE) {
    const SharedCourse course =
        pieces == Pieces::ONE ? SharedCourse{0, 0, 0, 1, 1, 1} : SharedCourse{0, 0, 0, 1, 3, 1};
    auto start = [](std::size_t d, double a, double* row) {
        std::fill_n(row, 9, 0.0);
        row[X] = static_cast<double>(d);
        row[PX] = a;
    };
    auto track = [&](double* rows, unsigned n, unsigned, unsigned, unsigned, unsigned) {
        for (unsigned i = 0; i < n; ++i) {
            double* r = rows + 9 * i;
            double scratch[9] = {};
            if (r[Z]++ == 0.0)
                r[LOSS] = trial(static_cast<std::size_t>(r[X]), r[PX], scratch) ? 1.0 : 0.0;
            r[LOSSTURN] = 1.0;
            r[LOSSPOS] = r[LOSS] != 0.0 ? 0.0 : -1.0;
        }
    };
    aperture::run_descents(threads, lines, amplitudes, course, start, track, print, radii);
}

/// Runs the descents of `table` on `threads` threads over the amplitudes of G = 20, step 0.4; each
/// trial waits a few microseconds (more for survivors, as in tracking) so that the threads interleave.
/// Returns the radii; `tracked` counts the calls per (line, trial).
std::vector<double> run_table(const Table& table, int threads, std::vector<std::atomic<int>>& tracked,
                              std::string* printout = nullptr, Pieces pieces = Pieces::ONE) {
    const std::vector<double> amplitudes = aperture::descent_amplitudes(20.0, 0.4);
    const std::size_t K = amplitudes.size() - 1;
    const std::size_t n = table.lines.size();
    for (auto& c : tracked)
        c = 0;
    std::vector<double> radii(n, -1.0);
    auto trial = [&](std::size_t d, double a, double* row) {
        const auto k = static_cast<std::size_t>(std::lround((20.0 - a) / 0.4));
        EXPECT_EQ(amplitudes[k], a);
        ++tracked[d * K + k];
        row[0] = a;
        const bool lost = table.lines[d][k] == 'L';
        std::this_thread::sleep_for(std::chrono::microseconds(lost ? 5 : 30));
        return lost;
    };
    auto print = [](std::string& text, std::size_t d, double a, double radius, bool survived) {
        text += std::to_string(d) + ": " + std::to_string(a) + "," + std::to_string(radius) +
                (survived ? " S\n" : " L\n");
    };
    if (printout) {
        ::testing::internal::CaptureStdout();
        descend(threads, n, amplitudes, trial, &print, radii.data(), pieces);
        *printout = ::testing::internal::GetCapturedStdout();
    } else {
        descend(threads, n, amplitudes, trial, static_cast<decltype(&print)>(nullptr), radii.data(), pieces);
    }
    return radii;
}

TEST(ApertureDescents, AmplitudesAreTheSequentialSubtractionsAndTheFirstNegativeValue) {
    for (const auto& [g, step] : {std::pair{20.0, 0.4}, std::pair{10.0, 0.2}, std::pair{37.0, 0.74},
                                  std::pair{500.0, 10.0}, std::pair{10.0, 1.0}}) {
        SCOPED_TRACE(g);
        const std::vector<double> a = aperture::descent_amplitudes(g, step);
        const std::vector<double> grid = descent_grid(g, step);
        ASSERT_EQ(a.size(), grid.size() + 1);
        for (std::size_t k = 0; k < grid.size(); ++k)
            EXPECT_EQ(a[k], grid[k]);
        EXPECT_LT(a.back(), 0.0);
        EXPECT_EQ(a.back(), grid.back() - step);
    }
}

TEST(ApertureDescents, RadiiAreThoseOfTheSequentialDescentAndOneThreadTracksOnlyItsTrials) {
    const std::size_t K = descent_grid(20.0, 0.4).size();
    struct Case {
        const char* name;
        Table table;
    };
    std::vector<Case> cases;
    {
        Table hand;
        hand.lines = {std::string(K, 'S'),                                   // the first five survive
                      std::string(K, 'L'),                                   // everything is lost
                      std::string(K - 1, 'L') + "S",                         // only the last survives
                      std::string(7, 'L') + "SSSSL" + std::string(K - 12, 'S'), // an island of four
                      "SL" + std::string(K - 2, 'L')};
        std::string alternating(K, 'L');
        for (std::size_t k = 0; k < K; k += 2)
            alternating[k] = 'S'; // never five in a row: the radius is below the lowest lost amplitude
        hand.lines.push_back(alternating);
        cases.push_back({"by hand", hand});
    }
    cases.push_back({"random, 11 lines", random_table(11, K, 1)});
    cases.push_back({"random, 3 lines", random_table(3, K, 2)});
    cases.push_back({"random, 40 lines", random_table(40, K, 3)});

    const std::vector<double> grid = descent_grid(20.0, 0.4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t n = c.table.lines.size();
        std::vector<std::atomic<int>> tracked(n * K);
        for (const Pieces pieces : {Pieces::ONE, Pieces::THREE})
            for (int threads : {1, 2, 3, 8, 16}) {
                SCOPED_TRACE(::testing::Message()
                             << threads << " threads, pieces " << static_cast<int>(pieces));
                const std::vector<double> radii = run_table(c.table, threads, tracked, nullptr, pieces);
                for (std::size_t d = 0; d < n; ++d) {
                    std::vector<bool> survives;
                    for (char o : c.table.lines[d])
                        survives.push_back(o == 'S');
                    EXPECT_EQ(radii[d], reference_radius(grid, survives, 0.4)) << "line " << d;
                    // Every trial the sequential descent reads; on more threads also trials it may need
                    // next (speculative): never one beyond where the descent would stop had it lost a
                    // trial before its stop; on one thread only its own, each once.
                    const std::string& line = c.table.lines[d];
                    const std::size_t stop = sequential_stop(line, K);
                    std::size_t reach = stop;
                    for (std::size_t u = 0; u <= stop && u < K; ++u)
                        reach = std::max(reach, u + sequential_stop(line.substr(u), K - u));
                    for (std::size_t k = 0; k < K; ++k) {
                        const int count = tracked[d * K + k].load();
                        if (threads == 1)
                            EXPECT_EQ(count, k < stop ? 1 : 0) << "line " << d << ", trial " << k;
                        else if (k < stop)
                            EXPECT_GE(count, 1) << "line " << d << ", trial " << k;
                        else if (k >= reach)
                            EXPECT_EQ(count, 0) << "line " << d << ", trial " << k << " beyond " << reach;
                    }
                }
            }
    }
}

TEST(ApertureDescents, PrintoutComesLineAfterLineInLineOrderForAnyThreadCount) {
    const std::size_t K = descent_grid(20.0, 0.4).size();
    const Table table = random_table(9, K, 4);
    std::vector<std::atomic<int>> tracked(table.lines.size() * K);
    std::string serial;
    run_table(table, 1, tracked, &serial);
    // Every line's trials in trial order, the lines one after the other.
    std::size_t line = 0;
    for (std::size_t pos = 0; pos < serial.size(); pos = serial.find('\n', pos) + 1) {
        const std::size_t d = std::stoul(serial.substr(pos));
        EXPECT_GE(d, line);
        line = d;
    }
    EXPECT_EQ(line, table.lines.size() - 1);
    for (int threads : {2, 8}) {
        std::string out;
        run_table(table, threads, tracked, &out);
        EXPECT_EQ(out, serial) << threads << " threads";
    }
}

TEST(ApertureDescents, AFailureEndsTheScanOnlyWhenItsLineReadsIt) {
    const std::vector<double> amplitudes = aperture::descent_amplitudes(10.0, 1.0);
    std::vector<double> radii(4, 0.0);
    // Every trial survives: each line needs trials 0 ... 4. Trials 5 (the first after the stop, which
    // a speculative descent may track) and 7 of line 1 are never needed.
    auto beyond = [](std::size_t d, double a, double*) {
        if (d == 1 && (a == 5.0 || a == 3.0))
            throw std::runtime_error("never needed");
        return false;
    };
    const aperture::NoPrintout* quiet = nullptr;
    for (int threads : {1, 4}) {
        EXPECT_NO_THROW(descend(threads, 4, amplitudes, beyond, quiet, radii.data()));
        for (double r : radii)
            EXPECT_EQ(r, 10.0);
    }
    // A line alone on four threads: its five needed trials leave room in the first piece, which its
    // next trials fill; the one after the stop throws, unread.
    auto after_stop = [](std::size_t, double a, double*) {
        if (a == 5.0)
            throw std::runtime_error("never needed");
        return false;
    };
    for (int threads : {1, 4}) {
        EXPECT_NO_THROW(descend(threads, 1, amplitudes, after_stop, quiet, radii.data())) << threads;
        EXPECT_EQ(radii[0], 10.0);
    }
    // Trial 2 of lines 1 and 3 throws: one thread reads line 1 first; any team rethrows one of the two.
    auto failing = [](std::size_t d, double a, double*) {
        if ((d == 1 || d == 3) && a == 8.0)
            throw std::runtime_error("line " + std::to_string(d));
        return false;
    };
    for (int threads : {1, 4}) {
        radii.assign(4, -5.0);
        try {
            descend(threads, 4, amplitudes, failing, quiet, radii.data());
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            if (threads == 1)
                EXPECT_STREQ(e.what(), "line 1");
            else
                EXPECT_TRUE(std::string(e.what()) == "line 1" || std::string(e.what()) == "line 3")
                    << e.what();
        }
        for (double r : radii)
            EXPECT_EQ(r, -5.0); // no radius is written
    }
}

// ---------------------------------------------------------------- thread counts

/// Lowers OpenMP's default thread count for the lifetime of the object, as another library of the
/// process may do.
struct LoweredOpenMPDefault {
    int before = omp_get_max_threads();
    LoweredOpenMPDefault() { omp_set_num_threads(1); }
    ~LoweredOpenMPDefault() { omp_set_num_threads(before); }
};

TEST(ParallelLoopThreads, CountsFollowTheRequestTheProcessorsAndTheWorkNotOpenMPsDefault) {
    const int procs = omp_get_num_procs();
    const LoweredOpenMPDefault lowered;
    ASSERT_EQ(omp_get_max_threads(), 1);
    EXPECT_EQ(processor_count(), procs);
    struct Case {
        long long requested, items;
        int threads;
    } cases[] = {
        {8, 100, std::min(8, procs)}, {1, 100, 1},     {0, 100, 1},           {-3, 100, 1},
        {1000, 100, std::min(procs, 100)}, {8, 1, 1}, {8, 0, 1},             {8, 3, std::min(procs, 3)},
        {static_cast<long long>(INT32_MAX), 1LL << 40, procs},
    };
    for (const Case& c : cases)
        EXPECT_EQ(loop_threads(c.requested, c.items), c.threads) << c.requested << " for " << c.items;

    // The loop's team is the requested size (never more than its iterations), whatever the default.
    for (const auto& [threads, n] :
         {std::pair{2, 64L}, std::pair{4, 64L}, std::pair{4, 2L}, std::pair{1, 5L}}) {
        std::atomic<int> team{0};
        parallel_for(threads, n, [&](long) {
            int seen = team.load();
            const int size = omp_get_num_threads();
            while (size > seen && !team.compare_exchange_weak(seen, size)) {
            }
        });
        EXPECT_EQ(team.load(), std::min<long>(threads, n)) << threads << " threads, " << n << " iterations";
    }
}

/// Sets OMP_NUM_THREADS (or removes it, for null) for the lifetime of the object.
struct OmpNumThreads {
    std::optional<std::string> before;
    explicit OmpNumThreads(const char* value) {
        if (const char* v = std::getenv("OMP_NUM_THREADS"))
            before = v;
        if (value)
            setenv("OMP_NUM_THREADS", value, 1);
        else
            unsetenv("OMP_NUM_THREADS");
    }
    ~OmpNumThreads() {
        if (before)
            setenv("OMP_NUM_THREADS", before->c_str(), 1);
        else
            unsetenv("OMP_NUM_THREADS");
    }
};

TEST(ParallelLoopThreads, DefaultCountFollowsOmpNumThreadsUpToTheProcessors) {
    const int procs = omp_get_num_procs();
    const LoweredOpenMPDefault lowered; // the runtime's default says 1 whatever the variable says
    struct Case {
        const char* value;
        int threads;
    } cases[] = {
        {nullptr, procs},
        {"1", 1},
        {"2", std::min(2, procs)},
        {" 2 ", std::min(2, procs)},
        {"3,2", std::min(3, procs)},
        {"100000", procs},
        {"0", procs},
        {"-4", procs},
        {"", procs},
        {"two", procs},
        {"2x", procs},
        {"99999999999999999999", procs},
    };
    for (const Case& c : cases) {
        const OmpNumThreads env(c.value);
        EXPECT_EQ(default_thread_count(), c.threads) << "OMP_NUM_THREADS=" << (c.value ? c.value : "(unset)");
    }
}

TEST(ParallelLoopThreads, DefaultCountOfSharedBatchesFollowsTheWork) {
    // Positions of a course on a line of 67 positions (0 ... 66).
    struct Course {
        unsigned begin, end, turn0, turn1;
        double passes;
    } courses[] = {
        {0, 66, 1, 1, 67}, {10, 4, 1, 1, 62}, {5, 5, 1, 1, 1}, {5, 5, 1, 3, 135}, {0, 66, 1, 1000, 67000},
    };
    for (const Course& c : courses)
        EXPECT_EQ(course_passes(67, c.begin, c.end, c.turn0, c.turn1), c.passes)
            << c.begin << " ... " << c.end << ", turns " << c.turn0 << " ... " << c.turn1;
    // One thread per group of lanes under way and per 2**20 lane passes, at least one.
    struct Case {
        std::size_t rows;
        double passes;
        int threads;
    } cases[] = {
        {3, 3874, 1},                         // a one-turn call of a few particles on the light-source ring
        {32, 3874, 1},                        // 124 000 lane passes: less than a thread's share
        {64, 387400, 8},                      // 100 turns: 24 shares, 8 groups of lanes
        {20, 1e6, 3},                         // 19 shares, 3 groups
        {1, 1e9, 1},                          // one row is one thread's work, however long
        {1000, 67, 1},                        // many rows through one turn of a short line
        {0, 100, 1},                          // nothing to track
        {std::size_t{1} << 40, 1e9, INT_MAX}, // beyond any count of threads
    };
    for (const Case& c : cases)
        EXPECT_EQ(worth_threads(c.rows, c.passes), c.threads)
            << c.rows << " rows of " << c.passes << " passes";
}

TEST(ParallelLoopThreads, UnevenIterationsAreSharedOutOneAtATime) {
    // Iteration 0 takes 200 ms, the 40 others 2 ms each: with blocks, the thread of iteration 0 would
    // also get the 19 after it (about 240 ms); handed out one at a time, the other thread takes them.
    std::vector<int> thread_of(41, -1);
    parallel_for(2, 41, [&](long i) {
        thread_of[static_cast<std::size_t>(i)] = omp_get_thread_num();
        std::this_thread::sleep_for(std::chrono::milliseconds(i == 0 ? 200 : 2));
    });
    int with_first = 0;
    for (int t : thread_of)
        with_first += t == thread_of[0];
    EXPECT_LT(with_first, 10) << "iterations run by the thread of the long one";
}

} // namespace
} // namespace zolvex
