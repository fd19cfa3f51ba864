// The calculation pass against an independent matrix calculation of the same rings, and its paths and
// guards: transfer lines, unstable cells, the nonlinear-terms-only recomputation, the sextupole sum, a
// line without bends, the driving-term dispatch and the cache sizing lines.
#include <gtest/gtest.h>

#include <bit>

#include <cmath>
#include <functional>
#include <sstream>

#include "alloc_probe.hpp"
#include "lattice_fixtures.hpp"
#include "reference_optics.hpp"

using namespace zolvex;
using namespace zolvex::testing;

namespace {

/// |a - b| <= rel |b| + abs.
::testing::AssertionResult close(double a, double b, double rel, double abs = 0.0) {
    if (std::abs(a - b) <= rel * std::abs(b) + abs)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << a << " vs reference " << b << " (diff " << a - b << ")";
}

/// Runs `f` with standard output captured; an exception of `f` is swallowed and reported in `error`.
std::string captured(const std::function<void()>& f, std::string* error = nullptr) {
    ::testing::internal::CaptureStdout();
    try {
        f();
    } catch (const std::exception& e) {
        if (error)
            *error = e.what();
    }
    return ::testing::internal::GetCapturedStdout();
}

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

struct RingCase {
    const char* name;
    LineSpec line;
    StatRecord stat;
};

std::vector<RingCase> ring_cases() {
    std::vector<RingCase> cases;
    {
        FodoOptions f;
        cases.push_back({"fodo", fodo_line(f), make_stat({.period = true, .nperiods = 10})});
    }
    {
        FodoOptions f;
        f.nslice = 4;
        f.k2f = 5.0;
        f.k2d = -4.0;
        cases.push_back({"fodo_sliced_thin_sext", fodo_line(f), make_stat({.nperiods = 10, .slice = true})});
    }
    {
        DbaOptions d;
        cases.push_back({"dba", dba_line(d), make_stat({.nperiods = 16})});
    }
    {
        DbaOptions d;
        d.nslice = 3;
        cases.push_back({"dba_sliced", dba_line(d), make_stat({.nperiods = 16, .slice = true})});
    }
    {
        DbaOptions d;
        d.ncopies = 2;
        d.kqf1 = 1.0;
        d.kqd1 = -2.0;
        d.kqf2 = 0.8;
        d.kbend = 0.1; // a bend with a focusing gradient, positive k1, and a negative edge
        d.e1 = -0.2;   // (line tunes above one half: about 0.645 / 0.729)
        cases.push_back({"dba_two_cells", dba_line(d), make_stat({.nperiods = 8})});
    }
    return cases;
}

void PrintTo(const RingCase& c, std::ostream* os) {
    *os << c.name;
}

class RingReference : public ::testing::TestWithParam<RingCase> {};

} // namespace

TEST_P(RingReference, OpticsAndRingResultsAgreeWithMatrixProducts) {
    const RingCase& rc = GetParam();
    auto c = build_lattice(rc.name, rc.stat, rc.line);
    ASSERT_EQ(c->calculate(), 0);

    // One-turn matrix: cumulative matrix of the closed-orbit search vs the product of closed forms.
    const ref::Mat6 m = ref::one_turn(rc.line);
    const double* r = c->line_items[c->length]->loc;
    for (int i = 0; i < 36; ++i)
        EXPECT_TRUE(close(r[R11 + i], m(i / 6, i % 6), 0, 1e-9)) << "R" << i / 6 + 1 << i % 6 + 1;
    EXPECT_TRUE(close(c->stat.Trx, m(0, 0) + m(1, 1), 0, 1e-10));
    EXPECT_TRUE(close(c->stat.Try, m(2, 2) + m(3, 3), 0, 1e-10));

    // Closed orbit on momentum: zero everywhere.
    for (std::uint64_t i = 0; i <= c->length; ++i)
        for (int k = CODX; k <= CODDP; ++k)
            EXPECT_EQ(c->line_items[i]->loc[k], 0.0) << i << " " << k;

    // Start row: matched optics, phases and chromaticities from zero.
    const ref::Twiss start = ref::periodic_start(m);
    const double* row0 = c->line_items[0]->tws[0];
    EXPECT_TRUE(close(row0[BETAX], start.betax, 1e-9));
    EXPECT_TRUE(close(row0[ALPHAX], start.alphax, 1e-9, 1e-10));
    EXPECT_TRUE(close(row0[ETAX], start.etax, 1e-9, 1e-12));
    for (int k : {COORD, NUX, NUY, CHROMX, CHROMY, ETAY, R1, LH21000})
        EXPECT_EQ(row0[k], 0.0) << k;

    // Optics at every slice end of every position.
    const auto rows = ref::propagate(rc.line, start, rc.stat.slice);
    for (std::uint64_t i = 1; i <= c->length; ++i) {
        const auto& expect = rows[i - 1];
        ASSERT_EQ(std::size_t(c->line_items[i]->tws.rows),
                  rc.stat.slice ? expect.size() : rc.line[i - 1].element.nslice);
        for (std::size_t k = 0; k < expect.size(); ++k) {
            const int kr = rc.stat.slice ? int(k) : -1;
            const double* got = c->line_items[i]->tws[kr];
            const ref::Twiss& t = expect[k];
            SCOPED_TRACE(::testing::Message()
                         << rc.line[i - 1].element.name << " at position " << i << " row " << kr);
            EXPECT_TRUE(close(got[COORD], t.s, 1e-13, 1e-13));
            EXPECT_TRUE(close(got[BETAX], t.betax, 1e-8));
            EXPECT_TRUE(close(got[ALPHAX], t.alphax, 1e-8, 1e-9));
            EXPECT_TRUE(close(got[GAMMAX], t.gammax, 1e-8));
            EXPECT_TRUE(close(got[BETAY], t.betay, 1e-8));
            EXPECT_TRUE(close(got[ALPHAY], t.alphay, 1e-8, 1e-9));
            EXPECT_TRUE(close(got[GAMMAY], t.gammay, 1e-8));
            EXPECT_TRUE(close(got[ETAX], t.etax, 1e-8, 1e-11));
            EXPECT_TRUE(close(got[ETAPX], t.etapx, 1e-8, 1e-11));
            EXPECT_TRUE(close(got[NUX], t.nux, 0, 1e-10));
            EXPECT_TRUE(close(got[NUY], t.nuy, 0, 1e-10));
            const double curly_h =
                t.gammax * t.etax * t.etax + 2 * t.alphax * t.etax * t.etapx + t.betax * t.etapx * t.etapx;
            EXPECT_TRUE(close(got[H0], curly_h, 1e-7, 1e-12));
        }
        EXPECT_TRUE(close(c->line_items[i]->loc[S], expect.back().s, 1e-13, 1e-13));
    }

    // Whole-ring results.
    const ref::Twiss& end = rows.back().back();
    const double circumference = end.s;
    EXPECT_TRUE(close(c->glb[CIRCUMFERENCE], circumference, 1e-14));
    EXPECT_TRUE(close(c->stat.revolution_frequency, SPEED_OF_LIGHT / circumference, 1e-14));
    EXPECT_TRUE(close(c->glb[QX], end.nux, 0, 1e-10));
    EXPECT_TRUE(close(c->glb[QY], end.nuy, 0, 1e-10));
    EXPECT_TRUE(close(std::cos(2 * ref::PI * c->glb[QX]), c->stat.Trx / 2, 0, 1e-10));

    const ref::Integrals in = ref::integrals(rc.line, start, 400);
    EXPECT_TRUE(close(c->glb[RI1], in.i1, 1e-8, 1e-14));
    EXPECT_TRUE(close(c->glb[RI2], in.i2, 1e-12));
    EXPECT_TRUE(close(c->glb[RI3], in.i3, 1e-12));
    EXPECT_TRUE(close(c->glb[RI3A], in.i3a, 1e-12));
    EXPECT_TRUE(close(c->glb[RI4], in.i4, 1e-8, 1e-14));
    EXPECT_TRUE(close(c->glb[RI5], in.i5, 1e-8, 1e-16));
    // Momentum compaction from the optics (I1 / C) and from the tracked path length of the dispersive
    // closed orbit (x, x') = (eta, eta') delta: -(R51 eta + R52 eta' + R56) / C.
    EXPECT_TRUE(close(c->glb[ALPHAC], in.i1 / circumference, 1e-8));
    EXPECT_TRUE(
        close(c->glb[ALPHAC], -(r[R51] * start.etax + r[R52] * start.etapx + r[R56]) / circumference, 1e-7));
    EXPECT_TRUE(close(c->glb[NATURE_CHROMX], in.chromx, 1e-8));
    EXPECT_TRUE(close(c->glb[NATURE_CHROMY], in.chromy, 1e-8));
    const double* last = c->line_items[c->length]->tws[-1];
    EXPECT_TRUE(close(last[CHROMX], in.chromx + in.sext_chromx, 1e-8, 1e-12));
    EXPECT_TRUE(close(last[CHROMY], in.chromy + in.sext_chromy, 1e-8, 1e-12));

    const ref::RingResults rr = ref::ring_results(in, c->glb[ENERGY], c->glb[GAMMA], circumference);
    EXPECT_TRUE(close(c->glb[EMITX], rr.emitx, 1e-8));
    EXPECT_TRUE(close(c->glb[U0], rr.u0, 1e-12));
    EXPECT_TRUE(close(c->glb[JX], rr.jx, 1e-8));
    EXPECT_EQ(c->glb[JY], 1.0);
    EXPECT_TRUE(close(c->glb[JZ], rr.jz, 1e-8));
    EXPECT_TRUE(close(c->glb[DAMP_FACTOR], 1 - rr.jx, 1e-7, 1e-12));
    EXPECT_TRUE(close(c->glb[E_SPREAD], rr.e_spread, 1e-8));
    EXPECT_TRUE(close(c->glb[TAUX], rr.taux, 1e-8));
    EXPECT_TRUE(close(c->glb[TAUY], rr.tauy, 1e-12));
    EXPECT_TRUE(close(c->glb[TAUZ], rr.tauz, 1e-8));
    // Every bend bends the same way: I3a = I3.
    EXPECT_TRUE(close(c->glb[SPIN], -1.6 / std::sqrt(3.0), 1e-14));
    if (rr.jx > 0) {
        EXPECT_TRUE(std::isfinite(c->glb[INV_TAU]));
        EXPECT_GT(c->glb[INV_TAU], 0.0);
    } else {
        // Anti-damped horizontally (the bend's positive gradient): negative emittance, NaN beam sizes.
        EXPECT_LT(c->glb[EMITX], 0.0);
        EXPECT_TRUE(std::isnan(c->glb[INV_TAU]));
    }

    // Not computed by calculate: 1e12 markers, DA and the high-order chromaticities 0.
    for (int k = H10010; k <= MAX_DP; ++k) {
        if (k == DA)
            continue;
        EXPECT_EQ(c->glb[k], GLB_NOT_COMPUTED) << GLB_NAMES.at(k);
    }
    EXPECT_EQ(c->glb[DA], 0.0);
    for (int k = DQX; k <= D4QY; ++k)
        EXPECT_EQ(c->glb[k], 0.0);
}

INSTANTIATE_TEST_SUITE_P(Rings, RingReference, ::testing::ValuesIn(ring_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Calculate, ChromaticityIsTheTuneDerivativeOfTheTrackedOneTurnMap) {
    // Second check: Q(delta) from the trace of the tracked one-turn matrix at dp0 = +-delta.
    struct Case {
        const char* name;
        std::function<std::unique_ptr<CppCorvane>()> make;
    } cases[] = {
        {"fodo", [] { return make_fodo_ring(); }},
        {"dba", [] { return make_dba_ring(); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = k.make();
        c->calculate();
        const double* last = c->line_items[c->length]->tws[-1];
        const double chromx = last[CHROMX], chromy = last[CHROMY];
        const double qx = c->glb[QX], qy = c->glb[QY];
        // The one-turn matrix off momentum comes from differences of 1e-12 against orbit coordinates of
        // order eta delta, which leaves it about 7 significant digits: delta = 1e-3 keeps that rounding
        // (and the delta^2 truncation of the central difference) near 1e-5 of the tune derivative.
        const double delta = 1e-3;
        double q[2][2];
        for (int sgn = 0; sgn < 2; ++sgn) {
            c->stat.dp0 = sgn ? -delta : delta;
            c->initialoptics();
            // The tune stays in the same half-integer cell as on momentum.
            q[sgn][0] = std::acos(c->stat.Trx / 2) / (2 * ref::PI);
            q[sgn][1] = std::acos(c->stat.Try / 2) / (2 * ref::PI);
        }
        ASSERT_LT(qx, 0.5);
        ASSERT_LT(qy, 0.5);
        EXPECT_TRUE(close((q[0][0] - q[1][0]) / (2 * delta), chromx, 1e-4, 1e-4));
        EXPECT_TRUE(close((q[0][1] - q[1][1]) / (2 * delta), chromy, 1e-4, 1e-4));
    }
}

TEST(Calculate, TransferLineStartsFromRowZeroWithGammaRecomputed) {
    DbaOptions d;
    const LineSpec line = dba_line(d);
    auto c = build_lattice("TL", make_stat({.period = false}), line);
    set_start_optics(*c, 8.0, -1.2, 3.0, 0.7, 0.1, 0.02);
    double* row0 = c->line_items[0]->tws[0];
    row0[GAMMAX] = 999.0;
    row0[GAMMAY] = -5.0;
    row0[NUX] = 0.125; // the user's start phase is kept
    c->calculate();
    EXPECT_DOUBLE_EQ(row0[GAMMAX], (1 + 1.44) / 8.0);
    EXPECT_DOUBLE_EQ(row0[GAMMAY], (1 + 0.49) / 3.0);
    EXPECT_EQ(row0[BETAX], 8.0);
    EXPECT_EQ(row0[NUX], 0.125);
    EXPECT_EQ(c->stat.Trx, 10.0);
    EXPECT_EQ(c->stat.Try, 10.0);
    ref::Twiss start;
    start.betax = 8.0;
    start.alphax = -1.2;
    start.gammax = (1 + 1.44) / 8.0;
    start.betay = 3.0;
    start.alphay = 0.7;
    start.gammay = (1 + 0.49) / 3.0;
    start.etax = 0.1;
    start.etapx = 0.02;
    start.nux = 0.125;
    const auto rows = ref::propagate(line, start);
    for (std::uint64_t i = 1; i <= c->length; ++i) {
        const double* got = c->line_items[i]->tws[-1];
        const ref::Twiss& t = rows[i - 1].back();
        EXPECT_TRUE(close(got[BETAX], t.betax, 1e-10)) << i;
        EXPECT_TRUE(close(got[BETAY], t.betay, 1e-10)) << i;
        EXPECT_TRUE(close(got[ETAX], t.etax, 1e-10, 1e-13)) << i;
        EXPECT_TRUE(close(got[NUX], t.nux, 0, 1e-12)) << i;
    }
    // The trajectory of a transfer line starts on axis; the matrices are still stored.
    const ref::Mat6 m = ref::one_turn(line);
    EXPECT_TRUE(close(c->line_items[c->length]->loc[R12], m(0, 1), 0, 1e-9));
}

namespace {

/// Drift - quadrupole - drift cell: with k1 = 2 the horizontal plane is stable (trace about 1.2) and
/// the vertical one not (about 2.8); with k1 = -2 the other way round.
LineSpec single_quad_cell(double k1) {
    return {{drift_spec("D", 1.0)},
            {quad_spec("Q", 0.2, k1)},
            {sext_spec("S", 0.2, 1.0)},
            {drift_spec("D", 1.0)}};
}

/// Marks every optics row after the start so that a skipped propagation is visible.
void fill_rows(CppCorvane& c, double v) {
    for (std::uint64_t i = 1; i <= c.length; ++i)
        for (int k = 0; k < c.line_items[i]->tws.rows; ++k)
            for (int j = 0; j < TWS_COUNT; ++j)
                c.line_items[i]->tws(k, j) = v;
}

} // namespace

TEST(Calculate, UnstableCellsKeepTheirGeometryAndMarkTheirOpticsInvalid) {
    // Unstable in either plane: no periodic optics anywhere, whatever the rows held before; the survey
    // and the sextupole sum are carried on; the driving terms asked for read as invalid.
    for (const double k1 : {-2.0, 2.0}) {
        SCOPED_TRACE(k1);
        const LineSpec line = single_quad_cell(k1);
        auto c = build_lattice("U", make_stat({.computedrivingterms = true, .printout = true}), line);
        fill_rows(*c, 7.0);
        std::string error;
        const std::string out = captured([&] { c->calculate(); }, &error);
        EXPECT_EQ(error, "");
        const ref::Mat6 m = ref::one_turn(line);
        EXPECT_TRUE(close(c->stat.Trx, m(0, 0) + m(1, 1), 0, 1e-10));
        EXPECT_TRUE(close(c->stat.Try, m(2, 2) + m(3, 3), 0, 1e-10));
        EXPECT_GT(std::max(std::abs(c->stat.Trx), std::abs(c->stat.Try)), 2.0);
        EXPECT_TRUE(c->periodic_optics_invalid());
        for (std::uint64_t i = 0; i <= c->length; ++i)
            for (int r = 0; r < c->line_items[i]->tws.rows; ++r)
                for (int j = 0; j < TWS_COUNT; ++j)
                    ASSERT_EQ(c->line_items[i]->tws(r, j), INVALID_VALUE) << i << " " << j;
        for (int g : {QX, QY, EMITX, ALPHAC, RI1, RI4, RI5, NATURE_CHROMX, NATURE_CHROMY, JX, JZ, E_SPREAD,
                      TAUX, TAUZ, INV_TAU, DQX, D2QY, D4QY})
            EXPECT_EQ(c->glb[g], INVALID_VALUE) << GLB_NAMES.at(g);
        EXPECT_DOUBLE_EQ(c->glb[TOTAL_K2L], 0.2);
        EXPECT_DOUBLE_EQ(c->line_items[c->length]->loc[S], 2.4);
        EXPECT_DOUBLE_EQ(c->glb[CIRCUMFERENCE], 2.4);
        EXPECT_EQ(count_of(out, "computmdrivingTerms"), 0);
        for (int g = H10010; g <= H00400; ++g)
            EXPECT_EQ(c->glb[g], INVALID_VALUE) << GLB_NAMES.at(g);
        // The optics-only pass keeps them so.
        c->TwissPropagate();
        EXPECT_EQ(c->line_items[c->length]->tws(-1, BETAX), INVALID_VALUE);
        EXPECT_EQ(c->glb[RI1], INVALID_VALUE);
        EXPECT_DOUBLE_EQ(c->glb[TOTAL_K2L], 0.2);
    }
}

TEST(Calculate, UnstableRingHasTheGeometryOnlyResultsOfTheStableOne) {
    // The same DBA ring with a strong outer quadrupole: the bends and lengths are the same, so every
    // result of the geometry alone equals the stable ring's (and I2, I3 their closed forms), while what
    // needs the periodic optics is invalid.
    DbaOptions stable_opts, unstable_opts;
    unstable_opts.kqf1 = 6.0;
    auto stable = make_dba_ring(stable_opts);
    auto unstable = make_dba_ring(unstable_opts);
    stable->calculate();
    unstable->calculate();
    ASSERT_FALSE(stable->periodic_optics_invalid());
    ASSERT_TRUE(unstable->periodic_optics_invalid());
    const double angle = std::numbers::pi / double(stable_opts.ncells), len = 1.0;
    EXPECT_NEAR(unstable->glb[RI2], 2 * angle * angle / len, 1e-15);
    EXPECT_NEAR(unstable->glb[RI3], 2 * angle * angle * angle / (len * len), 1e-15);
    for (int g : {CIRCUMFERENCE, RI2, RI3, RI3A, U0, TAUY, SPIN, TOTAL_K2L, JY, ENERGY, GAMMA})
        EXPECT_DOUBLE_EQ(unstable->glb[g], stable->glb[g]) << GLB_NAMES.at(g);
    for (int g : {QX, QY, EMITX, ALPHAC, RI1, RI4, RI5, JX, JZ, DAMP_FACTOR, E_SPREAD, TAUX, TAUZ, INV_TAU})
        EXPECT_EQ(unstable->glb[g], INVALID_VALUE) << GLB_NAMES.at(g);
    // Made stable again, it reads its own optics, not those of before.
    ASSERT_EQ(unstable->line_items[2]->element->name, "QF1");
    unstable->line_items[2]->element->params[K1] = stable_opts.kqf1; // the copy of every QF1
    unstable->calculate();
    EXPECT_DOUBLE_EQ(unstable->glb[QX], stable->glb[QX]);
    EXPECT_DOUBLE_EQ(unstable->glb[EMITX], stable->glb[EMITX]);
}

TEST(Calculate, DrivingTermDispatch) {
    // The engine that runs is seen by its printout line and by what it writes: only the fast engine
    // writes H22000 ... H00220, and only it computes the second order of nperiods != 1 (the other two
    // throw after their first-order results).
    const std::string periods_error =
        "Computating of higher-order driving terms not available when n_periods!=1";
    struct Case {
        const char* name;
        bool period;
        bool stable;
        bool fast;
        std::uint64_t nperiods;
        const char* line;  ///< nullptr: no engine
        const char* error; ///< the engine's exception, "" for none
    } cases[] = {
        {"transfer line", false, true, false, 1, "calculate: computmdrivingTerms_nonperiod: \n", ""},
        {"transfer line, unstable optics", false, false, false, 1,
         "calculate: computmdrivingTerms_nonperiod: \n", ""},
        {"transfer line, fast flag", false, true, true, 1, "calculate: computmdrivingTerms_nonperiod: \n",
         ""},
        {"transfer line, 16 periods", false, true, false, 16, "calculate: computmdrivingTerms_nonperiod: \n",
         periods_error.c_str()},
        {"periodic", true, true, false, 1, "calculate: computmdrivingTerms_period: \n", ""},
        {"periodic, 16 periods", true, true, false, 16, "calculate: computmdrivingTerms_period: \n",
         periods_error.c_str()},
        {"periodic fast", true, true, true, 1, "calculate: computmdrivingTerms_fast_period: \n", ""},
        {"periodic fast, 16 periods", true, true, true, 16, "calculate: computmdrivingTerms_fast_period: \n",
         ""},
        {"periodic unstable", true, false, false, 1, nullptr, ""},
        {"periodic unstable, fast flag", true, false, true, 1, nullptr, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        DbaOptions d;
        if (!k.stable)
            d.kqf1 = 6.0;
        StatRecord s = make_stat(
            {.period = k.period, .nperiods = k.nperiods, .computedrivingterms = true, .printout = true});
        s.fast_2nd_order_RDTs = k.fast;
        auto c = build_lattice("DISPATCH", s, dba_line(d));
        if (!k.period)
            set_start_optics(*c, 5.0, 0.0, 5.0, 0.0);
        std::string error;
        const std::string out = captured([&] { c->calculate(); }, &error);
        EXPECT_EQ(error, k.error);
        EXPECT_EQ(count_of(out, "computmdrivingTerms"), k.line ? 1 : 0) << out;
        if (k.line) {
            EXPECT_EQ(count_of(out, k.line), 1) << out;
            EXPECT_TRUE(std::isfinite(c->glb[H21000]));
            EXPECT_GT(c->glb[H21000], 0.0);
            EXPECT_LT(c->glb[H21000], GLB_NOT_COMPUTED);
            const bool fast = k.period && k.fast;
            EXPECT_EQ(c->glb[H22000] != GLB_NOT_COMPUTED, fast);
            EXPECT_EQ(c->glb[DNUX_DJX] != GLB_NOT_COMPUTED, *k.error == '\0');
            EXPECT_EQ(count_of(out, "cppdrivingterms3: "), fast ? 2 : 0);
        } else {
            // Asked for on a ring without periodic optics: invalid, not "not computed".
            for (int g = H10010; g <= H00400; ++g)
                EXPECT_EQ(c->glb[g], INVALID_VALUE) << GLB_NAMES.at(g);
        }

        // compute_driving_terms alone: the same dispatch, nothing without computedrivingterms.
        std::string again_error;
        const std::string again = captured([&] { c->compute_driving_terms(); }, &again_error);
        EXPECT_EQ(count_of(again, "computmdrivingTerms"), k.line ? 1 : 0);
        EXPECT_EQ(again_error, k.error);
        c->stat.computedrivingterms = false;
        EXPECT_EQ(captured([&] { EXPECT_EQ(c->compute_driving_terms(), 0); }), "");
        c->stat.printout = false;
    }
}

TEST(Calculate, DispatchLinesNeedPrintout) {
    DbaOptions d;
    d.stat = {.computedrivingterms = true};
    auto c = make_dba_ring(d);
    captured([&] { c->calculate(); }); // sizes the cache (prints the two cache lines)
    EXPECT_EQ(count_of(captured([&] { c->calculate(); }), "computmdrivingTerms"), 0);
}

TEST(Calculate, CacheSizeLinesOnlyWhenASizeChanges) {
    struct Case {
        const char* name;
        LineSpec line;
        const char* first;
    } cases[] = {
        // 9 multipole items of one slice each, 4 of them sextupoles; horizontally unstable: no engine runs.
        {"dba", dba_line({.kqf1 = 6.0}), "calculate: cache size      : 9\ncalculate: sext cache size : 4\n"},
        {"sliced", dba_line({.kqf1 = 6.0, .nslice = 3}),
         "calculate: cache size      : 27\ncalculate: sext cache size : 12\n"},
        {"no sextupoles",
         {{drift_spec("D", 1.0)}, {quad_spec("Q", 0.2, -2.0, 2)}},
         "calculate: cache size      : 2\n"},
        {"no multipoles", {{drift_spec("D", 1.0)}, {bend_spec("B", 1.0, 0.1)}}, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = build_lattice("CACHE", make_stat({.computedrivingterms = true}), k.line);
        EXPECT_EQ(captured([&] { c->calculate(); }), k.first);
        EXPECT_EQ(c->rdt_cache.slices.size(), c->stat.multipoleslice);
        EXPECT_EQ(c->rdt_cache.sext_slice_index.size(), c->rdt_cache.sext_slices);
        EXPECT_EQ(captured([&] { c->calculate(); }), "");
    }
    // Without computedrivingterms the cache is left alone.
    auto c = build_lattice("CACHE", make_stat({}), dba_line({}));
    EXPECT_EQ(captured([&] { c->calculate(); }), "");
    EXPECT_TRUE(c->rdt_cache.slices.empty());
}

TEST(Calculate, TwissAfterCalculateWritesWhatCalculateLeftButTheSextupoleSum) {
    // calc() propagates the optics again only where something may have left the rows otherwise: after
    // a plain calculate, twiss must find the same closed orbit and write the same orbits, matrices,
    // rows (slice rows included), survey and sums, bit for bit, and count the sextupole sum without
    // the thin sextupoles, as sextupole_strength_sum(false) does.
    struct Case {
        const char* name;
        std::function<std::unique_ptr<CppCorvane>()> make;
    };
    auto with_thin_sextupoles = [](StatOptions s) {
        LineSpec line = dba_line({.nslice = 3});
        line.insert(line.begin() + 2, {sext_spec("ST", 0.0, 4.0)});
        line.push_back({sext_spec("ST", 0.0, 4.0)});
        line.push_back({oct_spec("OC", 0.2, 300.0, 2)});
        return build_lattice("RING", make_stat(s), line);
    };
    const std::vector<Case> cases = {
        {"on momentum", [&] { return with_thin_sextupoles({}); }},
        {"off momentum", [&] { return with_thin_sextupoles({.dp0 = 3e-3}); }},
        {"sliced rows, driving terms", [&] { return with_thin_sextupoles({.slice = true, .computedrivingterms = true}); }},
        {"off momentum, driving terms", [&] { return with_thin_sextupoles({.dp0 = -2e-3, .computedrivingterms = true}); }},
        {"ring of cells", [] { return make_dba_ring({.nslice = 2, .ncopies = 4}); }},
    };
    auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = k.make();
        c->calculate();
        ASSERT_FALSE(c->periodic_optics_invalid());
        std::vector<double> rows, locs;
        for (std::uint64_t i = 0; i <= c->length; ++i) {
            const LineItem& item = *c->line_items[i];
            rows.insert(rows.end(), item.tws.data, item.tws.data + item.tws.rows * item.tws.cols);
            locs.insert(locs.end(), item.loc, item.loc + LOC_COUNT);
        }
        const std::vector<double> glb(c->glb, c->glb + GLB_COUNT);
        const double trx = c->stat.Trx, try_ = c->stat.Try;
        c->twiss();
        EXPECT_EQ(bits(c->stat.Trx), bits(trx));
        EXPECT_EQ(bits(c->stat.Try), bits(try_));
        std::size_t r = 0, l = 0;
        for (std::uint64_t i = 0; i <= c->length; ++i) {
            const LineItem& item = *c->line_items[i];
            for (int j = 0; j < item.tws.rows * item.tws.cols; ++j, ++r)
                ASSERT_EQ(bits(item.tws.data[j]), bits(rows[r])) << "position " << i << " row entry " << j;
            for (int j = 0; j < LOC_COUNT; ++j, ++l)
                ASSERT_EQ(bits(item.loc[j]), bits(locs[l])) << "position " << i << " " << LOC_NAMES.at(j);
        }
        for (int g = 0; g < GLB_COUNT; ++g) {
            if (g == TOTAL_K2L)
                continue;
            ASSERT_EQ(bits(c->glb[g]), bits(glb[g])) << GLB_NAMES.at(g);
        }
        EXPECT_EQ(bits(c->glb[TOTAL_K2L]), bits(c->sextupole_strength_sum(false)));
    }
}

TEST(Calculate, ThinSextupoleCountsWithUnitLengthOnTheOrdinaryPathOnly) {
    // Two thin SF of k2 = 5 and two thin SD of k2 = 0 in a FODO cell.
    struct Case {
        const char* name;
        std::function<void(CppCorvane&)> run;
        double total_k2l;
    } cases[] = {
        {"calculate", [](CppCorvane& c) { c.calculate(); }, 10.0},
        {"twiss", [](CppCorvane& c) { c.twiss(); }, 0.0},
        {"TwissPropagate after calculate",
         [](CppCorvane& c) {
             c.calculate();
             c.TwissPropagate();
         },
         0.0},
        {"nonlinear only, full",
         [](CppCorvane& c) {
             c.stat.nonlineartermonly = true;
             c.calculate();
         },
         0.0},
        {"nonlinear only, short",
         [](CppCorvane& c) {
             c.calculate();
             c.stat.nonlineartermonly = true;
             c.calculate();
         },
         0.0},
    };
    for (const Case& k : cases) {
        FodoOptions f;
        f.k2f = 5.0;
        f.k2d = 0.0; // placed all the same, since SF is
        auto c = make_fodo_ring(f);
        ASSERT_EQ(c->element_copies.count("SD"), 1u);
        k.run(*c);
        EXPECT_EQ(c->glb[TOTAL_K2L], k.total_k2l) << k.name;
    }
}

TEST(Calculate, NonlinearOnlyShortPathRefreshesOnlySextupolesAndChromaticity) {
    auto c = make_dba_ring();
    c->calculate();
    ASSERT_LT(std::abs(c->stat.Trx), 2.0);
    const double emitx = c->glb[EMITX], qx = c->glb[QX];
    double old_sf_dchromx = 0;
    std::uint64_t sf_pos = 0;
    for (std::uint64_t i = 1; i <= c->length; ++i)
        if (c->line_items[i]->element->name == "SF") {
            sf_pos = i;
            old_sf_dchromx = c->line_items[i]->tws(-1, DCHROMX);
            break;
        }
    ASSERT_NE(sf_pos, 0u);

    c->element_copies.at("SF").front()->params[K2] = 5.0; // was 2.0
    c->stat.nonlineartermonly = true;
    c->line_items[1]->tws(-1, BETAX) = 123.0; // a drift: not re-propagated
    c->line_items[1]->loc[S] = -1.0;          // no survey
    c->line_items[0]->tws(0, ETAY) = 42.0;    // no start optics
    c->glb[DA] = 7.0;                         // no reset
    c->glb[H21000] = 9.0;
    EXPECT_EQ(captured([&] { c->calculate(); }), "");

    EXPECT_EQ(c->line_items[1]->tws(-1, BETAX), 123.0);
    EXPECT_EQ(c->line_items[1]->loc[S], -1.0);
    EXPECT_EQ(c->line_items[0]->tws(0, ETAY), 42.0);
    EXPECT_EQ(c->glb[DA], 7.0);
    EXPECT_EQ(c->glb[H21000], 9.0);
    EXPECT_TRUE(close(c->line_items[sf_pos]->tws(-1, DCHROMX), old_sf_dchromx * 2.5, 1e-12));
    // Running chromaticity: the sum of the exit dchromx along the line.
    double sumx = 0, sumy = 0;
    for (std::uint64_t i = 1; i <= c->length; ++i) {
        sumx += c->line_items[i]->tws(-1, DCHROMX);
        sumy += c->line_items[i]->tws(-1, DCHROMY);
        EXPECT_TRUE(close(c->line_items[i]->tws(-1, CHROMX), sumx, 1e-12, 1e-14)) << i;
    }
    EXPECT_TRUE(close(c->line_items[c->length]->tws(-1, CHROMY), sumy, 1e-12, 1e-14));
    EXPECT_TRUE(close(c->glb[TOTAL_K2L], 2 * 5.0 * 0.2 + 2 * 3.0 * 0.1, 1e-14));
    EXPECT_EQ(c->glb[EMITX], emitx); // the radiation integrals were not touched
    EXPECT_EQ(c->glb[QX], qx);
}

TEST(Calculate, NonlinearOnlyFullPathPropagatesLikeTheOrdinaryPath) {
    auto plain = make_dba_ring();
    plain->calculate();
    auto c = make_dba_ring();
    c->stat.nonlineartermonly = true; // fresh lattice: traces 10, so the start optics are recomputed
    EXPECT_EQ(captured([&] { c->calculate(); }), "");
    for (std::uint64_t i = 1; i <= c->length; ++i)
        for (int k : {BETAX, BETAY, ETAX, NUX, CHROMX})
            EXPECT_EQ(c->line_items[i]->tws(-1, k), plain->line_items[i]->tws(-1, k)) << i << " " << k;
    EXPECT_EQ(c->glb[EMITX], plain->glb[EMITX]);
    EXPECT_EQ(c->glb[NATURE_CHROMX], plain->glb[NATURE_CHROMX]);
    EXPECT_EQ(c->line_items[c->length]->loc[S], plain->line_items[plain->length]->loc[S]);
    // The reset of this path leaves no 1e12 markers.
    for (int g = H10010; g <= INV_TAU - 1; ++g)
        EXPECT_EQ(c->glb[g], 0.0) << GLB_NAMES.at(g);
}

TEST(Calculate, NonlinearOnlyRefusesTransferLinesAndUnstableCells) {
    struct Case {
        const char* name;
        LineSpec line;
        bool period;
    } cases[] = {
        {"transfer line", dba_line({}), false},
        {"unstable cell", single_quad_cell(2.0), true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = build_lattice("NL", make_stat({.period = k.period}), k.line);
        if (!k.period)
            set_start_optics(*c, 5.0, 0.0, 5.0, 0.0);
        c->stat.nonlineartermonly = true;
        c->glb[H21000] = 5.0;
        ::testing::internal::CaptureStdout();
        try {
            c->calculate();
            ADD_FAILURE() << "no exception";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(),
                         "when nonlinearonly is true,period need be true,|Trx|<2 and |Try|<2 are needed!");
        }
        const std::string out = ::testing::internal::GetCapturedStdout();
        std::ostringstream expect;
        expect << "period is " << (k.period ? "True" : "False") << ", Trx: " << c->stat.Trx
               << ", Try: " << c->stat.Try << "\n";
        EXPECT_EQ(out, expect.str());
        if (!k.period) {
            EXPECT_EQ(out, "period is False, Trx: 10, Try: 10\n");
        }
        EXPECT_EQ(c->glb[H21000], 0.0); // reset without the 1e12 preset before the refusal
    }
}

TEST(Calculate, LineWithoutBendsHasNoRadiationResults) {
    LineSpec line = {{quad_spec("QF", 0.2, 1.0)},
                     {drift_spec("D", 2.0)},
                     {quad_spec("QD", 0.4, -1.0)},
                     {drift_spec("D", 2.0)},
                     {quad_spec("QF", 0.2, 1.0)}};
    auto c = build_lattice("NOBEND", make_stat({}), line);
    c->glb[SPIN] = 0.5;
    c->calculate();
    EXPECT_EQ(c->glb[RI2], 0.0);
    EXPECT_EQ(c->glb[U0], 0.0);
    for (int k : {EMITX, TAUX, TAUY, TAUZ, E_SPREAD})
        EXPECT_FALSE(std::isfinite(c->glb[k])) << GLB_NAMES.at(k);
    EXPECT_EQ(c->glb[SPIN], 0.0); // the reset value: |I3| <= 1e-15 leaves it
    EXPECT_TRUE(std::isfinite(c->glb[QX]));
    EXPECT_EQ(c->glb[ALPHAC], 0.0);
}

TEST(Calculate, PrintoutLines) {
    auto c = make_fodo_ring({.stat = {.printout = true}});
    const std::string out = captured([&] { c->calculate(); });
    EXPECT_EQ(count_of(out, "initialoptics 1\n"), 1);
    EXPECT_EQ(count_of(out, "initialoptics 2\n"), 1);
    EXPECT_EQ(count_of(out, "Iter: 0,closed orbit found: \n"), 1);
    EXPECT_EQ(captured([&] { c->TwissPropagate(); }), "TwissPropagate 2\nTwissPropagate 2\n");
    c->stat.printout = false;
    EXPECT_EQ(captured([&] {
                  c->calculate();
                  c->twiss();
              }),
              "");
}

TEST(Calculate, TwissRestoresOpticsAndLeavesTheRingResults) {
    FodoOptions f;
    auto c = make_fodo_ring(f);
    c->calculate();
    const double qx = c->glb[QX], emitx = c->glb[EMITX], taux = c->glb[TAUX];

    // A changed quadrupole: twiss matches the start optics to it and propagates; the ring results stay.
    f.kf = 1.1;
    const LineSpec changed = fodo_line(f);
    c->element_copies.at("QF").front()->params[K1] = 1.1;
    c->glb[DA] = 3.0;
    c->twiss();
    const ref::Twiss start = ref::periodic_start(ref::one_turn(changed));
    const auto rows = ref::propagate(changed, start);
    for (std::uint64_t i = 1; i <= c->length; ++i) {
        EXPECT_TRUE(close(c->line_items[i]->tws(-1, BETAX), rows[i - 1].back().betax, 1e-8)) << i;
        EXPECT_TRUE(close(c->line_items[i]->tws(-1, NUX), rows[i - 1].back().nux, 0, 1e-10)) << i;
    }
    const ref::Integrals in = ref::integrals(changed, start, 400);
    EXPECT_TRUE(close(c->glb[RI5], in.i5, 1e-8));
    EXPECT_TRUE(close(c->glb[NATURE_CHROMX], in.chromx, 1e-8));
    EXPECT_EQ(c->glb[QX], qx);
    EXPECT_EQ(c->glb[EMITX], emitx);
    EXPECT_EQ(c->glb[TAUX], taux);
    EXPECT_EQ(c->glb[DA], 3.0);
}

TEST(Calculate, RepeatedCalculationIsIdentical) {
    auto c = make_dba_ring({.nslice = 2, .stat = {.slice = true}});
    c->calculate();
    std::vector<double> first(c->glb, c->glb + GLB_COUNT);
    const double beta = c->line_items[7]->tws(0, BETAX);
    c->calculate();
    for (int k = 0; k < GLB_COUNT; ++k)
        EXPECT_EQ(c->glb[k], first[k]) << GLB_NAMES.at(k);
    EXPECT_EQ(c->line_items[7]->tws(0, BETAX), beta);
}

TEST(Calculate, AllocatesNothingOnceTheLineIsBuilt) {
    using zolvex::testing::alloc_probe::count;
    for (bool slice : {false, true}) {
        auto c = make_dba_ring({.nslice = 3, .ncopies = 2, .stat = {.slice = slice}});
        c->calculate();
        // The first off-momentum pass gives the sextupoles their slice matrices, once.
        c->stat.dp0 = 1e-3;
        c->calculate();
        c->stat.dp0 = 0.0;
        const long before = count.load();
        c->calculate();
        c->twiss();
        c->TwissPropagate();
        c->stat.dp0 = 1e-3;
        c->calculate();
        EXPECT_EQ(count.load() - before, 0) << "slice " << slice;
    }
}
