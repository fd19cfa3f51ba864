// Stopping long computations: the poll hook runs on the thread that opened the computation only, a
// stop reaches every thread of a parallel loop, failures keep the first one in iteration order, and
// outside any computation the checks cost nothing and never throw. Every pass of the calculation over a
// long line looks at the stop flag, so that Ctrl-C ends the calculation of a million elements at once.
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/interrupt.hpp"
#include "engine/parallel_loop.hpp"
#include "lattice_fixtures.hpp"

namespace zolvex {
namespace {

std::atomic<int> polls{0};
std::atomic<bool> wanted{false};
std::atomic<std::thread::id> polled_from{};

bool test_hook() noexcept {
    ++polls;
    polled_from = std::this_thread::get_id();
    return wanted.load();
}

class Interrupt : public ::testing::Test {
protected:
    void SetUp() override {
        polls = 0;
        wanted = false;
        interrupt::install_poll_hook(&test_hook);
    }
    void TearDown() override { interrupt::install_poll_hook(nullptr); }
};

/// Busy work of about `ms` milliseconds with a check every 100 microseconds.
void work(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        interrupt::check();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

TEST_F(Interrupt, OutsideAComputationNothingPollsOrThrows) {
    wanted = true;
    EXPECT_NO_THROW(work(120));
    EXPECT_EQ(polls.load(), 0);
    EXPECT_FALSE(interrupt::stop_requested());
}

TEST_F(Interrupt, PollsAtCoarseIntervalsAndStopsWhenTheHostAsks) {
    interrupt::Scope scope;
    EXPECT_NO_THROW(work(230));
    // At most one poll per interval (50 ms): 4 in 230 ms, never one per check.
    EXPECT_GE(polls.load(), 3);
    EXPECT_LE(polls.load(), 5);
    wanted = true;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(work(5000), Interrupted);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_TRUE(interrupt::stop_requested());
}

TEST_F(Interrupt, ANestedScopeHasItsOwnFlagAndTheOuterOneComesBack) {
    interrupt::Scope outer;
    {
        interrupt::Scope inner;
        wanted = true;
        EXPECT_THROW(work(200), Interrupted);
    }
    wanted = false;
    EXPECT_FALSE(interrupt::stop_requested());
    EXPECT_NO_THROW(work(60));
}

TEST_F(Interrupt, AStopEndsEveryThreadOfAParallelLoopAndOnlyTheOpenerPolls) {
    interrupt::Scope scope;
    const std::thread::id opener = std::this_thread::get_id();
    std::atomic<int> started{0};
    const auto start = std::chrono::steady_clock::now();
    std::thread host([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        wanted = true;
    });
    // 4 threads, 8 iterations of 2 s each: without the stop the loop would take 4 s.
    EXPECT_THROW(parallel_for(4, 8,
                              [&](long) {
                                  ++started;
                                  work(2000);
                              }),
                 Interrupted);
    host.join();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(600));
    EXPECT_LE(started.load(), 4); // the iterations not yet begun are skipped
    EXPECT_EQ(polled_from.load(), opener);
}

TEST_F(Interrupt, TheOpenerKeepsPollingAfterItsOwnShareIsDone) {
    interrupt::Scope scope;
    std::thread host([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        wanted = true;
    });
    // Thread 0 gets the short iteration, thread 1 the long one: the stop must still arrive.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(parallel_for(2, 2, [&](long i) { work(i == 0 ? 1 : 3000); }), Interrupted);
    host.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
}

TEST_F(Interrupt, TheFirstFailureInIterationOrderIsRethrownAndEveryIterationRunsWithoutOne) {
    std::vector<int> done(64, 0);
    parallel_for(4, 64, [&](long i) { done[static_cast<std::size_t>(i)] = 1; });
    for (int d : done)
        EXPECT_EQ(d, 1);
    try {
        parallel_for(1, 10, [](long i) {
            if (i == 3 || i == 7)
                throw std::runtime_error("iteration " + std::to_string(i));
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "iteration 3");
    }
    EXPECT_NO_THROW(parallel_for(3, 0, [](long) { throw std::runtime_error("never"); }));
}

TEST(InterruptPasses, EveryPassOverALongLineLooksAtTheStopFlag) {
    // 2100 positions, 2300 multipole slices: each pass meets its first look at the flag.
    testing::DbaOptions d;
    d.ncells = d.ncopies = 100;
    d.nslice = 2;
    d.stat.computedrivingterms = true;
    d.stat.combineddipole = true;
    auto ring = testing::make_dba_ring(d);
    ring->calculate();
    const double qx = ring->glb[QX], h21000 = ring->glb[H21000];
    const std::pair<const char*, std::function<void(CppCorvane&)>> passes[] = {
        {"calculate", [](CppCorvane& c) { c.calculate(); }},
        {"closed orbit and start optics", [](CppCorvane& c) { c.initialoptics(); }},
        {"optics propagation", [](CppCorvane& c) { c.TwissPropagate(); }},
        {"slice rows and driving terms", [](CppCorvane& c) { c.compute_driving_terms(); }},
        {"driving-term engine", [](CppCorvane& c) { c.run_driving_term_engine(); }},
        {"fast driving-term engine",
         [](CppCorvane& c) {
             c.stat.fast_2nd_order_RDTs = true;
             c.run_driving_term_engine();
         }},
        {"Touschek figure", [](CppCorvane& c) { c.compute_Touschek(); }},
    };
    for (const auto& [name, pass] : passes) {
        interrupt::Scope scope;
        interrupt::current()->stop = true;
        EXPECT_THROW(pass(*ring), Interrupted) << name;
    }
    // Outside any computation nothing stops, and the ring calculates as before.
    ring->stat.fast_2nd_order_RDTs = false;
    ring->calculate();
    EXPECT_EQ(ring->glb[QX], qx);
    EXPECT_EQ(ring->glb[H21000], h21000);
}

TEST(InterruptPasses, ATableGrowsBetweenLooksAtTheStopFlagAndKeepsItsElements) {
    std::vector<double> v(10, 1.5);
    {
        interrupt::Scope scope;
        interrupt::current()->stop = true;
        EXPECT_THROW(interrupt::resize(v, 36000000), Interrupted);
    }
    EXPECT_LT(v.size(), 36000000u);
    EXPECT_EQ(std::count(v.begin(), v.begin() + 10, 1.5), 10);
    interrupt::resize(v, 36000000);
    EXPECT_EQ(v.size(), 36000000u);
    EXPECT_EQ(v[10], 0.0);
    interrupt::resize(v, 3);
    EXPECT_EQ(v.size(), 3u);
}

} // namespace
} // namespace zolvex
