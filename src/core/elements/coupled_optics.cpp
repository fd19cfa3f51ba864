// Normal-mode (Edwards-Teng) optics of coupled transverse motion.
//
// The 4x4 transfer matrix [[A, B], [C, D]] is block-diagonalised by a symplectic change of frame built
// from a 2x2 coupling matrix c: in the first decomposition the mode matrices are A - B c ("a" mode,
// held in the horizontal columns) and D + C c-bar ("b" mode, vertical columns). When the a-mode matrix
// becomes nearly singular the roles of the blocks are exchanged (second decomposition, mode 2), which
// keeps the propagation regular through strongly coupled sections.
#include "elements/coupled_optics.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>

#include "base/physical_constants.hpp"
#include "elements/block_rotation.hpp"
#include "vocabulary/field_names.hpp"

namespace zolvex {

namespace {

using Mat2 = Eigen::Matrix2d;
using Mat4 = Eigen::Matrix4d;
using Vec4 = Eigen::Vector4d;

/// Largest excess of an arccos argument over 1 that is taken as rounding and clamped; anything beyond
/// is a broken optics row and yields NaN.
constexpr double ACOS_ROUNDING = 1e-10;

/// sin^2 of a phase advance within about 1e-6 rad of a whole or half turn, below which the phase is
/// taken from its sine: there the arccosine's rounding reaches 1e-10 of a turn. Further away the
/// arccosine is kept (the positions of a line whose phase from the start passes near a half turn
/// keep their values to the last bit).
constexpr double NEAR_HALF_TURN_SIN2 = 1e-12;

/// The 2x2 block of rows r, r+1 and columns k, k+1 (0-based) of a row-major 6x6 matrix.
Mat2 block(const double* m, int r, int k) {
    Mat2 b;
    b << m[6 * r + k], m[6 * r + k + 1], m[6 * (r + 1) + k], m[6 * (r + 1) + k + 1];
    return b;
}

Mat2 conjugate(const Mat2& x) {
    Mat2 c;
    c << x(1, 1), -x(0, 1), -x(1, 0), x(0, 0);
    return c;
}

double sign(double x) {
    return x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0);
}

/// Marker tune of an unstable mode: 1000000 plus 100 per 0.01 by which |cos mu| exceeds 1.
double unstable_marker(double cos_mu) {
    return 1000000.0 + 100.0 * std::floor((std::abs(cos_mu) - 1.0) / 0.01);
}

/// The rotation of a stable mode matrix (BlockRotation: sin mu from its off-diagonal entries near an
/// integer or half-integer tune).
BlockRotation mode_rotation(const Mat2& m) {
    return block_rotation(m(0, 0), m(0, 1), m(1, 0), m(1, 1));
}

/// Fractional tune of a stable mode from its rotation and the sign of the mode matrix's m12 (sin mu
/// has the sign of m12 for a positive beta; m12 <= 0 puts the tune in the upper half turn).
double stable_tune(const BlockRotation& r, double m12) {
    const double mu = r.angle();
    return (m12 > 0.0 ? mu : TWO_PI - mu) / TWO_PI;
}

double clamped_acos(double x) {
    if (x > 1.0 && x <= 1.0 + ACOS_ROUNDING)
        x = 1.0;
    else if (x < -1.0 && x >= -1.0 - ACOS_ROUNDING)
        x = -1.0;
    return std::acos(x);
}

} // namespace

double propagate_mode_Twiss(double out[3], const double in[3], const double m[4]) {
    const double b0 = in[0], a0 = in[1], g0 = in[2];
    const double m11 = m[0], m12 = m[1], m21 = m[2], m22 = m[3];
    const double b1 = m11 * m11 * b0 - 2.0 * m11 * m12 * a0 + m12 * m12 * g0;
    const double a1 = (1.0 + 2.0 * m12 * m21) * a0 - m11 * m21 * b0 - m12 * m22 * g0;
    const double g1 = m21 * m21 * b0 - 2.0 * m21 * m22 * a0 + m22 * m22 * g0;
    out[0] = b1;
    out[1] = a1;
    out[2] = g1;
    // Phase advance mu: cos mu = sqrt(b0/b1) m11 - m12 a0 / sqrt(b0 b1), sin mu = m12 / sqrt(b0 b1).
    const double root = std::sqrt(b0 * b1);
    const double s = m12 / root;
    const double c = std::sqrt(b0 / b1) * m11 - s * a0;
    double phi;
    if (1.0 - c * c < NEAR_HALF_TURN_SIN2 && std::abs(c) <= 1.0 + ACOS_ROUNDING) {
        // At a whole or half turn the arccosine keeps half of the digits, and its clamp at |cos mu| = 1
        // swallows a phase of 1e-5 rad; sin mu, computed directly, keeps them all.
        phi = std::atan2(s, c);
        if (phi < 0.0)
            phi += TWO_PI;
    } else {
        phi = clamped_acos(c);
        if (s < 0.0)
            phi = TWO_PI - phi;
    }
    return phi / TWO_PI;
}

std::array<double, 4> symplectic_conjugate(const double x[4]) {
    return {x[3], -x[1], -x[2], x[0]};
}

int decouple(const double R[36], TwsRow out) {
    const Mat2 a = block(R, 0, 0), b = block(R, 0, 2), c = block(R, 2, 0), d = block(R, 2, 2);

    // Coupling matrix of the periodic solution: K = s H / (sqrt(Delta) + |t|) with H = C + B-bar,
    // t = (tr A - tr D) / 2 and Delta = det H + t^2 (real only for Delta >= 0).
    const Mat2 h = c + conjugate(b);
    const double t = 0.5 * (a.trace() - d.trace());
    const double delta = h.determinant() + t * t;
    if (delta < 0.0)
        return -1;
    const double s = t > 0.0 ? -1.0 : 1.0;
    const double q = std::sqrt(delta) + std::abs(t);
    const Mat2 k = std::abs(q) >= 1e-14 ? Mat2((s / q) * h) : Mat2::Zero();

    const Mat2 ma = a - b * k;
    const Mat2 mb = d + c * conjugate(k);
    if (ma.determinant() < 0.99 || mb.determinant() < 0.99)
        return -2;

    const double cos_a = 0.5 * ma.trace(), cos_b = 0.5 * mb.trace();
    if (std::abs(cos_a) > 1.0 || std::abs(cos_b) > 1.0) {
        // The stable plane: upper half turn when sin mu = sign(m12) sqrt(sin^2 mu) is not positive.
        auto tune = [](const Mat2& m, double cos_mu) {
            if (std::abs(cos_mu) > 1.0)
                return unstable_marker(cos_mu);
            const BlockRotation r = mode_rotation(m);
            const double mu = r.angle();
            return (sign(m(0, 1)) * std::sqrt(r.sin2) <= 0.0 ? TWO_PI - mu : mu) / TWO_PI;
        };
        out[NUX] = tune(ma, cos_a);
        out[NUY] = tune(mb, cos_b);
        return -3;
    }

    // Matched Twiss functions of each mode: M = I cos mu + [[alpha, beta], [-gamma, -alpha]] sin mu,
    // sin mu with the sign of m12 so that beta > 0.
    const BlockRotation rot_a = mode_rotation(ma), rot_b = mode_rotation(mb);
    const double sin_a = sign(ma(0, 1)) * std::sqrt(rot_a.sin2);
    const double sin_b = sign(mb(0, 1)) * std::sqrt(rot_b.sin2);
    out[BETAX] = ma(0, 1) / sin_a;
    out[ALPHAX] = (ma(0, 0) - ma(1, 1)) / (2.0 * sin_a);
    out[GAMMAX] = -ma(1, 0) / sin_a;
    out[BETAY] = mb(0, 1) / sin_b;
    out[ALPHAY] = (mb(0, 0) - mb(1, 1)) / (2.0 * sin_b);
    out[GAMMAY] = -mb(1, 0) / sin_b;

    // Periodic dispersion: the fixed point of eta -> M4 eta + (R16, R26, R36, R46).
    Mat4 m4;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            m4(i, j) = R[6 * i + j];
    const Vec4 drive(R[R16], R[R26], R[R36], R[R46]);
    const Vec4 eta = (Mat4::Identity() - m4).inverse() * drive;
    out[ETAX] = eta[0];
    out[ETAPX] = eta[1];
    out[ETAY] = eta[2];
    out[ETAPY] = eta[3];

    out[NUX] = stable_tune(rot_a, ma(0, 1));
    out[NUY] = stable_tune(rot_b, mb(0, 1));
    // The coupling at the start, so that a propagation of this row through the one-turn matrix
    // reproduces it (and the tune tracking starts from the periodic frame).
    out[R1] = k(0, 0);
    out[R2] = k(0, 1);
    out[R3] = k(1, 0);
    out[R4] = k(1, 1);
    out[MODE] = 1.0;
    return 0;
}

int propagate_coupled_Twiss(TwsRow out, const TwsRow in, const double M[36]) {
    const int mode = in[MODE] == 1.0 ? 1 : (in[MODE] == 2.0 ? 2 : 0);
    if (mode == 0)
        return -1;
    const Mat2 a = block(M, 0, 0), b = block(M, 0, 2), c = block(M, 2, 0), d = block(M, 2, 2);
    Mat2 cin;
    cin << in[R1], in[R2], in[R3], in[R4];
    const Mat2 cbar = conjugate(cin);

    // Candidate blocks of the two decompositions.
    const Mat2 p = a - b * cin, sb = d + c * cbar, tb = c - d * cin, u = a * cbar + b;
    const double det_p = p.determinant(), det_s = sb.determinant();
    const double det_t = tb.determinant(), det_u = u.determinant();

    Mat2 ma, mb, cout;
    int new_mode;
    if (mode == 1) {
        if (det_p > 0.1) {
            ma = p / std::sqrt(det_p);
            mb = sb / std::sqrt(det_s);
            cout = -tb * p.inverse();
            new_mode = 1;
        } else {
            ma = tb / std::sqrt(det_t);
            mb = u / std::sqrt(det_u);
            cout = -sb * u.inverse();
            new_mode = 2;
        }
    } else {
        if (det_u > 0.1) {
            ma = u / std::sqrt(det_u);
            mb = tb / std::sqrt(det_t);
            cout = -sb * u.inverse();
            new_mode = 1;
        } else {
            ma = sb / std::sqrt(det_s);
            mb = p / std::sqrt(det_p);
            cout = -tb * p.inverse();
            new_mode = 2;
        }
    }

    // Everything below reads `in` before the matching column of `out` is written.
    double twiss_a[3], twiss_b[3];
    const double mat_a[4] = {ma(0, 0), ma(0, 1), ma(1, 0), ma(1, 1)};
    const double mat_b[4] = {mb(0, 0), mb(0, 1), mb(1, 0), mb(1, 1)};
    const double nu_a = propagate_mode_Twiss(twiss_a, in + BETAX, mat_a);
    const double nu_b = propagate_mode_Twiss(twiss_b, in + BETAY, mat_b);

    Vec4 eta(in[ETAX], in[ETAPX], in[ETAY], in[ETAPY]);
    Vec4 eta_out;
    for (int i = 0; i < 4; ++i) {
        double sum = M[6 * i + 5];
        for (int j = 0; j < 4; ++j)
            sum += M[6 * i + j] * eta[j];
        eta_out[i] = sum;
    }

    out[R1] = cout(0, 0);
    out[R2] = cout(0, 1);
    out[R3] = cout(1, 0);
    out[R4] = cout(1, 1);
    std::copy_n(twiss_a, 3, out + BETAX);
    std::copy_n(twiss_b, 3, out + BETAY);
    out[NUX] = nu_a;
    out[NUY] = nu_b;
    out[ETAX] = eta_out[0];
    out[ETAPX] = eta_out[1];
    out[ETAY] = eta_out[2];
    out[ETAPY] = eta_out[3];
    out[MODE] = static_cast<double>(new_mode);
    return 0;
}

} // namespace zolvex
