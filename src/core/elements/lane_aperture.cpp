/*
 * Runs the batch loss test as two lane loops placed around a map that cannot hold the test in its
 * own loop. entrance_test writes each lane's entrance flag, and exit_test must come after it, once
 * the map has run. Each entry point picks the unit or general aperture once per call, so neither
 * loop branches on it.
 */
#include "elements/lane_aperture.hpp"

#include "elements/element.hpp"

namespace zolvex {

namespace {

template <bool Unit> inline void entrance_lanes(const ParticleBatch& b, const LaneAperture& a, LaneFlags flag) {
    const double* __restrict x = b.v[X];
    const double* __restrict y = b.v[Y];
    double* __restrict f = flag;
    for (unsigned i = 0; i < b.n; ++i)
        f[i] = lane_aperture::outside<Unit>(a, x[i], y[i]) ? 1.0 : 0.0;
}

template <bool Unit> inline bool exit_lanes(const ParticleBatch& b, const LaneAperture& a, LaneFlags flag) {
    double* __restrict f = flag;
    // "Any lane lost?" as an integer OR over the lanes, reduced inside the lane loop, without a branch.
    unsigned any = 0;
    for (unsigned i = 0; i < b.n; ++i) {
        const double p[6] = {b.v[X][i], b.v[PX][i], b.v[Y][i], b.v[PY][i], b.v[Z][i], b.v[DP][i]};
        // The flag that entrance_lanes wrote (1.0 or 0.0) is read back as the lane's entrance
        // loss, and then overwritten with the combined verdict.
        const bool lost = lane_aperture::lost_at_exit<Unit>(a, f[i] != 0.0, p);
        f[i] = lost ? 1.0 : 0.0;
        any |= static_cast<unsigned>(lost);
    }
    return any != 0;
}

} // namespace

ZOLVEX_LANE_KERNEL void entrance_test(const ParticleBatch& b, const LaneAperture& a, LaneFlags flag) {
    if (a.unit)
        entrance_lanes<true>(b, a, flag);
    else
        entrance_lanes<false>(b, a, flag);
}

ZOLVEX_LANE_KERNEL bool exit_test(const ParticleBatch& b, const LaneAperture& a, LaneFlags flag) {
    return a.unit ? exit_lanes<true>(b, a, flag) : exit_lanes<false>(b, a, flag);
}

} // namespace zolvex
