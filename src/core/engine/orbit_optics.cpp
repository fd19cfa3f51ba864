#include "engine/orbit_optics.hpp"

#include <algorithm>
#include <cmath>

#include "engine/coupled_optics.hpp"

namespace zolvex {

OrbitOptics::OrbitOptics(const double start_row[44]) {
    std::copy_n(start_row, TWS_COUNT, start_);
    if (start_[MODE] != 1.0 && start_[MODE] != 2.0)
        start_[MODE] = 1.0;
}

bool OrbitOptics::step(const LineItem& item, double row[44]) {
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
    qx += (wx ? cx + 1.0 : cx) - fx_;
    qy += (wy ? cy + 1.0 : cy) - fy_;
    // A tuning element may advance the phase backwards; a zero-length element advances it by nothing,
    // so a numerical dip there is no whole turn.
    const CppElement& e = *item.element;
    if (e.kind == TUNING) {
        const double dnux = e.param(DNUX), dnuy = e.param(DNUY);
        if (dnux < 0.0 || (dnux == 0.0 && wx))
            qx -= 1.0;
        if (dnuy < 0.0 || (dnuy == 0.0 && wy))
            qy -= 1.0;
    } else if (std::abs(e.param(L)) < 1e-8) {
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

} // namespace zolvex
