#include "elements/line_item.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

namespace zolvex {

LineItem::LineItem(CppElement* e, bool rev, std::size_t idx)
    : element(e), reversed(rev), index(idx),
      tws(static_cast<int>(static_cast<std::uint32_t>(e->nslice)), TWS_COUNT), loc{} {
    loc[AX] = 1.0;
    loc[AY] = 1.0;
}

namespace {
bool sliced(const CppElement* e, const StatRecord* stat) {
    return stat->slice && e->nslice > 1;
}
} // namespace

int LineItem::update_Twiss(const TwsRow in, const StatRecord* stat, GlbRow glb) {
    if (sliced(element, stat)) {
        // Every slice end from the entrance row; the fraction (i + 1)/n in double precision, so the
        // last row is the exit at exactly 1.0. A row index beyond tws throws from the matrix access
        // at the first missing row (a small non-negative index, never wrapped).
        const std::uint64_t n = element->nslice;
        const double dn = static_cast<double>(n);
        for (std::uint64_t i = 0; i < n; ++i) {
            const int row = i < static_cast<std::uint64_t>(tws.rows) ? static_cast<int>(i) : tws.rows;
            element->propagate_Twiss(in, static_cast<double>(i + 1) / dn, stat, reversed, tws[row], glb);
        }
    } else {
        element->propagate_Twiss(in, 1.0, stat, reversed, tws[-1], glb);
    }
    return 0;
}

int LineItem::accumulate_Chromaticity(const TwsRow prev, const StatRecord* stat) {
    auto accumulate = [&](double* row) {
        row[CHROMX] = prev[CHROMX] + row[DCHROMX];
        row[CHROMY] = prev[CHROMY] + row[DCHROMY];
    };
    if (sliced(element, stat)) {
        const std::uint64_t n = element->nslice;
        for (std::uint64_t i = 0; i < n; ++i)
            accumulate(tws[i < static_cast<std::uint64_t>(tws.rows) ? static_cast<int>(i) : tws.rows]);
    } else {
        accumulate(tws[-1]);
    }
    return 0;
}

int LineItem::update_Geometry(const LocRow prev_loc) {
    // A sector bend turns the reference direction by its angle; its chord runs along the mean
    // direction theta0 + angle/2. A kind whose survey runs straight continues straight.
    const double theta0 = prev_loc[THETAX];
    const double len = element->param(L);
    double direction = theta0;
    loc[THETAX] = theta0;
    if (kind_traits(element->kind).bends()) {
        const double angle = element->param(ANGLE);
        direction = theta0 + 0.5 * angle;
        loc[THETAX] = theta0 + angle;
    }
    // Every element between two bends runs along the same direction: its cosine and sine are those
    // of the element before, kept per thread for the direction of exactly the same bits (-0 and +0
    // apart: their sines differ in sign).
    struct Heading {
        std::uint64_t bits;
        double cos, sin;
    };
    thread_local Heading last{std::bit_cast<std::uint64_t>(0.0), 1.0, 0.0};
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(direction);
    if (bits != last.bits)
        last = {bits, std::cos(direction), std::sin(direction)};
    loc[S] = prev_loc[S] + len;
    loc[GX] = prev_loc[GX] + len * last.cos;
    loc[GY] = prev_loc[GY] + len * last.sin;
    return 0;
}

int LineItem::pass_Particle(double particle[9], const StatRecord* stat) const {
    // A lost particle (LOSS not exactly 0.0, NaN included) is never moved again.
    if (!(particle[LOSS] == 0.0))
        return 0;
    const double here = static_cast<double>(index);
    // Elliptical aperture centred at (Dx, Dy) with half-axes (Ax, Ay); the boundary itself is inside.
    auto outside = [&](const double* p) {
        const double u = (p[X] - loc[DX]) / loc[AX];
        const double v = (p[Y] - loc[DY]) / loc[AY];
        return u * u + v * v > 1.0;
    };
    // A particle with any coordinate that is not a finite number (z and dp included) has left the
    // machine's physics and is lost where that is found. One test for all six: their sum is finite
    // unless one of them is not (or they are beyond 1e308, as lost as can be).
    auto not_finite = [](const double* p) {
        return !std::isfinite(p[X] + p[PX] + p[Y] + p[PY] + p[Z] + p[DP]);
    };
    if (outside(particle)) {
        particle[LOSS] = 1.0;
        particle[LOSSPOS] = here;
    }
    // The element pass runs also for a particle just marked lost: it leaves with its exit coordinates.
    // A row that arrives with a non-finite coordinate still has it at the exit.
    element->track_Particle(particle, stat, reversed);
    if (outside(particle) || not_finite(particle)) {
        particle[LOSS] = 1.0;
        particle[LOSSPOS] = here;
    }
    return 0;
}

} // namespace zolvex
