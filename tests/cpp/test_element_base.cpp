// The element base class: fresh state, the read-only parameter look-up, the by-kind clone, copy
// assignment, and the two forms of multiply_Matrix.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <typeinfo>

#include "elem_checks.hpp"
#include "elements/dipole.hpp"
#include "elements/drift.hpp"
#include "elements/exact_drift.hpp"
#include "elements/marker.hpp"
#include "elements/octupole.hpp"
#include "elements/quadrupole.hpp"
#include "elements/sextupole.hpp"
#include "elements/tuning.hpp"

namespace zolvex {
namespace {

using namespace testing;

// Runs each element kind through the same checks through a factory that builds a fresh element
// named "E", so a parameterised suite can cover every kind at once; the other tests cover cloning
// by kind, copy assignment and which entries of the 6x6 matrix each multiply_Matrix form reads.
// KindCase pairs the kind number the element must report with that factory.
struct KindCase {
    const char* name;
    int kind;
    std::function<std::unique_ptr<CppElement>()> make;
};

template <class T> KindCase kind_case(const char* name, int kind) {
    // The lambda captures nothing and builds a new T on each call, so every test owns its own
    // element and no state passes between tests.
    return {name, kind, [] { return std::unique_ptr<CppElement>(new T("E")); }};
}

const KindCase KIND_CASES[] = {
    kind_case<CppMarker>("marker", MARKER),          kind_case<CppDrift>("drift", DRIFT),
    kind_case<CppDipole>("dipole", DIPOLE),          kind_case<CppQuadrupole>("quadrupole", QUADRUPOLE),
    kind_case<CppSextupole>("sextupole", SEXTUPOLE), kind_case<CppOctupole>("octupole", OCTUPOLE),
    kind_case<CppTuning>("tuning", TUNING),          kind_case<CppExactDrift>("exact_drift", EXACTDRIFT),
};

class EveryKind : public ::testing::TestWithParam<KindCase> {};

// Each instance is named after its case's name string, so a failure names the element kind rather
// than an index.
INSTANTIATE_TEST_SUITE_P(Kinds, EveryKind, ::testing::ValuesIn(KIND_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(EveryKind, FreshElementHasOneSliceIdentityMatrixAndNoParameters) {
    const auto e = GetParam().make();
    EXPECT_EQ(e->kind, GetParam().kind);
    EXPECT_EQ(e->nslice, 1u);
    EXPECT_EQ(e->name, "E");
    EXPECT_TRUE(e->positions.empty());
    EXPECT_TRUE(e->param_keys.empty());
    EXPECT_EQ(as_mat6(e->R), Mat6::Identity());
    EXPECT_FALSE(e->slice_matrices);
    // Reading a parameter that was never set must give 0.0, and the next line checks that this
    // read added no entry to params.
    EXPECT_EQ(e->param(K1), 0.0);
    EXPECT_TRUE(e->params.empty()); // the read did not insert the key
}

TEST_P(EveryKind, CloneHasTheSameClassAndValuesButNoPositions) {
    auto e = GetParam().make();
    e->name = "QF1";
    e->nslice = 3;
    e->positions = {4, 9, 17};
    e->param_keys = {L, K1};
    e->params[L] = 0.25;
    e->params[K1] = -1.5;
    for (int i = 0; i < 36; ++i)
        e->R[i] = 0.1 * i;

    // The clone is wrapped in a unique_ptr, so the test owns it and frees it at the end of the
    // scope.
    const std::unique_ptr<CppElement> c(clone_element(e.get()));
    ASSERT_TRUE(c);
    EXPECT_EQ(typeid(*c), typeid(*e));
    EXPECT_EQ(c->kind, GetParam().kind);
    EXPECT_EQ(c->name, "QF1");
    EXPECT_EQ(c->nslice, 3u);
    EXPECT_EQ(c->param_keys, e->param_keys);
    EXPECT_EQ(c->params, e->params);
    EXPECT_EQ(as_mat6(c->R), as_mat6(e->R));
    // Positions are expected not to carry over to the clone, unlike every other field set above.
    EXPECT_TRUE(c->positions.empty());
}

TEST(Clone, UnknownKindOrNullGivesNoCopy) {
    // The test expects none of these kind numbers to give a copy, even though the object is a real
    // marker; clone_element is expected to go by the kind field alone.
    for (int kind : {-1, 3, 5, 15, 17}) {
        CppMarker m("M");
        m.kind = kind;
        EXPECT_EQ(clone_element(&m), nullptr) << kind;
    }
    EXPECT_EQ(clone_element(nullptr), nullptr);
}

TEST(Clone, DipoleReverseMatrixIsAnIndependentCopy) {
    CppDipole b("B");
    b.params[L] = 1.5, b.params[ANGLE] = 0.2, b.params[E1] = 0.4, b.params[E2] = 0.7;
    StatRecord stat = zero_stat();
    const double orbit[6] = {};
    // Tracking with edge angles is what this test relies on to fill M66INV, which the next
    // assertion checks before cloning.
    b.update_Matrix(true, orbit, &stat);
    ASSERT_TRUE(b.has_M66INV);

    std::unique_ptr<CppElement> c(clone_element(&b));
    auto* cb = dynamic_cast<CppDipole*>(c.get());
    ASSERT_NE(cb, nullptr);
    ASSERT_TRUE(cb->has_M66INV);
    // A distinct buffer with equal contents; the write to the copy below then shows that the
    // original does not share it.
    ASSERT_NE(cb->M66INV.get(), b.M66INV.get());
    EXPECT_EQ(as_mat6(cb->M66INV.get()), as_mat6(b.M66INV.get()));
    const double before = b.M66INV[0];
    cb->M66INV[0] += 1.0;
    EXPECT_EQ(b.M66INV[0], before);
}

TEST(Clone, SextupoleSliceMatricesSurviveTheCloneAndItsDeletion) {
    CppSextupole s("S");
    s.nslice = 2;
    s.slice_matrices = std::make_unique<double[]>(2 * 36);
    for (int i = 0; i < 72; ++i)
        s.slice_matrices[i] = i;
    {
        std::unique_ptr<CppElement> c(clone_element(&s));
        ASSERT_TRUE(c->slice_matrices);
        EXPECT_NE(c->slice_matrices.get(), s.slice_matrices.get());
        EXPECT_EQ(c->slice_matrices[71], 71.0);
    }
    EXPECT_EQ(s.slice_matrices[71], 71.0);
}

// Copy assignment takes the source's identity, parameters and matrix; the target keeps its positions and
// its reversed matrix, and drops its slice matrices.
TEST(Assignment, KeepsTheTargetsPositionsAndReverseMatrix) {
    CppDipole target("B1");
    target.params[L] = 1.5, target.params[ANGLE] = 0.2, target.params[E1] = 0.4, target.params[E2] = 0.7;
    target.positions = {3, 8};
    StatRecord stat = zero_stat();
    const double orbit[6] = {};
    target.update_Matrix(true, orbit, &stat);
    ASSERT_TRUE(target.has_M66INV);
    // The buffer address and contents are saved first, so the checks after assignment can show
    // that the target kept the same M66INV storage, not just equal values.
    const double* storage = target.M66INV.get();
    const Mat6 reverse = as_mat6(storage);

    CppDipole source("B2");
    source.nslice = 5;
    source.param_keys = {L, ANGLE};
    source.params[L] = 2.0, source.params[ANGLE] = 0.1;
    source.positions = {1};
    for (int i = 0; i < 36; ++i)
        source.R[i] = -0.5 * i;

    target = source;
    EXPECT_EQ(target.name, "B2");
    EXPECT_EQ(target.nslice, 5u);
    EXPECT_EQ(target.param_keys, source.param_keys);
    EXPECT_EQ(target.params, source.params);
    EXPECT_EQ(as_mat6(target.R), as_mat6(source.R));
    EXPECT_EQ(target.positions, (std::vector<std::uint64_t>{3, 8}));
    EXPECT_TRUE(target.has_M66INV);
    EXPECT_EQ(target.M66INV.get(), storage);
    EXPECT_EQ(as_mat6(target.M66INV.get()), reverse);

    const CppDipole& alias = target;
    // Assigning through a const reference to the same object must leave name and parameters
    // unchanged.
    target = alias; // self-assignment keeps everything
    EXPECT_EQ(target.name, "B2");
    EXPECT_EQ(target.params, source.params);

    CppSextupole s1("S1"), s2("S2");
    // Only s1 has slice matrices; after s1 = s2 they are expected to be gone, though s2 had none
    // to copy.
    s1.slice_matrices = std::make_unique<double[]>(36);
    s1 = s2;
    EXPECT_FALSE(s1.slice_matrices);
    EXPECT_EQ(s1.name, "S2");
}

// A full matrix R with every entry set: the base form uses only the three 2x2 diagonal blocks, the bending
// magnet additionally R16, R26 and R51, R52 (and R56, R61, R62, R65); reversed picks M66INV.
TEST(MultiplyMatrix, EachFormUsesOnlyItsEntries) {
    Mat6 full;
    for (int i = 0; i < 36; ++i)
        full.data()[i] = 0.3 + 0.01 * i * (i % 5 - 2);
    Mat6 src;
    for (int i = 0; i < 36; ++i)
        src.data()[i] = std::sin(1.0 + i);

    // Keeps only the listed 1-based (row, column) entries and zeroes the rest, giving the matrix a
    // form is meant to use in effect.
    auto masked = [&](const Mat6& m, std::initializer_list<std::pair<int, int>> keep) {
        Mat6 out = Mat6::Zero();
        for (auto [i, j] : keep)
            out(i - 1, j - 1) = m(i - 1, j - 1);
        return out;
    };
    const std::initializer_list<std::pair<int, int>> blocks = {
        {1, 1}, {1, 2}, {2, 1}, {2, 2}, {3, 3}, {3, 4}, {4, 3}, {4, 4}, {5, 5}, {5, 6}, {6, 5}, {6, 6}};
    const std::initializer_list<std::pair<int, int>> bend = {{1, 1}, {1, 2}, {1, 6}, {2, 1}, {2, 2}, {2, 6},
                                                             {3, 3}, {3, 4}, {4, 3}, {4, 4}, {5, 1}, {5, 2},
                                                             {5, 5}, {5, 6}, {6, 1}, {6, 2}, {6, 5}, {6, 6}};

    std::unique_ptr<CppElement> base_forms[] = {
        std::make_unique<CppQuadrupole>("Q"), std::make_unique<CppDrift>("D"),
        std::make_unique<CppMarker>("M"), std::make_unique<CppExactDrift>("X")};
    for (auto& e : base_forms) {
        std::copy_n(full.data(), 36, e->R);
        for (bool reversed : {false, true}) {
            // Filling dst with -9 means any entry the multiply fails to write gives a mismatch.
            Mat6 dst = Mat6::Constant(-9.0);
            e->multiply_Matrix(src.data(), reversed, dst.data());
            // The same expected product is checked for both values of reversed, so the base form
            // must ignore the flag.
            EXPECT_LT((dst - masked(full, blocks) * src).cwiseAbs().maxCoeff(), 1e-14) << e->kind;
        }
    }

    CppDipole b("B");
    std::copy_n(full.data(), 36, b.R);
    Mat6 dst = Mat6::Constant(-9.0);
    b.multiply_Matrix(src.data(), true, dst.data()); // no M66INV: R is used either way
    EXPECT_LT((dst - masked(full, bend) * src).cwiseAbs().maxCoeff(), 1e-14);
    b.has_M66INV = true;
    b.M66INV = std::make_unique<double[]>(36);
    // Twice the transpose differs from R, so the result shows which of the two matrices the dipole
    // read.
    const Mat6 other = 2.0 * full.transpose();
    std::copy_n(other.data(), 36, b.M66INV.get());
    b.multiply_Matrix(src.data(), true, dst.data());
    EXPECT_LT((dst - masked(other, bend) * src).cwiseAbs().maxCoeff(), 1e-14);
    b.multiply_Matrix(src.data(), false, dst.data());
    // With M66INV present, the forward form must still use R.
    EXPECT_LT((dst - masked(full, bend) * src).cwiseAbs().maxCoeff(), 1e-14);
}

} // namespace
} // namespace zolvex
