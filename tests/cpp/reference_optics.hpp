#pragma once
// Independent reference optics for the engine tests: closed-form 6x6 transfer matrices of the element
// kinds (textbook forms, built here from the LineSpec numbers and never from the element classes), their
// products, matched Twiss functions and dispersion from the one-turn matrix, and finely sampled
// integrals (radiation integrals, chromaticity) of the transported optics, by Simpson's rule.
//
// Coordinates (x, x', y, y', z, delta) on momentum; z is minus the path-length excess (ultra-relativistic),
// so R56 of a ring is -I1. Units: metres, radians; tunes and phases in units of 2 pi.
#include <Eigen/Dense>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "lattice_fixtures.hpp"

namespace zolvex::testing::ref {

using Mat6 = Eigen::Matrix<double, 6, 6, Eigen::RowMajor>;
using Mat2 = Eigen::Matrix2d;

inline constexpr double PI = 3.14159265358979323846;

/// Uncoupled optics at one point.
struct Twiss {
    double s = 0, betax = 0, alphax = 0, gammax = 0, betay = 0, alphay = 0, gammay = 0, etax = 0, etapx = 0;
    double nux = 0, nuy = 0; ///< phase advance from the line start, in units of 2 pi
};

/// Principal trajectories of u'' = -k u over x: cos-like c, sin-like s and d = integral of s (= (1 - c)/k).
struct Principal {
    double c, s, d;
};
inline Principal principal(double k, double x) {
    if (k > 0) {
        const double w = std::sqrt(k);
        return {std::cos(w * x), std::sin(w * x) / w, (1 - std::cos(w * x)) / k};
    }
    if (k < 0) {
        const double w = std::sqrt(-k);
        return {std::cosh(w * x), std::sinh(w * x) / w, (1 - std::cosh(w * x)) / k};
    }
    return {1.0, x, x * x / 2};
}

/// Body of a sector magnet of curvature h over x with horizontal focusing kx and vertical ky
/// (a quadrupole: h = 0, kx = k1, ky = -k1; a combined bend: kx = h^2 + k1, ky = -k1).
inline Mat6 body_matrix(double x, double kx, double ky, double h) {
    Mat6 m = Mat6::Identity();
    const Principal px = principal(kx, x), py = principal(ky, x);
    m(0, 0) = px.c;
    m(0, 1) = px.s;
    m(1, 0) = -kx * px.s;
    m(1, 1) = px.c;
    m(2, 2) = py.c;
    m(2, 3) = py.s;
    m(3, 2) = -ky * py.s;
    m(3, 3) = py.c;
    if (h != 0.0) {
        m(0, 5) = h * px.d;
        m(1, 5) = h * px.s;
        m(4, 0) = -h * px.s;
        m(4, 1) = -h * px.d;
        // -h * integral of the dispersion orbit h d(s): -h^2 (x - s)/kx, or -h^2 x^3/6 without focusing.
        m(4, 5) = kx != 0.0 ? -h * h * (x - px.s) / kx : -h * h * x * x * x / 6.0;
    }
    return m;
}

/// Thin pole-face edge of angle psi in a magnet of curvature h: defocusing h tan(psi) in x, focusing in y.
inline Mat6 edge_matrix(double h, double psi) {
    Mat6 m = Mat6::Identity();
    m(1, 0) = h * std::tan(psi);
    m(3, 2) = -h * std::tan(psi);
    return m;
}

/// Entrance and exit edge angles of a placed bend (swapped when it is traversed backwards).
inline std::pair<double, double> edge_angles(const Placement& p) {
    const double angle = p.element.get(ANGLE);
    const double psi1 = angle * p.element.get(E1), psi2 = angle * p.element.get(E2);
    return p.reversed ? std::make_pair(psi2, psi1) : std::make_pair(psi1, psi2);
}

/// Matrix from the entrance of a placed element to the fraction `frac` of its length; a bend's exit edge
/// acts only at frac = 1.
inline Mat6 piece_matrix(const Placement& p, double frac) {
    const ElementSpec& e = p.element;
    const double x = frac * e.get(L);
    switch (e.kind) {
    case MARKER:
        return Mat6::Identity();
    case DRIFT:
    case EXACTDRIFT:
    case SEXTUPOLE: // no field on the axis: a drift for the linear optics
    case OCTUPOLE:
        return body_matrix(x, 0.0, 0.0, 0.0);
    case QUADRUPOLE:
        return body_matrix(x, e.get(K1), -e.get(K1), 0.0);
    case DIPOLE: {
        const double h = e.get(ANGLE) / e.get(L), k1 = e.get(K1);
        const auto [psi1, psi2] = edge_angles(p);
        Mat6 m = body_matrix(x, h * h + k1, -k1, h) * edge_matrix(h, psi1);
        if (frac == 1.0)
            m = edge_matrix(h, psi2) * m;
        return m;
    }
    default:
        throw std::invalid_argument("reference optics: kind without a closed-form matrix");
    }
}

inline Mat6 one_turn(const LineSpec& line) {
    Mat6 m = Mat6::Identity();
    for (const Placement& p : line)
        m = piece_matrix(p, 1.0) * m;
    return m;
}

/// Optics after the matrix `m` of a piece of length `len` from `in` (phase advance by atan2, so any
/// advance below one half turn per piece is exact).
inline Twiss transport(const Twiss& in, const Mat6& m, double len) {
    Twiss out;
    out.s = in.s + len;
    auto plane = [](double b, double a, double g, double m11, double m12, double m21, double m22, double& b1,
                    double& a1, double& g1) {
        b1 = m11 * m11 * b - 2 * m11 * m12 * a + m12 * m12 * g;
        a1 = -m11 * m21 * b + (m11 * m22 + m12 * m21) * a - m12 * m22 * g;
        g1 = m21 * m21 * b - 2 * m21 * m22 * a + m22 * m22 * g;
        return std::atan2(m12, m11 * b - m12 * a) / (2 * PI);
    };
    out.nux = in.nux + plane(in.betax, in.alphax, in.gammax, m(0, 0), m(0, 1), m(1, 0), m(1, 1), out.betax,
                             out.alphax, out.gammax);
    out.nuy = in.nuy + plane(in.betay, in.alphay, in.gammay, m(2, 2), m(2, 3), m(3, 2), m(3, 3), out.betay,
                             out.alphay, out.gammay);
    out.etax = m(0, 0) * in.etax + m(0, 1) * in.etapx + m(0, 5);
    out.etapx = m(1, 0) * in.etax + m(1, 1) * in.etapx + m(1, 5);
    return out;
}

/// Matched optics of a stable one-turn matrix (phases 0 at the start).
inline Twiss periodic_start(const Mat6& m) {
    Twiss t;
    auto plane = [](double m11, double m12, double m21, double m22, double& b, double& a, double& g) {
        const double c = (m11 + m22) / 2;
        if (std::abs(c) >= 1)
            throw std::domain_error("reference optics: unstable one-turn matrix");
        const double s = std::copysign(std::sqrt(1 - c * c), m12);
        b = m12 / s;
        a = (m11 - m22) / (2 * s);
        g = -m21 / s;
    };
    plane(m(0, 0), m(0, 1), m(1, 0), m(1, 1), t.betax, t.alphax, t.gammax);
    plane(m(2, 2), m(2, 3), m(3, 2), m(3, 3), t.betay, t.alphay, t.gammay);
    // Fixed point of (eta, eta') -> M2 (eta, eta') + (R16, R26).
    const Mat2 a = Mat2::Identity() - m.block<2, 2>(0, 0);
    const Eigen::Vector2d eta = a.inverse() * Eigen::Vector2d(m(0, 5), m(1, 5));
    t.etax = eta[0];
    t.etapx = eta[1];
    return t;
}

/// Optics at every slice end of every position: result[i][k] is the end of slice k of position i + 1
/// (slices of nslice > 1 elements only when `slices` is set; otherwise one row per position, the exit).
inline std::vector<std::vector<Twiss>> propagate(const LineSpec& line, const Twiss& start,
                                                 bool slices = false) {
    std::vector<std::vector<Twiss>> rows;
    Twiss in = start;
    for (const Placement& p : line) {
        const std::uint64_t n = slices && p.element.nslice > 1 ? p.element.nslice : 1;
        std::vector<Twiss> r;
        for (std::uint64_t k = 1; k <= n; ++k) {
            const double frac = double(k) / double(n);
            r.push_back(transport(in, piece_matrix(p, frac), frac * p.element.get(L)));
        }
        in = r.back();
        rows.push_back(std::move(r));
    }
    return rows;
}

/// Finely sampled line integrals of the transported optics.
struct Integrals {
    double i1 = 0, i2 = 0, i3 = 0, i3a = 0, i4 = 0, i5 = 0;
    double chromx = 0, chromy = 0;           ///< natural: quadrupoles and bends, edges included
    double sext_chromx = 0, sext_chromy = 0; ///< sextupoles through the dispersion
};

/// Simpson's rule of f over [0, len] with n (even) intervals.
template <class F> double simpson(F f, double len, int n) {
    if (len == 0.0)
        return 0.0;
    const double h = len / n;
    double sum = f(0.0) + f(len);
    for (int j = 1; j < n; ++j)
        sum += (j % 2 ? 4.0 : 2.0) * f(j * h);
    return sum * h / 3.0;
}

inline Integrals integrals(const LineSpec& line, const Twiss& start, int n = 400) {
    Integrals r;
    Twiss in = start;
    constexpr double inv4pi = 1.0 / (4 * PI);
    for (const Placement& p : line) {
        const ElementSpec& e = p.element;
        const double len = e.get(L);
        if (e.kind == QUADRUPOLE) {
            const double k1 = e.get(K1);
            auto at = [&](double x) { return transport(in, body_matrix(x, k1, -k1, 0.0), x); };
            r.chromx += -inv4pi * simpson([&](double x) { return k1 * at(x).betax; }, len, n);
            r.chromy += inv4pi * simpson([&](double x) { return k1 * at(x).betay; }, len, n);
        } else if (e.kind == DIPOLE) {
            const double h = e.get(ANGLE) / len, k1 = e.get(K1), kx = h * h + k1;
            const auto [psi1, psi2] = edge_angles(p);
            const Twiss entry = transport(in, edge_matrix(h, psi1), 0.0);
            auto at = [&](double x) { return transport(entry, body_matrix(x, kx, -k1, h), x); };
            const Twiss exit = at(len);
            r.i1 += simpson([&](double x) { return h * at(x).etax; }, len, n);
            r.i2 += h * h * len;
            r.i3 += std::abs(h * h * h) * len;
            r.i3a += h * h * h * len;
            // Body term plus the pole faces, which act as thin gradients -h tan(psi) where h jumps (weight
            // 1/2).
            r.i4 += simpson([&](double x) { return h * (h * h + 2 * k1) * at(x).etax; }, len, n) -
                    h * h * (in.etax * std::tan(psi1) + exit.etax * std::tan(psi2));
            r.i5 += simpson(
                [&](double x) {
                    const Twiss t = at(x);
                    const double curly_h = t.gammax * t.etax * t.etax + 2 * t.alphax * t.etax * t.etapx +
                                           t.betax * t.etapx * t.etapx;
                    return std::abs(h * h * h) * curly_h;
                },
                len, n);
            r.chromx += -inv4pi * simpson([&](double x) { return kx * at(x).betax; }, len, n) +
                        inv4pi * h * (std::tan(psi1) * in.betax + std::tan(psi2) * exit.betax);
            r.chromy += inv4pi * simpson([&](double x) { return k1 * at(x).betay; }, len, n) -
                        inv4pi * h * (std::tan(psi1) * in.betay + std::tan(psi2) * exit.betay);
        } else if (e.kind == SEXTUPOLE) {
            const double k2 = e.get(K2);
            if (len == 0.0) {
                r.sext_chromx += inv4pi * k2 * in.etax * in.betax;
                r.sext_chromy -= inv4pi * k2 * in.etax * in.betay;
            } else {
                auto at = [&](double x) { return transport(in, body_matrix(x, 0, 0, 0), x); };
                r.sext_chromx +=
                    inv4pi * simpson([&](double x) { return k2 * at(x).etax * at(x).betax; }, len, n);
                r.sext_chromy -=
                    inv4pi * simpson([&](double x) { return k2 * at(x).etax * at(x).betay; }, len, n);
            }
        }
        in = transport(in, piece_matrix(p, 1.0), len);
    }
    return r;
}

/// Whole-ring results from the integrals (E in eV, gamma the Lorentz factor), with Cq = 3.83e-13 m and
/// C_gamma / 2 pi = 14.085212463632738 keV / GeV^4 (U0 in keV, damping times in ms).
struct RingResults {
    double emitx, u0, jx, jz, e_spread, taux, tauy, tauz;
};
inline RingResults ring_results(const Integrals& r, double energy, double gamma, double circumference) {
    RingResults out;
    const double jx = 1 - r.i4 / r.i2;
    out.jx = jx;
    out.jz = 3 - jx;
    out.emitx = 3.83e-13 * gamma * gamma * r.i5 / (jx * r.i2);
    out.u0 = 14.085212463632738 * std::pow(energy * 1e-9, 4) * r.i2;
    out.e_spread = std::sqrt(3.83e-13 * gamma * gamma * r.i3 / (out.jz * r.i2));
    const double t0 = circumference / 299792458.0;
    // 1/tau_i = J_i U0 / (2 E T0): U0 in eV = 1000 u0, tau in ms = 1000 s.
    const double tau_unit = 2 * energy * t0 / (1000 * out.u0) * 1000;
    out.tauy = tau_unit;
    out.taux = tau_unit / jx;
    out.tauz = tau_unit / out.jz;
    return out;
}

} // namespace zolvex::testing::ref
