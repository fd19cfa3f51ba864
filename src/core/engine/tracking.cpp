#include <stdexcept>

#include "engine/corvane.hpp"

namespace zolvex {

int CppCorvane::check_track_range(unsigned, unsigned, unsigned, unsigned) const { throw std::logic_error("not built yet"); }
int CppCorvane::track_particle_turns(double*, unsigned, unsigned, unsigned, unsigned) const { throw std::logic_error("not built yet"); }

} // namespace zolvex
