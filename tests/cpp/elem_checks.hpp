#pragma once
// Independent references for the element tests: a Richardson-extrapolated Jacobian of a particle pass,
// Twiss transport through a transfer matrix, Simpson integration and optics rows.
#include <array>
#include <cmath>
#include <vector>

#include "test_support.hpp"

namespace zolvex::testing {

using TwsArray = std::array<double, 44>;

/// Jacobian of an element's pass by Richardson extrapolation of two central differences (error O(step^4)),
/// accurate to ~1e-12 for the smooth maps of the elements, so M^T J M - J can be tested at 1e-10.
inline Mat6 richardson_jacobian(const CppElement& e, const Vec6& at, bool reversed = false,
                                double step = 1e-4) {
    const Mat6 coarse = pass_jacobian(e, at, reversed, step);
    const Mat6 fine = pass_jacobian(e, at, reversed, 0.5 * step);
    return (4.0 * fine - coarse) / 3.0;
}

/// Tracks a copy of `at` through the element.
inline Vec6 track(const CppElement& e, const Vec6& at, bool reversed = false) {
    StatRecord stat = zero_stat();
    Vec6 p = at;
    e.track_Particle(p.data(), &stat, reversed);
    return p;
}

/// An optics row with the given horizontal/vertical Twiss functions and dispersion; gamma from beta and
/// alpha. The other columns hold distinct markers so that untouched columns can be checked.
inline TwsArray tws_row(double bx, double ax, double by, double ay, double eta = 0.0, double etap = 0.0) {
    TwsArray r;
    for (int i = 0; i < 44; ++i)
        r[i] = 100.0 + i;
    r[COORD] = 3.5;
    r[BETAX] = bx, r[ALPHAX] = ax, r[GAMMAX] = (1.0 + ax * ax) / bx;
    r[BETAY] = by, r[ALPHAY] = ay, r[GAMMAY] = (1.0 + ay * ay) / by;
    r[ETAX] = eta, r[ETAPX] = etap;
    r[NUX] = 0.3, r[NUY] = 0.7;
    r[CHROMX] = -1.5, r[CHROMY] = 2.5;
    return r;
}

/// Optics behind the 6x6 matrix m (coordinates x, x', y, y', z, dp) from `in`: B -> M B M^T per plane,
/// (eta, eta', 1) through the dispersive columns, phase advance atan2(m12, m11*beta - m12*alpha)/2pi.
/// Only the columns 1-8, 11, 12 are meaningful.
inline TwsArray transport_row(const Mat6& m, const TwsArray& in) {
    TwsArray out = in;
    auto plane = [&](int r, int b, int a, int g, int nu) {
        const double m11 = m(r, r), m12 = m(r, r + 1), m21 = m(r + 1, r), m22 = m(r + 1, r + 1);
        const double beta = in[b], alpha = in[a], gamma = in[g];
        out[b] = m11 * m11 * beta - 2.0 * m11 * m12 * alpha + m12 * m12 * gamma;
        out[a] = -m11 * m21 * beta + (m11 * m22 + m12 * m21) * alpha - m12 * m22 * gamma;
        out[g] = m21 * m21 * beta - 2.0 * m21 * m22 * alpha + m22 * m22 * gamma;
        out[nu] = in[nu] + std::atan2(m12, m11 * beta - m12 * alpha) / (2.0 * M_PI);
    };
    plane(0, BETAX, ALPHAX, GAMMAX, NUX);
    plane(2, BETAY, ALPHAY, GAMMAY, NUY);
    out[ETAX] = m(0, 0) * in[ETAX] + m(0, 1) * in[ETAPX] + m(0, 5);
    out[ETAPX] = m(1, 0) * in[ETAX] + m(1, 1) * in[ETAPX] + m(1, 5);
    return out;
}

/// The optics columns an element writes and that transport_row predicts.
inline constexpr int OPTICS_COLUMNS[] = {BETAX, ALPHAX, GAMMAX, BETAY, ALPHAY, GAMMAY, ETAX, ETAPX, NUX, NUY};
/// The columns every element except the marker and the thin octupole must leave untouched.
inline constexpr int UNTOUCHED_COLUMNS[] = {9,  10, 13, 14, 15, 16, 17, 23, 24, 25, 26, 27, 28, 29,
                                            30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43};

/// Composite Simpson rule over equally spaced samples f[0..n], n even, spacing ds.
inline double simpson(const std::vector<double>& f, double ds) {
    const std::size_t n = f.size() - 1;
    double sum = f[0] + f[n];
    for (std::size_t i = 1; i < n; ++i)
        sum += (i % 2 ? 4.0 : 2.0) * f[i];
    return sum * ds / 3.0;
}

/// The dispersion invariant of a row, from its own columns.
inline double h_invariant(const TwsArray& r) {
    return r[GAMMAX] * r[ETAX] * r[ETAX] + 2.0 * r[ALPHAX] * r[ETAX] * r[ETAPX] +
           r[BETAX] * r[ETAPX] * r[ETAPX];
}

} // namespace zolvex::testing
