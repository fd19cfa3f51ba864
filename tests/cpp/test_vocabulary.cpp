/*
 * Checks the four field-name tables that map enumerator values to names (keyword, optics, location
 * and global). A parameterised suite checks each table's size, dense keys and out-of-range
 * lookups. Further tests check that names stay distinct across all tables regardless of case, pin
 * chosen enumerators to their rows and spellings, and read one table from several threads at once.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vocabulary/field_names.hpp"

using namespace zolvex;

namespace {

struct TableCase {
    const char* label;
    const FieldTable* table;
    int size;
};

class FieldTableTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(FieldTableTest, DenseKeysAndOutOfRange) {
    const auto& c = GetParam();
    ASSERT_EQ(static_cast<int>(c.table->size()), c.size);
    // The range-for must yield keys 0, 1, 2, ... in order, so any gap, repeat or reordering fails
    // here.
    int expected = 0;
    for (const auto& [key, name] : *c.table) {
        EXPECT_EQ(key, expected++);
        EXPECT_FALSE(name.empty());
    }
    // Both one past the last key and -1 must throw, so at() checks the bounds on each side.
    EXPECT_THROW(c.table->at(c.size), std::out_of_range);
    EXPECT_THROW(c.table->at(-1), std::out_of_range);
}

INSTANTIATE_TEST_SUITE_P(AllTables, FieldTableTest,
                         ::testing::Values(TableCase{"KWD", &KWD_NAMES, KWD_COUNT}, TableCase{"TWS", &TWS_NAMES, 44},
                                           TableCase{"LOC", &LOC_NAMES, 73}, TableCase{"GLB", &GLB_NAMES, 86}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(FieldTables, NamesDistinctInCapitals) {
    std::set<std::string> seen;
    for (const FieldTable* t : {&KWD_NAMES, &TWS_NAMES, &LOC_NAMES, &GLB_NAMES})
        for (const auto& [key, name] : *t) {
            std::string upper;
            // Names are compared in upper case, so "betax" and "BETAX" count as a clash even when
            // they sit in different tables.
            for (char ch : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            EXPECT_TRUE(seen.insert(upper).second) << name;
        }
    // The other three tables hold 44 + 73 + 86 = 203 names, so 230 distinct names holds only when
    // KWD_COUNT is 27.
    EXPECT_EQ(seen.size(), 230u);
}

struct EnumCase {
    int value;
    int expected;
    const FieldTable* table;
    const char* name;
};

TEST(FieldTables, EnumeratorsMatchRows) {
    const EnumCase cases[] = {
        {L, 0, &KWD_NAMES, "l"},         {VOLT, 24, &KWD_NAMES, "VOLT"},      {PHI, 26, &KWD_NAMES, "PHI"},
        {BETAX, 1, &TWS_NAMES, "betax"}, {GAMMAY, 6, &TWS_NAMES, "gammay"},   {NUX, 11, &TWS_NAMES, "nux"},
        {NUY, 12, &TWS_NAMES, "nuy"},    {H0, 18, &TWS_NAMES, "H0"},          {CHROMX, 21, &TWS_NAMES, "chromx"},
        {LH00400, 43, &TWS_NAMES, "lh00400"}, {R16, 5, &LOC_NAMES, "R16"},    {CODX, 36, &LOC_NAMES, "CODx"},
        {CODDP, 41, &LOC_NAMES, "CODdp"}, {S, 44, &LOC_NAMES, "s"},           {AX, 57, &LOC_NAMES, "Ax"},
        {WY2, 72, &LOC_NAMES, "Wy2"},    {RI3A, 11, &GLB_NAMES, "RI3a"},      {QX, 25, &GLB_NAMES, "Qx"},
        {H10110, 41, &GLB_NAMES, "H10110"}, {H10200, 43, &GLB_NAMES, "H10200"}, {H10002, 46, &GLB_NAMES, "H10002"},
        {MIN_DP, 83, &GLB_NAMES, "min_dp"}, {MAX_DP, 84, &GLB_NAMES, "max_dp"}, {INV_TAU, 85, &GLB_NAMES, "inv_tau"},
        {TOTAL_K2L, 6, &GLB_NAMES, "total_K2L"}, {NATURE_CHROMX, 4, &GLB_NAMES, "nature_chromx"},
        {DA_SIGMA, 62, &GLB_NAMES, "DA_SIGMA"}, {OFF_DA, 63, &GLB_NAMES, "off_DA"}, {E_SPREAD, 20, &GLB_NAMES, "e_spread"},
    };
    for (const auto& c : cases) {
        // The enumerator's value and the spelling at that row are both checked, and the spelling
        // match is case-sensitive.
        EXPECT_EQ(c.value, c.expected) << c.name;
        EXPECT_EQ(c.table->at(c.value), c.name);
    }
}

TEST(FieldTables, ConcurrentReads) {
    std::vector<std::thread> threads;
    std::vector<std::size_t> lengths(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int rep = 0; rep < 1000; ++rep)
                for (int i = 0; i < 86; ++i) lengths[t] += GLB_NAMES.at(i).size();
        });
    for (auto& th : threads) th.join();
    for (auto n : lengths) EXPECT_EQ(n, lengths[0]);
}

} // namespace
