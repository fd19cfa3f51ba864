// Off-momentum driving-term variables: the momentum suffix of the names, storing one momentum's 26
// driving-term results as named constants of the expression table, and loading them back into glb.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/corvane.hpp"
#include "test_support.hpp"

namespace {

using namespace zolvex;
using zolvex::testing::zero_stat;

// The tests treat the driving terms as the contiguous glb slots FIRST through LAST inclusive, so
// each stored momentum yields COUNT names in glb order.
constexpr int FIRST = H10010, LAST = H00400, COUNT = LAST - FIRST + 1;

// One row of the suffix table: a momentum offset and the exact suffix string rdt_momentum_suffix
// must return for it.
struct SuffixCase {
    double dp;
    const char* suffix;
};

class MomentumSuffix : public ::testing::TestWithParam<SuffixCase> {};

TEST_P(MomentumSuffix, Examples) {
    const SuffixCase c = GetParam();
    EXPECT_EQ(rdt_momentum_suffix(c.dp), c.suffix) << "dp = " << c.dp;
}

// Edge inputs for the table: NaN is expected to name the on-momentum set like zero, while the
// infinities keep only their sign letter.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Table, MomentumSuffix,
    ::testing::Values(SuffixCase{1e-4, "@p0001"}, SuffixCase{5e-4, "@p0005"}, SuffixCase{0.001, "@p001"},
                      SuffixCase{0.005, "@p005"}, SuffixCase{0.01, "@p01"}, SuffixCase{-0.02, "@m02"},
                      SuffixCase{0.0123, "@p0123"}, SuffixCase{0.012, "@p012"}, SuffixCase{0.1, "@p1"},
                      SuffixCase{0.1203, "@p12"}, SuffixCase{5e-5, "@p000"}, SuffixCase{1.0, "@p"},
                      SuffixCase{0.0, "@0"}, SuffixCase{-0.0, "@0"}, SuffixCase{NaN, "@0"},
                      SuffixCase{-0.005, "@m005"}, SuffixCase{0.0101, "@p01"},
                      // more whole-step digits than the four decimal places: all six decimals
                      SuffixCase{10.0, "@p000000"},
                      // beyond the 32-bit step count and non-finite: bounded, no undefined conversion
                      SuffixCase{1e6, "@p0000"}, SuffixCase{INF, "@p"}, SuffixCase{-INF, "@m"}));

/// A lattice of the start marker only, with recognisable values in glb 35 ... 60.
std::unique_ptr<CppCorvane> lattice(double base, StatRecord stat = zero_stat()) {
    // Each driving-term slot gets base + 0.25 * i, so every stored value is distinct and
    // predictable; with base 0.5 the H10010 slot holds 9.25, as the printout test checks.
    auto lat = std::make_unique<CppCorvane>("rdt", 1, 3e9, 0, stat);
    for (int i = FIRST; i <= LAST; ++i)
        lat->glb[i] = base + 0.25 * i;
    return lat;
}

// Returns nullptr both for a missing name and for an entry that is not an Identity, so callers can
// assert on either failure with one check.
Identity* entry(CppCorvane& lat, const std::string& name) {
    auto found = lat.expressions.entries.find(name);
    return found == lat.expressions.entries.end() ? nullptr : dynamic_cast<Identity*>(found->second);
}

// The pre-existing "USER" name must keep index 0 and the new names follow it; id_count staying at
// 5 shows the store adds names without advancing that counter.
TEST(StoreOffMomentumRDTs, CreatesTheNamesOnceInGlbOrder) {
    auto lat = lattice(1.0);
    lat->expressions.id_names.push_back("USER");
    lat->expressions.id_count = 5;
    EXPECT_EQ(lat->store_off_momentum_RDTs(0.0, true), 0);

    const auto& names = lat->expressions.id_names;
    ASSERT_EQ(names.size(), 1u + COUNT);
    EXPECT_EQ(names[0], "USER");
    std::vector<Identity*> nodes;
    for (int i = FIRST; i <= LAST; ++i) {
        const std::string name = GLB_NAMES.at(i) + "@0";
        EXPECT_EQ(names[1 + i - FIRST], name);
        Identity* node = entry(*lat, name);
        ASSERT_NE(node, nullptr) << name;
        EXPECT_EQ(node->token_kind, TOKEN_IDENTIFIER);
        EXPECT_TRUE(node->is_variable);
        EXPECT_FALSE(node->folded);
        EXPECT_EQ(node->identifier, name);
        ASSERT_NE(dynamic_cast<Number*>(node->child), nullptr);
        EXPECT_EQ(node->child->token_kind, TOKEN_NUMBER);
        EXPECT_EQ(node->child->value, lat->glb[i]);
        EXPECT_EQ(node->value, lat->glb[i]);
        nodes.push_back(node);
    }
    EXPECT_EQ(names[1], "H10010@0");
    EXPECT_EQ(names.back(), "H00400@0");
    EXPECT_EQ(lat->expressions.id_count, 5u);

    // A second store: no new names, the same nodes, new values evaluated into the nodes.
    for (int i = FIRST; i <= LAST; ++i)
        lat->glb[i] = -3.0 - i;
    // The re-store must reuse the very same nodes (pointer equality below) and only rewrite their
    // child and cached values; entries stays COUNT because "USER" never had an entry.
    lat->store_off_momentum_RDTs(0.0, true);
    EXPECT_EQ(names.size(), 1u + COUNT);
    EXPECT_EQ(lat->expressions.entries.size(), std::size_t(COUNT));
    for (int i = FIRST; i <= LAST; ++i) {
        Identity* node = entry(*lat, GLB_NAMES.at(i) + "@0");
        EXPECT_EQ(node, nodes[i - FIRST]);
        EXPECT_EQ(node->child->value, -3.0 - i);
        EXPECT_EQ(node->value, -3.0 - i);
    }
}

// With the valid flag false the glb contents (base 2.0) are ignored and every name of that
// momentum holds the 1e10 marker.
TEST(StoreOffMomentumRDTs, InvalidSetStoresTheMarker) {
    auto lat = lattice(2.0);
    lat->store_off_momentum_RDTs(0.01, false);
    EXPECT_EQ(lat->expressions.id_names.front(), "H10010@p01");
    for (int i = FIRST; i <= LAST; ++i) {
        Identity* node = entry(*lat, GLB_NAMES.at(i) + "@p01");
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->value, 1e10);
        EXPECT_EQ(node->child->value, 1e10);
    }
    EXPECT_NE(entry(*lat, "H21000@p01"), nullptr);
}

// Three sets are stored under different momenta with different glb contents, then each load must
// bring back exactly its own set.
TEST(LoadOffMomentumRDTs, RestoresTheStoredMomentum) {
    auto lat = lattice(3.0);
    double stored[COUNT];
    std::copy_n(lat->glb + FIRST, COUNT, stored);
    lat->store_off_momentum_RDTs(0.005, true);
    for (int i = FIRST; i <= LAST; ++i)
        lat->glb[i] = 100.0 + i;
    lat->store_off_momentum_RDTs(-0.005, true);
    lat->store_off_momentum_RDTs(0.01, false);
    for (int i = FIRST; i <= LAST; ++i)
        lat->glb[i] = -1.0;
    // DA and D4QY lie outside FIRST..LAST; their values must survive a load, proving it writes
    // only the driving-term range.
    const double before61 = lat->glb[DA] = 4.5;
    const double before34 = lat->glb[D4QY] = 6.5;

    EXPECT_EQ(lat->load_off_momentum_RDTs(0.005), 0);
    for (int i = FIRST; i <= LAST; ++i)
        EXPECT_EQ(lat->glb[i], stored[i - FIRST]) << GLB_NAMES.at(i);
    EXPECT_EQ(lat->glb[DA], before61);
    EXPECT_EQ(lat->glb[D4QY], before34);

    lat->load_off_momentum_RDTs(-0.005);
    for (int i = FIRST; i <= LAST; ++i)
        EXPECT_EQ(lat->glb[i], 100.0 + i) << GLB_NAMES.at(i);
    // Loading a set stored as invalid copies the 1e10 marker into glb, it does not skip the slots.
    lat->load_off_momentum_RDTs(0.01);
    for (int i = FIRST; i <= LAST; ++i)
        EXPECT_EQ(lat->glb[i], 1e10) << GLB_NAMES.at(i);
}

// Loading a momentum that was never stored must leave glb untouched and must not create names or
// entries as a side effect.
TEST(LoadOffMomentumRDTs, NeverStoredNamesLeaveTheSlots) {
    auto lat = lattice(4.0);
    double before[COUNT];
    std::copy_n(lat->glb + FIRST, COUNT, before);
    lat->load_off_momentum_RDTs(0.02);
    for (int i = FIRST; i <= LAST; ++i)
        EXPECT_EQ(lat->glb[i], before[i - FIRST]);
    EXPECT_TRUE(lat->expressions.id_names.empty());
    EXPECT_TRUE(lat->expressions.entries.empty());
}

TEST(StoreOffMomentumRDTs, ReplacesAnEntryOfAnotherShape) {
    // Three irregular entries that an earlier parse could have left under the names: an identity over
    // an expression that is not a number (listed), a bare number (not listed), and a listed name
    // without an entry.
    auto lat = lattice(5.0);
    auto& table = lat->expressions;
    table.id_names = {"H21000@0", "FIRST_USER", "H30000@0"};
    // An Identity whose child is another Identity rather than a Number; after the store it must
    // sit over a Number with the glb value.
    table.entries["H21000@0"] = new Identity("H21000@0", new Identity("inner", 9.0), true);
    // A bare Number under an RDT name that is absent from id_names; the store must replace it with
    // an Identity and list the name exactly once.
    table.entries["H10110@0"] = new Number(8.0);
    lat->store_off_momentum_RDTs(0.0, true);

    // The count works out because "FIRST_USER" keeps its place at index 1 while the two listed RDT
    // names are reused, not appended again.
    EXPECT_EQ(table.id_names.size(), 1u + COUNT); // 24 new names after the three
    EXPECT_EQ(table.id_names[0], "H21000@0");     // kept its place, not listed twice
    EXPECT_EQ(table.id_names[2], "H30000@0");
    for (const char* name : {"H21000@0", "H30000@0", "H10110@0"})
        EXPECT_EQ(std::count(table.id_names.begin(), table.id_names.end(), name), 1) << name;
    for (auto [name, slot] :
         {std::pair{"H21000@0", H21000}, std::pair{"H10110@0", H10110}, std::pair{"H30000@0", H30000}}) {
        Identity* node = entry(*lat, name);
        ASSERT_NE(node, nullptr) << name;
        ASSERT_NE(dynamic_cast<Number*>(node->child), nullptr) << name;
        EXPECT_EQ(node->value, lat->glb[slot]) << name;
    }
}

TEST(OffMomentumRDTs, NamesFollowTheMomentaOfTheLattice) {
    // Built at dp0 = 0 with off_rdts_observer 0.01: "@0" valid, "@m01" and "@p01" not computed. Then
    // dp0 becomes 0.001: the lattice publishes what one built there does, "@p001", "@m009" and "@p01"
    // (0.011 rounds to it), not computed at these momenta yet; the old sets are gone, other named
    // expressions stay.
    StatRecord st = zero_stat();
    // A nonzero observer makes the lattice publish three momenta: dp0, dp0 - observer and dp0 +
    // observer.
    st.off_rdts_observer = 0.01;
    auto lat = lattice(1.0, st);
    auto& table = lat->expressions;
    table.id_names.push_back("AIM");
    table.entries["AIM"] = new Identity("AIM", 1.5);
    lat->store_off_momentum_RDTs(0.0, true);
    lat->store_off_momentum_RDTs(-0.01, false);
    lat->store_off_momentum_RDTs(0.01, false);

    lat->stat.dp0 = 0.001;
    // The arguments are the previous dp0 and observer; the new ones come from stat. With dp0 0.001
    // and observer 0.01 the sets become 0.001 "@p001", -0.009 "@m009" and 0.011 "@p01", appended
    // after AIM in that order.
    lat->follow_off_momentum_RDT_momenta(0.0, 0.01);
    std::vector<std::string> expected = {"AIM"};
    for (const char* suffix : {"@p001", "@m009", "@p01"})
        for (int i = FIRST; i <= LAST; ++i)
            expected.push_back(GLB_NAMES.at(i) + suffix);
    EXPECT_EQ(table.id_names, expected);
    EXPECT_EQ(table.entries.size(), expected.size());
    for (std::size_t k = 1; k < expected.size(); ++k) {
        Identity* node = entry(*lat, expected[k]);
        ASSERT_NE(node, nullptr) << expected[k];
        EXPECT_EQ(node->value, 1e10) << expected[k];
    }
    // Named expressions that are not driving-term sets, like AIM, keep their entry and value
    // through the rename.
    EXPECT_EQ(entry(*lat, "AIM")->value, 1.5);
    EXPECT_EQ(entry(*lat, "H21000@0"), nullptr);
    EXPECT_EQ(entry(*lat, "H21000@m01"), nullptr);

    // A new observer alone moves the two offsets: 0.001 -+ 0.004.
    lat->stat.off_rdts_observer = 0.004;
    // Old dp0 0.001 and old observer 0.01 are passed; the new observer gives offsets -0.003 and
    // 0.005, so the "@m009" set is removed and the total stays at three sets plus AIM.
    lat->follow_off_momentum_RDT_momenta(0.001, 0.01);
    EXPECT_EQ(table.entries.size(), 1u + 3 * COUNT);
    for (const double dp : {0.001, 0.001 - 0.004, 0.001 + 0.004})
        EXPECT_NE(entry(*lat, "H21000" + rdt_momentum_suffix(dp)), nullptr) << dp;
    EXPECT_EQ(entry(*lat, "H21000@m009"), nullptr);
}

// With printout set, both store and load print one "name : value" line per driving term in glb
// order, identical for the same set.
TEST(OffMomentumRDTs, PrintoutOneLinePerName) {
    StatRecord st = zero_stat();
    st.printout = true;
    auto lat = lattice(0.5, st);
    ::testing::internal::CaptureStdout();
    lat->store_off_momentum_RDTs(0.001, true);
    const std::string stored = ::testing::internal::GetCapturedStdout();
    for (int i = FIRST; i <= LAST; ++i)
        lat->glb[i] = 0.0;
    ::testing::internal::CaptureStdout();
    lat->load_off_momentum_RDTs(0.001);
    const std::string loaded = ::testing::internal::GetCapturedStdout();

    std::ostringstream expected;
    for (int i = FIRST; i <= LAST; ++i)
        expected << GLB_NAMES.at(i) << "@p001 : " << (0.5 + 0.25 * i) << "\n";
    EXPECT_EQ(stored, expected.str());
    EXPECT_EQ(loaded, expected.str());
    EXPECT_EQ(std::count(stored.begin(), stored.end(), '\n'), COUNT);
    EXPECT_EQ(stored.substr(0, stored.find('\n')), "H10010@p001 : 9.25");
    ::testing::internal::CaptureStdout(); // the destructor's line
    lat.reset();
    ::testing::internal::GetCapturedStdout();
}

} // namespace
