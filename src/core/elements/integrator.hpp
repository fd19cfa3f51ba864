#pragma once
/// Coefficients of the fourth-order symplectic (Forest-Ruth / Yoshida) drift-kick step used by the
/// thick sextupole and octupole: drift C1, kick D1, drift C2, kick D2, drift C2, kick D1, drift C1.
/// With x = cbrt(2): the drifts sum to 1 and the kicks to 1 per slice.
#include <cmath>

namespace zolvex {

inline const double CBRT_TWO = std::cbrt(2.0);
inline const double DRIFT_C1 = 1.0 / (2.0 * (2.0 - CBRT_TWO));            ///< outer drift
inline const double DRIFT_C2 = (1.0 - CBRT_TWO) / (2.0 * (2.0 - CBRT_TWO)); ///< inner drift
inline const double KICK_D1 = 1.0 / (2.0 - CBRT_TWO);                      ///< outer kick
inline const double KICK_D2 = -CBRT_TWO / (2.0 - CBRT_TWO);                ///< middle kick

} // namespace zolvex
