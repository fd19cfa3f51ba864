#include "elements/sextupole.hpp"

#include <cmath>

#include "elements/slice_step.hpp"

namespace zolvex {

CppSextupole::CppSextupole(std::string name_) : ThickMultipole(std::move(name_)) {
    kind = SEXTUPOLE;
}
CppSextupole::CppSextupole(const CppSextupole& other) = default;
CppSextupole::~CppSextupole() = default;

namespace {

/// Twiss transport of one plane through the 2x2 block (m11 m12; m21 m22).
void transport_twiss(double m11, double m12, double m21, double m22, double b0, double a0, double g0,
                     double& b, double& a, double& g) {
    b = m11 * m11 * b0 - 2.0 * m11 * m12 * a0 + m12 * m12 * g0;
    a = (1.0 + 2.0 * m12 * m21) * a0 - m11 * m21 * b0 - m12 * m22 * g0;
    g = m21 * m21 * b0 - 2.0 * m21 * m22 * a0 + m22 * m22 * g0;
}

/// (1/k) * 4pi * dchrom of a drift-propagated piece of length x: the integral of eta(s) beta(s) over
/// [0, x] with eta = eta0 + s eta0', beta = beta0 - 2 s alpha0 + s^2 gamma0.
double eta_beta_integral(double x, double eta0, double etap0, double b0, double a0, double g0) {
    const double x2 = x * x, x3 = x2 * x, x4 = x3 * x;
    return eta0 * b0 * x + (etap0 * b0 - 2.0 * eta0 * a0) * x2 / 2.0 +
           (eta0 * g0 - 2.0 * a0 * etap0) * x3 / 3.0 + etap0 * g0 * x4 / 4.0;
}

} // namespace

int CppSextupole::propagate_Twiss(const TwsRow in, double frac, const StatRecord* stat, bool,
                                  TwsRow out, double*) const {
    const double len = param(L);
    const double x = frac * len;
    const double dp0 = stat->dp0;
    // In canonical momenta the kick, and so the focusing k2 * x_co of a closed orbit x_co, does not
    // depend on the momentum: the chromatic focusing per unit dispersion is k2 at any dp0.
    const double k = param(K2);

    const double bx0 = in[BETAX], ax0 = in[ALPHAX], gx0 = in[GAMMAX];
    const double by0 = in[BETAY], ay0 = in[ALPHAY], gy0 = in[GAMMAY];
    const double eta0 = in[ETAX], etap0 = in[ETAPX];

    // Off momentum or misaligned, the orbit through the magnet focuses: at the end of a slice the
    // slice matrix from the last update_Matrix carries that focusing.
    const double* m = nullptr;
    if ((stat->misaligment || std::fabs(dp0) > 1e-12) && slice_matrices) {
        const double n = static_cast<double>(nslice);
        const double nf = n * frac;
        const double r = std::round(nf); // half away from zero
        if (std::fabs(nf - r) < 1e-8 && r >= 1.0 && r <= n)
            m = slice_matrices.get() + 36 * (static_cast<std::size_t>(r) - 1);
    }
    if (m) {
        transport_twiss(m[0], m[1], m[6], m[7], bx0, ax0, gx0, out[BETAX], out[ALPHAX], out[GAMMAX]);
        transport_twiss(m[14], m[15], m[20], m[21], by0, ay0, gy0, out[BETAY], out[ALPHAY], out[GAMMAY]);
        // The dispersion also picks up the slice's own momentum derivative (R16, R26) about the orbit.
        out[ETAX] = m[0] * eta0 + m[1] * etap0 + m[5];
        out[ETAPX] = m[6] * eta0 + m[7] * etap0 + m[11];
    } else {
        // Free-space transport over x (gamma is constant).
        out[BETAX] = bx0 - 2.0 * x * ax0 + x * x * gx0;
        out[ALPHAX] = ax0 - x * gx0;
        out[GAMMAX] = gx0;
        out[BETAY] = by0 - 2.0 * x * ay0 + x * x * gy0;
        out[ALPHAY] = ay0 - x * gy0;
        out[GAMMAY] = gy0;
        out[ETAX] = eta0 + x * etap0;
        out[ETAPX] = etap0;
    }

    out[COORD] = in[COORD] + x;
    // Phase advance by the drift formula over x, also when a slice matrix supplies the Twiss functions.
    out[NUX] = in[NUX] + phase_advance(1.0, x, bx0, ax0);
    out[NUY] = in[NUY] + phase_advance(1.0, x, by0, ay0);

    // Chromaticity of the sextupole through the dispersion: +-(1/4pi) * integral of k eta beta ds.
    // A thin magnet carries its integrated strength in k2 and contributes k beta eta0 / (4pi).
    if (is_thin_magnet(len)) {
        out[DCHROMX] = INV_FOUR_PI * k * bx0 * eta0;
        out[DCHROMY] = -INV_FOUR_PI * k * by0 * eta0;
    } else {
        out[DCHROMX] = INV_FOUR_PI * k * eta_beta_integral(x, eta0, etap0, bx0, ax0, gx0);
        out[DCHROMY] = -INV_FOUR_PI * k * eta_beta_integral(x, eta0, etap0, by0, ay0, gy0);
    }
    out[CHROMX] = in[CHROMX] + out[DCHROMX];
    out[CHROMY] = in[CHROMY] + out[DCHROMY];
    set_H0(out);
    return 0;
}

bool CppSextupole::linear_body(const StatRecord*, bool, LinearBody& body) const {
    // On the design orbit the body is a drift for the linear optics (the focusing of an off-momentum or
    // misaligned orbit through it is left out: k2 x_co, small against 1 / l^2).
    body = {};
    return true;
}

int CppSextupole::multiply_Matrix(const double src[36], bool, double dst[36]) const {
    // Rows x and px use the whole rows of R (the orbit couples all planes into them); rows y, py and
    // z, dp only their diagonal 2x2 blocks. Column j of dst depends only on column j of src, so
    // reading the column first makes dst == src safe.
    for (int j = 0; j < 6; ++j) {
        double s[6];
        for (int i = 0; i < 6; ++i)
            s[i] = src[6 * i + j];
        double r0 = 0.0, r1 = 0.0;
        for (int i = 0; i < 6; ++i) {
            r0 += R[i] * s[i];
            r1 += R[6 + i] * s[i];
        }
        dst[j] = r0;
        dst[6 + j] = r1;
        dst[12 + j] = R[14] * s[2] + R[15] * s[3];
        dst[18 + j] = R[20] * s[2] + R[21] * s[3];
        dst[24 + j] = R[28] * s[4] + R[29] * s[5];
        dst[30 + j] = R[34] * s[4] + R[35] * s[5];
    }
    return 0;
}

template class ElementPasses<CppSextupole>;
template class ThickMultipole<CppSextupole, slice_step::SextupoleKick>;

} // namespace zolvex
