#pragma once
/// A drift with the drift's behaviour whose kind makes the engine count it among the multipole positions.
#include "elements/drift.hpp"

namespace zolvex {

class CppExactDrift : public CppDrift {
public:
    explicit CppExactDrift(std::string name);
    CppExactDrift(const CppExactDrift& other);
    CppExactDrift& operator=(const CppExactDrift& other) = default;
    ~CppExactDrift() override;
};

} // namespace zolvex
