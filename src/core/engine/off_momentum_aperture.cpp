#include <stdexcept>

#include "engine/corvane.hpp"

namespace zolvex {

double CppCorvane::compute_off_DA() { throw std::logic_error("not built yet"); }

} // namespace zolvex
