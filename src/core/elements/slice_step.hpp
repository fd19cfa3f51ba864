#pragma once
/// The fourth-order drift-kick slice step shared by the thick sextupole and octupole, for a particle
/// and for an orbit carried together with its 6x6 transfer matrix.
///
/// One slice of length h is drift(C1 h) kick(D1 h) drift(C2 h) kick(D2 h) drift(C2 h) kick(D1 h)
/// drift(C1 h), with a = 1/(1 + delta):
///   drift(s): x += a s px, y += a s py, z -= a s (px^2 + py^2)/2;
///   kick(w):  (px, py) receive the multipole kick of integrated weight w (the Kick policy below).
/// Everything here is inline and writes only the arrays it is given, so particle passes may run on
/// many threads through one element; only update_matrices allocates, once, the slice matrices of an
/// element that has none.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

#include "elements/element.hpp"
#include "elements/integrator.hpp"

namespace zolvex::slice_step {

/// Sextupole kick of weight w: c = a w k2; px -= (c/2)(x^2 - y^2), py += c x y.
struct SextupoleKick {
    double k2;
    void apply(double p[], double a, double w) const {
        const double c = a * w * k2;
        const double x = p[X], y = p[Y];
        p[PX] -= 0.5 * c * (x * x - y * y);
        p[PY] += c * x * y;
    }
    /// Partial derivatives of the kick at (x, y): d(px)/dx, d(px)/dy = d(py)/dx, d(py)/dy.
    void jacobian(const double p[], double a, double w, double& dpx_dx, double& cross, double& dpy_dy) const {
        const double c = a * w * k2;
        dpx_dx = -c * p[X];
        cross = c * p[Y];
        dpy_dy = c * p[X];
    }
};

/// Octupole kick of weight w: c = a w k3/6; px -= c (x^3 - 3 x y^2), py += c (3 x^2 y - y^3).
struct OctupoleKick {
    double k3;
    void apply(double p[], double a, double w) const {
        const double c = a * w * k3 / 6.0;
        const double x = p[X], y = p[Y];
        p[PX] -= c * (x * x * x - 3.0 * x * y * y);
        p[PY] += c * (3.0 * x * x * y - y * y * y);
    }
    void jacobian(const double p[], double a, double w, double& dpx_dx, double& cross, double& dpy_dy) const {
        const double c = a * w * k3 / 6.0;
        const double x = p[X], y = p[Y];
        dpx_dx = -3.0 * c * (x * x - y * y);
        cross = 6.0 * c * x * y;
        dpy_dy = 3.0 * c * (x * x - y * y);
    }
};

/// Paraxial drift of length s: the momenta are canonical, the slopes a px and a py.
inline void drift(double p[], double a, double s) {
    const double px = p[PX], py = p[PY];
    p[X] += a * s * px;
    p[Y] += a * s * py;
    p[Z] -= a * s * (px * px + py * py) * 0.5;
}

/// One slice of length h on the particle p (x, px, y, py, z, delta); a = 1/(1 + delta).
template <class Kick> inline void advance(double p[], double a, double h, const Kick& kick) {
    drift(p, a, DRIFT_C1 * h);
    kick.apply(p, a, KICK_D1 * h);
    drift(p, a, DRIFT_C2 * h);
    kick.apply(p, a, KICK_D2 * h);
    drift(p, a, DRIFT_C2 * h);
    kick.apply(p, a, KICK_D1 * h);
    drift(p, a, DRIFT_C1 * h);
}

/// Row r of the 6x6 row-major m gains f times row q.
inline void add_row(double m[36], int r, int q, double f) {
    for (int j = 0; j < 6; ++j)
        m[6 * r + j] += f * m[6 * q + j];
}

/// Drift of length s on the orbit, with m multiplied on the left by the drift's transverse Jacobian:
/// row x += a s row px, row y += a s row py.
inline void drift_with_matrix(double orbit[6], double m[36], double a, double s) {
    add_row(m, X, PX, a * s);
    add_row(m, Y, PY, a * s);
    drift(orbit, a, s);
}

/// Kick of weight w on the orbit, with m multiplied on the left by the kick's Jacobian at the orbit
/// position: row px += d(px)/dx row x + d(px)/dy row y, row py += d(py)/dx row x + d(py)/dy row y.
template <class Kick>
inline void kick_with_matrix(double orbit[6], double m[36], double a, double w, const Kick& kick) {
    double dpx_dx, cross, dpy_dy;
    kick.jacobian(orbit, a, w, dpx_dx, cross, dpy_dy);
    // Rows x and y are not changed by a kick, so both updates read the same rows.
    for (int j = 0; j < 6; ++j) {
        const double rx = m[6 * X + j], ry = m[6 * Y + j];
        m[6 * PX + j] += dpx_dx * rx + cross * ry;
        m[6 * PY + j] += cross * rx + dpy_dy * ry;
    }
    kick.apply(orbit, a, w);
}

/// One slice of length h on the orbit together with its matrix m.
template <class Kick>
inline void advance_with_matrix(double orbit[6], double m[36], double a, double h, const Kick& kick) {
    drift_with_matrix(orbit, m, a, DRIFT_C1 * h);
    kick_with_matrix(orbit, m, a, KICK_D1 * h, kick);
    drift_with_matrix(orbit, m, a, DRIFT_C2 * h);
    kick_with_matrix(orbit, m, a, KICK_D2 * h, kick);
    drift_with_matrix(orbit, m, a, DRIFT_C2 * h);
    kick_with_matrix(orbit, m, a, KICK_D1 * h, kick);
    drift_with_matrix(orbit, m, a, DRIFT_C1 * h);
}

/// Length below which a sextupole or octupole is thin: one kick of weight 1 (integrated strength).
inline constexpr double THIN_LENGTH = 1e-8;

/// Particle pass through a magnet of length `len` in `n` slices; a thin magnet is one kick of weight 1
/// and no slice count (n = 0) leaves the particle as it is.
template <class Kick> inline void pass(double particle[], double len, std::uint64_t n, const Kick& kick) {
    const double a = 1.0 / (1.0 + particle[DP]);
    if (std::fabs(len) < THIN_LENGTH) {
        kick.apply(particle, a, 1.0);
        return;
    }
    if (n == 0)
        return;
    const double h = len / static_cast<double>(n);
    for (std::uint64_t i = 0; i < n; ++i)
        advance(particle, a, h, kick);
}

/// Rebuilds the matrix `r` (the identity on entry) of a magnet of length `len` in `n` slices about
/// `orbit`, and its `n` slice matrices from the entrance to the end of each slice in `slices`
/// (allocated here when null).
///
/// On momentum and aligned, r is the drift matrix (with the R56 = l convention of the drift) and the
/// slice matrices are left as they are. Otherwise the orbit is integrated slice by slice together with
/// its matrix; a thin magnet (the same test as its particle pass) is one kick of weight 1 about the
/// orbit, and since every slice of a zero-length magnet ends at the same point, every slice matrix is
/// that kick's matrix.
template <class Kick>
inline void update_matrices(double r[36], std::unique_ptr<double[]>& slices, std::uint64_t n, double len,
                            const double orbit[6], const StatRecord* stat, const Kick& kick) {
    if (!(stat->misaligment || std::fabs(orbit[DP]) > 1e-8)) {
        r[1] = len;  // R12
        r[15] = len; // R34
        r[29] = len; // R56
        return;
    }
    if (!slices)
        slices = std::make_unique<double[]>(n * 36);
    double o[6];
    std::copy_n(orbit, 6, o);
    const double a = 1.0 / (1.0 + o[DP]);
    if (std::fabs(len) < THIN_LENGTH) {
        kick_with_matrix(o, r, a, 1.0, kick);
        for (std::uint64_t i = 0; i < n; ++i)
            std::copy_n(r, 36, slices.get() + 36 * i);
        return;
    }
    const double h = len / static_cast<double>(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        advance_with_matrix(o, r, a, h, kick);
        std::copy_n(r, 36, slices.get() + 36 * i);
    }
}

} // namespace zolvex::slice_step
