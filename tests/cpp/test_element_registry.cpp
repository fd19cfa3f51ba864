// The element kinds as one list: the codes and type names that saved lattices and the Python layer rely
// on, and the thin-magnet rule, which the particle pass, the driving-term strengths and the chromatic
// contribution must apply alike.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "drivingterms/slice_pass.hpp"
#include "lattice_fixtures.hpp"
#include "siblings/native/carried_element.hpp"

namespace zolvex {
namespace {

TEST(ElementRegistry, TypeCodesAreTheFixedCodesOfEveryKind) {
    // Lattice files and the Python element types name the kinds by these codes; a row renumbered or
    // renamed would read old files as another kind.
    const std::vector<std::pair<std::string, int>> expected{
        {"Marker", 0},  {"Drift", 1},       {"Dipole", 2},      {"Quadrupole", 4},
        {"Sextupole", 6}, {"Octupole", 8},  {"Tuning", 14},     {"ExactDrift", 16},
        {"Girder", 30}, {"RFCavity", 31},   {"Wiggler", 32},
    };
    EXPECT_EQ(siblings::element_type_codes(), expected);
    for (const auto& [type_name, code] : expected) {
        SCOPED_TRACE(type_name);
        const bool engine_kind = code < 30;
        EXPECT_EQ(has_element_class(code), engine_kind);
        EXPECT_EQ(kind_python_name(code), engine_kind ? type_name : "");
        auto made = make_engine_element(code, "E");
        EXPECT_EQ(made != nullptr, engine_kind);
        if (made) {
            EXPECT_EQ(made->kind, code);
        }
    }
}

/// A magnet of the given length: thin when |l| < 1e-8, the rule every pass must share.
struct ThinCase {
    const char* name;
    double length;
    bool thin;
};

class ThinMagnetRule : public ::testing::TestWithParam<ThinCase> {};

INSTANTIATE_TEST_SUITE_P(Lengths, ThinMagnetRule,
                         ::testing::Values(ThinCase{"zero", 0.0, true},
                                           ThinCase{"half_the_limit", 5e-9, true},
                                           ThinCase{"negative_half", -5e-9, true},
                                           ThinCase{"just_below", 9.9e-9, true},
                                           ThinCase{"at_the_limit", 1e-8, false},
                                           ThinCase{"negative_at_the_limit", -1e-8, false},
                                           ThinCase{"twice_the_limit", 2e-8, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(ThinMagnetRule, ParticlePassStrengthsAndChromaticityAgree) {
    const ThinCase& c = GetParam();
    EXPECT_EQ(is_thin_magnet(c.length), c.thin);
    const double k2 = 40.0, k3 = 600.0, x0 = 1e-3;
    const StatRecord stat = testing::make_stat({});

    for (int kind : {SEXTUPOLE, OCTUPOLE}) {
        SCOPED_TRACE(kind == SEXTUPOLE ? "sextupole" : "octupole");
        auto e = make_engine_element(kind, "M");
        e->params[L] = c.length;
        e->params[kind == SEXTUPOLE ? K2 : K3] = kind == SEXTUPOLE ? k2 : k3;
        e->nslice = 2;

        // Tracked: a thin magnet is one kick of the integrated strength, x unchanged; a thick one of
        // this length kicks by its length times the strength (some 1e-8 of the thin kick).
        double p[9] = {x0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
        e->track_Particle(p, &stat, false);
        const double thin_kick = kind == SEXTUPOLE ? -0.5 * k2 * x0 * x0 : -k3 / 6.0 * x0 * x0 * x0;
        if (c.thin) {
            EXPECT_EQ(p[X], x0);
            EXPECT_DOUBLE_EQ(p[PX], thin_kick);
        } else {
            EXPECT_NEAR(p[PX], thin_kick * c.length, 1e-6 * std::abs(thin_kick * c.length));
        }

        // The strength per slice the driving terms see: the whole integrated strength when thin.
        const SliceStrengths st = item_strengths(*e, StrengthTable::periodic);
        const double strength = kind == SEXTUPOLE ? st.b3L : st.b4L;
        const double integrated = kind == SEXTUPOLE ? k2 / 2.0 : k3 / 6.0;
        EXPECT_DOUBLE_EQ(strength, c.thin ? integrated : integrated * c.length / 2.0);
    }

    // The sextupole's chromatic contribution: k beta eta / (4 pi) when thin, times its length when not.
    auto s = make_engine_element(SEXTUPOLE, "S");
    s->params[L] = c.length;
    s->params[K2] = k2;
    TwsRow in{}, out{};
    in[BETAX] = 10.0;
    in[BETAY] = 4.0;
    in[GAMMAX] = 0.1;
    in[GAMMAY] = 0.25;
    in[ETAX] = 0.2;
    s->propagate_Twiss(in, 1.0, &stat, false, out, nullptr);
    const double point = k2 * 10.0 * 0.2 / (4.0 * std::numbers::pi);
    EXPECT_NEAR(out[DCHROMX], c.thin ? point : point * c.length, 1e-12 * point);
}

} // namespace
} // namespace zolvex
