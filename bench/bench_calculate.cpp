// Throughput of the calculation pass: optics passes per second of `calculate` on a ring of about 1000
// placed elements (48 double-bend cells in one periodic line), without and with slicing, and of the
// optics-only pass `TwissPropagate`. Then the cell figures of the FODO and DBA test rings, one line
// each as key=value pairs, which bench/at_reference.py compares with accelerator-toolbox.
//
//   cmake -B build/bench -DZOLVEX_BUILD_BENCH=ON && ninja -C build/bench bench_calculate
//   build/bench/bench_calculate [seconds per case, default 2]
#include <cstdio>
#include <cstdlib>

#include "../tests/cpp/lattice_fixtures.hpp"
#include "bench_common.hpp"

using namespace zolvex;
using namespace zolvex::testing;

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    struct Case {
        const char* name;
        std::uint64_t nslice;
        bool slice;
    } cases[] = {{"calculate, 1 row per element", 1, false}, {"calculate, 4 slices per magnet", 4, true}};
    for (const Case& k : cases) {
        DbaOptions d;
        d.ncells = 48;
        d.ncopies = 48;
        d.nslice = k.nslice;
        d.stat.slice = k.slice;
        auto ring = make_dba_ring(d);
        const double rate = bench::calls_per_second([&] { ring->calculate(); }, seconds, 10);
        std::printf("%-34s %5llu elements, %6llu optics rows: %10.0f passes/s (%.2f us per element)\n",
                    k.name, static_cast<unsigned long long>(ring->length),
                    static_cast<unsigned long long>(ring->stat.totalslice), rate,
                    1e6 / (rate * ring->length));
        if (!k.slice) {
            const double twiss = bench::calls_per_second([&] { ring->TwissPropagate(); }, seconds, 10);
            std::printf("%-34s %5llu elements: %10.0f passes/s\n", "TwissPropagate",
                        static_cast<unsigned long long>(ring->length), twiss);
            std::printf("  Qx = %.6f, Qy = %.6f, emittance = %.4e m rad\n", ring->glb[QX], ring->glb[QY],
                        ring->glb[EMITX]);
        }
    }
    // Cell figures of the test rings (per cell; emittance, partition numbers and spread are ring figures).
    auto fodo = make_fodo_ring();
    auto dba = make_dba_ring();
    for (auto* ring : {fodo.get(), dba.get()}) {
        ring->calculate();
        const double* g = ring->glb;
        const double* last = ring->line_items[ring->length]->tws[-1];
        const double* start = ring->line_items[0]->tws[0];
        std::printf("%s qx=%.12g qy=%.12g chromx=%.12g chromy=%.12g betax0=%.12g betay0=%.12g etax0=%.12g "
                    "i1=%.12g i2=%.12g i3=%.12g i4=%.12g i5=%.12g emitx=%.12g jx=%.12g jz=%.12g "
                    "e_spread=%.12g alphac=%.12g\n",
                    ring->line_name.c_str(), g[QX], g[QY], last[CHROMX], last[CHROMY], start[BETAX],
                    start[BETAY], start[ETAX], g[RI1], g[RI2], g[RI3], g[RI4], g[RI5], g[EMITX], g[JX], g[JZ],
                    g[E_SPREAD], g[ALPHAC]);
    }
    return 0;
}
