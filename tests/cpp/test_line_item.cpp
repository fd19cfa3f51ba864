// Placed element: slice fractions of the optics, running chromaticity, survey, the particle pass with
// its loss rules, and passes from many threads through shared items.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "alloc_probe.hpp"
#include "elements/dipole.hpp"
#include "elements/drift.hpp"
#include "elements/line_item.hpp"
#include "elements/marker.hpp"
#include "elements/octupole.hpp"
#include "elements/sextupole.hpp"
#include "elements/tuning.hpp"
#include "test_support.hpp"

namespace zolvex {
namespace {

using testing::zero_stat;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

/// Records what the placed element hands to its element: the fractions and input rows of the optics
/// calls and the number of particle passes; its pass moves x by `shift`.
class Recorder : public CppElement {
public:
    // kind is set to MARKER and nslice to the requested count, which LineItem reads when it sizes
    // its optics table.
    explicit Recorder(std::uint64_t n, double shift = 0.0) : CppElement("REC"), shift(shift) {
        kind = MARKER;
        nslice = n;
    }
    int propagate_Twiss(const double in[44], double frac, const StatRecord*, bool, double out[44],
                        double*) const override {
        fracs.push_back(frac);
        // Keeps the input pointer itself, so a test can check every slice was computed from the
        // same entrance row.
        inputs.push_back(in);
        // The fraction goes into COORD, which shows which row received the output of which call.
        out[COORD] = frac;
        return 0;
    }
    int track_Particle(double particle[], const StatRecord*, bool) const override {
        ++passes;
        particle[X] += shift;
        return 0;
    }
    // Both overrides are no-ops: these tests only read what LineItem hands to the element.
    int update_Matrix(bool, const double*, const StatRecord*) override { return 0; }
    // No test here passes jets or batches through the recorder.
    void track_Jet(Jet*, const StatRecord*, bool) const override {}
    void track_Batch(ParticleBatch&, const double*, const StatRecord*, bool) const override {}

    double shift;
    // mutable because the overridden calls are const yet must record what they were given.
    mutable std::vector<double> fracs;
    mutable std::vector<const double*> inputs;
    mutable int passes = 0;
};

// ---------------------------------------------------------------- optics rows

struct SliceCase {
    std::uint64_t nslice;
    bool slice;
    std::vector<double> fracs; // fractions handed to the element, in call order
};

class UpdateTwiss : public ::testing::TestWithParam<SliceCase> {};

TEST_P(UpdateTwiss, FractionsAndRows) {
    const SliceCase& c = GetParam();
    Recorder rec(c.nslice);
    LineItem item(&rec, false, 3);
    ASSERT_EQ(item.tws.rows, static_cast<int>(c.nslice));
    for (int i = 0; i < item.tws.rows; ++i)
        item.tws(i, COORD) = -1.0;
    StatRecord stat = zero_stat();
    stat.slice = c.slice;
    double in[44] = {};
    double glb[86] = {};
    item.update_Twiss(in, &stat, glb);

    ASSERT_EQ(rec.fracs.size(), c.fracs.size());
    for (std::size_t i = 0; i < c.fracs.size(); ++i) {
        EXPECT_EQ(rec.fracs[i], c.fracs[i]) << "call " << i; // exact, as doubles
        EXPECT_EQ(rec.inputs[i], in) << "every slice starts from the entrance row";
    }
    // Sliced: row i holds slice i; otherwise only the exit row is written.
    const bool sliced = c.slice && c.nslice > 1;
    for (int i = 0; i < item.tws.rows; ++i) {
        const double expected = sliced ? c.fracs[i] : (i == item.tws.rows - 1 ? 1.0 : -1.0);
        EXPECT_EQ(item.tws(i, COORD), expected) << "row " << i;
    }
}

// With slicing on, n slices are called with i/n for i = 1..n, e.g. 1/3, 2/3, 1 for three; with
// slicing off, or a single slice, the element is called once with 1.0.
INSTANTIATE_TEST_SUITE_P(Cases, UpdateTwiss,
                         ::testing::Values(SliceCase{4, true, {0.25, 0.5, 0.75, 1.0}},
                                           SliceCase{3, true, {1.0 / 3.0, 2.0 / 3.0, 1.0}},
                                           SliceCase{1, true, {1.0}}, SliceCase{4, false, {1.0}},
                                           SliceCase{1, false, {1.0}}));

// The table is sized at placement: growing nslice from 2 to 3 afterwards makes the third slice
// write row 2 of a two-row table, which throws out_of_range with the message shown.
TEST(UpdateTwiss, SliceCountGrownAfterPlacementFailsOnTheRowIndex) {
    Recorder rec(2);
    LineItem item(&rec, false, 1);
    rec.nslice = 3;
    StatRecord stat = zero_stat();
    stat.slice = true;
    double in[44] = {}, glb[86] = {};
    try {
        item.update_Twiss(in, &stat, glb);
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& err) {
        EXPECT_STREQ(err.what(), "Index out of range in matrix::matrix[2]!");
    }
}

// Each written row gets the previous exit's CHROM plus that row's own DCHROM, not a running sum
// over rows: row 1 gets 1.5 + 0.2 = 1.7, row 2 gets 1.5 + 0.3. Without slicing only the last row
// is written and the others keep 99.
TEST(AccumulateChromaticity, AddsEachRowsContributionToThePreviousExit) {
    for (bool slice : {true, false}) {
        Recorder rec(3);
        LineItem item(&rec, false, 2);
        for (int i = 0; i < 3; ++i) {
            item.tws(i, DCHROMX) = 0.1 * (i + 1);
            item.tws(i, DCHROMY) = -0.2 * (i + 1);
            item.tws(i, CHROMX) = item.tws(i, CHROMY) = 99.0;
        }
        double prev[44] = {};
        prev[CHROMX] = 1.5;
        prev[CHROMY] = -2.5;
        StatRecord stat = zero_stat();
        stat.slice = slice;
        item.accumulate_Chromaticity(prev, &stat);
        for (int i = 0; i < 3; ++i) {
            const bool written = slice || i == 2;
            EXPECT_EQ(item.tws(i, CHROMX), written ? 1.5 + 0.1 * (i + 1) : 99.0) << slice << " row " << i;
            EXPECT_EQ(item.tws(i, CHROMY), written ? -2.5 - 0.2 * (i + 1) : 99.0) << slice << " row " << i;
        }
    }
}

// ---------------------------------------------------------------- survey

TEST(UpdateGeometry, BendTurnsAlongItsMeanDirectionThenStraight) {
    CppDipole bend("B");
    bend.params[L] = 2.0;
    bend.params[ANGLE] = 0.3;
    CppDrift drift("D");
    drift.params[L] = 1.5;
    for (bool reversed : {false, true}) { // the direction of traversal plays no part
        LineItem b(&bend, reversed, 1), d(&drift, false, 2);
        double start[73] = {};
        start[S] = 5.0;
        start[GX] = 1.0;
        start[GY] = -2.0;
        start[THETAX] = 0.1;
        // GZ, THETAY and THETAZ are preset to 7 to show update_Geometry leaves them as they were.
        b.loc[GZ] = b.loc[THETAY] = b.loc[THETAZ] = 7.0;
        b.update_Geometry(start);
        // THETAX grows by the bend angle, 0.1 + 0.3 = 0.4, and S by the length, 5 + 2 = 7.
        EXPECT_DOUBLE_EQ(b.loc[THETAX], 0.4);
        EXPECT_DOUBLE_EQ(b.loc[S], 7.0);
        // The bend moves its full length along the mean direction 0.1 + 0.3 / 2 = 0.25, giving GX
        // = 1 + 2 cos 0.25 and GY = -2 + 2 sin 0.25.
        EXPECT_DOUBLE_EQ(b.loc[GX], 1.0 + 2.0 * std::cos(0.25));
        EXPECT_DOUBLE_EQ(b.loc[GY], -2.0 + 2.0 * std::sin(0.25));
        EXPECT_EQ(b.loc[GZ], 7.0);
        EXPECT_EQ(b.loc[THETAY], 7.0);
        EXPECT_EQ(b.loc[THETAZ], 7.0);
        // The drift starts from the bend's exit and runs straight along 0.4, so S becomes 7 + 1.5
        // = 8.5.
        d.update_Geometry(b.loc);
        EXPECT_DOUBLE_EQ(d.loc[THETAX], 0.4);
        EXPECT_DOUBLE_EQ(d.loc[S], 8.5);
        EXPECT_DOUBLE_EQ(d.loc[GX], b.loc[GX] + 1.5 * std::cos(0.4));
        EXPECT_DOUBLE_EQ(d.loc[GY], b.loc[GY] + 1.5 * std::sin(0.4));
    }
}

// ---------------------------------------------------------------- particle pass and losses

struct LossCase {
    const char* name;
    double x, y, loss; // entry X, Y and LOSS
    double shift;      // x change inside the element
    double ax, ay, dx, dy;
    // lost is checked only when the element was passed; passes = 0 means the particle must come
    // back byte for byte unchanged.
    bool lost;  // LOSS = 1 and LOSSPOS = 7 afterwards
    int passes; // element passes
};

class PassParticle : public ::testing::TestWithParam<LossCase> {};

TEST_P(PassParticle, LossBookkeeping) {
    const LossCase& c = GetParam();
    Recorder rec(1, c.shift);
    LineItem item(&rec, false, 7);
    item.loc[AX] = c.ax;
    item.loc[AY] = c.ay;
    item.loc[DX] = c.dx;
    item.loc[DY] = c.dy;
    StatRecord stat = zero_stat();
    // LOSSTURN 3 must survive either way, and LOSSPOS must stay -1 unless this item marks the
    // loss.
    const double start[9] = {c.x, 1e-4, c.y, -1e-4, 2e-5, 0.01, c.loss, 3.0, -1.0};
    double p[9];
    std::copy_n(start, 9, p);
    item.pass_Particle(p, &stat);
    EXPECT_EQ(rec.passes, c.passes) << c.name;
    if (c.passes == 0) { // never moved again, LOSS = NaN included
        EXPECT_EQ(std::memcmp(p, start, sizeof p), 0) << c.name;
        return;
    }
    EXPECT_EQ(p[LOSS], c.lost ? 1.0 : 0.0) << c.name;
    EXPECT_EQ(p[LOSSPOS], c.lost ? 7.0 : -1.0) << c.name;
    EXPECT_EQ(p[LOSSTURN], 3.0) << c.name;
    // Lost or not, the particle leaves with the element's exit coordinates.
    if (!std::isnan(c.x)) {
        EXPECT_EQ(p[X], c.x + c.shift) << c.name;
    }
}

// With Y at DY the y term is 0, so the point lies exactly on the ellipse and is kept: the boundary
// counts as inside.
const double ON_ELLIPSE_X = 0.5 + 0.25; // (X - Dx)/Ax = 1 exactly

// LOSS of 1 or NaN skips the element; NaN x or y still passes once and comes out lost;
// outside_entrance (0.64 + 0.64 = 1.28) is lost yet still passes; outside_exit starts at 0.81 and
// is moved to x 0.011, 1.21, so it is lost at the exit; centre_offset measures from DX, DY: 0.2² +
// 0.2² = 0.08 keeps it.
INSTANTIATE_TEST_SUITE_P(
    Cases, PassParticle,
    ::testing::Values(
        LossCase{"already_lost", 0.0, 0.0, 1.0, 0.0, 1, 1, 0, 0, true, 0},
        LossCase{"loss_nan", 0.0, 0.0, NaN, 0.0, 1, 1, 0, 0, true, 0},
        LossCase{"nan_x", NaN, 0.0, 0.0, 0.0, 1, 1, 0, 0, true, 1},
        LossCase{"nan_y", 0.0, NaN, 0.0, 0.0, 1, 1, 0, 0, true, 1},
        LossCase{"outside_entrance", 0.008, 0.004, 0.0, 0.0, 0.01, 0.005, 0, 0, true, 1},
        LossCase{"inside", 0.005, 0.002, 0.0, 0.0, 0.01, 0.005, 0, 0, false, 1},
        LossCase{"lost_at_entrance_stays_lost_inside_at_exit", 0.008, 0.004, 0.0, -0.008, 0.01, 0.005, 0, 0,
                 true, 1},
        LossCase{"on_ellipse", ON_ELLIPSE_X, -0.125, 0.0, 0.0, 0.25, 0.5, 0.5, -0.125, false, 1},
        LossCase{"on_ellipse_y", 0.5, -0.125 + 0.5, 0.0, 0.0, 0.25, 0.5, 0.5, -0.125, false, 1},
        LossCase{"just_outside", std::nextafter(ON_ELLIPSE_X, 1.0), -0.125, 0.0, 0.0, 0.25, 0.5, 0.5, -0.125,
                 true, 1},
        LossCase{"outside_exit", 0.009, 0.0, 0.0, 0.002, 0.01, 0.01, 0, 0, true, 1},
        LossCase{"centre_offset", 0.012, -0.004, 0.0, 0.0, 0.01, 0.005, 0.01, -0.003, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PassParticle, NanFromInsideAnElementIsLostWhereItAppears) {
    // px beyond 1 + dp gives NaN coordinates in the exact drift: the particle is lost at that
    // element's position, and the next position leaves it alone.
    CppDrift d("D");
    d.params[L] = 1.0;
    // One drift placed twice, at positions 3 and 4, so the loss position shows which placement
    // caught the NaN.
    LineItem first(&d, false, 3), second(&d, false, 4);
    StatRecord stat = zero_stat();
    double p[9] = {0.0, 1.2, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, -1.0};
    first.pass_Particle(p, &stat);
    EXPECT_TRUE(std::isnan(p[X]));
    EXPECT_EQ(p[LOSS], 1.0);
    EXPECT_EQ(p[LOSSPOS], 3.0);
    second.pass_Particle(p, &stat);
    EXPECT_EQ(p[LOSSPOS], 3.0);
}

struct NonFiniteCase {
    const char* name;
    int column;
    double value;
};

class PassParticleNonFinite : public ::testing::TestWithParam<NonFiniteCase> {};

TEST_P(PassParticleNonFinite, AnyNonFiniteCoordinateIsALossAtEntry) {
    // A marker has no aperture of its own beyond the default ellipse and does not move the particle:
    // only the finiteness test can catch a NaN or infinite z, dp or momentum.
    CppMarker m("M");
    LineItem item(&m, false, 7);
    StatRecord stat = zero_stat();
    double p[9] = {1e-3, 0.0, 1e-3, 0.0, 0.0, 0.0, 0.0, 0.0, -1.0};
    p[GetParam().column] = GetParam().value;
    item.pass_Particle(p, &stat);
    EXPECT_EQ(p[LOSS], 1.0);
    EXPECT_EQ(p[LOSSPOS], 7.0);
}

// Each coordinate column gets a NaN or an infinity, and every case must be lost at position 7.
INSTANTIATE_TEST_SUITE_P(
    Columns, PassParticleNonFinite,
    ::testing::Values(NonFiniteCase{"x_nan", X, NAN}, NonFiniteCase{"px_nan", PX, NAN},
                      NonFiniteCase{"y_inf", Y, INFINITY}, NonFiniteCase{"py_minus_inf", PY, -INFINITY},
                      NonFiniteCase{"z_nan", Z, NAN}, NonFiniteCase{"z_inf", Z, INFINITY},
                      NonFiniteCase{"dp_nan", DP, NAN}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- hot path: no allocation, threads

/// A short cell: sextupole, drift, octupole, tuning element backwards, thin sextupole, with
/// elliptical apertures, tracked over many turns.
struct Cell {
    CppSextupole sext{"S"};
    CppSextupole thin{"ST"};
    CppDrift drift{"D"};
    CppOctupole oct{"O"};
    CppTuning tune{"T"};
    std::vector<LineItem> items;

    Cell() {
        sext.params[L] = 0.2;
        sext.params[K2] = 300.0;
        sext.nslice = 8;
        thin.params[K2] = 40.0;
        drift.params[L] = 0.5;
        oct.params[L] = 0.1;
        oct.params[K3] = 5e4;
        oct.nslice = 2;
        // Phase advances and optics at both ends of the tuning element, set by key.
        const std::pair<int, double> t[] = {{DNUX, 0.2127},  {DNUY, 0.1373},  {BETAX1, 8.0},  {ALPHAX1, 0.4},
                                            {BETAY1, 4.0},   {ALPHAY1, -0.3}, {ETAX1, 0.2},   {BETAX2, 6.0},
                                            {ALPHAX2, -0.2}, {BETAY2, 5.0},   {ALPHAY2, 0.5}, {ETAX2, 0.1}};
        for (const auto& [k, v] : t)
            tune.params[k] = v;
        // Reserving all five first means no emplace_back reallocates the vector.
        items.reserve(5);
        items.emplace_back(&sext, false, 1);
        items.emplace_back(&drift, false, 2);
        items.emplace_back(&oct, false, 3);
        // The tuning element is the only one passed reversed.
        items.emplace_back(&tune, true, 4);
        items.emplace_back(&thin, false, 5);
        // Every item gets the same 0.02 aperture in both planes.
        for (LineItem& it : items)
            it.loc[AX] = it.loc[AY] = 0.02;
    }

    // const, and calling only pass_Particle on const items, so threads can share one Cell.
    void track(double p[9], int turns, const StatRecord* stat) const {
        for (int turn = 0; turn < turns; ++turn)
            for (const LineItem& it : items)
                it.pass_Particle(p, stat);
    }
};

std::vector<double> particle_grid(int n) {
    std::vector<double> rows(9 * static_cast<std::size_t>(n), 0.0);
    for (int i = 0; i < n; ++i) {
        double* p = &rows[9 * static_cast<std::size_t>(i)];
        p[X] = 0.02 * ((i % 40) / 39.0 - 0.5);
        p[Y] = 0.01 * ((i / 40) % 25 / 24.0 - 0.5);
        p[DP] = 0.01 * ((i % 7) - 3) / 3.0;
        p[LOSSPOS] = -1.0;
    }
    return rows;
}

TEST(PassParticle, AllocatesNothing) {
    const Cell cell;
    StatRecord stat = zero_stat();
    std::vector<double> rows = particle_grid(200);
    long before = testing::alloc_probe::count.load();
    CppDrift other("P");
    {
        const LineItem placed(&other, false, 9);
    } // the probe sees the library's own allocations
    ASSERT_GT(testing::alloc_probe::count.load(), before);
    before = testing::alloc_probe::count.load();
    // 200 particles over 5 turns through all five items, with no allocation allowed.
    for (int i = 0; i < 200; ++i)
        cell.track(&rows[9 * static_cast<std::size_t>(i)], 5, &stat);
    EXPECT_EQ(testing::alloc_probe::count.load(), before);
}

TEST(PassParticle, ManyThreadsThroughSharedItemsMatchSerial) {
    const Cell cell;
    StatRecord stat = zero_stat();
    const int n = 4000, turns = 60, nthreads = 8;
    std::vector<double> serial = particle_grid(n), parallel = particle_grid(n);
    for (int i = 0; i < n; ++i)
        cell.track(&serial[9 * static_cast<std::size_t>(i)], turns, &stat);

    std::vector<std::thread> pool;
    // Each thread takes every eighth particle; bitwise equality with the serial run requires
    // pass_Particle to write nothing shared through the const items.
    for (int t = 0; t < nthreads; ++t)
        pool.emplace_back([&, t] {
            for (int i = t; i < n; i += nthreads)
                cell.track(&parallel[9 * static_cast<std::size_t>(i)], turns, &stat);
        });
    for (std::thread& th : pool)
        th.join();

    // memcmp rather than ==, so NaN coordinates of lost particles must match too.
    EXPECT_EQ(std::memcmp(serial.data(), parallel.data(), serial.size() * sizeof(double)), 0);
    int lost = 0;
    for (int i = 0; i < n; ++i)
        lost += serial[9 * static_cast<std::size_t>(i) + LOSS] == 1.0;
    EXPECT_GT(lost, 0) << "the apertures and the nonlinear fields must lose some particles";
    EXPECT_LT(lost, n) << "and keep others";
}

} // namespace
} // namespace zolvex
