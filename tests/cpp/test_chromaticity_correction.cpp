// Chromaticity correction with the "CHROM" knobs: knob values from hand-made optics rows (thin and
// thick members, weights), refusal of knob systems without a usable solution (proportional families,
// a vanishing response) and of knob data that points outside the line, and the physics check on
// rings: after the correction and a new calculation the chromaticities are the targets, measured by
// the engine, by independent line integrals and by the tune derivative of the tracked one-turn map.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "parser_fixtures.hpp"
#include "reference_optics.hpp"

using namespace zolvex;
using namespace zolvex::testing;

namespace {

constexpr double FOUR_PI = 4.0 * ref::PI;

/// Optics of one plane at a sextupole entrance.
struct PlaneOptics {
    double beta, alpha, eta, etap;
    double gamma() const { return (1 + alpha * alpha) / beta; }
};

/// Integral of beta(s) eta(s) over a drift of length l, by Simpson's rule (exact for the cubic).
double beta_eta_simpson(const PlaneOptics& o, double l) {
    return ref::simpson(
        [&](double s) { return (o.beta - 2 * o.alpha * s + o.gamma() * s * s) * (o.eta + o.etap * s); }, l,
        2);
}

/// START, S1 (knob member), D, S2 (a second member without a k2 parameter), D. The optics rows are
/// written by hand: the entrance rows of S1 and S2, the members' own chromaticities and the running
/// chromaticity at the line end.
struct HandRows {
    std::unique_ptr<CppCorvane> lat;

    explicit HandRows(double len) {
        ElementSpec s2 = sext_spec("S2", len, 0.0);
        s2.params = {{L, len}}; // no k2
        const LineSpec line = {
            {sext_spec("S1", len, 0.3)}, {drift_spec("D", 1.0)}, {s2}, {drift_spec("DE", 1.0)}};
        lat = build_lattice("HAND", make_stat({.period = false}), line);
    }
    void set_entrance(std::uint64_t p, const PlaneOptics& x, const PlaneOptics& y) {
        double* row = lat->line_items[p - 1]->tws[-1];
        row[BETAX] = x.beta, row[ALPHAX] = x.alpha, row[GAMMAX] = x.gamma();
        row[BETAY] = y.beta, row[ALPHAY] = y.alpha, row[GAMMAY] = y.gamma();
        row[ETAX] = x.eta, row[ETAPX] = x.etap;
    }
    /// End-of-line running chromaticity c + S1's own share (S1 is the response member); S2's own share
    /// is written too but belongs to c, since S2 is only a set position.
    void set_chromaticity(double cx, double cy, double own1x, double own1y, double own2x, double own2y) {
        lat->line_items[1]->tws(-1, DCHROMX) = own1x;
        lat->line_items[1]->tws(-1, DCHROMY) = own1y;
        lat->line_items[3]->tws(-1, DCHROMX) = own2x;
        lat->line_items[3]->tws(-1, DCHROMY) = own2y;
        lat->line_items[lat->length]->tws(-1, CHROMX) = cx + own1x;
        lat->line_items[lat->length]->tws(-1, CHROMY) = cy + own1y;
    }
    CppElement& element(std::uint64_t p) { return *lat->line_items[p]->element; }
};

ChromKnob knob(std::vector<std::uint64_t> response, std::vector<double> rw, std::vector<std::uint64_t> set,
               std::vector<double> sw) {
    ChromKnob k;
    k.name = "K";
    k.response_positions = std::move(response);
    k.response_weights = std::move(rw);
    k.set_positions = std::move(set);
    k.set_weights = std::move(sw);
    return k;
}

int count_key(const CppElement& e, int key) {
    int n = 0;
    for (int k : e.param_keys)
        n += k == key;
    return n;
}

struct SingleCase {
    const char* name;
    bool vertical;
    double len;
    PlaneOptics optics; ///< of the knob plane (eta, etap are the horizontal dispersion)
    double weight;      ///< response weight
    double c;           ///< chromaticity of the knob plane without the members
    double target;
    double response; ///< independent integral of beta eta over the member, 0 for the replaced response
    double knob;     ///< expected knob value, 0: computed from response
};

std::vector<SingleCase> single_cases() {
    const PlaneOptics thick0{8.0, 0.0, 0.4, 0.0};
    const PlaneOptics general{6.0, -1.2, 0.3, -0.15};
    return {
        // beta_x = 10, eta_x = 0.5, C = -3 without the member: knob 4 pi * 4 / 5.
        {"thin_horizontal", false, 0.0, {10.0, 0.0, 0.5, 0.0}, 1.0, -3.0, 1.0, 5.0, FOUR_PI * 4.0 / 5.0},
        // The thin member ignores alpha and the dispersion slope.
        {"thin_vertical", true, 0.0, {7.0, 0.9, 0.5, 0.3}, 1.0, 2.0, -1.0, 3.5, 0.0},
        // alpha = 0 and no dispersion slope: I = beta eta l + gamma eta l^3 / 3.
        {"thick_no_slope", false, 0.2, thick0, 1.0, 0.0, 1.0,
         thick0.beta * thick0.eta * 0.2 + thick0.gamma() * thick0.eta * 0.008 / 3.0, 0.0},
        {"thick_general_horizontal", false, 0.3, general, 2.0, -1.5, 0.75, beta_eta_simpson(general, 0.3),
         0.0},
        {"thick_general_vertical", true, 0.3, general, 0.5, 1.25, -2.0, beta_eta_simpson(general, 0.3), 0.0},
    };
}

class SingleFamily : public ::testing::TestWithParam<SingleCase> {};

TEST_P(SingleFamily, KnobValueReachesTheTargetAndIsWrittenTimesTheSetWeights) {
    const SingleCase& k = GetParam();
    HandRows h(k.len);
    // The other plane gets different optics so that a mixed-up plane shows.
    const PlaneOptics other{3.0, 0.7, k.optics.eta, k.optics.etap};
    h.set_entrance(1, k.vertical ? other : k.optics, k.vertical ? k.optics : other);
    const double cx = k.vertical ? 0.2 : k.c, cy = k.vertical ? k.c : -0.6;
    h.set_chromaticity(cx, cy, 0.7, -0.4, 0.05, -0.02);
    ChromKnob kn = knob({1}, {k.weight}, {1, 3}, {1.0, -0.5});
    if (k.vertical) {
        h.lat->chrom_knobs.use_y = true;
        h.lat->chrom_knobs.knob_y = kn;
    } else {
        h.lat->chrom_knobs.use_x = true;
        h.lat->chrom_knobs.knob_x = kn;
    }
    // The target of the other plane must not matter.
    EXPECT_EQ(h.lat->correct_chromaticity(k.vertical ? 123.0 : k.target, k.vertical ? k.target : -77.0), 0);

    // Knob-plane chromaticity after: c + K r / (4 pi) horizontally, c - K r / (4 pi) vertically.
    double expected = k.knob;
    if (expected == 0.0) {
        const double b = FOUR_PI * (k.target - k.c);
        expected = (k.vertical ? -b : b) / (k.weight * k.response);
    }
    EXPECT_NEAR(h.element(1).param(K2), expected, 1e-12 * std::abs(expected));
    EXPECT_NEAR(h.element(3).param(K2), -0.5 * expected, 1e-12 * std::abs(expected));
    // The parameter is created for the member that lacked it and listed once.
    EXPECT_EQ(count_key(h.element(1), K2), 1);
    EXPECT_EQ(count_key(h.element(3), K2), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, SingleFamily, ::testing::ValuesIn(single_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

/// Every element parameter and parameter list of a lattice, as text.
std::string parameters_of(const CppCorvane& lat) {
    std::ostringstream os;
    os.precision(17);
    for (std::uint64_t p = 0; p <= lat.length; ++p) {
        const CppElement* e = lat.line_items[p]->element;
        os << e->name << ":";
        for (int k : e->param_keys)
            os << ' ' << k;
        for (auto [k, v] : e->params)
            os << ' ' << k << '=' << v;
        os << '\n';
    }
    return os.str();
}

TEST(ChromaticityCorrection, WithoutKnobsNothingChanges) {
    auto lat = make_dba_ring();
    lat->calculate();
    const std::string before = parameters_of(*lat);
    for (auto [x, y] : {std::pair{0.0, 0.0}, std::pair{5.0, -7.0}})
        EXPECT_EQ(lat->correct_chromaticity(x, y), 0);
    EXPECT_EQ(parameters_of(*lat), before);
}

/// Knob systems without a usable solution: refused with a message, and no strength changes.
struct UnsolvableCase {
    const char* name;
    std::function<void(HandRows&)> setup;
    const char* message;
};

std::vector<UnsolvableCase> unsolvable_cases() {
    auto two_families = [](HandRows& h, const PlaneOptics& x3, const PlaneOptics& y3,
                           std::uint64_t y_member) {
        h.set_entrance(1, {10.0, 0.0, 0.5, 0.0}, {4.0, 0.0, 0.5, 0.0});
        h.set_entrance(3, x3, y3);
        h.set_chromaticity(-3.0, -2.0, 0.1, -0.1, 0.2, -0.2);
        h.lat->chrom_knobs.use_x = h.lat->chrom_knobs.use_y = true;
        h.lat->chrom_knobs.knob_x = knob({1}, {1.0}, {1}, {2.0});
        h.lat->chrom_knobs.knob_y = knob({y_member}, {1.0}, {y_member}, {-1.0});
    };
    const char* proportion = "change the two chromaticities in the same proportion";
    return {
        // S2's optics twice S1's in both planes: the two families' responses are proportional.
        {"proportional_families",
         [=](HandRows& h) { two_families(h, {20.0, 0.0, 0.5, 0.0}, {8.0, 0.0, 0.5, 0.0}, 3); }, proportion},
        // beta_x / beta_y of S2 differs from S1's by 1e-14 (condition number near 1e15): solvable on
        // paper, knob values of rounding.
        {"nearly_proportional_families",
         [=](HandRows& h) { two_families(h, {20.0, 0.0, 0.5, 0.0}, {8.0 * (1 + 1e-14), 0.0, 0.5, 0.0}, 3); },
         proportion},
        // One family named for both planes.
        {"one_family_for_both_planes",
         [=](HandRows& h) { two_families(h, {20.0, 0.0, 0.5, 0.0}, {8.0, 0.0, 0.5, 0.0}, 1); }, proportion},
        // No dispersion at the only member of a single family.
        {"vanishing_response",
         [](HandRows& h) {
             h.set_entrance(1, {10.0, 0.0, 0.0, 0.0}, {4.0, 0.0, 0.0, 0.0});
             h.set_chromaticity(-3.0, -2.0, 0.1, -0.1, 0.2, -0.2);
             h.lat->chrom_knobs.use_x = true;
             h.lat->chrom_knobs.knob_x = knob({1}, {1.0}, {1, 3}, {1.0, 1.0});
         },
         "the horizontal knob 'K' does not change the horizontal chromaticity"},
        // Optics that are not numbers (an unstable lattice) give no knob value.
        {"optics_not_numbers",
         [](HandRows& h) {
             h.set_entrance(1, {NAN, 0.0, 0.5, 0.0}, {4.0, 0.0, 0.5, 0.0});
             h.set_chromaticity(-3.0, -2.0, 0.1, -0.1, 0.2, -0.2);
             h.lat->chrom_knobs.use_y = true;
             h.lat->chrom_knobs.knob_y = knob({1}, {1.0}, {1}, {1.0});
             h.lat->line_items[h.lat->length]->tws(-1, CHROMY) = NAN;
         },
         "the knob values are not finite numbers"},
    };
}

class UnsolvableKnobs : public ::testing::TestWithParam<UnsolvableCase> {};

TEST_P(UnsolvableKnobs, AreRefusedAndWriteNothing) {
    HandRows h(0.0);
    GetParam().setup(h);
    const std::string before = parameters_of(*h.lat);
    try {
        h.lat->correct_chromaticity(1.0, 1.0);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
    EXPECT_EQ(parameters_of(*h.lat), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnsolvableKnobs, ::testing::ValuesIn(unsolvable_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChromaticityCorrection, IllConditionedFamiliesAreSolved) {
    // beta_x / beta_y of S2 differs from S1's by 1e-7: a condition number of some 1e8, far from the
    // rounding of the system, so both targets are reached by the linear model (to ~1e-16 * 1e8).
    HandRows h(0.0);
    const PlaneOptics x1{10.0, 0.0, 0.5, 0.0}, y1{4.0, 0.0, 0.5, 0.0};
    const PlaneOptics x3{20.0, 0.0, 0.5, 0.0}, y3{8.0 * (1 + 1e-7), 0.0, 0.5, 0.0};
    h.set_entrance(1, x1, y1);
    h.set_entrance(3, x3, y3);
    h.set_chromaticity(-3.0, -2.0, 0.0, 0.0, 0.0, 0.0);
    h.lat->chrom_knobs.use_x = h.lat->chrom_knobs.use_y = true;
    h.lat->chrom_knobs.knob_x = knob({1}, {1.0}, {1}, {1.0});
    h.lat->chrom_knobs.knob_y = knob({3}, {1.0}, {3}, {1.0});
    ASSERT_EQ(h.lat->correct_chromaticity(1.0, 2.0), 0);
    // Thin members: the responses are beta eta at the member.
    const double kx = h.element(1).param(K2), ky = h.element(3).param(K2);
    EXPECT_NEAR(-3.0 + (kx * x1.beta * x1.eta + ky * x3.beta * x3.eta) / FOUR_PI, 1.0, 1e-6);
    EXPECT_NEAR(-2.0 - (kx * y1.beta * y1.eta + ky * y3.beta * y3.eta) / FOUR_PI, 2.0, 1e-6);
    EXPECT_GT(std::abs(kx), 1e6); // the system is ill-conditioned indeed
}

TEST(ChromaticityCorrection, KnobDataOutsideTheLineIsRefusedBeforeAnythingChanges) {
    struct Case {
        const char* name;
        ChromKnob k;
        bool out_of_range; // else invalid_argument
    } cases[] = {
        {"response_at_start", knob({0}, {1.0}, {1}, {1.0}), true},
        {"response_beyond_end", knob({5}, {1.0}, {1}, {1.0}), true},
        {"set_beyond_end", knob({1}, {1.0}, {1, 9}, {1.0, 1.0}), true},
        {"response_weights_short", knob({1, 3}, {1.0}, {1}, {1.0}), false},
        {"set_weights_short", knob({1}, {1.0}, {1, 3}, {1.0}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandRows h(0.0);
        h.set_entrance(1, {10.0, 0.0, 0.5, 0.0}, {4.0, 0.0, 0.5, 0.0});
        // A valid horizontal knob, the faulty one vertical: the horizontal one must not be applied either.
        h.lat->chrom_knobs.use_x = h.lat->chrom_knobs.use_y = true;
        h.lat->chrom_knobs.knob_x = knob({1}, {1.0}, {1}, {1.0});
        h.lat->chrom_knobs.knob_y = c.k;
        const std::string before = parameters_of(*h.lat);
        if (c.out_of_range)
            EXPECT_THROW(h.lat->correct_chromaticity(1.0, 1.0), std::out_of_range);
        else
            EXPECT_THROW(h.lat->correct_chromaticity(1.0, 1.0), std::invalid_argument);
        EXPECT_EQ(parameters_of(*h.lat), before);
    }
}

// ---------------------------------------------------------------- physics check on rings

struct RingCase {
    const char* name;
    std::function<LineSpec()> line;
    std::uint64_t nperiods;
    bool slice;
    /// On the engine's chromaticity after a full new calculation. The start optics come from a
    /// forward-difference one-turn matrix whose rounding changes with the sextupole strengths, so the
    /// linear optics (and the natural chromaticity) move by a few 1e-9 when the strengths are large.
    double recalc_tolerance;
    /// Momentum step of the tracked tune derivative and its tolerance: the higher-order chromaticity
    /// enters the central difference as delta^2 (large for the strong sextupoles of the DBA ring).
    double delta;
    double tracked_tolerance;
};

class CorrectedRing : public ::testing::TestWithParam<RingCase> {};

/// The line with the sextupole strengths of the lattice's element copies.
LineSpec with_strengths(LineSpec line, const CppCorvane& lat) {
    for (std::size_t i = 0; i < line.size(); ++i)
        if (line[i].element.kind == SEXTUPOLE)
            for (auto& [key, value] : line[i].element.params)
                if (key == K2)
                    value = lat.line_items[i + 1]->element->param(K2);
    return line;
}

TEST_P(CorrectedRing, ChromaticityReachesTheTargets) {
    const RingCase& rc = GetParam();
    const LineSpec line = rc.line();
    auto lat = build_lattice(rc.name, make_stat({.nperiods = rc.nperiods, .slice = rc.slice}), line);
    lat->calculate();
    siblings::CommandParser parser(element_index_of(*lat));
    parser.bind_lattice(lat.get());
    parser.parse_text("CHROM,AIM_DQX=1.0,KNOB=SF; CHROM,AIM_DQY=2.0,KNOB=SD;");
    ASSERT_TRUE(lat->chrom_knobs.use_x && lat->chrom_knobs.use_y);
    const CppElement& sf = *lat->line_items[lat->chrom_knobs.knob_x.set_positions[0]]->element;
    const CppElement& sd = *lat->line_items[lat->chrom_knobs.knob_y.set_positions[0]]->element;
    const double k2f_old = sf.param(K2);

    lat->correct_chromaticity(lat->chrom_knobs.knob_x.aim->evaluate(),
                              lat->chrom_knobs.knob_y.aim->evaluate());
    EXPECT_NE(sf.param(K2), k2f_old);
    const double* end = lat->line_items[lat->length]->tws[-1];

    // At fixed linear optics (propagation from the same start row) the chromaticity is linear in k2: the
    // correction is exact for thin and thick members alike.
    lat->TwissPropagate();
    const double fx = end[CHROMX] - 1.0, fy = end[CHROMY] - 2.0;
    EXPECT_NEAR(end[CHROMX], 1.0, 1e-12);
    EXPECT_NEAR(end[CHROMY], 2.0, 1e-12);

    lat->calculate();
    const double rx = end[CHROMX] - 1.0, ry = end[CHROMY] - 2.0;
    std::printf("[ residual ] %s: k2 SF %.6g, SD %.6g; fixed optics %.2e %.2e; recalculated %.2e %.2e\n",
                rc.name, sf.param(K2), sd.param(K2), fx, fy, rx, ry);
    EXPECT_NEAR(end[CHROMX], 1.0, rc.recalc_tolerance);
    EXPECT_NEAR(end[CHROMY], 2.0, rc.recalc_tolerance);

    // Independent: line integrals of the transported optics with the new strengths.
    const LineSpec corrected = with_strengths(line, *lat);
    const ref::Twiss start = ref::periodic_start(ref::one_turn(corrected));
    const ref::Integrals in = ref::integrals(corrected, start, 400);
    EXPECT_NEAR(in.chromx + in.sext_chromx, 1.0, 1e-7);
    EXPECT_NEAR(in.chromy + in.sext_chromy, 2.0, 1e-7);

    // Independent: the tune derivative of the tracked one-turn map. acos gives the distance of the tune
    // to the nearest integer, whose derivative changes sign in the upper half of an integer cell.
    const double sign_x = lat->glb[QX] - std::floor(lat->glb[QX]) < 0.5 ? 1.0 : -1.0;
    const double sign_y = lat->glb[QY] - std::floor(lat->glb[QY]) < 0.5 ? 1.0 : -1.0;
    double q[2][2];
    for (int sgn = 0; sgn < 2; ++sgn) {
        lat->stat.dp0 = sgn ? -rc.delta : rc.delta;
        lat->initialoptics();
        q[sgn][0] = std::acos(lat->stat.Trx / 2) / (2 * ref::PI);
        q[sgn][1] = std::acos(lat->stat.Try / 2) / (2 * ref::PI);
    }
    const double tracked_x = sign_x * (q[0][0] - q[1][0]) / (2 * rc.delta);
    const double tracked_y = sign_y * (q[0][1] - q[1][1]) / (2 * rc.delta);
    std::printf("[ tracked  ] %s: dQx/ddelta = %.7f, dQy/ddelta = %.7f at delta %g\n", rc.name, tracked_x,
                tracked_y, rc.delta);
    EXPECT_NEAR(tracked_x, 1.0, rc.tracked_tolerance);
    EXPECT_NEAR(tracked_y, 2.0, 2 * rc.tracked_tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Rings, CorrectedRing,
    ::testing::Values(
        // Thin SF / SD next to the quadrupoles of the FODO cell (chromaticity per cell).
        RingCase{"fodo_thin", [] { return fodo_line({.k2f = 1.0, .k2d = -1.0}); }, 10, false, 1e-10, 1e-3,
                 2e-4},
        // Thick SF (0.2 m) / SD (0.1 m) of the whole 16-cell DBA ring, unsliced and in three slices.
        RingCase{"dba_thick", [] { return dba_line({.ncopies = 16}); }, 1, false, 1e-8, 2e-4, 1e-2},
        RingCase{"dba_thick_sliced", [] { return dba_line({.nslice = 3, .ncopies = 16}); }, 1, true, 1e-8,
                 2e-4, 1e-2}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
