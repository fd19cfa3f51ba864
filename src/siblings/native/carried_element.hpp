#pragma once
/// Elements that a line carries (and that the lattice text formats export) but that the engine has no
/// class for: girders, RF cavities and wigglers. Their kind codes lie outside `ElementKind`, so
/// `clone_element` yields no copy of them and `CppCorvane::append` refuses them with its
/// std::invalid_argument. Plus the factory the sibling layer creates every element with.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "elements/element_passes.hpp"

namespace zolvex::siblings {

/// Kind codes of the carried elements.
enum CarriedKind : int {
    GIRDER = 30,
    RFCAVITY = 31,
    WIGGLER = 32,
};

/// A carried element: parameters only. Its operations leave optics rows, particles and matrices as they
/// are (a marker's behaviour); the engine never calls them since no lattice accepts the element.
class CppCarriedElement : public ElementPasses<CppCarriedElement> {
public:
    CppCarriedElement(int kind, std::string name);
    CppCarriedElement(const CppCarriedElement& other) = default;
    CppCarriedElement& operator=(const CppCarriedElement& other) = default;
    ~CppCarriedElement() override;

    int propagate_Twiss(const TwsRow in, double frac, const StatRecord* stat, bool reversed,
                        TwsRow out, GlbRow glb) const override;
    int update_Matrix(bool want_reverse, const double orbit[6], const StatRecord* stat) override;

    /// The map: the identity, as a marker's.
    struct Piece {};
    template <class F> void with_pass(bool, F&& f) const { f(Piece{}); }
    template <class T> static void map(T[], const Piece&, NoFactors) {}
};

/// The Python type names of the element kinds with their codes, in code order: the engine's kinds as
/// ZOLVEX_ELEMENT_KINDS lists them, then "Girder" 30, "RFCavity" 31, "Wiggler" 32.
const std::vector<std::pair<std::string, int>>& element_type_codes();

/// A new element of the class that `kind` names (an engine kind or a carried kind) with `name` and no
/// parameters; null for any other code.
std::unique_ptr<CppElement> make_element(int kind, std::string name);

/// A copy of `e` of its own class (the engine's `clone_element`, or a carried element's copy); null for
/// an element of neither.
std::unique_ptr<CppElement> copy_element(const CppElement& e);

} // namespace zolvex::siblings

extern template class zolvex::ElementPasses<zolvex::siblings::CppCarriedElement>;
