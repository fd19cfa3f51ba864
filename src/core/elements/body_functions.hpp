#pragma once
/// Principal trajectories of a linear magnet body of constant focusing and their integrals along the
/// body, continuous through zero focusing: the body map of the bend (and, with zero curvature, of the
/// quadrupole) and the integrals of the optics over a body piece.
#include <array>
#include <cmath>

#include "elements/jet.hpp"

namespace zolvex::body {

/// |K| L^2 below which the body integrals are summed from their power series in u = -K L^2. Their
/// closed forms subtract nearly equal terms (1 - C, L - S, L - S C, 3 L - 4 S + S C) and lose about
/// one digit per decade of |u| for each power of K they divide by; below 0.1 the series converge
/// to rounding within SERIES_TERMS terms, and at 0.1 the closed forms still keep 13 digits.
constexpr double SERIES_LIMIT = 0.1;
constexpr int SERIES_TERMS = 10;

constexpr double factorial(int n) { return n <= 1 ? 1.0 : n * factorial(n - 1); }
constexpr double power_of_4(int n) { return n == 0 ? 1.0 : 4.0 * power_of_4(n - 1); }

/// Coefficients of u^m of the series, m = 0 ... SERIES_TERMS - 1 (f the table's generating rule).
template <class F> constexpr std::array<double, SERIES_TERMS> series_table(F f) {
    std::array<double, SERIES_TERMS> t{};
    for (int m = 0; m < SERIES_TERMS; ++m)
        t[m] = f(m);
    return t;
}
/// (1 - C)/K = L^2 sum u^m / (2m + 2)!
constexpr auto SERIES_IC = series_table([](int m) { return 1.0 / factorial(2 * m + 2); });
/// (L - S)/K = L^3 sum u^m / (2m + 3)!
constexpr auto SERIES_IS = series_table([](int m) { return 1.0 / factorial(2 * m + 3); });
/// (L - S C)/(2K) = L^3 sum 4^(m+1) u^m / (2 (2m + 3)!)
constexpr auto SERIES_ISS = series_table([](int m) { return power_of_4(m + 1) / (2.0 * factorial(2 * m + 3)); });
/// (3L - 4S + S C)/(2K^2) = L^5 sum (4^(m+2) - 4) u^m / (2 (2m + 5)!)
constexpr auto SERIES_IDD =
    series_table([](int m) { return (power_of_4(m + 2) - 4.0) / (2.0 * factorial(2 * m + 5)); });

template <class T> T horner(const std::array<double, SERIES_TERMS>& t, const T& u) {
    T sum = t[SERIES_TERMS - 1];
    for (int m = SERIES_TERMS - 2; m >= 0; --m)
        sum = sum * u + t[m];
    return sum;
}

/// Principal trajectories of the horizontal body, u'' = -kx u + const, over a length len: c = C, s = S,
/// the dispersion function d = (1 - C)/kx = integral of S, and the integrals i_s = (L - S)/kx (of d)
/// and i_ss = (L - S C)/(2 kx) (of S^2), continuous through kx = 0.
template <class T> struct HorizontalFunctions {
    T c, s, d, i_s, i_ss;
};

template <class T> HorizontalFunctions<T> horizontal_functions(const T& kx, double len) {
    using std::cos, std::cosh, std::sin, std::sinh, std::sqrt;
    HorizontalFunctions<T> f;
    if (value(kx) > 0.0) {
        const T sk = sqrt(kx);
        f.c = cos(sk * len);
        f.s = sin(sk * len) / sk;
    } else if (value(kx) < 0.0) {
        const T sk = sqrt(-kx);
        f.c = cosh(sk * len);
        f.s = sinh(sk * len) / sk;
    } else {
        f.c = 1.0;
        f.s = len;
    }
    const double l2 = len * len;
    if (std::abs(value(kx)) * l2 < SERIES_LIMIT) {
        const T u = -kx * l2;
        f.d = l2 * horner(SERIES_IC, u);
        f.i_s = l2 * len * horner(SERIES_IS, u);
        f.i_ss = l2 * len * horner(SERIES_ISS, u);
    } else {
        f.d = (1.0 - f.c) / kx;
        f.i_s = (len - f.s) / kx;
        f.i_ss = (len - f.s * f.c) / (2.0 * kx);
    }
    return f;
}

/// Principal trajectories of the vertical body of a bend, u'' = -ky u: (Cy, Sy).
template <class T> struct VerticalFunctions {
    T c, s;
};

template <class T> VerticalFunctions<T> vertical_functions(const T& ky, double len) {
    using std::cos, std::cosh, std::sin, std::sinh, std::sqrt;
    if (value(ky) > 0.0) {
        const T sk = sqrt(ky);
        return {cos(sk * len), sin(sk * len) / sk};
    }
    if (value(ky) < 0.0) {
        const T sk = sqrt(-ky);
        return {cosh(sk * len), sinh(sk * len) / sk};
    }
    return {1.0, len};
}

} // namespace zolvex::body
