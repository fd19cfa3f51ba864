// Tuning element: imposed exit optics, the linear map in normalised coordinates (also backwards and
// off momentum), its periodic-cell matrix and reverse matrix, and copying.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "alloc_probe.hpp"
#include "elements/tuning.hpp"
#include "test_support.hpp"

namespace zolvex {
namespace {

using testing::as_mat6;
using testing::Mat6;
using testing::pass_jacobian;
using testing::symplectic_J;
using testing::Vec6;
using testing::zero_stat;

constexpr double FD_STEP = 1e-6; // the map is linear in x, px, y, py: differences exact up to rounding

/// Optics of the two ends: beta, alpha (x and y), eta, eta' (x only).
struct Ends {
    double bx1, ax1, by1, ay1, eta1, etap1;
    double bx2, ax2, by2, ay2, eta2, etap2;
};

constexpr Ends UNEQUAL{10.0, 1.2, 3.0, -0.5, 0.3, 0.05, 4.0, -0.7, 8.0, 0.9, 0.1, -0.02};
constexpr Ends EQUAL{10.0, 1.2, 3.0, -0.5, 0.3, 0.05, 10.0, 1.2, 3.0, -0.5, 0.3, 0.05};

CppTuning make(const Ends& o, double dnux = 0.23, double dnuy = 0.17, double len = 1.5) {
    CppTuning t("T");
    const std::pair<int, double> values[] = {
        {L, len},         {DNUX, dnux},     {DNUY, dnuy},     {BETAX1, o.bx1},   {ALPHAX1, o.ax1},
        {BETAY1, o.by1},  {ALPHAY1, o.ay1}, {ETAX1, o.eta1},  {ETAPX1, o.etap1}, {BETAX2, o.bx2},
        {ALPHAX2, o.ax2}, {BETAY2, o.by2},  {ALPHAY2, o.ay2}, {ETAX2, o.eta2},   {ETAPX2, o.etap2}};
    for (const auto& [k, v] : values)
        t.params[k] = v;
    return t;
}

/// The ends as traversed: backwards they swap and alpha, eta' change sign.
Ends as_traversed(const Ends& o, bool reversed) {
    if (!reversed)
        return o;
    return {o.bx2, -o.ax2, o.by2, -o.ay2, o.eta2, -o.etap2, o.bx1, -o.ax1, o.by1, -o.ay1, o.eta1, -o.etap1};
}

Vec6 vec6(double x, double px, double y, double py, double z, double dp) {
    Vec6 v;
    v << x, px, y, py, z, dp;
    return v;
}

// ---------------------------------------------------------------- optics

class TuningOptics : public ::testing::TestWithParam<std::tuple<bool, double>> {};

TEST_P(TuningOptics, ImposesTheExitOpticsAndTheWholePhaseAdvance) {
    const auto [reversed, frac] = GetParam();
    const CppTuning t = make(UNEQUAL);
    const Ends e = as_traversed(UNEQUAL, reversed);
    double in[44], out[44];
    for (int i = 0; i < 44; ++i) {
        in[i] = 50.0 + i; // the entrance optics columns are ignored
        out[i] = -200.0 - i;
    }
    StatRecord stat = zero_stat();
    stat.dp0 = 0.01;
    t.propagate_Twiss(in, frac, &stat, reversed, out, nullptr);
    EXPECT_DOUBLE_EQ(out[COORD], in[COORD] + frac * 1.5);
    EXPECT_EQ(out[BETAX], e.bx2);
    EXPECT_EQ(out[ALPHAX], e.ax2);
    EXPECT_DOUBLE_EQ(out[GAMMAX], (1 + e.ax2 * e.ax2) / e.bx2);
    EXPECT_EQ(out[BETAY], e.by2);
    EXPECT_EQ(out[ALPHAY], e.ay2);
    EXPECT_DOUBLE_EQ(out[GAMMAY], (1 + e.ay2 * e.ay2) / e.by2);
    EXPECT_EQ(out[ETAX], e.eta2);
    EXPECT_EQ(out[ETAPX], e.etap2);
    EXPECT_DOUBLE_EQ(out[NUX], in[NUX] + 0.23);
    EXPECT_DOUBLE_EQ(out[NUY], in[NUY] + 0.17);
    EXPECT_EQ(out[DCHROMX], 0.0);
    EXPECT_EQ(out[DCHROMY], 0.0);
    EXPECT_EQ(out[CHROMX], in[CHROMX]);
    EXPECT_EQ(out[CHROMY], in[CHROMY]);
    EXPECT_DOUBLE_EQ(out[H0], out[GAMMAX] * e.eta2 * e.eta2 + 2 * e.ax2 * e.eta2 * e.etap2 +
                                  e.bx2 * e.etap2 * e.etap2);
    for (int col : {9, 10, 13, 14, 15, 16, 17, 23, 31, 43})
        EXPECT_EQ(out[col], -200.0 - col) << col;
    if (reversed) { // backwards the exit is the forward entrance with alpha1 and eta1' negated
        EXPECT_EQ(out[BETAX], 10.0);
        EXPECT_EQ(out[ALPHAX], -1.2);
        EXPECT_EQ(out[ETAPX], -0.05);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TuningOptics,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(0.5, 1.0)));

// ---------------------------------------------------------------- particle pass

/// Normalised coordinates (u, v) of the betatron part of a particle in a frame (beta, alpha, eta, eta').
std::pair<double, double> normalised(double x, double px, double dp, double beta, double alpha, double eta,
                                     double etap) {
    const double xb = x - dp * eta, xpb = px / (1 + dp) - dp * etap;
    return {xb / std::sqrt(beta), (alpha * xb + beta * xpb) / std::sqrt(beta)};
}

class QuarterTurn : public ::testing::TestWithParam<std::tuple<bool, double>> {};

TEST_P(QuarterTurn, RotatesNormalisedCoordinates) {
    const auto [reversed, dp] = GetParam();
    const CppTuning t = make(UNEQUAL, 0.25, 0.25);
    const Ends e = as_traversed(UNEQUAL, reversed);
    // u = 1, v = 0 at the entrance: x = sqrt(beta1) + dp eta1, slope = -alpha1/sqrt(beta1) + dp eta1'.
    const double x = std::sqrt(e.bx1) + dp * e.eta1;
    const double px = (-e.ax1 / std::sqrt(e.bx1) + dp * e.etap1) * (1 + dp);
    const double y = std::sqrt(e.by1), py = -e.ay1 / std::sqrt(e.by1) * (1 + dp);
    double p[6] = {x, px, y, py, 0.0, dp};
    StatRecord stat = zero_stat();
    t.track_Particle(p, &stat, reversed);
    const auto [ux, vx] = normalised(p[X], p[PX], dp, e.bx2, e.ax2, e.eta2, e.etap2);
    const auto [uy, vy] = normalised(p[Y], p[PY], dp, e.by2, e.ay2, 0.0, 0.0);
    EXPECT_NEAR(ux, 0.0, 1e-14);
    EXPECT_NEAR(vx, -1.0, 1e-14);
    EXPECT_NEAR(uy, 0.0, 1e-14);
    EXPECT_NEAR(vy, -1.0, 1e-14);
    EXPECT_EQ(p[DP], dp);
}

INSTANTIATE_TEST_SUITE_P(Cases, QuarterTurn,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(0.0, 0.01)));

TEST(TuningPass, EqualEndsAndIntegerTunesGiveTheIdentity) {
    const std::pair<double, double> tunes[] = {{1.0, 3.0}, {0.0, -1.0}, {-2.0, 2.0}};
    for (const auto& [nux, nuy] : tunes) {
        const CppTuning t = make(EQUAL, nux, nuy);
        for (bool reversed : {false, true}) {
            for (double dp : {0.0, 0.01, -0.02}) {
                const double start[6] = {1e-3, 2e-4, -5e-4, 1e-4, 3e-4, dp};
                double p[6];
                std::copy_n(start, 6, p);
                StatRecord stat = zero_stat();
                t.track_Particle(p, &stat, reversed);
                for (int i = 0; i < 6; ++i)
                    EXPECT_NEAR(p[i], start[i], 1e-17 + 1e-14 * std::fabs(start[i]))
                        << "tunes " << nux << "," << nuy << " reversed " << reversed << " dp " << dp << " i "
                        << i;
            }
        }
    }
}

class TuningSymplecticity : public ::testing::TestWithParam<std::tuple<bool, Vec6>> {};

TEST_P(TuningSymplecticity, TransverseMapIsSymplectic) {
    const auto& [reversed, at] = GetParam();
    const CppTuning t = make(UNEQUAL);
    const Mat6 jac = pass_jacobian(t, at, reversed, FD_STEP);
    Mat6 defect = jac.transpose() * symplectic_J() * jac - symplectic_J();
    // Off the reference orbit, or off momentum, the (1 + dp) scaling of the momenta has no matching
    // path-length term: the (x|y|px|py, dp) entries of M^T J M - J are not zero there (about 1e-3 at
    // mm amplitudes or dp = 0.01 for these optics). Every other entry must vanish.
    const bool reference_orbit = at.isZero(0.0);
    if (!reference_orbit) {
        defect.block<4, 1>(0, 5).setZero();
        defect.block<1, 4>(5, 0).setZero();
    }
    EXPECT_LT(defect.cwiseAbs().maxCoeff(), 1e-10) << "reversed " << reversed << " at " << at.transpose();
}

INSTANTIATE_TEST_SUITE_P(Cases, TuningSymplecticity,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(Vec6::Zero().eval(),
                                                              vec6(2e-3, 1e-4, -1.5e-3, 2e-4, 0, 0),
                                                              vec6(-1e-3, 3e-4, 1e-3, -1e-4, 1e-4, 0.01),
                                                              vec6(0, 0, 0, 0, 0, -0.02))));

// ---------------------------------------------------------------- matrices

TEST(TuningMatrix, EqualsTheJacobianOfThePassForEqualEnds) {
    // With equal ends the pass is the periodic cell itself: its Jacobian on the reference orbit has
    // the transverse block and the dispersion column of R.
    CppTuning t = make(EQUAL);
    StatRecord stat = zero_stat();
    const double orbit[6] = {0, 0, 0, 0, 0, 0};
    t.update_Matrix(false, orbit, &stat);
    const Mat6 r = as_mat6(t.R);
    const Mat6 jac = pass_jacobian(t, Vec6::Zero(), false, FD_STEP);
    EXPECT_LT((r.topLeftCorner<4, 4>() - jac.topLeftCorner<4, 4>()).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_NEAR(r(0, 5), jac(0, 5), 1e-12);
    EXPECT_NEAR(r(1, 5), jac(1, 5), 1e-12);
    // Rows z and dp of R stay those of the identity; the pass's path length depends on x, px and dp
    // (R51, R52, R56 of the Jacobian), which the matrix does not carry.
    EXPECT_TRUE((r.bottomRows<2>().isApprox(Mat6::Identity().bottomRows<2>(), 0.0)));
}

TEST(TuningMatrix, IsThePeriodicCellOfTheEntranceOptics) {
    for (const Ends& ends : {UNEQUAL, EQUAL}) {
        CppTuning t = make(ends, 0.23, 0.17);
        StatRecord stat = zero_stat();
        const double orbit[6] = {1e-3, 0, 0, 0, 0, 0.01}; // not read
        t.update_Matrix(false, orbit, &stat);
        const Mat6 r = as_mat6(t.R);
        const Eigen::Matrix2d mx = r.block<2, 2>(0, 0), my = r.block<2, 2>(2, 2);
        Eigen::Matrix2d bx, by;
        bx << ends.bx1, -ends.ax1, -ends.ax1, (1 + ends.ax1 * ends.ax1) / ends.bx1;
        by << ends.by1, -ends.ay1, -ends.ay1, (1 + ends.ay1 * ends.ay1) / ends.by1;
        EXPECT_LT((mx * bx * mx.transpose() - bx).cwiseAbs().maxCoeff(), 1e-13); // Twiss periodic
        EXPECT_LT((my * by * my.transpose() - by).cwiseAbs().maxCoeff(), 1e-13);
        EXPECT_NEAR(mx.trace(), 2 * std::cos(TWO_PI * 0.23), 1e-15);
        EXPECT_NEAR(my.trace(), 2 * std::cos(TWO_PI * 0.17), 1e-15);
        // (eta1, eta1') is the fixed point of the horizontal map with its dispersion column.
        const Eigen::Vector2d eta(ends.eta1, ends.etap1);
        EXPECT_LT((mx * eta + r.block<2, 1>(0, 5) - eta).cwiseAbs().maxCoeff(), 1e-15);
        EXPECT_TRUE((r.block<2, 2>(0, 2).isZero(0.0) && r.block<2, 2>(2, 0).isZero(0.0)));
        EXPECT_FALSE(t.has_M66INV);
        EXPECT_FALSE(t.M66INV);
    }
}

TEST(TuningMatrix, ReverseMatrixIsTheCellWithAlphaAndEtaPrimeNegated) {
    CppTuning t = make(UNEQUAL);
    StatRecord stat = zero_stat();
    const double orbit[6] = {};
    t.update_Matrix(true, orbit, &stat);
    ASSERT_TRUE(t.has_M66INV);
    ASSERT_TRUE(t.M66INV);
    Ends mirrored = UNEQUAL;
    mirrored.ax1 = -mirrored.ax1;
    mirrored.ay1 = -mirrored.ay1;
    mirrored.etap1 = -mirrored.etap1;
    CppTuning ref = make(mirrored);
    ref.update_Matrix(false, orbit, &stat);
    for (int i = 0; i < 36; ++i)
        EXPECT_DOUBLE_EQ(t.M66INV[i], ref.R[i]) << i;

    // Without want_reverse the reverse matrix keeps its contents while R follows new parameters.
    const Mat6 before = as_mat6(t.M66INV.get());
    t.params[DNUX] = 0.41;
    t.update_Matrix(false, orbit, &stat);
    EXPECT_TRUE(as_mat6(t.M66INV.get()) == before);
    EXPECT_NEAR(t.R[0] + t.R[7], 2 * std::cos(TWO_PI * 0.41), 1e-15);
}

TEST(TuningMatrix, MultiplyWritesRowsOneToFourOnly) {
    CppTuning t = make(UNEQUAL);
    StatRecord stat = zero_stat();
    const double orbit[6] = {};
    double src[36];
    for (int i = 0; i < 36; ++i)
        src[i] = std::cos(0.7 * i + 0.2);
    auto expected_with = [&](const double* m) {
        Mat6 used = as_mat6(m);
        for (int r = 0; r < 6; ++r)
            for (int j = 0; j < 6; ++j) {
                const bool kept = (r < 2 && (j < 2 || j == 5)) || (r >= 2 && r < 4 && j >= 2 && j < 4);
                if (!kept)
                    used(r, j) = 0.0;
            }
        return Mat6(used * as_mat6(src));
    };
    auto check = [&](bool reversed, const double* m, const char* what) {
        double dst[36];
        std::fill_n(dst, 36, -7.0);
        t.multiply_Matrix(src, reversed, dst);
        const Mat6 expected = expected_with(m);
        for (int i = 0; i < 24; ++i)
            EXPECT_NEAR(dst[i], expected(i / 6, i % 6), 1e-14) << what << " " << i;
        for (int i = 24; i < 36; ++i)
            EXPECT_EQ(dst[i], -7.0) << what << " row 5/6 entry " << i;
    };
    t.update_Matrix(false, orbit, &stat);
    check(false, t.R, "forward");
    check(true, t.R, "reversed without M66INV uses R");
    t.update_Matrix(true, orbit, &stat);
    check(true, t.M66INV.get(), "reversed with M66INV");
    check(false, t.R, "forward with M66INV");
    // In place: rows 1-4 of the product, rows 5-6 keep src.
    double buf[36];
    std::copy_n(src, 36, buf);
    t.multiply_Matrix(buf, false, buf);
    const Mat6 expected = expected_with(t.R);
    for (int i = 0; i < 24; ++i)
        EXPECT_NEAR(buf[i], expected(i / 6, i % 6), 1e-14) << i;
    for (int i = 24; i < 36; ++i)
        EXPECT_EQ(buf[i], src[i]);
}

// ---------------------------------------------------------------- copies and allocation failures

TEST(TuningCopy, DeepCopiesTheReverseMatrix) {
    CppTuning t = make(UNEQUAL);
    StatRecord stat = zero_stat();
    const double orbit[6] = {};
    const CppTuning plain(t);
    EXPECT_FALSE(plain.has_M66INV);
    EXPECT_FALSE(plain.M66INV);

    t.update_Matrix(true, orbit, &stat);
    std::unique_ptr<CppElement> clone(clone_element(&t));
    auto* copy = dynamic_cast<CppTuning*>(clone.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->kind, TUNING);
    ASSERT_TRUE(copy->has_M66INV);
    ASSERT_TRUE(copy->M66INV);
    EXPECT_NE(copy->M66INV.get(), t.M66INV.get());
    for (int i = 0; i < 36; ++i)
        EXPECT_EQ(copy->M66INV[i], t.M66INV[i]);
    const double kept = t.M66INV[1];
    copy->M66INV[1] = 99.0;
    EXPECT_EQ(t.M66INV[1], kept);
    clone.reset();
    EXPECT_EQ(t.M66INV[1], kept);
}

TEST(TuningCopy, AllocationFailuresCarryTheElementMessages) {
    namespace probe = zolvex::testing::alloc_probe;
    CppTuning t = make(UNEQUAL);
    StatRecord stat = zero_stat();
    const double orbit[6] = {};

    probe::fail_next_block = true;
    try {
        t.update_Matrix(true, orbit, &stat);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& err) {
        EXPECT_STREQ(err.what(), "M66INV allocate faile in CppTuning::update_Matrix");
    }
    EXPECT_FALSE(t.has_M66INV) << "no flag without a block";
    EXPECT_FALSE(t.M66INV);

    t.update_Matrix(true, orbit, &stat);
    ASSERT_TRUE(t.M66INV);
    probe::fail_next_block = true;
    try {
        CppTuning copy(t);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& err) {
        EXPECT_STREQ(err.what(), "M66INV allocate faile in CppDipole::CppDipole(CppDipole& elem0)");
    }
    probe::fail_next_block = false;
}

} // namespace
} // namespace zolvex
