// The status record holder of the sibling layer: one 256-byte StatRecord with item access by field
// name. `zolvex.core.utils.Status` derives from it; the lattice module reaches the record through
// `py::cast<StatusHolder&>`.
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/stat_fields.hpp"
#include "engine/corvane.hpp"
#include "register_siblings.hpp"
#include "siblings/native/status_holder.hpp"
#include "siblings/valid_text.hpp"

namespace py = pybind11;

namespace zolvex::siblings {

namespace {

/// Particle names accepted for the field `particle` and the codes stored (2 selects the proton mass,
/// any other code the electron mass).
const std::pair<const char*, std::uint64_t> PARTICLES[] = {{"electron", 1}, {"proton", 2}};

const StatField* find_field(const std::string& key) {
    static const std::unordered_map<std::string, const StatField*> by_name = [] {
        std::unordered_map<std::string, const StatField*> map;
        for (const StatField& f : STAT_FIELDS)
            map.emplace(f.key, &f);
        return map;
    }();
    const auto it = by_name.find(key);
    return it == by_name.end() ? nullptr : it->second;
}

const StatField& field_or_raise(const std::string& key) {
    const StatField* f = find_field(key);
    if (!f)
        throw py::key_error("unknown status field '" + key + "'");
    return *f;
}

/// The name of a status field given as a str (ValueError for text without a UTF-8 form).
std::string field_name(py::handle key) {
    return text_utf8(key, "the status field name");
}

std::string type_name(py::handle v) {
    return py::str(py::type::handle_of(v).attr("__name__"));
}

unsigned char* bytes_of(StatusHolder& s) {
    return reinterpret_cast<unsigned char*>(&s.record);
}
const unsigned char* bytes_of(const StatusHolder& s) {
    return reinterpret_cast<const unsigned char*>(&s.record);
}

py::object read_field(const StatRecord& rec, const StatField& f) {
    return visit_field(rec, f, [](auto value) { return py::cast(value); });
}

/// The 47 fields of `rec` by name, in record order.
py::dict to_dict(const StatRecord& rec) {
    py::dict d;
    for (const StatField& f : STAT_FIELDS)
        d[f.key] = read_field(rec, f);
    return d;
}

/// The ValueError of a field limited to counts lo ... hi, given `value` (its text).
[[noreturn]] void counts_out_of_range(const StatField& f, const std::string& value) {
    const StatRange& r = f.range;
    throw py::value_error("status field '" + std::string(f.key) + "' = " + value + " is outside " +
                          std::to_string(r.lo) + " ... " + std::to_string(r.hi) + " (" + r.meaning + ")");
}

/// Refuses a value (as stored in `bytes`) outside its field's range; fields without a limit pass.
void check_range(const StatField& f, const unsigned char* bytes) {
    switch (f.range.kind) {
    case StatRange::Any:
        return;
    case StatRange::Counts: {
        std::uint64_t x;
        std::memcpy(&x, bytes, sizeof x);
        if (x < f.range.lo || x > f.range.hi)
            counts_out_of_range(f, std::to_string(x));
        return;
    }
    case StatRange::Deviation:
    case StatRange::SymmetricDeviation: {
        const bool symmetric = f.range.kind == StatRange::SymmetricDeviation;
        double x;
        std::memcpy(&x, bytes, sizeof x);
        const bool ok = std::isfinite(x) && (symmetric ? std::abs(x) < 1.0 : x > -1.0);
        if (!ok)
            throw py::value_error("status field '" + std::string(f.key) + "' = " +
                                  std::string(py::str(py::float_(x))) +
                                  (symmetric ? " must lie between -1 and 1 (a relative momentum deviation)"
                                             : " must be above -1 (a relative momentum deviation)"));
        return;
    }
    }
}

/// The rest energy (eV) the lattice uses for a particle code: 2 the proton, any other the electron.
double rest_energy(std::uint64_t particle) {
    return particle == 2 ? PROTON_MASS_EV : ELECTRON_MASS_EV;
}

std::string float_text(double x) {
    return py::str(py::float_(x));
}

/// Refuses a record that a lattice cannot compute with, whichever door it came through (item
/// assignment, a list of fields, loaded bytes): truth values 0 or 1 (when `truth_bytes`; assignment
/// writes no other), every limited field in its range, every number finite, the total energy above the
/// particle's rest energy (at or below it the particle has no momentum: gamma <= 1), and a positive
/// coupling ratio (the vertical beam size of the lifetime and the aperture scans is sqrt(beta_y
/// emit_x mincouple); at 0 the scans divide by it). The fields the lattice derives are not looked at:
/// they never come from outside.
void check_record(const StatRecord& rec, bool truth_bytes) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&rec);
    for (const StatField& f : STAT_FIELDS) {
        if (is_derived_field(f))
            continue;
        const unsigned char* p = bytes + f.offset;
        if (f.type == StatType::Bool && truth_bytes && *p > 1)
            throw py::value_error("byte " + std::to_string(f.offset) + " (" + f.key + ") holds " +
                                  std::to_string(*p) + ", not a truth value 0 or 1");
        if (f.type == StatType::Double) {
            double x;
            std::memcpy(&x, p, sizeof x);
            if (!std::isfinite(x))
                throw py::value_error("status field '" + std::string(f.key) + "' must be finite, not " +
                                      float_text(x));
        }
        check_range(f, p);
    }
    const double rest = rest_energy(rec.particle);
    if (!(rec.energy > rest))
        throw py::value_error("status field 'energy' = " + float_text(rec.energy) +
                              " eV is at or below the rest energy of the " +
                              (rec.particle == 2 ? "proton" : "electron") + " (" + float_text(rest) +
                              " eV); it is the total energy of the particle, rest energy included");
    if (!(rec.mincouple > 0.0))
        throw py::value_error("status field 'mincouple' = " + float_text(rec.mincouple) +
                              " must be above 0 (the emittance coupling ratio, vertical over horizontal)");
}

/// A value converted for one field: the bytes to store (1, 4 or 8 of them).
struct FieldValue {
    const StatField* field;
    unsigned char bytes[8];
    std::size_t width;
};

/// An integer of the range [lo, hi] from an int or any object with __index__ (not a bool, not a float).
template <class T> T integer_value(const StatField& f, py::handle v) {
    if (PyBool_Check(v.ptr()))
        throw py::type_error("status field '" + std::string(f.key) + "' takes an integer, not bool");
    PyObject* index = PyNumber_Index(v.ptr());
    if (!index) {
        PyErr_Clear();
        throw py::type_error("status field '" + std::string(f.key) + "' takes an integer, not " +
                             type_name(v));
    }
    py::int_ number = py::reinterpret_steal<py::int_>(index);
    if constexpr (std::is_signed_v<T>) {
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        if (overflow)
            throw py::value_error("status field '" + std::string(f.key) + "' = " +
                                  std::string(py::str(number)) + " is outside the signed 64-bit range");
        return static_cast<T>(x);
    } else {
        const unsigned long long x = PyLong_AsUnsignedLongLong(number.ptr());
        if (PyErr_Occurred() || x > std::numeric_limits<T>::max()) {
            PyErr_Clear();
            if (f.range.kind == StatRange::Counts)
                counts_out_of_range(f, py::str(number));
            throw py::value_error("status field '" + std::string(f.key) +
                                  "' = " + std::string(py::str(number)) + " is outside the range 0 ... " +
                                  std::to_string(std::numeric_limits<T>::max()));
        }
        return static_cast<T>(x);
    }
}

FieldValue convert(const StatField& f, py::handle v) {
    FieldValue out{&f, {}, 0};
    const std::string key = f.key;
    switch (f.type) {
    case StatType::Bool: {
        bool b;
        if (PyBool_Check(v.ptr())) {
            b = v.ptr() == Py_True;
        } else if (PyLong_Check(v.ptr())) {
            const long x = PyLong_AsLong(v.ptr());
            if (PyErr_Occurred() || (x != 0 && x != 1)) {
                PyErr_Clear();
                throw py::value_error("status field '" + key + "' takes True or False (or 1 or 0), not " +
                                      std::string(py::str(v)));
            }
            b = x == 1;
        } else if (py::hasattr(v, "dtype") &&
                   py::str(v.attr("dtype").attr("kind")).cast<std::string>() == "b") {
            b = py::bool_(v.cast<py::object>());
        } else {
            throw py::type_error("status field '" + key + "' takes True or False, not " + type_name(v));
        }
        out.bytes[0] = b ? 1 : 0;
        out.width = 1;
        break;
    }
    case StatType::Count: {
        std::uint64_t x;
        if (key == "particle" && py::isinstance<py::str>(v)) {
            const std::string name = text_utf8(v, "the particle name");
            bool found = false;
            for (const auto& [pname, code] : PARTICLES)
                if (name == pname) {
                    x = code;
                    found = true;
                }
            if (!found)
                throw py::value_error("unknown particle '" + name + "' (electron or proton)");
        } else {
            x = integer_value<std::uint64_t>(f, v);
        }
        std::memcpy(out.bytes, &x, 8);
        out.width = 8;
        break;
    }
    case StatType::Int64: {
        const auto x = integer_value<std::int64_t>(f, v);
        std::memcpy(out.bytes, &x, 8);
        out.width = 8;
        break;
    }
    case StatType::UInt32: {
        const auto x = integer_value<std::uint32_t>(f, v);
        std::memcpy(out.bytes, &x, 4);
        out.width = 4;
        break;
    }
    case StatType::Double: {
        if (PyBool_Check(v.ptr()) || py::isinstance<py::str>(v) || py::isinstance<py::bytes>(v) ||
            !(PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr()) || py::hasattr(v, "__float__")))
            throw py::type_error("status field '" + key + "' takes a number, not " + type_name(v));
        const double x = PyFloat_AsDouble(v.ptr());
        if (PyErr_Occurred()) {
            PyErr_Clear();
            throw py::value_error("status field '" + key + "' cannot take " + std::string(py::str(v)));
        }
        std::memcpy(out.bytes, &x, 8);
        out.width = 8;
        break;
    }
    }
    check_range(f, out.bytes);
    return out;
}

void store(StatRecord& rec, const FieldValue& v) {
    std::memcpy(reinterpret_cast<unsigned char*>(&rec) + v.field->offset, v.bytes, v.width);
}

/// Writes `values` into the record as one change: the record they give is checked whole, then it
/// replaces the old one and the lattices holding the Status take it. A refused change writes nothing.
void commit(StatusHolder& s, const std::vector<FieldValue>& values) {
    s.change([&](const StatRecord& current) {
        StatRecord next = current;
        for (const FieldValue& v : values)
            store(next, v);
        check_record(next, false);
        return next;
    });
}

/// A field that may be assigned through item access (not one the lattice derives).
const StatField& assignable(py::handle key) {
    if (!py::isinstance<py::str>(key))
        throw py::type_error("status field names are str, not " + type_name(key));
    const std::string name = field_name(key);
    const StatField& f = field_or_raise(name);
    if (is_derived_field(f))
        throw py::value_error("status field '" + name + "' is derived by the lattice and cannot be assigned");
    return f;
}

bool is_name_list(py::handle key) {
    return py::isinstance<py::list>(key) || py::isinstance<py::tuple>(key);
}

py::object get_item(const StatusHolder& s, py::handle key) {
    if (py::isinstance<py::str>(key))
        return read_field(s.record, field_or_raise(field_name(key)));
    if (is_name_list(key)) {
        py::list values;
        for (py::handle k : key) {
            if (!py::isinstance<py::str>(k))
                throw py::type_error("status field names are str, not " + type_name(k));
            values.append(read_field(s.record, field_or_raise(field_name(k))));
        }
        return py::object(std::move(values));
    }
    throw py::type_error("a status field is addressed by its name or a list of names, not " + type_name(key));
}

void set_item(StatusHolder& s, py::handle key, py::handle value) {
    if (py::isinstance<py::str>(key)) {
        commit(s, {convert(assignable(key), value)});
        return;
    }
    if (!is_name_list(key))
        throw py::type_error("a status field is addressed by its name or a list of names, not " +
                             type_name(key));
    std::vector<const StatField*> fields;
    for (py::handle k : key)
        fields.push_back(&assignable(k));
    // Every value is converted before the first byte is written: a refused assignment changes nothing.
    std::vector<FieldValue> converted;
    const bool per_field =
        is_name_list(value) || (py::hasattr(value, "ndim") && py::int_(value.attr("ndim")) > 0);
    if (per_field) {
        const py::sequence seq = py::reinterpret_borrow<py::sequence>(value);
        if (static_cast<std::size_t>(py::len(seq)) != fields.size())
            throw py::value_error("status assignment of " + std::to_string(fields.size()) + " fields got " +
                                  std::to_string(py::len(seq)) + " values");
        for (std::size_t i = 0; i < fields.size(); ++i)
            converted.push_back(convert(*fields[i], seq[i]));
    } else {
        for (const StatField* f : fields)
            converted.push_back(convert(*f, value));
    }
    commit(s, converted);
}

} // namespace

void register_status(py::module_& m) {
    py::class_<StatusHolder>(m, "StatusRecord", py::buffer_protocol(),
                             "One 256-byte status and options record with item access by field name.")
        .def(py::init<>(), "All fields zero, the traces Trx and Try 10.0 (not computed).")
        .def_buffer([](StatusHolder& s) {
            return py::buffer_info(bytes_of(s), 1, py::format_descriptor<unsigned char>::format(), 1,
                                   {static_cast<py::ssize_t>(sizeof(StatRecord))}, {1}, /*readonly=*/true);
        })
        .def("__getitem__", &get_item, py::arg("key"),
             "Value of a field by name, or a list of values for a list of names. Unknown names raise "
             "KeyError.")
        .def("__setitem__", &set_item, py::arg("key"), py::arg("value"),
             "Assign a field by name, or several by a list of names with a list of values (or one value for "
             "all). Derived fields (totalslice, multipoleslice, Trx, Try) raise ValueError, wrong types "
             "TypeError; values outside a field's limits raise ValueError: track_turns 2 ... 1000000, track_lines "
             "2 ... 10000, nperiods 1 ... 10000, dp0 above -1, dp, monitor_dp, rf_dp and off_rdts_observer "
             "between -1 and 1, every number finite, energy above the particle's rest energy, mincouple "
             "above 0. Every lattice built with this Status takes the change, or none does: it waits for a "
             "lattice that another thread is using, and Ctrl-C during that wait changes nothing.")
        .def("__contains__",
             [](const StatusHolder&, py::handle key) {
                 // Membership only asks: text without a UTF-8 form names no field.
                 if (!py::isinstance<py::str>(key) ||
                     PyUnicode_AsUTF8AndSize(key.ptr(), nullptr) == nullptr) {
                     PyErr_Clear();
                     return false;
                 }
                 return find_field(key.cast<std::string>()) != nullptr;
             })
        .def(
            "_copy_from",
            [](StatusHolder& s, const StatusHolder& other) {
                // Another Status got its record through these checks (or from its lattice), so every
                // byte is taken, the derived fields included: the copy reads as the original.
                if (&other == &s)
                    return;
                s.change([&](const StatRecord&) { return other.record; });
            },
            py::arg("other"), "Take every byte of another Status's record (Status.copy).")
        .def_static(
            "keys",
            [] {
                py::list names;
                for (const StatField& f : STAT_FIELDS)
                    names.append(f.key);
                return names;
            },
            "The 47 field names in record order.")
        .def(
            "to_dict",
            [](const StatusHolder& s) { return to_dict(s.record); },
            "Dictionary of the 47 fields in record order.")
        .def(
            "to_bytes",
            [](const StatusHolder& s) {
                return py::bytes(reinterpret_cast<const char*>(bytes_of(s)), sizeof(StatRecord));
            },
            "The 256 bytes of the record.")
        .def(
            "load_bytes",
            [](StatusHolder& s, const py::bytes& data) {
                const std::string raw = data;
                if (raw.size() != sizeof(StatRecord))
                    throw py::value_error("a status record has " + std::to_string(sizeof(StatRecord)) +
                                          " bytes, not " + std::to_string(raw.size()));
                StatRecord incoming;
                std::memcpy(&incoming, raw.data(), sizeof(StatRecord));
                // Bytes from outside bring options only: the slice counts and traces stay this
                // record's own, for a lattice derives them from its line.
                s.change([&](const StatRecord& current) {
                    StatRecord next = current;
                    copy_options(next, incoming);
                    check_record(next, true);
                    return next;
                });
            },
            py::arg("data"),
            "Take the options of a 256-byte record, with the checks of item assignment (and truth-value "
            "bytes 0 or 1). The fields the lattice derives (totalslice, multipoleslice, Trx, Try) and the "
            "revolution frequency keep their values: they are never taken from outside.")
        .def("__eq__",
             [](const StatusHolder& a, py::handle other) -> py::object {
                 if (!py::isinstance<StatusHolder>(other))
                     return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 const auto& b = other.cast<const StatusHolder&>();
                 return py::bool_(std::memcmp(bytes_of(a), bytes_of(b), sizeof(StatRecord)) == 0);
             })
        .attr("__hash__") = py::none();

    py::tuple fields(STAT_FIELDS.size());
    for (std::size_t i = 0; i < STAT_FIELDS.size(); ++i)
        fields[i] = py::str(STAT_FIELDS[i].key);
    m.attr("STAT_FIELDS") = fields;
    py::list derived;
    for (const StatField& f : STAT_FIELDS)
        if (is_derived_field(f))
            derived.append(f.key);
    m.attr("STAT_DERIVED_FIELDS") = py::tuple(derived);
    m.attr("STAT_DEFAULTS") = to_dict(default_status_record());
    py::dict particles;
    for (const auto& [name, code] : PARTICLES)
        particles[name] = code;
    m.attr("PARTICLES") = particles;
}

} // namespace zolvex::siblings
