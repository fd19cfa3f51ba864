#include "elements/tuning.hpp"

#include <stdexcept>

namespace zolvex {

CppTuning::CppTuning(std::string name_) : CppElement(std::move(name_)) { kind = TUNING; }
CppTuning::CppTuning(const CppTuning& other) : CppElement(other) {}
CppTuning::~CppTuning() = default;
int CppTuning::propagate_Twiss(const double*, double, const StatRecord*, bool, double*, double*) const { throw std::logic_error("not built yet"); }
int CppTuning::track_Particle(double*, const StatRecord*, bool) const { throw std::logic_error("not built yet"); }
int CppTuning::update_Matrix(bool, const double*, const StatRecord*) { throw std::logic_error("not built yet"); }
int CppTuning::multiply_Matrix(const double*, bool, double*) const { throw std::logic_error("not built yet"); }

} // namespace zolvex
