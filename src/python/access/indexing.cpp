// The reading side of the indexing language, lattice[arg]: element objects by position, slice, list of
// positions, name or regular expression; the command tables' current values ("VAR", "CONSTRAINT",
// "OPTIMIZE", "ID"); the status record ("STAT"); copies of the name dictionaries ("KWD", "TWS", "LOC",
// "GLB"); whole-line results by name; and pair subscripts lattice[positions, quantities] that read any
// element parameter, optics exit value or location field over a selection of positions.
//
// Everything is read from the current worker and the Python-side objects; nothing is computed. The
// tests are made in a fixed order, the first that applies decides.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <limits>

#include "../module/corvane_object.hpp"
#include "pair_selectors.hpp"
#include "siblings/native/name_pattern.hpp"
#include "siblings/valid_text.hpp"

namespace zolvex::python {

namespace {

bool all_of_kind(const py::list& items, int (*check)(PyObject*)) {
    for (py::handle item : items)
        if (!check(item.ptr()))
            return false;
    return true;
}

int is_int(PyObject* o) {
    return PyLong_Check(o);
}
int is_str(PyObject* o) {
    return PyUnicode_Check(o);
}

bool less(py::handle a, py::handle b) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0)
        throw py::error_already_set();
    return r != 0;
}

/// Python's `len(set(items)) < len(items)`.
bool has_repeats(const py::list& items) {
    py::object s = py::reinterpret_steal<py::object>(PySet_New(items.ptr()));
    if (!s)
        throw py::error_already_set();
    return py::len(s) < py::len(items);
}

/// `-length <= v <= length - 1` for a Python int `v`.
bool int_in_line(py::handle v, std::int64_t length) {
    return !less(v, py::int_(-length)) && !less(py::int_(length - 1), v);
}

/// UTF-8 bytes of a str; lone surrogates pass through (as their three-byte form), so that every str
/// has bytes and equal strs have equal bytes.
std::string utf8_bytes(py::handle text) {
    py::object bytes =
        py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    if (!bytes)
        throw py::error_already_set();
    return py::cast<std::string>(bytes);
}

/// The pattern `text`, matched in full against element names (time linear in the name's length); a
/// pattern it cannot compile raises the `re` module's error with the reason.
zolvex::siblings::NamePattern compile_full(py::handle text) {
    try {
        return zolvex::siblings::NamePattern(utf8_bytes(text));
    } catch (const zolvex::siblings::PatternError& e) {
        PyErr_SetObject(state().re.attr("error").ptr(), py::str(e.what()).ptr());
        throw py::error_already_set();
    }
}

bool full_match(const zolvex::siblings::NamePattern& regex, py::handle name) {
    return PyUnicode_Check(name.ptr()) && regex.full_match(utf8_bytes(name));
}

/// A new dict with the items of `d` (Python's `dict(d)`; pybind11's py::dict(d) would alias a dict).
py::object shallow_copy(const py::object& d) {
    return state().builtins.attr("dict")(d);
}

double to_cell(const py::object& v) {
    return v.is_none() ? std::numeric_limits<double>::quiet_NaN() : v.cast<double>();
}

} // namespace

// Turns the first half of a pair subscript into a new list of non-negative positions. Int lists
// keep their order and any duplicates; name and regex results are sorted ascending. Example: with
// 10 positions, [-1, 3] becomes [9, 3].
py::list resolve_positions(const Corvane& c, py::handle sel) {
    const std::int64_t npos = c.npositions();
    py::list positions;
    py::object length_obj = py::int_(npos);
    if (PyList_Check(sel.ptr())) {
        py::list items = py::reinterpret_borrow<py::list>(sel);
        if (items.empty())
            throw py::value_error("Empty list is not expected for the 1-st argument!");
        // This check passes vacuously for an empty list, which is why the empty case is refused
        // first. Since bool subclasses int, True counts as position 1.
        if (all_of_kind(items, is_int)) {
            py::object lb = state().builtins.attr("min")(items);
            py::object ub = state().builtins.attr("max")(items);
            py::int_ zero(0);
            for (py::handle i : items)
                positions.append(less(i, zero) ? py::reinterpret_borrow<py::object>(i) + length_obj
                                               : py::reinterpret_borrow<py::object>(i));
            // The range test uses the original min and max rather than the normalised values, so
            // -npos ... npos-1 is the accepted band. Example: with 10 positions, [-11, 2] gives
            // lb=-11 and raises IndexError.
            if (less(lb, py::int_(-npos)) || less(py::int_(npos - 1), ub))
                raise_format(PyExc_IndexError, "Index is out of range in the first argument, lb={},ub={}!",
                             lb, ub);
        } else if (all_of_kind(items, is_str)) {
            // Each name contributes all its stored positions. A name given twice contributes them
            // twice, and the sort below keeps both copies.
            for (py::handle name : items)
                for (py::handle p : c.elems_index[name])
                    positions.append(p);
            positions.attr("sort")();
        } else {
            throw py::value_error("The values should either all be int type or all be str type, when list as "
                                  "the first argument!");
        }
    } else if (PyLong_Check(sel.ptr())) {
        if (!int_in_line(sel, npos))
            raise_format(PyExc_IndexError, "Index is out of range in the first argument, {}!", sel);
        positions.append(less(sel, py::int_(0)) ? sel + length_obj : sel);
    } else if (PyUnicode_Check(sel.ptr())) {
        // An exact element name wins over reading the text as a regex. So a name that also happens
        // to be a valid pattern selects only itself, in its stored order, unsorted.
        if (c.elems_index.contains(sel)) {
            for (py::handle p : c.elems_index[sel]) // a copy: the caller may change it freely
                positions.append(p);
        } else {
            // Text that is neither a known name nor a valid pattern raises re.error here, before
            // the no-match ValueError below.
            const auto regex = compile_full(sel);
            for (py::handle key : c.elems_index)
                if (full_match(regex, key))
                    for (py::handle p : c.elems_index[key])
                        positions.append(p);
            if (positions.empty())
                raise_format(PyExc_ValueError,
                             "Invalid name {}, should be element name or regex represent element names!",
                             sel);
            positions.attr("sort")();
        }
    } else if (PySlice_Check(sel.ptr())) {
        Py_ssize_t start, stop, step;
        if (PySlice_Unpack(sel.ptr(), &start, &stop, &step) < 0)
            throw py::error_already_set();
        // PySlice_AdjustIndices clamps the bounds the way list slicing does. Example with 10
        // positions: slice(-3, None) gives 7, 8, 9, and slice(None, None, -4) gives 9, 5, 1. An
        // empty slice yields an empty list without error.
        const Py_ssize_t count = PySlice_AdjustIndices(static_cast<Py_ssize_t>(npos), &start, &stop, step);
        for (Py_ssize_t i = 0, p = start; i < count; ++i, p += step)
            positions.append(py::int_(p));
    } else {
        throw py::type_error("1-st arg should be int,str,slice or list!");
    }
    return positions;
}

// Returns the second half of a pair subscript as a list of known quantity names, in the given
// order. A list is checked completely (non-empty, no repeats, every word known) before anything is
// appended.
py::list resolve_quantities(py::handle qty) {
    py::list quantities;
    py::object names = shared(POSITION_DEPEND_NAMES_OBJ);
    if (PyUnicode_Check(qty.ptr())) {
        if (!names.contains(qty))
            raise_format(PyExc_ValueError, "Unknown argument {} as 2-nd argument!", qty);
        quantities.append(qty);
    } else if (PyList_Check(qty.ptr())) {
        py::list items = py::reinterpret_borrow<py::list>(qty);
        if (items.empty())
            throw py::value_error("Empty list is not expected for the 2-nd argument!");
        // An unhashable item such as a nested list makes the set construction raise TypeError
        // before the repeat test.
        if (has_repeats(items))
            throw py::value_error("Repeated word in 2-nd argument!");
        for (py::handle w : items)
            if (!names.contains(w))
                raise_format(PyExc_ValueError, "Invalid word {} in 2-nd argument!", w);
        for (py::handle w : items)
            quantities.append(w);
    } else {
        raise_format(PyExc_TypeError, "Unexpected arg {}, 2-nd should be str or list!", qty);
    }
    return quantities;
}

// Applies check_text to the key itself and, when the key is a list or tuple, to each item. For a
// tuple key, it also checks the items of each half that is itself a list or tuple, so nesting is
// examined two levels deep.
void check_subscript_text(py::handle key) {
    const auto check = [](py::handle text) { zolvex::siblings::check_text(text, "the subscript"); };
    const auto check_items = [&](py::handle items) {
        if (PyList_Check(items.ptr()) || PyTuple_Check(items.ptr()))
            for (py::handle item : items)
                check(item);
    };
    check(key);
    check_items(key);
    if (PyTuple_Check(key.ptr()))
        for (py::handle half : key)
            check_items(half);
}

// Dispatches on the argument's type in a fixed order: str, int, list, slice, then a two-item
// tuple. Anything else raises ValueError.
py::object Corvane::getitem(py::handle arg) {
    CppCorvane& lat = current();
    const std::int64_t npos = npositions();

    // ------------------------------------------------------------ strings
    if (PyUnicode_Check(arg.ptr())) {
        // Uses Python equality with the argument, so only an exact str match selects a command
        // word.
        auto is = [&](const char* word) { return py::str(word).equal(arg); };
        if (is("VAR")) {
            const VariableTable& vt = lat.variables;
            py::list values, lower, upper, step;
            // Only the first min(nvar, number of names) variables are reported. A listed variable
            // without a node or target aborts the whole call with a runtime error, so no partial
            // lists are returned.
            const std::size_t n = std::min<std::size_t>(vt.nvar, vt.var_names.size());
            for (std::size_t i = 0; i < n; ++i) {
                const std::string& vname = vt.var_names[i];
                const auto found = vt.vars.find(vname);
                const auto* node =
                    found == vt.vars.end() ? nullptr : dynamic_cast<const VariableNode*>(found->second);
                if (!node || !node->ref || !node->ref->target)
                    throw std::runtime_error("variable '" + vname + "' has no variable node");
                values.append(py::float_(*node->ref->target));
                lower.append(py::float_(node->lower));
                upper.append(py::float_(node->upper));
                step.append(py::float_(node->step));
            }
            // The result is four parallel lists, one entry per variable in table order: current
            // value, lower bound, upper bound and step.
            py::list out;
            out.append(values);
            out.append(lower);
            out.append(upper);
            out.append(step);
            return out;
        }
        if (is("CONSTRAINT") || is("OPTIMIZE")) {
            const bool constraints = is("CONSTRAINT");
            const std::vector<AST*>& exprs = constraints ? lat.constraints.exprs : lat.optima.exprs;
            const std::uint64_t count = constraints ? lat.constraints.count : lat.optima.count;
            py::list out;
            for (std::size_t k = 0; k < count && k < exprs.size(); ++k)
                out.append(py::float_(exprs[k] ? exprs[k]->value : std::numeric_limits<double>::quiet_NaN()));
            return out;
        }
        if (is("ID")) {
            py::dict out;
            // The dict follows id_names order. A name listed twice simply writes the same key
            // again.
            for (const std::string& id : lat.expressions.id_names) {
                const auto found = lat.expressions.entries.find(id);
                if (found == lat.expressions.entries.end() || found->second == nullptr)
                    continue; // a listed name without a node has no value
                out[py::str(id)] = py::float_(found->second->value);
            }
            return out;
        }
        if (is("STAT")) {
            const StatRecord copy = lat.stat;
            return convert_status_to_dict(copy);
        }
        // Copies are returned so the caller can modify them without altering the shared index
        // dictionaries.
        if (is("KWD"))
            return shallow_copy(shared(KWD_INDEX_OBJ));
        if (is("TWS"))
            return shallow_copy(shared(TWS_INDEX_OBJ));
        if (is("LOC"))
            return shallow_copy(shared(LOC_INDEX_OBJ));
        if (is("GLB"))
            return shallow_copy(shared(GLB_INDEX_OBJ));
        // Global names are tested before element names, so a name present in both returns the
        // global value, read at position 0.
        if (shared(GLB_INDEX_OBJ).contains(arg))
            return get_field(arg, 0);
        py::object elems_dict = pyline.attr("elems_dict");
        if (elems_dict.contains(arg))
            return elems_dict[arg];

        const auto regex = compile_full(arg);
        py::list names;
        // Only str keys can match, because full_match rejects any other key type.
        for (py::handle key : elems_dict)
            if (full_match(regex, key))
                names.append(key);
        if (names.empty())
            raise_format(PyExc_ValueError, "Unexpected arg {}!", arg);
        // Ordered by the first position of each name in the line (a stable sort).
        py::object index = elems_index;
        // The sort key is the first entry of elems_index[name], so every matched name needs a
        // non-empty entry there. Example: B at [5, 9] and A at [2] give [A, B].
        py::cpp_function first_position(
            [index](py::handle name) -> py::object { return index[name][py::int_(0)]; });
        py::list sorted = state().builtins.attr("sorted")(names, py::arg("key") = first_position);
        py::list out;
        for (py::handle name : sorted)
            out.append(elems_dict[name]);
        return out;
    }

    // ------------------------------------------------------------ one position
    if (PyLong_Check(arg.ptr())) {
        if (!int_in_line(arg, npos))
            raise_format(PyExc_IndexError, "Index is out of range in the first argument, {}!", arg);
        // The range is checked against npositions() before line_elems() is indexed, so a negative
        // int counts back from the end within that range.
        return line_elems()[arg];
    }

    // ------------------------------------------------------------ list of positions or results
    if (PyList_Check(arg.ptr())) {
        py::list items = py::reinterpret_borrow<py::list>(arg);
        if (items.empty())
            throw py::value_error("Empty list is not expected for list type argument!");
        // Repeats are refused before the type tests, for ints and strs alike. Because True == 1, a
        // list like [1, True] counts as a repeat.
        if (has_repeats(items))
            throw py::value_error("Repeated word in argument!");
        if (all_of_kind(items, is_int)) {
            py::list elems = line_elems();
            py::list out;
            // No range check is made here: an out-of-range position raises IndexError from the
            // list lookup, and a negative one counts from the end.
            for (py::handle i : items)
                out.append(elems[i]);
            return out;
        }
        if (all_of_kind(items, is_str)) {
            py::object glb = shared(GLB_INDEX_OBJ);
            // Every name is validated before the first read, so a bad word raises before any
            // get_field call is made.
            for (py::handle x : items)
                if (!glb.contains(x))
                    raise_format(PyExc_ValueError, "Invalid word {} in arg list!", x);
            py::list out;
            for (py::handle x : items)
                out.append(get_field(x, 0));
            return out;
        }
        throw py::value_error(
            "Input argument should be list of int as index or list of str within global parameters!");
    }

    if (PySlice_Check(arg.ptr()))
        return line_elems()[arg];

    if (!PyTuple_Check(arg.ptr()))
        throw py::value_error("Invalid args!");

    // ------------------------------------------------------------ pair subscript
    py::tuple pair = py::reinterpret_borrow<py::tuple>(arg);
    if (pair.size() != 2)
        throw py::value_error("Expect 2 args!");
    py::object sel = pair[0], qty = pair[1];

    // Position selector, resolved completely before the quantity is looked at.
    py::list positions = resolve_positions(*this, sel);
    py::list quantities = resolve_quantities(qty);

    const py::ssize_t n = static_cast<py::ssize_t>(positions.size());
    const py::ssize_t nk = static_cast<py::ssize_t>(quantities.size());
    // Position i and quantity j give one raw field value. The position is narrowed with to_int32
    // before the read.
    auto value = [&](py::ssize_t i, py::ssize_t j) {
        return get_field(quantities[static_cast<std::size_t>(j)],
                         to_int32(positions[static_cast<std::size_t>(i)]));
    };
    // The result's shape follows the counts. Many positions and many quantities give (positions,
    // 2-D array of shape (n, nk)). One of each gives the bare value. Otherwise the result is
    // (positions, 1-D array).
    if (n >= 2 && nk >= 2) {
        py::array_t<double> a({n, nk});
        auto view = a.mutable_unchecked<2>();
        for (py::ssize_t i = 0; i < n; ++i)
            for (py::ssize_t j = 0; j < nk; ++j)
                view(i, j) = 0.0;
        for (py::ssize_t i = 0; i < n; ++i)
            for (py::ssize_t j = 0; j < nk; ++j)
                view(i, j) = to_cell(value(i, j));
        return py::make_tuple(positions, a);
    }
    if (n == 1 && nk == 1)
        return value(0, 0);
    // The length is whichever count is not 1. Example: position [4] with ["a", "b"] gives length
    // 2. An empty slice selection gives n=0 and therefore an empty array.
    const py::ssize_t m = n == 1 ? nk : n;
    py::array_t<double> a(m);
    auto view = a.mutable_unchecked<1>();
    for (py::ssize_t i = 0; i < m; ++i)
        view(i) = 0.0;
    for (py::ssize_t i = 0; i < m; ++i)
        view(i) = to_cell(n == 1 ? value(0, i) : value(i, 0));
    return py::make_tuple(positions, a);
}

} // namespace zolvex::python
