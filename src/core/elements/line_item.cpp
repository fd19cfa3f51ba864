#include "elements/line_item.hpp"

#include <stdexcept>

namespace zolvex {

LineItem::LineItem(CppElement* e, bool rev, std::size_t idx)
    : element(e), reversed(rev), index(idx), tws(static_cast<int>(static_cast<std::uint32_t>(e->nslice)), TWS_COUNT),
      loc{} {
    loc[AX] = 1.0;
    loc[AY] = 1.0;
}
int LineItem::update_Twiss(const double*, const StatRecord*, double*) { throw std::logic_error("not built yet"); }
int LineItem::accumulate_Chromaticity(const double*, const StatRecord*) { throw std::logic_error("not built yet"); }
int LineItem::update_Geometry(const double*) { throw std::logic_error("not built yet"); }
int LineItem::pass_Particle(double*, const StatRecord*) const { throw std::logic_error("not built yet"); }

} // namespace zolvex
