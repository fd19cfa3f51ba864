// Tracking throughput of the native core: particle-turns per second through a ring of a few hundred
// elements, on one thread and on every core, with the parallel efficiency (a beam that survives, and
// a beam ordered by amplitude of which the larger part is lost in the first turns), and the wall time
// of the two aperture scans at npara = 1, 2, 4, ... cores with their efficiency. The beams run through
// the library's parallel loop (that of Corvane.track). Prints figures; checks only that serial and
// parallel results agree bit for bit.
//
//   cmake -S . -B build/bench -G Ninja -DZOLVEX_BUILD_BENCH=ON && ninja -C build/bench bench_tracking
//   build/bench/bench_tracking [turns]
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../tests/cpp/lattice_fixtures.hpp"
#include "engine/parallel_loop.hpp"
#include "bench_common.hpp"

using namespace zolvex;
using zolvex::bench::seconds_since;

namespace {

/// Tracks every row of `beam` (copied from `initial`) on `threads` threads; returns the wall time.
double track_beam(const CppCorvane& ring, const std::vector<double>& initial, std::vector<double>& beam,
                  int threads, unsigned turns) {
    beam = initial;
    const int n = static_cast<int>(initial.size() / 9);
    const unsigned end = static_cast<unsigned>(ring.length);
    const auto t0 = std::chrono::steady_clock::now();
    parallel_for(threads, n, [&](long i) {
        ring.track_particle_turns(&beam[9 * static_cast<std::size_t>(i)], 0, end, 1, turns);
    });
    return seconds_since(t0);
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
    const double sigma_x = std::sqrt(ring->glb[EMITX] * ring->line_items[0]->tws(-1, BETAX));
    const double sigma_y = std::sqrt(0.01 * ring->glb[EMITX] * ring->line_items[0]->tws(-1, BETAY));

    // A beam of small-amplitude particles (all survive, so every particle runs every turn), a multiple
    // of the core count so that static chunks are equal.
    const int n = 16 * cores;
    std::vector<double> initial(9 * static_cast<std::size_t>(n), 0.0), beam, serial;
    for (int i = 0; i < n; ++i) {
        double* p = &initial[9 * static_cast<std::size_t>(i)];
        p[X] = 2.0 * sigma_x * std::cos(0.7 * i);
        p[Y] = 2.0 * sigma_y * std::sin(0.7 * i) + 1e-8;
        p[DP] = 1e-3 * std::sin(0.3 * i);
    }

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
    const bool identical = std::memcmp(serial.data(), beam.data(), serial.size() * sizeof(double)) == 0;

    const double particle_turns = static_cast<double>(n) * turns;
    const double passes = particle_turns * static_cast<double>(ring->length + 1);
    std::printf("1 thread : %8.3f s  %10.4g particle-turns/s  %10.4g element passes/s\n", t1,
                particle_turns / t1, passes / t1);
    std::printf("%d threads: %8.3f s  %10.4g particle-turns/s  %10.4g element passes/s\n", cores, tn,
                particle_turns / tn, passes / tn);
    std::printf("speed-up %.2f, parallel efficiency %.0f %% (lost %d of %d; serial and parallel rows %s)\n",
                t1 / tn, 100.0 * t1 / tn / cores, lost, n, identical ? "identical" : "DIFFERENT");

    // The same number of particles ordered by amplitude, 0.1 ... 400 beam sizes: the first rows survive
    // every turn, the last are lost within a few turns.
    std::vector<double> lossy(initial.size(), 0.0), lossy_serial;
    for (int i = 0; i < n; ++i) {
        double* p = &lossy[9 * static_cast<std::size_t>(i)];
        const double a = 0.1 + 399.9 * i / std::max(1, n - 1);
        p[X] = a * sigma_x * std::cos(0.6);
        p[Y] = a * sigma_y * std::sin(0.6) + 1e-8;
    }
    double l1 = 1e300, ln = 1e300;
    for (int rep = 0; rep < 3; ++rep) {
        l1 = std::min(l1, track_beam(*ring, lossy, lossy_serial, 1, turns));
        ln = std::min(ln, track_beam(*ring, lossy, beam, cores, turns));
    }
    int lossy_lost = 0;
    for (int i = 0; i < n; ++i)
        lossy_lost += lossy_serial[9 * static_cast<std::size_t>(i) + LOSS] != 0.0;
    const bool lossy_identical =
        std::memcmp(lossy_serial.data(), beam.data(), lossy_serial.size() * sizeof(double)) == 0;
    std::printf("with losses: 1 thread %.3f s, %d threads %.3f s: speed-up %.2f, parallel efficiency %.0f %% "
                "(lost %d of %d; serial and parallel rows %s)\n",
                l1, cores, ln, l1 / ln, 100.0 * l1 / ln / cores, lossy_lost, n,
                lossy_identical ? "identical" : "DIFFERENT");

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
