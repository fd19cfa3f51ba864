#include "elements/drift.hpp"

#include <cmath>

namespace zolvex {

CppDrift::CppDrift(std::string name_) : CppElement(std::move(name_)) { kind = DRIFT; }
CppDrift::CppDrift(const CppDrift& other) = default;
CppDrift::~CppDrift() = default;

int CppDrift::propagate_Twiss(const double in[44], double frac, const StatRecord*, bool, double out[44],
                              double*) const {
    drift_twiss(in, frac * param(L), out);
    return 0;
}

namespace {

/// Exact drift: the longitudinal momentum is sqrt((1+delta)^2 - px^2 - py^2). A negative radicand
/// gives NaN coordinates, which the next placed element's loss test catches.
template <class T> void drift_pass(T p[], double len) {
    using std::sqrt;
    const T d = 1.0 + p[DP];
    const T ps = sqrt(d * d - p[PX] * p[PX] - p[PY] * p[PY]);
    p[X] += p[PX] * len / ps;
    p[Y] += p[PY] * len / ps;
    p[Z] -= d * len / ps - len;
}

} // namespace

int CppDrift::track_Particle(double particle[], const StatRecord*, bool) const {
    drift_pass(particle, param(L));
    return 0;
}

void CppDrift::track_Jet(Jet p[6], const StatRecord*, bool) const { drift_pass(p, param(L)); }

int CppDrift::update_Matrix(bool, const double orbit[6], const StatRecord*) {
    const double len = param(L);
    R[1] = len / (1.0 + orbit[DP]);  // R12
    R[15] = len / (1.0 + orbit[DP]); // R34
    R[29] = len;                     // R56
    return 0;
}

} // namespace zolvex
