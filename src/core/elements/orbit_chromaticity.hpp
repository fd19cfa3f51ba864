#pragma once
/// Chromaticity off momentum as a sum of local shares: the derivative of the tunes with respect to the
/// momentum deviation, element by element, along the family of closed orbits.
///
/// For the one-turn map N of a ring, d tr N = sum_e tr(N_e M_e^-1 dM_e), with M_e the Jacobian of
/// element e about the closed orbit and N_e the one-turn map at its entrance. Written in normal-mode form
/// (the optics row at the entrance), mode k's share of the derivative of its tune is
///
///     dnu_k / d delta = -(1 / 4 pi) tr(A_k M_e^-1 dM_e / d delta),
///
/// with A_k the 4x4 operator of mode k at the entrance: the Twiss matrix [[alpha, beta], [-gamma, -alpha]]
/// of the mode on its own plane of motion and zero on the other mode's (the coupling matrix of the row
/// gives the two planes; uncoupled, A_x is the horizontal Twiss matrix in the x block). dM_e / d delta is
/// the total derivative along the closed orbits: the momentum deviation delta0 +- h together with the
/// entrance orbit z_co +- h D (D the dispersion about the orbit, as the row holds it), a central
/// difference of the exact Jacobians of the tracked map (jets). Every way the focusing seen along the
/// orbit changes with delta is in it: the momentum scaling of the gradients, the feed-down of
/// sextupoles and octupoles at the orbit, the bends and their faces, the kinematic terms of exact drifts.
///
/// The split into shares depends on the coordinates. In the canonical momenta of tracking even a drift
/// would carry chromaticity (its matrix holds l / (1 + delta)); the shares here are those in the slopes
/// x' = px / (1 + delta), where a paraxial drift carries none and each magnet's share joins its own
/// chromaticity formula continuously as delta -> 0. With T = diag(1, 1/(1+delta), 1, 1/(1+delta)) and
/// G = T^-1 dT / d delta this is the canonical share plus -(1 / 4 pi) tr((A_exit - A_entrance) G); the
/// added terms telescope along a ring, so the sum is the derivative of the ring's tunes in either frame.
#include <cstdint>

#include "elements/line_item.hpp"

namespace zolvex {

/// The operators A_k (k = 0: the first mode, in the horizontal columns; 1: the second) of the optics row
/// `row` in normal-mode form, row-major 4x4 over (x, px, y, py): with the one-turn map N at the row's
/// point, N = sum_k (cos mu_k P_k + sin mu_k A_k), A_k^2 = -P_k and P_k the projection on mode k's plane.
void normal_mode_operators(const TwsRow row, double op[2][16]);

/// A share of the horizontal (first mode) and vertical (second mode) chromaticities.
struct ChromaticShare {
    double x = 0.0, y = 0.0;
};

/// The share of the part of `item` from its entrance to the fraction `frac` of its length (the map of
/// CppElement::track_Jet_part; frac = 1 is the whole element), entered with the optics row `entrance_row`
/// (the exit row of the item before, in the frame of the map about the orbit) and the closed orbit
/// `entrance_orbit` (x, px, y, py, z, delta). An element whose phase advance is given by its parameters
/// (a tuning element) has none.
ChromaticShare orbit_chromaticity(const LineItem& item, const TwsRow entrance_row,
                                  const double entrance_orbit[6], double frac, const StatRecord& stat);

/// The shares of the parts of `item` from its entrance to the end of each of its slices in turn, for the
/// slice rows of a magnet cut into `slices` equal slices: asked for k = 0, 1, ... in order, a thick
/// multipole carries its jets from one slice end to the next (one integrator step a slice, so a magnet
/// of n slices costs O(n)); the part of any other kind is taken from the entrance each time.
class SliceChromaticity {
public:
    SliceChromaticity(const LineItem& item, const TwsRow entrance_row, const double entrance_orbit[6],
                      const StatRecord& stat, std::uint64_t slices);
    /// The share of the part from the entrance to the end of slice k (0-based; k = slices - 1 is the
    /// exit). For a carried magnet, k must not decrease from one call to the next.
    ChromaticShare to_end_of(std::uint64_t k);

private:
    const LineItem& item_;
    const double* entrance_row_;
    const double* entrance_orbit_;
    const StatRecord& stat_;
    double n_;
    bool carry_;
    std::uint64_t at_ = 0; ///< slice ends the carried jets have passed
    Jet plus_[6], minus_[6];
};

} // namespace zolvex
