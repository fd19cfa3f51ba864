#pragma once
/// A point that passes optics and particles unchanged and marks a place in the line.
#include "elements/element.hpp"

namespace zolvex {

class CppMarker : public CppElement {
public:

    explicit CppMarker(std::string name);
    CppMarker(const CppMarker& other);
    CppMarker& operator=(const CppMarker& other) = default;
    ~CppMarker() override;
    int propagate_Twiss(const TwsRow in, double frac, const StatRecord* stat, bool reversed, TwsRow out,
                        GlbRow glb) const override;
    int update_Matrix(bool want_reverse, const double orbit[6], const StatRecord* stat) override;
    void track_Batch(ParticleBatch& b, const double* coef, const StatRecord* stat,
                     bool reversed) const override;
};

} // namespace zolvex
