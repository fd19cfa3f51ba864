/*
 * Builds and owns a lattice line. The constructor sets the beam globals and places a START marker
 * at position 0, and append adds each further element at the next position. Elements with one name
 * share a single owned copy unless stat.expand is set, and copy_slot gives each position the index
 * of its copy. The destructor deletes every copy and every item.
 */
#include "engine/corvane.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/console.hpp"
#include "elements/marker.hpp"

namespace zolvex {

CppCorvane::CppCorvane(std::string name, std::size_t particle, double energy, std::size_t ncomponents,
                       StatRecord stat_)
    : line_name(std::move(name)), stat(stat_) {
    // A trace of 10 lies outside the |Tr| < 2 range that initialoptics takes as stable.
    stat.Trx = 10.0;
    stat.Try = 10.0;
    stat.totalslice = 1;
    stat.multipoleslice = 0;
    stat.energy = energy;
    std::fill_n(glb, GLB_COUNT, 0.0);
    std::fill_n(tws0, TWS_COUNT, 0.0);
    glb[ENERGY] = energy;
    glb[MASS0] = particle == 2 ? PROTON_MASS_EV : ELECTRON_MASS_EV;
    glb[GAMMA] = energy / glb[MASS0];
    // One slot for each component, plus position 0 for the START marker.
    line_items.assign(ncomponents + 1, nullptr);
    linked_line.assign(ncomponents + 1, 0);
    // A constructor that throws never runs the destructor, so the catch below frees whatever
    // append already stored before rethrowing.
    try {
        CppMarker start("START");
        append(&start, false);
    } catch (...) {
        for (auto& [key, copies] : element_copies)
            for (CppElement* e : copies) delete e;
        for (LineItem* item : line_items) delete item;
        throw;
    }
}

CppCorvane::~CppCorvane() {
    // Slots that were never filled hold nullptr, and deleting those is harmless.
    for (auto& [key, copies] : element_copies)
        for (CppElement* e : copies) delete e;
    for (LineItem* item : line_items) delete item;
    if (stat.printout) console::line("CppCorvane::~CppCorvane: ", line_name, " deallocated!");
}

void CppCorvane::prepare_element_constants() {
    for (auto& [key, copies] : element_copies)
        for (CppElement* e : copies) e->prepare_optics(&stat);
}

namespace {
/// The refusal of an element whose kind the engine has no model for: such elements (girders, RF
/// cavities, wigglers) are carried in lines and written by the exports only.
std::string not_modelled(const CppElement& element) {
    return "CppCorvane::append: element '" + element.name + "' is of kind " + std::to_string(element.kind) +
           ", which the engine does not model: elements of that kind are carried for export only, and a "
           "lattice cannot contain them";
}
} // namespace

int CppCorvane::append(CppElement* element, bool reversed) {
    // The first append, made while no copy exists yet, takes position 0. For example, with START
    // and two elements placed, length is 2 and the next element goes to 3.
    const std::uint64_t position = ncopies == 0 ? 0 : length + 1;
    // A full line is reported and the element is skipped with return 0, leaving the line
    // unchanged.
    if (position + 1 > line_items.size()) {
        console::line("CppCorvane::append: Input components are more than expected!");
        return 0;
    }
    if (element == nullptr) throw std::invalid_argument("CppCorvane::append: no element given");
    if (element->nslice < 1 || element->nslice > MAX_NSLICE)
        throw std::invalid_argument("CppCorvane::append: element '" + element->name +
                                    "' needs a slice count between 1 and " + std::to_string(MAX_NSLICE));

    // Everything that can fail happens before the line changes: the copy (when one is needed) and the
    // item. A kind without an element class takes no position.
    auto found = element_copies.find(element->name);
    // A name already seen reuses its last copy, so parameter changes reach every position of that
    // name; stat.expand gives each position its own copy.
    const bool new_copy = found == element_copies.end() || stat.expand;
    std::unique_ptr<CppElement> copy;
    if (new_copy) {
        copy.reset(clone_element(element));
        if (!copy)
            throw std::invalid_argument(not_modelled(*element));
    } else if (!has_element_class(element->kind)) {
        throw std::invalid_argument(not_modelled(*element));
    }
    CppElement* placed = new_copy ? copy.get() : found->second.back();
    auto item = std::make_unique<LineItem>(placed, reversed, position);
    copy_slot.resize(line_items.size());
    if (new_copy) {
        auto& copies = element_copies[element->name];
        copies.push_back(copy.get());
        copy.release();
        ++ncopies;
    }

    // A reused copy takes the slot of its first position, so track_orbit_matrices keeps one
    // zero-orbit Jacobian for all positions of that copy.
    copy_slot[position] = new_copy ? static_cast<std::uint32_t>(ncopies - 1) : copy_slot[placed->positions.front()];
    length = position;
    // linked_line chains each position to the next, and the last position holds 0.
    if (position > 0) linked_line[position - 1] = static_cast<int>(position);
    linked_line[position] = 0;
    placed->positions.push_back(position);
    line_items[position] = item.release();

    stat.totalslice += element->nslice;
    const KindTraits& traits = kind_traits(element->kind);
    if (traits.multipole_position(stat.combineddipole)) {
        stat.multipoleslice += element->nslice;
        rdt_cache.multipole_slices += element->nslice;
        if (traits.role == MultipoleRole::sextupole) rdt_cache.sext_slices += element->nslice;
        rdt_cache.multipole_positions.push_back(position);
    }
    return 0;
}

int CppCorvane::copy_element_by_name(CppElement* target) {
    auto found = element_copies.find(target->name);
    if (found == element_copies.end() || found->second.empty()) return -1;
    *target = *found->second.front();
    return 0;
}

} // namespace zolvex
