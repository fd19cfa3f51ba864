// Periodic driving-term engine: first-order resonance and chromatic terms of quadrupole, sextupole and
// octupole slices, summed over N periods with the periodic-sum factors; second-order terms and
// amplitude-dependent tune shifts from every ordered pair of sextupole slices (one period, N = 1),
// summed in one pass over the slices (sextupole_pairs.cpp).
//
// The tune shifts of a pair are the resonant brackets cos(|d| - pi m nu) / sin(pi m nu) =
// cos(d) cot(pi m nu) + sin|d| of its phase distance d: summed over all ordered pairs, the cos(d) parts
// are the normal-form closure terms |h|^2 cot(pi m nu) of the first-order sums, and the sin|d| parts the
// commutators of the kicks in their order along the turn.
#include "drivingterms/cache.hpp"
#include "drivingterms/slice_pass.hpp"

namespace zolvex {

void computmdrivingTerms_period(LineItems& line_items, std::vector<DrivingTermSlice>& slices,
                                const std::vector<std::uint64_t>& multipole_positions,
                                std::vector<std::uint64_t>& sext_slice_index, int multipoleslice,
                                int nperiods, GlbRow glb, const StatRecord& stat) {
    // The octupole detuning terms enter with the sign of the octupole's own tune shift with amplitude,
    // as in the other two engines and in tracking.
    run_pair_sum_engine<StrengthTable::periodic>(line_items, slices, multipole_positions, sext_slice_index,
                                                 multipoleslice, nperiods, glb, stat,
                                                 add_periodic_pair_detuning);
}

} // namespace zolvex
