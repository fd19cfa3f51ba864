#include <stdexcept>

#include "engine/corvane.hpp"

namespace zolvex {

double CppCorvane::compute_DA(double*) { throw std::logic_error("not built yet"); }

} // namespace zolvex
