// Bending magnet: matrices against the Jacobian of the pass (forward and reversed), symplecticity, optics
// against transport through the element's own matrices (whole magnet and interior slices), radiation
// integrals and chromaticity against fine-sliced numerical integrals, the path length against its
// integral, and the reversed-traversal matrix's life cycle including allocation failures.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include "elem_checks.hpp"
#include "elements/dipole.hpp"
#include "elements/quadrupole.hpp"

// Allocation-failure injection: the next array allocation of one 6x6 matrix throws std::bad_alloc.
namespace {
std::atomic<bool> fail_next_matrix_array{false};
}
void* operator new[](std::size_t n) {
    if (n == 36 * sizeof(double) && fail_next_matrix_array.exchange(false))
        throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace zolvex {
namespace {

using namespace testing;

struct BendCase {
    const char* name;
    double len, angle, k1, e1, e2;
    bool kx_zero; ///< k1 = -h^2 exactly: no horizontal focusing, the kx = 0 branches
};

/// With kx_zero, k1 = -h^2 of this magnet's own h, so that kx = h^2 + k1 is exactly 0 also for the
/// partial magnets of the references (whose h = angle/len may differ in the last bit).
CppDipole make_bend(double len, double angle, double k1, double e1, double e2, bool kx_zero = false) {
    CppDipole b("B");
    if (kx_zero)
        k1 = -(angle / len) * (angle / len);
    b.params[L] = len;
    b.params[ANGLE] = angle;
    b.params[K1] = k1;
    b.params[E1] = e1;
    b.params[E2] = e2;
    return b;
}

double case_k1(const BendCase& c) {
    const double h = c.angle / c.len;
    return c.kx_zero ? -(h * h) : c.k1;
}

CppDipole make_bend(const BendCase& c) {
    return make_bend(c.len, c.angle, c.k1, c.e1, c.e2, c.kx_zero);
}

const BendCase BEND_CASES[] = {
    {"plain", 1.2, 0.15, 0.0, 0.0, 0.0, false},
    {"defocusing_with_edges", 1.5, 0.2, -0.6, 0.4, 0.7, false},   // kx < 0: hyperbolic in x
    {"focusing_negative_angle", 0.8, -0.1, 0.9, 0.5, 0.2, false}, // ky < 0: hyperbolic in y
    {"kx_zero", 1.0, 0.12, 0.0, 0.3, 0.5, true},
    {"long_negative_entrance_edge", 2.0, 0.3, 0.4, -0.2, 0.45, false},
    {"entrance_edge_only", 1.1, 0.18, 0.3, 0.35, 0.0, false}, // reversed: the exit edge only
};

class Bend : public ::testing::TestWithParam<BendCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, Bend, ::testing::ValuesIn(BEND_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

Mat6 bend_matrix(CppDipole& b, double delta, bool reversed = false) {
    StatRecord stat = zero_stat();
    double orbit[6] = {0, 0, 0, 0, 0, delta};
    b.update_Matrix(true, orbit, &stat);
    return as_mat6(reversed && b.has_M66INV ? b.M66INV.get() : b.R);
}

// On momentum the matrices are the Jacobians of the passes about the axis, forward (R) and backwards
// (M66INV, or R for equal edges), except R56.
TEST_P(Bend, OnMomentumMatrixIsTheJacobianOfThePass) {
    CppDipole b = make_bend(GetParam());
    for (bool reversed : {false, true}) {
        Mat6 r = bend_matrix(b, 0.0, reversed);
        Mat6 jac = richardson_jacobian(b, Vec6::Zero(), reversed);
        // R56: the pass lengthens the path of the dispersive orbit, dz/ddelta = -int h (dx/ddelta) ds != 0
        // (the momentum compaction of the magnet); the matrix leaves R56 at 0 by convention.
        EXPECT_EQ(r(4, 5), 0.0);
        jac(4, 5) = 0.0;
        EXPECT_LT((jac - r).cwiseAbs().maxCoeff(), 1e-10) << "reversed " << reversed << "\n" << jac - r;
    }
}

// Off momentum the matrix is built about (0, 0, 0, 0, 0, delta): its focusing (all of rows and columns
// 1-4) is the Jacobian's; its dispersive column holds the chord of the off-momentum orbit,
// R16 = x_out/delta and R26 = px_out/delta, whereas the Jacobian holds the tangent d x_out/d delta =
// R16 + delta dR16/ddelta; R51, R52 are the symplectic partners of the chord, so R stays symplectic.
TEST_P(Bend, OffMomentumMatrixKeepsTheFocusingAndTheOrbitChord) {
    for (double delta : {0.01, -0.02}) {
        CppDipole b = make_bend(GetParam());
        const Mat6 r = bend_matrix(b, delta);
        Vec6 orbit = Vec6::Zero();
        orbit[DP] = delta;
        const Mat6 jac = richardson_jacobian(b, orbit);
        const Vec6 out = track(b, orbit);

        Mat6 masked_r = r, masked_jac = jac;
        const int chord_entries[][2] = {{0, 5}, {1, 5}, {4, 0}, {4, 1}, {4, 5}};
        for (const auto& e : chord_entries)
            masked_r(e[0], e[1]) = masked_jac(e[0], e[1]) = 0.0;
        EXPECT_LT((masked_jac - masked_r).cwiseAbs().maxCoeff(), 1e-10) << "\n" << masked_jac - masked_r;

        EXPECT_NEAR(r(0, 5), out[X] / delta, 1e-12);
        EXPECT_NEAR(r(1, 5), out[PX] / delta, 1e-12);
        const double eps = 1e-5;
        CppDipole b2 = make_bend(GetParam());
        const Mat6 dr = (bend_matrix(b2, delta + eps) - bend_matrix(b2, delta - eps)) / (2 * eps);
        EXPECT_NEAR(jac(0, 5), r(0, 5) + delta * dr(0, 5), 1e-9);
        EXPECT_NEAR(jac(1, 5), r(1, 5) + delta * dr(1, 5), 1e-9);
        EXPECT_LT(symplectic_error(r), 1e-13);
    }
}

TEST_P(Bend, PassIsSymplecticOffAxisBothWays) {
    const CppDipole b = make_bend(GetParam());
    const double points[][6] = {{1e-3, -2e-4, 5e-4, 3e-4, 1e-3, 0.0},
                                {-3e-3, 1e-3, 2e-3, -1e-3, 0.0, 0.02},
                                {2e-3, 2e-3, -2e-3, 1e-3, -2e-3, -0.03}};
    for (const auto& pt : points) {
        const Vec6 at = Eigen::Map<const Vec6>(pt);
        for (bool reversed : {false, true})
            EXPECT_LT(symplectic_error(richardson_jacobian(b, at, reversed)), 1e-10)
                << at.transpose() << " reversed " << reversed;
    }
}

// The path-length change is -(1/2) int (x'^2 + y'^2) ds - int h x ds along the body trajectory (behind
// the entrance edge), sampled by tracking through magnets of the partial lengths without exit edge.
TEST_P(Bend, PathLengthIsTheIntegralAlongTheTrajectory) {
    const BendCase c = GetParam();
    const double h = c.angle / c.len, k1 = case_k1(c);
    Vec6 p0;
    p0 << 2e-3, 1e-3, -1e-3, 5e-4, 0.0, 0.015;
    const int n = 400;
    std::vector<double> f(n + 1);
    for (int i = 0; i <= n; ++i) {
        Vec6 p = p0;
        if (i == 0) {
            p[PX] += std::tan(c.angle * c.e1) * h * p[X];
            p[PY] -= std::tan(c.angle * c.e1) * h * p[Y];
        } else {
            const double fr = double(i) / n;
            p = track(make_bend(c.len * fr, c.angle * fr, k1, c.e1 / fr, 0.0, c.kx_zero), p0);
        }
        const double xp = p[PX] / (1 + p0[DP]), yp = p[PY] / (1 + p0[DP]);
        f[i] = -0.5 * (xp * xp + yp * yp) - h * p[X];
    }
    EXPECT_NEAR(track(make_bend(c), p0)[Z], simpson(f, c.len / n), 1e-13);
}

// Whole magnet, dp0 = 0: the optics equal the transport through R (forward) and M66INV (reversed), edges
// included.
TEST_P(Bend, WholeMagnetOpticsAgreeWithTransportThroughItsMatrices) {
    CppDipole b = make_bend(GetParam());
    const TwsArray in = tws_row(9.0, 1.1, 4.0, -0.6, 0.25, -0.03);
    const StatRecord stat = zero_stat();
    for (bool reversed : {false, true}) {
        TwsArray out;
        out.fill(-7.0);
        double glb[86] = {};
        b.propagate_Twiss(in.data(), 1.0, &stat, reversed, out.data(), glb);
        const TwsArray ref = transport_row(bend_matrix(b, 0.0, reversed), in);
        for (int col : OPTICS_COLUMNS)
            EXPECT_NEAR(out[col], ref[col], 1e-12 * (1.0 + std::fabs(ref[col])))
                << col << " reversed " << reversed;
        EXPECT_DOUBLE_EQ(out[COORD], in[COORD] + GetParam().len);
        EXPECT_DOUBLE_EQ(out[CHROMX], in[CHROMX] + out[DCHROMX]);
        EXPECT_DOUBLE_EQ(out[CHROMY], in[CHROMY] + out[DCHROMY]);
        EXPECT_NEAR(out[H0], h_invariant(out), 1e-12);
        for (int col : UNTOUCHED_COLUMNS)
            EXPECT_EQ(out[col], -7.0) << col;
        // Without a result array the optics are the same and nothing is accumulated.
        TwsArray bare = out;
        b.propagate_Twiss(in.data(), 1.0, &stat, reversed, bare.data(), nullptr);
        EXPECT_EQ(bare, out);
    }
}

// An interior slice (frac < 1) starts at the entrance, so it passes the entrance edge but not the exit
// edge: its optics are those of a magnet of length frac*l with the same entrance face and none at its
// exit. The radiation integrals come only with |frac - 1| < 1e-8, so also at frac = 1 - 1e-9, which still
// has no exit edge.
TEST_P(Bend, InteriorSlicesCarryTheEntranceEdgeOnly) {
    const BendCase c = GetParam();
    const double k1 = case_k1(c);
    const CppDipole b = make_bend(c);
    const TwsArray in = tws_row(9.0, 1.1, 4.0, -0.6, 0.25, -0.03);
    const StatRecord stat = zero_stat();
    double whole[86] = {};
    TwsArray row{};
    b.propagate_Twiss(in.data(), 1.0, &stat, false, row.data(), whole);
    for (bool reversed : {false, true}) {
        for (double fr : {0.25, 0.5, 0.75, 1.0 - 1e-9}) {
            double glb[86] = {};
            TwsArray out{};
            b.propagate_Twiss(in.data(), fr, &stat, reversed, out.data(), glb);
            const double entrance = reversed ? c.e2 : c.e1;
            CppDipole piece = make_bend(c.len * fr, c.angle * fr, k1, entrance / fr, 0.0, c.kx_zero);
            const TwsArray ref = transport_row(bend_matrix(piece, 0.0), in);
            for (int col : OPTICS_COLUMNS)
                EXPECT_NEAR(out[col], ref[col], 1e-12 * (1.0 + std::fabs(ref[col]))) << col << " frac " << fr;
            for (int k : {RI1, RI2, RI3, RI3A, RI4, RI5}) {
                if (fr < 0.9) {
                    EXPECT_EQ(glb[k], 0.0) << k << " frac " << fr;
                } else if (!reversed) {
                    EXPECT_NEAR(glb[k], whole[k], 1e-7 * std::fabs(whole[k])) << k;
                }
            }
        }
    }
    // Four slices as update_Twiss runs them add the integrals once, exactly as one whole-magnet pass.
    double sliced[86] = {};
    for (double fr : {0.25, 0.5, 0.75, 1.0})
        b.propagate_Twiss(in.data(), fr, &stat, false, row.data(), sliced);
    for (int k = 0; k < 86; ++k)
        EXPECT_EQ(sliced[k], whole[k]) << k;
}

// Radiation integrals and chromaticity against numerical integrals over the optics of 400 chained thin
// slices (Simpson): I1 = int h eta, I2 = int h^2, I3 = int |h|^3, I3a = int h^3,
// I4 = int (h^2 + 2 k1) h eta - h^2 (tan psi1 eta(0) + tan psi2 eta(L)), I5 = int H |h|^3;
// dchrom = -(1/4pi) int K beta ds plus the edge terms +-beta h tan(psi)/(4pi).
TEST_P(Bend, RadiationIntegralsAndChromaticityMatchSlicedIntegrals) {
    const BendCase c = GetParam();
    const double h = c.angle / c.len, k1 = case_k1(c);
    const double t1 = std::tan(c.angle * c.e1), t2 = std::tan(c.angle * c.e2);
    const StatRecord stat = zero_stat();
    const TwsArray in = tws_row(9.0, 1.1, 4.0, -0.6, 0.25, -0.03);

    double whole[86] = {};
    TwsArray exit_row{};
    make_bend(c).propagate_Twiss(in.data(), 1.0, &stat, false, exit_row.data(), whole);

    const int n = 400;
    const double ds = c.len / n;
    Mat6 edge = Mat6::Identity();
    edge(1, 0) = h * t1, edge(3, 2) = -h * t1;
    std::vector<TwsArray> rows(n + 1);
    rows[0] = transport_row(edge, in);
    double chained[86] = {};
    for (int i = 1; i <= n; ++i) {
        const CppDipole slice = make_bend(ds, c.angle / n, k1, i == 1 ? c.e1 * n : 0.0, 0.0, c.kx_zero);
        // The first slice carries the entrance face and starts from the optics in front of it.
        const TwsArray& prev = i == 1 ? in : rows[i - 1];
        slice.propagate_Twiss(prev.data(), 1.0, &stat, false, rows[i].data(), chained);
    }
    std::vector<double> f1(n + 1), f4(n + 1), f5(n + 1), fcx(n + 1), fcy(n + 1);
    for (int i = 0; i <= n; ++i) {
        const TwsArray& r = rows[i];
        f1[i] = h * r[ETAX];
        f4[i] = (h * h + 2 * k1) * h * r[ETAX];
        f5[i] = h_invariant(r) * std::fabs(h * h * h);
        fcx[i] = (h * h + k1) * r[BETAX];
        fcy[i] = -k1 * r[BETAY];
    }
    const double eta_l = rows[n][ETAX];
    double ref[86] = {};
    ref[RI1] = simpson(f1, ds);
    ref[RI2] = h * h * c.len;
    ref[RI3] = std::fabs(h * h * h) * c.len;
    ref[RI3A] = h * h * h * c.len;
    ref[RI4] = simpson(f4, ds) - h * h * (t1 * in[ETAX] + t2 * eta_l);
    ref[RI5] = simpson(f5, ds);
    for (int k : {RI1, RI2, RI3, RI3A, RI4, RI5}) {
        EXPECT_NEAR(whole[k], ref[k], 1e-10 * std::fabs(ref[k]) + 1e-15) << k;
        // The slices' own integrals add up to the magnet's; only the exit-edge term of I4 is missing there.
        const double missing = k == RI4 ? -h * h * t2 * eta_l : 0.0;
        EXPECT_NEAR(chained[k] + missing, whole[k], 1e-11 * std::fabs(ref[k]) + 1e-15) << k;
    }
    // A negative angle subtracts from I3a and adds to I3.
    EXPECT_EQ(whole[RI3A], c.angle < 0 ? -whole[RI3] : whole[RI3]);
    EXPECT_GT(whole[RI3], 0.0);

    const double b0x = in[BETAX], b0y = in[BETAY], blx = rows[n][BETAX], bly = rows[n][BETAY];
    const double chx = (b0x * t1 * h - simpson(fcx, ds) + blx * t2 * h) / (4 * M_PI);
    const double chy = (-b0y * t1 * h - simpson(fcy, ds) - bly * t2 * h) / (4 * M_PI);
    EXPECT_NEAR(exit_row[DCHROMX], chx, 1e-11);
    EXPECT_NEAR(exit_row[DCHROMY], chy, 1e-11);
}

TEST(Dipole, ResultsAreContinuousThroughZeroHorizontalFocusing) {
    // Near K = h^2 + k1 = 0 the closed forms (1 - C)/K, (L - S)/K, (3L - 4S + SC)/(2K^2) cancel
    // catastrophically. Everything the magnet gives is analytic in K, so at K = +-eps the values may
    // differ from those at K = 0 exactly (the limits) only by terms of order K; the mean of +eps and
    // -eps only at order K^2.
    const double len = 1.5, angle = 0.15, h = angle / len;
    const StatRecord stat = zero_stat();
    const TwsArray in = tws_row(9.0, 1.1, 4.0, -0.6, 0.25, -0.03);
    struct Values {
        double ri[6];
        double eta, etap, x, z;
    };
    auto values = [&](double k1) {
        Values v{};
        double glb[86] = {};
        TwsArray out{};
        const CppDipole b = make_bend(len, angle, k1, 0.3, 0.5);
        b.propagate_Twiss(in.data(), 1.0, &stat, false, out.data(), glb);
        const int slots[6] = {RI1, RI2, RI3, RI3A, RI4, RI5};
        for (int i = 0; i < 6; ++i)
            v.ri[i] = glb[slots[i]];
        v.eta = out[ETAX];
        v.etap = out[ETAPX];
        double p[6] = {1e-3, -2e-4, 5e-4, 1e-4, 0.0, 0.01};
        b.track_Particle(p, &stat, false);
        v.x = p[X];
        v.z = p[Z];
        return v;
    };
    const double k1_zero = -h * h;
    const Values zero = values(k1_zero);
    auto check = [](double got, double ref, double slope_bound, const char* what) {
        EXPECT_LE(std::fabs(got - ref), 1e-12 * std::fabs(ref) + slope_bound) << what;
    };
    for (double eps : {1e-4, 1e-6, 1e-7, 1e-8, 1e-10, 1e-12}) {
        SCOPED_TRACE(::testing::Message() << "K = +-" << eps << " h^2");
        const double dk = eps * h * h;
        const Values plus = values(k1_zero + dk), minus = values(k1_zero - dk);
        // The first-order change is a few eps of the value (RI4 carries k1 itself: 2 eps); the even
        // part is of order eps^2, far below rounding here.
        const double first = 10 * eps, second = 10 * eps * eps + 1e-12;
        for (int i = 0; i < 6; ++i) {
            check(plus.ri[i], zero.ri[i], first * std::fabs(zero.ri[i]), "RI");
            check(0.5 * (plus.ri[i] + minus.ri[i]), zero.ri[i], second * std::fabs(zero.ri[i]), "RI, even part");
        }
        check(plus.eta, zero.eta, first * std::fabs(zero.eta), "eta");
        check(plus.etap, zero.etap, first * std::fabs(zero.etap), "eta'");
        check(plus.x, zero.x, first * 1e-3, "x");
        check(plus.z, zero.z, first * 1e-5, "z");
        check(0.5 * (plus.z + minus.z), zero.z, second * 1e-5, "z, even part");
    }
}

TEST(Dipole, NegligibleCurvatureAddsNoRadiationIntegralsAndStraightMagnetIsAQuadrupole) {
    const TwsArray in = tws_row(9.0, 1.1, 4.0, -0.6, 0.25, -0.03);
    for (double dp0 : {0.0, 0.01}) {
        StatRecord stat = zero_stat();
        stat.dp0 = dp0;
        for (double angle : {1e-10, -1e-10, 0.0}) {
            double glb[86];
            for (int k = 0; k < 86; ++k)
                glb[k] = 0.5 * k;
            TwsArray out{};
            make_bend(1.0, angle, 0.8, 0.0, 0.0)
                .propagate_Twiss(in.data(), 1.0, &stat, false, out.data(), glb);
            for (int k = 0; k < 86; ++k)
                EXPECT_EQ(glb[k], 0.5 * k) << k;
        }
        // angle = 0, k1 != 0: h = 0 and the optics are those of the quadrupole of the same gradient.
        TwsArray bend_out{}, quad_out{};
        double glb[86] = {};
        make_bend(0.4, 0.0, 1.7, 0.3, 0.2)
            .propagate_Twiss(in.data(), 1.0, &stat, false, bend_out.data(), glb);
        CppQuadrupole q("Q");
        q.params[L] = 0.4;
        q.params[K1] = 1.7;
        q.propagate_Twiss(in.data(), 1.0, &stat, false, quad_out.data(), nullptr);
        for (int col :
             {BETAX, ALPHAX, GAMMAX, BETAY, ALPHAY, GAMMAY, ETAX, ETAPX, NUX, NUY, DCHROMX, DCHROMY, H0})
            EXPECT_NEAR(bend_out[col], quad_out[col], 1e-14 * (1.0 + std::fabs(quad_out[col]))) << col;
    }
}

TEST(Dipole, WithoutEdgesTheTimeRowMirrorsTheDispersion) {
    for (double delta : {0.0, 0.01}) {
        CppDipole b = make_bend(1.2, 0.15, -0.3, 0.0, 0.0);
        const Mat6 r = bend_matrix(b, delta);
        EXPECT_DOUBLE_EQ(r(4, 0), -r(1, 5));
        EXPECT_DOUBLE_EQ(r(4, 1), -r(0, 5));
        EXPECT_FALSE(b.has_M66INV); // equal faces: no reversed matrix even when asked for
    }
}

// Traversed backwards, a magnet with faces (e1, e2) meets e2 first: its reversed pass and optics are the
// forward ones of the magnet with the faces exchanged, and M66INV is that magnet's R.
TEST(Dipole, ReversedMagnetMeetsItsExitFaceFirst) {
    CppDipole b = make_bend(1.5, 0.2, -0.6, 0.4, 0.7);
    CppDipole swapped = make_bend(1.5, 0.2, -0.6, 0.7, 0.4);
    Vec6 p;
    p << 2e-3, -1e-3, 1e-3, 5e-4, 1e-4, 0.01;
    EXPECT_EQ(track(b, p, true), track(swapped, p, false));
    EXPECT_NE(track(b, p, true), track(b, p, false));

    const TwsArray in = tws_row(9.0, 1.1, 4.0, -0.6, 0.25, -0.03);
    const StatRecord stat = zero_stat();
    for (double fr : {0.5, 1.0}) {
        TwsArray rev{}, fwd{};
        double g1[86] = {}, g2[86] = {};
        b.propagate_Twiss(in.data(), fr, &stat, true, rev.data(), g1);
        swapped.propagate_Twiss(in.data(), fr, &stat, false, fwd.data(), g2);
        EXPECT_EQ(rev, fwd) << fr;
        for (int k = 0; k < 86; ++k)
            EXPECT_EQ(g1[k], g2[k]) << k;
    }
    EXPECT_EQ(bend_matrix(b, 0.01, true), bend_matrix(swapped, 0.01, false));
}

TEST(Dipole, ReversedMatrixIsBuiltOnDemandAndRefreshedAfterwards) {
    CppDipole b = make_bend(1.5, 0.2, -0.6, 0.4, 0.7);
    StatRecord stat = zero_stat();
    const double orbit[6] = {};
    b.update_Matrix(false, orbit, &stat);
    EXPECT_FALSE(b.has_M66INV);
    EXPECT_FALSE(b.M66INV);

    b.update_Matrix(true, orbit, &stat);
    ASSERT_TRUE(b.has_M66INV);
    const double* storage = b.M66INV.get();
    b.params[K1] = 0.5;
    b.update_Matrix(false, orbit, &stat); // refreshed while it exists, same storage
    EXPECT_EQ(b.M66INV.get(), storage);
    CppDipole swapped = make_bend(1.5, 0.2, 0.5, 0.7, 0.4);
    EXPECT_EQ(as_mat6(b.M66INV.get()), bend_matrix(swapped, 0.0));

    // multiply_Matrix picks M66INV only when traversed backwards.
    const Mat6 src = Mat6::Identity();
    Mat6 dst;
    b.multiply_Matrix(src.data(), true, dst.data());
    EXPECT_EQ(dst, as_mat6(b.M66INV.get()));
    b.multiply_Matrix(src.data(), false, dst.data());
    EXPECT_EQ(dst, as_mat6(b.R));
}

TEST(Dipole, AllocationFailuresOfTheReversedMatrixAreReported) {
    CppDipole b = make_bend(1.5, 0.2, -0.6, 0.4, 0.7);
    StatRecord stat = zero_stat();
    const double orbit[6] = {};
    fail_next_matrix_array = true;
    try {
        b.update_Matrix(true, orbit, &stat);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "M66INV allocate faile in CppDipole::update_Matrix");
    }
    // The flag is not left set over a missing matrix: a reversed multiply falls back to R.
    EXPECT_FALSE(b.has_M66INV);
    const Mat6 src = Mat6::Identity();
    Mat6 dst;
    b.multiply_Matrix(src.data(), true, dst.data());

    b.update_Matrix(true, orbit, &stat);
    ASSERT_TRUE(b.has_M66INV);
    fail_next_matrix_array = true;
    try {
        CppDipole copy(b);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "M66INV allocate faile in CppDipole::CppDipole(CppDipole& elem0)");
    }
    fail_next_matrix_array = false;
}

} // namespace
} // namespace zolvex
