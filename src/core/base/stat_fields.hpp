#pragma once
/// The 47 keyed fields of StatRecord in offset order, with their storage types: the one description
/// from which the dictionary view and the Python Status object are built.
#include <array>
#include <cstddef>

#include "base/stat_record.hpp"

namespace zolvex {

enum class StatType { Bool, Count, Double, Int64, UInt32 };

struct StatField {
    const char* key;
    std::size_t offset;
    StatType type;
};

inline constexpr std::size_t STAT_FIELD_COUNT = 47;
extern const std::array<StatField, STAT_FIELD_COUNT> STAT_FIELDS;

/// The fields a lattice derives from its own line and calculation (the slice counts and the traces of
/// the one-turn matrix): a record from outside never supplies them.
inline constexpr const char* STAT_DERIVED_KEYS[] = {"totalslice", "multipoleslice", "Trx", "Try"};

/// True when `f` is one of STAT_DERIVED_KEYS.
bool is_derived_field(const StatField& f);

/// Copies the options of `from` into `to`: every byte except the fields the lattice derives and the
/// revolution frequency that the calculation writes, which `to` keeps. This is how a lattice takes a
/// status record it did not compute: its slice counts size its driving-term tables and its traces
/// decide whether the line is stable, so they must stay those of its own line.
void copy_options(StatRecord& to, const StatRecord& from);

} // namespace zolvex
