// Cost of the driving terms as the ring grows. First table: the periodic and the fast periodic engines
// on a DBA ring (the whole ring in the line, nperiods = 1) calculated once, then each engine called on
// its cache; both make one pass over the slices, so their time per multipole slice stays flat. Second
// table: calculate() with and without driving terms (periodic engine) on rings of 1 ... 64 cells of
// sliced magnets, their ratio, the sextupole-pair sums of the engine (one pass) against the same sums
// visited pair by pair (the quadratic evaluation, tests/cpp/pair_sum_reference.hpp), and the largest
// relative difference of the second-order results between the two.
//
//   cmake -B build/bench -DZOLVEX_BUILD_BENCH=ON && ninja -C build/bench bench_driving_terms
//   build/bench/bench_driving_terms [seconds per case, default 0.5]
//   build/bench/bench_driving_terms rings     (key=value lines for bench/at_detuning.py instead)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../tests/cpp/lattice_fixtures.hpp"
#include "../tests/cpp/pair_sum_reference.hpp"
#include "bench_common.hpp"
#include "drivingterms/cache.hpp"
#include "drivingterms/slice_pass.hpp"

using namespace zolvex;
using namespace zolvex::testing;
using zolvex::bench::seconds_per_call;

namespace {

/// One line per ring and engine: name, then key=value for the driving-term results of GLB 35 ... 60.
/// The rings are the one-cell rings that bench/at_detuning.py builds in accelerator-toolbox: a FODO cell
/// with thin octupoles, the same cell with thin sextupoles, and the DBA cell with thick sextupoles
/// (nperiods = 1).
void print_rings() {
    DbaOptions d;
    d.nslice = 8;
    const std::pair<const char*, LineSpec> rings[] = {{"OCT", fodo_cell(0.0, 0.0, true)},
                                                      {"SEXT", fodo_cell(3.0, -5.0, false)},
                                                      {"DBA", dba_line(d)}};
    const char* engines[] = {"periodic", "fast", "nonperiodic"};
    for (const auto& [name, line] : rings) {
        StatRecord st = make_stat({.slice = true, .computedrivingterms = true});
        auto ring = build_lattice(name, st, line);
        ring->calculate();
        for (int e = 0; e < 3; ++e) {
            std::unique_ptr<CppCorvane> lat;
            if (e < 2) {
                ring->stat.fast_2nd_order_RDTs = e == 1;
                ring->calculate();
            } else {
                st.period = false;
                lat = build_lattice(name, st, line);
                const double* r0 = ring->line_items[0]->tws[-1];
                set_start_optics(*lat, r0[BETAX], r0[ALPHAX], r0[BETAY], r0[ALPHAY], r0[ETAX], r0[ETAPX]);
                lat->calculate();
            }
            const double* glb = e < 2 ? ring->glb : lat->glb;
            std::printf("%s/%s", name, engines[e]);
            for (int i = H10010; i <= H00400; ++i)
                std::printf(" %s=%.12g", GLB_NAMES.at(i).c_str(), glb[i]);
            std::printf("\n");
        }
    }
}

/// calculate() with and without driving terms on rings of 1 ... 64 DBA cells (of the 16-cell ring,
/// magnets in 4 slices, slice = true, nperiods = 1).
void calculate_vs_ring_size(double seconds) {
    std::printf("\n%6s %10s %12s %12s %7s %14s %16s %10s\n", "cells", "sext", "calc [us]", "with RDT [us]",
                "ratio", "pairs 1-pass", "pair-by-pair", "max rel");
    std::printf("%6s %10s %12s %12s %7s %14s %16s %10s\n", "", "slices", "", "", "", "[us]", "[us]", "diff");
    double worst_ratio = 0.0, worst_difference = 0.0;
    for (std::uint64_t ncells = 1; ncells <= 64; ++ncells) {
        DbaOptions d;
        d.ncells = 16;
        d.ncopies = ncells;
        d.nperiods = 1;
        d.nslice = 4;
        d.stat.slice = true;
        auto ring = make_dba_ring(d);
        const double without = seconds_per_call([&] { ring->calculate(); }, seconds);
        ring->stat.computedrivingterms = true;
        std::fflush(stdout);
        ring->calculate(); // sizes the cache (prints its two lines the first time)
        const double with = seconds_per_call([&] { ring->calculate(); }, seconds);

        auto& c = ring->rdt_cache;
        const double* last = ring->line_items.back()->tws[-1];
        const double nux = last[NUX], nuy = last[NUY];
        const double one_pass = seconds_per_call(
            [&] {
                SecondOrderSums sum;
                add_pair_resonances(sum, c.slices, c.sext_slice_index.data(), c.sext_slices);
                add_periodic_pair_detuning(sum, c.slices, c.sext_slice_index.data(), c.sext_slices, nux, nuy);
            },
            seconds / 4);
        const double by_pairs = seconds_per_call(
            [&] {
                SecondOrderSums sum;
                testing::pair_reference::add_sextupole_pairs(sum, c.slices, c.sext_slice_index.data(),
                                                             c.sext_slices, nux, nuy,
                                                             testing::pair_reference::Closure::periodic);
            },
            seconds / 4);
        double reference[GLB_COUNT] = {};
        testing::pair_reference::second_order_results(*ring, testing::pair_reference::Closure::periodic,
                                                      reference);
        double difference = 0.0;
        for (int slot : {H31000, H40000, H20110, H11200, H20020, H20200, H00310, H00400, DNUX_DJX, DNUX_DJY,
                         DNUY_DJY})
            difference = std::max(difference, std::abs(ring->glb[slot] - reference[slot]) /
                                                  std::abs(reference[slot]));
        worst_ratio = std::max(worst_ratio, with / without);
        worst_difference = std::max(worst_difference, difference);
        std::printf("%6llu %10llu %12.1f %12.1f %7.2f %14.1f %16.1f %10.1e\n",
                    static_cast<unsigned long long>(ncells), static_cast<unsigned long long>(c.sext_slices),
                    without * 1e6, with * 1e6, with / without, one_pass * 1e6, by_pairs * 1e6, difference);
    }
    std::printf("largest ratio calc with / without driving terms: %.2f; largest relative difference of the "
                "second-order results, one pass vs pair by pair: %.1e\n",
                worst_ratio, worst_difference);
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "rings") == 0) {
        print_rings();
        return 0;
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
    std::printf("%6s %6s %10s %10s %14s %14s %10s %12s\n", "cells", "nslice", "sext", "multipole",
                "periodic [us]", "fast [us]", "ratio", "fast ns/slice");
    struct Case {
        std::uint64_t ncells, nslice;
    } cases[] = {{16, 1}, {16, 2}, {16, 4}, {32, 4}, {32, 8}, {64, 8}, {64, 16}};
    for (const Case& k : cases) {
        DbaOptions d;
        d.ncells = k.ncells;
        d.ncopies = k.ncells;
        d.nslice = k.nslice;
        d.stat.slice = true;
        d.stat.computedrivingterms = true;
        auto ring = make_dba_ring(d);
        std::fflush(stdout);
        ring->calculate(); // sizes the cache (prints its two lines once)
        auto& c = ring->rdt_cache;
        const int count = static_cast<int>(ring->stat.multipoleslice);
        const double periodic = seconds_per_call(
            [&] {
                computmdrivingTerms_period(ring->line_items, c.slices, c.multipole_positions,
                                           c.sext_slice_index, count, 1, ring->glb, ring->stat);
            },
            seconds);
        const double fast = seconds_per_call(
            [&] {
                computmdrivingTerms_fast_period(ring->line_items, c.slices, c.multipole_positions,
                                                c.sext_slice_index, count, 1, ring->glb, ring->stat);
            },
            seconds);
        std::printf("%6llu %6llu %10llu %10d %14.1f %14.1f %10.1f %12.1f\n",
                    static_cast<unsigned long long>(k.ncells), static_cast<unsigned long long>(k.nslice),
                    static_cast<unsigned long long>(c.sext_slices), count, periodic * 1e6, fast * 1e6,
                    periodic / fast, fast * 1e9 / count);
    }
    calculate_vs_ring_size(seconds / 5);
    return 0;
}
