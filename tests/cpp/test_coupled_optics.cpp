// Normal-mode optics: decoupling of one-turn matrices against matrices built here from known normal
// modes and a symplectic coupling frame (and against the eigenvalues of the 4x4 matrix), the failure
// codes and sentinels, the propagation through drifts and the switching between the two
// decompositions.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <complex>
#include <vector>

#include "elements/coupled_optics.hpp"
#include "lattice_fixtures.hpp"
#include "reference_optics.hpp"
#include "vocabulary/field_names.hpp"

using namespace zolvex;

namespace {

using Mat2 = Eigen::Matrix2d;
using Mat4 = Eigen::Matrix4d;
using Mat6 = Eigen::Matrix<double, 6, 6, Eigen::RowMajor>;

constexpr double PI = 3.14159265358979323846;

/// Periodic 2x2 matrix of Twiss functions (beta, alpha) and tune nu: I cos mu + J sin mu.
Mat2 twiss_matrix(double beta, double alpha, double nu) {
    const double mu = 2 * PI * nu, c = std::cos(mu), s = std::sin(mu);
    const double gamma = (1 + alpha * alpha) / beta;
    Mat2 m;
    m << c + alpha * s, beta * s, -gamma * s, c - alpha * s;
    return m;
}

Mat2 bar(const Mat2& x) {
    Mat2 c;
    c << x(1, 1), -x(0, 1), -x(1, 0), x(0, 0);
    return c;
}

/// A 6x6 row-major array with the 4x4 block `m4`, dispersion drive `d` in column 6 and 1 on the
/// longitudinal diagonal.
std::vector<double> as_array(const Mat4& m4, const Eigen::Vector4d& d = Eigen::Vector4d::Zero()) {
    std::vector<double> r(36, 0.0);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j)
            r[6 * i + j] = m4(i, j);
        r[6 * i + 5] = d[i];
    }
    r[28] = r[35] = 1.0;
    return r;
}

Mat4 block_diag(const Mat2& a, const Mat2& d) {
    Mat4 m = Mat4::Zero();
    m.block<2, 2>(0, 0) = a;
    m.block<2, 2>(2, 2) = d;
    return m;
}

/// The symplectic coupling frame V = [[g I, C], [-C-bar, g I]] with g^2 + det C = 1.
Mat4 coupling_frame(const Mat2& c) {
    const double g = std::sqrt(1 - c.determinant());
    Mat4 v;
    v.block<2, 2>(0, 0) = g * Mat2::Identity();
    v.block<2, 2>(0, 2) = c;
    v.block<2, 2>(2, 0) = -bar(c);
    v.block<2, 2>(2, 2) = g * Mat2::Identity();
    return v;
}

Mat4 symplectic_form4() {
    Mat4 j = Mat4::Zero();
    j(0, 1) = j(2, 3) = 1;
    j(1, 0) = j(3, 2) = -1;
    return j;
}

std::vector<double> row_filled(double v) {
    return std::vector<double>(TWS_COUNT, v);
}

// ------------------------------------------------------------------ uncoupled one-turn matrices

struct UncoupledCase {
    const char* name;
    double bx, ax, nux, by, ay, nuy, r16, r26;
};

class UncoupledDecouple : public ::testing::TestWithParam<UncoupledCase> {};

void PrintTo(const UncoupledCase& c, std::ostream* os) {
    *os << c.name;
}

} // namespace

TEST_P(UncoupledDecouple, GivesThePeriodicTwissOfEachPlane) {
    const UncoupledCase& k = GetParam();
    const Mat2 a = twiss_matrix(k.bx, k.ax, k.nux), d = twiss_matrix(k.by, k.ay, k.nuy);
    const auto r = as_array(block_diag(a, d), Eigen::Vector4d(k.r16, k.r26, 0, 0));
    auto out = row_filled(0.0);
    ASSERT_EQ(decouple(r.data(), out.data()), 0);
    EXPECT_NEAR(out[BETAX], k.bx, 1e-12 * k.bx);
    EXPECT_NEAR(out[ALPHAX], k.ax, 1e-12);
    EXPECT_NEAR(out[GAMMAX], (1 + k.ax * k.ax) / k.bx, 1e-12);
    EXPECT_NEAR(out[BETAY], k.by, 1e-12 * k.by);
    EXPECT_NEAR(out[ALPHAY], k.ay, 1e-12);
    EXPECT_NEAR(out[GAMMAY], (1 + k.ay * k.ay) / k.by, 1e-12);
    EXPECT_NEAR(out[NUX], k.nux, 1e-12);
    EXPECT_NEAR(out[NUY], k.nuy, 1e-12);
    // Periodic dispersion: (eta, eta') = (I - A)^-1 (R16, R26), solved by Cramer's rule.
    const double det = (1 - a(0, 0)) * (1 - a(1, 1)) - a(0, 1) * a(1, 0);
    EXPECT_NEAR(out[ETAX], ((1 - a(1, 1)) * k.r16 + a(0, 1) * k.r26) / det, 1e-12);
    EXPECT_NEAR(out[ETAPX], (a(1, 0) * k.r16 + (1 - a(0, 0)) * k.r26) / det, 1e-12);
    EXPECT_EQ(out[ETAY], 0.0);
    EXPECT_EQ(out[ETAPY], 0.0);
    for (int c : {R1, R2, R3, R4})
        EXPECT_EQ(out[c], 0.0) << c;
    EXPECT_EQ(out[MODE], 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UncoupledDecouple,
    ::testing::Values(UncoupledCase{"lower_half", 12.0, 1.5, 0.22, 5.0, -0.7, 0.31, 0.3, 0.01},
                      UncoupledCase{"upper_half", 3.0, -0.2, 0.78, 20.0, 2.0, 0.61, -0.1, 0.002},
                      // Equal traces: t = 0, s = +1, and still K = 0.
                      UncoupledCase{"equal_tunes", 8.0, 0.5, 0.27, 4.0, -0.3, 0.27, 0.2, 0.0},
                      UncoupledCase{"mirror_tunes", 8.0, 0.5, 0.27, 4.0, -0.3, 0.73, 0.2, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Decouple, TunesNearAnIntegerOrHalfIntegerKeepTheirDigits) {
    // cos mu = tr / 2 is 2e-13 from +-1 at 1e-7 of a turn from a resonance, where 1 - cos^2 mu and an
    // arccosine keep half of the digits; the mode matrix's off-diagonal entries keep them all. The
    // drive is that of a periodic dispersion (0.4, 0.01) in x, (0.02, -0.001) in y, which stays finite.
    for (const double nux : {1e-4, 1e-7, 1.0 - 1e-7, 0.5 + 1e-7}) {
        for (const double nuy : {0.31, 0.5 - 1e-7, 1e-6}) {
            SCOPED_TRACE(::testing::Message() << "nux " << nux << ", nuy " << nuy);
            const Mat2 a = twiss_matrix(12.0, 1.5, nux), d = twiss_matrix(5.0, -0.7, nuy);
            const Eigen::Vector2d eta_x(0.4, 0.01), eta_y(0.02, -0.001);
            const Eigen::Vector2d drive_x = (Mat2::Identity() - a) * eta_x;
            const Eigen::Vector2d drive_y = (Mat2::Identity() - d) * eta_y;
            const auto r =
                as_array(block_diag(a, d), Eigen::Vector4d(drive_x[0], drive_x[1], drive_y[0], drive_y[1]));
            auto out = row_filled(0.0);
            ASSERT_EQ(decouple(r.data(), out.data()), 0);
            EXPECT_NEAR(out[BETAX], 12.0, 1e-9 * 12.0);
            EXPECT_NEAR(out[ALPHAX], 1.5, 1e-9);
            EXPECT_NEAR(out[BETAY], 5.0, 1e-9 * 5.0);
            EXPECT_NEAR(out[ALPHAY], -0.7, 1e-9);
            EXPECT_NEAR(out[NUX], nux, 1e-14);
            EXPECT_NEAR(out[NUY], nuy, 1e-14);
            EXPECT_NEAR(out[ETAX], 0.4, 1e-6);
            EXPECT_NEAR(out[ETAPX], 0.01, 1e-7);
            EXPECT_NEAR(out[ETAY], 0.02, 1e-6);
            EXPECT_NEAR(out[ETAPY], -0.001, 1e-7);
        }
    }
}

TEST(Decouple, RingMatrixGivesTheMatchedOpticsAndFractionalTunes) {
    // The DBA cell (edges, combined-function bends): closed-form one-turn matrix and reference optics.
    const auto line = zolvex::testing::dba_line({});
    const zolvex::testing::ref::Mat6 m = zolvex::testing::ref::one_turn(line);
    const zolvex::testing::ref::Twiss start = zolvex::testing::ref::periodic_start(m);
    const auto rows = zolvex::testing::ref::propagate(line, start);
    std::vector<double> r(m.data(), m.data() + 36);
    auto out = row_filled(0.0);
    ASSERT_EQ(decouple(r.data(), out.data()), 0);
    EXPECT_NEAR(out[BETAX], start.betax, 1e-10 * start.betax);
    EXPECT_NEAR(out[ALPHAX], start.alphax, 1e-10);
    EXPECT_NEAR(out[BETAY], start.betay, 1e-10 * start.betay);
    EXPECT_NEAR(out[ALPHAY], start.alphay, 1e-10);
    EXPECT_NEAR(out[ETAX], start.etax, 1e-10);
    EXPECT_NEAR(out[ETAPX], start.etapx, 1e-10);
    const double qx = rows.back().back().nux, qy = rows.back().back().nuy;
    EXPECT_NEAR(out[NUX], qx - std::floor(qx), 1e-10);
    EXPECT_NEAR(out[NUY], qy - std::floor(qy), 1e-10);
}

// ------------------------------------------------------------------ coupled one-turn matrices

namespace {

struct CoupledCase {
    const char* name;
    double nua, nub;
    double c11, c12, c21, c22; ///< coupling block C of the frame
    double r16, r36;
};

class CoupledDecouple : public ::testing::TestWithParam<CoupledCase> {};

void PrintTo(const CoupledCase& c, std::ostream* os) {
    *os << c.name;
}

} // namespace

TEST_P(CoupledDecouple, FindsTheNormalModesOfAConjugatedRingMatrix) {
    const CoupledCase& k = GetParam();
    const Mat2 ua = twiss_matrix(9.0, 0.8, k.nua), ub = twiss_matrix(4.0, -0.4, k.nub);
    Mat2 cc;
    cc << k.c11, k.c12, k.c21, k.c22;
    const Mat4 v = coupling_frame(cc);
    const Mat4 m4 = v * block_diag(ua, ub) * v.inverse();
    ASSERT_LT((m4.transpose() * symplectic_form4() * m4 - symplectic_form4()).cwiseAbs().maxCoeff(), 1e-13);
    const Eigen::Vector4d drive(k.r16, 0.01, k.r36, -0.002);
    const auto r = as_array(m4, drive);

    auto out = row_filled(0.0);
    ASSERT_EQ(decouple(r.data(), out.data()), 0);

    // Normal-mode tunes, independently: the eigenvalues exp(+-i 2 pi nu) of the 4x4 matrix.
    Eigen::EigenSolver<Mat4> es(m4);
    std::vector<double> cos_eigen;
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(std::abs(es.eigenvalues()[i]), 1.0, 1e-10);
        cos_eigen.push_back(es.eigenvalues()[i].real());
    }
    auto matched = [&](double nu) {
        int n = 0;
        for (double c : cos_eigen)
            n += std::abs(c - std::cos(2 * PI * nu)) < 1e-10;
        return n;
    };
    EXPECT_EQ(matched(out[NUX]), 2) << out[NUX];
    EXPECT_EQ(matched(out[NUY]), 2) << out[NUY];
    // The construction's modes themselves (with the half-turn side from sin mu).
    EXPECT_NEAR(out[NUX], k.nua, 1e-10);
    EXPECT_NEAR(out[NUY], k.nub, 1e-10);
    EXPECT_NEAR(out[BETAX], 9.0, 1e-9);
    EXPECT_NEAR(out[ALPHAX], 0.8, 1e-10);
    EXPECT_NEAR(out[BETAY], 4.0, 1e-9);
    EXPECT_NEAR(out[ALPHAY], -0.4, 1e-10);

    // The coupling of the periodic frame, c = C-bar / g.
    const Mat2 expect_c = bar(cc) / std::sqrt(1 - cc.determinant());
    EXPECT_NEAR(out[R1], expect_c(0, 0), 1e-10);
    EXPECT_NEAR(out[R2], expect_c(0, 1), 1e-10);
    EXPECT_NEAR(out[R3], expect_c(1, 0), 1e-10);
    EXPECT_NEAR(out[R4], expect_c(1, 1), 1e-10);

    // Dispersion: the fixed point eta = M4 eta + drive.
    const Eigen::Vector4d eta(out[ETAX], out[ETAPX], out[ETAY], out[ETAPY]);
    EXPECT_LT((m4 * eta + drive - eta).cwiseAbs().maxCoeff(), 1e-12);

    // The periodic row is reproduced by one turn of the propagation, tunes included.
    auto turned = row_filled(0.0);
    ASSERT_EQ(propagate_coupled_Twiss(turned.data(), out.data(), r.data()), 0);
    for (int c : {BETAX, ALPHAX, GAMMAX, BETAY, ALPHAY, GAMMAY, ETAX, ETAPX, ETAY, ETAPY, NUX, NUY, R1, R2,
                  R3, R4, MODE})
        EXPECT_NEAR(turned[c], out[c], 1e-9) << TWS_NAMES.at(c);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CoupledDecouple,
    ::testing::Values(CoupledCase{"weak", 0.23, 0.31, 0.02, -0.01, 0.015, 0.03, 0.2, 0.0},
                      CoupledCase{"strong", 0.23, 0.31, 0.3, 0.2, -0.25, 0.1, 0.2, 0.05},
                      CoupledCase{"upper_half_modes", 0.71, 0.62, 0.1, 0.05, 0.0, -0.08, -0.3, 0.01},
                      CoupledCase{"near_difference_resonance", 0.30, 0.32, 0.05, 0.0, 0.0, 0.05, 0.1, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ failures

TEST(Decouple, UnstablePlaneGetsTheMarkerTuneAndNothingElse) {
    struct Case {
        double cosh_x; // |cos mu| of the unstable plane
        double nuy;    // the stable plane
        double expect_nux, expect_nuy;
    };
    for (const Case& k : {Case{1.035, 0.3, 1000300.0, 0.3}, Case{1.0049, 0.8, 1000000.0, 0.8},
                          Case{-1.25, 0.1, 1002500.0, 0.1}}) {
        const double ch = k.cosh_x, sh = std::sqrt(ch * ch - 1);
        Mat2 a;
        a << ch, sh, sh, ch; // det 1, trace 2 ch
        const auto r = as_array(block_diag(a, twiss_matrix(5.0, 0.2, k.nuy)));
        auto out = row_filled(7.0);
        EXPECT_EQ(decouple(r.data(), out.data()), -3);
        EXPECT_EQ(out[NUX], k.expect_nux);
        EXPECT_NEAR(out[NUY], k.expect_nuy, 1e-12);
        for (int c = 0; c < TWS_COUNT; ++c) {
            if (c != NUX && c != NUY) {
                EXPECT_EQ(out[c], 7.0) << TWS_NAMES.at(c);
            }
        }
    }
}

TEST(Decouple, ModeDeterminantBelowTolerance) {
    const Mat2 a = std::sqrt(0.98) * twiss_matrix(5.0, 0.1, 0.2);
    for (const Mat4& m4 :
         {block_diag(a, twiss_matrix(3.0, 0.0, 0.3)), block_diag(twiss_matrix(3.0, 0.0, 0.3), a)}) {
        const auto r = as_array(m4);
        auto out = row_filled(7.0);
        EXPECT_EQ(decouple(r.data(), out.data()), -2);
        for (int c = 0; c < TWS_COUNT; ++c)
            EXPECT_EQ(out[c], 7.0) << TWS_NAMES.at(c);
    }
}

TEST(Decouple, NoRealCouplingSolution) {
    // Equal traces (t = 0) and det H < 0: Delta = det H + t^2 < 0.
    Mat4 m4 = block_diag(twiss_matrix(5.0, 0.0, 0.25), twiss_matrix(5.0, 0.0, 0.25));
    m4(2, 0) = 0.1;
    m4(3, 1) = -0.1;
    const auto r = as_array(m4);
    auto out = row_filled(7.0);
    EXPECT_EQ(decouple(r.data(), out.data()), -1);
    for (int c = 0; c < TWS_COUNT; ++c)
        EXPECT_EQ(out[c], 7.0) << TWS_NAMES.at(c);
}

// ------------------------------------------------------------------ propagation

TEST(PropagateModeTwiss, PhaseOverAWholeTurnOfRotations) {
    // Near a whole or half turn the cosine of the phase has lost half of its digits: 1e-7 of a turn is
    // 2e-13 below 1 in cos mu.
    for (double nu : {0.0, 1e-7, 0.1, 0.25, 0.49, 0.5 - 1e-7, 0.5001, 0.52, 0.75, 0.9, 0.999, 1.0 - 1e-7}) {
        const Mat2 m = twiss_matrix(6.0, -1.2, nu); // periodic: the Twiss functions come back
        const double in[3] = {6.0, -1.2, (1 + 1.44) / 6.0};
        const double mm[4] = {m(0, 0), m(0, 1), m(1, 0), m(1, 1)};
        double out[3];
        const double phase = propagate_mode_Twiss(out, in, mm);
        EXPECT_NEAR(phase, nu, 1e-12) << nu;
        EXPECT_GE(phase, 0.0);
        EXPECT_LT(phase, 1.0);
        EXPECT_NEAR(out[0], 6.0, 1e-12);
        EXPECT_NEAR(out[1], -1.2, 1e-12);
        EXPECT_NEAR(out[2], in[2], 1e-12);
    }
}

TEST(PropagateModeTwiss, IdentityOfRoundedMatrixKeepsAZeroPhase) {
    // A matrix product that is the identity up to rounding must not produce NaN.
    const double in[3] = {3.0, 0.0, 1.0 / 3.0};
    const double m[4] = {1.0 + 2e-16, 0.0, 0.0, 1.0 - 2e-16};
    double out[3];
    const double phase = propagate_mode_Twiss(out, in, m);
    EXPECT_FALSE(std::isnan(phase));
    EXPECT_NEAR(phase, 0.0, 1e-12);
}

TEST(SymplecticConjugate, IsDeterminantTimesInverse) {
    const double x[4] = {1.3, -0.4, 2.2, 0.7};
    const auto c = symplectic_conjugate(x);
    Mat2 m;
    m << x[0], x[1], x[2], x[3];
    const Mat2 expect = m.determinant() * m.inverse();
    EXPECT_NEAR(c[0], expect(0, 0), 1e-15);
    EXPECT_NEAR(c[1], expect(0, 1), 1e-15);
    EXPECT_NEAR(c[2], expect(1, 0), 1e-15);
    EXPECT_NEAR(c[3], expect(1, 1), 1e-15);
}

TEST(PropagateCoupledTwiss, DriftIsTheTextbookTransformation) {
    for (double len : {0.0, 0.5, 3.0, 40.0}) {
        Mat4 m4 = Mat4::Identity();
        m4(0, 1) = m4(2, 3) = len;
        const auto r = as_array(m4);
        auto in = row_filled(5.5); // columns outside the contract must stay as `out` held them
        const double bx = 4.0, ax = 1.5, by = 2.0, ay = -0.5;
        in[BETAX] = bx, in[ALPHAX] = ax, in[GAMMAX] = (1 + ax * ax) / bx;
        in[BETAY] = by, in[ALPHAY] = ay, in[GAMMAY] = (1 + ay * ay) / by;
        in[ETAX] = 0.3, in[ETAPX] = 0.02, in[ETAY] = 0.0, in[ETAPY] = 0.0;
        in[R1] = in[R2] = in[R3] = in[R4] = 0.0;
        in[MODE] = 1.0;
        auto out = row_filled(-3.0);
        ASSERT_EQ(propagate_coupled_Twiss(out.data(), in.data(), r.data()), 0);
        auto plane = [&](double b, double a, int cb, int cn) {
            const double g = (1 + a * a) / b;
            EXPECT_NEAR(out[cb], b - 2 * len * a + len * len * g, 1e-12 * (1 + len * len));
            EXPECT_NEAR(out[cb + 1], a - len * g, 1e-12 * (1 + len));
            EXPECT_NEAR(out[cb + 2], g, 1e-13);
            // Phase from a waist-free start: (atan(L g - a) + atan(a)) / 2 pi.
            EXPECT_NEAR(out[cn], (std::atan(len * g - a) + std::atan(a)) / (2 * PI), 1e-12);
            EXPECT_GE(out[cn], 0.0);
            EXPECT_LT(out[cn], 1.0);
        };
        plane(bx, ax, BETAX, NUX);
        plane(by, ay, BETAY, NUY);
        EXPECT_NEAR(out[ETAX], 0.3 + len * 0.02, 1e-14);
        EXPECT_EQ(out[ETAPX], 0.02);
        for (int c : {R1, R2, R3, R4})
            EXPECT_EQ(out[c], 0.0);
        EXPECT_EQ(out[MODE], 1.0);
        for (int c : {COORD, H0, DCHROMX, CHROMX, LH21000, LH00400})
            EXPECT_EQ(out[c], -3.0) << TWS_NAMES.at(c);
    }
}

TEST(PropagateCoupledTwiss, ModeSwitching) {
    // Uncoupled matrix: B = C = 0; the x <-> y exchange: A = D = 0, B = C = I.
    // Both planes with beta 5 at a waist, so that either block keeps the row periodic.
    const Mat4 uncoupled = block_diag(twiss_matrix(5.0, 0.0, 0.1), twiss_matrix(5.0, 0.0, 0.2));
    Mat4 exchange = Mat4::Zero();
    exchange.block<2, 2>(0, 2) = Mat2::Identity();
    exchange.block<2, 2>(2, 0) = Mat2::Identity();
    struct Case {
        const char* name;
        Mat4 m4;
        double mode_in;
        double mode_out;
        double nux, nuy; // phase advances of the modes that the table selects
    };
    const Case cases[] = {
        {"mode1_stays", uncoupled, 1.0, 1.0, 0.1, 0.2}, // det P = 1
        {"mode1_to_2", exchange, 1.0, 2.0, 0.0, 0.0},   // det P = 0: Ma = T = I, Mb = U = I
        {"mode2_stays", uncoupled, 2.0, 2.0, 0.2, 0.1}, // det U = det B = 0: Ma = S = D, Mb = P = A
        {"mode2_to_1", exchange, 2.0, 1.0, 0.0, 0.0},   // det U = 1: Ma = U = I, Mb = T = I
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const auto r = as_array(k.m4);
        auto in = row_filled(0.0);
        in[BETAX] = 5.0, in[GAMMAX] = 0.2, in[BETAY] = 5.0, in[GAMMAY] = 0.2;
        in[MODE] = k.mode_in;
        auto out = row_filled(0.0);
        ASSERT_EQ(propagate_coupled_Twiss(out.data(), in.data(), r.data()), 0);
        EXPECT_EQ(out[MODE], k.mode_out);
        EXPECT_NEAR(out[NUX], k.nux, 1e-12);
        EXPECT_NEAR(out[NUY], k.nuy, 1e-12);
        for (int c : {R1, R2, R3, R4})
            EXPECT_NEAR(out[c], 0.0, 1e-15);
    }
}

TEST(PropagateCoupledTwiss, RefusesAnUnknownMode) {
    const auto r = as_array(Mat4::Identity());
    for (double mode : {0.0, 3.0, 1.5, std::nan("")}) {
        auto in = row_filled(1.0);
        in[MODE] = mode;
        auto out = row_filled(9.0);
        EXPECT_EQ(propagate_coupled_Twiss(out.data(), in.data(), r.data()), -1);
        for (int c = 0; c < TWS_COUNT; ++c)
            EXPECT_EQ(out[c], 9.0);
    }
}

TEST(PropagateCoupledTwiss, CoupledSectionKeepsTheNormalModeInvariants) {
    // Through a coupled (symplectic) section, the propagated row must be the periodic row of the
    // similar one-turn matrix at the section's exit: M' = S M S^-1.
    const Mat2 ua = twiss_matrix(9.0, 0.8, 0.23), ub = twiss_matrix(4.0, -0.4, 0.31);
    Mat2 cc;
    cc << 0.2, 0.1, -0.15, 0.05;
    const Mat4 v = coupling_frame(cc);
    const Mat4 turn = v * block_diag(ua, ub) * v.inverse();
    Mat2 c2;
    c2 << -0.1, 0.3, 0.05, 0.2;
    const Mat4 section =
        coupling_frame(c2) * block_diag(twiss_matrix(3.0, 0.1, 0.07), twiss_matrix(7.0, 0.0, 0.11));
    const Mat4 turn_exit = section * turn * section.inverse();

    auto start = row_filled(0.0), exit_direct = row_filled(0.0), carried = row_filled(0.0);
    ASSERT_EQ(decouple(as_array(turn).data(), start.data()), 0);
    ASSERT_EQ(decouple(as_array(turn_exit).data(), exit_direct.data()), 0);
    ASSERT_EQ(propagate_coupled_Twiss(carried.data(), start.data(), as_array(section).data()), 0);
    for (int c : {BETAX, ALPHAX, GAMMAX, BETAY, ALPHAY, GAMMAY, R1, R2, R3, R4})
        EXPECT_NEAR(carried[c], exit_direct[c], 1e-9) << TWS_NAMES.at(c);
    EXPECT_EQ(carried[MODE], 1.0);
}
