#pragma once
/// Sector bending magnet with transverse gradient and entrance/exit edge angles (in units of the bending angle).
#include "elements/body_functions.hpp"
#include "elements/derived_constants.hpp"
#include "elements/element_passes.hpp"

namespace zolvex {

class CppDipole : public ElementPasses<CppDipole> {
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
    int update_Matrix(bool want_reverse, const double orbit[6], const StatRecord* stat) override;
    bool linear_body(const StatRecord* stat, bool reversed, LinearBody& body) const override;
    int multiply_Matrix(const double src[36], bool reversed, double dst[36]) const override;
    void prepare_passes() const override;
    void prepare_optics(const StatRecord* stat) override;

    /// The map (dipole.cpp): the edge kick of the face met first when In, the body, the edge kick of
    /// the face met last when Out (a face at zero angle kicks nothing, not even a signed zero); the
    /// body's numbers sit in the factors of the focusing (h^2 + k1)/(1+delta), -k1/(1+delta).
    template <bool In, bool Out> struct Piece {
        double len;          ///< length of the piece of body
        double h;            ///< curvature of the magnet, also for a part of it
        double k1;           ///< gradient
        double t_in, t_out;  ///< tan of the edge angles of the faces met first and last
    };
    template <class T> struct Factors {
        T a;        ///< 1 / (1 + delta)
        T c, s, dd; ///< horizontal C, S and (1 - C)/kx
        T sa;       ///< S a
        T xd;       ///< h a dd delta: the dispersive x
        T kxs_a;    ///< kx S / a
        T pd;       ///< S h delta: the dispersive px
        T cy, sya;  ///< Cy, Sy a
        T kysy_a;   ///< ky Sy / a
        T dh;       ///< h delta / (1 + delta)
        T kx;       ///< horizontal focusing
        T sc_l;     ///< S C + L
        T i_ss;     ///< (L - S C)/(2 kx)
        T dhis;     ///< dh (L - S)/kx
        T sycy_l;   ///< Sy Cy + L
        T l_sycy;   ///< L - Sy Cy
        T ky;       ///< vertical focusing
        T kysysy;   ///< ky Sy^2
    };
    template <class T, bool In, bool Out> static Factors<T> factors(const T& delta, const Piece<In, Out>& piece);
    template <class F> void with_pass(bool reversed, F&& f) const;
    template <class F> void with_part(double frac, bool reversed, F&& f) const;
    template <class T, bool In, bool Out> static void map(T p[], const Piece<In, Out>& piece, const Factors<T>& f);

private:
    /// tan(angle * E1) and tan(angle * E2): the edge angles of the entrance and exit faces.
    struct EdgeTangents {
        double e1, e2;
    };
    /// What the optics of the whole magnet at momentum deviation dp0 take from its parameters: the
    /// principal trajectories of the body at that momentum (hf, vf) and on momentum (on, with the
    /// integral of d^2, for the radiation integrals), and the edge tangents.
    struct WholeBody {
        double dp0;
        body::HorizontalFunctions<double> hf;
        body::VerticalFunctions<double> vf;
        body::HorizontalFunctions<double> on;
        double on_idd;
        EdgeTangents tan;
    };
    /// The stored edge tangents, or null when they belong to other parameters.
    const EdgeTangents* kept_tangents() const noexcept;
    /// The stored whole-body values, or null when they belong to other parameters or another dp0.
    const WholeBody* kept_body(const StatRecord* stat) const noexcept;
    EdgeTangents edge_tangents() const;
    WholeBody whole_body(double dp0) const;

    DerivedConstants<EdgeTangents> tangents_;
    DerivedConstants<WholeBody> body_;
};

extern template class ElementPasses<CppDipole>;

/// Adds the magnet's share of the synchrotron radiation integrals RI1 ... RI5 and RI3a to glb, from the
/// entrance optics (beta0, alpha0, eta0, etap0) before the entrance edge. Nothing when |h| <= 1e-10.
void radiation_Integrals(double h, double length, double k1, double psi1, double psi2, double beta0,
                         double alpha0, double eta0, double etap0, GlbRow glb);

} // namespace zolvex
