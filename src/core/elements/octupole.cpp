#include "elements/octupole.hpp"

#include <algorithm>
#include <cmath>

#include "elements/drift.hpp"
#include "elements/slice_step.hpp"

namespace zolvex {

CppOctupole::CppOctupole(std::string name_) : ThickMultipole(std::move(name_)) {
    kind = OCTUPOLE;
}
CppOctupole::CppOctupole(const CppOctupole& other) = default;
CppOctupole::~CppOctupole() = default;

int CppOctupole::propagate_Twiss(const TwsRow in, double frac, const StatRecord*, bool, TwsRow out,
                                 double*) const {
    const double x = frac * param(L);
    if (is_thin_magnet(x)) {
        // A point: the whole row passes, as through a marker.
        std::copy_n(in, TWS_COUNT, out);
        out[DCHROMX] = 0.0;
        out[DCHROMY] = 0.0;
        set_H0(out);
        return 0;
    }
    // The octupole adds no linear focusing and no chromaticity: free-space transport over x.
    drift_twiss(in, x, out);
    return 0;
}

template class ElementPasses<CppOctupole>;
template class ThickMultipole<CppOctupole, slice_step::OctupoleKick>;

} // namespace zolvex
