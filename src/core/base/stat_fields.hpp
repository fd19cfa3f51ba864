#pragma once
/// The 47 keyed fields of StatRecord in offset order, with their storage types, roles, limits and
/// defaults: the table, expanded from the record's field list, from which the dictionary view and the
/// Python Status object are built.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "base/stat_record.hpp"

namespace zolvex {

/// How a field is stored: bool (one byte), unsigned 64-bit count, double, signed 64-bit integer,
/// unsigned 32-bit integer.
enum class StatType { Bool, Count, Double, Int64, UInt32 };

/// The storage kind of a field of C++ type `T`.
template <class T> constexpr StatType stat_type_of() {
    if constexpr (std::is_same_v<T, bool>)
        return StatType::Bool;
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return StatType::Count;
    else if constexpr (std::is_same_v<T, double>)
        return StatType::Double;
    else if constexpr (std::is_same_v<T, std::int64_t>)
        return StatType::Int64;
    else {
        static_assert(std::is_same_v<T, std::uint32_t>, "a status field is bool, a 64-bit integer, "
                                                        "an unsigned 32-bit integer or a double");
        return StatType::UInt32;
    }
}

/// Option: set from outside (item assignment, loaded bytes); Derived: the lattice derives it from its
/// own line and calculation, and a record from outside never supplies it.
enum class StatRole { Option, Derived };

/// The values a field accepts from outside. The limited fields are those whose values decide how long
/// a calculation runs, and the momentum deviations: a value outside would make a scan run for hours,
/// divide by zero, or describe no particle (a relative momentum deviation of -1 leaves no momentum).
struct StatRange {
    enum Kind {
        Any,                ///< every value of the storage type
        Counts,             ///< a count lo ... hi, which counts `meaning`
        Deviation,          ///< a relative momentum deviation above -1
        SymmetricDeviation, ///< a relative momentum deviation between -1 and 1 (used at -value and +value)
    };
    Kind kind = Any;
    std::uint64_t lo = 0, hi = 0;
    const char* meaning = nullptr;
};

/// The range names of the record's field list.
namespace stat_ranges {
inline constexpr StatRange any{};
inline constexpr StatRange deviation{StatRange::Deviation};
inline constexpr StatRange symmetric_deviation{StatRange::SymmetricDeviation};
constexpr StatRange counts(std::uint64_t lo, std::uint64_t hi, const char* meaning) {
    return {StatRange::Counts, lo, hi, meaning};
}
} // namespace stat_ranges

struct StatField {
    const char* key;
    std::size_t offset;
    StatType type;
    StatRole role;
    StatRange range;
};

#define ZOLVEX_STAT_ONE(key, type, offset, role, initial, range) +1
#define ZOLVEX_STAT_NO_PAD(offset, width)
inline constexpr std::size_t STAT_FIELD_COUNT = 0 ZOLVEX_STAT_RECORD(ZOLVEX_STAT_ONE, ZOLVEX_STAT_NO_PAD);
#undef ZOLVEX_STAT_ONE
#undef ZOLVEX_STAT_NO_PAD

extern const std::array<StatField, STAT_FIELD_COUNT> STAT_FIELDS;

/// True when the lattice derives `f` (the slice counts and the traces of the one-turn matrix).
inline bool is_derived_field(const StatField& f) {
    return f.role == StatRole::Derived;
}

/// `visit(value)` for the value of `f` in `rec`, read from the field's bytes as its storage type; a
/// bool field reads true for any nonzero byte. `visit` returns one type for every storage type.
template <class Visit> decltype(auto) visit_field(const StatRecord& rec, const StatField& f, Visit&& visit) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&rec) + f.offset;
    const auto read = [p](auto v) {
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    switch (f.type) {
    case StatType::Bool:
        return visit(*p != 0);
    case StatType::Count:
        return visit(read(std::uint64_t{}));
    case StatType::Int64:
        return visit(read(std::int64_t{}));
    case StatType::UInt32:
        return visit(read(std::uint32_t{}));
    case StatType::Double:
        break;
    }
    return visit(read(double{}));
}

/// The record of a new Python Status: every field at its default; padding and the revolution
/// frequency zero.
StatRecord default_status_record();

/// Copies the options of `from` into `to`: every byte except the fields the lattice derives and the
/// revolution frequency that the calculation writes, which `to` keeps. This is how a lattice takes a
/// status record it did not compute: its slice counts size its driving-term tables and its traces
/// decide whether the line is stable, so they must stay those of its own line.
void copy_options(StatRecord& to, const StatRecord& from);

} // namespace zolvex
