// Non-periodic driving-term engine: what it shares with the periodic engine (first order, the
// resonance terms of sextupole pairs, the octupole terms, the stops), what differs (the detuning of
// sextupole pairs as in the ring that the line closes with its mirror image), and the thin-element
// strengths it uses.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <stdexcept>
#include <string>

#include "driving_term_fixtures.hpp"

namespace {

using namespace zolvex;
using namespace zolvex::testing;

::testing::AssertionResult close_to(double a, double b, double tol) {
    if (std::abs(a - b) <= tol * std::max(1.0, std::abs(b)))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << a << " vs " << b << " (difference " << a - b << ")";
}

TEST(NonPeriodicEngine, OctupoleTermsAreThoseOfTheOtherEngines) {
    // b4L = 1 (thin, k3 = 6) at betax 2, betay 1, alone, N = 1: dnux/d(2Jx) = 3 b4L bx^2 / 16pi,
    // dnux/d(2Jy) = -3 b4L bx by / 8pi, dnuy/d(2Jy) = 3 b4L by^2 / 16pi in all three engines, the sign of
    // the tracked tune shift (test_driving_terms_detuning); the fourth-order resonance moduli are the
    // same in the three engines as well.
    for (Engine engine : {Engine::nonperiodic, Engine::fast, Engine::periodic}) {
        SCOPED_TRACE(engine_name(engine));
        HandLine h(2);
        const auto po = h.add(OCTUPOLE, "O", 0.0, 6.0);
        h.set_thin(po, {1.0, 2.0, 1.0, 0.0, 0.0, 0.0});
        h.close(0.31, 0.17);
        h.run(engine);
        EXPECT_NEAR(h.glb(DNUX_DJX), 0.238732414637843, 1e-15);
        EXPECT_NEAR(h.glb(DNUX_DJY), -0.238732414637843, 1e-15);
        EXPECT_NEAR(h.glb(DNUY_DJY), 0.05968310365946075, 1e-15);
        const std::pair<int, double> rdts[] = {{H31000, 0.25},   {H40000, 0.0625},   {H20110, 0.375},
                                               {H11200, 0.375},  {H20020, 0.1875},   {H20200, 0.1875},
                                               {H00310, 0.0625}, {H00400, 1.0 / 64}, {H21000, 0.0}};
        for (const auto& [slot, value] : rdts)
            EXPECT_NEAR(h.glb(slot), value, 1e-15) << GLB_NAMES.at(slot);
    }
}

TEST(NonPeriodicEngine, ThinMultipolesCarryTheirIntegratedStrength) {
    // A thin sextupole of integrated strength k2 kicks px by -k2 x^2 / 2 in a transfer line as in a
    // ring: b3L = k2 / 2 (and b4L = k3 / 6 for a thin octupole), the same strengths and first-order
    // results as the periodic engine; a thick one integrates k2 l / (2 nslice).
    HandLine h(5);
    const auto s1 = h.add(SEXTUPOLE, "ST", 0.0, 4.0, 2);  // slices 0, 1: b3L = 2 each
    const auto s2 = h.add(SEXTUPOLE, "SL", 0.2, 10.0, 4); // slices 2 ... 5: b3L = 0.25
    const auto po = h.add(OCTUPOLE, "OT", 0.0, 6.0);      // b4L = 1
    h.add(DRIFT, "D", 1.0);
    h.set_all(s1, {1.0, 4.0, 1.0, 0.3, 0.02, 0.01});
    h.set_all(s2, {2.0, 6.0, 2.0, 0.2, 0.05, 0.04});
    h.set(po, 0, {3.0, 2.0, 1.0, 0.0, 0.08, 0.06});
    h.close(0.31, 0.17);
    h.run(Engine::nonperiodic);
    const double b3[] = {2, 2, 0.25, 0.25, 0.25, 0.25};
    for (std::size_t n = 0; n < 6; ++n)
        EXPECT_DOUBLE_EQ(h.slice(n).b3L, b3[n]) << n;
    double nonperiodic[GLB_COUNT];
    std::copy_n(h.lat->glb, GLB_COUNT, nonperiodic);
    EXPECT_GT(nonperiodic[H21000], 1.0);
    EXPECT_GT(nonperiodic[H31000], 0.1);
    h.run(Engine::periodic);
    for (int slot = H10010; slot <= H10002; ++slot)
        EXPECT_EQ(nonperiodic[slot], h.glb(slot)) << GLB_NAMES.at(slot);
}

TEST(NonPeriodicEngine, SharesTheFirstOrderAndThePairResonancesOfThePeriodicEngine) {
    // The same calculated ring through both engines: the first-order results and the eight resonance
    // terms of the sextupole pairs are the same sums; the tune shifts are not.
    DbaOptions d;
    d.ncopies = 16;
    d.nslice = 2;
    d.stat.slice = true;
    d.stat.computedrivingterms = true;
    auto lat = make_dba_ring(d);
    stdout_of([&] { lat->calculate(); });
    double periodic[GLB_COUNT];
    std::copy_n(lat->glb, GLB_COUNT, periodic);
    call_engine(Engine::nonperiodic, *lat, 1);
    for (int slot = H10010; slot <= H00400; ++slot) {
        if (slot >= DNUX_DJX && slot <= H00220)
            continue;
        EXPECT_EQ(lat->glb[slot], periodic[slot]) << GLB_NAMES.at(slot);
    }
    EXPECT_GT(std::abs(lat->glb[DNUX_DJX] - periodic[DNUX_DJX]), 0.1 * std::abs(periodic[DNUX_DJX]));
    EXPECT_EQ(lat->glb[H22000], GLB_NOT_COMPUTED);
}

/// Half a mirror-symmetric FODO cell, from the centre of QF to the centre of QD, with thin sextupoles at
/// places that are not symmetric within the half.
LineSpec half_cell() {
    return {{quad_spec("QF", 0.1, 1.0)}, {sext_spec("S1", 0.0, 3.0)},
            {drift_spec("D1", 0.5)},     {bend_spec("B", 1.5, std::numbers::pi / 10)},
            {drift_spec("D2", 0.3)},     {sext_spec("S2", 0.0, -5.0)},
            {drift_spec("D3", 0.2)},     {sext_spec("S3", 0.0, -2.0)},
            {quad_spec("QD", 0.2, -1.0)}};
}

/// The ring of the half line followed by its mirror image (one period).
std::unique_ptr<CppCorvane> mirror_ring(const LineSpec& half) {
    LineSpec ring = half;
    ring.insert(ring.end(), half.rbegin(), half.rend());
    return build_lattice("MIRROR", make_stat({.computedrivingterms = true}), ring);
}

/// The line `line` with period unset, its start optics taken from position 0 of `ring`.
std::unique_ptr<CppCorvane> transfer_line(const LineSpec& line, const CppCorvane& ring) {
    auto lat = build_lattice("LINE", make_stat({.period = false, .computedrivingterms = true}), line);
    const double* r0 = ring.line_items[0]->tws[-1];
    set_start_optics(*lat, r0[BETAX], r0[ALPHAX], r0[BETAY], r0[ALPHAY], r0[ETAX], r0[ETAPX]);
    return lat;
}

TEST(NonPeriodicEngine, SextupoleDetuningIsThatOfTheLineClosedByItsMirrorImage) {
    // Pairs at phase distance |phi_A - phi_B| and |phi_A + phi_B| with the tunes doubled are the pairs of
    // the ring H + mirror(H): A with B, and A with the mirror of B at 2 mu - phi_B. The periodic engine on
    // that ring gives the same three tune shifts.
    const LineSpec half = half_cell();
    auto ring = mirror_ring(half);
    stdout_of([&] { ring->calculate(); });
    ASSERT_LT(std::abs(ring->stat.Trx), 2.0);
    ASSERT_NEAR(ring->line_items[0]->tws(-1, ALPHAX), 0.0, 1e-10); // a symmetry point
    auto line = transfer_line(half, *ring);
    const std::string out = stdout_of([&] {
        line->stat.printout = true;
        line->calculate();
        line->stat.printout = false;
    });
    EXPECT_NE(out.find("calculate: computmdrivingTerms_nonperiod: \n1\n"), std::string::npos) << out;
    ASSERT_NEAR(2 * line->glb[QX], ring->glb[QX], 1e-10);
    for (int slot : {DNUX_DJX, DNUX_DJY, DNUY_DJY}) {
        EXPECT_GT(std::abs(ring->glb[slot]), 1.0) << GLB_NAMES.at(slot);
        EXPECT_TRUE(close_to(line->glb[slot], ring->glb[slot], 1e-9)) << GLB_NAMES.at(slot);
    }
}

TEST(NonPeriodicEngine, CalculateWithPeriodUnsetGivesThePeriodicFirstOrder) {
    // A ring (the whole ring in the line, N = 1) calculated as periodic, and the same line with period
    // unset and the periodic start optics: the optics are the same, and so are the first-order terms
    // and the resonance terms of the pairs.
    struct Case {
        const char* name;
        LineSpec line;
        bool slice;
    };
    DbaOptions d;
    d.ncopies = 16;
    d.nslice = 2;
    FodoOptions f;
    f.ncells = 10;
    f.k2f = 3.0;
    f.k2d = -5.0;
    const Case cases[] = {{"DBA ring of 16 sliced cells", dba_line(d), true},
                          {"FODO cell with thin sextupoles", fodo_line(f), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ring = build_lattice("RING", make_stat({.slice = c.slice, .computedrivingterms = true}), c.line);
        stdout_of([&] { ring->calculate(); });
        ASSERT_LT(std::abs(ring->stat.Trx), 2.0);
        auto line = transfer_line(c.line, *ring);
        line->stat.slice = c.slice;
        stdout_of([&] { line->calculate(); });
        ASSERT_NEAR(line->glb[QX], ring->glb[QX], 1e-9);
        for (int slot = H10010; slot <= H00400; ++slot) {
            if (slot >= DNUX_DJX && slot <= H00220)
                continue;
            EXPECT_TRUE(close_to(line->glb[slot], ring->glb[slot], 1e-9)) << GLB_NAMES.at(slot);
        }
        EXPECT_GT(line->glb[H21000], 1e-3);
    }
}

TEST(NonPeriodicEngine, StopsAfterTheFirstOrderLikeThePeriodicEngine) {
    struct Case {
        bool leader;
        int nperiods;
        bool throws;
    };
    for (const Case& c : {Case{true, 3, false}, Case{false, 3, true}, Case{true, 1, false}}) {
        SCOPED_TRACE(std::to_string(c.nperiods) + (c.leader ? " periods, leader order only" : " periods"));
        StatRecord st = zero_stat();
        st.leaderordertermonly = c.leader;
        st.printout = true;
        HandLine h(3, st);
        const auto ps = h.add(SEXTUPOLE, "S", 0.0, 2.0);
        h.add(DRIFT, "D", 1.0);
        h.set(ps, 0, {1.0, 4.0, 1.0, 0.0, 0.0, 0.0});
        h.close(0.23, 0.37);
        std::string error;
        const std::string out = stdout_of([&] {
            try {
                h.run(Engine::nonperiodic, c.nperiods);
            } catch (const std::runtime_error& e) {
                error = e.what();
            }
        });
        h.lat->stat.printout = false;
        EXPECT_EQ(out, std::to_string(c.nperiods) + "\n");
        EXPECT_EQ(error, c.throws
                             ? "Computating of higher-order driving terms not available when n_periods!=1"
                             : "");
        EXPECT_NE(h.glb(H21000), GLB_NOT_COMPUTED);
        EXPECT_EQ(h.row(ps + 1, -1)[LH21000], h.glb(H21000)); // the forward copy ran before the stop
        for (int slot = DNUX_DJX; slot <= H00400; ++slot)
            EXPECT_EQ(h.glb(slot), GLB_NOT_COMPUTED) << GLB_NAMES.at(slot);
    }
}

} // namespace
