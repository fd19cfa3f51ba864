// Periodic driving-term engine: first-order resonance and chromatic terms of quadrupole, sextupole and
// octupole slices, summed over N periods with the periodic-sum factors; second-order terms and
// amplitude-dependent tune shifts from every ordered pair of sextupole slices (one period, N = 1).
#include <cmath>

#include "drivingterms/cache.hpp"
#include "drivingterms/slice_pass.hpp"

namespace zolvex {

namespace {

constexpr double EIGHT_PI = 25.132741228718345;
constexpr double SIXTEEN_PI = 50.26548245743669;

/// Amplitude-dependent tune shifts of one ordered sextupole pair (A, B) of a ring of tunes nux, nuy:
/// the resonant denominators of one turn, with the phase distances |phi_A - phi_B| along the turn.
/// Each bracket cos(|d| - pi m nu) / sin(pi m nu) = cos(d) cot(pi m nu) + sin|d|: summed over all
/// ordered pairs, the cos(d) parts are the normal-form closure terms |h|^2 cot(pi m nu) of the
/// first-order sums, and the sin|d| parts the commutators of the kicks in their order along the turn.
struct PeriodicPairDetuning {
    double ax, a3, ap, am;
    double sin_ax, sin_a3, sin_ap, sin_am;

    PeriodicPairDetuning(double nux, double nuy)
        : ax(RDT_PI * nux), a3(9.42477796076938 * nux), ap(RDT_PI * (nux + 2.0 * nuy)),
          am(RDT_PI * (nux - 2.0 * nuy)), sin_ax(std::sin(ax)), sin_a3(std::sin(a3)), sin_ap(std::sin(ap)),
          sin_am(std::sin(am)) {}

    void operator()(SecondOrderSums& sum, const DrivingTermSlice& A,
                    const DrivingTermSlice& B) const noexcept {
        const double dx = std::abs(A.phix - B.phix);
        const double dy = std::abs(A.phiy - B.phiy);
        const double g = A.b3L * B.b3L;
        const double rx = std::sqrt(B.betax * A.betax);
        const double root = B.sqrt_betax * A.sqrt_betax;
        const double cx1 = std::cos(dx - ax) / sin_ax;
        const double cp = std::cos(dx + 2.0 * dy - ap) / sin_ap;
        const double cm = std::cos(dx - 2.0 * dy - am) / sin_am;
        sum.axx -= g / SIXTEEN_PI * (root * root * root) * (std::cos(3.0 * dx - a3) / sin_a3 + 3.0 * cx1);
        sum.axy += g / EIGHT_PI * rx * A.betay * (2.0 * B.betax * cx1 - B.betay * cp + B.betay * cm);
        sum.ayy -= g / SIXTEEN_PI * rx * A.betay * B.betay * (4.0 * cx1 + cp + cm);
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
