// The sextupole-pair sums of the periodic and non-periodic engines, evaluated in one pass, against the
// same sums visited pair by pair (pair_sum_reference.hpp): on slice records written by hand (slices at
// one s, a coordinate that falls, slices that pair with nobody) and on calculated rings up to 64 cells,
// whose second-order results must agree to 1e-10 relative.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "driving_term_fixtures.hpp"
#include "drivingterms/slice_pass.hpp"
#include "pair_sum_reference.hpp"

namespace {

using namespace zolvex;
using namespace zolvex::testing;
using pair_reference::Closure;
using cplx = std::complex<double>;

/// The complex and real members of SecondOrderSums, for comparisons.
constexpr cplx SecondOrderSums::* COMPLEX_SUMS[] = {
    &SecondOrderSums::h31000, &SecondOrderSums::h40000, &SecondOrderSums::h20110, &SecondOrderSums::h11200,
    &SecondOrderSums::h20020, &SecondOrderSums::h20200, &SecondOrderSums::h00310, &SecondOrderSums::h00400};
constexpr double SecondOrderSums::* REAL_SUMS[] = {&SecondOrderSums::axx, &SecondOrderSums::axy,
                                                   &SecondOrderSums::ayy};

// ------------------------------------------------------------------ slice records written by hand

/// One sextupole slice: coordinate, beta functions, phases (rad), strength.
struct Slice {
    double s, betax, betay, phix, phiy, b3L;
};

DrivingTermSlice record(const Slice& in) {
    DrivingTermSlice r;
    r.s = in.s;
    r.betax = in.betax;
    r.betay = in.betay;
    r.sqrt_betax = std::sqrt(in.betax);
    r.sqrt_betay = std::sqrt(in.betay);
    r.betax2 = in.betax * in.betax;
    r.betay2 = in.betay * in.betay;
    r.phix = in.phix;
    r.phiy = in.phiy;
    r.b3L = in.b3L;
    for (int k = 0; k < 4; ++k) {
        r.ex[k] = std::polar(1.0, (k + 1) * in.phix);
        r.ey[k] = std::polar(1.0, (k + 1) * in.phiy);
    }
    return r;
}

struct RecordCase {
    const char* name;
    std::vector<Slice> slices; ///< in line order (phases do not fall)
};

class PairSumsOnRecords : public ::testing::TestWithParam<RecordCase> {};

TEST_P(PairSumsOnRecords, OnePassEqualsThePairByPairSums) {
    const RecordCase& c = GetParam();
    std::vector<DrivingTermSlice> slices;
    // Slice records that are not sextupole slices lie between them, as in the cache.
    for (const Slice& s : c.slices) {
        slices.push_back(record(s));
        slices.push_back(record({s.s, 99.0, 99.0, 0.0, 0.0, 7.0}));
    }
    std::vector<std::uint64_t> index;
    for (std::size_t j = 0; j < c.slices.size(); ++j)
        index.push_back(2 * j);
    const double nux = 0.2317, nuy = 0.3741;
    for (Closure closure : {Closure::periodic, Closure::mirror}) {
        SCOPED_TRACE(closure == Closure::periodic ? "periodic" : "mirror");
        SecondOrderSums linear, reference;
        add_pair_resonances(linear, slices, index.data(), index.size());
        (closure == Closure::periodic ? add_periodic_pair_detuning
                                      : add_mirror_pair_detuning)(linear, slices, index.data(), index.size(),
                                                                  nux, nuy);
        pair_reference::add_sextupole_pairs(reference, slices, index.data(), index.size(), nux, nuy, closure);
        for (auto m : COMPLEX_SUMS) {
            EXPECT_GT(std::abs(reference.*m), 1e-3);
            EXPECT_LE(std::abs(linear.*m - reference.*m), 1e-12 * std::abs(reference.*m))
                << linear.*m << " vs " << reference.*m;
        }
        for (auto m : REAL_SUMS)
            EXPECT_NEAR(linear.*m, reference.*m, 1e-12 * std::abs(reference.*m));
    }
}

const double NaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Lines, PairSumsOnRecords,
    ::testing::Values(
        RecordCase{"in line order",
                   {{0.5, 4.0, 2.0, 0.1, 0.05, 1.0},
                    {1.5, 9.0, 5.0, 0.7, 0.9, -1.5},
                    {2.5, 3.0, 12.0, 1.9, 1.3, 0.8},
                    {4.0, 11.0, 3.0, 2.6, 2.2, -0.6}}},
        // Two slices of a thin sextupole (one s, one phase), and a zero-length phase jump at one s.
        RecordCase{"slices at one s",
                   {{0.5, 4.0, 2.0, 0.1, 0.05, 1.0},
                    {1.5, 9.0, 5.0, 0.7, 0.9, -1.5},
                    {1.5, 9.0, 5.0, 0.7, 0.9, -1.5},
                    {1.5, 6.0, 7.0, 1.2, 1.1, 0.9},
                    {2.5, 3.0, 12.0, 1.9, 1.3, 0.8}}},
        // Negative lengths: the coordinate falls, the resonance signs follow s, not the line order.
        RecordCase{"coordinate that falls",
                   {{3.0, 4.0, 2.0, 0.1, 0.05, 1.0},
                    {1.0, 9.0, 5.0, 0.7, 0.9, -1.5},
                    {2.0, 3.0, 12.0, 1.9, 1.3, 0.8},
                    {1.0, 6.0, 7.0, 2.2, 1.6, 0.9},
                    {4.0, 11.0, 3.0, 2.6, 2.2, -0.6}}},
        // A NaN coordinate: no resonance terms with that slice (sign 0), its tune shifts all the same;
        // zero strengths: no terms at all.
        RecordCase{"slices that pair with nobody",
                   {{0.5, 4.0, 2.0, 0.1, 0.05, 1.0},
                    {NaN, 9.0, 5.0, 0.7, 0.9, -1.5},
                    {1.7, 5.0, 5.0, 0.8, 1.0, 0.0},
                    {2.5, 3.0, 12.0, 1.9, 1.3, 0.8},
                    {4.0, 11.0, 3.0, 2.6, 2.2, -0.6}}}),
    [](const auto& info) {
        std::string n = info.param.name;
        std::replace(n.begin(), n.end(), ' ', '_');
        return n;
    });

TEST(PairSums, NoSextupoleStrengthAddsNothingEvenOnAnIntegerTune) {
    std::vector<DrivingTermSlice> slices = {record({1.0, 4.0, 2.0, 0.1, 0.05, 0.0})};
    const std::uint64_t index[] = {0};
    SecondOrderSums sum;
    add_pair_resonances(sum, slices, index, 1);
    add_periodic_pair_detuning(sum, slices, index, 1, 1.0, 0.5);
    add_mirror_pair_detuning(sum, slices, index, 1, 1.0, 0.5);
    EXPECT_EQ(sum.axx, 0.0);
    EXPECT_EQ(sum.axy, 0.0);
    EXPECT_EQ(sum.ayy, 0.0);
    EXPECT_EQ(sum.h31000, cplx(0.0));
}

// ------------------------------------------------------------------ calculated rings

/// A DBA line of `ncopies` cells of the 16-cell ring (nperiods = 1), slices of every magnet, and
/// thin octupoles in each cell when asked.
std::unique_ptr<CppCorvane> dba(std::uint64_t ncopies, std::uint64_t nslice, bool octupoles,
                                bool period = true) {
    DbaOptions d;
    d.ncells = 16;
    d.nslice = nslice;
    LineSpec cell = dba_line(d);
    if (octupoles) {
        cell.insert(cell.begin() + 2, {oct_spec("OF", 0.0, 20.0)});
        cell.insert(cell.begin() + 6, {oct_spec("OD", 0.1, -300.0, 2)});
    }
    LineSpec line;
    for (std::uint64_t c = 0; c < ncopies; ++c)
        line.insert(line.end(), cell.begin(), cell.end());
    return build_lattice("DBA", make_stat({.period = period, .slice = true, .computedrivingterms = true}),
                         line);
}

/// A FODO ring of 10 cells in the line with thin sextupoles of two slices each (two records at one
/// s) and a thin and a thick octupole per cell.
std::unique_ptr<CppCorvane> fodo_thin() {
    FodoOptions f;
    f.ncells = 10;
    f.nslice = 2;
    f.k2f = 3.0;
    f.k2d = -5.0;
    LineSpec cell = fodo_line(f);
    for (Placement& p : cell)
        if (p.element.kind == SEXTUPOLE)
            p.element.nslice = 2;
    cell.insert(cell.begin() + 1, {oct_spec("OF", 0.0, 200.0)});
    cell.insert(cell.begin() + 6, {oct_spec("OD", 0.1, -1500.0, 2)});
    LineSpec line;
    for (int c = 0; c < 10; ++c)
        line.insert(line.end(), cell.begin(), cell.end());
    return build_lattice("FODO", make_stat({.slice = true, .computedrivingterms = true}), line);
}

/// The DBA cells as a transfer line from the periodic optics of the cell.
std::unique_ptr<CppCorvane> dba_transfer_line(std::uint64_t ncopies) {
    auto cell = dba(1, 2, false);
    stdout_of([&] { cell->calculate(); });
    const double* r0 = cell->line_items[0]->tws[-1];
    auto line = dba(ncopies, 2, true, false);
    set_start_optics(*line, r0[BETAX], r0[ALPHAX], r0[BETAY], r0[ALPHAY], r0[ETAX], r0[ETAPX]);
    return line;
}

struct RingCase {
    const char* name;
    std::function<std::unique_ptr<CppCorvane>()> build;
    Closure closure;
};

class PairSumsOnRings : public ::testing::TestWithParam<RingCase> {};

TEST_P(PairSumsOnRings, SecondOrderResultsEqualThePairByPairSums) {
    const RingCase& c = GetParam();
    auto lat = c.build();
    stdout_of([&] { lat->calculate(); });
    if (c.closure == Closure::periodic) {
        ASSERT_LT(std::abs(lat->stat.Trx), 2.0);
        ASSERT_LT(std::abs(lat->stat.Try), 2.0);
    }
    ASSERT_GT(lat->rdt_cache.sext_slices, 0u);
    double reference[GLB_COUNT];
    std::fill_n(reference, GLB_COUNT, 0.0);
    pair_reference::second_order_results(*lat, c.closure, reference);
    double worst = 0.0;
    for (int slot : {H31000, H40000, H20110, H11200, H20020, H20200, H00310, H00400, DNUX_DJX, DNUX_DJY,
                     DNUY_DJY}) {
        const double ref = reference[slot], got = lat->glb[slot];
        EXPECT_GT(std::abs(ref), 1e-6) << GLB_NAMES.at(slot);
        EXPECT_NEAR(got, ref, 1e-10 * std::abs(ref)) << GLB_NAMES.at(slot);
        worst = std::max(worst, std::abs(got - ref) / std::abs(ref));
    }
    RecordProperty("worst_relative_difference", std::to_string(worst));
}

INSTANTIATE_TEST_SUITE_P(
    Rings, PairSumsOnRings,
    ::testing::Values(RingCase{"one_DBA_cell", [] { return dba(1, 4, false); }, Closure::periodic},
                      RingCase{"DBA_16_cells_thick_sextupoles_4_slices", [] { return dba(16, 4, false); },
                               Closure::periodic},
                      RingCase{"DBA_64_cells_with_octupoles", [] { return dba(64, 2, true); },
                               Closure::periodic},
                      RingCase{"FODO_10_cells_thin_sextupoles_and_octupoles", fodo_thin, Closure::periodic},
                      RingCase{"DBA_transfer_line_of_8_cells", [] { return dba_transfer_line(8); },
                               Closure::mirror}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
