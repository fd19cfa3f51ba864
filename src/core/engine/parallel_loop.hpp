#pragma once
/// The one parallel loop of the native code: iterations 0 ... n-1 shared out statically over a team
/// of threads (each thread one contiguous block), stoppable from outside (interrupt.hpp).
///
/// Every thread of the team works for the computation of the thread that opens the loop, so a stop
/// requested there ends the other threads' blocks at their next check. The opening thread polls the
/// host also after its own block is done, while the others are still working. An exception must not
/// leave the parallel region: the first failing iteration (lowest index) keeps its exception, the
/// iterations not yet started are skipped, and the exception is rethrown after the region; a stop
/// wins over any failure and ends the loop with `Interrupted`.
#include <omp.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include "engine/interrupt.hpp"

namespace zolvex {

template <class Body> void parallel_for(int threads, long n, const Body& body) {
    if (n <= 0)
        return;
    interrupt::StopFlag* flag = interrupt::current();
    std::atomic<bool> failed{false};
    std::atomic<int> finished{0};
    std::exception_ptr first_failure;
    long first_index = n;
#pragma omp parallel num_threads(threads > 0 ? threads : 1)
    {
        interrupt::Share share(flag);
#pragma omp for schedule(static) nowait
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
        // The opening thread (number 0) goes on polling the host until the whole team is done.
        if (omp_get_thread_num() == 0)
            while (finished.load() < omp_get_num_threads()) {
                interrupt::poll();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
    }
    if (interrupt::stop_requested())
        throw Interrupted();
    if (first_failure)
        std::rethrow_exception(first_failure);
}

} // namespace zolvex
