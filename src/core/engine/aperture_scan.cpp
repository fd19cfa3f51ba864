// The tracking of the aperture scans' trial particles.
#include "engine/aperture_scan.hpp"

#include "engine/corvane.hpp"

namespace zolvex::aperture {

void track_trials(const CppCorvane& lattice, double* rows, std::size_t n, unsigned end, unsigned turns) {
    for (std::size_t j = 0; j < n; ++j)
        lattice.track_particle_turns(rows + 9 * j, 0, end, 1, turns);
}

} // namespace zolvex::aperture
