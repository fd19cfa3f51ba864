#pragma once
/// Ideal element defined by its entrance and exit optics and phase advances.
#include "elements/element_passes.hpp"

namespace zolvex {

class CppTuning : public ElementPasses<CppTuning> {
public:
    bool has_M66INV = false;
    /// 6x6 row-major matrix for reversed traversal, or null.
    std::unique_ptr<double[]> M66INV;

    explicit CppTuning(std::string name);
    CppTuning(const CppTuning& other);
    /// Assigns the base part only: has_M66INV and M66INV of the target stay as they were.
    CppTuning& operator=(const CppTuning& other) {
        CppElement::operator=(other);
        return *this;
    }
    ~CppTuning() override;
    int propagate_Twiss(const TwsRow in, double frac, const StatRecord* stat, bool reversed, TwsRow out,
                        GlbRow glb) const override;
    int update_Matrix(bool want_reverse, const double orbit[6], const StatRecord* stat) override;
    int multiply_Matrix(const double src[36], bool reversed, double dst[36]) const override;

    /// The map (tuning.cpp): the linear map from the entrance to the exit optics as traversed, a point
    /// without interior.
    struct Piece;
    template <class F> void with_pass(bool reversed, F&& f) const;
    template <class T> static void map(T p[], const Piece& piece, NoFactors);
};

extern template class ElementPasses<CppTuning>;

} // namespace zolvex
