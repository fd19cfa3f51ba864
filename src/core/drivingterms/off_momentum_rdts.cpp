/*
 * Gives CppCorvane's off-momentum driving-term store and load methods and the momentum-suffix
 * helper bodies; each call throws std::logic_error and returns nothing.
 */
#include <stdexcept>

#include "engine/corvane.hpp"

namespace zolvex {

int CppCorvane::store_off_momentum_RDTs(double, bool) { throw std::logic_error("not built yet"); }
int CppCorvane::load_off_momentum_RDTs(double) { throw std::logic_error("not built yet"); }
std::string rdt_momentum_suffix(double) { throw std::logic_error("not built yet"); }

} // namespace zolvex
