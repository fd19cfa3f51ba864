#pragma once
/// Octupole: the thick multipole over the octupole kick; its optics are a drift's.
#include "elements/thick_multipole.hpp"

namespace zolvex {

class CppOctupole : public ThickMultipole<CppOctupole, slice_step::OctupoleKick> {
public:

    explicit CppOctupole(std::string name);
    CppOctupole(const CppOctupole& other);
    CppOctupole& operator=(const CppOctupole& other) = default;
    ~CppOctupole() override;
    int propagate_Twiss(const TwsRow in, double frac, const StatRecord* stat, bool reversed, TwsRow out,
                        GlbRow glb) const override;
};

extern template class ElementPasses<CppOctupole>;
extern template class ThickMultipole<CppOctupole, slice_step::OctupoleKick>;

} // namespace zolvex
