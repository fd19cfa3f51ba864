// Cost of the periodic and the fast periodic driving-term engines as the number of sextupole slices
// grows: a DBA ring (the whole ring in the line, nperiods = 1) calculated once, then each engine called
// on its cache. The periodic engine visits every ordered pair of sextupole slices (quadratic); the fast
// one makes one pass over the multipole slices (linear): its time per multipole slice stays flat.
//
//   cmake -B build/bench -DZOLVEX_BUILD_BENCH=ON && ninja -C build/bench bench_driving_terms
//   build/bench/bench_driving_terms [seconds per case, default 0.5]
//   build/bench/bench_driving_terms rings     (key=value lines for bench/at_detuning.py instead)
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../tests/cpp/lattice_fixtures.hpp"
#include "bench_common.hpp"
#include "drivingterms/cache.hpp"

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
    return 0;
}
