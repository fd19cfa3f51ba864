#pragma once
/// The 47 keyed fields of StatRecord in offset order, with their storage types: the one description
/// from which the dictionary view and the Python Status object are built.
#include <array>
#include <cstddef>

#include "engine/stat_record.hpp"

namespace zolvex {

enum class StatType { Bool, Count, Double, Int64, UInt32 };

struct StatField {
    const char* key;
    std::size_t offset;
    StatType type;
};

inline constexpr std::size_t STAT_FIELD_COUNT = 47;
extern const std::array<StatField, STAT_FIELD_COUNT> STAT_FIELDS;

} // namespace zolvex
