/*
 * Constructs the exact drift, which keeps the drift's behaviour and only sets its kind to
 * EXACTDRIFT.
 */
#include "elements/exact_drift.hpp"

namespace zolvex {

CppExactDrift::CppExactDrift(std::string name_) : CppDrift(std::move(name_)) { kind = EXACTDRIFT; }
CppExactDrift::CppExactDrift(const CppExactDrift& other) = default;
CppExactDrift::~CppExactDrift() = default;

} // namespace zolvex
