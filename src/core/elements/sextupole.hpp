#pragma once
/// Sextupole: fourth-order symplectic drift-kick integration per slice; thin (l < 1e-8) is one kick.
#include "elements/element.hpp"

namespace zolvex {

class CppSextupole : public CppElement {
public:

    explicit CppSextupole(std::string name);
    CppSextupole(const CppSextupole& other);
    CppSextupole& operator=(const CppSextupole& other) = default;
    ~CppSextupole() override;
    int propagate_Twiss(const TwsRow in, double frac, const StatRecord* stat, bool reversed, TwsRow out,
                        GlbRow glb) const override;
    int track_Particle(double particle[], const StatRecord* stat, bool reversed) const override;
    void track_Jet(Jet p[6], const StatRecord* stat, bool reversed) const override;
    void track_Jet_part(Jet p[6], double frac, const StatRecord* stat, bool reversed) const override;
    int update_Matrix(bool want_reverse, const double orbit[6], const StatRecord* stat) override;
    bool linear_body(const StatRecord* stat, bool reversed, LinearBody& body) const override;
    void track_Batch(ParticleBatch& b, const double* coef, const StatRecord* stat,
                     bool reversed) const override;
    int multiply_Matrix(const double src[36], bool reversed, double dst[36]) const override;
};

} // namespace zolvex
