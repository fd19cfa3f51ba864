// Stop flags of long computations and the coarse polling of the host (see interrupt.hpp).
#include "base/interrupt.hpp"

namespace zolvex::interrupt {

namespace {

std::atomic<PollHook> poll_hook{nullptr};

/// The computation the thread works for, and whether it is the thread that polls the host for it.
thread_local StopFlag* t_flag = nullptr;
thread_local bool t_polling = false;
/// Time of the last poll on this thread.
thread_local std::chrono::steady_clock::time_point t_last_poll{};

} // namespace

void install_poll_hook(PollHook hook) noexcept {
    poll_hook.store(hook);
}

Scope::Scope() noexcept : previous_flag_(t_flag), previous_polling_(t_polling) {
    t_flag = &flag_;
    t_polling = true;
    t_last_poll = std::chrono::steady_clock::now();
}

Scope::~Scope() {
    t_flag = previous_flag_;
    t_polling = previous_polling_;
}

StopFlag* current() noexcept {
    return t_flag;
}

Share::Share(StopFlag* flag) noexcept : previous_flag_(t_flag), previous_polling_(t_polling) {
    // The thread that opened the region keeps polling; the others only read the flag.
    if (flag != previous_flag_) {
        t_flag = flag;
        t_polling = false;
    }
}

Share::~Share() {
    t_flag = previous_flag_;
    t_polling = previous_polling_;
}

void poll() noexcept {
    StopFlag* flag = t_flag;
    if (flag == nullptr || !t_polling)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (now - t_last_poll < POLL_INTERVAL)
        return;
    t_last_poll = now;
    const PollHook hook = poll_hook.load(std::memory_order_relaxed);
    if (hook != nullptr && hook())
        flag->stop.store(true, std::memory_order_relaxed);
}

void check() {
    StopFlag* flag = t_flag;
    if (flag == nullptr)
        return;
    poll();
    if (flag->stop.load(std::memory_order_relaxed))
        throw Interrupted();
}

bool stop_requested() noexcept {
    const StopFlag* flag = t_flag;
    return flag != nullptr && flag->stop.load(std::memory_order_relaxed);
}

} // namespace zolvex::interrupt
