#include "base/stat_fields.hpp"

#include <cstring>
#include <string_view>

namespace zolvex {

#define ZOLVEX_FIELD(name, type) StatField{#name, offsetof(StatRecord, name), StatType::type}

const std::array<StatField, STAT_FIELD_COUNT> STAT_FIELDS{{
    ZOLVEX_FIELD(misaligment, Bool),
    ZOLVEX_FIELD(radiation, Bool),
    ZOLVEX_FIELD(fluctuation, Bool),
    ZOLVEX_FIELD(fringe, Bool),
    ZOLVEX_FIELD(edge, Bool),
    ZOLVEX_FIELD(lossmap, Bool),
    ZOLVEX_FIELD(fma, Bool),
    ZOLVEX_FIELD(slice, Bool),
    ZOLVEX_FIELD(combineddipole, Bool),
    ZOLVEX_FIELD(computedrivingterms, Bool),
    ZOLVEX_FIELD(leaderordertermonly, Bool),
    ZOLVEX_FIELD(nonlineartermonly, Bool),
    ZOLVEX_FIELD(linear, Bool),
    ZOLVEX_FIELD(period, Bool),
    ZOLVEX_FIELD(npara, Count),
    ZOLVEX_FIELD(totalslice, Count),
    ZOLVEX_FIELD(multipoleslice, Count),
    ZOLVEX_FIELD(Trx, Double),
    ZOLVEX_FIELD(Try, Double),
    ZOLVEX_FIELD(dp0, Double),
    ZOLVEX_FIELD(dp, Double),
    ZOLVEX_FIELD(expand, Bool),
    ZOLVEX_FIELD(particle, Count),
    ZOLVEX_FIELD(energy, Double),
    ZOLVEX_FIELD(second_order_chrom, Bool),
    ZOLVEX_FIELD(third_order_chrom, Bool),
    ZOLVEX_FIELD(nperiods, Count),
    ZOLVEX_FIELD(printout, Bool),
    ZOLVEX_FIELD(transfermatrix, Bool),
    ZOLVEX_FIELD(mincouple, Double),
    ZOLVEX_FIELD(track_lines, Count),
    ZOLVEX_FIELD(track_turns, Count),
    ZOLVEX_FIELD(monitor_dp, Double),
    ZOLVEX_FIELD(lazy_compute, Bool),
    ZOLVEX_FIELD(larger_monitor_dp, Double),
    ZOLVEX_FIELD(fast_2nd_order_RDTs, Bool),
    ZOLVEX_FIELD(max_betax, Double),
    ZOLVEX_FIELD(max_etax, Double),
    ZOLVEX_FIELD(NP, Int64),
    ZOLVEX_FIELD(rf_dp, Double),
    ZOLVEX_FIELD(rdt_fluctuation, Bool),
    ZOLVEX_FIELD(local_twiss, Bool),
    ZOLVEX_FIELD(off_momentum_rdts, Bool),
    ZOLVEX_FIELD(off_rdts_observer, Double),
    ZOLVEX_FIELD(max_da_range, UInt32),
    ZOLVEX_FIELD(chrom_refpt, Int64),
    ZOLVEX_FIELD(off_or_on_DA, Bool),
}};

#undef ZOLVEX_FIELD

bool is_derived_field(const StatField& f) {
    for (const char* key : STAT_DERIVED_KEYS)
        if (std::string_view(key) == f.key)
            return true;
    return false;
}

void copy_options(StatRecord& to, const StatRecord& from) {
    const StatRecord own = to;
    std::memcpy(&to, &from, sizeof(StatRecord));
    to.totalslice = own.totalslice;
    to.multipoleslice = own.multipoleslice;
    to.Trx = own.Trx;
    to.Try = own.Try;
    to.revolution_frequency = own.revolution_frequency;
}

} // namespace zolvex
