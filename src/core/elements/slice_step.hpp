#pragma once
/// The fourth-order drift-kick slice step shared by the thick sextupole and octupole, for a particle
/// and, on jets, for an orbit carried together with its 6x6 transfer matrix.
///
/// The momenta are canonical: H = (px^2 + py^2) / (2 (1 + delta)) + the multipole potential, so the
/// multipole kick does not depend on delta and the path length follows the same drift Hamiltonian as
/// the drift and the quadrupole. One slice of length h is drift(C1 h) kick(D1 h) drift(C2 h) kick(D2 h)
/// drift(C2 h) kick(D1 h) drift(C1 h), with a = 1/(1 + delta):
///   drift(s): x += a s px, y += a s py, z -= a^2 s (px^2 + py^2)/2;
///   kick(w):  (px, py) receive the multipole kick of integrated weight w (the Kick policy below).
/// Each step is an exact Hamiltonian flow, so the slice is symplectic in all six coordinates.
/// Everything here is inline and writes only the arrays it is given, so particle passes may run on
/// many threads through one element; only update_matrices allocates, once, the slice matrices of an
/// element that has none.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

#include "elements/element.hpp"
#include "elements/integrator.hpp"
#include "elements/jet.hpp"
#include "elements/thin_magnet.hpp"

namespace zolvex::slice_step {

/// Sextupole kick of weight w: c = w k2; px -= (c/2)(x^2 - y^2), py += c x y.
struct SextupoleKick {
    static constexpr int STRENGTH = K2;
    double k2;
    template <class T> void apply(T p[], double w) const {
        const double c = w * k2;
        const T x = p[X], y = p[Y];
        p[PX] -= 0.5 * c * (x * x - y * y);
        p[PY] += c * x * y;
    }
};

/// Octupole kick of weight w: c = w k3/6; px -= c (x^3 - 3 x y^2), py += c (3 x^2 y - y^3).
struct OctupoleKick {
    static constexpr int STRENGTH = K3;
    double k3;
    template <class T> void apply(T p[], double w) const {
        const double c = w * k3 / 6.0;
        const T x = p[X], y = p[Y];
        p[PX] -= c * (x * x * x - 3.0 * x * y * y);
        p[PY] += c * (3.0 * x * x * y - y * y * y);
    }
};

/// Paraxial drift of length s: the slopes are a px and a py, and z loses a^2 s (px^2 + py^2)/2.
template <class T> inline void drift(T p[], const T& a, double s) {
    const T px = p[PX], py = p[PY];
    p[X] += a * s * px;
    p[Y] += a * s * py;
    p[Z] -= a * a * s * (px * px + py * py) * 0.5;
}

/// One slice of length h on the particle p (x, px, y, py, z, delta); a = 1/(1 + delta).
template <class T, class Kick> inline void advance(T p[], const T& a, double h, const Kick& kick) {
    drift(p, a, DRIFT_C1 * h);
    kick.apply(p, KICK_D1 * h);
    drift(p, a, DRIFT_C2 * h);
    kick.apply(p, KICK_D2 * h);
    drift(p, a, DRIFT_C2 * h);
    kick.apply(p, KICK_D1 * h);
    drift(p, a, DRIFT_C1 * h);
}

/// Rebuilds the matrix `r` of a magnet of length `len` in `n` slices about `orbit`, and its `n` slice
/// matrices from the entrance to the end of each slice in `slices` (allocated here when null).
///
/// On momentum and aligned, r is the drift matrix (with the R56 = l convention of the drift) and the
/// slice matrices are left as they are. Otherwise the orbit is carried slice by slice on jets, so
/// that every matrix is the exact 6x6 Jacobian of the particle pass about the orbit; a thin magnet
/// (the same test as its particle pass) is one kick of weight 1 about the orbit, and since every slice
/// of a zero-length magnet ends at the same point, every slice matrix is that kick's matrix.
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
    Jet o[6];
    seed_identity(o, orbit);
    double point[6];
    if (is_thin_magnet(len)) {
        kick.apply(o, 1.0);
        read_jets(o, point, r);
        for (std::uint64_t i = 0; i < n; ++i)
            std::copy_n(r, 36, slices.get() + 36 * i);
        return;
    }
    const Jet a = 1.0 / (1.0 + o[DP]);
    const double h = len / static_cast<double>(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        advance(o, a, h, kick);
        read_jets(o, point, r);
        std::copy_n(r, 36, slices.get() + 36 * i);
    }
}

} // namespace zolvex::slice_step
