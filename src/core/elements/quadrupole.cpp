#include "elements/quadrupole.hpp"

#include <stdexcept>

namespace zolvex {

CppQuadrupole::CppQuadrupole(std::string name_) : CppElement(std::move(name_)) { kind = QUADRUPOLE; }
CppQuadrupole::CppQuadrupole(const CppQuadrupole& other) = default;
CppQuadrupole::~CppQuadrupole() = default;
int CppQuadrupole::propagate_Twiss(const double*, double, const StatRecord*, bool, double*, double*) const { throw std::logic_error("not built yet"); }
int CppQuadrupole::track_Particle(double*, const StatRecord*, bool) const { throw std::logic_error("not built yet"); }
int CppQuadrupole::update_Matrix(bool, const double*, const StatRecord*) { throw std::logic_error("not built yet"); }


} // namespace zolvex
