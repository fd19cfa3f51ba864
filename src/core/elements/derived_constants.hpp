#pragma once
/// Values an element derives from its parameters (tangents of its edge angles, the principal
/// trajectories of its body), kept between calls while the parameters stay as they were.
///
/// The values belong to the version of the parameter map they were made from; a read hands them out
/// only while the map still has that version (and the caller's other inputs, such as the momentum
/// deviation of the optics, are those they were made for) and the caller computes directly otherwise,
/// with the same operations on the same inputs, so either way the result is the same to the bit.
///
/// Threads: a store happens where one thread works on the element (before a tracking call starts its
/// threads, at the start of a calculation); the passes only read. The version is published after the
/// values (release/acquire), and a store claims the slot first, so that two stores, or a read beside a
/// store, never touch the same values at once: a read that finds the slot claimed computes directly.
#include <atomic>
#include <cstdint>

#include "elements/param_map.hpp"

namespace zolvex {

template <class Values> class DerivedConstants {
public:
    DerivedConstants() = default;
    /// A copy starts empty: the copy's own parameters may change apart from the original's.
    DerivedConstants(const DerivedConstants&) noexcept {}
    DerivedConstants& operator=(const DerivedConstants&) noexcept {
        version_.store(EMPTY, std::memory_order_relaxed);
        return *this;
    }

    /// The values made for `params` as they are now, or null.
    const Values* find(const ParamMap& params) const noexcept {
        return version_.load(std::memory_order_acquire) == params.version() ? &values_ : nullptr;
    }

    /// Stores make() as the values of `params` as they are now, unless they are there already or
    /// another store is under way.
    template <class Make> void store(const ParamMap& params, Make&& make) const {
        std::uint64_t seen = version_.load(std::memory_order_acquire);
        if (seen == params.version() || seen == CLAIMED)
            return;
        if (!version_.compare_exchange_strong(seen, CLAIMED, std::memory_order_acquire))
            return;
        values_ = make();
        version_.store(params.version(), std::memory_order_release);
    }

    /// Replaces the values of `params` as they are now by make(): for values that depend on more
    /// than the parameters, called only where no other thread uses the element.
    template <class Make> void replace(const ParamMap& params, Make&& make) {
        version_.store(CLAIMED, std::memory_order_relaxed);
        values_ = make();
        version_.store(params.version(), std::memory_order_release);
    }

private:
    /// No parameter map has version 0 or the largest version.
    static constexpr std::uint64_t EMPTY = 0;
    static constexpr std::uint64_t CLAIMED = ~std::uint64_t{0};
    mutable std::atomic<std::uint64_t> version_{EMPTY};
    mutable Values values_{};
};

} // namespace zolvex
