// Non-periodic driving-term engine (a transfer line, or a ring computed without periodicity): the
// first-order terms, the sextupole-pair resonance terms and the octupole tune shifts of the periodic
// engine; the tune shifts of the sextupole pairs as in the ring that the line closes with its mirror
// image (twice its phase advance, every slice paired with the other slice and with that slice's mirror
// at the phase 2 mu - phi), summed in one pass over the slices (sextupole_pairs.cpp).
#include "drivingterms/cache.hpp"
#include "drivingterms/slice_pass.hpp"

namespace zolvex {

void computmdrivingTerms_nonperiod(LineItems& line_items, std::vector<DrivingTermSlice>& slices,
                                   const std::vector<std::uint64_t>& multipole_positions,
                                   std::vector<std::uint64_t>& sext_slice_index, int multipoleslice,
                                   int nperiods, GlbRow glb, const StatRecord& stat) {
    run_pair_sum_engine<StrengthTable::nonperiodic>(line_items, slices, multipole_positions,
                                                    sext_slice_index, multipoleslice, nperiods, glb, stat,
                                                    add_mirror_pair_detuning);
}

} // namespace zolvex
