#include <stdexcept>

#include "engine/corvane.hpp"

namespace zolvex {

int CppCorvane::calculate() { throw std::logic_error("not built yet"); }
int CppCorvane::TwissPropagate() { throw std::logic_error("not built yet"); }
int CppCorvane::twiss() { throw std::logic_error("not built yet"); }
int CppCorvane::compute_driving_terms() { throw std::logic_error("not built yet"); }

} // namespace zolvex
