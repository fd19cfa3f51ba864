#include "elements/octupole.hpp"

#include <stdexcept>

namespace zolvex {

CppOctupole::CppOctupole(std::string name_) : CppElement(std::move(name_)) { kind = OCTUPOLE; }
CppOctupole::CppOctupole(const CppOctupole& other) = default;
CppOctupole::~CppOctupole() = default;
int CppOctupole::propagate_Twiss(const double*, double, const StatRecord*, bool, double*, double*) const { throw std::logic_error("not built yet"); }
int CppOctupole::track_Particle(double*, const StatRecord*, bool) const { throw std::logic_error("not built yet"); }
int CppOctupole::update_Matrix(bool, const double*, const StatRecord*) { throw std::logic_error("not built yet"); }


} // namespace zolvex
