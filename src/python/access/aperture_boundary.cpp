// The boundary of the on-momentum dynamic aperture at the ring start, as the native polar scan finds
// it: one boundary point (x, y) in metres per scan direction, from angle 0 to pi.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>

#include "../module/corvane_object.hpp"
#include "../module/argument_errors.hpp"
#include "../module/native_call.hpp"

namespace zolvex::python {

namespace {

/// Runs the scan on the current worker (which stores DA and DA_SIGMA among its whole-line results)
/// and returns the boundary as a new (2, track_lines) array: row 0 the x, row 1 the y coordinates.
py::object get_DA_area(py::object self) {
    Corvane& c = corvane_of(self);
    ObjectLock lock(c);
    CppCorvane& lat = c.current();
    ModuleState& st = state();
    // The direction count of the native record, which the scan itself reads: the buffer holds exactly
    // the 2 n values it writes.
    const std::uint64_t n = lat.stat.track_lines;
    if (n > static_cast<std::uint64_t>(PY_SSIZE_T_MAX / 2))
        throw py::value_error("track_lines is too large for the boundary buffer!");
    py::array_t<double, py::array::c_style> area_datas({py::ssize_t{2}, static_cast<py::ssize_t>(n)});
    double* boundary = area_datas.mutable_data();
    std::fill_n(boundary, 2 * n, 0.0);
    run_native(lat, AfterStop::Results, [&] { lat.compute_DA(boundary); });
    return st.np.attr("array")(area_datas);
}

} // namespace

void register_aperture_boundary(py::class_<Corvane>& cls) {
    cls.def("get_DA_area", &get_DA_area,
            "get_DA_area(self, /)\n--\n\n"
            "get_DA_area\n"
            "get DA bounds with the form numpy.array([x_list,y_list])\n\n"
            "Scans the on-momentum dynamic aperture at the line start on track_lines directions of the\n"
            "upper half plane, from angle 0 to pi, tracking track_turns turns (status fields).\n\n"
            "Returns\n-------\nnumpy.ndarray of float64, shape (2, track_lines)\n"
            "    Row 0 the x, row 1 the y coordinates (m) of the boundary point of each direction.\n"
            "    The scan also stores lattice[\"DA\"], the smallest radius squared (beam sizes^2), and\n"
            "    lattice[\"DA_SIGMA\"], the spread of the radii (beam sizes); the beam sizes at the line\n"
            "    start are sqrt(betax emitx / (1 + mincouple)) and sqrt(betay emitx mincouple / (1 +\n"
            "    mincouple)).");
    def_argument_errors(cls, "get_DA_area",
                        {{}, 0, " (the scan's settings are the status fields track_lines, track_turns and "
                                "max_da_range: lattice[\"track_turns\"] = 500)"});
}

} // namespace zolvex::python
