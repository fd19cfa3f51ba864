// Linear optics and tunes of the line at a momentum deviation other than the reference one.
//
// compute_off_momentum_optics finds the closed orbit at the requested deviation and derives the optics
// at the line start from the one-turn matrix (periodic line: normal-mode decoupling) or by carrying the
// given start optics through the whole line (transfer line). compute_tunes_by_tracking turns fractional
// tunes into whole phase advances: it carries the start optics through the exact cumulative matrices
// that the closed-orbit search stored along the orbit, element by element, and unwraps the phase. update_nonlinear_optics rebuilds the magnet matrices
// about the off-momentum orbit for the driving terms, and compute_large_off_momentum_tunes stores the
// tunes at the two edges of a momentum band.
//
// None of these restores the reference state: the location blocks keep the orbit and matrices at the
// last deviation, and with tracked tunes the exit rows keep the off-momentum optics.
#include <algorithm>
#include <cmath>
#include <utility>

#include "base/console.hpp"
#include "base/interrupt.hpp"
#include "elements/coupled_optics.hpp"
#include "elements/orbit_optics.hpp"
#include "engine/corvane.hpp"

namespace zolvex {

namespace {

/// Tunes of a one-turn matrix whose normal modes fail the determinant test.
constexpr double DECOUPLING_FAILED = 1e8;

void print_tune_pair(double cx, double cy, double qx, double qy) {
    console::line("tmpnux: ", cx, ",tmpnuy: ", cy);
    console::line("nux: ", qx, ",nuy: ", qy);
}

} // namespace

int CppCorvane::compute_off_momentum_optics(TwsRow out, double dp, bool track_tunes) {
    std::fill_n(out, TWS_COUNT, 0.0);
    LineItem& start = *line_items[0];
    LineItem& last = *line_items[length];
    double start_row[TWS_COUNT];
    std::copy_n(start.tws[0], TWS_COUNT, start_row);
    start_row[MODE] = 1.0;

    double* orbit = start.loc + CODX;
    std::fill_n(orbit, 5, 0.0);
    orbit[5] = dp;
    const std::int8_t found = findcod(orbit);

    double work[TWS_COUNT] = {};
    const double* tracking_start = start_row;
    if (stat.period) {
        if (found < 0) {
            out[NUX] = out[NUY] = INVALID_VALUE;
            return -1;
        }
        const double* one_turn = last.loc + R11;
        const int code = decouple(one_turn, work);
        std::copy_n(work, TWS_COUNT, out);
        if (code < 0) {
            if (code == -1) {
                out[NUX] = out[NUY] = INVALID_VALUE;
                if (stat.printout)
                    console::line(
                        "Failed to decouple periodic transfer matrix. The linear matrix is unstable. ");
            } else if (code == -2) {
                out[NUX] = out[NUY] = DECOUPLING_FAILED;
                if (stat.printout)
                    console::line("Failed to decouple the periodic transfer matrix with mode 1");
            } else if (stat.printout) {
                console::line("Failed to get beta functions. The linear matrix is unstable.");
                console::line("Trx", one_turn[R11] + one_turn[R22]);
                console::line("Try", one_turn[R33] + one_turn[R44]);
            }
            return -2;
        }
        tracking_start = out;
    } else {
        // A transfer line: the given start optics carried through the whole line at this momentum;
        // without positive start beta functions there are none to carry, at any momentum.
        if (start_optics_invalid()) {
            out[NUX] = out[NUY] = INVALID_VALUE;
            return -1;
        }
        propagate_coupled_Twiss(work, start_row, last.loc + R11);
        std::copy_n(work, TWS_COUNT, out);
        if (std::isnan(out[NUX]) || std::isnan(out[NUY])) {
            out[NUX] = out[NUY] = INVALID_VALUE;
            return -1;
        }
    }

    if (track_tunes) {
        compute_tunes_by_tracking(tracking_start);
        out[NUX] = last.loc[LOCAL_NUX];
        out[NUY] = last.loc[LOCAL_NUY];
    }

    if (stat.printout) {
        console::line("TWS2[NUX]: ", work[NUX], ", TWS2[NUY]: ", work[NUY]);
        console::line("TWS[NUX]: ", out[NUX], ", TWS[NUY]: ", out[NUY]);
        console::line("TWS[BETAX]: ", out[BETAX], ", TWS[BETAY]: ", out[BETAY]);
        console::line("TWS[ALPHAX]: ", out[ALPHAX], ", TWS[ALPHAY]: ", out[ALPHAY]);
        console::line("TWS[GAMMAX]: ", out[GAMMAX], ", TWS[GAMMAY]: ", out[GAMMAY]);
        console::line("Delta: ", start.loc[CODDP], ", nux: ", out[NUX], ", nuy: ", out[NUY]);
    }

    // A tune that is not a number never leaves this routine.
    for (const auto& [col, field] : {std::pair{NUX, LOCAL_NUX}, std::pair{NUY, LOCAL_NUY}}) {
        if (std::isnan(out[col])) {
            out[col] = INVALID_VALUE;
            last.loc[field] = INVALID_VALUE;
        }
        if (std::isnan(last.loc[field]))
            last.loc[field] = INVALID_VALUE;
    }
    return 0;
}

int CppCorvane::compute_tunes_by_tracking(const TwsRow start_row) {
    // The closed-orbit search at this momentum has left the exact cumulative matrices along the orbit
    // in every position's loc (its only caller runs it first).
    OrbitOptics optics(start_row);
    double* row0 = line_items[0]->tws[-1];
    std::copy_n(start_row, TWS_COUNT, row0);
    row0[NUX] = row0[NUY] = 0.0;

    for (std::uint64_t i = 1; i <= length; ++i) {
        // A pass along a very long line can be stopped from outside.
        if ((i & 1023u) == 0)
            interrupt::check();
        LineItem& item = *line_items[i];
        if (!optics.step(item, item.tws[-1])) {
            line_items[length]->loc[LOCAL_NUX] = NAN;
            line_items[length]->loc[LOCAL_NUY] = NAN;
            if (stat.printout)
                console::line("tmpnux: ", optics.cx, ",tmpnuy: ", optics.cy);
            break;
        }
        item.loc[LOCAL_NUX] = optics.qx;
        item.loc[LOCAL_NUY] = optics.qy;
        if (stat.printout)
            print_tune_pair(optics.cx, optics.cy, optics.qx, optics.qy);
    }
    if (stat.printout)
        print_tune_pair(optics.cx, optics.cy, optics.qx, optics.qy);
    return 0;
}

int CppCorvane::update_nonlinear_optics() {
    // The element optics take the momentum deviation from dp0: that of the present orbit.
    const double saved_dp0 = stat.dp0;
    stat.dp0 = line_items[0]->loc[CODDP];
    // Every multipole item, as the driving-term engines read them: interior slice ends from the
    // entrance, while the exit rows keep the optics of the tracked orbit.
    for (const std::uint64_t i : rdt_cache.multipole_positions) {
        LineItem& item = *line_items[i];
        CppElement& e = *item.element;
        const LineItem& prev = *line_items[i - 1];
        const double* entrance_orbit = prev.loc + CODX;
        const KindTraits& traits = kind_traits(e.kind);
        if (traits.multipole_magnet())
            e.update_Matrix(item.reversed, entrance_orbit, &stat);
        const double* prev_row = prev.tws[-1];
        const int n = item.tws.rows;
        // Slice matrices count only when this rebuild produced them (off momentum or misaligned): ones
        // left from an earlier rebuild belong to another orbit.
        const bool fresh_slices = traits.keeps_slice_matrices() && e.slice_matrices &&
                                  (stat.misaligment || std::abs(entrance_orbit[DP]) > 1e-8);
        for (int j = 0; j + 1 < n; ++j) {
            double* row = item.tws[j];
            if (fresh_slices) {
                propagate_coupled_Twiss(row, prev_row, e.slice_matrices.get() + 36 * j);
                row[NUX] += prev_row[NUX];
                row[NUY] += prev_row[NUY];
            } else {
                const double frac = static_cast<double>(j + 1) / n;
                e.propagate_Twiss(prev_row, frac, &stat, item.reversed, row, nullptr);
                // Off momentum, the frame of the tracked exit rows: the map about the orbit.
                if (stat.dp0 != 0.0)
                    orbit_optics_inside(item, prev_row, entrance_orbit, frac, stat, row);
            }
        }
    }
    stat.dp0 = saved_dp0;
    return 0;
}

int CppCorvane::compute_large_off_momentum_tunes(double dp) {
    // Without optics there are no whole tunes to remove (the rows read 1e10, and a failed point minus
    // 1e10 would read 0): the four tunes read as invalid.
    if (line_optics_invalid()) {
        glb[LOW_QX] = glb[LOW_QY] = glb[HIGH_QX] = glb[HIGH_QY] = INVALID_VALUE;
        return 0;
    }
    const double* reference = line_items[length]->tws[0];
    const double ix = std::floor(reference[NUX]), iy = std::floor(reference[NUY]);
    if (stat.printout)
        console::line("int_nux: ", ix, ",int_nuy: ", iy);

    double row[TWS_COUNT];
    compute_off_momentum_optics(row, stat.dp0 - dp, true);
    glb[LOW_QX] = row[NUX] - ix;
    glb[LOW_QY] = row[NUY] - iy;
    if (stat.printout)
        console::line("low_nux: ", glb[LOW_QX], ",low_nuy: ", glb[LOW_QY]);

    compute_off_momentum_optics(row, stat.dp0 + dp, true);
    glb[HIGH_QX] = row[NUX] - ix;
    glb[HIGH_QY] = row[NUY] - iy;
    if (stat.printout)
        console::line("high_nux: ", glb[HIGH_QX], ",high_nuy: ", glb[HIGH_QY]);
    return 0;
}

} // namespace zolvex
