// Off-momentum optics and tunes: agreement with the on-momentum calculation at dp0 (fractional and
// whole tunes, the tracked optics and matrices at every position), the tune change against the
// chromaticity, the failure codes and sentinels, the unwrapping rules for tuning and zero-length
// elements, the magnet rebuild for the driving terms and the large off-momentum tunes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "elements/coupled_optics.hpp"
#include "lattice_fixtures.hpp"
#include "reference_optics.hpp"
#include "test_support.hpp"

using namespace zolvex;
using namespace zolvex::testing;

namespace {

/// Standard output of `f`; the lattice's printout flag is cleared afterwards (so that its destructor
/// stays quiet).
std::string captured(CppCorvane& c, const std::function<void()>& f) {
    ::testing::internal::CaptureStdout();
    f();
    c.stat.printout = false;
    return ::testing::internal::GetCapturedStdout();
}

double frac(double x) {
    return x - std::floor(x);
}

struct RingCase {
    const char* name;
    std::function<std::unique_ptr<CppCorvane>()> make;
};

std::vector<RingCase> ring_cases() {
    return {
        {"fodo_cell", [] { return make_fodo_ring(); }},
        {"dba_cell", [] { return make_dba_ring(); }},
        // Four cells in the line: whole tunes above 1.
        {"dba_four_cells", [] { return make_dba_ring({.ncells = 16, .ncopies = 4}); }},
        // The whole ring, sliced optics rows: tunes above 5.
        {"dba_whole_sliced",
         [] { return make_dba_ring({.nslice = 3, .ncopies = 16, .stat = {.slice = true}}); }},
    };
}

class OnMomentum : public ::testing::TestWithParam<RingCase> {};

void PrintTo(const RingCase& c, std::ostream* os) {
    *os << c.name;
}

} // namespace

TEST_P(OnMomentum, AgreesWithTheCalculation) {
    auto c = GetParam().make();
    ASSERT_EQ(c->calculate(), 0);
    const double qx = c->glb[QX], qy = c->glb[QY];
    const double* start = c->line_items[0]->tws[0];
    // Reference rows of the calculation at every position (the tracking overwrites the exit rows).
    std::vector<std::vector<double>> rows;
    std::vector<std::vector<double>> mats;
    for (std::uint64_t i = 0; i <= c->length; ++i) {
        const double* t = c->line_items[i]->tws[-1];
        rows.emplace_back(t, t + TWS_COUNT);
        mats.emplace_back(c->line_items[i]->loc + R11, c->line_items[i]->loc + R11 + 36);
    }
    const std::vector<double> start_copy(start, start + TWS_COUNT);

    double out[TWS_COUNT];
    ASSERT_EQ(c->compute_off_momentum_optics(out, 0.0, false), 0);
    EXPECT_NEAR(out[NUX], frac(qx), 1e-10);
    EXPECT_NEAR(out[NUY], frac(qy), 1e-10);
    EXPECT_NEAR(out[BETAX], start_copy[BETAX], 1e-9 * start_copy[BETAX]);
    EXPECT_NEAR(out[ALPHAY], start_copy[ALPHAY], 1e-9);
    EXPECT_NEAR(out[ETAX], start_copy[ETAX], 1e-9);
    EXPECT_EQ(out[MODE], 1.0);
    EXPECT_EQ(out[COORD], 0.0) << "the result row starts from zeros";

    ASSERT_EQ(c->compute_off_momentum_optics(out, 0.0, true), 0);
    EXPECT_NEAR(out[NUX], qx, 1e-9);
    EXPECT_NEAR(out[NUY], qy, 1e-9);
    EXPECT_EQ(out[NUX], c->line_items[c->length]->loc[LOCAL_NUX]);
    // Tracked optics, whole phases and numerical matrices at every position.
    for (std::uint64_t i = 1; i <= c->length; ++i) {
        SCOPED_TRACE(::testing::Message() << "position " << i);
        const double* t = c->line_items[i]->tws[-1];
        EXPECT_NEAR(t[NUX], rows[i][NUX], 1e-9);
        EXPECT_NEAR(t[NUY], rows[i][NUY], 1e-9);
        EXPECT_EQ(c->line_items[i]->loc[LOCAL_NUX], t[NUX]);
        EXPECT_NEAR(t[BETAX], rows[i][BETAX], 1e-7 * rows[i][BETAX]);
        EXPECT_NEAR(t[ALPHAX], rows[i][ALPHAX], 1e-7 * (1 + std::abs(rows[i][ALPHAX])));
        EXPECT_NEAR(t[BETAY], rows[i][BETAY], 1e-7 * rows[i][BETAY]);
        EXPECT_NEAR(t[ETAX], rows[i][ETAX], 1e-7);
        EXPECT_NEAR(t[ETAPX], rows[i][ETAPX], 1e-7);
        for (int k = 0; k < 36; ++k)
            EXPECT_NEAR(c->line_items[i]->loc[R11 + k], mats[i][k], 1e-6 * (1 + std::abs(mats[i][k]))) << k;
    }
    EXPECT_EQ(c->line_items[0]->tws[-1][NUX], 0.0);
}

INSTANTIATE_TEST_SUITE_P(Rings, OnMomentum, ::testing::ValuesIn(ring_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OffMomentumOptics, TuneChangeIsTheChromaticity) {
    // Central difference of the tracked tunes at +-dp against the running chromaticity of the
    // calculation: natural only (FODO without sextupoles, DBA with sextupoles off) and with the
    // sextupoles (their focusing comes from the off-momentum closed orbit).
    struct Case {
        const char* name;
        std::function<std::unique_ptr<CppCorvane>()> make;
    } cases[] = {
        {"fodo_natural", [] { return make_fodo_ring(); }},
        {"dba_natural", [] { return make_dba_ring({.k2f = 0.0, .k2d = 0.0}); }},
        {"dba_with_sextupoles", [] { return make_dba_ring(); }},
        {"fodo_thin_sextupoles", [] { return make_fodo_ring({.k2f = 3.0, .k2d = -5.0}); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = k.make();
        c->calculate();
        const double* last = c->line_items[c->length]->tws[-1];
        const double chromx = last[CHROMX], chromy = last[CHROMY];
        for (bool track : {false, true}) {
            const double dp = 1e-4;
            double plus[TWS_COUNT], minus[TWS_COUNT];
            ASSERT_EQ(c->compute_off_momentum_optics(plus, dp, track), 0);
            ASSERT_EQ(c->compute_off_momentum_optics(minus, -dp, track), 0);
            const double dqx = (plus[NUX] - minus[NUX]) / (2 * dp);
            const double dqy = (plus[NUY] - minus[NUY]) / (2 * dp);
            // Rounding of the numerical matrices (about 1e-9 of a tune) over 2 dp, and the dp^2 term.
            EXPECT_NEAR(dqx, chromx, 2e-4 * (1 + std::abs(chromx))) << track;
            EXPECT_NEAR(dqy, chromy, 2e-4 * (1 + std::abs(chromy))) << track;
            // Second order: the mean of the two sides differs from the on-momentum tune by O(dp^2).
            EXPECT_NEAR(0.5 * (plus[NUX] + minus[NUX]), track ? c->glb[QX] : frac(c->glb[QX]), 1e-5);
        }
    }
}

TEST(OffMomentumOptics, FailuresGiveCodesAndSentinels) {
    // Closed orbit not found: delta = -1 leaves no longitudinal momentum (the search sees NaN).
    {
        auto c = make_dba_ring();
        c->calculate();
        double out[TWS_COUNT];
        std::fill_n(out, TWS_COUNT, 3.0);
        EXPECT_EQ(c->compute_off_momentum_optics(out, -1.0, true), -1);
        for (int k = 0; k < TWS_COUNT; ++k) {
            if (k == NUX || k == NUY)
                EXPECT_EQ(out[k], INVALID_VALUE);
            else
                EXPECT_EQ(out[k], 0.0) << TWS_NAMES.at(k);
        }
    }
    // A ring that is stable on momentum and horizontally unstable at delta = -0.05 (the quadrupoles
    // grow stronger): the unstable mode carries the marker tune of its trace.
    {
        auto c = make_fodo_ring({.kf = 1.65});
        c->calculate();
        ASSERT_LT(std::abs(c->stat.Trx), 2.0);
        const double dp = -0.05;
        double out[TWS_COUNT];
        c->stat.printout = true;
        int code = 0;
        const std::string text = captured(*c, [&] { code = c->compute_off_momentum_optics(out, dp, true); });
        EXPECT_EQ(code, -2);
        const double* r = c->line_items[c->length]->loc;
        const double trx = r[R11] + r[R22], try_ = r[R33] + r[R44];
        ASSERT_GT(std::abs(trx), 2.0) << "fixture no longer unstable off momentum";
        EXPECT_EQ(out[NUX], 1000000.0 + 100.0 * std::floor((std::abs(trx / 2) - 1.0) / 0.01));
        EXPECT_EQ(out[NUX], 1000500.0); // trace -2.105
        EXPECT_NEAR(out[NUY], std::acos(try_ / 2) / (2 * ref::PI), 1e-6);
        EXPECT_EQ(out[BETAX], 0.0);
        std::ostringstream expect;
        expect << "Failed to get beta functions. The linear matrix is unstable.\nTrx" << trx << "\nTry"
               << try_ << "\n";
        EXPECT_NE(text.find(expect.str()), std::string::npos) << text;
        EXPECT_EQ(text.find("TWS2[NUX]"), std::string::npos) << "no optics printout after a failure";
    }
}

TEST(OffMomentumOptics, Printout) {
    auto c = make_fodo_ring();
    c->calculate();
    c->stat.printout = true;
    double out[TWS_COUNT];
    const std::string text = captured(*c, [&] { c->compute_off_momentum_optics(out, 0.001, false); });
    std::ostringstream expect;
    expect << "TWS2[NUX]: " << out[NUX] << ", TWS2[NUY]: " << out[NUY] << "\n"
           << "TWS[NUX]: " << out[NUX] << ", TWS[NUY]: " << out[NUY] << "\n"
           << "TWS[BETAX]: " << out[BETAX] << ", TWS[BETAY]: " << out[BETAY] << "\n"
           << "TWS[ALPHAX]: " << out[ALPHAX] << ", TWS[ALPHAY]: " << out[ALPHAY] << "\n"
           << "TWS[GAMMAX]: " << out[GAMMAX] << ", TWS[GAMMAY]: " << out[GAMMAY] << "\n"
           << "Delta: 0.001, nux: " << out[NUX] << ", nuy: " << out[NUY] << "\n";
    EXPECT_NE(text.find(expect.str()), std::string::npos) << text;
    // With tracking: one pair of lines per position, and the last pair once more.
    c->stat.printout = true;
    const std::string tracked = captured(*c, [&] { c->compute_off_momentum_optics(out, 0.001, true); });
    int pairs = 0;
    for (auto p = tracked.find("tmpnux: "); p != std::string::npos; p = tracked.find("tmpnux: ", p + 1))
        ++pairs;
    EXPECT_EQ(pairs, int(c->length) + 1);
    std::ostringstream last;
    last << "nux: " << out[NUX] << ",nuy: " << out[NUY] << "\n";
    EXPECT_NE(tracked.find(last.str() + "tmpnux: "), std::string::npos);
}

namespace {

/// A transfer line: drift L, tuning element at a waist (beta 10), drift L, started so that the beam is
/// at the tuning element's waist.
std::unique_ptr<CppCorvane> tuning_line(double dnux, double dnuy, double len) {
    const LineSpec line = {
        {drift_spec("D", len)}, {tuning_spec("T", 0.0, dnux, dnuy)}, {drift_spec("D", len)}};
    auto c = build_lattice("TL", make_stat({.period = false}), line);
    // Backwards from the waist: beta = 10 + L^2/10, alpha = L/10.
    set_start_optics(*c, 10.0 + len * len / 10.0, len / 10.0, 10.0 + len * len / 10.0, len / 10.0);
    return c;
}

} // namespace

TEST(TuneTracking, TuningElementAdvancesByItsPhaseEvenWhenNegative) {
    const double len = 3.0;
    const double drifts = 2.0 * std::atan(len / 10.0) / (2 * ref::PI);
    // Whole turns too, which the element's matrix cannot show (forwards and backwards).
    for (double dnux : {-2.2, -0.3, -0.1, 0.0, 0.1, 0.45, 0.7, 1.25, 2.0, 3.7}) {
        {
            const double dp = 0.0;
            SCOPED_TRACE(::testing::Message() << "dnux " << dnux);
            const double dnuy = 0.2 - dnux;
            auto c = tuning_line(dnux, dnuy, len);
            c->calculate();
            double out[TWS_COUNT];
            ASSERT_EQ(c->compute_off_momentum_optics(out, dp, true), 0);
            EXPECT_NEAR(out[NUX], drifts + dnux, 1e-8);
            EXPECT_NEAR(out[NUY], drifts + dnuy, 1e-8);
            EXPECT_NEAR(out[NUX], c->glb[QX], 1e-8);
        }
    }
}

TEST(TuneTracking, DipAtAZeroLengthElementAddsNoTurn) {
    // The phase of a position comes from its stored cumulative matrix; a matrix a rounding step off
    // makes its phase differ slightly from its neighbours'. At a zero-length element a dip is
    // rounding, not a turn; at an element with length the rule does not apply.
    // A 1 um drift (position 3) advances the phase by almost nothing but has a length; the marker at
    // position 5 has none.
    const LineSpec line = {{drift_spec("D1", 2.0)},      {quad_spec("Q", 0.3, 1.2)}, {drift_spec("DS", 1e-6)},
                           {drift_spec("D2", 2.0)},      {marker_spec("M")},         {drift_spec("D3", 1.0)},
                           {quad_spec("QD", 0.3, -1.1)}, {drift_spec("D4", 1.0)}};
    struct Case {
        std::size_t position;
        double expect_extra_turns;
    };
    for (const Case& k : {Case{5, 0.0}, Case{3, 1.0}}) {
        SCOPED_TRACE(::testing::Message() << "position " << k.position);
        int dips = 0;
        for (double offset : {1e-16, -1e-16}) {
            auto c = build_lattice("TL", make_stat({.period = false}), line);
            set_start_optics(*c, 5.0, 0.5, 4.0, -0.3);
            double out[TWS_COUNT];
            ASSERT_EQ(c->compute_off_momentum_optics(out, 0.01, true), 0);
            const double reference = out[NUX];
            double start[TWS_COUNT];
            std::copy_n(c->line_items[0]->tws[0], TWS_COUNT, start);
            start[MODE] = 1.0;
            // An R12 1e-4 off shifts that position's phase by a few 1e-6 of a turn (visible in the
            // six digits of the printout), of either sign.
            c->line_items[k.position]->loc[R12] += offset * 1e12;
            c->stat.printout = true;
            const std::string text = captured(*c, [&] { c->compute_tunes_by_tracking(start); });
            std::istringstream in(text);
            std::string line_text;
            std::vector<double> fractions;
            while (std::getline(in, line_text))
                if (line_text.rfind("tmpnux: ", 0) == 0)
                    fractions.push_back(std::stod(line_text.substr(8)));
            ASSERT_GE(fractions.size(), k.position);
            const bool dip = fractions[k.position - 2] > fractions[k.position - 1] + 1e-10;
            dips += dip;
            const double got = c->line_items[c->length]->loc[LOCAL_NUX];
            EXPECT_NEAR(got, reference + (dip ? k.expect_extra_turns : 0.0), 1e-4) << offset;
        }
        EXPECT_EQ(dips, 1) << "one sign of the offset makes the phase dip";
    }
}

TEST(TuneTracking, TransferLineFractionalAndWholeTunes) {
    // The DBA cell repeated 4 times as a transfer line from its periodic optics: the propagated
    // fractional phase and the tracked whole phase at the end.
    auto ring = make_dba_ring({.ncells = 16, .ncopies = 4});
    ring->calculate();
    const double* p = ring->line_items[0]->tws[0];
    auto c = build_lattice("TL", make_stat({.period = false}), dba_line({.ncells = 16, .ncopies = 4}));
    set_start_optics(*c, p[BETAX], p[ALPHAX], p[BETAY], p[ALPHAY], p[ETAX], p[ETAPX]);
    c->calculate();
    const double qx = c->line_items[c->length]->tws[-1][NUX];
    ASSERT_GT(qx, 1.0);
    double out[TWS_COUNT];
    ASSERT_EQ(c->compute_off_momentum_optics(out, 0.0, false), 0);
    EXPECT_NEAR(out[NUX], frac(qx), 1e-9);
    EXPECT_NEAR(out[BETAX], p[BETAX], 1e-7 * p[BETAX]) << "the matched optics come back after whole cells";
    ASSERT_EQ(c->compute_off_momentum_optics(out, 0.0, true), 0);
    EXPECT_NEAR(out[NUX], qx, 1e-9);
    // Start optics without a beta function give NaN tunes: -1 with 1e10.
    set_start_optics(*c, 0.0, 0.0, 3.0, 0.0);
    ASSERT_EQ(c->compute_off_momentum_optics(out, 0.0, false), -1);
    EXPECT_EQ(out[NUX], INVALID_VALUE);
    EXPECT_EQ(out[NUY], INVALID_VALUE);
}

TEST(TuneTracking, NanPhaseStopsTheTrackingAndBecomes1e10) {
    auto r = make_dba_ring();
    r->calculate();
    double bad[TWS_COUNT];
    std::copy_n(r->line_items[0]->tws[0], TWS_COUNT, bad);
    bad[MODE] = 1.0;
    bad[BETAX] = 0.0;
    r->compute_tunes_by_tracking(bad);
    EXPECT_TRUE(std::isnan(r->line_items[r->length]->loc[LOCAL_NUX]));
    EXPECT_TRUE(std::isnan(r->line_items[r->length]->loc[LOCAL_NUY]));
}

TEST(LargeOffMomentumTunes, IntegerPartsOfTheOnMomentumTunesRemoved) {
    auto c = make_dba_ring({.ncells = 16, .ncopies = 4});
    c->calculate();
    const double qx = c->glb[QX], qy = c->glb[QY];
    ASSERT_GT(qx, 1.0);
    ASSERT_GT(qy, 1.0);
    const double dp = 0.01;
    c->stat.monitor_dp = dp;
    ASSERT_EQ(c->compute_large_off_momentum_tunes(dp), 0);
    const double lx = c->glb[LOW_QX], ly = c->glb[LOW_QY], hx = c->glb[HIGH_QX], hy = c->glb[HIGH_QY];
    // Independently: the fractional tunes of the one-turn matrix at -+dp (not tracked).
    double row[TWS_COUNT];
    ASSERT_EQ(c->compute_off_momentum_optics(row, -dp, false), 0);
    EXPECT_NEAR(lx, row[NUX], 1e-5);
    EXPECT_NEAR(ly, row[NUY], 1e-5);
    ASSERT_EQ(c->compute_off_momentum_optics(row, dp, false), 0);
    EXPECT_NEAR(hx, row[NUX], 1e-5);
    EXPECT_NEAR(hy, row[NUY], 1e-5);
    EXPECT_NEAR(lx, frac(qx), 0.2);
    EXPECT_NEAR(hy, frac(qy), 0.2);
}

TEST(UpdateNonlinearOptics, SliceRowsFromTheRebuiltMatricesAndDp0Restored) {
    // A FODO ring with thick sliced sextupoles next to the quadrupoles.
    const double k2 = 12.0;
    LineSpec line = fodo_line({.nslice = 2});
    line.insert(line.begin() + 1, {sext_spec("SF", 0.3, k2, 4)});
    auto c = build_lattice("FODO", make_stat({.nperiods = 10, .slice = true}), line);
    c->calculate();
    const double dp = 0.01;
    double out[TWS_COUNT];
    ASSERT_EQ(c->compute_off_momentum_optics(out, dp, true), 0);
    c->stat.dp0 = 0.0;
    ASSERT_EQ(c->update_nonlinear_optics(), 0);
    EXPECT_EQ(c->stat.dp0, 0.0);

    // Sextupole (position 2): its interior slice rows from the previous exit row through the Jacobian of
    // the first j + 1 slices about the entrance orbit, computed here by tracking a shorter magnet.
    const LineItem& prev = *c->line_items[1];
    const LineItem& sx = *c->line_items[2];
    Vec6 orbit;
    for (int i = 0; i < 6; ++i)
        orbit[i] = prev.loc[CODX + i];
    ASSERT_GT(std::abs(orbit[0]), 1e-4) << "the sextupole must see an orbit";
    const double* in = prev.tws[-1];
    for (int j = 0; j < 3; ++j) {
        SCOPED_TRACE(::testing::Message() << "slice " << j);
        auto part = make_element(sext_spec("P", 0.3 * (j + 1) / 4.0, k2, std::uint64_t(j + 1)));
        const Mat6 m = pass_jacobian(*part, orbit, false, 1e-8);
        const double* row = sx.tws[j];
        auto plane = [&](int r0, int cb, int cn) {
            const double m11 = m(r0, r0), m12 = m(r0, r0 + 1), m21 = m(r0 + 1, r0), m22 = m(r0 + 1, r0 + 1);
            const double b = in[cb], a = in[cb + 1], g = in[cb + 2];
            EXPECT_NEAR(row[cb], m11 * m11 * b - 2 * m11 * m12 * a + m12 * m12 * g, 1e-6 * b);
            EXPECT_NEAR(row[cb + 1], -m11 * m21 * b + (m11 * m22 + m12 * m21) * a - m12 * m22 * g, 1e-6);
            EXPECT_NEAR(row[cn], in[cn] + std::atan2(m12, m11 * b - m12 * a) / (2 * ref::PI), 1e-7);
        };
        plane(0, BETAX, NUX);
        plane(2, BETAY, NUY);
    }
    // The exit row keeps the tracked optics.
    EXPECT_EQ(sx.tws[-1][NUX], sx.loc[LOCAL_NUX]);

    // A quadrupole (position 1, two slices): its interior row in the frame of the tracked exit rows,
    // the previous exit row through the Jacobian of the half magnet about the entrance orbit (computed
    // here by tracking a half-length quadrupole); its exit row keeps the tracked optics.
    const LineItem& q = *c->line_items[1];
    {
        Vec6 o;
        for (int i = 0; i < 6; ++i)
            o[i] = c->line_items[0]->loc[CODX + i];
        auto half = make_element(quad_spec("H", 0.1, 1.0));
        const Mat6 m = pass_jacobian(*half, o, false, 1e-8);
        const double* in = c->line_items[0]->tws[-1];
        const double* row = q.tws[0];
        for (int r0 : {0, 2}) {
            const int cb = r0 == 0 ? BETAX : BETAY;
            const double m11 = m(r0, r0), m12 = m(r0, r0 + 1), m21 = m(r0 + 1, r0), m22 = m(r0 + 1, r0 + 1);
            const double b = in[cb], a = in[cb + 1], g = in[cb + 2];
            EXPECT_NEAR(row[cb], m11 * m11 * b - 2 * m11 * m12 * a + m12 * m12 * g, 1e-6 * b);
            EXPECT_NEAR(row[cb + 1], -m11 * m21 * b + (m11 * m22 + m12 * m21) * a - m12 * m22 * g, 1e-6);
        }
        EXPECT_NEAR(row[ETAX], m(0, 0) * in[ETAX] + m(0, 1) * in[ETAPX] + m(0, 5), 1e-6);
    }
    EXPECT_EQ(q.tws[-1][NUX], q.loc[LOCAL_NUX]);

    // Back on momentum: the sextupole keeps slice matrices of the orbit at dp = 0.01, which no longer
    // apply; its rows are the drift optics of the on-momentum pass.
    ASSERT_EQ(c->compute_off_momentum_optics(out, 0.0, true), 0);
    ASSERT_EQ(c->update_nonlinear_optics(), 0);
    const double* in0 = c->line_items[1]->tws[-1];
    for (int j = 0; j < 3; ++j) {
        const double x = 0.3 * (j + 1) / 4.0;
        EXPECT_NEAR(sx.tws[j][BETAX], in0[BETAX] - 2 * x * in0[ALPHAX] + x * x * in0[GAMMAX], 1e-9) << j;
    }
}
