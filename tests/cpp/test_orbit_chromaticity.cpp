// The normal-mode operators behind the local chromaticity shares, on coupled one-turn matrices built
// here from known normal modes and a symplectic coupling frame: their algebra, their transport with the
// optics rows through either decomposition, and the tune derivative they give against the tunes of
// decouple at a perturbed one-turn matrix.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <vector>

#include "elements/coupled_optics.hpp"
#include "elements/orbit_chromaticity.hpp"
#include "vocabulary/field_names.hpp"

using namespace zolvex;

namespace {

using Mat2 = Eigen::Matrix2d;
using Mat4 = Eigen::Matrix4d;

constexpr double PI = 3.14159265358979323846;

Mat2 twiss_matrix(double beta, double alpha, double nu) {
    const double mu = 2 * PI * nu, c = std::cos(mu), s = std::sin(mu);
    Mat2 m;
    m << c + alpha * s, beta * s, -(1 + alpha * alpha) / beta * s, c - alpha * s;
    return m;
}

/// The symplectic coupling frame [[g I, C], [-C-bar, g I]], g^2 + det C = 1.
Mat4 coupling_frame(const Mat2& c) {
    Mat2 bar;
    bar << c(1, 1), -c(0, 1), -c(1, 0), c(0, 0);
    Mat4 v;
    const double g = std::sqrt(1 - c.determinant());
    v << g * Mat2::Identity(), c, -bar, g * Mat2::Identity();
    return v;
}

std::vector<double> as_array(const Mat4& m) {
    std::vector<double> r(36, 0.0);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r[6 * i + j] = m(i, j);
    r[28] = r[35] = 1.0;
    return r;
}

std::vector<double> decoupled(const Mat4& n) {
    std::vector<double> row(TWS_COUNT, 0.0);
    EXPECT_EQ(decouple(as_array(n).data(), row.data()), 0);
    return row;
}

void operators(const std::vector<double>& row, Mat4 op[2]) {
    double flat[2][16];
    normal_mode_operators(row.data(), flat);
    for (int k = 0; k < 2; ++k)
        op[k] = Eigen::Map<const Eigen::Matrix<double, 4, 4, Eigen::RowMajor>>(flat[k]);
}

/// A thin lens of normal gradient q and skew gradient s (px -= q x + s y, py -= s x - q y): symplectic.
Mat4 thin_lens(double q, double s) {
    Mat4 m = Mat4::Identity();
    m(1, 0) = -q;
    m(1, 2) = -s;
    m(3, 0) = -s;
    m(3, 2) = q;
    return m;
}

struct CoupledCase {
    const char* name;
    double c11, c12, c21, c22; ///< the coupling matrix C of the frame
    /// The plane exchange makes the first decomposition singular (weak coupling), so the carried row
    /// takes the second.
    double exchanged_mode;
};

class NormalModeOperators : public ::testing::TestWithParam<CoupledCase> {};

} // namespace

TEST_P(NormalModeOperators, DecomposeTheOneTurnMapAndGiveItsTuneDerivative) {
    const CoupledCase& c = GetParam();
    const double nua = 0.23, nub = 0.41;
    Mat2 cm;
    cm << c.c11, c.c12, c.c21, c.c22;
    const Mat4 v = coupling_frame(cm);
    Mat4 u = Mat4::Zero();
    u.block<2, 2>(0, 0) = twiss_matrix(7.0, -1.3, nua);
    u.block<2, 2>(2, 2) = twiss_matrix(2.5, 0.6, nub);
    const Mat4 n = v * u * v.inverse();
    const std::vector<double> row = decoupled(n);
    Mat4 op[2];
    operators(row, op);

    // N = sum_k (cos mu_k P_k + sin mu_k A_k) with A_k^2 = -P_k and P_a + P_b = I.
    const double mu[2] = {2 * PI * nua, 2 * PI * nub};
    const Mat4 p[2] = {-op[0] * op[0], -op[1] * op[1]};
    EXPECT_LT((p[0] + p[1] - Mat4::Identity()).norm(), 1e-11);
    EXPECT_LT((op[0] * op[1]).norm(), 1e-11);
    const Mat4 rebuilt = std::cos(mu[0]) * p[0] + std::sin(mu[0]) * op[0] + std::cos(mu[1]) * p[1] +
                         std::sin(mu[1]) * op[1];
    EXPECT_LT((rebuilt - n).norm(), 1e-11);

    // Carried with the row through either decomposition (the plane exchange forces the second), the
    // operators are those of the map at the new point, M A M^-1.
    Mat4 exchange = Mat4::Zero();
    exchange.block<2, 2>(0, 2) = Mat2::Identity();
    exchange.block<2, 2>(2, 0) = Mat2::Identity();
    const struct {
        Mat4 m;
        double mode;
    } through[] = {{thin_lens(0.3, 0.2), 1.0}, {exchange * thin_lens(-0.1, 0.05), c.exchanged_mode}};
    for (const auto& [m, mode] : through) {
        std::vector<double> out(TWS_COUNT, 0.0);
        ASSERT_EQ(propagate_coupled_Twiss(out.data(), row.data(), as_array(m).data()), 0);
        EXPECT_EQ(out[MODE], mode);
        Mat4 carried[2];
        operators(out, carried);
        for (int k = 0; k < 2; ++k)
            EXPECT_LT((carried[k] - m * op[k] * m.inverse()).norm(), 1e-10) << "mode " << k << ", row mode "
                                                                             << out[MODE];
    }

    // dnu_k / d eps = -(1 / 4 pi) tr(A_k N^-1 dN / d eps) for N(eps) = N L(eps), against the tunes of the
    // perturbed matrices (central difference, truncation ~1e-10).
    const double h = 1e-5, q = 0.4, s = 0.7;
    const Mat4 g = (thin_lens(q, s) - Mat4::Identity()); // dL / d eps at eps = 0, per unit eps
    const std::vector<double> plus = decoupled(n * thin_lens(h * q, h * s));
    const std::vector<double> minus = decoupled(n * thin_lens(-h * q, -h * s));
    const double dnu[2] = {(plus[NUX] - minus[NUX]) / (2 * h), (plus[NUY] - minus[NUY]) / (2 * h)};
    for (int k = 0; k < 2; ++k) {
        const double predicted = -(op[k] * g).trace() / (4 * PI);
        EXPECT_NEAR(predicted, dnu[k], 1e-8) << "mode " << k;
        EXPECT_GT(std::abs(dnu[k]), 1e-3) << "mode " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, NormalModeOperators,
                         ::testing::Values(CoupledCase{"uncoupled", 0.0, 0.0, 0.0, 0.0, 2.0},
                                           CoupledCase{"weak", 0.05, -0.02, 0.03, 0.01, 2.0},
                                           CoupledCase{"strong", 0.4, 0.3, -0.2, 0.5, 1.0}),
                         [](const auto& info) { return std::string(info.param.name); });
