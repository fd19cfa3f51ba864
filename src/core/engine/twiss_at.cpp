// Optics at an arbitrary longitudinal position s of a calculated lattice: the linear optics by the
// element's own optics operation over the part of the element that lies before s (off momentum, by the
// map about the closed orbit over that part, as the exit rows are computed, and the chromaticity
// columns as the share of the local derivative of the tunes over that part), the driving-term columns
// by linear interpolation between the element's entrance and exit rows. Reads the state left by the
// last calculation and changes nothing in the lattice.
#include <algorithm>
#include <cmath>

#include "elements/orbit_chromaticity.hpp"
#include "elements/orbit_optics.hpp"
#include "engine/corvane.hpp"

namespace zolvex {

namespace {

/// Below this length an element is thin: its optics at any s are its first optics row.
constexpr double THIN_ELEMENT_LENGTH = 1e-15;

} // namespace

int CppCorvane::find_element_at(double s) const {
    // The first element whose exit lies at or after s; a boundary belongs to the earlier element.
    // A NaN s compares false everywhere and falls through to the last position.
    for (std::uint64_t p = 0; p <= length; ++p)
        if (line_items[p]->loc[S] >= s)
            return static_cast<int>(p);
    return static_cast<int>(length);
}

int CppCorvane::twiss_at(double s, TwsRow out) const {
    // A line without optics has none anywhere: every column reads as invalid, as its optics rows do.
    if (line_optics_invalid()) {
        std::fill_n(out, TWS_COUNT, INVALID_VALUE);
        return 0;
    }
    const std::uint64_t p = static_cast<std::uint64_t>(find_element_at(s));
    const LineItem* item = line_items[p];
    const double len = item->element->param(L);

    if (p == 0 || std::abs(len) < THIN_ELEMENT_LENGTH) {
        std::copy_n(item->tws[0], TWS_COUNT, out);
        return 0;
    }

    // Entrance and exit rows copied first, so that `out` may be any caller buffer.
    const LineItem* prev = line_items[p - 1];
    double entrance[TWS_COUNT], exit[TWS_COUNT];
    std::copy_n(prev->tws[-1], TWS_COUNT, entrance);
    std::copy_n(item->tws[-1], TWS_COUNT, exit);
    // Fraction of the element before s; no clamping: beyond the line end f > 1 extrapolates. At the
    // element's own exit position f is exactly 1: (s_prev + l - s_prev) / l need not round to 1, and a
    // bending magnet applies its exit pole face only to the piece that ends exactly at the exit.
    const double f = s == item->loc[S] ? 1.0 : (s - prev->loc[S]) / len;

    // Driving-term columns from lh00111 on, interpolated linearly (lh11001 is left as the caller had it).
    for (int c = LH00111; c < TWS_COUNT; ++c)
        out[c] = f * exit[c] + (1.0 - f) * entrance[c];

    // A bending magnet adds its radiation integrals to the result array it is given: hand it a scratch
    // copy (mass0, gamma, energy as the lattice's) so that glb is unchanged.
    double scratch[GLB_COUNT];
    std::copy_n(glb, GLB_COUNT, scratch);
    item->element->propagate_Twiss(entrance, f, &stat, item->reversed, out, scratch);
    // Off momentum the exit rows are the optics of the map about the closed orbit (calculate): the
    // linear optics inside the element come from the same map over the part before s, so that they
    // meet the exit rows without a step. The element's operation still gives the other columns.
    if (stat.dp0 != 0.0) {
        orbit_optics_inside(*item, entrance, prev->loc + CODX, f, stat, out);
        // The chromaticity columns as the rows hold them there: the share of the part before s.
        const ChromaticShare share = orbit_chromaticity(*item, entrance, prev->loc + CODX, f, stat);
        out[DCHROMX] = share.x;
        out[DCHROMY] = share.y;
        out[CHROMX] = entrance[CHROMX] + share.x;
        out[CHROMY] = entrance[CHROMY] + share.y;
    }
    return 0;
}

} // namespace zolvex
