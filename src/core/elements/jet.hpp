#pragma once
/// First-order forward-mode derivatives of the particle coordinates ("jets"): a value together with
/// its partial derivatives with respect to six independent variables, usually the six coordinates at
/// some reference point.
///
/// An element's particle pass written for a coordinate type T runs on doubles for tracking and on
/// jets for transfer matrices: six jets seeded with the identity come out holding the exact Jacobian
/// of the very map that tracking applies (to rounding, not to a difference step), and jets seeded
/// with a cumulative matrix come out holding the cumulative matrix one element further on.
#include <cmath>

namespace zolvex {

struct Jet {
    double v = 0.0;
    double d[6] = {};

    Jet() = default;
    /// A constant: no dependence on the variables.
    Jet(double value) : v(value) {} // NOLINT: implicit, so that constants mix with jets

    /// The variable number k (0 ... 5) of value `value`.
    static Jet variable(double value, int k) {
        Jet j(value);
        j.d[k] = 1.0;
        return j;
    }

    Jet& operator+=(const Jet& b) {
        v += b.v;
        for (int i = 0; i < 6; ++i)
            d[i] += b.d[i];
        return *this;
    }
    Jet& operator-=(const Jet& b) {
        v -= b.v;
        for (int i = 0; i < 6; ++i)
            d[i] -= b.d[i];
        return *this;
    }
    Jet& operator+=(double b) {
        v += b;
        return *this;
    }
    Jet& operator-=(double b) {
        v -= b;
        return *this;
    }
    Jet& operator*=(const Jet& b) {
        for (int i = 0; i < 6; ++i)
            d[i] = d[i] * b.v + v * b.d[i];
        v *= b.v;
        return *this;
    }
    Jet& operator*=(double b) {
        v *= b;
        for (int i = 0; i < 6; ++i)
            d[i] *= b;
        return *this;
    }
};

inline double value(double x) { return x; }
inline double value(const Jet& x) { return x.v; }

/// f(x) for a function of value fx and derivative dfx at x.
inline Jet chain(const Jet& x, double fx, double dfx) {
    Jet r(fx);
    for (int i = 0; i < 6; ++i)
        r.d[i] = dfx * x.d[i];
    return r;
}

inline Jet operator-(const Jet& a) {
    Jet r(-a.v);
    for (int i = 0; i < 6; ++i)
        r.d[i] = -a.d[i];
    return r;
}
inline Jet operator+(Jet a, const Jet& b) { return a += b; }
inline Jet operator-(Jet a, const Jet& b) { return a -= b; }
inline Jet operator+(Jet a, double b) { return a += b; }
inline Jet operator+(double a, Jet b) { return b += a; }
inline Jet operator-(Jet a, double b) { return a -= b; }
inline Jet operator-(double a, const Jet& b) {
    Jet r = -b;
    r.v += a;
    return r;
}
inline Jet operator*(Jet a, const Jet& b) { return a *= b; }
inline Jet operator*(Jet a, double b) { return a *= b; }
inline Jet operator*(double a, Jet b) { return b *= a; }
inline Jet operator/(const Jet& a, const Jet& b) {
    const double q = a.v / b.v;
    Jet r(q);
    for (int i = 0; i < 6; ++i)
        r.d[i] = (a.d[i] - q * b.d[i]) / b.v;
    return r;
}
inline Jet operator/(Jet a, double b) {
    a.v /= b;
    for (int i = 0; i < 6; ++i)
        a.d[i] /= b;
    return a;
}
inline Jet operator/(double a, const Jet& b) {
    const double q = a / b.v;
    return chain(b, q, -q / b.v);
}

inline Jet sqrt(const Jet& x) {
    const double r = std::sqrt(x.v);
    return chain(x, r, 0.5 / r);
}
inline Jet sin(const Jet& x) { return chain(x, std::sin(x.v), std::cos(x.v)); }
inline Jet cos(const Jet& x) { return chain(x, std::cos(x.v), -std::sin(x.v)); }
inline Jet sinh(const Jet& x) { return chain(x, std::sinh(x.v), std::cosh(x.v)); }
inline Jet cosh(const Jet& x) { return chain(x, std::cosh(x.v), std::sinh(x.v)); }

/// Six jets at `point`, each the variable of its own coordinate: the identity Jacobian.
inline void seed_identity(Jet p[6], const double point[6]) {
    for (int k = 0; k < 6; ++k)
        p[k] = Jet::variable(point[k], k);
}

/// The values of six jets, and their Jacobian as a row-major 6x6 matrix (row i: coordinate i).
inline void read_jets(const Jet p[6], double point[6], double jacobian[36]) {
    for (int i = 0; i < 6; ++i) {
        point[i] = p[i].v;
        for (int k = 0; k < 6; ++k)
            jacobian[6 * i + k] = p[i].d[k];
    }
}

} // namespace zolvex
