#pragma once
/// The constants of the physics: multiples of pi, the particles' rest energies, the speed of light and
/// the radiation constants of the electron. Each is written once, here, to the digits the results are
/// computed with.

namespace zolvex {

inline constexpr double TWO_PI = 6.283185307179586;
inline constexpr double THREE_PI = 9.42477796076938;
inline constexpr double FOUR_PI = 12.566370614359172;
inline constexpr double EIGHT_PI = 25.132741228718345;
inline constexpr double SIXTEEN_PI = 50.26548245743669;
inline constexpr double INV_PI = 0.3183098861837907;
inline constexpr double TWO_OVER_PI = 0.6366197723675814;
inline constexpr double INV_TWO_PI = 0.15915494309189535;
inline constexpr double INV_FOUR_PI = 0.07957747154594767;
inline constexpr double INV_EIGHT_PI = 0.039788735772973836;

/// Rest energies (eV) of the two particles a lattice can carry.
inline constexpr double ELECTRON_MASS_EV = 510998.9461;
inline constexpr double PROTON_MASS_EV = 938272029.0;
/// Speed of light (m/s).
inline constexpr double SPEED_OF_LIGHT = 299792458.0;
/// Square of the classical electron radius r_e (m^2).
inline constexpr double ELECTRON_RADIUS_SQUARED = 7.8961e-30;

/// Quantum excitation constant of the electron, Cq = 55 hbar / (32 sqrt(3) m c) = 3.83e-13 m, in the
/// equilibrium emittance and energy spread.
inline constexpr double CQ = 3.83e-13;
/// Energy loss per turn U0 [keV] = 14.085212463632738 * E[GeV]^4 * I2 [1/m]: C_gamma / 2 pi with
/// C_gamma = 8.85e-5 m / GeV^3 (electron).
inline constexpr double U0_FACTOR = 14.085212463632738;

} // namespace zolvex
