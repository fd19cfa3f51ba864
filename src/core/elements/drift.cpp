#include "elements/drift.hpp"

#include <cmath>

namespace zolvex {

CppDrift::CppDrift(std::string name_) : CppElement(std::move(name_)) { kind = DRIFT; }
CppDrift::CppDrift(const CppDrift& other) = default;
CppDrift::~CppDrift() = default;

int CppDrift::propagate_Twiss(const TwsRow in, double frac, const StatRecord*, bool, TwsRow out,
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

/// The exact drift on every lane of a batch.
ZOLVEX_LANE_KERNEL void drift_lanes(ParticleBatch& b, double len) {
    double* __restrict x = b.v[X];
    double* __restrict y = b.v[Y];
    double* __restrict z = b.v[Z];
    const double* __restrict px = b.v[PX];
    const double* __restrict py = b.v[PY];
    const double* __restrict dp = b.v[DP];
    for (unsigned i = 0; i < b.n; ++i) {
        double p[6] = {x[i], px[i], y[i], py[i], z[i], dp[i]};
        drift_pass(p, len);
        x[i] = p[X];
        y[i] = p[Y];
        z[i] = p[Z];
    }
}

} // namespace

int CppDrift::track_Particle(double particle[], const StatRecord*, bool) const {
    drift_pass(particle, param(L));
    return 0;
}

void CppDrift::track_Batch(ParticleBatch& b, const double*, const StatRecord*, bool) const {
    drift_lanes(b, param(L));
}

void CppDrift::track_Jet(Jet p[6], const StatRecord*, bool) const { drift_pass(p, param(L)); }

void CppDrift::track_Jet_part(Jet p[6], double frac, const StatRecord*, bool) const {
    drift_pass(p, frac * param(L));
}

int CppDrift::update_Matrix(bool, const double orbit[6], const StatRecord*) {
    const double len = param(L);
    R[1] = len / (1.0 + orbit[DP]);  // R12
    R[15] = len / (1.0 + orbit[DP]); // R34
    R[29] = len;                     // R56
    return 0;
}

} // namespace zolvex
