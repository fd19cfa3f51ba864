// High-order chromaticity: the tune derivatives against a polynomial fit of closed-form off-momentum
// tunes and against the linear chromaticity of the calculation, the optics derivatives and W functions
// against their definitions from closed-form optics, the observation position, the third-order fit about
// dp0, the results of a ring without stable optics, and the state left behind.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lattice_fixtures.hpp"
#include "off_momentum_reference.hpp"

using namespace zolvex;
using namespace zolvex::testing;

namespace {

/// Coefficients c0 ... c(deg) of the least-squares polynomial in u = delta / scale through samples of
/// f over [-range, range] (scaled variable for a well-conditioned fit), returned in powers of delta.
std::vector<double> poly_fit(const std::function<double(double)>& f, double range, int deg, int n) {
    Eigen::MatrixXd a(n, deg + 1);
    Eigen::VectorXd b(n);
    for (int i = 0; i < n; ++i) {
        const double u = -1.0 + 2.0 * i / (n - 1);
        for (int k = 0; k <= deg; ++k)
            a(i, k) = std::pow(u, k);
        b[i] = f(u * range);
    }
    const Eigen::VectorXd c = a.colPivHouseholderQr().solve(b);
    std::vector<double> out(deg + 1);
    for (int k = 0; k <= deg; ++k)
        out[k] = c[k] / std::pow(range, k);
    return out;
}

/// Coefficients in powers of delta of the polynomial through (x_i, y_i), by Newton's divided
/// differences in long double.
std::vector<double> interpolate(const std::vector<double>& x, const std::vector<double>& y) {
    const std::size_t n = x.size();
    std::vector<long double> dd(y.begin(), y.end());
    for (std::size_t j = 1; j < n; ++j)
        for (std::size_t i = n - 1; i >= j; --i)
            dd[i] = (dd[i] - dd[i - 1]) / ((long double)x[i] - (long double)x[i - j]);
    // Horner in the monomial basis: p = dd[n-1]; p = p (delta - x_k) + dd[k].
    std::vector<long double> p = {dd[n - 1]};
    for (std::size_t k = n - 1; k-- > 0;) {
        std::vector<long double> q(p.size() + 1, 0.0L);
        for (std::size_t i = 0; i < p.size(); ++i) {
            q[i + 1] += p[i];
            q[i] -= p[i] * (long double)x[k];
        }
        q[0] += dd[k];
        p = q;
    }
    return std::vector<double>(p.begin(), p.end());
}

std::unique_ptr<CppCorvane> bendless_ring(int cells, const StatOptions& o = {}) {
    StatOptions s = o;
    s.nperiods = 1;
    return build_lattice("RING", make_stat(s), offref::bendless_fodo(1.04, cells));
}

} // namespace

TEST(HighOrderChromaticity, TuneDerivativesMatchAPolynomialOfClosedFormTunes) {
    const LineSpec line = offref::bendless_fodo(1.04, 10);
    auto c = bendless_ring(10, {.printout = false});
    c->calculate();
    c->stat.chrom_refpt = -1;
    const double h = 1e-3;
    ASSERT_EQ(c->compute_high_order_chromaticity(h), 0);

    for (int plane = 0; plane < 2; ++plane) {
        SCOPED_TRACE(plane ? "y" : "x");
        auto tune = [&](double d) {
            const offref::RingOptics r = offref::ring_optics(line, d);
            return plane ? r.y.back().nu : r.x.back().nu;
        };
        const std::vector<double> p = poly_fit(tune, 0.02, 8, 41);
        const double dq = c->glb[plane ? DQY : DQX], d2q = c->glb[plane ? D2QY : D2QX];
        // Central differences: dQ = c1 + c3 h^2 + ..., d2Q = c2 + c4 h^2 + ...
        EXPECT_NEAR(dq, p[1] + p[3] * h * h, 1e-7 * std::abs(p[1]));
        EXPECT_NEAR(d2q, p[2] + p[4] * h * h, 1e-5 * std::abs(p[2]));
        // The linear chromaticity of the calculation.
        EXPECT_NEAR(dq, c->line_items[c->length]->tws[-1][plane ? CHROMY : CHROMX], 1e-5 * std::abs(p[1]));
    }
    EXPECT_NE(c->glb[D2QX], 0.0);
}

TEST(HighOrderChromaticity, LinearTermIsTheChromaticityWithSextupoles) {
    // The DBA cell: edges, gradient bends and sextupoles; the tracked tunes follow the dispersive orbit.
    for (double k2f : {0.0, 2.0, 8.0}) {
        SCOPED_TRACE(k2f);
        auto c = make_dba_ring({.k2f = k2f});
        c->calculate();
        c->stat.chrom_refpt = -1;
        const double* last = c->line_items[c->length]->tws[-1];
        const double chromx = last[CHROMX], chromy = last[CHROMY];
        // The tracked tunes off the axis carry a rounding of about 1e-9 (rays 1e-10 off an orbit of
        // order 1e-3), which the second difference divides by 2 h^2: h = 1e-3 keeps it near 1e-3.
        const double h = 1e-3;
        c->compute_high_order_chromaticity(h);
        EXPECT_NEAR(c->glb[DQX], chromx, 1e-3 * (1 + std::abs(chromx)));
        EXPECT_NEAR(c->glb[DQY], chromy, 1e-3 * (1 + std::abs(chromy)));
        // d2Q against a least-squares fit of the engine's own tracked tunes over +-0.006.
        std::vector<double> xs, ys;
        double row[TWS_COUNT];
        for (int i = -6; i <= 6; ++i) {
            const double d = i * 1e-3;
            ASSERT_EQ(c->compute_off_momentum_optics(row, d, true), 0);
            xs.push_back(d);
            ys.push_back(row[NUX]);
        }
        auto tune = [&](double d) {
            for (std::size_t i = 0; i < xs.size(); ++i)
                if (std::abs(xs[i] - d) < 1e-15)
                    return ys[i];
            throw std::logic_error("sample");
        };
        const std::vector<double> p = poly_fit(tune, 0.006, 6, 13);
        EXPECT_NEAR(c->glb[D2QX], p[2], 2e-2 * std::abs(p[2]) + 1e-2);
    }
}

TEST(HighOrderChromaticity, OpticsDerivativesAndWFunctionsFollowTheirDefinitions) {
    const LineSpec line = offref::bendless_fodo(1.04, 10);
    auto c = bendless_ring(10);
    c->calculate();
    const std::size_t obs = 13; // a drift exit inside the third cell
    c->stat.chrom_refpt = std::int64_t(obs);
    const double h = 2e-3;
    c->compute_high_order_chromaticity(h);

    const offref::RingOptics lo = offref::ring_optics(line, -h), mid = offref::ring_optics(line, 0.0),
                             hi = offref::ring_optics(line, h);
    for (std::size_t j : {obs, std::size_t(0), std::size_t(27), c->length}) {
        SCOPED_TRACE(::testing::Message() << "position " << j);
        const double* loc = c->line_items[j]->loc;
        const offref::Plane &xm = lo.x[j], &x0 = mid.x[j], &xp = hi.x[j];
        const offref::Plane &ym = lo.y[j], &y0 = mid.y[j], &yp = hi.y[j];
        const double dbx = (xp.beta - xm.beta) / (2 * h), dax = (xp.alpha - xm.alpha) / (2 * h);
        const double dby = (yp.beta - ym.beta) / (2 * h), day = (yp.alpha - ym.alpha) / (2 * h);
        const double ddbx = (xp.beta + xm.beta - 2 * x0.beta) / (2 * h * h);
        const double ddax = (xp.alpha + xm.alpha - 2 * x0.alpha) / (2 * h * h);
        EXPECT_NEAR(loc[DBETAX1], dbx, 1e-6 * (1 + std::abs(dbx)));
        EXPECT_NEAR(loc[DALPHAX1], dax, 1e-6 * (1 + std::abs(dax)));
        EXPECT_NEAR(loc[DBETAY1], dby, 1e-6 * (1 + std::abs(dby)));
        EXPECT_NEAR(loc[DALPHAY1], day, 1e-6 * (1 + std::abs(day)));
        EXPECT_NEAR(loc[DBETAX2], ddbx, 1e-4 * (1 + std::abs(ddbx)));
        EXPECT_NEAR(loc[DALPHAX2], ddax, 1e-4 * (1 + std::abs(ddax)));
        EXPECT_EQ(loc[DETAX1], 0.0);
        // W = sqrt((dbeta / beta)^2 + (dalpha - alpha dbeta / beta)^2) with the optics at dp0.
        auto w = [](double db, double da, double b, double a) { return std::hypot(db / b, da - a * db / b); };
        EXPECT_NEAR(loc[WX1], w(dbx, dax, x0.beta, x0.alpha), 1e-6 * (1 + loc[WX1]));
        EXPECT_NEAR(loc[WY1], w(dby, day, y0.beta, y0.alpha), 1e-6 * (1 + loc[WY1]));
        EXPECT_NEAR(loc[WX2], w(ddbx, ddax, x0.beta, x0.alpha), 1e-4 * (1 + loc[WX2]));
        if (j == obs) {
            // The same differences, summed in another order.
            EXPECT_NEAR(c->glb[DBETAX], loc[DBETAX1], 1e-10 * std::abs(loc[DBETAX1]));
            EXPECT_NEAR(c->glb[DALPHAY], loc[DALPHAY1], 1e-10 * std::abs(loc[DALPHAY1]));
            EXPECT_NEAR(c->glb[DDBETAY], loc[DBETAY2], 1e-8 * std::abs(loc[DBETAY2]));
            EXPECT_NEAR(c->glb[WX], loc[WX1], 1e-12);
            EXPECT_NEAR(c->glb[WY], loc[WY1], 1e-12);
            // The running phase from the start to the observation point.
            EXPECT_NEAR(c->glb[DQX], (xp.nu - xm.nu) / (2 * h), 1e-6);
        }
    }
}

TEST(HighOrderChromaticity, NoPhaseChangeWithMomentum) {
    // Tuning elements without dispersion: tunes independent of delta, beta = beta0 / (1 + delta) in
    // the canonical momenta, so dbeta = -beta0 / (1 - h^2), ddbeta = beta0 / (1 - h^2), W = 1 / (1 - h^2).
    const LineSpec line = {{tuning_spec("T1", 1.0, 0.13, 0.21, 10.0, 0.0, 5.0, 0.0)},
                           {tuning_spec("T2", 1.0, 0.13, 0.21, 10.0, 0.0, 5.0, 0.0)}};
    auto c = build_lattice("TUNE", make_stat({.nperiods = 1}), line);
    c->calculate();
    c->stat.chrom_refpt = -1;
    c->stat.third_order_chrom = true;
    const double h = 1e-3;
    c->compute_high_order_chromaticity(h);
    for (int k : {DQX, DQY, D2QX, D2QY, DETAX, DETAPX, DALPHAX, DALPHAY, DDETAX})
        EXPECT_NEAR(c->glb[k], 0.0, 1e-8) << GLB_NAMES.at(k);
    for (int k : {D3QX, D3QY, D4QX, D4QY})
        EXPECT_NEAR(c->glb[k], 0.0, 1e-2) << GLB_NAMES.at(k);
    EXPECT_NEAR(c->glb[DBETAX], -10.0 / (1 - h * h), 1e-7);
    EXPECT_NEAR(c->glb[DBETAY], -5.0 / (1 - h * h), 1e-7);
    EXPECT_NEAR(c->glb[DDBETAX], 10.0 / (1 - h * h), 1e-3);
    EXPECT_NEAR(c->glb[WX], 1.0 / (1 - h * h), 1e-9);
    EXPECT_NEAR(c->glb[WY], 1.0 / (1 - h * h), 1e-9);
    for (std::uint64_t j = 0; j <= c->length; ++j) {
        EXPECT_NEAR(c->line_items[j]->loc[WX1], 1.0 / (1 - h * h), 1e-9) << j;
        EXPECT_NEAR(c->line_items[j]->loc[WX2], 1.0 / (1 - h * h), 1e-3) << j;
    }
}

TEST(HighOrderChromaticity, ObservationPosition) {
    auto c = make_dba_ring();
    c->calculate();
    const std::int64_t n = std::int64_t(c->length) + 1;
    struct Case {
        std::int64_t refpt;
        std::size_t position;
    };
    for (const Case& k :
         {Case{-1, c->length}, Case{-n, 0}, Case{0, 0}, Case{5, 5}, Case{-3, c->length - 2}}) {
        SCOPED_TRACE(k.refpt);
        c->stat.chrom_refpt = k.refpt;
        c->compute_high_order_chromaticity(1e-4);
        const double* loc = c->line_items[k.position]->loc;
        EXPECT_NEAR(c->glb[DBETAX], loc[DBETAX1], 1e-9 * (1 + std::abs(loc[DBETAX1])));
        EXPECT_NEAR(c->glb[DALPHAX], loc[DALPHAX1], 1e-9 * (1 + std::abs(loc[DALPHAX1])));
        EXPECT_NEAR(c->glb[DETAX], loc[DETAX1], 1e-9 * (1 + std::abs(loc[DETAX1])));
        if (k.position == 0) {
            // The start marker: phase 0 at every momentum.
            for (int g : {DQX, DQY, D2QX, D2QY})
                EXPECT_EQ(c->glb[g], 0.0) << GLB_NAMES.at(g);
        } else if (k.position == c->length) {
            EXPECT_NEAR(c->glb[DQX], c->line_items[c->length]->tws[-1][CHROMX], 1e-3);
        }
    }
    for (std::int64_t bad : {n, n + 5, -n - 1}) {
        c->stat.chrom_refpt = bad;
        c->glb[DQX] = 77.0;
        EXPECT_THROW(c->compute_high_order_chromaticity(1e-4), std::invalid_argument) << bad;
        EXPECT_EQ(c->glb[DQX], 77.0) << "nothing changes";
    }
}

TEST(HighOrderChromaticity, ThirdOrderCoefficientsAreAboutDp0) {
    // Every coefficient refers to powers of delta - dp0, like the central differences dQ and d2Q; the
    // fit must stay accurate for a step much smaller than dp0.
    struct Case {
        double dp0, h;
    };
    for (const Case& k : {Case{0.004, 0.003}, Case{0.01, 0.001}, Case{-0.02, 0.002}}) {
        SCOPED_TRACE(::testing::Message() << "dp0 " << k.dp0 << " h " << k.h);
        const LineSpec line = offref::bendless_fodo(1.04, 10);
        const double dp0 = k.dp0, h = k.h;
        auto c = bendless_ring(10, {.dp0 = dp0});
        c->calculate();
        c->stat.chrom_refpt = -1;
        c->stat.third_order_chrom = true;
        c->compute_high_order_chromaticity(h);

        std::vector<double> d, offsets, tx, ty, cx, cy;
        double row[TWS_COUNT];
        for (int s = -2; s <= 2; ++s) {
            d.push_back(dp0 + s * h);
            offsets.push_back(d.back() - dp0);
            // The engine's own tunes at the five points (deterministic), and the closed-form ones.
            ASSERT_EQ(c->compute_off_momentum_optics(row, d.back(), true), 0);
            tx.push_back(row[NUX]);
            ty.push_back(row[NUY]);
            const offref::RingOptics r = offref::ring_optics(line, d.back());
            cx.push_back(r.x.back().nu);
            cy.push_back(r.y.back().nu);
        }
        const std::vector<double> px = interpolate(offsets, tx), py = interpolate(offsets, ty);
        EXPECT_NEAR(c->glb[D3QX], px[3], 1e-3 * std::abs(px[3]));
        EXPECT_NEAR(c->glb[D4QX], px[4], 1e-3 * std::abs(px[4]));
        EXPECT_NEAR(c->glb[D3QY], py[3], 1e-3 * std::abs(py[3]));
        EXPECT_NEAR(c->glb[D4QY], py[4], 1e-3 * std::abs(py[4]));
        // The closed-form tunes give the same polynomial, up to their own rounding (about 1e-14 of a
        // tune, which the fourth difference divides by h^4).
        const std::vector<double> qx = interpolate(offsets, cx);
        EXPECT_NEAR(c->glb[D3QX], qx[3], 1e-3 * std::abs(qx[3]) + 2e-14 / (h * h * h));
        EXPECT_NEAR(c->glb[D4QX], qx[4], 1e-3 * std::abs(qx[4]) + 2e-14 / (h * h * h * h));
        // Not the coefficients of the polynomial in the absolute delta: its cubic one differs by
        // 4 dp0 c4, far more than the tolerance above.
        const double absolute = interpolate(d, tx)[3];
        EXPECT_NEAR(px[3] - absolute, 4 * dp0 * px[4], 1e-3 * std::abs(px[3]));
        EXPECT_GT(std::abs(absolute - c->glb[D3QX]), 10 * 1e-3 * std::abs(px[3]));
        // The lower orders of the same polynomial are the central differences dQ and d2Q about dp0 (to
        // the h^2 of the three-point differences).
        EXPECT_NEAR(c->glb[DQX], (tx[3] - tx[1]) / (2 * h), 1e-12);
        EXPECT_NEAR(c->glb[D2QX], (tx[1] + tx[3] - 2 * tx[2]) / (2 * h * h), 1e-9);
        EXPECT_NEAR(c->glb[DQX], px[1], std::abs(px[3]) * h * h + 1e-9);
        EXPECT_NEAR(c->glb[D2QX], px[2], std::abs(px[4]) * h * h + 1e-6);
    }
}

TEST(HighOrderChromaticity, RingWithoutStableOpticsReadsInvalid) {
    // No stable point to difference: every result and every per-position derivative reads 1e10, not the
    // differences of the failure tunes (0 and 4e10 and the like).
    DbaOptions o;
    o.kqf1 = 6.0;
    auto c = make_dba_ring(o);
    c->calculate();
    ASSERT_TRUE(c->periodic_optics_invalid());
    c->stat.chrom_refpt = -1;
    c->stat.third_order_chrom = true;
    c->compute_high_order_chromaticity(1e-4);
    for (int g : {DQX, DQY, D2QX, D2QY, D3QX, D3QY, D4QX, D4QY, DETAX, DETAPX, DBETAX, DBETAY, DALPHAX,
                  DALPHAY, DDETAX, DDBETAX, DDBETAY, WX, WY})
        EXPECT_EQ(c->glb[g], INVALID_VALUE) << GLB_NAMES.at(g);
    for (std::uint64_t j = 0; j <= c->length; ++j)
        for (int f = DBETAX1; f <= WY2; ++f)
            ASSERT_EQ(c->line_items[j]->loc[f], INVALID_VALUE) << j << " " << LOC_NAMES.at(f);
}

TEST(HighOrderChromaticity, WithoutThirdOrderTheFitResultsStayAndTheReferenceIsRestored) {
    auto c = make_dba_ring();
    c->calculate();
    std::vector<double> orbit_matrix(c->line_items[c->length]->loc + R11,
                                     c->line_items[c->length]->loc + CODDP + 1);
    const double nux = c->line_items[5]->tws[-1][NUX];
    for (int k : {D3QX, D3QY, D4QX, D4QY})
        c->glb[k] = 42.0;
    c->stat.chrom_refpt = -1;
    c->stat.printout = true;
    ::testing::internal::CaptureStdout();
    c->compute_high_order_chromaticity(1e-3);
    c->stat.printout = false;
    const std::string text = ::testing::internal::GetCapturedStdout();
    for (int k : {D3QX, D3QY, D4QX, D4QY})
        EXPECT_EQ(c->glb[k], 42.0);
    // Three off-momentum points, each with one line of its tunes and betas.
    int points = 0;
    for (auto p = text.find(" betax: "); p != std::string::npos; p = text.find(" betax: ", p + 1))
        ++points;
    EXPECT_EQ(points, 3);
    EXPECT_NE(text.find("dp: 0.001\n"), std::string::npos);
    // Orbit and matrices back at dp0, exit rows tracked at dp0.
    for (std::size_t i = 0; i < orbit_matrix.size(); ++i)
        EXPECT_NEAR(c->line_items[c->length]->loc[R11 + i], orbit_matrix[i],
                    1e-7 * (1 + std::abs(orbit_matrix[i])));
    EXPECT_EQ(c->line_items[0]->loc[CODDP], 0.0);
    EXPECT_NEAR(c->line_items[5]->tws[-1][NUX], nux, 1e-9);
}
