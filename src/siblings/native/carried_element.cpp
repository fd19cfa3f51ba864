/*
 * Gives the carried kinds (girder, RF cavity, wiggler) marker-like behaviour, and provides the
 * factory, the copier and the kind-name table through which the sibling layer creates every
 * element. make_element and copy_element try the engine's classes first (has_element_class) and
 * fall back to CppCarriedElement only for the three carried codes, so any other code yields null.
 */
#include "siblings/native/carried_element.hpp"

#include <algorithm>

namespace zolvex::siblings {

CppCarriedElement::CppCarriedElement(int kind_, std::string name_) : ElementPasses(std::move(name_)) {
    kind = kind_;
}

CppCarriedElement::~CppCarriedElement() = default;

int CppCarriedElement::propagate_Twiss(const TwsRow in, double, const StatRecord*, bool, TwsRow out,
                                       double*) const {
    // Optics pass straight through: the output row is a copy of the input, and the frac, stat,
    // reversed and glb arguments are ignored.
    std::copy_n(in, TWS_COUNT, out);
    return 0;
}

int CppCarriedElement::update_Matrix(bool, const double*, const StatRecord*) {
    // The transfer matrix is only reset, so neither the orbit nor the status ever enters it.
    reset_R();
    return 0;
}

const std::vector<std::pair<std::string, int>>& element_type_codes() {
    static const std::vector<std::pair<std::string, int>> codes = [] {
        std::vector<std::pair<std::string, int>> list;
#define ZOLVEX_KIND_TYPE_CODE(kind, code, cls, python, ...) list.emplace_back(python, kind);
        ZOLVEX_ELEMENT_KINDS(ZOLVEX_KIND_TYPE_CODE)
#undef ZOLVEX_KIND_TYPE_CODE
        list.insert(list.end(), {{"Girder", GIRDER}, {"RFCavity", RFCAVITY}, {"Wiggler", WIGGLER}});
        return list;
    }();
    return codes;
}

std::unique_ptr<CppElement> make_element(int kind, std::string name) {
    if (has_element_class(kind))
        return make_engine_element(kind, std::move(name));
    switch (kind) {
    case GIRDER:
    case RFCAVITY:
    case WIGGLER:
        return std::make_unique<CppCarriedElement>(kind, std::move(name));
    default:
        return nullptr;
    }
}

std::unique_ptr<CppElement> copy_element(const CppElement& e) {
    if (has_element_class(e.kind))
        return std::unique_ptr<CppElement>(clone_element(&e));
    if (const auto* carried = dynamic_cast<const CppCarriedElement*>(&e))
        return std::make_unique<CppCarriedElement>(*carried);
    return nullptr;
}

} // namespace zolvex::siblings

template class zolvex::ElementPasses<zolvex::siblings::CppCarriedElement>;
