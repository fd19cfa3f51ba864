// Line building of the native lattice: constructor, append, destructor, element copies by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "lattice_fixtures.hpp"

using namespace zolvex;
using namespace zolvex::testing;

namespace {

/// START + A, B, A with A a quadrupole and B a drift.
std::unique_ptr<CppCorvane> aba_line(bool expand) {
    StatOptions o;
    o.period = false;
    o.expand = expand;
    const ElementSpec a = quad_spec("A", 0.5, 1.2), b = drift_spec("B", 1.0);
    // The third entry places A again with its reversed flag set; with expand off both A placements
    // share one copy, with it on each gets its own, as the tests below check.
    return build_lattice("ABA", make_stat(o), {{a}, {b}, {a, true}});
}

/// The counts and links that append keeps, to compare before and after a refused append.
struct Snapshot {
    // Every field is a plain value or vector, so the defaulted == compares them member by member;
    // items holds pointers, so equality means the very same LineItem objects, not equal contents.
    std::uint64_t length, ncopies, totalslice, multipoleslice, cache_multipole, cache_sext;
    std::vector<int> links;
    std::vector<LineItem*> items;
    std::vector<std::uint64_t> positions;
    // Only the number of names in element_copies: a refused append that added a name shows here,
    // while an extra copy under an existing name is caught by the per-name checks in the tests.
    std::size_t names;
    bool operator==(const Snapshot&) const = default;
};
Snapshot snapshot(const CppCorvane& c) {
    return {c.length,
            c.ncopies,
            c.stat.totalslice,
            c.stat.multipoleslice,
            c.rdt_cache.multipole_slices,
            c.rdt_cache.sext_slices,
            c.linked_line,
            c.line_items,
            c.rdt_cache.multipole_positions,
            c.element_copies.size()};
}

} // namespace

// Without expand each name gets one shared copy that records every position it is placed at;
// ncopies counts START, A and B (3), while length counts only the three appended items.
TEST(LatticeBuild, SharedCopiesWithoutExpand) {
    auto c = aba_line(false);
    EXPECT_EQ(c->length, 3u);
    EXPECT_EQ(c->ncopies, 3u); // START, A, B
    ASSERT_EQ(c->element_copies.at("A").size(), 1u);
    const CppElement* a = c->element_copies.at("A").front();
    EXPECT_EQ(a->positions, (std::vector<std::uint64_t>{1, 3}));
    EXPECT_EQ(c->line_items[1]->element, a);
    EXPECT_EQ(c->line_items[3]->element, a);
    EXPECT_FALSE(c->line_items[1]->reversed);
    EXPECT_TRUE(c->line_items[3]->reversed);
    // Each entry holds the index that follows it and the last points back to 0, so the line closes
    // into a ring through START.
    EXPECT_EQ(c->linked_line, (std::vector<int>{1, 2, 3, 0}));
    // line_items holds length + 1 entries with START at index 0, and each item's index equals its
    // slot.
    for (std::uint64_t i = 0; i <= c->length; ++i)
        EXPECT_EQ(c->line_items[i]->index, i);
    EXPECT_EQ(c->line_items[0]->element->name, "START");
    EXPECT_EQ(c->line_items[0]->element->kind, MARKER);
}

// With expand each occurrence of A gets its own copy, stored in placement order, so ncopies rises
// from 3 to 4 while the linking is the same as without expand.
TEST(LatticeBuild, OneCopyPerOccurrenceWithExpand) {
    auto c = aba_line(true);
    EXPECT_EQ(c->ncopies, 4u);
    const auto& copies = c->element_copies.at("A");
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_NE(copies[0], copies[1]);
    EXPECT_EQ(copies[0]->positions, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(copies[1]->positions, (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(c->line_items[1]->element, copies[0]);
    EXPECT_EQ(c->line_items[3]->element, copies[1]);
    EXPECT_EQ(c->linked_line, (std::vector<int>{1, 2, 3, 0}));
}

TEST(LatticeBuild, ConstructorState) {
    StatRecord s = make_stat({});
    s.Trx = s.Try = 0.5;
    s.totalslice = 77;
    s.multipoleslice = 5;
    s.energy = 1.0;
    // The fourth argument sets room for that many items; line_items and linked_line are sized one
    // larger for START, and only slot 0 is filled at construction.
    CppCorvane c("L", 1, 2.5e9, 2, s);
    EXPECT_EQ(c.line_name, "L");
    EXPECT_EQ(c.length, 0u);
    EXPECT_EQ(c.ncopies, 1u);
    // The constructor sets Trx and Try to 10 whatever the record held (0.5 here), resets both
    // slice counts, and takes the energy from its argument rather than from the record.
    EXPECT_EQ(c.stat.Trx, 10.0);
    EXPECT_EQ(c.stat.Try, 10.0);
    EXPECT_EQ(c.stat.totalslice, 2u); // 1 + the start marker's slice
    EXPECT_EQ(c.stat.multipoleslice, 0u);
    EXPECT_EQ(c.stat.energy, 2.5e9);
    EXPECT_EQ(c.line_items.size(), 3u);
    EXPECT_EQ(c.linked_line.size(), 3u);
    EXPECT_NE(c.line_items[0], nullptr);
    EXPECT_EQ(c.line_items[1], nullptr);
    // START's location starts with 1.0 in AX and AY.
    EXPECT_EQ(c.line_items[0]->loc[AX], 1.0);
    EXPECT_EQ(c.line_items[0]->loc[AY], 1.0);
    EXPECT_TRUE(std::all_of(c.tws0, c.tws0 + TWS_COUNT, [](double v) { return v == 0.0; }));
    // Entries from index 3 upward all start at zero; the lower entries are left out of this check.
    for (int i = 3; i < GLB_COUNT; ++i)
        EXPECT_EQ(c.glb[i], 0.0) << GLB_NAMES.at(i);
    EXPECT_TRUE(c.expressions.entries.empty());
    EXPECT_FALSE(c.chrom_knobs.use_x);
}

TEST(LatticeBuild, ParticleSelectsTheRestEnergy) {
    struct Case {
        std::size_t particle;
        double mass;
    } cases[] = {{2, 938272029.0}, {1, 510998.9461}, {0, 510998.9461}, {7, 510998.9461}};
    for (const Case& k : cases) {
        CppCorvane c("P", k.particle, 1e9, 0, make_stat({}));
        EXPECT_EQ(c.glb[MASS0], k.mass) << k.particle;
        EXPECT_EQ(c.glb[ENERGY], 1e9);
        // GAMMA is the energy over the rest energy, e.g. 1e9 / 938272029 ≈ 1.0658 for particle 2,
        // checked on its own below.
        EXPECT_DOUBLE_EQ(c.glb[GAMMA], 1e9 / k.mass);
    }
    CppCorvane proton("P", 2, 1e9, 0, make_stat({}));
    EXPECT_NEAR(proton.glb[GAMMA], 1.0658, 5e-5);
}

TEST(LatticeBuild, SliceCountsAndMultipoleRegistration) {
    // Which kinds count as multipole items, with and without combineddipole.
    struct Case {
        ElementSpec spec;
        bool combined;
        bool multipole;
        bool sextupole;
    } cases[] = {
        {sext_spec("S", 0.2, 3.0, 4), false, true, true},
        {quad_spec("Q", 0.2, 1.0, 3), false, true, false},
        {oct_spec("O", 0.1, 10.0, 2), false, true, false},
        {exact_drift_spec("X", 1.0, 5), false, true, false},
        {drift_spec("D", 1.0), true, false, false},
        {bend_spec("B", 1.0, 0.1, 0.0, 0.0, 0.0, 6), false, false, false},
        {bend_spec("B", 1.0, 0.1, 0.0, 0.0, 0.0, 6), true, true, false},
        {marker_spec("M"), true, false, false},
        {tuning_spec("T", 1.0, 0.25, 0.25), true, false, false},
    };
    for (const Case& k : cases) {
        StatOptions o;
        o.combineddipole = k.combined;
        // M0 takes index 1, so the element under test always lands at index 2.
        auto c = build_lattice("C", make_stat(o), {{marker_spec("M0")}, {k.spec}});
        const std::uint64_t n = k.spec.nslice;
        SCOPED_TRACE(k.spec.name + (k.combined ? " combined" : ""));
        EXPECT_EQ(c->stat.totalslice, 3 + n); // 1 + START + M0 + the element
        // Each placement gets an optics table with one row per slice of its element.
        EXPECT_EQ(c->line_items[2]->tws.rows, int(n));
        // Sextupole, quadrupole, octupole and exact drift count as multipole items with or without
        // combineddipole; the bend counts only with it set; the plain drift, marker and tuning
        // element do not count even with it set.
        EXPECT_EQ(c->stat.multipoleslice, k.multipole ? n : 0);
        EXPECT_EQ(c->rdt_cache.multipole_slices, c->stat.multipoleslice);
        // Only the sextupole adds to sext_slices; every other kind leaves it at zero.
        EXPECT_EQ(c->rdt_cache.sext_slices, k.sextupole ? n : 0);
        EXPECT_EQ(c->rdt_cache.multipole_positions,
                  k.multipole ? std::vector<std::uint64_t>{2} : std::vector<std::uint64_t>{});
    }
}

// combineddipole is read when each append runs: the first bend is placed with it off and is not
// registered, the second at index 2 is; totalslice counts both, 2 at construction + 2 + 2 = 6.
TEST(LatticeBuild, CombinedDipoleIsReadAtAppendTime) {
    auto bend = make_element(bend_spec("B", 1.0, 0.1, 0.0, 0.0, 0.0, 2));
    CppCorvane c("C", 1, 3e9, 2, make_stat({}));
    c.append(bend.get(), false);
    c.stat.combineddipole = true;
    c.append(bend.get(), false);
    EXPECT_EQ(c.stat.multipoleslice, 2u);
    EXPECT_EQ(c.rdt_cache.multipole_positions, (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(c.stat.totalslice, 6u);
}

TEST(LatticeBuild, OverflowAppendPrintsAndChangesNothing) {
    // build_lattice fills every item slot of the ABA line, so the next append has no room left.
    auto c = aba_line(false);
    const Snapshot before = snapshot(*c);
    auto extra = make_element(sext_spec("S", 0.2, 1.0, 4));
    ::testing::internal::CaptureStdout();
    // A full line is refused with a message on stdout and a return of 0, not an exception.
    EXPECT_EQ(c->append(extra.get(), false), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "CppCorvane::append: Input components are more than expected!\n");
    // The snapshot proves no count, link, cache entry or name changed.
    EXPECT_EQ(snapshot(*c), before);
    EXPECT_EQ(c->element_copies.count("S"), 0u);
}

TEST(LatticeBuild, ElementOfUnknownKindIsRefused) {
    // A new name and a name already placed, with and without expand: no position, count or copy changes.
    for (bool expand : {false, true}) {
        for (const char* name : {"NEW", "M"}) {
            StatOptions o;
            o.expand = expand;
            CppCorvane c("C", 1, 3e9, 3, make_stat(o));
            CppMarker m("M");
            c.append(&m, false);
            const Snapshot before = snapshot(c);
            CppMarker odd(name);
            // Setting kind to 3 makes append throw invalid_argument; the throw has to come before
            // any bookkeeping, both for a new name and for M, which already has a copy.
            odd.kind = 3;
            EXPECT_THROW(c.append(&odd, false), std::invalid_argument) << name << expand;
            EXPECT_EQ(snapshot(c), before);
            EXPECT_EQ(c.element_copies.at("M").size(), 1u);
            EXPECT_EQ(c.element_copies.at("M").front()->positions, (std::vector<std::uint64_t>{1}));
            // The line can still be completed afterwards.
            c.append(&m, false);
            EXPECT_EQ(c.length, 2u);
        }
    }
}

TEST(LatticeBuild, SliceCountOutsideOneToTheBoundIsRefused) {
    // Each slice of a placement holds an optics row: a count of 2^31 - 1 would ask for some 750 GB.
    for (std::uint64_t nslice : {std::uint64_t{0}, MAX_NSLICE + 1, std::uint64_t{0x7fffffff}}) {
        CppCorvane c("C", 1, 3e9, 2, make_stat({}));
        const Snapshot before = snapshot(c);
        auto s = make_element(sext_spec("S", 0.2, 1.0, nslice));
        EXPECT_THROW(c.append(s.get(), false), std::invalid_argument) << nslice;
        EXPECT_EQ(snapshot(c), before);
        EXPECT_EQ(c.element_copies.count("S"), 0u);
    }
    // Room for one item is enough to place the single sextupole with exactly MAX_NSLICE slices.
    CppCorvane c("C", 1, 3e9, 1, make_stat({}));
    auto s = make_element(sext_spec("S", 0.2, 1.0, MAX_NSLICE));
    const std::uint64_t slices = c.stat.totalslice;
    c.append(s.get(), false);
    EXPECT_EQ(c.line_items[1]->tws.rows, static_cast<int>(MAX_NSLICE));
    // The accepted count goes straight into totalslice and sets the number of optics rows.
    EXPECT_EQ(c.stat.totalslice, slices + MAX_NSLICE);
}

// append places a copy of the element: later changes to q do not reach the placed element, and
// positions are recorded on that copy, not on q.
TEST(LatticeBuild, CallerKeepsTheElement) {
    auto q = make_element(quad_spec("Q", 0.5, 1.0));
    CppCorvane c("C", 1, 3e9, 1, make_stat({}));
    c.append(q.get(), false);
    q->params[K1] = 9.0;
    EXPECT_EQ(c.line_items[1]->element->param(K1), 1.0);
    EXPECT_NE(c.line_items[1]->element, q.get());
    EXPECT_TRUE(q->positions.empty());
}

// Resetting the unique_ptr runs the destructor; with printout set it prints one line naming the
// lattice, otherwise nothing.
TEST(LatticeBuild, DestructorPrintsOnceWithPrintout) {
    for (bool printout : {true, false}) {
        StatOptions o;
        o.printout = printout;
        auto c = build_lattice("RING1", make_stat(o), {{drift_spec("D", 1.0)}, {quad_spec("Q", 0.1, 1.0)}});
        ::testing::internal::CaptureStdout();
        c.reset();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  printout ? "CppCorvane::~CppCorvane: RING1 deallocated!\n" : "");
    }
}

// copy_element_by_name looks the target's name up in element_copies; a known name copies params,
// param_keys and R from the lattice's first copy into the target, but the target keeps its own
// positions.
TEST(LatticeBuild, CopyElementByName) {
    auto c = aba_line(false);
    c->element_copies.at("A").front()->params[K1] = 2.5;
    c->element_copies.at("A").front()->R[1] = 0.75;

    CppQuadrupole unknown("Z");
    unknown.params[K1] = 1.0;
    // An unknown name returns -1 and leaves the target untouched, down to its single parameter.
    EXPECT_EQ(c->copy_element_by_name(&unknown), -1);
    EXPECT_EQ(unknown.param(K1), 1.0);
    EXPECT_EQ(unknown.params.size(), 1u);

    CppQuadrupole target("A");
    target.positions = {7, 9};
    EXPECT_EQ(c->copy_element_by_name(&target), 0);
    EXPECT_EQ(target.param(K1), 2.5);
    // L comes from the lattice copy built with length 0.5, even though the target never set it.
    EXPECT_EQ(target.param(L), 0.5);
    EXPECT_EQ(target.R[1], 0.75);
    EXPECT_EQ(target.param_keys, c->element_copies.at("A").front()->param_keys);
    EXPECT_EQ(target.positions, (std::vector<std::uint64_t>{7, 9}));
    // The lattice's copy keeps its own positions.
    EXPECT_EQ(c->element_copies.at("A").front()->positions, (std::vector<std::uint64_t>{1, 3}));
}

// With expand the name has two copies, and the first in placement order is the source.
TEST(LatticeBuild, CopyElementByNameTakesTheFirstOfExpandedCopies) {
    auto c = aba_line(true);
    c->element_copies.at("A")[0]->params[K1] = 1.0;
    c->element_copies.at("A")[1]->params[K1] = 2.0;
    CppQuadrupole target("A");
    EXPECT_EQ(c->copy_element_by_name(&target), 0);
    EXPECT_EQ(target.param(K1), 1.0);
}
