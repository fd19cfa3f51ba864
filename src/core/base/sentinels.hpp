#pragma once
/// The two values a whole-line result holds when it is no number of the line: both lie far outside
/// every physical value, so constraints and objectives see them as failures.

namespace zolvex {

/// glb value of a result the last calculation did not compute.
inline constexpr double GLB_NOT_COMPUTED = 1e12;
/// Value of a result that was computed but is invalid (unstable or failed analysis).
inline constexpr double INVALID_VALUE = 1e10;

} // namespace zolvex
