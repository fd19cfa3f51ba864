#include "siblings/native/carried_element.hpp"

#include <algorithm>

#include "elements/dipole.hpp"
#include "elements/drift.hpp"
#include "elements/exact_drift.hpp"
#include "elements/marker.hpp"
#include "elements/octupole.hpp"
#include "elements/quadrupole.hpp"
#include "elements/sextupole.hpp"
#include "elements/tuning.hpp"

namespace zolvex::siblings {

CppCarriedElement::CppCarriedElement(int kind_, std::string name_) : ElementPasses(std::move(name_)) {
    kind = kind_;
}

CppCarriedElement::~CppCarriedElement() = default;

int CppCarriedElement::propagate_Twiss(const TwsRow in, double, const StatRecord*, bool, TwsRow out,
                                       double*) const {
    std::copy_n(in, TWS_COUNT, out);
    return 0;
}

int CppCarriedElement::update_Matrix(bool, const double*, const StatRecord*) {
    reset_R();
    return 0;
}

const std::vector<std::pair<std::string, int>>& element_type_codes() {
    static const std::vector<std::pair<std::string, int>> codes{
        {"Marker", MARKER},       {"Drift", DRIFT},       {"Dipole", DIPOLE},   {"Quadrupole", QUADRUPOLE},
        {"Sextupole", SEXTUPOLE}, {"Octupole", OCTUPOLE}, {"Tuning", TUNING},   {"ExactDrift", EXACTDRIFT},
        {"Girder", GIRDER},       {"RFCavity", RFCAVITY}, {"Wiggler", WIGGLER},
    };
    return codes;
}

std::unique_ptr<CppElement> make_element(int kind, std::string name) {
    switch (kind) {
    case MARKER:
        return std::make_unique<CppMarker>(std::move(name));
    case DRIFT:
        return std::make_unique<CppDrift>(std::move(name));
    case DIPOLE:
        return std::make_unique<CppDipole>(std::move(name));
    case QUADRUPOLE:
        return std::make_unique<CppQuadrupole>(std::move(name));
    case SEXTUPOLE:
        return std::make_unique<CppSextupole>(std::move(name));
    case OCTUPOLE:
        return std::make_unique<CppOctupole>(std::move(name));
    case TUNING:
        return std::make_unique<CppTuning>(std::move(name));
    case EXACTDRIFT:
        return std::make_unique<CppExactDrift>(std::move(name));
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
