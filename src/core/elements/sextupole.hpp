#pragma once
/// Sextupole: the thick multipole over the sextupole kick (fourth-order symplectic drift-kick slices;
/// thin, |l| < THIN_MAGNET_LENGTH, one kick); its optics add the chromaticity of the dispersion through it.
#include "elements/thick_multipole.hpp"

namespace zolvex {

class CppSextupole : public ThickMultipole<CppSextupole, slice_step::SextupoleKick> {
public:

    explicit CppSextupole(std::string name);
    CppSextupole(const CppSextupole& other);
    CppSextupole& operator=(const CppSextupole& other) = default;
    ~CppSextupole() override;
    int propagate_Twiss(const TwsRow in, double frac, const StatRecord* stat, bool reversed, TwsRow out,
                        GlbRow glb) const override;
    bool linear_body(const StatRecord* stat, bool reversed, LinearBody& body) const override;
    int multiply_Matrix(const double src[36], bool reversed, double dst[36]) const override;
};

extern template class ElementPasses<CppSextupole>;
extern template class ThickMultipole<CppSextupole, slice_step::SextupoleKick>;

} // namespace zolvex
