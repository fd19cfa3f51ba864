// Periodic driving-term engine: first-order resonance and chromatic terms of quadrupole, sextupole and
// octupole slices, summed over N periods with the periodic-sum factors; second-order terms and
// amplitude-dependent tune shifts from every ordered pair of sextupole slices (one period, N = 1).
#include <cmath>

#include "drivingterms/cache.hpp"
#include "drivingterms/slice_pass.hpp"

namespace zolvex {

namespace {

/// Amplitude-dependent tune shifts of one ordered sextupole pair (A, B) of a ring of tunes nux, nuy:
/// the resonant denominators of one turn, with the phase distances |phi_A - phi_B| along the turn.
/// Each bracket cos(|d| - pi m nu) / sin(pi m nu) = cos(d) cot(pi m nu) + sin|d|: summed over all
/// ordered pairs, the cos(d) parts are the normal-form closure terms |h|^2 cot(pi m nu) of the
/// first-order sums, and the sin|d| parts the commutators of the kicks in their order along the turn.
struct PeriodicPairDetuning {
    PairDetuningBrackets brackets;

    PeriodicPairDetuning(double nux, double nuy) : brackets(nux, nuy) {}

    void operator()(SecondOrderSums& sum, const DrivingTermSlice& A,
                    const DrivingTermSlice& B) const noexcept {
        const double d[1][2] = {{std::abs(A.phix - B.phix), std::abs(A.phiy - B.phiy)}};
        brackets.add(sum, A.b3L * B.b3L, A, B, d);
    }
};

} // namespace

void computmdrivingTerms_period(LineItems& line_items, std::vector<DrivingTermSlice>& slices,
                                const std::vector<std::uint64_t>& multipole_positions,
                                std::vector<std::uint64_t>& sext_slice_index, int multipoleslice,
                                int nperiods, double glb[86], const StatRecord& stat) {
    // The octupole detuning terms enter with the sign of the octupole's own tune shift with amplitude,
    // as in the other two engines and in tracking.
    run_pair_sum_engine<StrengthTable::periodic, PeriodicPairDetuning>(
        line_items, slices, multipole_positions, sext_slice_index, multipoleslice, nperiods, glb, stat);
}

} // namespace zolvex
