// What the arithmetic of a batch pass costs on this core at the least, with every operation kept as the
// scalar pass rounds it (no FMA, no reciprocal in place of a division): the floors under the tracking
// figures of bench_tracking and bench_vs_at.py.
//
//   - The exact drift's batch pass (its square root and three divisions, x += px l / ps, ...) against
//     the square root and the three divisions alone: how far the drift is from the divide unit's rate.
//   - The thick sextupole's (and octupole's) fourth-order slice (the library's slice step: four drifts, three kicks) on
//     full batches of 32 lanes against the core's peak rate of multiplications and additions, and on
//     one register of lanes (8 with AVX-512), where each slice waits for the one before it: the cost of
//     a batch that is not full.
//
// Prints figures only.
//
//   cmake -S . -B build/bench -G Ninja -DZOLVEX_BUILD_BENCH=ON && ninja -C build/bench bench_floor
//   build/bench/bench_floor
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "elements/drift.hpp"
#include "elements/particle_batch.hpp"
#include "elements/slice_step.hpp"

using namespace zolvex;

namespace {

constexpr int N = static_cast<int>(BATCH_LANES);
alignas(64) double v[6][N];
alignas(64) double a_row[N];
alignas(64) double out[3][N];

void reset() {
    for (int i = 0; i < N; ++i) {
        v[X][i] = 1e-3 * (i % 7);
        v[PX][i] = 1e-5 * i;
        v[Y][i] = 2e-4;
        v[PY][i] = -1e-5;
        v[Z][i] = 0.0;
        v[DP][i] = 1e-3 * (i % 3);
        a_row[i] = 1.0 / (1.0 + v[DP][i]);
    }
}

/// The square root and the three divisions of the drift alone.
ZOLVEX_LANE_KERNEL void divisions_lanes(int n, double len) {
    for (int i = 0; i < n; ++i) {
        const double d = 1.0 + v[DP][i];
        const double ps = std::sqrt(d * d - v[PX][i] * v[PX][i] - v[PY][i] * v[PY][i]);
        out[0][i] = len / ps;
        out[1][i] = (len + 1.0) / ps;
        out[2][i] = (len + 2.0) / ps;
    }
}

/// `count` sextupole slices on lanes 0 ... n - 1, each slice on every lane before the next one (as a
/// batch takes the steps of a repeated piece).
template <class Kick> inline void slices_on_lanes(int n, int count, double h, Kick kick) {
    for (int k = 0; k < count; ++k) {
#pragma GCC ivdep
        for (int i = 0; i < n; ++i) {
            double p[6] = {v[X][i], v[PX][i], v[Y][i], v[PY][i], v[Z][i], v[DP][i]};
            slice_step::advance(p, a_row[i], h, kick);
            v[X][i] = p[X];
            v[PX][i] = p[PX];
            v[Y][i] = p[Y];
            v[PY][i] = p[PY];
            v[Z][i] = p[Z];
        }
    }
}
ZOLVEX_LANE_KERNEL void slice_lanes(int n, int count, double h, slice_step::SextupoleKick kick) {
    slices_on_lanes(n, count, h, kick);
}
ZOLVEX_LANE_KERNEL void octupole_slice_lanes(int n, int count, double h, slice_step::OctupoleKick kick) {
    slices_on_lanes(n, count, h, kick);
}

/// 16 independent chains of one multiplication and one addition on 8 lanes each: the core's peak rate
/// of such operations (ns per operation and lane comes out the same for any register width the clone
/// splits the 8 lanes into).
ZOLVEX_LANE_KERNEL double peak_lanes(long reps) {
    typedef double Lanes __attribute__((vector_size(64)));
    Lanes acc[16];
    for (int j = 0; j < 16; ++j)
        acc[j] = Lanes{} + (1.0 + 1e-3 * j);
    const Lanes m = Lanes{} + 0.999999999, c = Lanes{} + 1e-9;
    for (long r = 0; r < reps; ++r)
        for (int j = 0; j < 16; ++j)
            acc[j] = acc[j] * m + c;
    double s = 0.0;
    for (int j = 0; j < 16; ++j)
        for (int i = 0; i < 8; ++i)
            s += acc[j][i];
    return s;
}

template <class F> double best_seconds(F&& f) {
    double best = 1e300;
    for (int t = 0; t < 5; ++t) {
        reset();
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

/// Multiplications, additions and subtractions of one sextupole slice per lane: those of the library's
/// slice-step lane loop as the compiler builds it (counted in its AVX-512 clone; the products of the
/// slice's constants are taken once per slice, not per lane).
constexpr int SLICE_OPERATIONS = 69;

/// Doubles in one register of the widest clone the CPU runs.
int register_doubles() {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512f"))
        return 8;
    if (__builtin_cpu_supports("avx2"))
        return 4;
#endif
    return 2;
}

} // namespace

int main() {
    volatile double sink = 0.0;
    const int drift_reps = 2000000, slice_reps = 20000, slices = 20;
    // The library's own drift pass on a full batch.
    CppDrift element("D");
    element.params[L] = 0.1;
    ParticleBatch batch;
    batch.n = BATCH_LANES;
    const double drift = best_seconds([&] {
                             std::copy(&v[0][0], &v[0][0] + 6 * N, &batch.v[0][0]);
                             for (int r = 0; r < drift_reps; ++r)
                                 element.track_Batch(batch, nullptr, nullptr, false);
                         }) / (double(drift_reps) * N) * 1e9;
    sink = batch.v[X][3];
    const double divisions = best_seconds([&] {
                                 for (int r = 0; r < drift_reps; ++r)
                                     divisions_lanes(N, 0.1 + 1e-12 * (r & 7));
                             }) / (double(drift_reps) * N) * 1e9;
    sink = out[0][1] + out[1][2] + out[2][3]; // the divisions' results are read
    std::printf("exact drift, %d lanes: %.2f ns per lane; its square root and three divisions alone %.2f ns "
                "(%.0f %% of the drift)\n",
                N, drift, divisions, 100.0 * divisions / drift);

    const long peak_reps = 2000000;
    const double peak = best_seconds([&] { sink = peak_lanes(peak_reps); }) / (double(peak_reps) * 16 * 2 * 8) * 1e9;
    const slice_step::SextupoleKick kick{5.0};
    const double full = best_seconds([&] {
                            for (int r = 0; r < slice_reps; ++r)
                                slice_lanes(N, slices, 1e-7, kick);
                        }) / (double(slice_reps) * slices * N) * 1e9;
    const int one = register_doubles();
    const double single = best_seconds([&] {
                              for (int r = 0; r < slice_reps; ++r)
                                  slice_lanes(one, slices, 1e-7, kick);
                          }) / (double(slice_reps) * slices * one) * 1e9;
    const double octupole = best_seconds([&] {
                                for (int r = 0; r < slice_reps; ++r)
                                    octupole_slice_lanes(N, slices, 1e-7, slice_step::OctupoleKick{50.0});
                            }) / (double(slice_reps) * slices * N) * 1e9;
    std::printf("multiply or add at the core's peak: %.4f ns per lane (%.1f per ns)\n", peak, 1.0 / peak);
    std::printf("sextupole slice, %d lanes: %.2f ns per slice and lane; its %d operations at the peak %.2f ns "
                "(the loop runs at %.0f %% of the peak)\n",
                N, full, SLICE_OPERATIONS, SLICE_OPERATIONS * peak, 100.0 * SLICE_OPERATIONS * peak / full);
    std::printf("sextupole slice, %d lanes (one register, each slice waits for the last): %.2f ns per slice and "
                "lane, %.1fx the full batch\n",
                one, single, single / full);
    std::printf("octupole slice, %d lanes: %.2f ns per slice and lane\n", N, octupole);
    return sink == 12345.0 ? 1 : 0;
}
