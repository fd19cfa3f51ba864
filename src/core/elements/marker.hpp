#pragma once
/// A point that passes optics and particles unchanged and marks a place in the line.
#include "elements/element_passes.hpp"

namespace zolvex {

class CppMarker : public ElementPasses<CppMarker> {
public:

    explicit CppMarker(std::string name);
    CppMarker(const CppMarker& other);
    CppMarker& operator=(const CppMarker& other) = default;
    ~CppMarker() override;
    int propagate_Twiss(const TwsRow in, double frac, const StatRecord* stat, bool reversed, TwsRow out,
                        GlbRow glb) const override;
    int update_Matrix(bool want_reverse, const double orbit[6], const StatRecord* stat) override;

    /// The map: the identity of a point without interior.
    struct Piece {};
    template <class F> void with_pass(bool, F&& f) const { f(Piece{}); }
    template <class T> static void map(T[], const Piece&, NoFactors) {}
};

extern template class ElementPasses<CppMarker>;

} // namespace zolvex
