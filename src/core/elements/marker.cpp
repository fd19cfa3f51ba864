#include "elements/marker.hpp"

#include <algorithm>

namespace zolvex {

CppMarker::CppMarker(std::string name_) : CppElement(std::move(name_)) { kind = MARKER; }
CppMarker::CppMarker(const CppMarker& other) = default;
CppMarker::~CppMarker() = default;

int CppMarker::propagate_Twiss(const TwsRow in, double, const StatRecord*, bool, TwsRow out,
                               double*) const {
    std::copy_n(in, TWS_COUNT, out);
    out[DCHROMX] = 0.0;
    out[DCHROMY] = 0.0;
    set_H0(out);
    return 0;
}

// A marker moves no particle: nothing to do for a batch either.
void CppMarker::track_Batch(ParticleBatch&, const double*, const StatRecord*, bool) const {}

int CppMarker::update_Matrix(bool, const double*, const StatRecord*) {
    reset_R();
    return 0;
}

} // namespace zolvex
