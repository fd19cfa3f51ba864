// Closed orbit and start optics of a lattice.
//
// findcod: Newton iteration on the one-turn map of the four transverse coordinates. The orbit is
// carried through the elements on jets, so the one-turn matrix is the exact Jacobian of the tracked map
// (to rounding, not to a difference step). Every pass writes each placed element's orbit at its exit and
// the cumulative 6x6 matrix from the line start straight into its location fields, so a search that
// succeeds leaves there those of its last pass (which started from the orbit found); one that fails
// leaves NaN there.
// initialoptics turns the one-turn matrix into the matched (periodic) Twiss functions and dispersion at
// the start (none without a closed orbit), or keeps the user's start optics of a transfer line.
#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/console.hpp"
#include "base/interrupt.hpp"
#include "elements/block_rotation.hpp"
#include "elements/particle_batch.hpp"
#include "engine/corvane.hpp"

namespace zolvex {

namespace {

using Vec6 = Eigen::Matrix<double, 6, 1>;
using Mat4 = Eigen::Matrix<double, 4, 4>;
using Vec4 = Eigen::Matrix<double, 4, 1>;

/// Mask of the position counter: a look at the stop flag once every 1024 positions of a pass.
constexpr std::uint64_t STOP_CHECK_POSITIONS = 1023u;

/// Squared Newton step below which a step that no longer shrinks (by at least half from the one before)
/// is taken as the rounding floor of the search: 1e-10 m or rad.
constexpr double STALLED_STEP2 = 1e-20;

/// after = J before, row by row over J's non-zero entries (most element matrices are sparse); each row
/// of `after` is summed over the entries in column order, starting from 0, whatever the vector width.
ZOLVEX_LANE_KERNEL void multiply_sparse(const CppCorvane::ZeroOrbitJacobian& z, const double* __restrict before,
                                        double* __restrict after) {
    for (int r = 0; r < 6; ++r) {
        double row[6] = {};
        for (int e = z.begin[r]; e < z.begin[r + 1]; ++e) {
            const double v = z.value[e];
            const double* b = before + 6 * z.column[e];
            for (int k = 0; k < 6; ++k)
                row[k] += v * b[k];
        }
        for (int k = 0; k < 6; ++k)
            after[6 * r + k] = row[k];
    }
}

void print_vector(const char* label, const Vec6& v) {
    console::line(label);
    for (int i = 0; i < 6; ++i)
        console::line(v[i]);
}

} // namespace

void CppCorvane::track_orbit_matrices(const double start[6]) {
    // The Jacobian about the zero orbit depends only on the element (its parameters and slices) and
    // its direction: on momentum, where the orbit of these elements stays exactly zero, each element
    // copy is differentiated once while its parameters stay as they are, and every position
    // multiplies its matrix into the cumulative one.
    zero_orbit_jacobians.resize(2 * ncopies);
    double identity[36] = {};
    for (int i = 0; i < 6; ++i)
        identity[7 * i] = 1.0;
    double orbit[6];
    std::copy_n(start, 6, orbit);
    for (std::uint64_t i = 1; i <= length; ++i) {
        // A pass along a very long line can be stopped from outside.
        if ((i & STOP_CHECK_POSITIONS) == 0)
            interrupt::check();
        LineItem& item = *line_items[i];
        const double* before = i == 1 ? identity : line_items[i - 1]->loc + R11;
        double* after = item.loc + R11;
        if (std::all_of(orbit, orbit + 6, [](double v) { return v == 0.0; })) {
            ZeroOrbitJacobian& z = zero_orbit_jacobians[2 * copy_slot[i] + (item.reversed ? 1 : 0)];
            const CppElement& e = *item.element;
            if (z.version != e.params.version() || z.nslice != e.nslice) {
                Jet p[6];
                seed_identity(p, orbit);
                item.element->track_Jet(p, &stat, item.reversed);
                double m[36];
                read_jets(p, z.exit, m);
                int n = 0;
                for (int r = 0; r < 6; ++r) {
                    z.begin[r] = n;
                    for (int j = 0; j < 6; ++j)
                        if (m[6 * r + j] != 0.0) {
                            z.column[n] = j;
                            z.value[n++] = m[6 * r + j];
                        }
                }
                z.begin[6] = n;
                z.identity = n == 6;
                for (int r = 0; r < 6 && z.identity; ++r)
                    z.identity = z.begin[r] == r && z.column[r] == r && z.value[r] == 1.0;
                z.version = e.params.version();
                z.nslice = e.nslice;
            }
            if (z.identity) {
                // Through the unit matrix every entry is 0 + 1 x before, that is before + 0 (-0 becomes +0).
                for (int k = 0; k < 36; ++k)
                    after[k] = 0.0 + before[k];
            } else {
                multiply_sparse(z, before, after);
            }
            std::copy_n(z.exit, 6, orbit);
        } else {
            // The jets carry the cumulative matrix: the pass multiplies in its own Jacobian.
            Jet p[6];
            for (int r = 0; r < 6; ++r) {
                p[r] = Jet(orbit[r]);
                std::copy_n(before + 6 * r, 6, p[r].d);
            }
            item.element->track_Jet(p, &stat, item.reversed);
            read_jets(p, orbit, after);
        }
        std::copy_n(orbit, 6, item.loc + CODX);
    }
}

void CppCorvane::mark_orbit_not_found() {
    // Nothing of the passes of a failed search reads as an orbit: not the trajectory of its last guess
    // further down the line, not the orbit and matrices of an earlier search.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::fill_n(line_items[0]->loc + CODX, 6, nan);
    for (std::uint64_t i = 1; i <= length; ++i) {
        std::fill_n(line_items[i]->loc + CODX, 6, nan);
        std::fill_n(line_items[i]->loc + R11, 36, nan);
    }
}

std::int8_t CppCorvane::findcod(double orbit[6]) {
    const std::int8_t found = search_closed_orbit(orbit);
    if (found != 0)
        mark_orbit_not_found();
    return found;
}

std::int8_t CppCorvane::search_closed_orbit(double orbit[6]) {
    Vec6 guess = Vec6::Zero();
    guess[5] = orbit[5];
    Vec6 delta = Vec6::Zero();
    const double* one_turn = line_items[length]->loc + R11;
    double previous_step2 = std::numeric_limits<double>::infinity();

    for (int iter = 0;;) {
        track_orbit_matrices(guess.data());
        // A transfer line has no closed orbit: its trajectory starts on axis at the reference momentum.
        if (!stat.period)
            break;

        const double* out = line_items[length]->loc + CODX;
        Vec4 residual;
        for (int i = 0; i < 4; ++i)
            residual[i] = out[i] - guess[i];
        if (std::isnan(residual.squaredNorm()))
            return -3;

        // Fixed point of the map: x + d = f(x + d) ~ f(x) + M d, so (I - M4) d = f(x) - x.
        Mat4 system = Mat4::Identity();
        for (int i = 0; i < 4; ++i)
            for (int k = 0; k < 4; ++k)
                system(i, k) -= one_turn[6 * i + k];
        const Vec4 correction = system.fullPivHouseholderQr().solve(residual);
        delta.setZero();
        delta.head<4>() = correction;
        const double step2 = delta.squaredNorm();
        if (std::isnan(step2))
            return -2;

        // Converged: the step is below 1e-15, or it has stopped shrinking at the level of the rounding
        // of the one-turn map (Newton's steps shrink quadratically until then; a long line with a large
        // orbit rounds above 1e-15), which leaves the orbit closed to that step.
        const bool stalled = step2 < STALLED_STEP2 && step2 >= 0.25 * previous_step2;
        if (step2 < 1e-30 || stalled) {
            if (stat.printout) {
                console::line("Iter: ", iter, ",closed orbit found: ");
                print_vector("Delta X: ", delta);
                print_vector("particle input: ", guess);
                print_vector("particle out: ", Eigen::Map<const Vec6>(out));
            }
            break;
        }
        previous_step2 = step2;
        guess += delta;
        for (int i = 0; i < 6; ++i)
            if (std::abs(guess[i]) < 1e-15)
                guess[i] = 0.0;
        if (++iter >= 40) {
            if (stat.printout) {
                console::line("findcod: Closed orbit not found!");
                print_vector("final xco: ", guess);
                print_vector("dco: ", delta);
            }
            return -1;
        }
    }

    // The last pass started from the orbit found: its orbits and cumulative matrices are in place.
    for (int i = 0; i < 6; ++i)
        orbit[i] = guess[i];
    LineItem& start = *line_items[0];
    for (int i = 0; i < 6; ++i)
        start.loc[CODX + i] = guess[i];
    return 0;
}

int CppCorvane::initialoptics() {
    LineItem& start = *line_items[0];
    for (int i = 0; i < 36; ++i)
        start.loc[R11 + i] = (i % 7 == 0) ? 1.0 : 0.0;
    start.loc[CODDP] = stat.dp0;
    // The search starts from delta = dp0.
    const std::int8_t found = findcod(start.loc + CODX);
    if (stat.printout)
        console::line("initialoptics 1");

    matrix& table = start.tws;
    double* row = table[0];
    if (stat.period) {
        std::fill_n(table.data, static_cast<std::size_t>(table.rows) * table.cols, 0.0);
        const double* r = line_items[length]->loc;
        // Without a closed orbit there is no one-turn matrix: both traces read as invalid, which every
        // stability test takes as unstable.
        stat.Trx = found == 0 ? r[R11] + r[R22] : INVALID_VALUE;
        stat.Try = found == 0 ? r[R33] + r[R44] : INVALID_VALUE;
        if (std::abs(stat.Trx) < 2.0 && std::abs(stat.Try) < 2.0) {
            // Matched Twiss functions from M = I cos(mu) + J sin(mu), J = [[alpha, beta], [-gamma, -alpha]];
            // sin(mu) takes the sign of M12 so that beta > 0. Near an integer or half-integer tune sin(mu)
            // comes from the off-diagonal entries (BlockRotation), which keep their digits there.
            const BlockRotation x = block_rotation(r[R11], r[R12], r[R21], r[R22]);
            const BlockRotation y = block_rotation(r[R33], r[R34], r[R43], r[R44]);
            const double sx = std::copysign(std::sqrt(x.sin2), r[R12]);
            row[BETAX] = r[R12] / sx;
            row[ALPHAX] = (r[R11] - r[R22]) / (2.0 * sx);
            row[GAMMAX] = -r[R21] / sx;
            const double sy = std::copysign(std::sqrt(y.sin2), r[R34]);
            row[BETAY] = r[R34] / sy;
            row[ALPHAY] = (r[R33] - r[R44]) / (2.0 * sy);
            row[GAMMAY] = -r[R43] / sy;
            // Periodic dispersion: the fixed point of (eta, eta') -> M2 (eta, eta') + (R16, R26), with
            // det(I - M2) = 2 (1 - cos mu).
            const double det = 2.0 * x.one_minus_cos();
            row[ETAX] = ((1.0 - r[R22]) * r[R16] + r[R12] * r[R26]) / det;
            row[ETAPX] = ((1.0 - r[R11]) * r[R26] + r[R21] * r[R16]) / det;
        } else {
            std::fill_n(row, TWS_COUNT, INVALID_VALUE);
        }
    } else {
        // Transfer line: the user's start optics, with gamma made consistent with beta and alpha. A
        // plane without a positive beta function has no gamma (the line then has no optics, see
        // start_optics_invalid).
        row[GAMMAX] = row[BETAX] > 0.0 ? (1.0 + row[ALPHAX] * row[ALPHAX]) / row[BETAX] : INVALID_VALUE;
        row[GAMMAY] = row[BETAY] > 0.0 ? (1.0 + row[ALPHAY] * row[ALPHAY]) / row[BETAY] : INVALID_VALUE;
    }
    if (stat.printout)
        console::line("initialoptics 2");
    return 0;
}

} // namespace zolvex
