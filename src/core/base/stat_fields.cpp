/*
 * Expands the record's field list in four ways. It checks at compile time that each limit fits its
 * field, builds the `STAT_FIELDS` table, fills the default record, and copies options while
 * keeping the fields the lattice derives.
 */
#include "base/stat_fields.hpp"

#include <cstring>
#include <type_traits>

namespace zolvex {

namespace {

/// A limit reads the field's bytes as a count or as a double: it must sit on a field of that type.
template <class T> constexpr bool range_fits(StatRange r) {
    switch (r.kind) {
    case StatRange::Any:
        return true;
    case StatRange::Counts:
        // A count limit also needs `lo <= hi` and a `meaning`; for example, `counts(2, 10000,
        // ...)` on the `uint64_t` field `track_lines` passes.
        return std::is_same_v<T, std::uint64_t> && r.lo <= r.hi && r.meaning != nullptr;
    case StatRange::Deviation:
    case StatRange::SymmetricDeviation:
        return std::is_same_v<T, double>;
    }
    return false;
}

} // namespace

#define ZOLVEX_STAT_FIELD(key, type, offset, role, initial, range)                                           \
    StatField{#key, offsetof(StatRecord, key), stat_type_of<type>(), StatRole::role, stat_ranges::range},
#define ZOLVEX_STAT_DEFAULT(key, type, offset, role, initial, range) rec.key = initial;
#define ZOLVEX_STAT_KEEP_DERIVED(key, type, offset, role, initial, range)                                    \
    if constexpr (StatRole::role == StatRole::Derived)                                                      \
        to.key = own.key;
#define ZOLVEX_STAT_RANGE_FITS(key, type, offset, role, initial, range)                                     \
    static_assert(range_fits<type>(stat_ranges::range),                                                     \
                  "the limit of status field " #key " does not fit its type");
#define ZOLVEX_STAT_NO_PAD(offset, width)

// Each field's limit is checked here, so a count limit put on a double field stops the build.
ZOLVEX_STAT_RECORD(ZOLVEX_STAT_RANGE_FITS, ZOLVEX_STAT_NO_PAD)

const std::array<StatField, STAT_FIELD_COUNT> STAT_FIELDS{{
    ZOLVEX_STAT_RECORD(ZOLVEX_STAT_FIELD, ZOLVEX_STAT_NO_PAD)
}};

StatRecord default_status_record() {
    StatRecord rec;
    // The record is zeroed first, so the padding and the keyless revolution frequency are zero and
    // records compare byte for byte.
    std::memset(&rec, 0, sizeof rec);
    ZOLVEX_STAT_RECORD(ZOLVEX_STAT_DEFAULT, ZOLVEX_STAT_NO_PAD)
    return rec;
}

void copy_options(StatRecord& to, const StatRecord& from) {
    // The target's own values are saved before `memcpy`, because the copy overwrites every byte,
    // derived fields included.
    const StatRecord own = to;
    std::memcpy(&to, &from, sizeof(StatRecord));
    // This restores only the Derived fields: `totalslice`, `multipoleslice`, `Trx` and `Try`. The
    // revolution frequency has no key, so it is restored separately.
    ZOLVEX_STAT_RECORD(ZOLVEX_STAT_KEEP_DERIVED, ZOLVEX_STAT_NO_PAD)
    to.revolution_frequency = own.revolution_frequency;
}

#undef ZOLVEX_STAT_FIELD
#undef ZOLVEX_STAT_DEFAULT
#undef ZOLVEX_STAT_KEEP_DERIVED
#undef ZOLVEX_STAT_RANGE_FITS
#undef ZOLVEX_STAT_NO_PAD

} // namespace zolvex
