/*
 * Gives a marker identity optics: the row passes unchanged apart from zeroed chromaticity shares
 * and a fresh H0, and its matrix is reset.
 */
#include "elements/marker.hpp"

#include <algorithm>

namespace zolvex {

CppMarker::CppMarker(std::string name_) : ElementPasses(std::move(name_)) { kind = MARKER; }
CppMarker::CppMarker(const CppMarker& other) = default;
CppMarker::~CppMarker() = default;

int CppMarker::propagate_Twiss(const TwsRow in, double, const StatRecord*, bool, TwsRow out,
                               double*) const {
    std::copy_n(in, TWS_COUNT, out);
    // Cleared because the copied row still holds the shares of the element before; a marker adds
    // none.
    out[DCHROMX] = 0.0;
    out[DCHROMY] = 0.0;
    set_H0(out);
    return 0;
}

int CppMarker::update_Matrix(bool, const double*, const StatRecord*) {
    reset_R();
    return 0;
}

template class ElementPasses<CppMarker>;

} // namespace zolvex
