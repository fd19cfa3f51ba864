// Field accessors: one named quantity at one position of a native lattice, the name resolved through
// the sibling name dictionaries in a fixed order (element keywords, optics columns, location fields,
// whole-line results); and the dictionary view of the status record.
#include <pybind11/pybind11.h>

#include "../module/corvane_object.hpp"
#include "base/stat_fields.hpp"

namespace zolvex::python {

namespace {

/// The dictionary value of `key` as an index into a native table of `count` entries.
int table_index(const py::object& dict, py::handle key, int count, const char* table) {
    const int k = to_int32(dict[key]);
    if (k < 0 || k >= count)
        throw py::index_error(std::string(table) + " index " + std::to_string(k) + " is outside 0 ... " +
                              std::to_string(count - 1));
    return k;
}

/// The placed element at `index`; IndexError for a position outside the line.
LineItem& item_at(CppCorvane& lat, int index) {
    if (index < 0 || static_cast<std::uint64_t>(index) > lat.length ||
        static_cast<std::size_t>(index) >= lat.line_items.size() || lat.line_items[index] == nullptr)
        throw py::index_error("position " + std::to_string(index) + " is outside the line (0 ... " +
                              std::to_string(lat.length) + ")");
    return *lat.line_items[index];
}

bool carries(const CppElement& e, int k) {
    for (int key : e.param_keys)
        if (key == k)
            return true;
    return false;
}

enum class Table { Kwd, Tws, Loc, Glb, None };

struct Resolved {
    Table table = Table::None;
    int k = 0;
};

/// The first dictionary holding `key` decides.
Resolved resolve(py::handle key) {
    py::object kwd = shared(KWD_INDEX_OBJ);
    if (kwd.contains(key))
        return {Table::Kwd, table_index(kwd, key, KWD_COUNT, "KWD")};
    py::object tws = shared(TWS_INDEX_OBJ);
    if (tws.contains(key))
        return {Table::Tws, table_index(tws, key, TWS_COUNT, "TWS")};
    py::object loc = shared(LOC_INDEX_OBJ);
    if (loc.contains(key))
        return {Table::Loc, table_index(loc, key, LOC_COUNT, "LOC")};
    py::object glb = shared(GLB_INDEX_OBJ);
    if (glb.contains(key))
        return {Table::Glb, table_index(glb, key, GLB_COUNT, "GLB")};
    return {};
}

} // namespace

py::object Corvane::get_field(py::handle key, int index) {
    CppCorvane& lat = current();
    const Resolved r = resolve(key);
    switch (r.table) {
    case Table::Kwd: {
        const CppElement& e = *item_at(lat, index).element;
        if (!carries(e, r.k))
            return py::none();
        return py::float_(e.param(r.k));
    }
    case Table::Tws:
        return py::float_(item_at(lat, index).tws(-1, r.k));
    case Table::Loc:
        return py::float_(item_at(lat, index).loc[r.k]);
    case Table::Glb:
        return py::float_(lat.glb[r.k]);
    case Table::None:
        break;
    }
    return py::none();
}

void Corvane::set_field_on(CppCorvane& lat, py::handle key, int index, double value) {
    try {
        const Resolved r = resolve(key);
        switch (r.table) {
        case Table::Kwd: {
            CppElement& e = *item_at(lat, index).element;
            if (carries(e, r.k))
                e.params[r.k] = value;
            break;
        }
        case Table::Tws:
            item_at(lat, index).tws(-1, r.k) = value;
            break;
        case Table::Loc:
            item_at(lat, index).loc[r.k] = value;
            break;
        case Table::Glb:
            lat.glb[r.k] = value;
            break;
        case Table::None:
            break;
        }
    } catch (...) {
        report_unraisable("_Corvane___setitem");
    }
}

void Corvane::set_field(py::handle key, int index, double value) {
    set_field_on(current(), key, index, value);
    if (nkernel > 1)
        for (std::int64_t i = 0; i < nkernel && i < static_cast<std::int64_t>(pool.size()); ++i)
            set_field_on(*pool[static_cast<std::size_t>(i)], key, index, value);
}

py::dict convert_status_to_dict(const StatRecord& record) {
    py::dict d;
    for (const StatField& f : STAT_FIELDS)
        d[py::str(f.key)] = visit_field(record, f, [](auto value) { return py::cast(value); });
    return d;
}

} // namespace zolvex::python
