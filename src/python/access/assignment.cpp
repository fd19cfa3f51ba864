// The writing side of the indexing language, lattice[arg] = value:
//
//     lattice[sel, qty] = value        element parameters, optics exit values and location fields over
//                                      a selection of positions (a scalar, a list or a numpy array)
//     lattice["energy"] = 6e9          a status field, through the Status object, whose whole record
//     lattice[["dp0", "dp"]] = [a, b]  is then copied into every worker in use
//     lattice["VAR"] = [[lb, ub], ...] the bounds of the optimisation variables of every worker in use
//
// Nothing is recalculated: the values take effect at the next calculation (calc). Every argument is
// checked before the first write, so a refused assignment changes nothing; an error raised while the
// values are written (a cell or a bound that does not convert to a double) stops the assignment and
// keeps what was written before it.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "../module/corvane_object.hpp"
#include "../module/native_call.hpp"
#include "base/stat_fields.hpp"
#include "output_methods.hpp"
#include "pair_selectors.hpp"

namespace zolvex::python {

namespace {

[[noreturn]] void sizeerror() {
    throw py::value_error("Size of right values does not cosist with left args!");
}

/// The number of workers an assignment reaches as the record and "VAR" pass go: workers 0 ...
/// nkernel-1, which must all exist.
std::size_t workers_in_use(const Corvane& c) {
    if (c.nkernel < 1)
        return 0;
    const auto n = static_cast<std::size_t>(c.nkernel);
    if (n > c.pool.size())
        throw std::runtime_error("the lattice has " + std::to_string(c.pool.size()) +
                                 " workers, fewer than " + std::to_string(n) + " in use");
    return n;
}

/// `value` brought to n rows (positions) by nk columns (quantities), as a list of n*nk Python objects in
/// row order: a float or an int fills every cell; a numpy array must hold n*nk values (2-D: n rows;
/// 1-D: nk values for one position, else n); a list must hold one item per position and n*nk numbers
/// in all. Anything else is refused with the size message.
py::list value_cells(py::handle value, py::ssize_t n, py::ssize_t nk) {
    py::list cells;
    const py::ssize_t total = n * nk;
    if (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr())) {
        for (py::ssize_t i = 0; i < total; ++i)
            cells.append(value);
        return cells;
    }
    py::object np = state().np;
    py::object R;
    if (py::isinstance(value, np.attr("ndarray"))) {
        const auto ndim = py::cast<py::ssize_t>(value.attr("ndim"));
        py::tuple shape = value.attr("shape");
        if (ndim == 2) {
            if (py::cast<py::ssize_t>(shape[0]) != n)
                sizeerror();
        } else if (ndim == 1) {
            if (py::cast<py::ssize_t>(shape[0]) != (n == 1 ? nk : n))
                sizeerror();
        } else {
            sizeerror();
        }
        if (py::cast<py::ssize_t>(value.attr("size")) != total)
            sizeerror();
        R = py::reinterpret_borrow<py::object>(value); // its own element type
    } else if (PyList_Check(value.ptr())) {
        if (static_cast<py::ssize_t>(py::len(value)) != n)
            sizeerror();
        R = np.attr("array")(value, py::arg("dtype") = np.attr("float64"));
        if (py::cast<py::ssize_t>(R.attr("size")) != total)
            sizeerror();
    } else {
        sizeerror();
    }
    // Row order of the (n, nk) reshape (a plain ndarray view, so that a subclass such as numpy.matrix
    // cannot keep two dimensions); the cells keep the array's own element type until they are written.
    py::object flat =
        np.attr("asarray")(R).attr("reshape")(py::make_tuple(n, nk)).attr("reshape")(total).attr("tolist")();
    if (!PyList_Check(flat.ptr()) || static_cast<py::ssize_t>(py::len(flat)) != total)
        sizeerror();
    return py::reinterpret_borrow<py::list>(flat);
}

/// Most elements that the warning of warn_parameters_not_carried names one by one.
constexpr std::size_t NAMED_ELEMENTS = 5;

/// One UserWarning when a pair assignment names an element parameter that the element at one of its
/// positions does not carry (k2 of a quadrupole, angle of a drift): the element keeps no such value
/// and computes without it, so the cell is not written and reads back as absent. The warning names
/// each such element with its type and the parameters it carries; nothing when every cell is carried.
void warn_parameters_not_carried(const CppCorvane& lat, const std::vector<int>& positions,
                                 const py::list& quantities) {
    py::object kwd_index = shared(KWD_INDEX_OBJ);
    std::vector<int> keys; // KWD index of each quantity, -1 for an optics column or location field
    for (py::handle q : quantities)
        keys.push_back(kwd_index.contains(q) ? to_int32(kwd_index[q]) : -1);
    // The first NAMED_ELEMENTS elements met (by name) with the parameters they do not carry, and the
    // names of all such elements.
    std::vector<std::pair<const CppElement*, std::vector<int>>> missing;
    std::unordered_set<std::string> lacking;
    for (const int p : positions) {
        if (p < 0 || static_cast<std::uint64_t>(p) > lat.length || lat.line_items[p] == nullptr)
            continue; // refused by the write itself
        const CppElement* e = lat.line_items[p]->element;
        std::vector<int> absent;
        for (const int k : keys)
            if (k >= 0 && std::find(e->param_keys.begin(), e->param_keys.end(), k) == e->param_keys.end() &&
                std::find(absent.begin(), absent.end(), k) == absent.end())
                absent.push_back(k);
        if (absent.empty() || !lacking.insert(e->name).second)
            continue; // every position of a name holds an element of one type
        if (missing.size() < NAMED_ELEMENTS)
            missing.emplace_back(e, std::move(absent));
    }
    if (missing.empty())
        return;
    auto names = [](const std::vector<int>& ks) {
        std::string text;
        for (const int k : ks)
            text += (text.empty() ? "" : ", ") + KWD_NAMES.at(k);
        return text;
    };
    std::string listed;
    for (const auto& [e, ks] : missing) {
        const std::string carried = e->param_keys.empty() ? "no parameters" : names(e->param_keys);
        listed += (listed.empty() ? "" : "; ") + names(ks) + " to " + e->name + " (a " +
                  std::string(py::str(element_type_name(e->kind))) + ", which carries " + carried + ")";
    }
    if (lacking.size() > missing.size())
        listed += "; and to " + std::to_string(lacking.size() - missing.size()) + " more elements";
    const std::string message = "The assignment writes nothing for parameters an element does not carry (its "
                                "type has no use for them, and they read back as absent): " +
                                listed;
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0)
        throw py::error_already_set();
}

double to_double(py::handle v) {
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred())
        throw py::error_already_set();
    return d;
}

void assign_pair(Corvane& c, py::handle arg, py::handle value) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(arg);
    if (pair.size() != 2)
        raise_format(PyExc_ValueError, "Expect 2 args when input is tuple, while {} given!", arg);
    c.current(); // a lattice to write into, before anything else
    py::list positions = resolve_positions(c, pair[0]);
    py::list quantities = resolve_quantities(pair[1]);
    // The slice count lays out the optics rows of every position of the element and the driving-term
    // slices when the lattice is built; a new value in the parameter table would change nothing.
    for (py::handle q : quantities)
        if (py::str("nslice").equal(q))
            throw py::value_error(
                "nslice cannot be assigned on a built lattice: the slicing of an element is "
                "fixed when the Corvane is built; give nslice to the element and build a "
                "new Corvane");
    const auto n = static_cast<py::ssize_t>(positions.size());
    const auto nk = static_cast<py::ssize_t>(quantities.size());
    py::list cells = value_cells(value, n, nk);
    std::vector<int> pos(static_cast<std::size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i)
        pos[static_cast<std::size_t>(i)] = to_int32(positions[static_cast<std::size_t>(i)]);
    // Before the first write: a warning turned into an error refuses the assignment whole.
    warn_parameters_not_carried(c.current(), pos, quantities);

    // Position by position, quantity by quantity, into the current worker and the workers in use.
    for (py::ssize_t i = 0; i < n; ++i)
        for (py::ssize_t j = 0; j < nk; ++j)
            c.set_field(quantities[static_cast<std::size_t>(j)], pos[static_cast<std::size_t>(i)],
                        to_double(cells[static_cast<std::size_t>(i * nk + j)]));
}

/// stat[key] = value on the Status object, which converts and checks every value before writing any
/// and passes the change on to every lattice holding it, this one included (workers 0 ...
/// nkernel-1), or to none. Called without this object's lock: the Status takes the lock of each of its
/// lattices in turn, and a thread holding one of them already while it waits for the next would
/// deadlock with an assignment through another lattice of the Status.
void assign_status(Corvane& c, py::handle key, py::handle value) {
    workers_in_use(c);
    StatRecord& record = status_record(c.stat); // a Status object to write through
    c.stat[key] = value;
    // A built lattice is linked to its Status and took the change with the others; one whose link
    // is gone takes the record here.
    if (c.linked_status == nullptr || &c.linked_status->record != &record) {
        ObjectLock lock(c);
        c.take_status_options(status_record(c.stat));
    }
}

/// The variable node of the i-th variable of `lat`; RuntimeError when the table holds no such node.
VariableNode& variable_node(CppCorvane& lat, std::size_t i) {
    VariableTable& vt = lat.variables;
    if (i >= vt.var_names.size())
        throw std::runtime_error("variable " + std::to_string(i) + " of " + std::to_string(vt.nvar) +
                                 " has no name");
    const std::string& vname = vt.var_names[i];
    const auto found = vt.vars.find(vname);
    auto* node = found == vt.vars.end() ? nullptr : dynamic_cast<VariableNode*>(found->second);
    if (!node)
        throw std::runtime_error("variable '" + vname + "' has no variable node");
    return *node;
}

void assign_bounds(Corvane& c, py::handle value) {
    if (!PyList_Check(value.ptr()))
        raise_format(PyExc_ValueError, "Expect list, while {} given!", value);
    const std::size_t nworkers = workers_in_use(c);
    const std::size_t len = py::len(value);
    for (std::size_t w = 0; w < nworkers; ++w) {
        CppCorvane& lat = *c.pool[w];
        if (lat.variables.nvar != len)
            throw py::value_error("Expect " + std::to_string(lat.variables.nvar) + " {lb,ub} list, while " +
                                  std::to_string(len) + " given!");
        for (std::size_t i = 0; i < len; ++i)
            variable_node(lat, i);
    }
    py::list pairs = py::reinterpret_borrow<py::list>(value);
    for (std::size_t w = 0; w < nworkers; ++w) {
        CppCorvane& lat = *c.pool[w];
        for (std::size_t i = 0; i < len && i < py::len(pairs); ++i) {
            py::object bounds = pairs[i];
            const double lower = to_double(bounds[py::int_(0)]);
            const double upper = to_double(bounds[py::int_(1)]);
            VariableNode& node = variable_node(lat, i); // again: the conversions may have run Python code
            node.lower = lower;
            node.upper = upper;
        }
    }
}

/// a and b are the same setting (NaN counts as one value).
bool same_value(double a, double b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

bool is_assignable_status_field(py::handle name) {
    return PyUnicode_Check(name.ptr()) && shared(STAT_INDEPEND_FIELDS_OBJ).contains(name);
}

void setitem(py::object self, py::object arg, py::object value) {
    Corvane& c = corvane_of(self);
    check_subscript_text(arg);
    if (c.nkernel < 1)
        return;
    // Status fields go through the Status, which locks its lattices itself.
    if (PyList_Check(arg.ptr())) {
        for (py::handle w : py::reinterpret_borrow<py::list>(arg))
            if (!is_assignable_status_field(w))
                raise_format(PyExc_ValueError,
                             "Expect status field names when input is list, while {} is given!", w);
        return assign_status(c, arg, value);
    }
    if (is_assignable_status_field(arg))
        return assign_status(c, arg, value);
    ObjectLock lock(c);
    if (PyTuple_Check(arg.ptr()))
        return assign_pair(c, arg, value);
    if (PyUnicode_Check(arg.ptr())) {
        if (py::str("VAR").equal(arg))
            return assign_bounds(c, value);
        raise_format(PyExc_ValueError, "Unexpected arg {}!", arg);
    }
    throw py::value_error("Invalid args!");
}

const char* const SETITEM_DOC =
    "__setitem__(self, key, value, /)\n--\n\n"
    "Write into the lattice through the indexing language (nothing is recalculated; run calc).\n\n"
    "    lattice[sel, qty] = value       element parameters, optics exit values, location fields\n"
    "    lattice[\"energy\"] = 6e9         a status field (a name of STAT_INDEPEND_FIELDS)\n"
    "    lattice[[\"dp0\", \"dp\"]] = [a, b]  several status fields\n"
    "    lattice[\"VAR\"] = [[lb, ub], ...]  the bounds of every optimisation variable\n\n"
    "`sel` and `qty` are those of the pair subscript. `value` is a float or int for every cell, a numpy\n"
    "array of n x nk values (1-D: nk values for one position, n for one quantity), or a list with one\n"
    "item per position (a list of nk numbers each, or a number when nk is 1). Pair values reach the\n"
    "current worker and, with more than one worker in use, workers 0 ... nkernel-1; status fields and\n"
    "bounds reach workers 0 ... nkernel-1. An element parameter belongs to every position of its name\n"
    "unless the status record asked for expansion.";

} // namespace

void take_options(CppCorvane& lat, const StatRecord& record) noexcept {
    const double old_dp0 = lat.stat.dp0, old_observer = lat.stat.off_rdts_observer;
    // The slice counts and traces stay the lattice's own: they size its driving-term tables and tell
    // whether its line is stable.
    copy_options(lat.stat, record);
    // The off-momentum driving-term names follow the momenta they stand for. Publishing them takes a
    // few small allocations; should one fail, the lattice keeps the names it had rather than the
    // change stopping half way through the lattices of its Status.
    if (!same_value(old_dp0, lat.stat.dp0) || !same_value(old_observer, lat.stat.off_rdts_observer)) {
        try {
            lat.follow_off_momentum_RDT_momenta(old_dp0, old_observer);
        } catch (...) {
        }
    }
    // The calculation takes the beam energy and the rest energy from glb, which the lattice derived
    // from the record when it was built: derive them again, so that an assigned energy or particle
    // takes effect at the next calculation like every other field.
    lat.glb[ENERGY] = lat.stat.energy;
    lat.glb[MASS0] = lat.stat.particle == 2 ? PROTON_MASS_EV : ELECTRON_MASS_EV;
    lat.glb[GAMMA] = lat.glb[ENERGY] / lat.glb[MASS0];
}

void Corvane::take_status_options(const StatRecord& record) noexcept {
    const StatRecord options = record; // `record` may be the Status's own
    const std::size_t nworkers = nkernel < 1 ? 0 : std::min(static_cast<std::size_t>(nkernel), pool.size());
    for (std::size_t i = 0; i < nworkers; ++i)
        take_options(*pool[i], options);
}

void Corvane::StatusLink::hold(const std::function<void()>& then) {
    Corvane& c = *owner;
    // The Status calls this while the lattice is registered, so it is alive now; the reference keeps
    // it so while the change waits for the other lattices of the Status with the interpreter lock
    // released.
    const py::object keep = py::reinterpret_borrow<py::object>(c.self_object);
    std::optional<ObjectLock> lock;
    try {
        lock.emplace(c);
    } catch (const Interrupted&) {
        // The propagation of optics an earlier call left was stopped: the handler's exception, which
        // the Status's module would otherwise see as a plain native error.
        restore_interrupt_error();
        throw py::error_already_set();
    }
    then();
}

void Corvane::StatusLink::take(const StatRecord& record) noexcept {
    owner->take_status_options(record);
}

void register_assignment(py::class_<Corvane>& cls) {
    cls.def("__setitem__", &setitem, SETITEM_DOC);
}

} // namespace zolvex::python
