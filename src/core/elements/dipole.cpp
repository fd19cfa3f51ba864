#include "elements/dipole.hpp"

#include <stdexcept>

namespace zolvex {

CppDipole::CppDipole(std::string name_) : CppElement(std::move(name_)) { kind = DIPOLE; }
CppDipole::CppDipole(const CppDipole& other) : CppElement(other) {}
CppDipole::~CppDipole() = default;
int CppDipole::propagate_Twiss(const double*, double, const StatRecord*, bool, double*, double*) const { throw std::logic_error("not built yet"); }
int CppDipole::track_Particle(double*, const StatRecord*, bool) const { throw std::logic_error("not built yet"); }
int CppDipole::update_Matrix(bool, const double*, const StatRecord*) { throw std::logic_error("not built yet"); }
int CppDipole::multiply_Matrix(const double*, bool, double*) const { throw std::logic_error("not built yet"); }

} // namespace zolvex
