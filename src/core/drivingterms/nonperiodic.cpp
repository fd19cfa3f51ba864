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

constexpr double EIGHT_PI = 25.132741228718345;
constexpr double SIXTEEN_PI = 50.26548245743669;

/// Tune shifts of one ordered sextupole pair (A, B) of a line of phase advance 2 pi (nux, nuy) closed
/// by its mirror image: the ring tunes are 2 nux, 2 nuy, and the pair enters with the phase distances
/// |phi_A - phi_B| (A with B, and the mirror of A with the mirror of B) and |phi_A + phi_B| (A with
/// the mirror of B and the reverse), hence the factor 2 on the strengths.
struct MirrorPairDetuning {
    double c1, c0, cp, cm;
    double sin_c1, sin_c0, sin_cp, sin_cm;

    MirrorPairDetuning(double nux, double nuy) {
        const double u = 2.0 * nux;
        c1 = 3.0 * RDT_PI * u;
        c0 = RDT_PI * u;
        cp = RDT_PI * (u + 4.0 * nuy);
        cm = RDT_PI * (u - 4.0 * nuy);
        sin_c1 = std::sin(c1);
        sin_c0 = std::sin(c0);
        sin_cp = std::sin(cp);
        sin_cm = std::sin(cm);
    }

    void operator()(SecondOrderSums& sum, const DrivingTermSlice& A,
                    const DrivingTermSlice& B) const noexcept {
        const double g2 = 2.0 * A.b3L * B.b3L;
        const double rx = std::sqrt(B.betax * A.betax);
        const double root = B.sqrt_betax * A.sqrt_betax;
        const double root3 = root * root * root;
        const double phases[2][2] = {{std::abs(A.phix + B.phix), std::abs(A.phiy + B.phiy)},
                                     {std::abs(A.phix - B.phix), std::abs(A.phiy - B.phiy)}};
        for (const auto& xy : phases) {
            const double x = xy[0], y = xy[1];
            const double c0x = std::cos(x - c0) / sin_c0;
            const double cpx = std::cos(x + 2.0 * y - cp) / sin_cp;
            const double cmx = std::cos(x - 2.0 * y - cm) / sin_cm;
            sum.axx -= g2 / SIXTEEN_PI * root3 * (std::cos(3.0 * x - c1) / sin_c1 + 3.0 * c0x);
            sum.axy += g2 / EIGHT_PI * rx * A.betay * (2.0 * B.betax * c0x - B.betay * cpx + B.betay * cmx);
            sum.ayy -= g2 / SIXTEEN_PI * rx * A.betay * B.betay * (4.0 * c0x + cpx + cmx);
        }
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
