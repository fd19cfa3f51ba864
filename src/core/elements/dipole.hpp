#pragma once
/// Sector bending magnet with transverse gradient and entrance/exit edge angles (in units of the bending angle).
#include "elements/element.hpp"

namespace zolvex {

class CppDipole : public CppElement {
public:
    bool has_M66INV = false;
    /// 6x6 row-major matrix for reversed traversal, or null.
    std::unique_ptr<double[]> M66INV;

    explicit CppDipole(std::string name);
    CppDipole(const CppDipole& other);
    /// Assigns the base part only: has_M66INV and M66INV of the target stay as they were.
    CppDipole& operator=(const CppDipole& other) {
        CppElement::operator=(other);
        return *this;
    }
    ~CppDipole() override;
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
    int multiply_Matrix(const double src[36], bool reversed, double dst[36]) const override;
};

/// Adds the magnet's share of the synchrotron radiation integrals RI1 ... RI5 and RI3a to glb, from the
/// entrance optics (beta0, alpha0, eta0, etap0) before the entrance edge. Nothing when |h| <= 1e-10.
void radiation_Integrals(double h, double length, double k1, double psi1, double psi2, double beta0,
                         double alpha0, double eta0, double etap0, GlbRow glb);

} // namespace zolvex
