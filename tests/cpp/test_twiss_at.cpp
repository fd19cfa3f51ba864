// Optics at a longitudinal position: the element search (boundaries belong to the earlier element),
// the exit rows reproduced at exit positions, the start marker and thin elements, the columns the
// element does not compute, the interpolated and extrapolated driving-term columns, glb left alone,
// the optics inside a quadrupole and a bend against the closed-form matrix of the partial element, and
// off momentum the optics inside elements against the line split there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "lattice_fixtures.hpp"
#include "reference_optics.hpp"

using namespace zolvex;
using namespace zolvex::testing;

namespace {

/// The columns an element's optics operation computes.
const std::vector<int> COMPUTED = {0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 18, 19, 20, 21, 22};
/// Columns the element leaves as the caller had them.
const std::vector<int> UNTOUCHED = {ETAY, ETAPY, R1, R2, R3, R4, MODE, LH11001};

ref::Twiss as_twiss(const double* row) {
    ref::Twiss t;
    t.s = row[COORD];
    t.betax = row[BETAX], t.alphax = row[ALPHAX], t.gammax = row[GAMMAX];
    t.betay = row[BETAY], t.alphay = row[ALPHAY], t.gammay = row[GAMMAY];
    t.etax = row[ETAX], t.etapx = row[ETAPX];
    t.nux = row[NUX], t.nuy = row[NUY];
    return t;
}

void expect_optics(const double* out, const ref::Twiss& r, double tol, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_NEAR(out[COORD], r.s, tol);
    EXPECT_NEAR(out[BETAX], r.betax, tol * std::abs(r.betax));
    EXPECT_NEAR(out[ALPHAX], r.alphax, tol * (1 + std::abs(r.alphax)));
    EXPECT_NEAR(out[GAMMAX], r.gammax, tol * std::abs(r.gammax));
    EXPECT_NEAR(out[BETAY], r.betay, tol * std::abs(r.betay));
    EXPECT_NEAR(out[ALPHAY], r.alphay, tol * (1 + std::abs(r.alphay)));
    EXPECT_NEAR(out[GAMMAY], r.gammay, tol * std::abs(r.gammay));
    EXPECT_NEAR(out[ETAX], r.etax, tol * (1 + std::abs(r.etax)));
    EXPECT_NEAR(out[ETAPX], r.etapx, tol * (1 + std::abs(r.etapx)));
    EXPECT_NEAR(out[NUX], r.nux, tol);
    EXPECT_NEAR(out[NUY], r.nuy, tol);
}

/// The DBA cell, calculated; its line as data for the reference optics (position p is line[p - 1]).
struct TwissAtFixture : ::testing::Test {
    DbaOptions opts;
    LineSpec line;
    std::unique_ptr<CppCorvane> lat;

    void SetUp() override {
        line = dba_line(opts);
        lat = make_dba_ring(opts);
        lat->calculate();
        ASSERT_LT(std::abs(lat->stat.Trx), 2.0);
        ASSERT_LT(std::abs(lat->stat.Try), 2.0);
    }
    double exit_s(std::uint64_t p) const { return lat->line_items[p]->loc[S]; }
    const double* exit_row(std::uint64_t p) const { return lat->line_items[p]->tws[-1]; }
    std::uint64_t first_of_kind(int kind, bool reversed = false) const {
        for (std::uint64_t p = 1; p <= lat->length; ++p)
            if (lat->line_items[p]->element->kind == kind && lat->line_items[p]->reversed == reversed)
                return p;
        throw std::logic_error("fixture has no such element");
    }
    /// Gives every driving-term column of every exit row a distinct value.
    void fill_driving_term_columns() {
        for (std::uint64_t p = 0; p <= lat->length; ++p)
            for (int c = LH11001; c < TWS_COUNT; ++c)
                lat->line_items[p]->tws(-1, c) = 0.37 * double(p * p) - 1.5 * c + 0.01 * double(p * c);
    }
};

TEST_F(TwissAtFixture, SearchSelectsTheFirstElementEndingAtOrAfterS) {
    EXPECT_EQ(lat->find_element_at(-3.0), 0);
    EXPECT_EQ(lat->find_element_at(0.0), 0);
    EXPECT_EQ(lat->find_element_at(1e-12), 1);
    for (std::uint64_t p = 1; p < lat->length; ++p) {
        SCOPED_TRACE(p);
        // An exit is also the next entrance: it belongs to the earlier element.
        EXPECT_EQ(lat->find_element_at(exit_s(p)), int(p));
        EXPECT_EQ(lat->find_element_at(std::nextafter(exit_s(p), 1e9)), int(p + 1));
        EXPECT_EQ(lat->find_element_at(0.5 * (exit_s(p - 1) + exit_s(p))), int(p));
    }
    EXPECT_EQ(lat->find_element_at(exit_s(lat->length) + 5.0), int(lat->length));
    EXPECT_EQ(lat->find_element_at(std::numeric_limits<double>::quiet_NaN()), int(lat->length));
}

TEST_F(TwissAtFixture, ExitPositionReproducesTheExitRow) {
    for (std::uint64_t p = 1; p <= lat->length; ++p) {
        SCOPED_TRACE(lat->line_items[p]->element->name + " at " + std::to_string(p));
        double out[TWS_COUNT] = {};
        EXPECT_EQ(lat->twiss_at(exit_s(p), out), 0);
        for (int c : COMPUTED)
            EXPECT_NEAR(out[c], exit_row(p)[c], 1e-12 * (1 + std::abs(exit_row(p)[c]))) << TWS_NAMES.at(c);
    }
}

TEST_F(TwissAtFixture, StartMarkerAndThinElementsReturnTheirFirstRow) {
    double out[TWS_COUNT];
    std::fill(out, out + TWS_COUNT, -777.0);
    lat->twiss_at(0.0, out);
    for (int c = 0; c < TWS_COUNT; ++c)
        EXPECT_EQ(out[c], lat->line_items[0]->tws(0, c)) << c;

    // A thin element is selected only when it is the last one and s lies beyond it: a thin sextupole
    // of two slices with distinct first and last rows.
    LineSpec thin_end = line;
    thin_end.push_back({sext_spec("ST", 0.0, 4.0, 2)});
    auto thin = build_lattice("THIN", make_stat({.nperiods = 16, .slice = true}), thin_end);
    thin->calculate();
    matrix& rows = thin->line_items[thin->length]->tws;
    for (int c = 0; c < TWS_COUNT; ++c) {
        rows(0, c) = 10.0 + c;
        rows(1, c) = -10.0 - c;
    }
    const double end = thin->line_items[thin->length]->loc[S];
    // (at s = end the drift before it, which ends there too, is selected)
    EXPECT_EQ(thin->find_element_at(end), int(thin->length - 1));
    for (double s : {std::nextafter(end, 1e9), end + 3.0}) {
        std::fill(out, out + TWS_COUNT, -777.0);
        thin->twiss_at(s, out);
        for (int c = 0; c < TWS_COUNT; ++c)
            EXPECT_EQ(out[c], 10.0 + c) << "s " << s << " column " << c;
    }
}

TEST_F(TwissAtFixture, ColumnsTheElementDoesNotComputeKeepTheCallersValues) {
    fill_driving_term_columns();
    for (std::uint64_t p = 1; p <= lat->length; ++p) {
        SCOPED_TRACE(lat->line_items[p]->element->name + " at " + std::to_string(p));
        for (double f : {0.3, 1.0}) {
            double out[TWS_COUNT];
            std::fill(out, out + TWS_COUNT, -777.0);
            lat->twiss_at(exit_s(p - 1) + f * lat->line_items[p]->element->param(L), out);
            for (int c : UNTOUCHED)
                EXPECT_EQ(out[c], -777.0) << TWS_NAMES.at(c);
        }
    }
}

TEST_F(TwissAtFixture, DrivingTermColumnsInterpolateAndExtrapolate) {
    fill_driving_term_columns();
    const std::uint64_t p = first_of_kind(QUADRUPOLE);
    const double len = lat->line_items[p]->element->param(L);
    const std::uint64_t last = lat->length;
    const double last_len = lat->line_items[last]->element->param(L);
    ASSERT_GT(last_len, 0.0);
    struct Case {
        std::uint64_t pos;
        double f;
        double s;
    };
    const Case cases[] = {{p, 0.25, exit_s(p - 1) + 0.25 * len},
                          {p, 0.5, exit_s(p - 1) + 0.5 * len},
                          {last, 1.5, exit_s(last - 1) + 1.5 * last_len}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.f);
        double out[TWS_COUNT] = {};
        lat->twiss_at(k.s, out);
        const double* e = exit_row(k.pos - 1);
        const double* x = exit_row(k.pos);
        for (int c = LH00111; c < TWS_COUNT; ++c)
            EXPECT_NEAR(out[c], e[c] + k.f * (x[c] - e[c]), 1e-12 * (1 + std::abs(e[c]) + std::abs(x[c])))
                << TWS_NAMES.at(c);
    }
    // Beyond the end the last element (a drift) is carried on past its exit: f = 1.5.
    double out[TWS_COUNT] = {};
    lat->twiss_at(exit_s(last) + 0.5 * last_len, out);
    const ref::Twiss expected =
        ref::transport(as_twiss(exit_row(last - 1)), ref::piece_matrix(line[last - 1], 1.5), 1.5 * last_len);
    expect_optics(out, expected, 1e-12, "beyond the end");
    EXPECT_GT(out[COORD], exit_row(last)[COORD]);
}

TEST_F(TwissAtFixture, GlobalResultsAreUnchangedInsideAndAtTheExitOfBends) {
    const std::uint64_t b = first_of_kind(DIPOLE);
    const std::uint64_t br = first_of_kind(DIPOLE, true);
    double before[GLB_COUNT];
    std::copy_n(lat->glb, GLB_COUNT, before);
    ASSERT_NE(before[RI2], 0.0);
    for (std::uint64_t p : {b, br})
        for (double f : {0.5, 1.0}) {
            double out[TWS_COUNT] = {};
            lat->twiss_at(exit_s(p - 1) + f * lat->line_items[p]->element->param(L), out);
        }
    for (int i = 0; i < GLB_COUNT; ++i)
        EXPECT_EQ(lat->glb[i], before[i]) << GLB_NAMES.at(i);
}

/// Inside an element the optics equal the closed-form matrix of the partial element applied to the
/// entrance optics; for slices too (the entrance is always the previous element's exit row).
TEST_F(TwissAtFixture, OpticsInsideElementsMatchThePartialElementMatrix) {
    DbaOptions sliced = opts;
    sliced.nslice = 3;
    sliced.stat.slice = true;
    auto sliced_lat = make_dba_ring(sliced);
    sliced_lat->calculate();

    for (CppCorvane* c : {lat.get(), sliced_lat.get()}) {
        for (auto [kind, reversed] :
             {std::pair{QUADRUPOLE, false}, std::pair{DIPOLE, false}, std::pair{DIPOLE, true},
              std::pair{SEXTUPOLE, false}, std::pair{DRIFT, false}}) {
            std::uint64_t p = 0;
            for (std::uint64_t i = 1; i <= c->length && !p; ++i)
                if (c->line_items[i]->element->kind == kind && c->line_items[i]->reversed == reversed &&
                    c->line_items[i]->element->param(L) > 0.0)
                    p = i;
            ASSERT_NE(p, 0u);
            const Placement& placed = line[p - 1];
            const double len = placed.element.get(L);
            for (double f : {0.5, 0.8}) {
                double out[TWS_COUNT] = {};
                c->twiss_at(c->line_items[p - 1]->loc[S] + f * len, out);
                const ref::Twiss expected = ref::transport(as_twiss(c->line_items[p - 1]->tws[-1]),
                                                           ref::piece_matrix(placed, f), f * len);
                expect_optics(out, expected, 1e-12,
                              (placed.element.name + (reversed ? " reversed" : "")).c_str());
            }
        }
    }
}

/// The DBA line with every magnet of n slices cut into n magnets of one slice that make the same map:
/// quadrupole and sextupole pieces of l / n (a sextupole piece is one integration step of the whole),
/// bend pieces of l / n and angle / n with the entrance face on the first piece and the exit face on the
/// last (edge angles in units of the piece's angle); a reversed magnet is its pieces reversed, in
/// reverse order. `first_piece[p]` is the split position of the first piece of position p.
LineSpec split_line(const LineSpec& line, std::vector<std::uint64_t>& first_piece) {
    LineSpec out;
    first_piece.assign(line.size() + 1, 0);
    for (std::size_t i = 0; i < line.size(); ++i) {
        const Placement& placed = line[i];
        const ElementSpec& e = placed.element;
        first_piece[i + 1] = out.size() + 1;
        const std::uint64_t n = e.nslice;
        if (n < 2) {
            out.push_back(placed);
            continue;
        }
        const double len = e.get(L) / double(n);
        LineSpec pieces;
        for (std::uint64_t k = 0; k < n; ++k) {
            const std::string name = e.name + "_" + std::to_string(k);
            if (e.kind == QUADRUPOLE)
                pieces.push_back({quad_spec(name, len, e.get(K1))});
            else if (e.kind == SEXTUPOLE)
                pieces.push_back({sext_spec(name, len, e.get(K2))});
            else if (e.kind == DIPOLE)
                pieces.push_back({bend_spec(name, len, e.get(ANGLE) / double(n), e.get(K1),
                                            k == 0 ? e.get(E1) * double(n) : 0.0,
                                            k + 1 == n ? e.get(E2) * double(n) : 0.0)});
            else
                throw std::logic_error("split_line: no split for " + e.name);
        }
        if (placed.reversed)
            for (auto it = pieces.rbegin(); it != pieces.rend(); ++it)
                out.push_back({it->element, true});
        else
            out.insert(out.end(), pieces.begin(), pieces.end());
    }
    return out;
}

/// Off momentum the exit rows are the optics of the map about the closed orbit: the optics inside an
/// element (twiss_at, the rows of the sliced propagation, the interior rows of the multipoles that the
/// driving terms read) are in the same frame, so they equal the exit rows of the line split there, and
/// at an element's exit twiss_at gives its exit row.
TEST(TwissAtOffMomentum, InsideElementsEqualTheLineSplitThere) {
    for (double dp0 : {0.004, -0.003}) {
        SCOPED_TRACE(::testing::Message() << "dp0 " << dp0);
        DbaOptions o;
        o.nslice = 4;
        o.stat.dp0 = dp0;
        const LineSpec line = dba_line(o);
        std::vector<std::uint64_t> first_piece;
        const LineSpec pieces = split_line(line, first_piece);
        DbaOptions sliced = o;
        sliced.stat.slice = true;
        auto whole = make_dba_ring(sliced); // every slice row from the sliced propagation
        DbaOptions with_bends = o; // the gradient bends among the multipoles, too
        with_bends.stat.combineddipole = true;
        auto rows_for_rdts = make_dba_ring(with_bends);
        auto split = build_lattice("SPLIT", make_stat({.nperiods = 16, .dp0 = dp0}), pieces);
        for (CppCorvane* c : {whole.get(), rows_for_rdts.get(), split.get()}) {
            c->calculate();
            ASSERT_FALSE(c->periodic_optics_invalid());
            ASSERT_GT(std::abs(c->line_items[0]->loc[CODX]), 1e-4) << "an orbit off the axis";
        }
        rows_for_rdts->fill_multipole_slice_rows();

        auto expect_row = [](const double* got, const double* want, const char* what) {
            SCOPED_TRACE(what);
            for (int c : {BETAX, ALPHAX, GAMMAX, BETAY, ALPHAY, GAMMAY, ETAX, ETAPX, NUX, NUY}) {
                const double scale = (c == NUX || c == NUY) ? 1.0 : std::max(1.0, std::abs(want[c]));
                EXPECT_NEAR(got[c], want[c], 1e-9 * scale) << TWS_NAMES.at(c);
            }
        };
        for (std::uint64_t p = 1; p <= whole->length; ++p) {
            SCOPED_TRACE(::testing::Message() << "position " << p << " " << whole->line_items[p]->element->name);
            double out[TWS_COUNT] = {};
            whole->twiss_at(whole->line_items[p]->loc[S], out);
            expect_row(out, whole->line_items[p]->tws[-1], "twiss_at at the exit");
            const LineItem& item = *whole->line_items[p];
            if (item.element->nslice < 2)
                continue;
            const auto& multipoles = rows_for_rdts->rdt_cache.multipole_positions;
            const bool multipole = std::find(multipoles.begin(), multipoles.end(), p) != multipoles.end();
            for (int k = 0; k + 1 < item.tws.rows; ++k) {
                const double* cut = split->line_items[first_piece[p] + k]->tws[-1];
                expect_row(item.tws[k], cut, "sliced propagation");
                if (multipole)
                    expect_row(rows_for_rdts->line_items[p]->tws[k], cut, "multipole slice rows");
                whole->twiss_at(split->line_items[first_piece[p] + k]->loc[S], out);
                expect_row(out, cut, "twiss_at inside");
            }
        }
    }
}

} // namespace
