#pragma once
/// The one rule by which a length is that of a thin magnet.
#include <cmath>

namespace zolvex {

/// Length (m) below which a magnet is thin: a sextupole or octupole is then one kick of its integrated
/// strength (its length scales nothing), and an element advances the phase by no whole turn.
inline constexpr double THIN_MAGNET_LENGTH = 1e-8;

/// |length| below THIN_MAGNET_LENGTH (false for a NaN length).
inline bool is_thin_magnet(double length) noexcept { return std::fabs(length) < THIN_MAGNET_LENGTH; }

} // namespace zolvex
