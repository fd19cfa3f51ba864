#pragma once
/// The status and options record of a lattice: 47 named fields in a fixed 256-byte layout that is
/// exchanged byte for byte with the Python `Status` object. The offsets are an interface: they are
/// checked below and must never move.
#include <cstddef>
#include <cstdint>

namespace zolvex {

/// The record, field by field in offset order: the struct and its layout checks below, and the field
/// table of stat_fields.hpp (names, storage kinds, roles, limits, defaults) are expanded from this list.
///
///   FIELD(key, C++ type, byte offset, role, default, range)
///     role     Option: set from outside; Derived: the lattice derives it from its line and calculation
///     default  the value of a new Python `Status`
///     range    the values accepted from outside: a limit of stat_fields.hpp, `any` without one
///   PAD(byte offset, width): bytes of no field, named so that a copy of the struct copies every byte
///
/// The last 8 bytes hold the revolution frequency, which has no key (see StatRecord).
#define ZOLVEX_STAT_RECORD(FIELD, PAD)                                                                       \
    /* sextupole optics and matrix rebuilds about the orbit even on momentum */                              \
    FIELD(misaligment, bool, 0, Option, false, any)                                                          \
    /* carried and exported; no calculation reads it */                                                      \
    FIELD(radiation, bool, 1, Option, false, any)                                                            \
    /* carried and exported; no calculation reads it */                                                      \
    FIELD(fluctuation, bool, 2, Option, false, any)                                                          \
    /* carried and exported; no calculation reads it */                                                      \
    FIELD(fringe, bool, 3, Option, false, any)                                                               \
    /* carried and exported; no calculation reads it */                                                      \
    FIELD(edge, bool, 4, Option, false, any)                                                                 \
    /* carried and exported; no calculation reads it */                                                      \
    FIELD(lossmap, bool, 5, Option, false, any)                                                              \
    /* carried and exported; no calculation reads it */                                                      \
    FIELD(fma, bool, 6, Option, false, any)                                                                  \
    /* one optics row per slice instead of the exit row only */                                              \
    FIELD(slice, bool, 7, Option, false, any)                                                                \
    /* bending magnets count as multipole items */                                                           \
    FIELD(combineddipole, bool, 8, Option, true, any)                                                        \
    /* calculate runs the driving-term engines */                                                            \
    FIELD(computedrivingterms, bool, 9, Option, true, any)                                                   \
    /* driving terms stop after the first order */                                                           \
    FIELD(leaderordertermonly, bool, 10, Option, false, any)                                                 \
    /* calculate recomputes only the nonlinear terms */                                                      \
    FIELD(nonlineartermonly, bool, 11, Option, false, any)                                                   \
    /* carried and exported; no calculation reads it */                                                      \
    FIELD(linear, bool, 12, Option, false, any)                                                              \
    /* the line is one period of a ring */                                                                   \
    FIELD(period, bool, 13, Option, true, any)                                                               \
    PAD(14, 2)                                                                                               \
    /* thread count of the aperture scans */                                                                 \
    FIELD(npara, std::uint64_t, 16, Option, 1, any)                                                          \
    /* number of optics rows of the line */                                                                  \
    FIELD(totalslice, std::uint64_t, 24, Derived, 0, any)                                                    \
    /* number of multipole slices */                                                                         \
    FIELD(multipoleslice, std::uint64_t, 32, Derived, 0, any)                                                \
    /* trace R11 + R22 of the one-turn matrix (10: not computed) */                                          \
    FIELD(Trx, double, 40, Derived, 10.0, any)                                                               \
    /* trace R33 + R44 */                                                                                    \
    FIELD(Try, double, 48, Derived, 10.0, any)                                                               \
    /* momentum deviation of the reference orbit */                                                          \
    FIELD(dp0, double, 56, Option, 0.0, deviation)                                                           \
    /* momentum step of the high-order chromaticity fit */                                                   \
    FIELD(dp, double, 64, Option, 0.001, symmetric_deviation)                                                \
    /* one element copy per occurrence instead of per name */                                                \
    FIELD(expand, bool, 72, Option, false, any)                                                              \
    PAD(73, 7)                                                                                               \
    /* 2 = proton, anything else electron (1) */                                                             \
    FIELD(particle, std::uint64_t, 80, Option, 1, any)                                                       \
    /* total particle energy (eV) */                                                                         \
    FIELD(energy, double, 88, Option, 3e9, any)                                                              \
    /* calc computes the high-order chromaticity */                                                          \
    FIELD(second_order_chrom, bool, 96, Option, false, any)                                                  \
    /* ... up to the third order */                                                                          \
    FIELD(third_order_chrom, bool, 97, Option, false, any)                                                   \
    PAD(98, 6)                                                                                               \
    /* number of periods of the ring */                                                                      \
    FIELD(nperiods, std::uint64_t, 104, Option, 1, counts(1, 10000, "periods of the ring"))                  \
    /* diagnostic printouts */                                                                               \
    FIELD(printout, bool, 112, Option, false, any)                                                           \
    /* carried and exported; no calculation reads it */                                                      \
    FIELD(transfermatrix, bool, 113, Option, false, any)                                                     \
    PAD(114, 6)                                                                                              \
    /* emittance coupling ratio */                                                                           \
    FIELD(mincouple, double, 120, Option, 0.01, any)                                                         \
    /* search lines of the aperture scans (odd) */                                                           \
    FIELD(track_lines, std::uint64_t, 128, Option, 11,                                                       \
          counts(2, 10000, "search lines of the aperture scans"))                                            \
    /* turns of the aperture scans */                                                                        \
    FIELD(track_turns, std::uint64_t, 136, Option, 100, counts(2, 1000000, "turns of the aperture scans"))   \
    /* momentum deviation of the large off-momentum tunes */                                                 \
    FIELD(monitor_dp, double, 144, Option, 0.02, symmetric_deviation)                                        \
    /* objectives only for feasible candidates */                                                            \
    FIELD(lazy_compute, bool, 152, Option, false, any)                                                       \
    PAD(153, 7)                                                                                              \
    /* > 1: extra tune evaluation at this multiple of monitor_dp */                                          \
    FIELD(larger_monitor_dp, double, 160, Option, 1.0, any)                                                  \
    /* the fast periodic driving-term engine */                                                              \
    FIELD(fast_2nd_order_RDTs, bool, 168, Option, false, any)                                                \
    PAD(169, 7)                                                                                              \
    /* Touschek acceptance search bound (0: the largest beta is searched) */                                 \
    FIELD(max_betax, double, 176, Option, 0.0, any)                                                          \
    /* Touschek acceptance search bound (0: the largest eta is searched) */                                  \
    FIELD(max_etax, double, 184, Option, 0.0, any)                                                           \
    /* particles per bunch */                                                                                \
    FIELD(NP, std::int64_t, 192, Option, 10'000'000'000, any)                                                \
    /* RF momentum acceptance */                                                                             \
    FIELD(rf_dp, double, 200, Option, 0.03, symmetric_deviation)                                             \
    /* fast engine averages over observation positions */                                                    \
    FIELD(rdt_fluctuation, bool, 208, Option, false, any)                                                    \
    /* tune spread with whole tunes */                                                                       \
    FIELD(local_twiss, bool, 209, Option, false, any)                                                        \
    /* also compute the off-momentum driving terms */                                                        \
    FIELD(off_momentum_rdts, bool, 210, Option, false, any)                                                  \
    PAD(211, 5)                                                                                              \
    /* momentum offset of the off-momentum driving terms */                                                  \
    FIELD(off_rdts_observer, double, 216, Option, 0.01, symmetric_deviation)                                 \
    /* aperture search radius limit in beam sizes */                                                         \
    FIELD(max_da_range, std::uint32_t, 224, Option, 20, any)                                                 \
    PAD(228, 4)                                                                                              \
    /* observation position of the high-order chromaticity (-1: END) */                                      \
    FIELD(chrom_refpt, std::int64_t, 232, Option, -1, any)                                                   \
    /* constraints and objectives use the on-momentum aperture (else the off-momentum one) */                \
    FIELD(off_or_on_DA, bool, 240, Option, true, any)                                                        \
    PAD(241, 7)

#define ZOLVEX_STAT_MEMBER(key, type, offset, role, initial, range) type key;
#define ZOLVEX_STAT_PAD_MEMBER(offset, width) std::uint8_t pad##offset[width];

struct StatRecord {
    ZOLVEX_STAT_RECORD(ZOLVEX_STAT_MEMBER, ZOLVEX_STAT_PAD_MEMBER)
    double revolution_frequency; ///< 248: revolution frequency (Hz), written by calculate; no key
};

#undef ZOLVEX_STAT_MEMBER
#undef ZOLVEX_STAT_PAD_MEMBER

#define ZOLVEX_STAT_AT(key, type, offset, role, initial, range)                                              \
    static_assert(offsetof(StatRecord, key) == offset, "status field " #key " must stay at byte " #offset);
#define ZOLVEX_STAT_PAD_AT(offset, width) static_assert(offsetof(StatRecord, pad##offset) == offset);
#define ZOLVEX_STAT_SIZE(key, type, offset, role, initial, range) +sizeof(type)
#define ZOLVEX_STAT_PAD_SIZE(offset, width) +(width)

ZOLVEX_STAT_RECORD(ZOLVEX_STAT_AT, ZOLVEX_STAT_PAD_AT)
static_assert(offsetof(StatRecord, revolution_frequency) == 248);
static_assert(sizeof(StatRecord) == 256, "StatRecord must be 256 bytes");
// Every byte belongs to a member: a plain copy of the record copies all 256 bytes, so records compare
// and exchange byte for byte.
static_assert(0 ZOLVEX_STAT_RECORD(ZOLVEX_STAT_SIZE, ZOLVEX_STAT_PAD_SIZE) + sizeof(double) ==
                  sizeof(StatRecord),
              "StatRecord has padding that the list does not name");

#undef ZOLVEX_STAT_AT
#undef ZOLVEX_STAT_PAD_AT
#undef ZOLVEX_STAT_SIZE
#undef ZOLVEX_STAT_PAD_SIZE

} // namespace zolvex
