#include "elements/drift.hpp"

#include <cmath>

namespace zolvex {

CppDrift::CppDrift(std::string name_) : ElementPasses(std::move(name_)) { kind = DRIFT; }
CppDrift::CppDrift(const CppDrift& other) = default;
CppDrift::~CppDrift() = default;

int CppDrift::propagate_Twiss(const TwsRow in, double frac, const StatRecord*, bool, TwsRow out,
                              double*) const {
    drift_twiss(in, frac * param(L), out);
    return 0;
}

/// Exact drift: the longitudinal momentum is sqrt((1+delta)^2 - px^2 - py^2). A negative radicand
/// gives NaN coordinates, which the next placed element's loss test catches.
template <class T> inline void CppDrift::map(T p[], const Piece& piece, NoFactors) {
    using std::sqrt;
    const double len = piece.len;
    const T d = 1.0 + p[DP];
    const T ps = sqrt(d * d - p[PX] * p[PX] - p[PY] * p[PY]);
    p[X] += p[PX] * len / ps;
    p[Y] += p[PY] * len / ps;
    p[Z] -= d * len / ps - len;
}

template <class F> inline void CppDrift::with_pass(bool, F&& f) const { f(Piece{param(L)}); }

template <class F> inline void CppDrift::with_part(double frac, bool, F&& f) const { f(Piece{frac * param(L)}); }

int CppDrift::update_Matrix(bool, const double orbit[6], const StatRecord*) {
    const double len = param(L);
    R[1] = len / (1.0 + orbit[DP]);  // R12
    R[15] = len / (1.0 + orbit[DP]); // R34
    R[29] = len;                     // R56
    return 0;
}

template class ElementPasses<CppDrift>;

} // namespace zolvex
