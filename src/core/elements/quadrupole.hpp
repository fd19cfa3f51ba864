#pragma once
/// Thick quadrupole: exact solution of the linear motion in a constant gradient scaled by 1/(1+delta).
#include "elements/element.hpp"

namespace zolvex {

class CppQuadrupole : public CppElement {
public:

    explicit CppQuadrupole(std::string name);
    CppQuadrupole(const CppQuadrupole& other);
    CppQuadrupole& operator=(const CppQuadrupole& other) = default;
    ~CppQuadrupole() override;
    int propagate_Twiss(const TwsRow in, double frac, const StatRecord* stat, bool reversed, TwsRow out,
                        GlbRow glb) const override;
    int track_Particle(double particle[], const StatRecord* stat, bool reversed) const override;
    void track_Jet(Jet p[6], const StatRecord* stat, bool reversed) const override;
    void track_Jet_part(Jet p[6], double frac, const StatRecord* stat, bool reversed) const override;
    int update_Matrix(bool want_reverse, const double orbit[6], const StatRecord* stat) override;
    bool linear_body(const StatRecord* stat, bool reversed, LinearBody& body) const override;
    unsigned batch_coefficients() const override;
    void prepare_Batch(const ParticleBatch& b, double* coef) const override;
    void track_Batch(ParticleBatch& b, const double* coef, const StatRecord* stat,
                     bool reversed) const override;
};

} // namespace zolvex
