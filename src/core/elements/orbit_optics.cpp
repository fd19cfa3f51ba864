#include "elements/orbit_optics.hpp"

#include <algorithm>
#include <cmath>

#include "elements/coupled_optics.hpp"

namespace zolvex {

namespace {

/// The whole turns to add to `advance`, a phase advance that a matrix gives modulo one turn (in about
/// [0, 1)), to bring it nearest to `nominal`, the advance of a tuning element (its dnux or dnuy): the
/// matrix of the element is blind to the whole turns of its rotation, the element still makes them.
/// 0 whenever the two already lie within half a turn of each other.
double whole_turns_to(double nominal, double advance) {
    return std::floor(nominal - advance + 0.5);
}

} // namespace

OrbitOptics::OrbitOptics(const TwsRow start_row) {
    std::copy_n(start_row, TWS_COUNT, start_);
    if (start_[MODE] != 1.0 && start_[MODE] != 2.0)
        start_[MODE] = 1.0;
}

bool OrbitOptics::step(const LineItem& item, TwsRow row) {
    if (propagate_coupled_Twiss(row, start_, item.loc + R11) == 0) {
        cx = row[NUX];
        cy = row[NUY];
    } else {
        cx = cy = NAN; // a start row without a valid decomposition has no phase
    }
    if (std::isnan(cx) || std::isnan(cy))
        return false;

    // Unwrap: a fraction that falls back has passed a whole turn.
    const bool wx = fx_ > cx + 1e-10;
    const bool wy = fy_ > cy + 1e-10;
    const double advance_x = (wx ? cx + 1.0 : cx) - fx_;
    const double advance_y = (wy ? cy + 1.0 : cy) - fy_;
    qx += advance_x;
    qy += advance_y;
    // A tuning element advances the phase by its dnux, dnuy, which may be backwards or span whole turns
    // that no matrix shows; a zero-length element advances it by nothing, so a numerical dip there is
    // no whole turn.
    const CppElement& e = *item.element;
    if (kind_traits(e.kind).phase_from_parameters()) {
        qx += whole_turns_to(e.param(DNUX), advance_x);
        qy += whole_turns_to(e.param(DNUY), advance_y);
    } else if (is_thin_magnet(e.param(L))) {
        if (wx)
            qx -= 1.0;
        if (wy)
            qy -= 1.0;
    }
    fx_ = cx;
    fy_ = cy;
    row[NUX] = qx;
    row[NUY] = qy;
    return true;
}

bool orbit_optics_inside(const LineItem& item, const TwsRow prev_row, const double entrance_orbit[6],
                         double frac, const StatRecord& stat, TwsRow out) {
    Jet p[6];
    seed_identity(p, entrance_orbit);
    item.element->track_Jet_part(p, frac, &stat, item.reversed);
    double point[6], jacobian[36];
    read_jets(p, point, jacobian);
    return orbit_optics_through(item, prev_row, jacobian, out);
}

bool orbit_optics_through(const LineItem& item, const TwsRow prev_row, const double jacobian[36],
                          TwsRow out) {
    const CppElement& e = *item.element;
    double in[TWS_COUNT], row[TWS_COUNT];
    std::copy_n(prev_row, TWS_COUNT, in);
    if (in[MODE] != 1.0 && in[MODE] != 2.0)
        in[MODE] = 1.0; // the start row holds no decomposition yet: the uncoupled one
    std::copy_n(out, TWS_COUNT, row);
    if (propagate_coupled_Twiss(row, in, jacobian) != 0 || std::isnan(row[NUX]) || std::isnan(row[NUY]))
        return false;

    // Phase advance over the part, in [0, 1) from the decomposition; the whole-turn rules of the exit
    // rows (OrbitOptics::step) applied to it: a fraction a hair below a whole turn is a hair backwards,
    // a tuning element may advance backwards, and a zero-length element advances by nothing.
    auto advance = [&](double mu, double dnu) {
        const bool wrapped = mu > 1.0 - 1e-10;
        if (wrapped)
            mu -= 1.0;
        if (kind_traits(e.kind).phase_from_parameters()) {
            mu += whole_turns_to(dnu, mu);
        } else if (is_thin_magnet(e.param(L)) && mu > 0.5) {
            mu -= 1.0;
        }
        return mu;
    };
    row[NUX] = prev_row[NUX] + advance(row[NUX], e.param(DNUX));
    row[NUY] = prev_row[NUY] + advance(row[NUY], e.param(DNUY));
    set_H0(row);
    std::copy_n(row, TWS_COUNT, out);
    return true;
}

} // namespace zolvex
