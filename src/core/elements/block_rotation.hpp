#pragma once
/// The rotation of a stable 2x2 block of a one-turn matrix, M = I cos mu + J sin mu with
/// J = [[alpha, beta], [-gamma, -alpha]], in forms that keep their digits as the tune approaches an
/// integer or a half-integer.
///
/// cos mu = (m11 + m22) / 2 is accurate, but 1 - cos^2 mu loses as many digits as it is small: at a tune
/// 1e-7 from the resonance it is about 4e-13, while cos mu carries the rounding of the whole trace (1e-16
/// to 1e-15), so that sin mu from it, and beta = m12 / sin mu, keep three or four digits, and an
/// arccosine of cos mu hardly more. The off-diagonal
/// entries keep theirs (m12 = beta sin mu, m21 = -gamma sin mu, m11 - m22 = 2 alpha sin mu), and with
/// det M = 1, sin^2 mu = -m12 m21 - ((m11 - m22) / 2)^2: the imaginary part of the block's eigenvalues
/// squared, so that beta = m12 / sin mu is the eigenvector's. Away from the resonances both forms agree
/// to the last bits or nearly; the old one is kept there, so results of ordinary rings do not move.
#include <cmath>

namespace zolvex {

/// sin^2 mu below which a rotation counts as near an integer or half-integer tune (about 0.0016 of a
/// turn away): there 1 - cos^2 mu rounds to about 1e-12 relative or worse.
inline constexpr double NEAR_RESONANCE_SIN2 = 1e-4;

/// cos mu and sin^2 mu of a stable block, with the forms of mu and 1 - cos mu that follow from them.
struct BlockRotation {
    double cos_mu; ///< (m11 + m22) / 2
    double sin2;   ///< sin^2 mu, > 0 for a stable block
    bool near;     ///< within NEAR_RESONANCE_SIN2 of an integer or half-integer tune

    /// mu in [0, pi] (the sign of sin mu is the caller's: that of m12 for a positive beta).
    double angle() const { return near ? std::atan2(std::sqrt(sin2), cos_mu) : std::acos(cos_mu); }

    /// 1 - cos mu: near the integer as sin^2 mu / (1 + cos mu), which does not cancel.
    double one_minus_cos() const { return near && cos_mu > 0.0 ? sin2 / (1.0 + cos_mu) : 1.0 - cos_mu; }
};

/// The rotation of the block [[m11, m12], [m21, m22]] with |m11 + m22| < 2. Near a resonance sin^2 mu
/// comes from the off-diagonal entries; where those give no positive value (a block whose rounding
/// puts its eigenvalues on the real axis, within about 1e-8 of the resonance), from 1 - cos^2 mu.
inline BlockRotation block_rotation(double m11, double m12, double m21, double m22) {
    BlockRotation r;
    r.cos_mu = (m11 + m22) / 2.0;
    r.sin2 = 1.0 - r.cos_mu * r.cos_mu;
    r.near = r.sin2 < NEAR_RESONANCE_SIN2;
    if (r.near) {
        const double half_difference = (m11 - m22) / 2.0;
        const double from_entries = -m12 * m21 - half_difference * half_difference;
        if (from_entries > 0.0)
            r.sin2 = from_entries;
    }
    return r;
}

} // namespace zolvex
