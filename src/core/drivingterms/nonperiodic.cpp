// Non-periodic driving-term engine (a transfer line, or a ring computed without periodicity): the
// first-order terms, the sextupole-pair resonance terms and the octupole tune shifts of the periodic
// engine; the tune shifts of the sextupole pairs as in the ring that the line closes with its mirror
// image (twice its phase advance, every slice paired with the other slice and with that slice's mirror
// at the phase 2 mu - phi).
#include <cmath>

#include "drivingterms/cache.hpp"
#include "drivingterms/slice_pass.hpp"

namespace zolvex {

namespace {

/// Tune shifts of one ordered sextupole pair (A, B) of a line of phase advance 2 pi (nux, nuy) closed
/// by its mirror image: the ring tunes are 2 nux, 2 nuy, and the pair enters with the phase distances
/// |phi_A - phi_B| (A with B, and the mirror of A with the mirror of B) and |phi_A + phi_B| (A with
/// the mirror of B and the reverse), hence the factor 2 on the strengths.
struct MirrorPairDetuning {
    PairDetuningBrackets brackets;

    MirrorPairDetuning(double nux, double nuy) : brackets(2.0 * nux, 2.0 * nuy) {}

    void operator()(SecondOrderSums& sum, const DrivingTermSlice& A,
                    const DrivingTermSlice& B) const noexcept {
        const double d[2][2] = {{std::abs(A.phix + B.phix), std::abs(A.phiy + B.phiy)},
                                {std::abs(A.phix - B.phix), std::abs(A.phiy - B.phiy)}};
        brackets.add(sum, 2.0 * A.b3L * B.b3L, A, B, d);
    }
};

} // namespace

void computmdrivingTerms_nonperiod(LineItems& line_items, std::vector<DrivingTermSlice>& slices,
                                   const std::vector<std::uint64_t>& multipole_positions,
                                   std::vector<std::uint64_t>& sext_slice_index, int multipoleslice,
                                   int nperiods, double glb[86], const StatRecord& stat) {
    run_pair_sum_engine<StrengthTable::nonperiodic, MirrorPairDetuning>(
        line_items, slices, multipole_positions, sext_slice_index, multipoleslice, nperiods, glb, stat);
}

} // namespace zolvex
