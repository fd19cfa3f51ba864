// The kind-to-class functions, one case per row of ZOLVEX_ELEMENT_KINDS.
#include "elements/dipole.hpp"
#include "elements/drift.hpp"
#include "elements/exact_drift.hpp"
#include "elements/marker.hpp"
#include "elements/octupole.hpp"
#include "elements/quadrupole.hpp"
#include "elements/registry.hpp"
#include "elements/sextupole.hpp"
#include "elements/tuning.hpp"

#include <type_traits>

namespace zolvex {

// Every row names a concrete element class that can be made from a name and copied.
#define ZOLVEX_KIND_CLASS_CHECK(kind, code, cls, ...)                                                      \
    static_assert(std::is_base_of_v<CppElement, cls> && !std::is_abstract_v<cls> &&                       \
                      std::is_constructible_v<cls, std::string> && std::is_copy_constructible_v<cls>,      \
                  #cls " of the kind " #kind " is no element class to make and copy");
// Expands to one static_assert per row, so a row whose class cannot be built from a name or copied
// stops the build here rather than inside clone_element or make_engine_element.
ZOLVEX_ELEMENT_KINDS(ZOLVEX_KIND_CLASS_CHECK)
#undef ZOLVEX_KIND_CLASS_CHECK

CppElement* clone_element(const CppElement* e) {
    if (!e) return nullptr;
    // The downcast assumes e->kind matches the dynamic class, which each constructor sets; the
    // copy comes back as a raw owning pointer.
    switch (e->kind) {
#define ZOLVEX_KIND_CLONE(kind, code, cls, ...)                                                            \
    case kind: return new cls(static_cast<const cls&>(*e));
        // One case per row of ZOLVEX_ELEMENT_KINDS; a kind with no row, such as 3, falls to
        // default and yields nullptr.
        ZOLVEX_ELEMENT_KINDS(ZOLVEX_KIND_CLONE)
#undef ZOLVEX_KIND_CLONE
    default: return nullptr;
    }
}

// For a code with no class, such as 5, this returns an empty pointer instead of throwing.
std::unique_ptr<CppElement> make_engine_element(int kind, std::string name) {
    switch (kind) {
#define ZOLVEX_KIND_MAKE(kind, code, cls, ...)                                                             \
    case kind: return std::make_unique<cls>(std::move(name));
        ZOLVEX_ELEMENT_KINDS(ZOLVEX_KIND_MAKE)
#undef ZOLVEX_KIND_MAKE
    default: return nullptr;
    }
}

} // namespace zolvex
