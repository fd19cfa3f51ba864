#pragma once
// Replaces the global allocation functions of one test executable, to count heap allocations and to
// make the next allocation of one 6x6 block (36 doubles) fail. Include from exactly one source file
// of a test executable (the replacements are program-wide definitions).
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace zolvex::testing::alloc_probe {
/// Number of allocations made through operator new / new[] since the start of the program.
inline std::atomic<long> count{0};
/// When set, the next operator new[] of 36 doubles throws std::bad_alloc (and clears the flag).
inline std::atomic<bool> fail_next_block{false};

inline void* allocate(std::size_t n) {
    count.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
} // namespace zolvex::testing::alloc_probe

void* operator new(std::size_t n) {
    return zolvex::testing::alloc_probe::allocate(n);
}
void* operator new[](std::size_t n) {
    if (n == 36 * sizeof(double) && zolvex::testing::alloc_probe::fail_next_block.exchange(false))
        throw std::bad_alloc();
    return zolvex::testing::alloc_probe::allocate(n);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
// The non-throwing forms too (std::stable_sort's temporary buffer takes one), so that every block
// comes from and returns to the same allocator, also where a sanitizer supplies its own defaults.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return zolvex::testing::alloc_probe::allocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return zolvex::testing::alloc_probe::allocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
