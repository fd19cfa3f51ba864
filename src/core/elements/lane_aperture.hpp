#pragma once
/// The loss test of the batch passes, lane by lane as LineItem::pass_Particle makes it for one particle:
/// the elliptical aperture of the position at the entrance, and at the exit the aperture again or any
/// of the six coordinates not finite.
#include <cmath>
#include <limits>

#include "elements/particle_batch.hpp"
#include "vocabulary/field_names.hpp"

namespace zolvex {

/// Loss flags of a batch, one per lane: 1.0 lost, 0.0 not (doubles, so that the flag loops vectorize on
/// every x86-64 alongside the coordinates).
using LaneFlags = double[BATCH_LANES];

/// The aperture of a position: u = (x - dx)/ax, v = (y - dy)/ay, outside when u^2 + v^2 > 1. `unit`:
/// dx = dy = 0 and ax = ay = 1, where the subtraction and division change no square (x - 0 is x or,
/// for x = -0, +0), so the test is x^2 + y^2 > 1 without them.
struct LaneAperture {
    double dx, ax, dy, ay;
    bool unit;

    static LaneAperture of(const double* loc) {
        return {loc[DX], loc[AX], loc[DY], loc[AY],
                loc[DX] == 0.0 && loc[DY] == 0.0 && loc[AX] == 1.0 && loc[AY] == 1.0};
    }
};

namespace lane_aperture {

/// Outside the aperture; Unit is the aperture's `unit`.
template <bool Unit> [[gnu::always_inline]] inline bool outside(const LaneAperture& a, double x, double y) {
    if constexpr (Unit) {
        return x * x + y * y > 1.0;
    } else {
        const double u = (x - a.dx) / a.ax, v = (y - a.dy) / a.ay;
        return u * u + v * v > 1.0;
    }
}

/// Lost at the exit: lost at the entrance, outside, or a coordinate not finite (their sum is not
/// finite, in the order pass_Particle sums them).
template <bool Unit> [[gnu::always_inline]] inline bool lost_at_exit(const LaneAperture& a, bool at_entrance,
                                                                   const double p[6]) {
    constexpr double BIG = std::numeric_limits<double>::max();
    const double sum = p[0] + p[1] + p[2] + p[3] + p[4] + p[5];
    return at_entrance | outside<Unit>(a, p[0], p[2]) | !(std::fabs(sum) <= BIG);
}

} // namespace lane_aperture

/// The entrance test of lanes 0 ... b.n - 1 into `flag`.
void entrance_test(const ParticleBatch& b, const LaneAperture& a, LaneFlags flag);
/// The exit test of lanes 0 ... b.n - 1, added to the entrance flags; true if any lane is lost.
bool exit_test(const ParticleBatch& b, const LaneAperture& a, LaneFlags flag);

} // namespace zolvex
