// The element factory of the sibling layer and the carried kinds that no lattice accepts.
#include <gtest/gtest.h>

#include <stdexcept>

#include "lattice_fixtures.hpp"
#include "siblings/native/carried_element.hpp"

using namespace zolvex;
using namespace zolvex::siblings;

// Each name and code pair from the table must give an element of that kind with one slice and no
// parameters, and its copy must keep the kind.
TEST(SiblingElements, FactoryMakesEveryKindWithItsCode) {
    for (const auto& [type_name, code] : element_type_codes()) {
        auto e = siblings::make_element(code, "E");
        ASSERT_NE(e, nullptr) << type_name;
        EXPECT_EQ(e->kind, code) << type_name;
        EXPECT_EQ(e->nslice, 1u);
        EXPECT_TRUE(e->params.empty());
        auto c = copy_element(*e);
        ASSERT_NE(c, nullptr) << type_name;
        EXPECT_EQ(c->kind, code);
    }
    // Codes 3 and -1 give no element: the factory returns null for them instead of throwing.
    EXPECT_EQ(siblings::make_element(3, "E"), nullptr);
    EXPECT_EQ(siblings::make_element(-1, "E"), nullptr);
}

TEST(SiblingElements, LatticeRefusesCarriedKindsAndStaysUnchanged) {
    for (int code : {GIRDER, RFCAVITY, WIGGLER}) {
        SCOPED_TRACE(code);
        EXPECT_FALSE(has_element_class(code));
        auto e = siblings::make_element(code, "X");
        // The length is set both as a value and in param_keys, so the copy below has a keyed
        // parameter to carry.
        e->params[L] = 1.0;
        e->param_keys.push_back(L);
        // clone_element turns the carried kinds down with null, while copy_element still copies
        // them with their parameters.
        EXPECT_EQ(clone_element(e.get()), nullptr);
        auto copy = copy_element(*e);
        EXPECT_EQ(copy->param(L), 1.0);
        CppCorvane lat("L", 1, 3e9, 2, zolvex::testing::make_stat({.period = false}));
        const auto slices = lat.stat.totalslice;
        // append throws before it changes the lattice, so its length, its slice total and its name
        // map all stay as they were.
        EXPECT_THROW(lat.append(e.get(), false), std::invalid_argument);
        EXPECT_EQ(lat.length, 0u);
        EXPECT_EQ(lat.stat.totalslice, slices);
        EXPECT_EQ(lat.element_copies.count("X"), 0u);
    }
}
