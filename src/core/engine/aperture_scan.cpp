// The tracking of the aperture scans' trial particles.
#include "engine/aperture_scan.hpp"

#include "engine/batch_tracking.hpp"

namespace zolvex::aperture {

void track_trials(const BatchTracker& tracker, double* rows, std::size_t n, unsigned end, unsigned turns) {
    tracker.track(rows, static_cast<unsigned>(n), 0, end, 1, turns);
}

} // namespace zolvex::aperture
