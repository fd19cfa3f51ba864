// Off-momentum tune spread: weighted root-mean-square deviations of the tunes and beta functions from
// their on-momentum values over a momentum band on both sides of zero, and the reach of each side
// inside the half-integer tune cell of the on-momentum tunes.
#include <cmath>

#include "base/console.hpp"
#include "base/interrupt.hpp"
#include "engine/corvane.hpp"

namespace zolvex {

namespace {

/// Sample weights per side (in units of the step |dp| / 20), followed by the weight after the last
/// point. The points are the running sums 4, 7, 9, ..., 23 steps: denser near the reference.
constexpr int SAMPLE_WEIGHTS[13] = {4, 3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 0};
constexpr int SAMPLES_PER_SIDE = 12;
/// Fixed divisor of the weighted sums.
constexpr double RMS_DIVISOR = 40.0;

bool in_cell(double nu, double edge) {
    return nu >= edge && nu <= edge + 0.5;
}

} // namespace

int CppCorvane::compute_off_momentum_sum_square(double dp) {
    initialoptics();
    // Without optics (an unstable ring, no closed orbit, a transfer line without start beta functions)
    // there are no reference tunes and beta functions to measure the spread from, and a sample minus
    // 1e10 would read as a deviation: the six results read as invalid, and the rows stay as the
    // calculation of such a line leaves them.
    if (line_optics_invalid()) {
        for (int k : {RMSE_QX, RMSE_QY, RMSE_BETAX, RMSE_BETAY, MIN_DP, MAX_DP})
            glb[k] = INVALID_VALUE;
        return 0;
    }
    TwissPropagate();
    const LineItem& last = *line_items[length];
    double nux0 = last.tws[0][NUX], nuy0 = last.tws[0][NUY];
    if (!stat.local_twiss) {
        nux0 = std::fmod(nux0, 1.0);
        nuy0 = std::fmod(nuy0, 1.0);
    }
    const double betax0 = last.tws[-1][BETAX], betay0 = last.tws[-1][BETAY];
    if (stat.printout)
        console::line("compute_off_momentum_sum_square::nux0: ", nux0, ", nuy0: ", nuy0);

    const double ex = std::floor(2.0 * nux0) / 2.0, ey = std::floor(2.0 * nuy0) / 2.0;
    const double h = std::abs(dp) / 20.0;
    double sx = 0.0, sy = 0.0, sbx = 0.0, sby = 0.0;

    // One side of the band, direction +1 or -1; returns the accepted weight total.
    auto sweep = [&](double direction) {
        double px = nux0, py = nuy0; // previous tunes
        double qx = nux0, qy = nuy0; // predicted tunes of the next point
        double delta = 0.0;
        int total = 0;
        double row[TWS_COUNT];
        for (int k = 0; k < SAMPLES_PER_SIDE; ++k) {
            const int w = SAMPLE_WEIGHTS[k];
            delta += direction * w * h;
            interrupt::check();
            compute_off_momentum_optics(row, delta, stat.local_twiss);
            const double nux = row[NUX], nuy = row[NUY], bx = row[BETAX], by = row[BETAY];
            // A ring whose tunes (or their linear extrapolation) leave the cell ends this side.
            if (stat.period && !(in_cell(nux, ex) && in_cell(qx, ex) && in_cell(nuy, ey) && in_cell(qy, ey)))
                break;
            sx += w * (nux - nux0) * (nux - nux0);
            sy += w * (nuy - nuy0) * (nuy - nuy0);
            sbx += w * (bx - betax0) * (bx - betax0);
            sby += w * (by - betay0) * (by - betay0);
            const double next = SAMPLE_WEIGHTS[k + 1] * h;
            qx = nux + (nux - px) / (w * h) * next;
            qy = nuy + (nuy - py) / (w * h) * next;
            px = nux;
            py = nuy;
            if (stat.printout)
                console::line("compute_off_momentum_sum_square::nux: ", nux, ", nuy: ", nuy);
            total += w;
        }
        return total;
    };

    const int positive = sweep(+1.0);
    glb[MIN_DP] = -positive * h;
    const int negative = sweep(-1.0);
    glb[MAX_DP] = negative * h;

    glb[RMSE_QX] = std::sqrt(sx / RMS_DIVISOR);
    glb[RMSE_QY] = std::sqrt(sy / RMS_DIVISOR);
    glb[RMSE_BETAX] = std::sqrt(sbx / RMS_DIVISOR) / betax0;
    glb[RMSE_BETAY] = std::sqrt(sby / RMS_DIVISOR) / betay0;
    if (std::isnan(glb[RMSE_BETAX]))
        glb[RMSE_BETAX] = INVALID_VALUE;
    if (std::isnan(glb[RMSE_BETAY]))
        glb[RMSE_BETAY] = INVALID_VALUE;
    if (stat.printout)
        console::line("compute_off_momentum_sum_square::RMSE_Qx: ", glb[RMSE_QX], ", RMSE_Qy: ",
                      glb[RMSE_QY]);
    return 0;
}

} // namespace zolvex
