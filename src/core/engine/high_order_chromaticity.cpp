// High-order chromaticity: the change of tunes, beta and alpha functions and dispersion with the
// momentum deviation around dp0, by central finite differences of the tracked off-momentum optics at
// dp0 +- h (and dp0 +- 2h for the third order, where a fourth-degree polynomial in delta - dp0 is
// fitted to the tunes: every coefficient is a Taylor coefficient about dp0), plus the chromatic W functions
//     W = sqrt((dbeta/beta)^2 + (dalpha - alpha dbeta/beta)^2)
// from the first (suffix 1) or second (suffix 2) difference coefficients at every position.
#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "base/console.hpp"
#include "engine/corvane.hpp"

namespace zolvex {

namespace {

constexpr int SLOTS = 5;
constexpr int REFERENCE_SLOT = 2;

double w_function(double dbeta, double dalpha, double beta, double alpha) {
    const double r = dbeta / beta;
    const double a = dalpha - alpha * r;
    return std::sqrt(r * r + a * a);
}

/// The values of one momentum point at the observation position.
struct SlotValues {
    double nux = 0, nuy = 0, betax = 0, alphax = 0, betay = 0, alphay = 0, etax = 0, etapx = 0;
    static SlotValues of(const double* row) {
        return {row[NUX], row[NUY], row[BETAX], row[ALPHAX], row[BETAY], row[ALPHAY], row[ETAX], row[ETAPX]};
    }
};

} // namespace

int CppCorvane::compute_high_order_chromaticity(double h) {
    // Observation position; negative values count from the end (-1 is the last position).
    const std::int64_t n_positions = static_cast<std::int64_t>(length) + 1;
    std::int64_t refpt = stat.chrom_refpt;
    if (refpt < -n_positions || refpt >= n_positions)
        throw std::invalid_argument("compute_high_order_chromaticity: chrom_refpt " + std::to_string(refpt) +
                                    " names no position (valid: 0 ... " + std::to_string(length) +
                                    " or -1 ... -" + std::to_string(n_positions) + ")");
    if (refpt < 0)
        refpt += n_positions;
    LineItem& obs = *line_items[static_cast<std::size_t>(refpt)];

    const bool third = stat.third_order_chrom;
    const double dp0 = stat.dp0;
    double delta[SLOTS];
    for (int s = 0; s < SLOTS; ++s)
        delta[s] = dp0 + (s - REFERENCE_SLOT) * h;

    double saved_matrix[36];
    std::copy_n(obs.loc + R11, 36, saved_matrix);
    if (stat.printout) {
        console::line(obs.tws[-1][NUX], ",", obs.tws[-1][NUY]);
        console::line("dp: ", h);
    }

    for (std::uint64_t j = 0; j <= length; ++j)
        std::fill(line_items[j]->loc + DBETAX1, line_items[j]->loc + DETAX2 + 1, 0.0);

    // Central-difference weights: first derivative, and half the second derivative (the Taylor
    // coefficient of delta^2).
    const double f1[SLOTS] = {0.0, -1.0 / (2.0 * h), 0.0, 1.0 / (2.0 * h), 0.0};
    const double f2[SLOTS] = {0.0, 1.0 / (2.0 * h * h), -2.0 / (2.0 * h * h), 1.0 / (2.0 * h * h), 0.0};

    Eigen::Matrix<double, SLOTS, SLOTS> fit = Eigen::Matrix<double, SLOTS, SLOTS>::Zero();
    SlotValues values[SLOTS];
    bool failed[SLOTS] = {};
    double row[TWS_COUNT];
    for (int s : {0, 1, 3, 4, 2}) {
        if (!third && (s == 0 || s == 4))
            continue;
        for (int k = 0; k < SLOTS; ++k)
            fit(s, k) = std::pow(delta[s] - dp0, k);
        const int code = compute_off_momentum_optics(row, delta[s], true);
        failed[s] = code < 0;
        if (s >= 1 && s <= 3) {
            for (std::uint64_t j = 0; j <= length; ++j) {
                double* loc = line_items[j]->loc;
                const double* t = line_items[j]->tws[-1];
                loc[DBETAX1] += f1[s] * t[BETAX];
                loc[DALPHAX1] += f1[s] * t[ALPHAX];
                loc[DBETAY1] += f1[s] * t[BETAY];
                loc[DALPHAY1] += f1[s] * t[ALPHAY];
                loc[DBETAX2] += f2[s] * t[BETAX];
                loc[DALPHAX2] += f2[s] * t[ALPHAX];
                loc[DBETAY2] += f2[s] * t[BETAY];
                loc[DALPHAY2] += f2[s] * t[ALPHAY];
                loc[DETAX1] += f1[s] * t[ETAX];
                loc[DETAX2] += f2[s] * t[ETAX];
            }
        }
        values[s] = SlotValues::of(code >= 0 ? obs.tws[-1] : row);
        if (stat.printout)
            console::line("Delta: ", line_items[0]->loc[CODDP], ", nux: ", values[s].nux, ", nuy: ",
                          values[s].nuy, " betax: ", values[s].betax, ", betay: ", values[s].betay);
    }

    // A point without closed orbit or stable optics (its tunes are failure sentinels) leaves nothing to
    // difference: the results it enters read as invalid instead of as huge or zero derivatives.
    const bool central_failed = failed[1] || failed[2] || failed[3];
    const bool outer_failed = third && (failed[0] || failed[4]);

    // W functions with the optics at dp0 (the reference point was computed last).
    for (std::uint64_t j = 0; j <= length; ++j) {
        double* loc = line_items[j]->loc;
        if (central_failed) {
            std::fill(loc + DBETAX1, loc + WY2 + 1, INVALID_VALUE);
            continue;
        }
        const double* t = line_items[j]->tws[-1];
        loc[WX1] = w_function(loc[DBETAX1], loc[DALPHAX1], t[BETAX], t[ALPHAX]);
        loc[WY1] = w_function(loc[DBETAY1], loc[DALPHAY1], t[BETAY], t[ALPHAY]);
        loc[WX2] = w_function(loc[DBETAX2], loc[DALPHAX2], t[BETAX], t[ALPHAX]);
        loc[WY2] = w_function(loc[DBETAY2], loc[DALPHAY2], t[BETAY], t[ALPHAY]);
    }

    // Back to the reference orbit and its matrices.
    double* orbit = line_items[0]->loc + CODX;
    std::fill_n(orbit, 5, 0.0);
    orbit[5] = dp0;
    findcod(orbit);
    std::copy_n(saved_matrix, 36, obs.loc + R11);

    const SlotValues& lo = values[1];
    const SlotValues& mid = values[2];
    const SlotValues& hi = values[3];
    auto first = [&](double SlotValues::* f) { return (hi.*f - lo.*f) / (2.0 * h); };
    auto second = [&](double SlotValues::* f) { return (lo.*f + hi.*f - 2.0 * mid.*f) / (2.0 * h * h); };
    glb[DQX] = first(&SlotValues::nux);
    glb[DQY] = first(&SlotValues::nuy);
    glb[D2QX] = second(&SlotValues::nux);
    glb[D2QY] = second(&SlotValues::nuy);
    glb[DETAX] = first(&SlotValues::etax);
    glb[DETAPX] = first(&SlotValues::etapx);
    glb[DBETAX] = first(&SlotValues::betax);
    glb[DBETAY] = first(&SlotValues::betay);
    glb[DALPHAX] = first(&SlotValues::alphax);
    glb[DALPHAY] = first(&SlotValues::alphay);
    glb[DDETAX] = second(&SlotValues::etax);
    glb[DDBETAX] = second(&SlotValues::betax);
    glb[DDBETAY] = second(&SlotValues::betay);
    glb[WX] = w_function(glb[DBETAX], glb[DALPHAX], mid.betax, mid.alphax);
    glb[WY] = w_function(glb[DBETAY], glb[DALPHAY], mid.betay, mid.alphay);
    if (central_failed) {
        std::fill(glb + DQX, glb + D2QY + 1, INVALID_VALUE);
        std::fill(glb + DETAX, glb + WY + 1, INVALID_VALUE);
    }

    if (third) {
        // Least squares of the fourth-degree polynomial through the five points, through the normal
        // equations, in the scaled offset u = (delta - dp0) / h = -2 ... 2; its coefficients divided by
        // h^k are the Taylor coefficients about dp0, the point dQ and d2Q refer to. (A polynomial in the
        // absolute delta mixes the orders when dp0 != 0: its cubic coefficient c3 - 4 dp0 c4 carries
        // the noise of the quartic one.)
        using Vec5 = Eigen::Matrix<double, SLOTS, 1>;
        using Mat5 = Eigen::Matrix<double, SLOTS, SLOTS>;
        Vec5 nux, nuy;
        Mat5 scaled;
        for (int s = 0; s < SLOTS; ++s) {
            nux[s] = values[s].nux;
            nuy[s] = values[s].nuy;
            for (int k = 0; k < SLOTS; ++k)
                scaled(s, k) = std::pow(static_cast<double>(s - REFERENCE_SLOT), k);
        }
        const Mat5 normal = scaled.transpose() * scaled;
        const auto qr = normal.householderQr();
        auto about_dp0 = [&](const Vec5& b) {
            Vec5 a;
            for (int k = 0; k < SLOTS; ++k)
                a[k] = b[k] / std::pow(h, k);
            return a;
        };
        const Vec5 cx = about_dp0(qr.solve(scaled.transpose() * nux));
        const Vec5 cy = about_dp0(qr.solve(scaled.transpose() * nuy));
        glb[D3QX] = cx[3];
        glb[D4QX] = cx[4];
        glb[D3QY] = cy[3];
        glb[D4QY] = cy[4];
        if (central_failed || outer_failed)
            glb[D3QX] = glb[D4QX] = glb[D3QY] = glb[D4QY] = INVALID_VALUE;
        if (stat.printout) {
            console::line(fit);
            console::line(fit);
            console::line(cx);
            console::line(cy);
        }
    }
    return 0;
}

} // namespace zolvex
