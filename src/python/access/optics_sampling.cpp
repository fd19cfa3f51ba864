// Optics sampling along the path position s: the stretch between two positions of the line (index
// mode) or two path positions in metres (s mode) is cut at the element boundaries, each piece is
// sampled evenly at about the requested spacing, and the native lattice gives the optics row at every
// sample point (twiss_at: the element's own optics over the part of it before the point). The points
// are counted before any is made, and at most MAX_SAMPLES are taken; the rows are filled without the
// interpreter lock, stoppable by Ctrl-C.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "../module/corvane_object.hpp"
#include "../module/native_call.hpp"
#include "base/interrupt.hpp"
#include "siblings/valid_text.hpp"

namespace zolvex::python {

namespace {

/// Smallest accepted sample spacing (m).
constexpr double MIN_STEP = 1e-4;
/// Most sample points of one call: the default spacing of 0.01 m over a ring of 100 km, ten times the
/// largest rings. A point is an optics row of up to 44 doubles, so the table may reach 3.5 GB.
constexpr std::size_t MAX_SAMPLES = 10000000;

bool truth(py::handle obj) {
    const int r = PyObject_IsTrue(obj.ptr());
    if (r < 0)
        throw py::error_already_set();
    return r != 0;
}

/// Python's comparison `a op b`, with Python's own TypeError for incomparable types.
bool compare(py::handle a, py::handle b, int op) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0)
        throw py::error_already_set();
    return r != 0;
}

double as_double(py::handle obj) {
    const double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred())
        throw py::error_already_set();
    return v;
}

/// Python's round() of a float to an int: to the nearest integer, halves to the even neighbour
/// (0.5 -> 0, 1.5 -> 2, 2.5 -> 2), independent of the floating-point rounding mode.
std::size_t python_round(double x) {
    if (std::isnan(x))
        throw py::value_error("cannot convert float NaN to integer");
    if (std::isinf(x)) {
        PyErr_SetString(PyExc_OverflowError, "cannot convert float infinity to integer");
        throw py::error_already_set();
    }
    double r = std::round(x); // halves away from zero
    if (std::fabs(x - r) == 0.5)
        r = 2.0 * std::round(0.5 * x);
    return static_cast<std::size_t>(r);
}

/// Appends the sample points of the piece from `p` to `e` (numpy's linspace(p, e, npoints) without its
/// first point; the single point p when the piece is at most half a step long).
void sample_piece(double p, double e, double step, std::vector<double>& coordinates) {
    const std::size_t npoints = python_round(std::fabs((e - p) / step)) + 1;
    if (npoints == 1) {
        coordinates.push_back(p);
        return;
    }
    const double div = static_cast<double>(npoints - 1);
    const double delta = e - p;
    const double sub = delta / div;
    for (std::size_t k = 1; k + 1 < npoints; ++k) {
        const double kk = static_cast<double>(k);
        // linspace: k * step + start, or (k / div) * delta + start when the step underflows to zero.
        coordinates.push_back(sub == 0.0 ? kk / div * delta + p : kk * sub + p);
    }
    coordinates.push_back(e); // the last point is the end exactly
}

/// The number of points that sample_piece appends for the piece from `p` to `e`, or MAX_SAMPLES + 1
/// for any number above MAX_SAMPLES (never converting a quotient that no integer type holds).
std::size_t piece_points(double p, double e, double step) {
    const double q = std::fabs((e - p) / step);
    if (std::isfinite(q) && q > static_cast<double>(MAX_SAMPLES))
        return MAX_SAMPLES + 1;
    const std::size_t npoints = python_round(q) + 1; // Python's errors for a NaN or infinite quotient
    return npoints == 1 ? 1 : npoints - 1;
}

/// The refusal of a stretch that holds more than MAX_SAMPLES points, with about how many it holds.
[[noreturn]] void too_many_samples(py::handle step, double from, double to, double points) {
    py::object count = points < 1e15 ? py::object(py::int_(static_cast<long long>(points)))
                                     : py::object(py::str("{:.3g}").attr("format")(points));
    raise_format(PyExc_ValueError,
                 "Step point {} gives about {} sample points from s={} to s={}, more than the {} one call "
                 "may take: sample a shorter stretch or with a larger step!",
                 py::str(step), count, py::float_(from), py::float_(to), MAX_SAMPLES);
}

/// The TWS column index of a dictionary value, refused outside the 44-value optics row.
int column_index(py::handle value) {
    const int k = to_int32(value);
    if (k < 0 || k >= TWS_COUNT)
        throw py::index_error("TWS index " + std::to_string(k) + " is outside 0 ... " +
                              std::to_string(TWS_COUNT - 1));
    return k;
}

/// The selected optics columns in output order.
std::vector<int> select_columns(py::handle key) {
    std::vector<int> columns;
    zolvex::siblings::check_text(key, "optics: the key");
    if (PyList_Check(key.ptr()))
        for (py::handle item : key)
            zolvex::siblings::check_text(item, "optics: the key");
    py::object tws_index = shared(TWS_INDEX_OBJ);
    if (key.is_none() || (PyUnicode_Check(key.ptr()) && py::str(key).equal(py::str("ALL")))) {
        py::object index_tws = shared(INDEX_TWS_OBJ);
        for (py::handle k : index_tws)
            columns.push_back(column_index(k));
        return columns;
    }
    if (PyUnicode_Check(key.ptr())) {
        if (!tws_index.contains(key))
            raise_format(PyExc_TypeError, "Unknown parameter {} for the 2-nd argument!", py::str(key));
        columns.push_back(column_index(tws_index[key]));
        return columns;
    }
    if (PyList_Check(key.ptr())) {
        py::list items = py::reinterpret_borrow<py::list>(key);
        const py::ssize_t n = PyList_GET_SIZE(items.ptr());
        if (n == 0)
            throw py::value_error("Empty list is not expected for the 2-nd argument!");
        if (py::len(py::set(items)) < static_cast<std::size_t>(n))
            throw py::value_error("Repeated twiss word in the second argument!");
        for (py::handle item : items)
            if (!tws_index.contains(item))
                throw py::value_error("Unexpected parameter word in 2-nd argument!");
        for (py::handle item : items)
            columns.push_back(column_index(tws_index[item]));
        return columns;
    }
    raise_format(PyExc_TypeError, "Unknown {} for the key argument!", py::str(key));
}

py::object optics(py::object self, py::object start, py::object stop, py::object step, py::object key,
                  py::object at_s_arg) {
    Corvane& c = corvane_of(self);
    ObjectLock lock(c);
    const bool at_s = truth(at_s_arg);
    CppCorvane& native = c.current();
    const CppCorvane& lat = native;
    const auto n = static_cast<long long>(lat.length);
    // Path position at the exit of the element at position k (0 at the START marker).
    auto s_of = [&](long long k) { return lat.line_items[static_cast<std::size_t>(k)]->loc[S]; };
    const double s_end = s_of(n);
    double tmp_tws[TWS_COUNT] = {};

    // Bounds of the arguments: path positions in s mode, sequence indices of the positions otherwise.
    const py::float_ lbound(at_s ? 0.0 : static_cast<double>(-n - 1));
    const py::float_ ubound(at_s ? s_end : static_cast<double>(n));
    if (compare(start, lbound, Py_LT) || compare(start, ubound, Py_GT))
        raise_format(PyExc_IndexError, "Start point {} is out of range!", py::str(start));
    const bool has_stop = truth(stop); // None, 0 and 0.0 mean the end of the line
    if (has_stop && (compare(stop, lbound, Py_LT) || compare(stop, ubound, Py_GT)))
        raise_format(PyExc_IndexError, "Stop point {} is out of range!", py::str(stop));
    py::object abs_step = py::reinterpret_steal<py::object>(PyNumber_Absolute(step.ptr()));
    if (!abs_step)
        throw py::error_already_set();
    if (compare(abs_step, py::float_(MIN_STEP), Py_LT))
        raise_format(PyExc_IndexError, "Step point {} is smaller than 1e-4!", py::str(step));

    // The end points as path positions; index k stands for the exit of element k.
    double start_s, stop_s;
    if (at_s) {
        start_s = as_double(start);
        stop_s = has_stop ? as_double(stop) : s_end;
    } else {
        if (!PyLong_Check(start.ptr()))
            raise_format(PyExc_ValueError,
                         "Start point should be int type when at_s is False, while {} is input!",
                         py::str(start));
        if (has_stop && !PyLong_Check(stop.ptr()))
            raise_format(PyExc_ValueError, "Stop point should be int type, while {} is input!",
                         py::str(stop));
        // Both lie in -n-1 ... n after the range checks.
        const long long k_start = py::cast<long long>(start);
        start_s = s_of(k_start >= 0 ? k_start : n + 1 + k_start);
        if (has_stop) {
            const long long k_stop = py::cast<long long>(stop);
            stop_s = s_of(k_stop > 0 ? k_stop : n + 1 + k_stop);
        } else {
            stop_s = s_end;
        }
    }

    const long long start_index = lat.find_element_at(start_s);
    const long long stop_index = lat.find_element_at(stop_s);

    const bool step_positive = compare(step, py::int_(0), Py_GT);
    const bool step_negative = compare(step, py::int_(0), Py_LT);
    if ((start_s > stop_s && step_positive) || (start_s < stop_s && step_negative))
        raise_format(
            PyExc_ValueError,
            "Start point and stop point should coincident with step, while is start={}, stop={}, step={}!",
            py::str(start), py::str(stop), py::str(step));

    // Sampling, piece by piece between element boundaries, towards the stop point: first the count.
    const double step_value = as_double(step);
    std::size_t total = 0;
    {
        auto count = [&](double from, double to) {
            total += piece_points(from, to, step_value);
            if (total > MAX_SAMPLES) {
                const auto pieces = static_cast<double>(std::llabs(stop_index - start_index) + 1);
                too_many_samples(step, start_s, stop_s, std::fabs((stop_s - start_s) / step_value) + pieces);
            }
        };
        double q = start_s;
        if (start_s < stop_s)
            for (long long i = start_index; i <= stop_index; ++i) {
                const double e = i < stop_index ? s_of(i) : stop_s;
                count(q, e);
                q = e;
            }
        else
            for (long long i = start_index; i >= stop_index; --i) {
                const double e = i > stop_index ? s_of(i - 1) : stop_s;
                count(q, e);
                q = e;
            }
    }
    std::vector<double> coordinates;
    coordinates.reserve(total);
    double p = start_s;
    if (start_s < stop_s) {
        for (long long i = start_index; i <= stop_index; ++i) {
            const double e = i < stop_index ? s_of(i) : stop_s;
            sample_piece(p, e, step_value, coordinates);
            p = e;
        }
    } else {
        for (long long i = start_index; i >= stop_index; --i) {
            const double e = i > stop_index ? s_of(i - 1) : stop_s;
            sample_piece(p, e, step_value, coordinates);
            p = e;
        }
    }

    const std::vector<int> columns = select_columns(key);
    const auto nrow = static_cast<py::ssize_t>(coordinates.size());
    const auto ncol = static_cast<py::ssize_t>(columns.size());

    if (nrow == 1 && ncol == 1) {
        lat.twiss_at(coordinates[0], tmp_tws);
        return py::float_(tmp_tws[columns[0]]);
    }
    py::array_t<double> result = nrow == 1 || ncol == 1
                                     ? py::array_t<double>(std::vector<py::ssize_t>{nrow == 1 ? ncol : nrow})
                                     : py::array_t<double>(std::vector<py::ssize_t>{nrow, ncol});
    double* out = result.mutable_data();
    // A long stretch takes seconds: the rows are filled without the interpreter lock, stoppable.
    run_native(native, AfterStop::Results, [&] {
        // One reused optics buffer: the columns that twiss_at leaves untouched keep the previous values.
        for (py::ssize_t i = 0; i < nrow; ++i) {
            interrupt::check_every_1024(static_cast<std::uint64_t>(i));
            lat.twiss_at(coordinates[static_cast<std::size_t>(i)], tmp_tws);
            for (py::ssize_t j = 0; j < ncol; ++j)
                out[i * ncol + j] = tmp_tws[columns[static_cast<std::size_t>(j)]];
        }
    });
    return result;
}

} // namespace

void register_optics_sampling(py::class_<Corvane>& cls) {
    cls.def("optics", &optics, py::arg("start") = 0, py::arg("stop") = py::none(), py::arg("step") = 0.01,
            py::arg("key") = py::none(), py::kw_only(), py::arg("at_s") = false,
            "optics(self, /, start=0, stop=None, step=0.01, key=None, *, at_s=False)\n--\n\n"
            "return the twiss function at given steps, usually for ploting\n\n"
            "Samples the optics from `start` to `stop` (positions, or path positions s in m with\n"
            "at_s=True; stop None: the end of the line) about every `step` metres inside each element,\n"
            "every element exit included.\n\n"
            "Returns\n-------\nnumpy.ndarray of float64, shape (n_points, n_columns)\n"
            "    One row per sample point, the columns of `key` in its order (None or \"ALL\": all 44\n"
            "    optics columns in TWS order; \"coord\" is s in m, beta and eta in m, alpha and eta' unitless,\n"
            "    gamma in 1/m, nux/nuy the phase advance in units of 2 pi). One dimension when there is one\n"
            "    point or one column, a float when there is one of each.");
}

} // namespace zolvex::python
