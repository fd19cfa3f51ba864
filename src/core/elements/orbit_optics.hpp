#pragma once
/// Linear optics along a line from the cumulative matrices about the closed orbit.
///
/// Off momentum the elements' own optics formulas do not know the orbit through them (its feed-down
/// focusing in sextupoles, the orbit terms of the dispersion, the exact drift's slopes). The matrices
/// that findcod stores at every position are the exact Jacobians of the tracked map from the line
/// start, so carrying the start optics through them gives the optics of the map linearised about the
/// orbit, in the canonical momenta of tracking: periodic when the start row is the periodic solution,
/// with tunes equal to those of tracked particles.
#include "elements/line_item.hpp"

namespace zolvex {

class OrbitOptics {
public:
    /// Starts from a copy of `start_row` (normal-mode form; a `mode` that is neither 1 nor 2 is taken
    /// as 1, the uncoupled decomposition).
    explicit OrbitOptics(const TwsRow start_row);

    /// Writes the optics at the exit of `item` into `row` from the item's cumulative matrix (loc
    /// R11 ... R66): both modes' Twiss functions, the dispersion, the coupling matrix and `mode`, and
    /// in `nux`, `nuy` the whole phase advances from the start. Returns false when the row has no valid
    /// decomposition (the raw phases are then NaN and nothing of the phases is written).
    bool step(const LineItem& item, TwsRow row);

    /// Raw fractional phase advances from the start at the last step.
    double cx = 0.0, cy = 0.0;
    /// Whole phase advances from the start at the last step.
    double qx = 0.0, qy = 0.0;

private:
    TwsRow start_;
    double fx_ = 0.0, fy_ = 0.0;
};

/// The optics at the fraction `frac` of the placed element `item`, in the frame of the exit rows that
/// OrbitOptics gives: `prev_row` (the exit row of the item before, optics of the map about the orbit)
/// carried through the exact Jacobian of the tracked map over the part of the element before that
/// point (CppElement::track_Jet_part), taken about `entrance_orbit`, the closed orbit at the entrance.
/// At frac = 1 this is the item's exit row (to rounding), so the sampled optics join the exit rows
/// continuously. Writes the columns OrbitOptics::step writes (both modes, dispersion, coupling matrix,
/// `mode`), `nux`, `nuy` as those of `prev_row` plus the phase advance over the part (the same whole-turn
/// rules as the exit rows), and `H0`; every other column keeps its value. Returns false, writing
/// nothing, when the row has no valid decomposition.
bool orbit_optics_inside(const LineItem& item, const TwsRow prev_row, const double entrance_orbit[6],
                         double frac, const StatRecord& stat, TwsRow out);

/// The same with the Jacobian of the part given (`jacobian`, row-major 6x6, from the entrance to the
/// point inside `item`): for a magnet whose slice matrices about the entrance orbit are at hand.
bool orbit_optics_through(const LineItem& item, const TwsRow prev_row, const double jacobian[36],
                          TwsRow out);

} // namespace zolvex
