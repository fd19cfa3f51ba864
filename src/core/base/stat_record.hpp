#pragma once
/// The status and options record of a lattice: 47 named fields in a fixed 256-byte layout that is
/// exchanged byte for byte with the Python `Status` object. The offsets are an interface: they are
/// checked below and must never move.
#include <cstddef>
#include <cstdint>

namespace zolvex {

struct StatRecord {
    bool misaligment;          ///< 0: optics and matrix rebuilds about the orbit even on momentum
    bool radiation;            ///< 1: carried
    bool fluctuation;          ///< 2: carried
    bool fringe;               ///< 3: carried
    bool edge;                 ///< 4: carried
    bool lossmap;              ///< 5: carried
    bool fma;                  ///< 6: carried
    bool slice;                ///< 7: one optics row per slice instead of the exit row only
    bool combineddipole;       ///< 8: bending magnets count as multipole items
    bool computedrivingterms;  ///< 9: calculate runs the driving-term engines
    bool leaderordertermonly;  ///< 10: driving terms stop after the first order
    bool nonlineartermonly;    ///< 11: calculate recomputes only the nonlinear terms
    bool linear;               ///< 12: carried
    bool period;               ///< 13: the line is one period of a ring
    std::uint8_t pad14[2];     ///< 14
    std::uint64_t npara;       ///< 16: thread count of the aperture scans
    std::uint64_t totalslice;  ///< 24: number of optics rows of the line
    std::uint64_t multipoleslice; ///< 32: number of multipole slices
    double Trx;                ///< 40: trace R11 + R22 of the one-turn matrix (10 when not computed)
    double Try;                ///< 48: trace R33 + R44
    double dp0;                ///< 56: momentum deviation of the reference orbit
    double dp;                 ///< 64: momentum step of the high-order chromaticity
    bool expand;               ///< 72: one element copy per occurrence
    std::uint8_t pad73[7];     ///< 73
    std::uint64_t particle;    ///< 80: 2 = proton, anything else electron
    double energy;             ///< 88: total particle energy (eV)
    bool second_order_chrom;   ///< 96
    bool third_order_chrom;    ///< 97
    std::uint8_t pad98[6];     ///< 98
    std::uint64_t nperiods;    ///< 104: number of periods of the ring
    bool printout;             ///< 112: diagnostic printouts
    bool transfermatrix;       ///< 113: carried
    std::uint8_t pad114[6];    ///< 114
    double mincouple;          ///< 120: emittance coupling ratio
    std::uint64_t track_lines; ///< 128: search lines of the aperture scans
    std::uint64_t track_turns; ///< 136: turns of the aperture scans
    double monitor_dp;         ///< 144: momentum deviation of the large off-momentum tunes
    bool lazy_compute;         ///< 152: objectives only for feasible candidates
    std::uint8_t pad153[7];    ///< 153
    double larger_monitor_dp;  ///< 160
    bool fast_2nd_order_RDTs;  ///< 168: the fast periodic driving-term engine
    std::uint8_t pad169[7];    ///< 169
    double max_betax;          ///< 176: Touschek acceptance search bound
    double max_etax;           ///< 184: Touschek acceptance search bound
    std::int64_t NP;           ///< 192: particles per bunch
    double rf_dp;              ///< 200: RF momentum acceptance
    bool rdt_fluctuation;      ///< 208: fast engine averages over observation positions
    bool local_twiss;          ///< 209: tune spread with whole tunes
    bool off_momentum_rdts;    ///< 210: also compute the off-momentum driving terms
    std::uint8_t pad211[5];    ///< 211
    double off_rdts_observer;  ///< 216: momentum offset of the off-momentum driving terms
    std::uint32_t max_da_range; ///< 224: aperture search radius limit in beam sizes
    std::uint8_t pad228[4];    ///< 228
    std::int64_t chrom_refpt;  ///< 232: observation position of the high-order chromaticity
    bool off_or_on_DA;         ///< 240: 1 = on-momentum aperture in constraints/objectives
    std::uint8_t pad241[7];    ///< 241
    double revolution_frequency; ///< 248: written by calculate; no key
};

static_assert(sizeof(StatRecord) == 256, "StatRecord must be 256 bytes");
static_assert(offsetof(StatRecord, period) == 13);
static_assert(offsetof(StatRecord, npara) == 16);
static_assert(offsetof(StatRecord, totalslice) == 24);
static_assert(offsetof(StatRecord, multipoleslice) == 32);
static_assert(offsetof(StatRecord, Trx) == 40);
static_assert(offsetof(StatRecord, Try) == 48);
static_assert(offsetof(StatRecord, dp0) == 56);
static_assert(offsetof(StatRecord, dp) == 64);
static_assert(offsetof(StatRecord, expand) == 72);
static_assert(offsetof(StatRecord, particle) == 80);
static_assert(offsetof(StatRecord, energy) == 88);
static_assert(offsetof(StatRecord, second_order_chrom) == 96);
static_assert(offsetof(StatRecord, third_order_chrom) == 97);
static_assert(offsetof(StatRecord, nperiods) == 104);
static_assert(offsetof(StatRecord, printout) == 112);
static_assert(offsetof(StatRecord, transfermatrix) == 113);
static_assert(offsetof(StatRecord, mincouple) == 120);
static_assert(offsetof(StatRecord, track_lines) == 128);
static_assert(offsetof(StatRecord, track_turns) == 136);
static_assert(offsetof(StatRecord, monitor_dp) == 144);
static_assert(offsetof(StatRecord, lazy_compute) == 152);
static_assert(offsetof(StatRecord, larger_monitor_dp) == 160);
static_assert(offsetof(StatRecord, fast_2nd_order_RDTs) == 168);
static_assert(offsetof(StatRecord, max_betax) == 176);
static_assert(offsetof(StatRecord, max_etax) == 184);
static_assert(offsetof(StatRecord, NP) == 192);
static_assert(offsetof(StatRecord, rf_dp) == 200);
static_assert(offsetof(StatRecord, rdt_fluctuation) == 208);
static_assert(offsetof(StatRecord, local_twiss) == 209);
static_assert(offsetof(StatRecord, off_momentum_rdts) == 210);
static_assert(offsetof(StatRecord, off_rdts_observer) == 216);
static_assert(offsetof(StatRecord, max_da_range) == 224);
static_assert(offsetof(StatRecord, chrom_refpt) == 232);
static_assert(offsetof(StatRecord, off_or_on_DA) == 240);
static_assert(offsetof(StatRecord, revolution_frequency) == 248);

} // namespace zolvex
