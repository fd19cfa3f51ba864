// Closed-orbit search and start optics: off-momentum orbits through the dispersion, exact matrices,
// transfer lines, the result codes and the fall-backs of the periodic start optics.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <sstream>

#include "lattice_fixtures.hpp"
#include "reference_optics.hpp"

using namespace zolvex;
using namespace zolvex::testing;

namespace {

std::string captured(const std::function<void()>& f) {
    ::testing::internal::CaptureStdout();
    f();
    return ::testing::internal::GetCapturedStdout();
}

} // namespace

TEST(ClosedOrbit, OffMomentumOrbitFollowsTheDispersion) {
    DbaOptions d;
    const LineSpec line = dba_line(d);
    const ref::Twiss start = ref::periodic_start(ref::one_turn(line));
    const auto rows = ref::propagate(line, start);
    double eta_max = std::abs(start.etax);
    for (const auto& r : rows)
        eta_max = std::max(eta_max, std::abs(r.back().etax));

    for (double delta : {1e-4, -1e-4, 1e-3}) {
        SCOPED_TRACE(delta);
        auto c = make_dba_ring(d);
        c->stat.dp0 = delta;
        double orbit[6] = {9, 9, 9, 9, 9, delta};
        ASSERT_EQ(c->findcod(orbit), 0);
        // First order: x = eta delta, x' = eta' delta; the sextupoles and the chromatic terms enter at
        // delta^2.
        const double tol = 20 * eta_max * delta * delta;
        EXPECT_NEAR(orbit[0], start.etax * delta, tol);
        EXPECT_NEAR(orbit[1], start.etapx * delta, tol);
        EXPECT_EQ(orbit[2], 0.0);
        EXPECT_EQ(orbit[3], 0.0);
        EXPECT_EQ(orbit[4], 0.0); // z is never corrected
        EXPECT_EQ(orbit[5], delta);
        for (std::uint64_t i = 1; i <= c->length; ++i) {
            const double* loc = c->line_items[i]->loc;
            EXPECT_NEAR(loc[CODX], rows[i - 1].back().etax * delta, tol) << i;
            EXPECT_EQ(loc[CODY], 0.0);
            EXPECT_EQ(loc[CODDP], delta);
        }
        // Closed: the orbit at the end is the orbit at the start, and the start marker holds it.
        const double* end = c->line_items[c->length]->loc;
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(end[CODX + k], orbit[k], 1e-13) << k;
        for (int k = 0; k < 6; ++k)
            EXPECT_EQ(c->line_items[0]->loc[CODX + k], orbit[k]);
        // Path length of the off-momentum orbit over one cell: z = -alphac C delta to first order.
        c->stat.dp0 = 0.0;
        c->calculate();
        EXPECT_NEAR(end[CODZ], 0.0, 1e-15); // on-momentum recalculation
        c->stat.dp0 = delta;
        c->initialoptics();
        EXPECT_NEAR(end[CODZ], -c->glb[ALPHAC] * c->glb[CIRCUMFERENCE] * delta, 50 * delta * delta);
    }
}

TEST(ClosedOrbit, NewtonIterationsArePrinted) {
    auto c = make_dba_ring({.stat = {.printout = true}});
    double orbit[6] = {0, 0, 0, 0, 0, 1e-3};
    const std::string out = captured([&] { EXPECT_EQ(c->findcod(orbit), 0); });
    // A linear map off momentum: one Newton step, then the zero correction of the second iteration
    // (the sextupoles make the map nonlinear, so a few steps may be needed).
    EXPECT_EQ(out.find("Iter: 0,"), std::string::npos);
    const auto at = out.find(",closed orbit found: \nDelta X: \n");
    ASSERT_NE(at, std::string::npos) << out;
    const auto input = out.find("particle input: \n"), output = out.find("particle out: \n");
    ASSERT_NE(input, std::string::npos);
    ASSERT_NE(output, std::string::npos);
    // Six components per vector, one per line.
    std::istringstream rest(out.substr(input + 17));
    double v[6];
    for (double& x : v)
        rest >> x;
    EXPECT_NEAR(v[0], orbit[0], 1e-5 * std::abs(orbit[0]));
    EXPECT_EQ(v[5], 1e-3);
    int lines = 0;
    for (char ch : out)
        lines += ch == '\n';
    EXPECT_EQ(lines, 1 + 3 * 7);
}

TEST(ClosedOrbit, StoredMatricesAreTheJacobiansOfTheTrackedMap) {
    // Off momentum through bends with edges and gradient, thick and thin sextupoles and an octupole
    // (a closed orbit that is neither zero nor linear in delta), the cumulative matrix at every
    // position equals central differences of the tracked map from the line start (an independent
    // Jacobian, good to ~1e-9 here), and the one-turn matrix is symplectic in all six coordinates to
    // rounding, which no difference step achieves.
    LineSpec line = dba_line({});
    line.push_back({sext_spec("ST", 0.0, 30.0)});
    line.push_back({oct_spec("OC", 0.2, 800.0, 2)});
    auto c = build_lattice("RING", make_stat({}), line);
    const double delta = 0.01;
    double orbit[6] = {0, 0, 0, 0, 0, delta};
    ASSERT_EQ(c->findcod(orbit), 0);
    ASSERT_GT(std::abs(orbit[0]), 1e-5) << "the orbit must be off axis for the test to mean anything";

    auto track_to = [&](std::uint64_t end, const double* start, double* out) {
        std::copy_n(start, 6, out);
        for (std::uint64_t i = 1; i <= end; ++i)
            c->line_items[i]->element->track_Particle(out, &c->stat, c->line_items[i]->reversed);
    };
    const double h = 1e-7;
    for (std::uint64_t pos = 1; pos <= c->length; ++pos) {
        const double* r = c->line_items[pos]->loc + R11;
        for (int k = 0; k < 6; ++k) {
            double plus[6], minus[6], p[6], m[6];
            std::copy_n(orbit, 6, p);
            std::copy_n(orbit, 6, m);
            p[k] += h;
            m[k] -= h;
            track_to(pos, p, plus);
            track_to(pos, m, minus);
            for (int i = 0; i < 6; ++i)
                EXPECT_NEAR(r[6 * i + k], (plus[i] - minus[i]) / (2 * h), 2e-8)
                    << "position " << pos << " R" << i + 1 << k + 1;
        }
    }
    using Mat6 = Eigen::Matrix<double, 6, 6, Eigen::RowMajor>;
    const Mat6 one_turn = Eigen::Map<const Mat6>(c->line_items[c->length]->loc + R11);
    Mat6 j = Mat6::Zero();
    for (int b = 0; b < 3; ++b) {
        j(2 * b, 2 * b + 1) = 1.0;
        j(2 * b + 1, 2 * b) = -1.0;
    }
    EXPECT_LT((one_turn.transpose() * j * one_turn - j).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(ClosedOrbit, MatricesFollowEveryChangeOfTheElementsBetweenSearches) {
    // The matrix of an element on the zero orbit is kept between searches: a change of a gradient, of a
    // bend's edge, or a copy assigned over an element (as a candidate's elements are written) must reach
    // every position of the next search, bit for bit as a lattice built that way.
    struct Change {
        const char* name;
        std::function<void(DbaOptions&)> options;
        std::function<void(CppCorvane&)> apply;
    };
    const std::vector<Change> changes = {
        {"quadrupole gradient", [](DbaOptions& o) { o.kqf1 = 1.55; },
         [](CppCorvane& c) { c.element_copies.at("QF1").front()->params[K1] = 1.55; }},
        {"bend edge", [](DbaOptions& o) { o.e2 = 0.4; },
         [](CppCorvane& c) { c.element_copies.at("B1").front()->params[E2] = 0.4; }},
        {"copy assignment", [](DbaOptions& o) { o.kqd1 = -1.05; },
         [](CppCorvane& c) {
             const auto other = make_dba_ring({.kqd1 = -1.05});
             *c.element_copies.at("QD1").front() = *other->element_copies.at("QD1").front();
         }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        auto c = make_dba_ring({});
        double orbit[6] = {};
        ASSERT_EQ(c->findcod(orbit), 0);
        change.apply(*c);
        ASSERT_EQ(c->findcod(orbit), 0);
        DbaOptions o;
        change.options(o);
        auto fresh = make_dba_ring(o);
        double fresh_orbit[6] = {};
        ASSERT_EQ(fresh->findcod(fresh_orbit), 0);
        const auto unchanged = make_dba_ring({});
        double unchanged_orbit[6] = {};
        ASSERT_EQ(unchanged->findcod(unchanged_orbit), 0);
        bool moved = false;
        for (std::uint64_t pos = 1; pos <= c->length; ++pos)
            for (int k = 0; k < 36; ++k) {
                const double a = c->line_items[pos]->loc[R11 + k], b = fresh->line_items[pos]->loc[R11 + k];
                ASSERT_EQ(std::bit_cast<std::uint64_t>(a), std::bit_cast<std::uint64_t>(b))
                    << "position " << pos << " entry " << k;
                moved = moved || a != unchanged->line_items[pos]->loc[R11 + k];
            }
        EXPECT_TRUE(moved) << "the change must change the matrices for the test to mean anything";
    }
}

TEST(ClosedOrbit, TransferLineIsOnePassFromTheAxis) {
    DbaOptions d;
    const LineSpec line = dba_line(d);
    for (double delta : {0.0, 2e-3}) {
        SCOPED_TRACE(delta);
        auto c = build_lattice("TL", make_stat({.period = false, .printout = true}), line);
        double orbit[6] = {1e-3, 2e-4, -3e-3, 1e-4, 0.5, delta};
        std::int8_t code = 99;
        EXPECT_EQ(captured([&] { code = c->findcod(orbit); }), "");
        EXPECT_EQ(code, 0);
        for (int k = 0; k < 5; ++k)
            EXPECT_EQ(orbit[k], 0.0) << k;
        EXPECT_EQ(orbit[5], delta);
        // Every item: the trajectory from the axis at delta (first order: R16 delta) and, on momentum,
        // the cumulative matrix of the closed forms.
        ref::Mat6 m = ref::Mat6::Identity();
        for (std::uint64_t i = 1; i <= c->length; ++i) {
            m = ref::piece_matrix(line[i - 1], 1.0) * m;
            const double* loc = c->line_items[i]->loc;
            EXPECT_NEAR(loc[CODX], m(0, 5) * delta, 50 * delta * delta) << i;
            EXPECT_NEAR(loc[CODPX], m(1, 5) * delta, 50 * delta * delta) << i;
            EXPECT_EQ(loc[CODY], 0.0);
            EXPECT_EQ(loc[CODDP], delta);
            if (delta == 0.0) {
                for (int k = 0; k < 36; ++k)
                    EXPECT_NEAR(loc[R11 + k], m(k / 6, k % 6), 1e-9) << i << " R" << k;
            }
        }
    }
}

TEST(ClosedOrbit, ResultCodes) {
    struct Case {
        const char* name;
        LineSpec line;
        double delta;
        std::int8_t code;
    } cases[] = {
        // The linear ring has the zero orbit even when it is unstable.
        {"unstable on momentum",
         {{drift_spec("D", 1.0)}, {quad_spec("Q", 0.2, -2.0)}, {drift_spec("D", 1.0)}},
         0.0,
         0},
        // delta = -1 leaves no longitudinal momentum: the reference particle's drift is 0/0.
        {"residual NaN", dba_line({}), -1.0, -3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = build_lattice("CODES", make_stat({.printout = true}), k.line);
        double orbit[6] = {0.5, 0.5, 0.5, 0.5, 0.5, k.delta};
        std::int8_t code = 99;
        const std::string out = captured([&] { code = c->findcod(orbit); });
        EXPECT_EQ(code, k.code);
        if (k.code < 0) {
            EXPECT_EQ(orbit[0], 0.5) << "nothing stored";
            // Nothing of a failed search reads as an orbit or its matrices.
            for (std::uint64_t i = 0; i <= c->length; ++i)
                for (int f = CODX; f <= CODDP; ++f)
                    EXPECT_TRUE(std::isnan(c->line_items[i]->loc[f])) << i << " " << LOC_NAMES.at(f);
            EXPECT_TRUE(std::isnan(c->line_items[c->length]->loc[R11]));
            EXPECT_EQ(out, "");
        }
    }
}

TEST(ClosedOrbit, NotFoundAfterFortySteps) {
    // An integer-tune tuning section (the identity), a bend that shifts px off momentum and a thin
    // sextupole whose sign admits no fixed point: the Newton iteration wanders and never converges.
    const LineSpec line = {{tuning_spec("T", 1.0, 1.0, 1.0)},
                           {bend_spec("B", 1.0, 0.01)},
                           {drift_spec("D", 1.0)},
                           {sext_spec("S", 0.0, -50.0)}};
    auto c = build_lattice("NOCOD", make_stat({}), line);
    double good[6] = {0, 0, 0, 0, 0, 0};
    ASSERT_EQ(c->findcod(good), 0);
    c->stat.printout = true;
    const double r11 = c->line_items[c->length]->loc[R11];
    double orbit[6] = {0.5, 0.5, 0.5, 0.5, 0.5, 1e-3};
    std::int8_t code = 99;
    const std::string out = captured([&] { code = c->findcod(orbit); });
    EXPECT_EQ(code, -1);
    EXPECT_EQ(orbit[0], 0.5);
    // Neither the earlier search's orbit and matrices nor the trajectory of the last guess remain.
    EXPECT_FALSE(std::isnan(r11));
    for (std::uint64_t i = 0; i <= c->length; ++i) {
        for (int f = CODX; f <= CODDP; ++f)
            EXPECT_TRUE(std::isnan(c->line_items[i]->loc[f])) << i << " " << LOC_NAMES.at(f);
        if (i > 0) {
            EXPECT_TRUE(std::isnan(c->line_items[i]->loc[R11])) << i;
        }
    }
    EXPECT_EQ(out.rfind("findcod: Closed orbit not found!\nfinal xco: \n", 0), 0u) << out;
    EXPECT_NE(out.find("\ndco: \n"), std::string::npos);
    int lines = 0;
    for (char ch : out)
        lines += ch == '\n';
    EXPECT_EQ(lines, 1 + 2 * 7);
}

TEST(InitialOptics, NearIntegerAndHalfIntegerTunesKeepThePeriodicSolution) {
    // A ring of one tuning element: its one-turn matrix is the periodic cell of its entrance optics
    // (beta 12, alpha 0.5 / 4, -0.3, eta 0.4, 0.01), whatever the tunes. Near an integer or half-integer
    // 1 - cos^2 mu cancels (about 4e-13 at 1e-7 of a turn away) and the start optics must still be
    // those, not the user's start optics (3, 0.2 / 2, 0.1, 0.7, 0.05) nor a value rounded away.
    struct Case {
        const char* name;
        double dnux, dnuy;
    } cases[] = {
        {"ordinary", 0.3, 0.2},
        {"integer x 1e-4", 1.0 + 1e-4, 0.2},
        {"integer x 1e-7", 1.0 + 1e-7, 0.2},
        {"integer x -1e-7", 2.0 - 1e-7, 0.2},
        {"half integer x", 0.5 + 1e-7, 0.2},
        {"half integer y", 0.3, 0.5 - 1e-7},
        {"integer y", 0.3, 3.0 + 1e-7},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = build_lattice("TUNE", make_stat({}),
                               {{tuning_spec("T", 2.0, k.dnux, k.dnuy, 12.0, 0.5, 4.0, -0.3, 0.4, 0.01)}});
        set_start_optics(*c, 3.0, 0.2, 2.0, 0.1, 0.7, 0.05);
        double* row0 = c->line_items[0]->tws[0];
        for (int col : {COORD, NUX, NUY, CHROMX, CHROMY, ETAY, LH00400})
            row0[col] = 3.5;
        c->initialoptics();
        ASSERT_LT(std::abs(c->stat.Trx), 2.0);
        ASSERT_LT(std::abs(c->stat.Try), 2.0);
        EXPECT_NEAR(row0[BETAX], 12.0, 12.0 * 1e-9);
        EXPECT_NEAR(row0[ALPHAX], 0.5, 1e-9);
        EXPECT_NEAR(row0[GAMMAX], 1.25 / 12.0, 1e-9 / 12.0);
        EXPECT_NEAR(row0[BETAY], 4.0, 4.0 * 1e-9);
        EXPECT_NEAR(row0[ALPHAY], -0.3, 1e-9);
        EXPECT_NEAR(row0[GAMMAY], 1.09 / 4.0, 1e-9 / 4.0);
        // The periodic dispersion of the tuning element is its own (0.4, 0.01).
        EXPECT_NEAR(row0[ETAX], 0.4, 1e-7);
        EXPECT_NEAR(row0[ETAPX], 0.01, 1e-8);
        for (int col : {COORD, NUX, NUY, CHROMX, CHROMY, ETAY, LH00400})
            EXPECT_EQ(row0[col], 0.0) << col;
    }
}

TEST(InitialOptics, UnstableTraceFillsTheStartRowWith1e10) {
    // Quadrupole strengths that give |Tr| > 2 in one plane, then the other.
    for (double k1 : {-2.0, 2.0}) {
        auto c = build_lattice("U", make_stat({}),
                               {{drift_spec("D", 1.0)}, {quad_spec("Q", 0.2, k1)}, {drift_spec("D", 1.0)}});
        c->initialoptics();
        const ref::Mat6 m =
            ref::one_turn({{drift_spec("D", 1.0)}, {quad_spec("Q", 0.2, k1)}, {drift_spec("D", 1.0)}});
        EXPECT_NEAR(c->stat.Trx, m(0, 0) + m(1, 1), 1e-12);
        EXPECT_NEAR(c->stat.Try, m(2, 2) + m(3, 3), 1e-12);
        const double* row0 = c->line_items[0]->tws[0];
        for (int col = 0; col < TWS_COUNT; ++col)
            EXPECT_EQ(row0[col], INVALID_VALUE) << col;
    }
}

TEST(InitialOptics, StartMarkerMatrixIsTheIdentityAndItsOrbitStartsAtDp0) {
    auto c = make_fodo_ring();
    c->line_items[0]->loc[R12] = 5.0;
    c->stat.dp0 = 2e-4;
    c->initialoptics();
    const double* loc = c->line_items[0]->loc;
    for (int i = 0; i < 36; ++i)
        EXPECT_EQ(loc[R11 + i], i % 7 == 0 ? 1.0 : 0.0) << i;
    EXPECT_EQ(loc[CODDP], 2e-4);
    EXPECT_GT(std::abs(loc[CODX]), 1e-6); // the dispersive orbit of the FODO cell
}
