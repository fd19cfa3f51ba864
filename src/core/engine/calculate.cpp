// The calculation pass of a lattice: start optics, optics and survey through every placed element,
// chromatic and sextupole sums, the whole-ring radiation results, tunes and Touschek figure, and the
// resonance-driving-term dispatch; plus the optics-only passes TwissPropagate and twiss.
//
// Nothing here allocates per element: the optics rows and location blocks exist from line building.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/console.hpp"
#include "base/interrupt.hpp"
#include "elements/orbit_chromaticity.hpp"
#include "elements/orbit_optics.hpp"
#include "engine/corvane.hpp"

namespace zolvex {

namespace {

const double* last_row(const LineItem* item) {
    return item->tws[-1];
}

/// A sextupole's term of the strength sum total_K2L, |l k2|. `zero_length_as_one`: a thin sextupole
/// (l <= 0) counts with length 1 (its k2 is then the integrated strength); otherwise it adds nothing.
double sextupole_strength(const CppElement* e, bool zero_length_as_one) {
    const double len = e->param(L);
    const double eff = zero_length_as_one ? (len > 0.0 ? len : 1.0) : len;
    return std::abs(eff * e->param(K2));
}

/// Adds the natural chromaticity of a kind that counts in it (the bends and quadrupoles) and the
/// sextupole strength sum of a sextupole.
void accumulate_sums(const LineItem* item, GlbRow glb, bool zero_length_as_one) {
    const CppElement* e = item->element;
    const KindTraits& traits = kind_traits(e->kind);
    if (traits.counts_natural_chromaticity()) {
        const double* row = last_row(item);
        glb[NATURE_CHROMX] += row[DCHROMX];
        glb[NATURE_CHROMY] += row[DCHROMY];
    } else if (traits.role == MultipoleRole::sextupole) {
        glb[TOTAL_K2L] += sextupole_strength(e, zero_length_as_one);
    }
}

/// Off momentum, the interior slice rows 0 ... n - 2 of `item` (the slice ends (k + 1) / n) in the frame
/// of the exit rows, from the exit row of `prev`. `rebuilt`: the magnet's slice matrices were just
/// rebuilt about the entrance orbit; they then hold the Jacobians of its slices (beyond the rebuild's
/// on-momentum threshold), else the map over each part is differentiated.
void orbit_frame_slice_rows(LineItem& item, const LineItem& prev, const StatRecord& stat, int n, bool rebuilt) {
    const CppElement& e = *item.element;
    const bool jacobians = rebuilt && e.slice_matrices && static_cast<std::uint64_t>(n) == e.nslice &&
                           (stat.misaligment || std::abs(prev.loc[CODDP]) > 1e-8);
    for (int k = 0; k + 1 < n && k + 1 < item.tws.rows; ++k) {
        if (jacobians)
            orbit_optics_through(item, last_row(&prev), e.slice_matrices.get() + 36 * k, item.tws[k]);
        else
            orbit_optics_inside(item, last_row(&prev), prev.loc + CODX,
                                static_cast<double>(k + 1) / static_cast<double>(n), stat, item.tws[k]);
    }
}

/// Off momentum, the chromaticity columns of the rows 0 ... rows - 1 of `item` (the slice ends (k + 1) /
/// rows, the last at the exit): each row's `dchromx`, `dchromy` the share of the part from the entrance
/// to that end, its `chromx`, `chromy` the running sums from the exit row of `prev`. With `exit` false the
/// exit row keeps what it holds.
void orbit_frame_chromaticity(LineItem& item, const LineItem& prev, const StatRecord& stat, int rows,
                              bool exit) {
    const double* in = last_row(&prev);
    SliceChromaticity parts(item, in, prev.loc + CODX, stat, static_cast<std::uint64_t>(rows));
    for (int k = 0; k < rows && k < item.tws.rows; ++k) {
        if (!exit && k + 1 == rows)
            break;
        const ChromaticShare share = parts.to_end_of(static_cast<std::uint64_t>(k));
        double* row = item.tws[k + 1 == rows ? -1 : k];
        row[DCHROMX] = share.x;
        row[DCHROMY] = share.y;
        row[CHROMX] = in[CHROMX] + share.x;
        row[CHROMY] = in[CHROMY] + share.y;
    }
}

/// Optics and survey through the placed elements 1 ... length, each from the exit row of the one
/// before, with the chromatic and sextupole sums of accumulate_sums.
///
/// Off momentum (dp0 != 0) the closed orbit is not zero, and the elements' own formulas, which do not
/// know it, would carry the start optics into a line that does not close: every exit row then takes
/// the linear optics of the map linearised about the orbit, from the exact cumulative matrices that
/// the closed-orbit search stored (the start row through them, in the canonical momenta of tracking),
/// and each sextupole's slice matrices are rebuilt about its own entrance orbit before its rows are
/// propagated; interior slice rows come from the same map over the part of the element before them.
/// The chromaticity columns are then the local derivative of the tunes along the closed orbits
/// (orbit_chromaticity.hpp), so that the running chromaticity at the end of a ring is its dQ/ddelta at
/// dp0; the element formulas, which do not know the orbit, give them on momentum.
void propagate_line(const std::vector<LineItem*>& line_items, std::uint64_t length, StatRecord& stat,
                    GlbRow glb, bool zero_length_as_one) {
    const bool about_orbit = stat.dp0 != 0.0;
    OrbitOptics orbit_optics(last_row(line_items[0]));
    interrupt::WorkCounter rows; // optics rows computed
    for (std::uint64_t i = 1; i <= length; ++i) {
        LineItem* item = line_items[i];
        rows.add(stat.slice && item->element->nslice > 1 ? item->element->nslice : 1);
        const LineItem* prev = line_items[i - 1];
        const bool rebuilt = about_orbit && kind_traits(item->element->kind).role == MultipoleRole::sextupole;
        if (rebuilt)
            item->element->update_Matrix(item->reversed, prev->loc + CODX, &stat);
        item->update_Twiss(last_row(prev), &stat, glb);
        if (about_orbit) {
            double* row = item->tws[-1];
            if (orbit_optics.step(*item, row))
                set_H0(row);
            // Interior slice ends of the sliced propagation in the same frame.
            const bool sliced = stat.slice && item->element->nslice > 1;
            if (sliced)
                orbit_frame_slice_rows(*item, *prev, stat, static_cast<int>(item->element->nslice), rebuilt);
            const int rows = sliced ? static_cast<int>(item->element->nslice) : 1;
            orbit_frame_chromaticity(*item, *prev, stat, rows, true);
        }
        accumulate_sums(item, glb, zero_length_as_one);
        item->update_Geometry(prev->loc);
    }
}

/// A line without optics (a periodic one unstable or without closed orbit, a transfer line without
/// positive start beta functions): the survey is carried on and every optics row reads INVALID_VALUE,
/// with the sums that depend on the optics (I1, I4, I5, the natural chromaticities); the radiation
/// integrals of the bends' geometry alone (I2, I3, I3a, as radiation_Integrals counts them) and the
/// sextupole sum are computed. `keep_start`: the start row stays as it is (a transfer line's start
/// optics are its input, kept for the next calculation and the export).
void invalidate_line_optics(const std::vector<LineItem*>& line_items, std::uint64_t length, GlbRow glb,
                            bool zero_length_as_one, bool keep_start) {
    if (!keep_start)
        std::fill_n(line_items[0]->tws.data, static_cast<std::size_t>(line_items[0]->tws.rows) * TWS_COUNT,
                    INVALID_VALUE);
    for (std::uint64_t i = 1; i <= length; ++i) {
        LineItem* item = line_items[i];
        const CppElement* e = item->element;
        std::fill_n(item->tws.data, static_cast<std::size_t>(item->tws.rows) * TWS_COUNT, INVALID_VALUE);
        const KindTraits& traits = kind_traits(e->kind);
        if (traits.bends()) {
            const double len = e->param(L);
            const double h = e->param(ANGLE) / len;
            if (std::fabs(h) > 1e-10) {
                glb[RI2] += h * h * len;
                glb[RI3] += std::fabs(h) * h * h * len;
                glb[RI3A] += h * h * h * len;
            }
        } else if (traits.role == MultipoleRole::sextupole) {
            accumulate_sums(item, glb, zero_length_as_one);
        }
        item->update_Geometry(line_items[i - 1]->loc);
    }
    for (int k : {RI1, RI4, RI5, NATURE_CHROMX, NATURE_CHROMY})
        glb[k] = INVALID_VALUE;
}

} // namespace

int CppCorvane::calculate() {
    prepare_element_constants();
    // Driving-term cache sized to the current slice counts (new records zero, survivors unchanged).
    if (stat.computedrivingterms) {
        if (rdt_cache.slices.size() != stat.multipoleslice) {
            interrupt::resize(rdt_cache.slices, stat.multipoleslice);
            console::line("calculate: cache size      : ", stat.multipoleslice);
        }
        if (rdt_cache.sext_slice_index.size() != rdt_cache.sext_slices) {
            rdt_cache.sext_slice_index.resize(rdt_cache.sext_slices, 0);
            console::line("calculate: sext cache size : ", rdt_cache.sext_slices);
        }
    }

    // Off momentum the sextupoles steer the closed orbit and focus along it, so a change of their
    // strengths moves the linear optics too: the nonlinear-terms-only path would keep stale optics there
    // (and the element formulas out of the orbit frame), and the full calculation runs instead.
    if (!stat.nonlineartermonly || stat.dp0 != 0.0) {
        initialoptics();
        std::fill(glb + 3, glb + GLB_COUNT, 0.0);
        std::fill(glb + H10010, glb + GLB_COUNT, GLB_NOT_COMPUTED);
        glb[NATURE_CHROMX] = glb[NATURE_CHROMY] = glb[TOTAL_K2L] = 0.0;
        glb[DA] = 0.0;
        // An unstable one-turn matrix has no periodic optics to propagate (the start row holds 1e10), a
        // transfer line without positive start beta functions no optics at all.
        if (line_optics_invalid())
            invalidate_line_optics(line_items, length, glb, true, !stat.period);
        else
            propagate_line(line_items, length, stat, glb, true);
    } else if (std::abs(stat.Trx) <= 2.0 && std::abs(stat.Try) <= 2.0) {
        // Short path after sextupole changes: the linear optics of the previous calculation stand; only
        // the sextupole rows and the running chromaticity are refreshed.
        glb[TOTAL_K2L] = 0.0;
        for (std::uint64_t i = 1; i <= length; ++i) {
            interrupt::check_every_1024(i);
            LineItem* item = line_items[i];
            if (kind_traits(item->element->kind).role != MultipoleRole::sextupole)
                continue;
            item->update_Twiss(last_row(line_items[i - 1]), &stat, glb);
            glb[TOTAL_K2L] += sextupole_strength(item->element, false);
        }
        for (std::uint64_t i = 1; i <= length; ++i) {
            interrupt::check_every_1024(i);
            line_items[i]->accumulate_Chromaticity(last_row(line_items[i - 1]), &stat);
        }
    } else {
        std::fill(glb + 3, glb + GLB_COUNT, 0.0);
        initialoptics();
        glb[NATURE_CHROMX] = glb[NATURE_CHROMY] = glb[TOTAL_K2L] = 0.0;
        if (!stat.period || std::abs(stat.Trx) > 2.0 || std::abs(stat.Try) > 2.0) {
            console::line("period is ", stat.period ? "True" : "False", ", Trx: ", stat.Trx,
                          ", Try: ", stat.Try);
            throw std::logic_error(
                "when nonlinearonly is true,period need be true,|Trx|<2 and |Try|<2 are needed!");
        }
        propagate_line(line_items, length, stat, glb, false);
    }

    // Whole-ring results from the radiation integrals (E in eV, gamma the Lorentz factor).
    const double gamma = glb[GAMMA], energy = glb[ENERGY];
    const double i1 = glb[RI1], i2 = glb[RI2], i3 = glb[RI3], i3a = glb[RI3A], i4 = glb[RI4], i5 = glb[RI5];
    const LineItem* last = line_items[length];
    glb[EMITX] = gamma * gamma * CQ * i5 / (i2 - i4);
    const double circumference = last->loc[S];
    glb[CIRCUMFERENCE] = circumference;
    const double t0 = circumference / SPEED_OF_LIGHT;
    stat.revolution_frequency = 1.0 / t0;
    const double e_gev = energy * 1e-9;
    glb[U0] = e_gev * e_gev * e_gev * e_gev * U0_FACTOR * i2;
    glb[ALPHAC] = i1 / circumference;
    const double d = i4 / i2;
    glb[DAMP_FACTOR] = d;
    glb[JX] = 1.0 - d;
    glb[JY] = 1.0;
    glb[JZ] = d + 2.0;
    glb[E_SPREAD] = std::sqrt(gamma * gamma * CQ * i3 / (2.0 * i2 + i4));
    if (std::abs(i3) > 1e-15)
        glb[SPIN] = (-1.6 / std::sqrt(3.0)) * i3a / i3;
    // Damping times in ms: E [eV] and U0 [keV].
    glb[TAUY] = 2.0 * energy * t0 / glb[U0];
    glb[TAUX] = glb[TAUY] / glb[JX];
    glb[TAUZ] = glb[TAUY] / (3.0 - glb[JX]);
    glb[QX] = last_row(last)[NUX];
    glb[QY] = last_row(last)[NUY];
    if (line_optics_invalid()) {
        // What the optics would give is invalid, not stale or a number made of 1e10 values;
        // circumference, I2, I3, U0, the vertical damping time and the polarisation figure stand.
        for (int k : {EMITX, ALPHAC, DAMP_FACTOR, JX, JZ, E_SPREAD, TAUX, TAUZ, QX, QY, INV_TAU})
            glb[k] = INVALID_VALUE;
        std::fill(glb + DQX, glb + D4QY + 1, INVALID_VALUE);
    } else {
        compute_Touschek();
    }

    // Driving terms.
    if (stat.computedrivingterms)
        compute_driving_terms();
    return 0;
}

double CppCorvane::sextupole_strength_sum(bool zero_length_as_one) const {
    // Every sextupole is a multipole position, and those are listed in line order: the sum of the
    // propagation, term by term, without a walk over every position.
    double sum = 0.0;
    for (const std::uint64_t i : rdt_cache.multipole_positions) {
        const CppElement* e = line_items[i]->element;
        if (kind_traits(e->kind).role == MultipoleRole::sextupole)
            sum += sextupole_strength(e, zero_length_as_one);
    }
    return sum;
}

int CppCorvane::TwissPropagate() {
    if (stat.printout)
        console::line("TwissPropagate 2");
    glb[RI1] = glb[RI2] = glb[RI3] = glb[RI3A] = glb[RI4] = glb[RI5] = 0.0;
    glb[NATURE_CHROMX] = glb[NATURE_CHROMY] = glb[TOTAL_K2L] = 0.0;
    if (line_optics_invalid())
        invalidate_line_optics(line_items, length, glb, false, !stat.period);
    else
        propagate_line(line_items, length, stat, glb, false);
    if (stat.printout)
        console::line("TwissPropagate 2");
    return 0;
}

void CppCorvane::settle_optics(bool disturbed, bool start_optics) {
    if (disturbed || stat.nonlineartermonly || stat.printout || line_optics_invalid()) {
        if (start_optics)
            twiss();
        else
            TwissPropagate();
    } else {
        glb[TOTAL_K2L] = sextupole_strength_sum(false);
    }
}

int CppCorvane::twiss() {
    initialoptics();
    return TwissPropagate();
}

void CppCorvane::fill_multipole_slice_rows() {
    // With stat.slice the propagation has filled every slice row already.
    if (stat.slice)
        return;
    const bool about_orbit = stat.dp0 != 0.0;
    interrupt::WorkCounter filled; // items visited and slice rows filled
    for (const std::uint64_t p : rdt_cache.multipole_positions) {
        LineItem& item = *line_items[p];
        CppElement& e = *item.element;
        const int rows = item.tws.rows;
        filled.add(static_cast<std::uint64_t>(rows));
        if (rows < 2)
            continue;
        const LineItem& prev = *line_items[p - 1];
        // A multipole's slice matrices belong to the last position of its family that was rebuilt.
        const bool rebuilt = about_orbit && kind_traits(e.kind).keeps_slice_matrices();
        if (rebuilt)
            e.update_Matrix(item.reversed, prev.loc + CODX, &stat);
        // Interior slice ends from the entrance row, as the sliced propagation computes them; the exit
        // row stays as the propagation left it, and the radiation integrals are not counted again.
        // Off momentum their linear optics are those of the map about the orbit, as the exit rows'.
        const double n = static_cast<double>(rows);
        for (int k = 0; k + 1 < rows; ++k)
            e.propagate_Twiss(last_row(&prev), static_cast<double>(k + 1) / n, &stat, item.reversed, item.tws[k],
                              nullptr);
        if (about_orbit) {
            orbit_frame_slice_rows(item, prev, stat, rows, rebuilt);
            orbit_frame_chromaticity(item, prev, stat, rows, false);
        }
    }
}

int CppCorvane::compute_driving_terms() {
    if (!stat.computedrivingterms)
        return 0;
    // The engines read the optics at every slice end of the multipoles, also when the propagation
    // wrote only the exit rows (a line without optics has none to fill them from).
    if (!line_optics_invalid())
        fill_multipole_slice_rows();
    return run_driving_term_engine();
}

int CppCorvane::run_driving_term_engine() {
    if (!stat.computedrivingterms)
        return 0;
    const int multipoleslice = static_cast<int>(stat.multipoleslice);
    const int nperiods = static_cast<int>(stat.nperiods);
    if (start_optics_invalid()) {
        // A transfer line without optics has no driving terms either.
        std::fill(glb + H10010, glb + H00400 + 1, INVALID_VALUE);
    } else if (!stat.period) {
        if (stat.printout)
            console::line("calculate: computmdrivingTerms_nonperiod: ");
        computmdrivingTerms_nonperiod(line_items, rdt_cache.slices, rdt_cache.multipole_positions,
                                      rdt_cache.sext_slice_index, multipoleslice, nperiods, glb, stat);
    } else if (std::abs(stat.Trx) < 2.0 && std::abs(stat.Try) < 2.0) {
        if (stat.fast_2nd_order_RDTs) {
            if (stat.printout)
                console::line("calculate: computmdrivingTerms_fast_period: ");
            computmdrivingTerms_fast_period(line_items, rdt_cache.slices, rdt_cache.multipole_positions,
                                            rdt_cache.sext_slice_index, multipoleslice, nperiods, glb, stat);
        } else {
            if (stat.printout)
                console::line("calculate: computmdrivingTerms_period: ");
            computmdrivingTerms_period(line_items, rdt_cache.slices, rdt_cache.multipole_positions,
                                       rdt_cache.sext_slice_index, multipoleslice, nperiods, glb, stat);
        }
    } else {
        // A periodic line without periodic optics has no driving terms: they were asked for and cannot
        // be had, so they read as invalid.
        std::fill(glb + H10010, glb + H00400 + 1, INVALID_VALUE);
    }
    return 0;
}

} // namespace zolvex
