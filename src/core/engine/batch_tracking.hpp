#pragma once
/// Batch tracking with its per-position plan built once: a BatchTracker reads the lattice's line (the
/// element, direction and aperture of every position, and where each element's momentum-dependent
/// factor rows lie) when it is made, so that the many short calls of an aperture scan or the batches of
/// one beam share it. A tracker is valid while the lattice's line, elements and apertures stay as they
/// were when it was made; it only reads the lattice, and one tracker serves any number of threads.
#include <cstddef>
#include <utility>
#include <vector>

#include "elements/element.hpp"
#include "engine/shared_batches.hpp"

namespace zolvex {

class CppCorvane;

class BatchTracker {
public:
    explicit BatchTracker(const CppCorvane& lattice);

    /// CppCorvane::track_particle_batch on this tracker's plan: the `n` rows (n x 9, row-major, any n)
    /// from `begin` in turn `turn0` to `end` in turn `turn1`, each ending exactly as
    /// track_particle_turns would leave it.
    int track(double* rows, unsigned n, unsigned begin, unsigned end, unsigned turn0, unsigned turn1) const;

    /// A whole beam of `n` rows on `threads` threads (the parallel loop's team, stoppable, the failure
    /// of the lowest failing row rethrown): the rows ride shared batches a few turns at a time
    /// (track_shared_batches), the survivors of a piece re-packed with others into full batches, and
    /// the pieces handed out one at a time. Every row ends as track() leaves it alone, so neither
    /// `threads` nor the packing changes a result.
    void track_beam(double* rows, std::size_t n, unsigned begin, unsigned end, unsigned turn0, unsigned turn1,
                    int threads) const;

    /// The course of the aperture scans' trials: `turns` full turns of the ring from position 0, cut
    /// into pieces of a few turns (track_shared_batches).
    SharedCourse full_turns(unsigned turns) const;

private:
    /// What the tracker needs of one position: its element, its aperture, where the element's factor
    /// rows lie in the coefficient table, and its direction.
    struct Stop {
        const CppElement* element;
        LaneAperture aperture;
        std::size_t coef_row;
        bool reversed;
    };
    struct Plan {
        std::vector<Stop> stops;
        /// (element, first row) of every element with factor rows, in the order of first appearance.
        std::vector<std::pair<const CppElement*, std::size_t>> factored;
        std::size_t rows = 0;
    };

    const CppCorvane& lattice_;
    Plan plan_;
};

} // namespace zolvex
