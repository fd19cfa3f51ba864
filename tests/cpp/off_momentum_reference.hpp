#pragma once
// Closed-form off-momentum optics of lines made of drifts and quadrupoles, for the tests of the
// off-momentum analyses. Without bends the closed orbit is zero at every momentum deviation delta, so
// the betatron matrices are the textbook ones in the canonical momenta px = (1 + delta) x': gradients
// k1 / (1 + delta), and x = ... + (l / (1 + delta)) px for the drift parts. Built from the LineSpec
// numbers only, never from the element classes.
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "lattice_fixtures.hpp"

namespace zolvex::testing::offref {

inline constexpr double PI = 3.14159265358979323846;

/// 2x2 matrix [[a, b], [c, d]] of one plane.
struct M2 {
    double a = 1, b = 0, c = 0, d = 1;
};
inline M2 operator*(const M2& x, const M2& y) {
    return {x.a * y.a + x.b * y.c, x.a * y.b + x.b * y.d, x.c * y.a + x.d * y.c, x.c * y.b + x.d * y.d};
}

/// Thick focusing u'' = -k u over l, with the momentum column scaled by `scale` (1 / (1 + delta)).
inline M2 focusing(double k, double l, double scale) {
    if (k > 0) {
        const double w = std::sqrt(k);
        return {std::cos(w * l), std::sin(w * l) / w * scale, -k * std::sin(w * l) / w / scale,
                std::cos(w * l)};
    }
    if (k < 0) {
        const double w = std::sqrt(-k);
        return {std::cosh(w * l), std::sinh(w * l) / w * scale, -k * std::sinh(w * l) / w / scale,
                std::cosh(w * l)};
    }
    return {1.0, l * scale, 0.0, 1.0};
}

/// Horizontal and vertical matrices of one placed element at delta (drifts, quadrupoles, markers and
/// sextupoles on the axis).
inline std::pair<M2, M2> element_matrices(const ElementSpec& e, double delta) {
    const double p = 1.0 + delta, len = e.get(L);
    switch (e.kind) {
    case QUADRUPOLE: {
        const double k = e.get(K1) / p;
        return {focusing(k, len, 1 / p), focusing(-k, len, 1 / p)};
    }
    case DRIFT:
    case EXACTDRIFT:
    case SEXTUPOLE:
    case OCTUPOLE:
    case MARKER:
        return {focusing(0.0, len, 1 / p), focusing(0.0, len, 1 / p)};
    default:
        throw std::invalid_argument("offref: kind without a closed form on the axis");
    }
}

struct Plane {
    double beta = 0, alpha = 0, gamma = 0, nu = 0; ///< nu: whole phase from the line start
};

/// Matched optics of a stable one-turn matrix (phase 0).
inline Plane matched(const M2& m) {
    const double c = 0.5 * (m.a + m.d);
    if (std::abs(c) >= 1)
        throw std::domain_error("offref: unstable");
    const double s = std::copysign(std::sqrt(1 - c * c), m.b);
    return {m.b / s, (m.a - m.d) / (2 * s), -m.c / s, 0.0};
}

/// Optics after `m` of a piece, phase by atan2 (exact for advances below one half turn per piece).
inline Plane transport(const Plane& in, const M2& m) {
    Plane out;
    out.beta = m.a * m.a * in.beta - 2 * m.a * m.b * in.alpha + m.b * m.b * in.gamma;
    out.alpha = -m.a * m.c * in.beta + (m.a * m.d + m.b * m.c) * in.alpha - m.b * m.d * in.gamma;
    out.gamma = m.c * m.c * in.beta - 2 * m.c * m.d * in.alpha + m.d * m.d * in.gamma;
    out.nu = in.nu + std::atan2(m.b, m.a * in.beta - m.b * in.alpha) / (2 * PI);
    return out;
}

/// Periodic optics of a ring line at delta at every position 0 ... n (index 0 the start).
struct RingOptics {
    std::vector<Plane> x, y;
};
inline RingOptics ring_optics(const LineSpec& line, double delta) {
    M2 mx, my;
    std::vector<std::pair<M2, M2>> pieces;
    for (const Placement& pl : line) {
        pieces.push_back(element_matrices(pl.element, delta));
        mx = pieces.back().first * mx;
        my = pieces.back().second * my;
    }
    RingOptics r;
    r.x.push_back(matched(mx));
    r.y.push_back(matched(my));
    for (const auto& [px, py] : pieces) {
        r.x.push_back(transport(r.x.back(), px));
        r.y.push_back(transport(r.y.back(), py));
    }
    return r;
}

/// `cells` FODO cells without bends (QF/2 D QD D QF/2, 5.8 m); kf = 1 gives 0.186 per cell.
inline LineSpec bendless_fodo(double kf, int cells) {
    LineSpec line;
    const LineSpec cell = {{quad_spec("QF", 0.2, kf)},
                           {drift_spec("D", 2.5)},
                           {quad_spec("QD", 0.4, -1.0)},
                           {drift_spec("D", 2.5)},
                           {quad_spec("QF", 0.2, kf)}};
    for (int i = 0; i < cells; ++i)
        line.insert(line.end(), cell.begin(), cell.end());
    return line;
}

} // namespace zolvex::testing::offref
