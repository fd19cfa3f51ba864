#pragma once
/// The native lattice of one line: placed elements with their optics rows and location blocks, the
/// lattice's own element copies, the ring links for tracking, start optics, status record, whole-line
/// results and the command tables. Every analysis is a method of it; each lives in its own source file.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/physical_constants.hpp"
#include "base/sentinels.hpp"
#include "base/stat_record.hpp"
#include "drivingterms/cache.hpp"
#include "elements/element.hpp"
#include "elements/line_item.hpp"
#include "engine/expression.hpp"
#include "vocabulary/row_types.hpp"

namespace zolvex {

class CppCorvane {
public:
    // The five command tables, filled by the bound parser.
    ExpressionTable expressions;
    VariableTable variables;
    ConstraintSet constraints;
    OptimaSet optima;
    ChromKnobs chrom_knobs;

    /// The lattice's own element copies by name (one per name, or one per occurrence with stat.expand).
    std::unordered_map<std::string, std::vector<CppElement*>> element_copies;
    /// One placed element per position; position 0 is the "START" marker.
    std::vector<LineItem*> line_items;
    /// Next position of each position for tracking; the last links back to 0.
    std::vector<int> linked_line;
    /// Start optics given by the user (TWS layout).
    TwsRow tws0;
    DrivingTermCache rdt_cache;
    std::string line_name;
    /// The last filled position.
    std::uint64_t length = 0;
    /// Element copies made so far; 0 means the next append places the start marker.
    std::uint64_t ncopies = 0;
    StatRecord stat;
    GlbRow glb;
    /// Per position, the number of its element copy (0 ... ncopies - 1).
    std::vector<std::uint32_t> copy_slot;
    /// The Jacobian of an element copy, forward (2 slot) or reversed (2 slot + 1), about the zero orbit,
    /// kept while the copy's parameters and slice count are those it was made from: every position
    /// holding that copy on the zero orbit shares it, in every pass of every call.
    struct ZeroOrbitJacobian {
        /// The parameters (version of the copy's map) and slice count it was made from: 0 for none.
        std::uint64_t version = 0;
        std::uint64_t nslice = 0;
        double exit[6];
        /// The non-zero entries of the matrix, row by row: row r holds entries begin[r] ... begin[r+1]-1
        /// of (column, value).
        int begin[7];
        int column[36];
        double value[36];
        bool identity; ///< the unit matrix (a marker, a monitor)
    };
    std::vector<ZeroOrbitJacobian> zero_orbit_jacobians;
    /// Set by the caller of a computation that was stopped part-way through rewriting the optics rows,
    /// orbits and matrices of the line: they are to be propagated again (`twiss`) before the next use.
    bool optics_outdated = false;

    /// A line of `ncomponents` elements after the "START" marker, which the constructor places.
    CppCorvane(std::string name, std::size_t particle, double energy, std::size_t ncomponents, StatRecord stat);
    CppCorvane(const CppCorvane&) = delete;
    CppCorvane& operator=(const CppCorvane&) = delete;
    ~CppCorvane();

    /// Places a copy of `element` at the next position. The caller keeps `element`. Throws
    /// std::invalid_argument for a kind without an element class (nothing changes).
    int append(CppElement* element, bool reversed);
    /// Assigns the lattice's first copy named like `target` into `target`: 0, or -1 for an unknown name.
    int copy_element_by_name(CppElement* target);

    // ------------------------------------------------------------ calculation pass
    int calculate();
    /// Lets every element store the values it derives from its parameters and stat.dp0 for the optics
    /// and passes that follow (CppElement::prepare_optics); no other thread may use the lattice meanwhile.
    void prepare_element_constants();
    int TwissPropagate();
    int twiss();
    /// After calculate and what followed it: the on-momentum optics again (twiss with `start_optics`,
    /// else TwissPropagate) when `disturbed` (something may have left the rows other than a full
    /// propagation leaves them), after the sextupole-only path, on a periodic line without periodic
    /// optics and with the printout on (the propagation reports itself). Otherwise a new propagation
    /// would write the orbits, matrices, rows, radiation integrals and chromatic sums that are there,
    /// bit for bit, and differ only in the sextupole sum, which it counts without the thin
    /// sextupoles: only that is set.
    void settle_optics(bool disturbed, bool start_optics);
    /// The sextupole strength sum total_K2L of the line as the propagation counts it: |l k2| of every
    /// sextupole in line order, a thin one (l <= 0) with length 1 when `zero_length_as_one` (calculate's
    /// full path), adding nothing otherwise (TwissPropagate, the short path).
    double sextupole_strength_sum(bool zero_length_as_one) const;
    /// True when the line is periodic and has no periodic optics: its one-turn matrix is unstable in a
    /// plane (|Trx| or |Try| not below 2) or the closed-orbit search failed (initialoptics then sets
    /// both traces to INVALID_VALUE). Its optics rows and the results that depend on them read
    /// INVALID_VALUE; what depends on the geometry alone is computed.
    bool periodic_optics_invalid() const noexcept {
        return stat.period && !(std::abs(stat.Trx) < 2.0 && std::abs(stat.Try) < 2.0);
    }
    /// True when the line is a transfer line whose start optics (the optics row of position 0: the
    /// keywords it was built with, or what was assigned there since) lack a positive beta function in
    /// a plane: gamma = (1 + alpha^2) / beta has no value there, and no optics follow from them.
    bool start_optics_invalid() const noexcept {
        if (stat.period)
            return false;
        const double* start = line_items[0]->tws[0];
        return !(start[BETAX] > 0.0 && start[BETAY] > 0.0);
    }
    /// True when the line has no linear optics: periodic_optics_invalid or start_optics_invalid. Its
    /// optics rows after the start and the results that depend on them read INVALID_VALUE, like the
    /// analyses built on them; the survey, the transfer matrices and tracking do not depend on them.
    bool line_optics_invalid() const noexcept { return periodic_optics_invalid() || start_optics_invalid(); }
    /// The driving-term engine that fits the line, after the optics at every multipole slice end have
    /// been filled (fill_multipole_slice_rows); 0 at once when stat.computedrivingterms is clear.
    int compute_driving_terms();
    /// The engine dispatch alone, on slice rows the caller has prepared.
    int run_driving_term_engine();
    /// Without stat.slice the propagation writes only exit rows: fills the interior slice rows of every
    /// multipole item from its entrance row by the element's own optics (off momentum, by the map
    /// about the closed orbit, as the exit rows).
    void fill_multipole_slice_rows();

    // ------------------------------------------------------------ start optics and closed orbit
    /// 0 found (or not periodic), -1 not found, -2 Newton step not a number, -3 residual not a number.
    /// A failed search leaves no orbit behind: every position's CODx ... CODdp, and the cumulative
    /// matrices R11 ... R66 of positions 1 ... length, read NaN (`orbit` is left as it was).
    std::int8_t findcod(double orbit[6]);
    /// The Newton search of findcod, without marking a failure.
    std::int8_t search_closed_orbit(double orbit[6]);
    /// Every position's orbit fields and cumulative matrix (position 0: its orbit fields) set to NaN.
    void mark_orbit_not_found();
    /// Tracks the orbit that starts at `start` through positions 1 ... length on jets: each position's
    /// loc receives the orbit at its exit and, from R11 on, the exact cumulative 6x6 Jacobian from the
    /// line start to that exit.
    void track_orbit_matrices(const double start[6]);
    int initialoptics();

    // ------------------------------------------------------------ Touschek figure
    int compute_Touschek();

    // ------------------------------------------------------------ off-momentum driving-term variables
    int store_off_momentum_RDTs(double dp, bool valid);
    int load_off_momentum_RDTs(double dp);
    /// The driving-term names follow the momenta they are computed at: after stat.dp0 or
    /// stat.off_rdts_observer changed from `old_dp0`, `old_observer`, the names of the three old
    /// momenta are dropped and those of dp0 and dp0 -+ off_rdts_observer published as not computed
    /// (INVALID_VALUE), so that the lattice publishes the names that one built with these settings
    /// publishes and no expression reads a set computed at a momentum the lattice no longer computes
    /// (such a name reads NaN, like one never stored). Other named expressions are not touched.
    void follow_off_momentum_RDT_momenta(double old_dp0, double old_observer);

    // ------------------------------------------------------------ display tables
    /// Prints the element parameters (type 0), optics (1) or whole-line results (4) to standard output.
    int display_table(int type, bool all_slices);
    void display_row(LineItem* item, int type, bool all_slices);

    // ------------------------------------------------------------ optics at a longitudinal position
    /// Position of the first element whose exit s is >= s (the last position when none is).
    int find_element_at(double s) const;
    /// The TWS row at s; glb is not changed.
    int twiss_at(double s, TwsRow out) const;

    // ------------------------------------------------------------ off-momentum optics and tunes
    /// 0 success, -1 closed orbit not found or tunes not numbers, -2 decoupling failed.
    int compute_off_momentum_optics(TwsRow out, double dp, bool track_tunes);
    int compute_tunes_by_tracking(const TwsRow start_row);
    int update_nonlinear_optics();
    int compute_large_off_momentum_tunes(double dp);
    int compute_off_momentum_sum_square(double dp);
    int compute_high_order_chromaticity(double h);
    int correct_chromaticity(double dQx, double dQy);
    int compute_off_momentum_RDTs();

    // ------------------------------------------------------------ tracking and apertures
    int check_track_range(unsigned loc1, unsigned loc2, unsigned nturn1, unsigned nturn2) const;
    /// Tracks `row` from `begin` in turn `turn0` to `end` in turn `turn1`; fills LOSSTURN and LOSSPOS.
    /// Thread-safe: reads the lattice, writes only `row`.
    int track_particle_turns(double row[9], unsigned begin, unsigned end, unsigned turn0, unsigned turn1) const;
    /// The course of a tracking run from `begin` in turn `turn0` to `end` in turn `turn1`: the position
    /// after which it stops and the position where it counts a new turn (with the ring links of append
    /// the mark is `begin`). Refuses positions beyond the line and an empty turn range (or one that
    /// starts at turn 0), which would index outside the links or report a survivor never tracked.
    struct TrackCourse {
        unsigned stop, mark;
    };
    TrackCourse track_course(unsigned begin, unsigned end, unsigned turn0, unsigned turn1) const;
    /// Tracks the `n` rows (n x 9, row-major, any n) over the same range as track_particle_turns, each
    /// row ending exactly as track_particle_turns would leave it (coordinates, LOSS, LOSSTURN and
    /// LOSSPOS, bit for bit), a batch of particles at a time through the batch passes of the elements.
    /// The same argument checks and stop checks. Thread-safe: reads the lattice, writes only `rows`.
    int track_particle_batch(double* rows, unsigned n, unsigned begin, unsigned end, unsigned turn0,
                             unsigned turn1) const;
    /// The on-momentum dynamic-aperture scan; `at_limit`, when given, receives the directions (in
    /// order) whose radius is the search limit G: their first trials all survived, so the aperture
    /// there is at least G, not G.
    double compute_DA(double* boundary, std::vector<std::size_t>* at_limit = nullptr);
    double compute_off_DA();
};

/// The momentum suffix of the off-momentum driving-term names: "@0", "@p01", "@m005", ...
std::string rdt_momentum_suffix(double dp);

} // namespace zolvex
