#pragma once
/// Stopping a long native computation from outside (Ctrl-C in the Python session that started it).
///
/// The caller of a long computation opens an `interrupt::Scope` on its thread: the scope owns a stop
/// flag and makes that thread the polling thread. Long loops call `interrupt::check()` at coarse
/// intervals (per turn, per candidate, per momentum value, never per element pass). On the polling
/// thread `check` runs the installed poll hook at most every `POLL_INTERVAL`; the hook (installed by
/// the bindings) asks the host whether a stop is wanted, which sets the flag. Every thread that works
/// for the scope (the team of a parallel region, after `interrupt::Share`) only reads the flag, and
/// `check` throws `Interrupted` once it is set. The core itself knows nothing of the host.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace zolvex {

/// Thrown out of a long computation that was asked to stop; the results it had not finished are
/// discarded by its caller.
class Interrupted : public std::runtime_error {
public:
    Interrupted() : std::runtime_error("computation interrupted") {}
};

namespace interrupt {

/// Asks the host whether the computation should stop; runs on the polling thread only. Must not throw.
using PollHook = bool (*)() noexcept;

/// Shortest time between two runs of the poll hook on the polling thread.
inline constexpr std::chrono::milliseconds POLL_INTERVAL{50};

/// Installs the hook that `check` runs on polling threads (null: never poll).
void install_poll_hook(PollHook hook) noexcept;

/// The stop flag of one computation.
struct StopFlag {
    std::atomic<bool> stop{false};
};

/// Makes the calling thread the polling thread of a new computation for its lifetime; nested scopes
/// restore the enclosing one when they end.
class Scope {
public:
    Scope() noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    StopFlag flag_;
    StopFlag* previous_flag_;
    bool previous_polling_;
};

/// The stop flag the calling thread works for (null outside any computation). Read it on the thread
/// that opens a parallel region and hand it to every thread of the team with `Share`.
StopFlag* current() noexcept;

/// Lets a thread of a parallel region see the stop flag of the computation that started the region
/// (it never polls the host).
class Share {
public:
    explicit Share(StopFlag* flag) noexcept;
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

private:
    StopFlag* previous_flag_;
    bool previous_polling_;
};

/// Throws `Interrupted` when the computation of the calling thread was asked to stop; on its polling
/// thread first runs the poll hook when `POLL_INTERVAL` has passed since the last run. Outside any
/// computation it does nothing.
void check();

/// `check()` on every 1024th value of a loop counter: the look at the stop flag of a loop over line
/// positions or slices, rare enough to cost nothing beside the work of an element and frequent enough
/// (a few milliseconds of work on the longest lines) that a stop is seen within the poll interval.
inline void check_every_1024(std::uint64_t i) {
    if ((i & 1023u) == 0)
        check();
}

/// The same for loops whose iterations differ in work (an element of 10000 slices is 10000 rows):
/// `add(units)` counts the work done and runs `check()` after every 1024 units.
class WorkCounter {
public:
    void add(std::uint64_t units) {
        done_ += units;
        if (done_ >= next_) {
            next_ = done_ + 1024;
            check();
        }
    }

private:
    std::uint64_t done_ = 0;
    std::uint64_t next_ = 1024;
};

/// `v.resize(n)` with a `check()` after every 64 Ki elements: the tables of a line of a million
/// elements are hundreds of megabytes, and filling them takes a good part of a second. Stopped, `v`
/// keeps the elements it had and those added so far.
template <class T> void resize(std::vector<T>& v, std::size_t n) {
    constexpr std::size_t CHUNK = 65536;
    if (n <= v.size()) {
        v.resize(n);
        return;
    }
    v.reserve(n);
    while (v.size() < n) {
        v.resize(v.size() + std::min(CHUNK, n - v.size()));
        check();
    }
}

/// True once the computation of the calling thread was asked to stop (no polling, no throw).
bool stop_requested() noexcept;

/// On the polling thread, runs the poll hook when `POLL_INTERVAL` has passed (sets the flag when the
/// host wants a stop); elsewhere nothing. Never throws.
void poll() noexcept;

} // namespace interrupt
} // namespace zolvex
