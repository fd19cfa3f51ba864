// Sextupole and octupole: the fourth-order drift-kick integrator, thin kicks, symplecticity of the
// passes, the matrices integrated about an orbit against numerical Jacobians, and the optics.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>

#include "elements/drift.hpp"
#include "elements/integrator.hpp"
#include "elements/marker.hpp"
#include "elements/octupole.hpp"
#include "elements/sextupole.hpp"
#include "test_support.hpp"

namespace zolvex {
namespace {

using testing::as_mat6;
using testing::Mat6;
using testing::numerical_jacobian;
using testing::pass_jacobian;
using testing::symplectic_J;
using testing::Vec6;
using testing::zero_stat;

using Mat2 = Eigen::Matrix2d;

/// Central-difference step for the Jacobians. The truncation error (~h^2 |f'''| / 6, about 7e-11 at
/// h = 1e-6 for the octupole, whose third derivative is ~k3 l) falls and the rounding error
/// (~eps |f| / h) grows as h shrinks; at h = 3e-7 both stay below 6e-12 for the magnets and points
/// here, far below the 1e-10 tolerances, while a wrong Jacobian entry shows at 1e-5 or more.
constexpr double FD_STEP = 3e-7;

struct Magnet {
    const char* name;
    int kind; // SEXTUPOLE or OCTUPOLE
    double len;
    double k; // k2 or k3 (integrated when thin)
    std::uint64_t nslice;
};

std::unique_ptr<CppElement> make(const Magnet& m) {
    std::unique_ptr<CppElement> e;
    if (m.kind == SEXTUPOLE) {
        e = std::make_unique<CppSextupole>(m.name);
        e->params[K2] = m.k;
    } else {
        e = std::make_unique<CppOctupole>(m.name);
        e->params[K3] = m.k;
    }
    e->params[L] = m.len;
    e->nslice = m.nslice;
    return e;
}

const Magnet MAGNETS[] = {
    {"sext_thick", SEXTUPOLE, 0.2, 50.0, 4},
    {"sext_thin", SEXTUPOLE, 0.0, 10.0, 1},
    {"oct_thick", OCTUPOLE, 0.2, 2000.0, 4},
    {"oct_thin", OCTUPOLE, 0.0, 400.0, 2},
};

Vec6 vec6(double x, double px, double y, double py, double z, double dp) {
    Vec6 v;
    v << x, px, y, py, z, dp;
    return v;
}

// ---------------------------------------------------------------- integrator and kicks

TEST(Integrator, CoefficientIdentities) {
    EXPECT_DOUBLE_EQ(DRIFT_C1, 0.6756035959798289);
    EXPECT_DOUBLE_EQ(DRIFT_C2, -0.17560359597982883);
    EXPECT_DOUBLE_EQ(KICK_D1, 1.3512071919596578);
    EXPECT_DOUBLE_EQ(KICK_D2, -1.7024143839193153);
    EXPECT_NEAR(2 * DRIFT_C1 + 2 * DRIFT_C2, 1.0, 1e-15);
    EXPECT_NEAR(2 * KICK_D1 + KICK_D2, 1.0, 1e-15);
    // Fourth order of the symmetric composition: the cubes of the kick weights cancel.
    EXPECT_NEAR(2 * std::pow(KICK_D1, 3) + std::pow(KICK_D2, 3), 0.0, 1e-14);
    // The drifts sit halfway between the kicks: C1 = D1/2, C2 = (D1 + D2)/2.
    EXPECT_NEAR(DRIFT_C1, KICK_D1 / 2, 1e-15);
    EXPECT_NEAR(DRIFT_C2, (KICK_D1 + KICK_D2) / 2, 1e-15);
}

TEST(Integrator, FourthOrderConvergenceOfTheThickPass) {
    // Halving the slice length divides the error of a strongly nonlinear pass by about 2^4.
    const Vec6 start = vec6(8e-3, 1e-3, -6e-3, -5e-4, 0.0, 0.01);
    auto pass = [&](const Magnet& m) {
        auto e = make(m);
        StatRecord stat = zero_stat();
        Vec6 p = start;
        e->track_Particle(p.data(), &stat, false);
        return p;
    };
    for (int kind : {SEXTUPOLE, OCTUPOLE}) {
        const double k = kind == SEXTUPOLE ? 300.0 : 3e4;
        const Vec6 ref = pass({"ref", kind, 0.5, k, 1024});
        const double e4 = (pass({"n4", kind, 0.5, k, 4}) - ref).cwiseAbs().maxCoeff();
        const double e8 = (pass({"n8", kind, 0.5, k, 8}) - ref).cwiseAbs().maxCoeff();
        ASSERT_GT(e8, 1e-12) << "errors must stay above rounding for the ratio to mean anything";
        EXPECT_GT(e4 / e8, 14.0) << "kind " << kind; // a second-order step would give 4
        EXPECT_LT(e4 / e8, 18.0) << "kind " << kind;
    }
}

struct ThinCase {
    int kind;
    double k, dp, x, px, y, py, z;
};

class ThinKick : public ::testing::TestWithParam<ThinCase> {};

TEST_P(ThinKick, MatchesTheClosedForm) {
    const ThinCase c = GetParam();
    auto e = make({"thin", c.kind, 0.0, c.k, 3});
    StatRecord stat = zero_stat();
    double p[6] = {c.x, c.px, c.y, c.py, c.z, c.dp};
    e->track_Particle(p, &stat, false);
    // In canonical momenta the kick of a magnetic multipole does not depend on the momentum deviation.
    double px, py;
    if (c.kind == SEXTUPOLE) {
        px = c.px - c.k / 2 * (c.x * c.x - c.y * c.y);
        py = c.py + c.k * c.x * c.y;
    } else {
        px = c.px - c.k / 6 * (c.x * c.x * c.x - 3 * c.x * c.y * c.y);
        py = c.py + c.k / 6 * (3 * c.x * c.x * c.y - c.y * c.y * c.y);
    }
    EXPECT_NEAR(p[PX], px, 1e-15 * (std::fabs(px) + 1e-3));
    EXPECT_NEAR(p[PY], py, 1e-15 * (std::fabs(py) + 1e-3));
    EXPECT_EQ(p[X], c.x);
    EXPECT_EQ(p[Y], c.y);
    EXPECT_EQ(p[Z], c.z);
    EXPECT_EQ(p[DP], c.dp);
}

INSTANTIATE_TEST_SUITE_P(Cases, ThinKick,
                         ::testing::Values(ThinCase{SEXTUPOLE, 10.0, 0.0, 2e-3, 1e-4, -1e-3, 3e-4, 1e-5},
                                           ThinCase{SEXTUPOLE, -25.0, 0.02, -3e-3, 0.0, 4e-3, -2e-4, 0.0},
                                           ThinCase{SEXTUPOLE, 10.0, -0.03, 0.0, 0.0, 5e-3, 0.0, 0.0},
                                           ThinCase{OCTUPOLE, 400.0, 0.0, 2e-3, 1e-4, -1e-3, 3e-4, 1e-5},
                                           ThinCase{OCTUPOLE, -900.0, 0.015, 4e-3, -1e-4, 3e-3, 0.0, 0.0},
                                           ThinCase{OCTUPOLE, 400.0, -0.02, 0.0, 0.0, -6e-3, 1e-4, 0.0}));

TEST(SextupoleOctupolePass, OnAxisParticlesPassUnchanged) {
    for (const Magnet& m : MAGNETS) {
        auto e = make(m);
        StatRecord stat = zero_stat();
        for (double dp : {0.0, 0.01, -0.03}) {
            double p[6] = {0.0, 0.0, 0.0, 0.0, 1e-3, dp};
            e->track_Particle(p, &stat, false);
            for (int i = 0; i < 6; ++i)
                EXPECT_EQ(p[i], i == Z ? 1e-3 : i == DP ? dp : 0.0) << m.name << " " << i;
        }
    }
}

TEST(SextupoleOctupolePass, ZeroStrengthIsAParaxialDrift) {
    // With k = 0 the drift pieces add up to the paraxial drift of the quadrupole and the drift:
    // x += l px/(1+dp), z -= l (px^2 + py^2)/(2(1+dp)^2).
    for (int kind : {SEXTUPOLE, OCTUPOLE}) {
        auto e = make({"zero", kind, 0.7, 0.0, 5});
        StatRecord stat = zero_stat();
        for (double dp : {0.0, 0.02, -0.01}) {
            const double x = 1e-3, px = 2e-3, y = -2e-3, py = 1e-3, z = 3e-4;
            double p[6] = {x, px, y, py, z, dp};
            e->track_Particle(p, &stat, false);
            const double a = 1 / (1 + dp);
            EXPECT_NEAR(p[X], x + 0.7 * a * px, 1e-17);
            EXPECT_NEAR(p[Y], y + 0.7 * a * py, 1e-17);
            EXPECT_NEAR(p[Z], z - 0.7 * a * a * (px * px + py * py) / 2, 1e-18);
            EXPECT_EQ(p[PX], px);
            EXPECT_EQ(p[PY], py);
        }
    }
}

// ---------------------------------------------------------------- symplecticity

class PassSymplecticity : public ::testing::TestWithParam<std::tuple<Magnet, Vec6>> {};

TEST_P(PassSymplecticity, SixDimensionalMapIsSymplectic) {
    // All six coordinates, the (z, dp) pair included: a kick that depended on dp, or a path length
    // that did not follow the drift Hamiltonian, shows in the (x..py, dp) entries of M^T J M - J.
    const auto& [m, at] = GetParam();
    auto e = make(m);
    const Mat6 jac = pass_jacobian(*e, at, false, FD_STEP);
    const Mat6 defect = jac.transpose() * symplectic_J() * jac - symplectic_J();
    EXPECT_LT(defect.cwiseAbs().maxCoeff(), 1e-10) << m.name << " at " << at.transpose();
}

INSTANTIATE_TEST_SUITE_P(Cases, PassSymplecticity,
                         ::testing::Combine(::testing::ValuesIn(MAGNETS),
                                            ::testing::Values(vec6(2e-3, 1e-4, -1.5e-3, 2e-4, 0, 0),
                                                              vec6(-1e-3, -3e-4, 2.5e-3, 1e-4, 1e-4, 0.01),
                                                              vec6(3e-3, 2e-4, 1e-3, -2e-4, 0, -0.02))),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::to_string(info.index);
                         });

// ---------------------------------------------------------------- matrix about an orbit

struct OrbitCase {
    Magnet magnet;
    bool misaligned;
    double dp;
};

class MatrixAboutOrbit : public ::testing::TestWithParam<OrbitCase> {};

TEST_P(MatrixAboutOrbit, EqualsTheJacobianOfThePass) {
    const OrbitCase c = GetParam();
    auto e = make(c.magnet);
    StatRecord stat = zero_stat();
    stat.misaligment = c.misaligned;
    const Vec6 orbit = vec6(1.5e-3, 2e-4, -1e-3, -1e-4, 0.0, c.dp);
    e->update_Matrix(false, orbit.data(), &stat);
    ASSERT_TRUE(e->slice_matrices) << "an integrating rebuild allocates the slice matrices";

    // R is the whole 6x6 Jacobian of the pass at the orbit, its dispersion and path-length
    // entries included.
    const Mat6 r = as_mat6(e->R);
    const Mat6 jac = pass_jacobian(*e, orbit, false, FD_STEP);
    EXPECT_LT((r - jac).cwiseAbs().maxCoeff(), 1e-10) << c.magnet.name;
    // The orbit focuses: the matrix is not that of a drift.
    Mat6 drift = Mat6::Identity();
    drift(0, 1) = drift(2, 3) = c.magnet.len / (1 + c.dp);
    const double focusing = (r - drift).topLeftCorner<4, 4>().cwiseAbs().maxCoeff();
    EXPECT_GT(focusing, 1e-5);

    // Slice matrix k-1 is the Jacobian of a pass over the first k slices (a magnet k/n as long,
    // cut into k slices); a thin magnet ends every slice at the same point, so each one is R.
    const std::uint64_t n = c.magnet.nslice;
    for (std::uint64_t k = 1; k <= n; ++k) {
        const Mat6 sk = as_mat6(e->slice_matrices.get() + 36 * (k - 1));
        Mat6 ref = r;
        if (std::fabs(c.magnet.len) >= 1e-8) {
            Magnet part = c.magnet;
            part.len = c.magnet.len * static_cast<double>(k) / static_cast<double>(n);
            part.nslice = k;
            ref = pass_jacobian(*make(part), orbit, false, FD_STEP);
        }
        EXPECT_LT((sk - ref).cwiseAbs().maxCoeff(), 1e-10) << c.magnet.name << " slice " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MatrixAboutOrbit,
    ::testing::Values(OrbitCase{MAGNETS[0], false, 0.01}, OrbitCase{MAGNETS[0], true, 0.0},
                      OrbitCase{MAGNETS[1], false, -0.02}, OrbitCase{MAGNETS[2], false, 0.01},
                      OrbitCase{MAGNETS[2], true, 0.0}, OrbitCase{MAGNETS[3], false, 0.01}),
    [](const auto& info) {
        return std::string(info.param.magnet.name) + (info.param.misaligned ? "_misaligned" : "") + "_" +
               std::to_string(info.index);
    });

TEST(MatrixAboutOrbit, OnMomentumAlignedIsTheDriftMatrixAndKeepsSliceMatrices) {
    for (const Magnet& m : {MAGNETS[0], MAGNETS[2]}) {
        auto e = make(m);
        StatRecord stat = zero_stat();
        const double orbit[6] = {2e-3, 1e-4, 1e-3, 0, 0, 0};
        e->update_Matrix(false, orbit, &stat);
        EXPECT_FALSE(e->slice_matrices);
        Mat6 expected = Mat6::Identity();
        expected(0, 1) = expected(2, 3) = expected(4, 5) = 0.2;
        EXPECT_TRUE(as_mat6(e->R).isApprox(expected, 0.0)) << m.name;

        // An earlier integrating rebuild leaves slice matrices that this one does not touch.
        const double off[6] = {2e-3, 1e-4, 1e-3, 0, 0, 0.01};
        e->update_Matrix(false, off, &stat);
        const Mat6 first = as_mat6(e->slice_matrices.get());
        e->update_Matrix(false, orbit, &stat);
        EXPECT_TRUE(as_mat6(e->slice_matrices.get()) == first);
        EXPECT_TRUE(as_mat6(e->R).isApprox(expected, 0.0));
    }
}

TEST(SextupoleMatrix, MultiplyUsesFullRowsOneTwoAndDiagonalBlocksElsewhere) {
    CppSextupole s("S");
    double src[36];
    for (int i = 0; i < 36; ++i) {
        s.R[i] = std::sin(1.7 * i + 0.3);
        src[i] = std::cos(0.9 * i);
    }
    Mat6 used = as_mat6(s.R);
    for (int r = 2; r < 6; ++r)
        for (int j = 0; j < 6; ++j)
            if (j / 2 != r / 2)
                used(r, j) = 0.0;
    const Mat6 expected = used * as_mat6(src);
    double dst[36];
    s.multiply_Matrix(src, false, dst);
    EXPECT_LT((as_mat6(dst) - expected).cwiseAbs().maxCoeff(), 1e-14);
    s.multiply_Matrix(src, true, dst); // the direction plays no part
    EXPECT_LT((as_mat6(dst) - expected).cwiseAbs().maxCoeff(), 1e-14);
    // In place (dst == src) gives the same product.
    s.multiply_Matrix(src, false, src);
    EXPECT_LT((as_mat6(src) - expected).cwiseAbs().maxCoeff(), 1e-14);
}

TEST(SextupoleMatrix, CopiesOwnTheirSliceMatrices) {
    CppSextupole s("S");
    s.params[L] = 0.2;
    s.params[K2] = 50;
    s.nslice = 3;
    StatRecord stat = zero_stat();
    const double orbit[6] = {2e-3, 0, 1e-3, 0, 0, 0.01};
    s.update_Matrix(false, orbit, &stat);
    auto copy = std::make_unique<CppSextupole>(s);
    ASSERT_TRUE(copy->slice_matrices);
    EXPECT_NE(copy->slice_matrices.get(), s.slice_matrices.get());
    for (int i = 0; i < 3 * 36; ++i)
        EXPECT_EQ(copy->slice_matrices[i], s.slice_matrices[i]);
    const double kept = s.slice_matrices[36 + 6];
    copy.reset();
    EXPECT_EQ(s.slice_matrices[36 + 6], kept);
}

// ---------------------------------------------------------------- optics

/// A TWS row with distinct values in every column and consistent optics in columns 1-8.
void fill_input_row(double in[44]) {
    for (int i = 0; i < 44; ++i)
        in[i] = 100.0 + i;
    in[COORD] = 12.5;
    in[BETAX] = 5.0;
    in[ALPHAX] = -0.8;
    in[GAMMAX] = (1 + 0.8 * 0.8) / 5.0;
    in[BETAY] = 8.0;
    in[ALPHAY] = 1.1;
    in[GAMMAY] = (1 + 1.1 * 1.1) / 8.0;
    in[ETAX] = 0.4;
    in[ETAPX] = 0.05;
    in[NUX] = 0.3;
    in[NUY] = 0.7;
    in[CHROMX] = -1.5;
    in[CHROMY] = 2.5;
}

/// Twiss functions (beta, alpha, gamma) and dispersion (eta, eta') carried through a 2x2 matrix:
/// the Twiss matrix B = [[beta, -alpha], [-alpha, gamma]] goes to M B M^T.
struct PlaneOptics {
    double beta, alpha, gamma;
};
PlaneOptics transport(const Mat2& m, double beta, double alpha, double gamma) {
    Mat2 b;
    b << beta, -alpha, -alpha, gamma;
    const Mat2 t = m * b * m.transpose();
    return {t(0, 0), -t(0, 1), t(1, 1)};
}

/// Phase advance in units of 2 pi over a drift of length x: the integral of ds / beta(s) (Simpson).
double drift_phase(double beta, double alpha, double gamma, double x) {
    const int n = 2000;
    double sum = 0.0;
    for (int i = 0; i <= n; ++i) {
        const double s = x * i / n;
        const double w = (i == 0 || i == n) ? 1 : (i % 2 ? 4 : 2);
        sum += w / (beta - 2 * s * alpha + s * s * gamma);
    }
    return sum * x / (3 * n) / TWO_PI;
}

void expect_plane(const double out[44], int b, const PlaneOptics& ref, const char* what) {
    EXPECT_NEAR(out[b], ref.beta, 1e-12 * std::fabs(ref.beta)) << what;
    EXPECT_NEAR(out[b + 1], ref.alpha, 1e-12 * (1 + std::fabs(ref.alpha))) << what;
    EXPECT_NEAR(out[b + 2], ref.gamma, 1e-12 * std::fabs(ref.gamma)) << what;
}

TEST(SextupoleOptics, SliceMatricesAtSliceEndsDriftFormulasElsewhere) {
    CppSextupole s("S");
    s.params[L] = 0.3;
    s.params[K2] = 40.0;
    s.nslice = 3;
    StatRecord stat = zero_stat();
    // A horizontal orbit (y = py = 0) keeps the planes uncoupled, so each 2x2 block is unimodular and
    // M B M^T is the exact reference. (About an orbit with y != 0 the blocks couple, and alpha from
    // the (1 + 2 M12 M21) form departs from M B M^T at the order of the coupling squared.)
    const double orbit[6] = {2e-3, 1e-4, 0.0, 0.0, 0.0, 0.001};
    s.update_Matrix(false, orbit, &stat);
    ASSERT_TRUE(s.slice_matrices);

    double in[44];
    fill_input_row(in);
    struct Case {
        double frac, dp0;
        bool misaligned;
        int slice; // slice matrix used, or -1 for the drift formulas
    };
    const Case cases[] = {
        {1.0 / 3, 0.001, false, 0}, {2.0 / 3, 0.001, false, 1},        {1.0, 0.001, false, 2},
        {0.5, 0.001, false, -1},    {1.0 / 6, 0.001, false, -1},       {1.0, 0.0, false, -1},
        {1.0, 0.0, true, 2},        {1.0 / 3 + 1e-9, 0.001, false, 0}, {4.0 / 3, 0.001, false, -1}};
    for (const Case& c : cases) {
        stat.dp0 = c.dp0;
        stat.misaligment = c.misaligned;
        double out[44];
        for (int i = 0; i < 44; ++i)
            out[i] = -200.0 - i;
        s.propagate_Twiss(in, c.frac, &stat, false, out, nullptr);
        const std::string what = "frac " + std::to_string(c.frac) + " dp0 " + std::to_string(c.dp0);
        const double x = c.frac * 0.3;

        Mat6 m = Mat6::Identity();
        m(0, 1) = m(2, 3) = x;
        if (c.slice >= 0)
            m = as_mat6(s.slice_matrices.get() + 36 * c.slice);
        const Mat2 mx = m.block<2, 2>(0, 0), my = m.block<2, 2>(2, 2);
        expect_plane(out, BETAX, transport(mx, in[BETAX], in[ALPHAX], in[GAMMAX]), what.c_str());
        expect_plane(out, BETAY, transport(my, in[BETAY], in[ALPHAY], in[GAMMAY]), what.c_str());
        // Through a slice the dispersion also gains the slice's own momentum derivative (R16, R26).
        const Eigen::Vector2d eta = mx * Eigen::Vector2d(in[ETAX], in[ETAPX]) + m.block<2, 1>(0, 5);
        EXPECT_NEAR(out[ETAX], eta[0], 1e-14) << what;
        EXPECT_NEAR(out[ETAPX], eta[1], 1e-14) << what;
        if (c.slice >= 0) { // the orbit's focusing is really there
            EXPECT_GT(std::fabs(out[ALPHAX] - (in[ALPHAX] - x * in[GAMMAX])), 1e-3) << what;
        }

        // Coordinate and phase advance follow the drift in every case.
        EXPECT_DOUBLE_EQ(out[COORD], in[COORD] + x) << what;
        EXPECT_NEAR(out[NUX], in[NUX] + drift_phase(in[BETAX], in[ALPHAX], in[GAMMAX], x), 1e-12) << what;
        EXPECT_NEAR(out[NUY], in[NUY] + drift_phase(in[BETAY], in[ALPHAY], in[GAMMAY], x), 1e-12) << what;
        EXPECT_DOUBLE_EQ(out[CHROMX], in[CHROMX] + out[DCHROMX]);
        EXPECT_DOUBLE_EQ(out[CHROMY], in[CHROMY] + out[DCHROMY]);
        EXPECT_NEAR(out[H0],
                    out[GAMMAX] * out[ETAX] * out[ETAX] + 2 * out[ALPHAX] * out[ETAX] * out[ETAPX] +
                        out[BETAX] * out[ETAPX] * out[ETAPX],
                    1e-14);
        for (int col : {9, 10, 13, 14, 15, 16, 17, 23, 30, 43})
            EXPECT_EQ(out[col], -200.0 - col) << col;
    }
}

TEST(SextupoleOptics, ChromaticityIsTheIntegralOfKEtaBetaAlongTheDrift) {
    double in[44];
    fill_input_row(in);
    for (double dp0 : {0.0, 0.002}) {
        for (double frac : {1.0, 0.5}) {
            CppSextupole s("S");
            s.params[L] = 0.25;
            s.params[K2] = 30.0;
            StatRecord stat = zero_stat();
            stat.dp0 = dp0;
            double out[44] = {};
            s.propagate_Twiss(in, frac, &stat, false, out, nullptr);
            // Simpson integral of k eta beta / (4 pi) with eta, beta carried by the drift matrix; in
            // canonical momenta the focusing per unit dispersion is k2 at any momentum.
            const double k = 30.0, x = 0.25 * frac;
            const int n = 2000;
            double ix = 0, iy = 0;
            for (int i = 0; i <= n; ++i) {
                const double sp = x * i / n;
                Mat2 m;
                m << 1, sp, 0, 1;
                const double eta = (m * Eigen::Vector2d(in[ETAX], in[ETAPX]))[0];
                const double w = (i == 0 || i == n) ? 1 : (i % 2 ? 4 : 2);
                ix += w * eta * transport(m, in[BETAX], in[ALPHAX], in[GAMMAX]).beta;
                iy += w * eta * transport(m, in[BETAY], in[ALPHAY], in[GAMMAY]).beta;
            }
            ix *= x / (3 * n) * k / (4 * std::numbers::pi);
            iy *= x / (3 * n) * k / (4 * std::numbers::pi);
            EXPECT_NEAR(out[DCHROMX], ix, 1e-13) << dp0 << " " << frac;
            EXPECT_NEAR(out[DCHROMY], -iy, 1e-13) << dp0 << " " << frac;
        }
    }
    // Thin: k betax eta0 / (4 pi) and -k betay eta0 / (4 pi), k the integrated strength.
    CppSextupole thin("ST");
    thin.params[K2] = 12.0;
    StatRecord stat = zero_stat();
    stat.dp0 = 0.01;
    double out[44] = {};
    thin.propagate_Twiss(in, 1.0, &stat, false, out, nullptr);
    const double k = 12.0;
    EXPECT_NEAR(out[DCHROMX], k * in[BETAX] * in[ETAX] / (4 * std::numbers::pi), 1e-14);
    EXPECT_NEAR(out[DCHROMY], -k * in[BETAY] * in[ETAX] / (4 * std::numbers::pi), 1e-14);
    EXPECT_EQ(out[COORD], in[COORD]);
    EXPECT_EQ(out[BETAX], in[BETAX]);
    EXPECT_EQ(out[NUX], in[NUX]);
}

TEST(SextupoleOptics, ThickMagnetNearItsEntranceContributesAlmostNothing) {
    // A thick magnet at a tiny fraction is a short piece of the magnet, not a thin lens.
    double in[44];
    fill_input_row(in);
    CppSextupole s("S");
    s.params[L] = 0.25;
    s.params[K2] = 30.0;
    StatRecord stat = zero_stat();
    double out[44] = {};
    s.propagate_Twiss(in, 1e-9, &stat, false, out, nullptr);
    const double first_order = 30.0 * in[ETAX] * in[BETAX] * 0.25e-9 / (4 * std::numbers::pi);
    EXPECT_NEAR(out[DCHROMX], first_order, 1e-6 * first_order);
}

TEST(OctupoleOptics, ThickIsADriftThinIsAMarker) {
    double in[44];
    fill_input_row(in);
    StatRecord stat = zero_stat();
    stat.dp0 = 0.01; // the slice matrices below are never used for the optics
    const double orbit[6] = {2e-3, 0, 1e-3, 0, 0, 0.01};
    for (double len : {0.3, 0.0}) {
        CppOctupole o("O");
        o.params[L] = len;
        o.params[K3] = 2000.0;
        o.nslice = 2;
        o.update_Matrix(false, orbit, &stat);
        for (double frac : {0.5, 1.0}) {
            double out[44], ref[44];
            for (int i = 0; i < 44; ++i)
                out[i] = ref[i] = -200.0 - i;
            o.propagate_Twiss(in, frac, &stat, false, out, nullptr);
            if (len > 0) {
                CppDrift d("D");
                d.params[L] = len;
                d.propagate_Twiss(in, frac, &stat, false, ref, nullptr);
            } else {
                CppMarker("M").propagate_Twiss(in, frac, &stat, false, ref, nullptr);
            }
            for (int i = 0; i < 44; ++i)
                EXPECT_EQ(out[i], ref[i]) << "l " << len << " frac " << frac << " col " << i;
        }
    }
}

} // namespace
} // namespace zolvex
