// Multi-turn particle tracking: one particle row carried element by element along the ring links
// until it is lost or reaches the requested end position in the last turn.
#include <stdexcept>

#include "base/interrupt.hpp"
#include "engine/corvane.hpp"

namespace zolvex {

namespace {
/// Mask of the turn counter: the stop flag is looked at once every 8 turns.
constexpr unsigned STOP_CHECK_TURNS = 7u;
} // namespace

int CppCorvane::check_track_range(unsigned loc1, unsigned loc2, unsigned nturn1, unsigned nturn2) const {
    // The order of the tests decides which message a request with several faults gets.
    if (nturn1 < 1 || nturn1 > nturn2)
        throw std::invalid_argument("nturn1 should be between 1 and nturn2");
    if (loc1 > length || loc2 > length)
        throw std::invalid_argument("loc1 or loc2 is out of range");
    // A multi-turn request must end at or after the position where a new turn begins.
    if (loc2 < static_cast<unsigned>(linked_line[length]) && nturn2 > 1)
        throw std::invalid_argument("loc2 should be greater than linked_line[length] when nturn2>1");
    return 0;
}

CppCorvane::TrackCourse CppCorvane::track_course(unsigned begin, unsigned end, unsigned turn0,
                                                 unsigned turn1) const {
    // One test per call; the callers of the parallel loops pass valid values (check_track_range, or the
    // fixed full-ring range of the aperture scans).
    if (begin > length || end > length)
        throw std::invalid_argument("loc1 or loc2 is out of range");
    if (turn0 < 1 || turn0 > turn1)
        throw std::invalid_argument("nturn1 should be between 1 and nturn2");
    const unsigned ring_start = static_cast<unsigned>(linked_line[length]);
    return {static_cast<unsigned>(linked_line[end]), begin > ring_start ? begin : ring_start};
}

int CppCorvane::track_particle_turns(double row[9], unsigned begin, unsigned end, unsigned turn0,
                                     unsigned turn1) const {
    // The particle stops after `stop`; a new turn is counted each time it reaches the mark, before the
    // pass, so a loss in the first element of a turn belongs to that turn.
    const auto [stop, mark] = track_course(begin, end, turn0, turn1);
    const int* next = linked_line.data();
    LineItem* const* items = line_items.data();
    const StatRecord* st = &stat;
    unsigned turn = turn0 - 1;
    unsigned pos = begin;

    while (turn < turn1 || pos != stop) {
        if (pos == mark) {
            ++turn;
            // A long run can be stopped from outside: a look at the stop flag every few turns.
            if ((turn & STOP_CHECK_TURNS) == 0)
                interrupt::check();
        }
        items[pos]->pass_Particle(row, st);
        // LOSS is 0.0 while alive; any other value, NaN included, is a loss.
        if (row[LOSS] != 0.0) {
            row[LOSSPOS] = static_cast<double>(pos);
            row[LOSSTURN] = static_cast<double>(turn);
            return 0;
        }
        pos = static_cast<unsigned>(next[pos]);
    }
    // Survivor: one past the last turn (computed in double so turn1 = UINT_MAX cannot wrap).
    row[LOSSPOS] = -1.0;
    row[LOSSTURN] = static_cast<double>(turn1) + 1.0;
    return 0;
}

} // namespace zolvex
