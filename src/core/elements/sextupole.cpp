#include "elements/sextupole.hpp"

#include <stdexcept>

namespace zolvex {

CppSextupole::CppSextupole(std::string name_) : CppElement(std::move(name_)) { kind = SEXTUPOLE; }
CppSextupole::CppSextupole(const CppSextupole& other) = default;
CppSextupole::~CppSextupole() = default;
int CppSextupole::propagate_Twiss(const double*, double, const StatRecord*, bool, double*, double*) const { throw std::logic_error("not built yet"); }
int CppSextupole::track_Particle(double*, const StatRecord*, bool) const { throw std::logic_error("not built yet"); }
int CppSextupole::update_Matrix(bool, const double*, const StatRecord*) { throw std::logic_error("not built yet"); }
int CppSextupole::multiply_Matrix(const double*, bool, double*) const { throw std::logic_error("not built yet"); }

} // namespace zolvex
