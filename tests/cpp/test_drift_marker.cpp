// Marker and drift: optics against transport through the drift matrix, the exact particle pass against its
// Jacobian and symplecticity, and the numbers that catch wrong signs and factors.
#include <gtest/gtest.h>

#include <cmath>

#include "elem_checks.hpp"
#include "elements/drift.hpp"
#include "elements/exact_drift.hpp"
#include "elements/marker.hpp"

namespace zolvex {
namespace {

using namespace testing;

CppDrift make_drift(double len) {
    CppDrift d("D");
    d.params[L] = len;
    return d;
}

TEST(Marker, CopiesTheWholeRowButZeroesItsChromaticityAndRecomputesH0) {
    TwsArray in = tws_row(7.0, -1.2, 3.0, 0.4, 0.3, -0.05);
    in[DCHROMX] = 0.8, in[DCHROMY] = -0.6, in[H0] = 99.0; // stale values that must not survive
    TwsArray out;
    out.fill(-7.0);
    StatRecord stat = zero_stat();
    CppMarker m("M");
    m.propagate_Twiss(in.data(), 1.0, &stat, false, out.data(), nullptr);
    for (int i = 0; i < 44; ++i) {
        if (i == DCHROMX || i == DCHROMY || i == H0)
            continue;
        EXPECT_EQ(out[i], in[i]) << "column " << i;
    }
    EXPECT_EQ(out[DCHROMX], 0.0);
    EXPECT_EQ(out[DCHROMY], 0.0);
    EXPECT_NEAR(out[H0], h_invariant(in), 1e-15);

    Vec6 p;
    p << 1e-3, -2e-4, 3e-4, 4e-4, 5e-3, 0.01;
    EXPECT_EQ(track(m, p), p);
    m.R[5] = 4.0;
    m.update_Matrix(false, p.data(), &stat);
    EXPECT_EQ(as_mat6(m.R), Mat6::Identity());
}

// Drift optics against the transport through a drift matrix of the length actually travelled (frac * l).
struct DriftOpticsCase {
    double len, frac, bx, ax, by, ay, eta, etap;
};

class DriftOptics : public ::testing::TestWithParam<DriftOpticsCase> {};

TEST_P(DriftOptics, AgreesWithTransportThroughTheDriftMatrix) {
    const auto c = GetParam();
    const TwsArray in = tws_row(c.bx, c.ax, c.by, c.ay, c.eta, c.etap);
    TwsArray out;
    out.fill(-7.0);
    StatRecord stat = zero_stat();
    make_drift(c.len).propagate_Twiss(in.data(), c.frac, &stat, false, out.data(), nullptr);

    CppDrift piece = make_drift(c.frac * c.len);
    const double origin[6] = {};
    piece.update_Matrix(false, origin, &stat);
    const TwsArray ref = transport_row(as_mat6(piece.R), in);
    for (int col : OPTICS_COLUMNS)
        EXPECT_NEAR(out[col], ref[col], 1e-12 * (1.0 + std::fabs(ref[col]))) << col;
    EXPECT_DOUBLE_EQ(out[COORD], in[COORD] + c.frac * c.len);
    EXPECT_EQ(out[DCHROMX], 0.0);
    EXPECT_EQ(out[DCHROMY], 0.0);
    EXPECT_EQ(out[CHROMX], in[CHROMX]);
    EXPECT_EQ(out[CHROMY], in[CHROMY]);
    EXPECT_NEAR(out[H0], h_invariant(out), 1e-12);
    for (int col : UNTOUCHED_COLUMNS)
        EXPECT_EQ(out[col], -7.0) << col;
}

INSTANTIATE_TEST_SUITE_P(Cases, DriftOptics,
                         ::testing::Values(DriftOpticsCase{2.0, 1.0, 10.0, 2.0, 4.0, -1.0, 0.5, 0.1},
                                           DriftOpticsCase{2.0, 0.5, 10.0, 2.0, 4.0, -1.0, 0.5, 0.1},
                                           DriftOpticsCase{3.0, 1.0, 1.0, 0.0, 2.0, 1.5, -0.2, 0.03},
                                           DriftOpticsCase{0.0, 1.0, 5.0, 0.7, 6.0, -0.3, 0.4, 0.2}));

TEST(Drift, PhaseFromAWaistOverOneMetreIsAnEighthTurn) {
    const TwsArray in = tws_row(1.0, 0.0, 1.0, 0.0);
    TwsArray out{};
    StatRecord stat = zero_stat();
    make_drift(2.0).propagate_Twiss(in.data(), 0.5, &stat, false, out.data(), nullptr);
    EXPECT_NEAR(out[NUX] - in[NUX], 0.125, 1e-15);
    EXPECT_NEAR(out[NUY] - in[NUY], 0.125, 1e-15);
    EXPECT_DOUBLE_EQ(out[COORD], in[COORD] + 1.0);
    EXPECT_DOUBLE_EQ(out[BETAX], 2.0); // beta(s) = beta* + s^2/beta*
}

TEST(Drift, MatrixAtOffMomentum) {
    CppDrift d = make_drift(2.0);
    StatRecord stat = zero_stat();
    const double orbit[6] = {0, 0, 0, 0, 0, 0.01};
    d.update_Matrix(false, orbit, &stat);
    Mat6 expected = Mat6::Identity();
    expected(0, 1) = expected(2, 3) = 2.0 / 1.01;
    expected(4, 5) = 2.0;
    EXPECT_EQ(as_mat6(d.R), expected);
}

TEST(Drift, OnAxisParticleKeepsZAndOverSteepParticleBecomesNaN) {
    const CppDrift d = make_drift(1.5);
    for (double delta : {-0.05, 0.0, 0.03}) {
        Vec6 p;
        p << 1e-3, 0.0, -2e-3, 0.0, 4e-3, delta;
        // z -= (1 + delta) l / p - l with p = 1 + delta: zero up to the rounding of the quotient.
        EXPECT_LT((track(d, p) - p).cwiseAbs().maxCoeff(), 1e-15) << delta;
    }
    // px^2 + py^2 = 1.13 > (1 + delta)^2: no longitudinal momentum. The drift does not mark the loss.
    double particle[9] = {1e-3, 0.8, 1e-3, 0.7, 0.0, 0.0, 0.0, 0.0, 0.0};
    StatRecord stat = zero_stat();
    d.track_Particle(particle, &stat, false);
    EXPECT_TRUE(std::isnan(particle[X]));
    EXPECT_TRUE(std::isnan(particle[Y]));
    EXPECT_TRUE(std::isnan(particle[Z]));
    EXPECT_EQ(particle[PX], 0.8);
    EXPECT_EQ(particle[LOSS], 0.0);
}

// The matrix about the on-axis orbit equals the Jacobian of the pass, except R56.
TEST(Drift, MatrixIsTheJacobianOfThePassOnAxis) {
    for (double delta : {0.0, 0.01, -0.02}) {
        CppDrift d = make_drift(2.0);
        StatRecord stat = zero_stat();
        Vec6 orbit = Vec6::Zero();
        orbit[DP] = delta;
        d.update_Matrix(false, orbit.data(), &stat);
        Mat6 jac = richardson_jacobian(d, orbit);
        Mat6 r = as_mat6(d.R);
        // R56: an on-axis particle of any momentum travels exactly l, so the pass has dz/ddelta = 0 (the
        // ultra-relativistic path-length coordinate), whereas the matrix carries R56 = l by convention.
        EXPECT_NEAR(jac(4, 5), 0.0, 1e-10);
        EXPECT_EQ(r(4, 5), 2.0);
        jac(4, 5) = r(4, 5) = 0.0;
        EXPECT_LT((jac - r).cwiseAbs().maxCoeff(), 1e-10) << "delta " << delta << "\n" << jac - r;
    }
}

TEST(Drift, PassIsSymplecticOffAxis) {
    const CppDrift d = make_drift(2.5);
    const double points[][6] = {{1e-3, 2e-3, -1e-3, 1e-3, 1e-3, 0.0},
                                {-2e-3, 0.05, 1e-3, -0.03, 0.0, 0.02},
                                {5e-3, -0.1, 2e-3, 0.08, -1e-3, -0.03}};
    for (const auto& pt : points) {
        const Vec6 at = Eigen::Map<const Vec6>(pt);
        for (bool reversed : {false, true})
            EXPECT_LT(symplectic_error(richardson_jacobian(d, at, reversed)), 1e-10) << at.transpose();
    }
}

} // namespace
} // namespace zolvex
