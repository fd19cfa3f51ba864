#pragma once
/// A small batch of particles in structure-of-arrays form for the batch element passes: coordinate k of
/// lane i is v[k][i], lanes 0 ... n - 1 are run by the passes. The lane loops of the passes are plain
/// loops over these arrays, which the compiler turns into SIMD code; every lane goes through exactly the
/// floating-point operations of the scalar pass (no contraction to FMA, no reassociation), so a lane's
/// coordinates equal those of the same particle tracked alone, bit for bit.
namespace zolvex {

/// Lane capacity of a batch: enough particles to pay the virtual call, the coefficient look-up and the
/// loss bookkeeping of an element pass once for many, few enough that the batch (with its coefficient
/// rows) stays in the L1 cache.
inline constexpr unsigned BATCH_LANES = 32;

struct alignas(64) ParticleBatch {
    /// x, px, y, py, z, delta of each lane (ParticleIndex order).
    alignas(64) double v[6][BATCH_LANES];
    /// Lanes the passes run (the tracker pads its live particles to whole registers with copies).
    unsigned n = 0;
};

} // namespace zolvex

/// Marks a lane-loop kernel for run-time dispatch: on x86-64 an AVX-512 clone (8 lanes of doubles per
/// operation), an AVX2 clone (4) and the baseline SSE2 one (2); the widest the CPU has is chosen at load
/// time. Add, multiply, divide and square root round alike in every width, and -ffp-contract=off keeps
/// FMA out of every clone, so all clones give the scalar pass's results; any other target builds the
/// plain function. A build may define ZOLVEX_LANE_KERNEL itself (a benchmark build with a shorter clone
/// list, to time the narrower clones on a wider CPU).
#if !defined(ZOLVEX_LANE_KERNEL) && defined(__x86_64__) && defined(__ELF__) && defined(__has_attribute) && \
    !defined(ZOLVEX_NO_SIMD_CLONES)
#if __has_attribute(target_clones)
#define ZOLVEX_LANE_KERNEL __attribute__((target_clones("avx512f", "avx2", "default")))
#endif
#endif
#ifndef ZOLVEX_LANE_KERNEL
#define ZOLVEX_LANE_KERNEL
#endif
