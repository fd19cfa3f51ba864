#pragma once
/// One position of a lattice line: the element copy placed there (not owned), its traversal direction,
/// the optics rows of its slices (the last at its exit) and the per-location block at its exit.
#include <cstddef>
#include <cstdint>

#include "base/matrix.hpp"
#include "elements/element.hpp"
#include "vocabulary/row_types.hpp"

namespace zolvex {

class LineItem {
public:
    CppElement* element;
    bool reversed;
    std::uint64_t index;
    /// nslice rows x 44 optics columns; row k at the end of slice k, row -1 at the exit.
    matrix tws;
    /// 73 location fields at the exit (LocIndex); "Ax" = "Ay" = 1 when placed.
    LocRow loc;

    LineItem(CppElement* element, bool reversed, std::size_t index);

    /// Optics from the previous exit row `in` through the element: every slice from the entrance when
    /// stat->slice is set and nslice > 1, else the exit row only.
    int update_Twiss(const TwsRow in, const StatRecord* stat, GlbRow glb);
    /// Running chromaticity of the rows from the previous exit row `prev`.
    int accumulate_Chromaticity(const TwsRow prev, const StatRecord* stat);
    /// Survey ("s", "Gx", "Gy", "thetax") at the exit from the previous position's loc.
    int update_Geometry(const LocRow prev_loc);
    /// One particle row (9 doubles) through this position with the entrance/exit aperture loss test.
    /// Safe to call from several threads: reads the item, writes only the particle.
    int pass_Particle(double particle[9], const StatRecord* stat) const;
};

} // namespace zolvex
