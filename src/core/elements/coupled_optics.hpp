#pragma once
/// Linear optics with transverse coupling in normal-mode form.
///
/// An optics row (TWS layout) describes the coupled motion by two normal modes: the horizontal Twiss
/// columns hold the first ("a") mode, the vertical ones the second ("b") mode, `R1` ... `R4` the 2x2
/// coupling matrix c = [[R1, R2], [R3, R4]] row by row, `mode` which of the two equivalent
/// decompositions is in use (1 or 2), and `nux`, `nuy` the phase advances of the two modes in units of
/// 2 pi. With the 4x4 transfer matrix written in 2x2 blocks [[A, B], [C, D]], the mode matrices of the
/// first decomposition are A - B c and D + C c-bar (x-bar the symplectic conjugate).
///
/// 6x6 matrices are 36 doubles, row-major over (x, px, y, py, z, dp); only the upper-left 4x4 block and
/// R16, R26, R36, R46 are read. 2x2 matrices are 4 doubles [m11, m12, m21, m22]. The functions keep no
/// state and may run on any thread.
#include <array>

#include "vocabulary/row_types.hpp"

namespace zolvex {

/// Carries the Twiss triple (beta, alpha, gamma) of `in` through the 2x2 matrix `m` into `out` and
/// returns the phase advance in units of 2 pi, in [0, 1) (m12 < 0 gives more than half a turn). A
/// negative or non-numeric beta gives NaN. `out` and `in` may be the same array.
double propagate_mode_Twiss(double out[3], const double in[3], const double m[4]);

/// The symplectic conjugate [[d, -b], [-c, a]] of x = [[a, b], [c, d]], that is det(x) x^-1.
std::array<double, 4> symplectic_conjugate(const double x[4]);

/// Periodic normal-mode optics of the one-turn matrix `R`: beta, alpha, gamma of both modes, the
/// dispersion (etax, etapx, etay, etapy) = (I - M4)^-1 (R16, R26, R36, R46), the fractional tunes
/// `nux`, `nuy` in [0, 1), the coupling matrix K of the periodic solution in `R1` ... `R4` and
/// `mode` = 1. Returns 0; -1 when the coupling equation has no real solution (nothing written); -2
/// when a mode matrix has a determinant below 0.99 (nothing written); -3 when a mode is unstable: only
/// `nux` and `nuy` are written, an unstable mode as 1000000 + 100 floor((|cos mu| - 1) / 0.01).
int decouple(const double R[36], TwsRow out);

/// Carries the optics row `in` through the 6x6 transfer matrix `M` into `out` (a different row):
/// both modes' Twiss functions, their phase advances over `M` (in [0, 1), not added to those of `in`)
/// in `nux`, `nuy`, the new coupling matrix, the dispersion and the new `mode`. The decomposition
/// changes when the mode matrix of the present one becomes singular (determinant at most 0.1).
/// Returns 0, or -1 (nothing written) when `in`'s `mode` is neither 1 nor 2. A negative mode
/// determinant yields NaN optics and tunes.
int propagate_coupled_Twiss(TwsRow out, const TwsRow in, const double M[36]);

} // namespace zolvex
