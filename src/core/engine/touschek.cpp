#include <stdexcept>

#include "engine/corvane.hpp"

namespace zolvex {

int CppCorvane::compute_Touschek() { throw std::logic_error("not built yet"); }

} // namespace zolvex
