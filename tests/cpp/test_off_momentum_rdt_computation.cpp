// Off-momentum driving terms: the 78 names and their order, repeated calls, failed offsets, the final
// load of the on-momentum set, the dispatch switched off, the continuity at a vanishing offset, the
// comparison with a calculation at dp0 = +-offset, and an engine exception.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "lattice_fixtures.hpp"

using namespace zolvex;
using namespace zolvex::testing;

namespace {

constexpr int FIRST = H10010, LAST = H00400, COUNT = LAST - FIRST + 1;

/// Ten FODO cells with weak thin sextupoles in one line (nperiods 1, so every engine order runs).
LineSpec sextupole_ring() {
    LineSpec line;
    const LineSpec cell = fodo_line({.k2f = 0.12, .k2d = -0.2});
    for (int i = 0; i < 10; ++i)
        line.insert(line.end(), cell.begin(), cell.end());
    return line;
}

std::unique_ptr<CppCorvane> ring(double dp0 = 0.0, bool rdts = true) {
    auto c = build_lattice("RING", make_stat({.nperiods = 1, .dp0 = dp0, .computedrivingterms = rdts}),
                           sextupole_ring());
    ::testing::internal::CaptureStdout(); // the cache-sizing lines of the first calculation
    c->calculate();
    ::testing::internal::GetCapturedStdout();
    return c;
}

double stored(const CppCorvane& c, const std::string& name) {
    auto found = c.expressions.entries.find(name);
    if (found == c.expressions.entries.end())
        throw std::out_of_range("no entry " + name);
    auto* node = dynamic_cast<Identity*>(found->second);
    EXPECT_NE(node, nullptr);
    EXPECT_EQ(node->value, node->child->value) << name << ": node evaluated";
    return node->child->value;
}

std::vector<double> glb_rdts(const CppCorvane& c) {
    return std::vector<double>(c.glb + FIRST, c.glb + LAST + 1);
}

} // namespace

TEST(OffMomentumRDTs, NamesOrderValuesAndFinalLoad) {
    auto c = ring();
    c->stat.off_rdts_observer = 0.01;
    const std::vector<double> on = glb_rdts(*c);
    ASSERT_LT(on[H21000 - FIRST], 1e10);
    const std::size_t before = c->expressions.id_names.size();
    ASSERT_EQ(c->compute_off_momentum_RDTs(), 0);

    const auto& names = c->expressions.id_names;
    ASSERT_EQ(names.size(), before + 3 * COUNT);
    const char* suffixes[3] = {"@0", "@m01", "@p01"};
    for (int set = 0; set < 3; ++set)
        for (int i = FIRST; i <= LAST; ++i)
            EXPECT_EQ(names[before + set * COUNT + (i - FIRST)], GLB_NAMES.at(i) + suffixes[set]);

    // On momentum: the values of the last calculation, and glb holds them again after the call.
    for (int i = FIRST; i <= LAST; ++i) {
        EXPECT_EQ(stored(*c, GLB_NAMES.at(i) + "@0"), on[i - FIRST]) << GLB_NAMES.at(i);
        EXPECT_EQ(c->glb[i], on[i - FIRST]) << GLB_NAMES.at(i);
    }
    // Off momentum: computed (the sextupoles see the dispersive orbit), different on each side.
    for (int i : {H21000, H10110, H10020, H11001, H00111, DNUX_DJY}) {
        const double m = stored(*c, GLB_NAMES.at(i) + "@m01"), p = stored(*c, GLB_NAMES.at(i) + "@p01");
        EXPECT_TRUE(std::isfinite(m) && std::isfinite(p)) << GLB_NAMES.at(i);
        EXPECT_LT(std::abs(m), 1e10);
        EXPECT_NE(m, p) << GLB_NAMES.at(i);
        EXPECT_NE(m, on[i - FIRST]) << GLB_NAMES.at(i);
    }

    // A second call creates no names; it replaces the values (here after a sextupole change).
    const double h21_p = stored(*c, "H21000@p01");
    c->element_copies.at("SF").front()->params[K2] = 0.2;
    ::testing::internal::CaptureStdout();
    c->calculate();
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(c->compute_off_momentum_RDTs(), 0);
    EXPECT_EQ(names.size(), before + 3 * COUNT);
    EXPECT_NE(stored(*c, "H21000@p01"), h21_p);
    EXPECT_EQ(stored(*c, "H21000@0"), c->glb[H21000]);
}

TEST(OffMomentumRDTs, FailedOffsetStores1e10) {
    // delta = -1 leaves no longitudinal momentum: the closed-orbit search fails on that side.
    auto c = ring();
    c->stat.off_rdts_observer = 1.0;
    const std::vector<double> on = glb_rdts(*c);
    ASSERT_EQ(c->compute_off_momentum_RDTs(), 0);
    for (int i = FIRST; i <= LAST; ++i) {
        EXPECT_EQ(stored(*c, GLB_NAMES.at(i) + "@m"), INVALID_VALUE) << GLB_NAMES.at(i);
        EXPECT_EQ(c->glb[i], on[i - FIRST]) << "restored by the final load";
    }
    // An offset at which the ring is unstable (the decoupling fails) is no error either; the other side
    // is computed.
    auto u = build_lattice("RING", make_stat({.nperiods = 1, .computedrivingterms = true}), [] {
        LineSpec line;
        const LineSpec cell = fodo_line({.k2f = 2.0, .k2d = -3.0});
        for (int i = 0; i < 10; ++i)
            line.insert(line.end(), cell.begin(), cell.end());
        return line;
    }());
    ::testing::internal::CaptureStdout();
    u->calculate();
    ::testing::internal::GetCapturedStdout();
    u->stat.off_rdts_observer = 0.01;
    double row[TWS_COUNT];
    ASSERT_EQ(u->compute_off_momentum_optics(row, -0.01, true), -2) << "fixture must be unstable at -0.01";
    u->twiss();
    ASSERT_EQ(u->compute_off_momentum_RDTs(), 0);
    for (int i = FIRST; i <= LAST; ++i)
        EXPECT_EQ(stored(*u, GLB_NAMES.at(i) + "@m01"), INVALID_VALUE);
    EXPECT_LT(stored(*u, "H21000@p01"), 1e10);
    EXPECT_LT(stored(*u, "H21000@0"), 1e10);
}

TEST(OffMomentumRDTs, InvalidOnMomentumSet) {
    // A last tune of 1e6 or more (or NaN) marks the on-momentum set as not valid.
    for (double nux : {1e6, std::nan("")}) {
        auto c = ring();
        c->stat.off_rdts_observer = 0.01;
        c->line_items[c->length]->tws[-1][NUX] = nux;
        c->compute_off_momentum_RDTs();
        EXPECT_EQ(stored(*c, "H21000@0"), INVALID_VALUE);
        EXPECT_EQ(c->glb[H21000], INVALID_VALUE) << "the load puts the stored set back";
    }
}

TEST(OffMomentumRDTs, WithoutTheDispatchEveryOffsetStoresWhatGlbHeld) {
    auto c = ring(0.0, false);
    for (int i = FIRST; i <= LAST; ++i)
        c->glb[i] = 0.5 + i;
    c->stat.off_rdts_observer = 0.01;
    c->compute_off_momentum_RDTs();
    for (const char* suffix : {"@0", "@m01", "@p01"})
        for (int i = FIRST; i <= LAST; ++i)
            EXPECT_EQ(stored(*c, GLB_NAMES.at(i) + suffix), 0.5 + i) << suffix << " " << GLB_NAMES.at(i);
}

TEST(OffMomentumRDTs, ReferenceMomentumNotZero) {
    auto c = ring(0.005);
    c->stat.off_rdts_observer = 0.01;
    const std::vector<double> on = glb_rdts(*c);
    c->compute_off_momentum_RDTs();
    const auto& names = c->expressions.id_names;
    ASSERT_EQ(names.size(), std::size_t(3 * COUNT));
    EXPECT_EQ(names[0], "H10010@p005");
    EXPECT_EQ(names[COUNT], "H10010@m005");
    EXPECT_EQ(names[2 * COUNT], "H10010@p015");
    for (int i = FIRST; i <= LAST; ++i)
        EXPECT_EQ(c->glb[i], on[i - FIRST]) << GLB_NAMES.at(i);
}

TEST(OffMomentumRDTs, VanishingOffsetReproducesTheOnMomentumTerms) {
    // The tracked off-momentum optics at +-1e-6 against the calculated on-momentum optics: the engines
    // see the same rows up to O(1e-6).
    auto c = ring();
    c->stat.off_rdts_observer = 1e-6;
    const std::vector<double> on = glb_rdts(*c);
    c->compute_off_momentum_RDTs();
    for (int i = FIRST; i <= LAST; ++i) {
        if (on[i - FIRST] >= 1e10 || on[i - FIRST] == 0.0)
            continue; // not computed by this engine, or zero
        for (const char* suffix : {"@m000", "@p000"})
            EXPECT_NEAR(stored(*c, GLB_NAMES.at(i) + suffix), on[i - FIRST], 1e-4 * std::abs(on[i - FIRST]))
                << GLB_NAMES.at(i) << suffix;
    }
}

TEST(OffMomentumRDTs, AgainstACalculationAtTheOffsetMomentum) {
    // A calculation at dp0 = +-0.01 propagates the element optics (angle normalisation, no sextupole
    // focusing from the orbit) from a periodic start of the tracked one-turn matrix; the off-momentum
    // terms use the tracked optics along the orbit, with the magnets rebuilt about it. The dominant
    // first-order terms agree to a few per cent; terms built from cancelling sums differ more.
    auto c = ring();
    c->stat.off_rdts_observer = 0.01;
    c->compute_off_momentum_RDTs();
    for (double dp : {-0.01, 0.01}) {
        auto d = ring(dp);
        const std::string suffix = rdt_momentum_suffix(dp);
        for (int i : {H21000, H10110, H10020, H10002}) {
            const double off = stored(*c, GLB_NAMES.at(i) + suffix), direct = d->glb[i];
            EXPECT_NEAR(off, direct, 0.03 * std::abs(direct)) << GLB_NAMES.at(i) << suffix;
        }
        for (int i : {H11001, H00111, DNUX_DJY})
            EXPECT_NEAR(stored(*c, GLB_NAMES.at(i) + suffix), d->glb[i], 0.15 * std::abs(d->glb[i]))
                << GLB_NAMES.at(i) << suffix;
    }
}

TEST(OffMomentumRDTs, EngineExceptionLeavesAtOnce) {
    // Four cells with nperiods = 4: the periodic engine refuses the higher orders. The calculation
    // runs the first order only; the off-momentum call asks for all.
    auto c = build_lattice("DBA4", make_stat({.nperiods = 4, .computedrivingterms = true}),
                           dba_line({.ncells = 16, .ncopies = 4}));
    c->stat.leaderordertermonly = true;
    ::testing::internal::CaptureStdout();
    c->calculate();
    ::testing::internal::GetCapturedStdout();
    c->stat.leaderordertermonly = false;
    c->stat.off_rdts_observer = 0.01;
    EXPECT_THROW(c->compute_off_momentum_RDTs(), std::runtime_error);
    EXPECT_NO_THROW(stored(*c, "H21000@0"));
    EXPECT_EQ(c->expressions.entries.count("H21000@m01"), 0u);
    EXPECT_EQ(c->expressions.entries.count("H21000@p01"), 0u);
}
