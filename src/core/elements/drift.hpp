#pragma once
/// Field-free straight section: exact (square-root) particle pass, free-space Twiss transport.
#include "elements/element.hpp"

namespace zolvex {

class CppDrift : public CppElement {
public:

    explicit CppDrift(std::string name);
    CppDrift(const CppDrift& other);
    CppDrift& operator=(const CppDrift& other) = default;
    ~CppDrift() override;
    int propagate_Twiss(const double in[44], double frac, const StatRecord* stat, bool reversed, double out[44],
                        double glb[86]) const override;
    int track_Particle(double particle[], const StatRecord* stat, bool reversed) const override;
    int update_Matrix(bool want_reverse, const double orbit[6], const StatRecord* stat) override;
};

} // namespace zolvex
