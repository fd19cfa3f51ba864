// Touschek inverse lifetime: the loss function, the acceptance reference (given or searched), the RF
// limit, the scaling with the bunch population, and the elements that take part.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "engine/touschek.hpp"
#include "lattice_fixtures.hpp"

using namespace zolvex;
using namespace zolvex::testing;

namespace {

/// The fitted polynomial branch, written out term by term.
double polynomial_branch(double xi) {
    const double u = std::log(xi);
    return std::exp(-3.10811 - 2.19156 * u - 0.615641 * std::pow(u, 2) - 0.160444 * std::pow(u, 3) -
                    0.0460054 * std::pow(u, 4) - 0.0105172 * std::pow(u, 5) - 0.00131192 * std::pow(u, 6) -
                    6.3898e-5 * std::pow(u, 7));
}

std::unique_ptr<CppCorvane> calculated_dba(StatOptions s = {}) {
    DbaOptions d;
    d.stat = s;
    auto c = make_dba_ring(d);
    c->calculate();
    return c;
}

} // namespace

TEST(Touschek, LossFunctionBranches) {
    struct Case {
        double xi, expect;
    } cases[] = {
        {1e-6, std::log(0.5772 / 1e-6) - 1.5},
        {0.0012999, std::log(0.5772 / 0.0012999) - 1.5},
        {0.0013, polynomial_branch(0.0013)}, // the boundary belongs to the fit
        {0.5, polynomial_branch(0.5)},
        {1.0, std::exp(-3.10811)},
        {9.999, polynomial_branch(9.999)},
        {10.0, 1e-16},
        {1e3, 1e-16},
    };
    for (const Case& k : cases)
        EXPECT_NEAR(touschek_loss_function(k.xi), k.expect, 1e-13 * std::abs(k.expect)) << k.xi;
    // The two lower branches meet within 1 % at the boundary.
    EXPECT_NEAR(polynomial_branch(0.0013), std::log(0.5772 / 0.0013) - 1.5, 0.01 * 4.6);
}

TEST(Touschek, FlatBeamInADriftWithoutDispersion) {
    // One drift of 2 m with beta_x = 10, beta_y = 5, no dispersion, RF acceptance 1 %: with H = 0,
    // sigma_x = sqrt(beta_x eps), sigma_y = sqrt(kappa beta_y eps) and S = sqrt(eps / beta_x) (the
    // angular spread), and xi = (delta_acc / (gamma S))^2.
    StatOptions o;
    o.period = false;
    o.rf_dp = 0.01;
    o.mincouple = 0.02;
    o.NP = 4000000000LL;
    auto c = build_lattice("T", make_stat(o), {{drift_spec("D", 2.0)}});
    double* row = c->line_items[1]->tws[0];
    row[BETAX] = 10.0;
    row[BETAY] = 5.0;
    const double eps = 2e-9, gamma = 5870.85, circumference = 100.0;
    c->glb[EMITX] = eps;
    c->glb[E_SPREAD] = 1e-3;
    c->glb[GAMMA] = gamma;
    c->glb[CIRCUMFERENCE] = circumference;
    c->compute_Touschek();

    const double sx = std::sqrt(10.0 * eps), sy = std::sqrt(0.02 * 5.0 * eps), s = std::sqrt(eps / 10.0);
    const double xi = std::pow(0.01 / (gamma * s), 2);
    ASSERT_GT(xi, 0.0013);
    const double re2 = 7.8961e-30; // classical electron radius squared (m^2)
    const double expect =
        re2 * SPEED_OF_LIGHT * 4e9 * polynomial_branch(xi) * 2.0 /
        (8 * std::numbers::pi * std::pow(gamma, 3) * sx * sy * s * 0.01 * 0.01 * circumference);
    EXPECT_NEAR(c->glb[INV_TAU], expect, 1e-12 * expect);
}

TEST(Touschek, MarkersAndTuningElementsTakeNoPart) {
    StatOptions o;
    o.period = false;
    auto c = build_lattice("MT", make_stat(o),
                           {{marker_spec("M")}, {tuning_spec("T", 1.0, 0.2, 0.1)}, {marker_spec("M")}});
    set_start_optics(*c, 10.0, 0.0, 10.0, 0.0);
    c->calculate();
    EXPECT_EQ(c->glb[INV_TAU], 0.0);
}

TEST(Touschek, ScalesWithTheBunchPopulation) {
    auto c = calculated_dba();
    const double base = c->glb[INV_TAU];
    ASSERT_GT(base, 0.0);
    ASSERT_TRUE(std::isfinite(base));
    c->stat.NP *= 2;
    c->compute_Touschek();
    EXPECT_NEAR(c->glb[INV_TAU], 2 * base, 1e-14 * base);
    c->stat.NP = -c->stat.NP / 2;
    c->compute_Touschek();
    EXPECT_NEAR(c->glb[INV_TAU], -base, 1e-14 * base);
}

TEST(Touschek, RfAcceptanceBelowEveryTransverseLimitDecides) {
    // Apertures of 1 m (the placed default) leave the RF acceptance as the limit everywhere: the apertures
    // can change without effect, and a smaller RF acceptance raises the loss rate.
    auto c = calculated_dba();
    const double base = c->glb[INV_TAU];
    for (std::uint64_t i = 0; i <= c->length; ++i)
        c->line_items[i]->loc[AX] = 0.5;
    c->compute_Touschek();
    EXPECT_EQ(c->glb[INV_TAU], base);
    c->stat.rf_dp = 0.015;
    c->compute_Touschek();
    EXPECT_GT(c->glb[INV_TAU], base);
}

TEST(Touschek, GivenReferenceUsesTheStartMarkerAperture) {
    // max_betax = 20, max_etax = 0: one given value is enough, and only Ax of position 0 enters.
    StatOptions o;
    auto c = calculated_dba(o);
    c->stat.max_betax = 20.0;
    c->stat.max_etax = 0.0;
    c->compute_Touschek();
    const double wide = c->glb[INV_TAU];
    c->line_items[0]->loc[AX] = 2e-3; // a transverse limit below rf_dp somewhere
    c->compute_Touschek();
    const double narrow = c->glb[INV_TAU];
    EXPECT_GT(narrow, wide);
    for (std::uint64_t i = 1; i <= c->length; ++i)
        c->line_items[i]->loc[AX] = 1e-4;
    c->compute_Touschek();
    EXPECT_EQ(c->glb[INV_TAU], narrow);
    // The given beta enters: a larger reference beta narrows the acceptance further.
    c->stat.max_betax = 40.0;
    c->compute_Touschek();
    EXPECT_GT(c->glb[INV_TAU], narrow);
    // The switch is max_etax alone as well.
    c->stat.max_betax = 0.0;
    c->stat.max_etax = 0.2;
    c->compute_Touschek();
    const double eta_given = c->glb[INV_TAU];
    c->line_items[0]->loc[AX] = 1e-3;
    c->compute_Touschek();
    EXPECT_GT(c->glb[INV_TAU], eta_given);
}

TEST(Touschek, SearchedReferenceUsesTheLargestExitValues) {
    auto c = calculated_dba();
    std::uint64_t pb = 0, pe = 0;
    double bm = 0, em = 0;
    for (std::uint64_t i = 0; i <= c->length; ++i) {
        const double* row = c->line_items[i]->tws[-1];
        if (row[BETAX] > bm)
            bm = row[BETAX], pb = i;
        if (row[ETAX] > em)
            em = row[ETAX], pe = i;
    }
    ASSERT_NE(pb, 0u);
    const double base = c->glb[INV_TAU];
    // An aperture elsewhere plays no part.
    std::uint64_t other = 1;
    while (other == pb || other == pe)
        ++other;
    c->line_items[other]->loc[AX] = 1e-4;
    c->compute_Touschek();
    EXPECT_EQ(c->glb[INV_TAU], base);
    // Narrow apertures at the positions of the largest beta and dispersion do.
    for (std::uint64_t p : {pb, pe}) { // (one position when both maxima fall together)
        auto d = calculated_dba();
        d->line_items[p]->loc[AX] = 1e-3;
        d->compute_Touschek();
        EXPECT_GT(d->glb[INV_TAU], base) << p;
    }
    // The start marker is searched too: with the largest beta there, its aperture enters.
    auto s = calculated_dba();
    s->line_items[0]->tws(-1, BETAX) = 10 * bm;
    s->compute_Touschek();
    const double with_start = s->glb[INV_TAU];
    s->line_items[0]->loc[AX] = 1e-3;
    s->compute_Touschek();
    EXPECT_GT(s->glb[INV_TAU], with_start);
}

TEST(Touschek, ElementWithoutLengthParameterThrows) {
    StatOptions o;
    o.period = false;
    ElementSpec q{QUADRUPOLE, "Q", {{K1, 0.5}}, 1};
    auto c = build_lattice("NOL", make_stat(o), {{drift_spec("D", 1.0)}, {q}});
    set_start_optics(*c, 10.0, 0.0, 10.0, 0.0);
    EXPECT_THROW(c->calculate(), std::out_of_range);
    EXPECT_THROW(c->compute_Touschek(), std::out_of_range);
}
