// Quadrupole: matrix against the Jacobian of the pass, symplecticity of the pass, optics against
// transport through the element's own matrix, chromaticity against the integral of K*beta, and the path
// length against the integral of the slopes.
#include <gtest/gtest.h>

#include <cmath>

#include "elem_checks.hpp"
#include "elements/drift.hpp"
#include "elements/quadrupole.hpp"

namespace zolvex {
namespace {

using namespace testing;

CppQuadrupole make_quad(double len, double k1) {
    CppQuadrupole q("Q");
    q.params[L] = len;
    q.params[K1] = k1;
    return q;
}

StatRecord stat_at(double dp0) {
    StatRecord s = zero_stat();
    s.dp0 = dp0;
    return s;
}

struct QuadCase {
    double k1, delta;
};

class QuadMatrix : public ::testing::TestWithParam<QuadCase> {};

// On axis the pass has no dispersion and no path-length change, so every entry, R56 = 0 included, is the
// Jacobian.
TEST_P(QuadMatrix, IsTheJacobianOfThePassOnAxis) {
    const auto c = GetParam();
    CppQuadrupole q = make_quad(0.6, c.k1);
    Vec6 orbit = Vec6::Zero();
    orbit[DP] = c.delta;
    StatRecord stat = zero_stat();
    q.update_Matrix(false, orbit.data(), &stat);
    const Mat6 jac = richardson_jacobian(q, orbit);
    EXPECT_LT((jac - as_mat6(q.R)).cwiseAbs().maxCoeff(), 1e-10) << "\n" << jac - as_mat6(q.R);
}

TEST_P(QuadMatrix, PassIsSymplecticOffAxis) {
    const auto c = GetParam();
    const CppQuadrupole q = make_quad(0.6, c.k1);
    const double points[][6] = {{1e-3, -2e-4, 5e-4, 3e-4, 1e-3, 0.0}, {-3e-3, 1e-3, 2e-3, -1e-3, 0.0, 0.02}};
    for (const auto& pt : points) {
        Vec6 at = Eigen::Map<const Vec6>(pt);
        at[DP] += c.delta;
        EXPECT_LT(symplectic_error(richardson_jacobian(q, at)), 1e-10) << at.transpose();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, QuadMatrix,
                         ::testing::Values(QuadCase{1.3, 0.0}, QuadCase{-0.9, 0.0}, QuadCase{0.0, 0.0},
                                           QuadCase{1.3, 0.01}, QuadCase{-0.9, -0.02}, QuadCase{0.0, 0.01}));

// Optics against transport through the matrix of a quadrupole of the length actually travelled. The
// matrix is in canonical momenta px = (1 + delta) x'; the Twiss functions live in x', so the off-momentum
// case converts with T = diag(1, 1 + delta) R diag(1, 1/(1 + delta)).
struct QuadOpticsCase {
    double k1, frac, dp0;
};

class QuadOptics : public ::testing::TestWithParam<QuadOpticsCase> {};

TEST_P(QuadOptics, AgreesWithTransportThroughItsMatrix) {
    const auto c = GetParam();
    const double len = 0.5;
    const TwsArray in = tws_row(8.0, -1.4, 3.0, 0.9, 0.35, -0.04);
    TwsArray out;
    out.fill(-7.0);
    const StatRecord stat = stat_at(c.dp0);
    make_quad(len, c.k1).propagate_Twiss(in.data(), c.frac, &stat, false, out.data(), nullptr);

    CppQuadrupole piece = make_quad(c.frac * len, c.k1);
    const double orbit[6] = {0, 0, 0, 0, 0, c.dp0};
    piece.update_Matrix(false, orbit, &stat);
    Mat6 m = as_mat6(piece.R);
    const double d = 1.0 + c.dp0;
    m(0, 1) *= d, m(2, 3) *= d, m(1, 0) /= d, m(3, 2) /= d;
    const TwsArray ref = transport_row(m, in);

    for (int col : OPTICS_COLUMNS)
        EXPECT_NEAR(out[col], ref[col], 1e-12 * (1.0 + std::fabs(ref[col]))) << col;
    EXPECT_DOUBLE_EQ(out[COORD], in[COORD] + c.frac * len);
    EXPECT_DOUBLE_EQ(out[CHROMX], in[CHROMX] + out[DCHROMX]);
    EXPECT_DOUBLE_EQ(out[CHROMY], in[CHROMY] + out[DCHROMY]);
    EXPECT_NEAR(out[H0], h_invariant(out), 1e-12);
    for (int col : UNTOUCHED_COLUMNS)
        EXPECT_EQ(out[col], -7.0) << col;
}

INSTANTIATE_TEST_SUITE_P(Cases, QuadOptics,
                         ::testing::Values(QuadOpticsCase{1.3, 1.0, 0.0}, QuadOpticsCase{1.3, 0.4, 0.0},
                                           QuadOpticsCase{-0.9, 1.0, 0.0}, QuadOpticsCase{-0.9, 0.7, 0.0},
                                           QuadOpticsCase{0.0, 1.0, 0.0}, QuadOpticsCase{2.2, 1.0, 0.01},
                                           QuadOpticsCase{-2.2, 0.6, -0.02}));

TEST(Quadrupole, OffMomentumOpticsUseTheScaledGradient) {
    // With dp0 = 0.01 the optics of k1 are the on-momentum optics of k1/1.01, and visibly differ from k1's.
    const TwsArray in = tws_row(8.0, -1.4, 3.0, 0.9, 0.35, -0.04);
    TwsArray off{}, scaled{}, on{};
    const StatRecord s_off = stat_at(0.01), s_on = stat_at(0.0);
    make_quad(0.5, 2.2).propagate_Twiss(in.data(), 1.0, &s_off, false, off.data(), nullptr);
    make_quad(0.5, 2.2 / 1.01).propagate_Twiss(in.data(), 1.0, &s_on, false, scaled.data(), nullptr);
    make_quad(0.5, 2.2).propagate_Twiss(in.data(), 1.0, &s_on, false, on.data(), nullptr);
    for (int col : {BETAX, ALPHAX, GAMMAX, BETAY, ALPHAY, GAMMAY, ETAX, ETAPX, NUX, NUY, DCHROMX, DCHROMY})
        EXPECT_NEAR(off[col], scaled[col], 1e-13 * (1.0 + std::fabs(on[col]))) << col;
    EXPECT_GT(std::fabs(off[BETAX] - on[BETAX]), 1e-3);
}

// dchromx = -(1/4pi) int K betax ds and dchromy = +(1/4pi) int K betay ds over the piece, with beta(s)
// sampled from the optics at interior fractions; the signs follow the focusing plane.
TEST(Quadrupole, ChromaticityIsTheIntegralOfKBeta) {
    const TwsArray in = tws_row(8.0, -1.4, 3.0, 0.9);
    const StatRecord stat = stat_at(0.0);
    for (double k1 : {1.3, -0.9, 0.0}) {
        const double len = 0.5;
        const CppQuadrupole q = make_quad(len, k1);
        const int n = 200;
        std::vector<double> fx(n + 1), fy(n + 1);
        TwsArray row{};
        for (int i = 0; i <= n; ++i) {
            q.propagate_Twiss(in.data(), double(i) / n, &stat, false, row.data(), nullptr);
            fx[i] = k1 * row[BETAX];
            fy[i] = k1 * row[BETAY];
        }
        q.propagate_Twiss(in.data(), 1.0, &stat, false, row.data(), nullptr);
        EXPECT_NEAR(row[DCHROMX], -simpson(fx, len / n) / (4 * M_PI), 1e-10) << k1;
        EXPECT_NEAR(row[DCHROMY], simpson(fy, len / n) / (4 * M_PI), 1e-10) << k1;
        // Focusing (k1 > 0) lowers the horizontal and raises the vertical chromaticity.
        const double sign = k1 > 0 ? 1.0 : (k1 < 0 ? -1.0 : 0.0);
        if (sign != 0.0) {
            EXPECT_LT(sign * row[DCHROMX], 0.0) << k1;
            EXPECT_GT(sign * row[DCHROMY], 0.0) << k1;
        } else {
            EXPECT_LT(std::fabs(row[DCHROMX]) + std::fabs(row[DCHROMY]), 1e-15);
        }
    }
}

TEST(Quadrupole, WithoutGradientItsOpticsAndMatrixAreThoseOfADrift) {
    const TwsArray in = tws_row(8.0, -1.4, 3.0, 0.9, 0.35, -0.04);
    const StatRecord stat = stat_at(0.01);
    TwsArray q_out{}, d_out{};
    CppQuadrupole q = make_quad(0.7, 0.0);
    CppDrift d("D");
    d.params[L] = 0.7;
    q.propagate_Twiss(in.data(), 1.0, &stat, false, q_out.data(), nullptr);
    d.propagate_Twiss(in.data(), 1.0, &stat, false, d_out.data(), nullptr);
    for (int col : OPTICS_COLUMNS)
        EXPECT_EQ(q_out[col], d_out[col]) << col;
    const double orbit[6] = {0, 0, 0, 0, 0, 0.01};
    q.update_Matrix(false, orbit, &stat);
    d.update_Matrix(false, orbit, &stat);
    Mat6 diff = as_mat6(q.R) - as_mat6(d.R);
    EXPECT_EQ(diff(4, 5), -0.7); // the quadrupole leaves R56 at 0
    diff(4, 5) = 0.0;
    EXPECT_EQ(diff.cwiseAbs().maxCoeff(), 0.0);
}

// The path-length change of the pass is -(1/2) int (x'^2 + y'^2) ds along the trajectory, sampled by
// tracking through quadrupoles of the partial lengths; it is negative for either sign of K.
TEST(Quadrupole, PathLengthIsTheIntegralOfTheSlopes) {
    for (double k1 : {1.3, -0.9}) {
        for (double delta : {0.0, 0.02}) {
            Vec6 p0;
            p0 << 2e-3, 1e-3, -1e-3, 5e-4, 0.0, delta;
            const double len = 0.6;
            const int n = 400;
            std::vector<double> f(n + 1);
            for (int i = 0; i <= n; ++i) {
                const Vec6 p = i == 0 ? p0 : track(make_quad(len * i / n, k1), p0);
                const double xp = p[PX] / (1 + delta), yp = p[PY] / (1 + delta);
                f[i] = -0.5 * (xp * xp + yp * yp);
            }
            const double dz = track(make_quad(len, k1), p0)[Z];
            EXPECT_NEAR(dz, simpson(f, len / n), 1e-14) << k1 << " " << delta;
            Vec6 x_only = Vec6::Zero();
            x_only[X] = 2e-3, x_only[DP] = delta;
            EXPECT_LT(track(make_quad(len, k1), x_only)[Z], 0.0) << k1;
        }
    }
    Vec6 on_axis = Vec6::Zero();
    on_axis[DP] = 0.01;
    EXPECT_EQ(track(make_quad(0.6, 1.3), on_axis), on_axis);
}

} // namespace
} // namespace zolvex
