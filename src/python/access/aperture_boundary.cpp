// The boundary of the on-momentum dynamic aperture at the ring start, as the native polar scan finds
// it: one boundary point (x, y) in metres per scan direction, from angle 0 to pi.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "../module/corvane_object.hpp"
#include "../module/argument_errors.hpp"
#include "../module/limit_warning.hpp"
#include "../module/native_call.hpp"
#include "engine/aperture_scan.hpp"

namespace zolvex::python {

namespace {

/// The warning text of directions whose radius is the search limit: there the aperture is at least
/// that radius, and the scan cannot say how much larger it is.
std::string limit_message(const CppCorvane& lat, std::uint64_t n, const std::vector<std::size_t>& at_limit) {
    const double g = aperture::search_radius_limit(lat.stat.max_da_range);
    std::vector<std::int64_t> directions(at_limit.begin(), at_limit.end());
    std::ostringstream text;
    text << "get_DA_area: in " << at_limit.size() << " of " << n << " directions ("
         << index_ranges(directions) << "; direction i at i*180/" << (n - 1)
         << " degrees) every trial survived from the search limit of " << g
         << " beam sizes down, so the boundary there and DA are lower bounds of the aperture, not "
            "measurements; raise max_da_range (clamped to 10 ... 500, now "
         << lat.stat.max_da_range << "; the step is the limit / 50) to see further";
    return text.str();
}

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
    std::vector<std::size_t> at_limit;
    run_native(lat, AfterStop::Results, [&] { lat.compute_DA(boundary, &at_limit); });
    py::object result = st.np.attr("array")(area_datas);
    // A line without optics has no aperture in beam sizes: the scan left DA and DA_SIGMA at 1e10 and
    // the boundary NaN, which the warning of its calculation explains.
    warn_if_no_optics(lat);
    if (!at_limit.empty())
        warn_at_limit(limit_message(lat, n, at_limit));
    return result;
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
            "    mincouple)). A ring without periodic optics (unstable, or without closed orbit) has no\n"
            "    beam sizes: nothing is tracked, DA and DA_SIGMA read 1e10, the boundary NaN, and a\n"
            "    RuntimeWarning names the traces (as calc() does).");
    def_argument_errors(cls, "get_DA_area",
                        {{}, 0, " (the scan's settings are the status fields track_lines, track_turns and "
                                "max_da_range: lattice[\"track_turns\"] = 500)"});
}

} // namespace zolvex::python
