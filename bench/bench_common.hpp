#pragma once
// Timing helpers of the native benchmarks.
#include <chrono>
#include <functional>

namespace zolvex::bench {

/// Seconds of the steady clock since t0.
inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

/// Timed calls of a function and the seconds they took.
struct Timing {
    long calls;
    double seconds;
};

/// Calls `f` once to warm up, then in batches of `batch` calls until at least `seconds` have passed
/// (checking the clock after each batch).
inline Timing time_calls(const std::function<void()>& f, double seconds, int batch) {
    f();
    long n = 0;
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0.0;
    do {
        for (int i = 0; i < batch; ++i)
            f();
        n += batch;
        elapsed = seconds_since(start);
    } while (elapsed < seconds);
    return {n, elapsed};
}

/// Calls per second of `f` over about `seconds` (after one warm-up call), timed in batches of `batch`.
inline double calls_per_second(const std::function<void()>& f, double seconds, int batch) {
    const Timing t = time_calls(f, seconds, batch);
    return t.calls / t.seconds;
}

/// Mean seconds per call of `f` over about `seconds` (after one warm-up call).
inline double seconds_per_call(const std::function<void()>& f, double seconds) {
    const Timing t = time_calls(f, seconds, 1);
    return t.seconds / t.calls;
}

} // namespace zolvex::bench
