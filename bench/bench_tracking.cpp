// Tracking throughput of the native core: particle-turns per second through a ring of a few hundred
// elements, on one thread and on every core, with the parallel efficiency (a beam that survives, and
// a beam ordered by amplitude of which the larger part is lost in the first turns); the scalar tracker
// (track_particle_turns) against the batch tracker (track_particle_batch) on one thread, in
// particle-turns per second and nanoseconds per element pass, on this ring and on the ring of
// bench_vs_at.py; per element kind the nanoseconds per element pass of the scalar tracker, of one
// particle alone in a batch (1 of BATCH_LANES lanes) and of full batches, with the lane-kernel clone
// that runs them; and the wall time of the two aperture scans at npara = 1, 2, 4, ... cores with their
// efficiency. The beams run through the library's parallel loop (that of Corvane.track). Prints
// figures; checks only that serial, parallel and batch results agree bit for bit.
//
//   cmake -S . -B build/bench -G Ninja -DZOLVEX_BUILD_BENCH=ON && ninja -C build/bench bench_tracking
//   build/bench/bench_tracking [turns]
//
// The lane kernels are dispatched at load time to the widest clone of the library's list (avx512f,
// avx2, default) that the CPU has. To time a narrower clone on a wider CPU, build libzolvex_core alone
// with -DZOLVEX_NO_SIMD_CLONES (baseline only) or with ZOLVEX_LANE_KERNEL defined as a shorter list
// (e.g. CMAKE_CXX_FLAGS="-include avx2_only.h", a file holding
// #define ZOLVEX_LANE_KERNEL __attribute__((target_clones("avx2", "default")))), and run this binary
// against it (LD_LIBRARY_PATH=that-build/src).
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "../tests/cpp/lattice_fixtures.hpp"
#include "engine/batch_tracking.hpp"
#include "engine/parallel_loop.hpp"
#include "bench_common.hpp"

using namespace zolvex;
using zolvex::bench::seconds_since;

namespace {

/// Tracks every row of `beam` (copied from `initial`) on `threads` threads, one particle at a time
/// through track_particle_turns (batch = false) or in batches of BATCH_LANES rows through
/// track_particle_batch; returns the wall time.
double track_beam(const CppCorvane& ring, const std::vector<double>& initial, std::vector<double>& beam,
                  int threads, unsigned turns, bool batch = false) {
    beam = initial;
    const int n = static_cast<int>(initial.size() / 9);
    const unsigned end = static_cast<unsigned>(ring.length);
    const auto t0 = std::chrono::steady_clock::now();
    if (batch) {
        // As Python's track.
        BatchTracker(ring).track_beam(beam.data(), static_cast<std::size_t>(n), 0, end, 1, turns, threads);
        return seconds_since(t0);
    }
    parallel_for(threads, n, [&](long i) {
        // On a copy of the row, stored at the end (the library's loops keep rows of other threads out of
        // the cache lines they write).
        double row[9];
        double* stored = &beam[9 * static_cast<std::size_t>(i)];
        std::copy_n(stored, 9, row);
        ring.track_particle_turns(row, 0, end, 1, turns);
        std::copy_n(row, 9, stored);
    });
    return seconds_since(t0);
}

/// Tracks every row of `beam` (copied from `initial`) on one thread as a batch of its own (one live
/// lane of BATCH_LANES), as a single-particle call does; returns the wall time.
double track_one_lane_each(const CppCorvane& ring, const std::vector<double>& initial, std::vector<double>& beam,
                           unsigned turns) {
    beam = initial;
    const std::size_t n = initial.size() / 9;
    const unsigned end = static_cast<unsigned>(ring.length);
    const BatchTracker tracker(ring);
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < n; ++i)
        tracker.track_beam(&beam[9 * i], 1, 0, end, 1, turns, 1);
    return seconds_since(t0);
}

/// The widest vector extension of this CPU among those the lane kernels are cloned for.
const char* cpu_lane_width() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f"))
        return "avx512f, 8 doubles per operation";
    if (__builtin_cpu_supports("avx2"))
        return "avx2, 4 doubles per operation";
    return "SSE2, 2 doubles per operation";
#else
    return "not x86-64";
#endif
}

/// A beam of n particles at `amplitude` beam sizes in x and y (1 % coupling) and |delta| <= dp_max.
std::vector<double> make_beam(const CppCorvane& ring, int n, double amplitude, double dp_max) {
    const double sigma_x = std::sqrt(ring.glb[EMITX] * ring.line_items[0]->tws(-1, BETAX));
    const double sigma_y = std::sqrt(0.01 * ring.glb[EMITX] * ring.line_items[0]->tws(-1, BETAY));
    std::vector<double> beam(9 * static_cast<std::size_t>(n), 0.0);
    for (int i = 0; i < n; ++i) {
        double* p = &beam[9 * static_cast<std::size_t>(i)];
        p[X] = amplitude * sigma_x * std::cos(0.7 * i);
        p[Y] = amplitude * sigma_y * std::sin(0.7 * i) + 1e-8;
        p[DP] = dp_max * std::sin(0.3 * i);
    }
    return beam;
}

/// One-thread particle-turns per second and nanoseconds per element pass of the scalar and the batch
/// tracker on `ring` (best of three), and whether the two give identical rows.
void scalar_vs_batch(const char* label, const CppCorvane& ring, const std::vector<double>& initial,
                     unsigned turns) {
    std::vector<double> scalar, batch;
    double ts = 1e300, tb = 1e300;
    for (int rep = 0; rep < 3; ++rep) {
        ts = std::min(ts, track_beam(ring, initial, scalar, 1, turns, false));
        tb = std::min(tb, track_beam(ring, initial, batch, 1, turns, true));
    }
    const double particle_turns = static_cast<double>(initial.size() / 9) * turns;
    const double passes = particle_turns * static_cast<double>(ring.length + 1);
    const bool identical = std::memcmp(scalar.data(), batch.data(), scalar.size() * sizeof(double)) == 0;
    std::printf("%s, 1 thread:\n", label);
    std::printf("  scalar (track_particle_turns): %10.4g particle-turns/s  %6.2f ns per element pass\n",
                particle_turns / ts, 1e9 * ts / passes);
    std::printf("  batch  (track_particle_batch): %10.4g particle-turns/s  %6.2f ns per element pass  "
                "(%.2fx; rows %s)\n",
                particle_turns / tb, 1e9 * tb / passes, ts / tb, identical ? "identical" : "DIFFERENT");
}

} // namespace

int main(int argc, char** argv) {
    const unsigned turns = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 1000;
    const int cores = omp_get_num_procs();

    // 16 DBA cells in the line (336 elements after START), with sextupoles.
    testing::DbaOptions o;
    o.ncopies = 16;
    auto ring = testing::make_dba_ring(o);
    ring->calculate();
    // A beam of small-amplitude particles (all survive, so every particle runs every turn), a multiple
    // of the core count so that static chunks are equal.
    const int n = 16 * cores;
    const std::vector<double> initial = make_beam(*ring, n, 2.0, 1e-3);
    std::vector<double> beam, serial;

    std::printf(
        "ring: %llu elements after START, Qx = %.4f, Qy = %.4f; beam: %d particles x %u turns; %d cores\n",
        static_cast<unsigned long long>(ring->length), ring->glb[QX], ring->glb[QY], n, turns, cores);

    track_beam(*ring, initial, beam, cores, std::max(1u, turns / 10)); // warm up the thread pool
    double t1 = 1e300, tn = 1e300;
    for (int rep = 0; rep < 3; ++rep) {
        t1 = std::min(t1, track_beam(*ring, initial, serial, 1, turns));
        tn = std::min(tn, track_beam(*ring, initial, beam, cores, turns));
    }
    int lost = 0;
    for (int i = 0; i < n; ++i)
        lost += serial[9 * static_cast<std::size_t>(i) + LOSS] != 0.0;
    bool identical = std::memcmp(serial.data(), beam.data(), serial.size() * sizeof(double)) == 0;

    const double particle_turns = static_cast<double>(n) * turns;
    const double passes = particle_turns * static_cast<double>(ring->length + 1);
    std::printf("1 thread : %8.3f s  %10.4g particle-turns/s  %10.4g element passes/s\n", t1,
                particle_turns / t1, passes / t1);
    std::printf("%d threads: %8.3f s  %10.4g particle-turns/s  %10.4g element passes/s\n", cores, tn,
                particle_turns / tn, passes / tn);
    std::printf("speed-up %.2f, parallel efficiency %.0f %% (lost %d of %d; serial and parallel rows %s)\n",
                t1 / tn, 100.0 * t1 / tn / cores, lost, n, identical ? "identical" : "DIFFERENT");

    // The same number of particles ordered by amplitude, 0.1 ... 400 beam sizes: the first rows survive
    // every turn, the last are lost within a few turns. Tracked in batches, as Corvane.track does.
    const double sigma_x = std::sqrt(ring->glb[EMITX] * ring->line_items[0]->tws(-1, BETAX));
    const double sigma_y = std::sqrt(0.01 * ring->glb[EMITX] * ring->line_items[0]->tws(-1, BETAY));
    std::vector<double> lossy(initial.size(), 0.0), lossy_serial;
    for (int i = 0; i < n; ++i) {
        double* p = &lossy[9 * static_cast<std::size_t>(i)];
        const double a = 0.1 + 399.9 * i / std::max(1, n - 1);
        p[X] = a * sigma_x * std::cos(0.6);
        p[Y] = a * sigma_y * std::sin(0.6) + 1e-8;
    }
    double l1 = 1e300, ln = 1e300;
    for (int rep = 0; rep < 3; ++rep) {
        l1 = std::min(l1, track_beam(*ring, lossy, lossy_serial, 1, turns, true));
        ln = std::min(ln, track_beam(*ring, lossy, beam, cores, turns, true));
    }
    int lossy_lost = 0;
    for (int i = 0; i < n; ++i)
        lossy_lost += lossy_serial[9 * static_cast<std::size_t>(i) + LOSS] != 0.0;
    const bool lossy_identical =
        std::memcmp(lossy_serial.data(), beam.data(), lossy_serial.size() * sizeof(double)) == 0;
    std::printf("with losses, batches: 1 thread %.3f s, %d threads %.3f s: speed-up %.2f, parallel efficiency %.0f %% "
                "(lost %d of %d; serial and parallel rows %s)\n",
                l1, cores, ln, l1 / ln, 100.0 * l1 / ln / cores, lossy_lost, n,
                lossy_identical ? "identical" : "DIFFERENT");

    {
        std::vector<double> batch;
        track_beam(*ring, initial, batch, cores, std::max(1u, turns / 10), true);
        double tb = 1e300;
        for (int rep = 0; rep < 3; ++rep)
            tb = std::min(tb, track_beam(*ring, initial, batch, cores, turns, true));
        const bool same = std::memcmp(serial.data(), batch.data(), serial.size() * sizeof(double)) == 0;
        std::printf("%d threads, batch   : %8.3f s  %10.4g particle-turns/s (rows %s the scalar ones)\n",
                    cores, tb, particle_turns / tb, same ? "equal to" : "DIFFERENT from");
        identical = identical && same;
    }
    scalar_vs_batch("this ring", *ring, initial, turns);
    {
        // The ring of bench/bench_vs_at.py: 4-slice sextupoles for chromaticity +1, 256 particles of one
        // beam size and |delta| <= 5e-4 (all survive).
        testing::DbaOptions v = o;
        v.nslice = 4;
        v.k2f = -79.4;
        v.k2d = 126.0;
        auto at_ring = testing::make_dba_ring(v);
        at_ring->calculate();
        scalar_vs_batch("bench_vs_at ring", *at_ring, make_beam(*at_ring, 256, 1.0, 5e-4), turns);
    }
    {
        // One kind at a time: 64 of it in a line (the quadrupoles alternately focusing, the bends weakly
        // focusing in both planes, the sextupoles weak and of alternating sign), 256 particles of small amplitude off momentum,
        // none lost; every pass of one particle through one element (or the START marker) counts.
        using namespace testing;
        const double angle = 0.05;
        const std::pair<const char*, std::vector<ElementSpec>> kinds[] = {
            {"marker", {marker_spec("M")}},
            {"drift (exact)", {drift_spec("D", 0.5)}},
            {"quadrupole", {quad_spec("QF", 0.3, 1.0), quad_spec("QD", 0.3, -1.0)}},
            {"bend with edges", {bend_spec("B", 1.0, angle, -0.0005, 0.1, 0.1)}},
            {"sextupole, 4 slices", {sext_spec("SF", 0.2, 5.0, 4), sext_spec("SD", 0.2, -5.0, 4)}},
            {"octupole, 4 slices", {oct_spec("OF", 0.2, 50.0, 4), oct_spec("OD", 0.2, -50.0, 4)}},
        };
        const unsigned kind_turns = std::max(1u, turns / 20);
        std::vector<double> beam(9 * 256, 0.0);
        for (int i = 0; i < 256; ++i) {
            beam[9 * i + X] = 1e-5 * std::cos(0.7 * i);
            beam[9 * i + Y] = 1e-5 * std::sin(0.7 * i);
            beam[9 * i + DP] = 1e-3 * std::sin(0.3 * i);
        }
        std::printf("one element kind, 64 in a line, 256 particles x %u turns, 1 thread, ns per element pass "
                    "(CPU: %s; the library's widest clone up to it runs):\n",
                    kind_turns, cpu_lane_width());
        std::printf("  %-20s %7s %10s %10s\n", "", "scalar", "1 lane", "32 lanes");
        for (const auto& [label, specs] : kinds) {
            LineSpec line;
            for (int k = 0; k < 64; ++k)
                line.push_back({specs[k % specs.size()]});
            auto lat = build_lattice("KIND", make_stat({}), line);
            std::vector<double> scalar, batch, single;
            double ts = 1e300, tb = 1e300, t1 = 1e300;
            for (int rep = 0; rep < 3; ++rep) {
                ts = std::min(ts, track_beam(*lat, beam, scalar, 1, kind_turns, false));
                tb = std::min(tb, track_beam(*lat, beam, batch, 1, kind_turns, true));
                t1 = std::min(t1, track_one_lane_each(*lat, beam, single, kind_turns));
            }
            // 64 elements and the START marker per turn.
            const double passes = 256.0 * kind_turns * 65.0;
            const bool same = std::memcmp(scalar.data(), batch.data(), scalar.size() * sizeof(double)) == 0 &&
                              std::memcmp(scalar.data(), single.data(), scalar.size() * sizeof(double)) == 0;
            int lost = 0;
            for (int i = 0; i < 256; ++i)
                lost += scalar[9 * i + LOSS] != 0.0;
            std::printf("  %-20s %7.2f %10.2f %10.2f  (full batches %.2fx the scalar; rows %s; lost %d)\n", label,
                        1e9 * ts / passes, 1e9 * t1 / passes, 1e9 * tb / passes, ts / tb,
                        same ? "identical" : "DIFFERENT", lost);
            identical = identical && same;
        }
    }

    // Aperture scans: 19 directions / 19 momentum values, 500 turns.
    ring->stat.track_lines = 19;
    ring->stat.track_turns = 500;
    ring->stat.max_da_range = 100;
    ring->stat.rf_dp = 0.03;
    double da1 = 0.0, off1 = 0.0, area1 = 0.0, offda1 = 0.0;
    bool scans_identical = true;
    for (std::uint64_t npara = 1;; npara = std::min<std::uint64_t>(2 * npara, cores)) {
        ring->stat.npara = npara;
        double t_da = 1e300, t_off = 1e300, area = 0.0, off = 0.0;
        for (int rep = 0; rep < 2; ++rep) {
            auto t0 = std::chrono::steady_clock::now();
            area = ring->compute_DA(nullptr);
            t_da = std::min(t_da, seconds_since(t0));
            t0 = std::chrono::steady_clock::now();
            off = ring->compute_off_DA();
            t_off = std::min(t_off, seconds_since(t0));
        }
        if (npara == 1) {
            da1 = t_da, off1 = t_off, area1 = area, offda1 = off;
        }
        scans_identical = scans_identical && area == area1 && off == offda1;
        const double threads = static_cast<double>(npara);
        std::printf("npara %2llu: compute_DA %.3f s (area %.6g sigma^2, DA %.6g, efficiency %.2f), "
                    "compute_off_DA %.3f s (off_DA %.6g, efficiency %.2f)\n",
                    static_cast<unsigned long long>(npara), t_da, area, ring->glb[DA], da1 / (threads * t_da),
                    t_off, off, off1 / (threads * t_off));
        if (npara >= static_cast<std::uint64_t>(cores))
            break;
    }
    std::printf("aperture scans on every thread count %s\n", scans_identical ? "identical" : "DIFFERENT");
    return identical && lossy_identical && scans_identical ? 0 : 1;
}
