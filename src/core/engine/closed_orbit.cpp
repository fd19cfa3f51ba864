#include <stdexcept>

#include "engine/corvane.hpp"

namespace zolvex {

std::int8_t CppCorvane::findcod(double*) { throw std::logic_error("not built yet"); }
int CppCorvane::initialoptics() { throw std::logic_error("not built yet"); }

} // namespace zolvex
