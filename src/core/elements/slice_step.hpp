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
#include "elements/particle_batch.hpp"

namespace zolvex::slice_step {

/// Sextupole kick of weight w: c = w k2; px -= (c/2)(x^2 - y^2), py += c x y.
struct SextupoleKick {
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

/// Length below which a sextupole or octupole is thin: one kick of weight 1 (integrated strength).
inline constexpr double THIN_LENGTH = 1e-8;

/// Particle pass through a magnet of length `len` in `n` slices; a thin magnet is one kick of weight 1
/// and no slice count (n = 0) leaves the particle as it is.
template <class T, class Kick> inline void pass(T particle[], double len, std::uint64_t n, const Kick& kick) {
    if (std::fabs(len) < THIN_LENGTH) {
        kick.apply(particle, 1.0);
        return;
    }
    if (n == 0)
        return;
    const T a = 1.0 / (1.0 + particle[DP]);
    const double h = len / static_cast<double>(n);
    for (std::uint64_t i = 0; i < n; ++i)
        advance(particle, a, h, kick);
}

/// The particle pass of `pass` over the part of the magnet from its entrance to the fraction `frac` of
/// its length: the whole slices before that point, then one step of the same scheme over the rest of
/// the slice it lies in. At a slice end (to rounding) this is exactly that many slices of the pass, and
/// frac = 1 is the pass itself; a thin magnet, which has no interior, is its kick at every fraction.
template <class T, class Kick>
inline void pass_part(T particle[], double len, std::uint64_t n, double frac, const Kick& kick) {
    if (frac == 1.0 || std::fabs(len) < THIN_LENGTH || n == 0) {
        pass(particle, len, n, kick);
        return;
    }
    const T a = 1.0 / (1.0 + particle[DP]);
    const double h = len / static_cast<double>(n);
    const double nf = frac * static_cast<double>(n);
    double whole = std::floor(nf);
    double rest = nf - whole;
    if (rest > 1.0 - 1e-9) {
        whole += 1.0;
        rest = 0.0;
    } else if (rest < 1e-9) {
        rest = 0.0;
    }
    for (double i = 0.0; i < whole; i += 1.0)
        advance(particle, a, h, kick);
    if (rest > 0.0)
        advance(particle, a, rest * h, kick);
}

/// The particle pass on every lane of a batch: for each slice in turn, the slice on every lane, with
/// the lane's a = 1/(1 + delta) that the batch carries. Each lane goes through the operations of
/// `pass` on that particle.
/// Always inlined into each SIMD clone of its caller, so that the clone's instruction set reaches the loop.
template <class Kick>
[[gnu::always_inline]] inline void pass_lanes(ParticleBatch& b, double len, std::uint64_t n, const Kick& kick) {
    double* __restrict x = b.v[X];
    double* __restrict px = b.v[PX];
    double* __restrict y = b.v[Y];
    double* __restrict py = b.v[PY];
    double* __restrict z = b.v[Z];
    const double* __restrict a = b.a;
    if (std::fabs(len) < THIN_LENGTH) {
        for (unsigned i = 0; i < b.n; ++i) {
            double p[6] = {x[i], px[i], y[i], py[i], z[i], 0.0};
            kick.apply(p, 1.0);
            px[i] = p[PX];
            py[i] = p[PY];
        }
        return;
    }
    if (n == 0)
        return;
    const double h = len / static_cast<double>(n);
    for (std::uint64_t k = 0; k < n; ++k) {
        for (unsigned i = 0; i < b.n; ++i) {
            double p[6] = {x[i], px[i], y[i], py[i], z[i], 0.0};
            advance(p, a[i], h, kick);
            x[i] = p[X];
            px[i] = p[PX];
            y[i] = p[Y];
            py[i] = p[PY];
            z[i] = p[Z];
        }
    }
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
    if (std::fabs(len) < THIN_LENGTH) {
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
