#pragma once
/// The one parallel loop of the native code: iterations 0 ... n-1 handed out one at a time to a team
/// of threads, stoppable from outside (interrupt.hpp), and the thread counts of the loops.
///
/// The iterations of a loop are independent (each writes only its own results), so which thread runs
/// an iteration changes no result. Handing them out one at a time balances iterations of very
/// different cost (a particle that survives every turn next to one lost in the first turn) that a
/// fixed split into blocks would leave to one thread. An iteration that writes its results many times
/// while it runs (a particle row on every element pass) works on a copy of its own and stores it at
/// the end: rows side by side would otherwise be written from several threads into one cache line.
///
/// Every thread of the team works for the computation of the thread that opens the loop, so a stop
/// requested there ends the other threads' iterations at their next check. The opening thread polls
/// the host also after the last iteration was handed out, while the others are still working. An
/// exception must not leave the parallel region: the first failing iteration (lowest index) keeps its
/// exception, the iterations not yet started are skipped, and the exception is rethrown after the
/// region; a stop wins over any failure and ends the loop with `Interrupted`.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <thread>

#include "base/interrupt.hpp"

namespace zolvex {

/// The processors this process may run on, as the OpenMP runtime counts them (at least 1): the cap
/// of the thread counts. Not `omp_get_max_threads()`, which another library of the process can lower
/// with `omp_set_num_threads` and which would then silently shrink every team.
inline int processor_count() noexcept {
    return std::max(1, omp_get_num_procs());
}

/// The thread count of a call that is given none (`set_parallel()`, `track(npara=None)`): the value of
/// `OMP_NUM_THREADS` when it is set to a positive number (its first, outermost entry), at most the
/// processor count; otherwise the processor count. The variable is read here, not through
/// `omp_get_max_threads()`, which another library of the process may have lowered since; it is read at
/// each call, so that a value the program set in its own environment counts too. Several processes
/// started with OMP_NUM_THREADS=1 thus share the machine instead of each taking every processor.
inline int default_thread_count() noexcept {
    const int procs = processor_count();
    const char* text = std::getenv("OMP_NUM_THREADS");
    if (text == nullptr)
        return procs;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10); // skips leading blanks
    while (*end == ' ' || *end == '\t')
        ++end;
    // A value the OpenMP runtime would not take (empty, not a number, 0 or less) leaves the default.
    if (end == text || errno != 0 || value < 1 || (*end != '\0' && *end != ','))
        return procs;
    return static_cast<int>(std::min<long>(value, procs));
}

/// Seconds of work that make a thread worth its cost. A member of a team costs its start and the wait
/// for it at the end of the region: tens of microseconds on an idle core, but up to a scheduler time
/// slice (several milliseconds) on a core that another process keeps busy; with less work each, a call
/// is faster on fewer threads.
inline constexpr double SECONDS_PER_THREAD = 5e-3;

/// Threads for `items` independent work items when `requested` threads are asked for: 1 ... the
/// processor count, and no more than the items (an idle member of a team still costs its start and
/// its wait at the end of the region).
inline int loop_threads(long long requested, long long items) noexcept {
    const long long cap = std::min<long long>(processor_count(), std::max(items, 1LL));
    return static_cast<int>(std::clamp(requested, 1LL, cap));
}

/// Runs body(i) for i = 0 ... n - 1 on a team of `threads` threads (1 for 0 or less, and never more
/// threads than iterations).
template <class Body> void parallel_for(int threads, long n, const Body& body) {
    if (n <= 0)
        return;
    const int team = static_cast<int>(std::clamp<long>(threads, 1, n));
    interrupt::StopFlag* flag = interrupt::current();
    std::atomic<bool> failed{false};
    std::atomic<int> finished{0};
    std::exception_ptr first_failure;
    long first_index = n;
#pragma omp parallel num_threads(team)
    {
        interrupt::Share share(flag);
#pragma omp for schedule(dynamic, 1) nowait
        for (long i = 0; i < n; ++i) {
            if (failed.load(std::memory_order_relaxed) || interrupt::stop_requested())
                continue;
            try {
                body(i);
            } catch (...) {
#pragma omp critical(zolvex_parallel_for_failure)
                {
                    if (i < first_index) {
                        first_index = i;
                        first_failure = std::current_exception();
                    }
                }
                failed.store(true, std::memory_order_relaxed);
            }
        }
        finished.fetch_add(1);
        // The opening thread (number 0) goes on polling the host until the whole team is done; its
        // short sleeps keep the end of the loop within a fraction of a millisecond of the last thread.
        if (omp_get_thread_num() == 0)
            while (finished.load() < omp_get_num_threads()) {
                interrupt::poll();
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
    }
    if (interrupt::stop_requested())
        throw Interrupted();
    if (first_failure)
        std::rethrow_exception(first_failure);
}

} // namespace zolvex
