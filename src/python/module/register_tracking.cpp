// Multi-turn tracking of a beam through the current worker, one particle per iteration on several
// threads with the interpreter lock released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <omp.h>

#include <atomic>
#include <cstring>
#include <exception>

#include "corvane_object.hpp"

namespace zolvex::python {

namespace {

/// The largest turn number accepted (inclusive).
constexpr int MAX_TURNS = 1000000;

/// A two-dimensional, row-major contiguous, writable float64 buffer of `obj` (refused otherwise).
struct Beam {
    Py_buffer view{};
    Beam(const Beam&) = delete;
    Beam& operator=(const Beam&) = delete;
    explicit Beam(py::handle obj) {
        if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE) < 0)
            throw py::error_already_set();
        const char* fmt = view.format ? view.format : "B";
        if (*fmt == '@' || *fmt == '=' || *fmt == '<')
            ++fmt;
        if (std::strcmp(fmt, "d") != 0 || view.itemsize != 8) {
            const std::string got = view.format ? view.format : "B";
            PyBuffer_Release(&view);
            throw py::value_error("Buffer dtype mismatch, expected 'double' but got '" + got + "'");
        }
        if (view.ndim != 2) {
            const int nd = view.ndim;
            PyBuffer_Release(&view);
            throw py::value_error("Buffer has wrong number of dimensions (expected 2, got " +
                                  std::to_string(nd) + ")");
        }
    }
    ~Beam() { PyBuffer_Release(&view); }
    py::ssize_t rows() const { return view.shape[0]; }
    py::ssize_t cols() const { return view.shape[1]; }
    const double* data() const { return static_cast<const double*>(view.buf); }
};

py::object track(py::object self, py::object beam0, py::object start_pos, py::object end_pos,
                 py::object nturn0_arg, py::object nturn1_arg, py::object npara) {
    Corvane& c = corvane_of(self);
    CppCorvane& lat = c.current();
    Beam beam(beam0);
    const int start = to_int32(start_pos);
    const int end = to_int32(end_pos);
    const int nturn0 = to_int32(nturn0_arg);
    const int nturn1 = to_int32(nturn1_arg);

    const int max_threads = omp_get_max_threads();
    int threads = max_threads;
    if (!npara.is_none()) {
        py::object builtins = state().builtins;
        threads =
            to_int32(builtins.attr("min")(py::int_(max_threads), builtins.attr("max")(npara, py::int_(1))));
    }

    // Positions count from the end when negative: -1 is the last position ("END"), -length-1 is 0.
    const auto length = static_cast<long long>(lat.length);
    auto check_position = [&](long long position0, const char* arg_name) -> unsigned {
        if (-length - 1 <= position0 && position0 <= -1)
            return static_cast<unsigned>(position0 + length + 1);
        if (0 <= position0 && position0 <= length)
            return static_cast<unsigned>(position0);
        throw py::value_error(std::string(arg_name) + " should be int between [" +
                              std::to_string(-length - 1) + "," + std::to_string(length) + "], but " +
                              std::to_string(position0) + " is given!  ");
    };
    const unsigned nbegin = check_position(start, "start_pos");
    const unsigned nend = check_position(end, "end_pos");
    if (nturn1 < nturn0)
        throw py::value_error("nturn0 should be no more than nturn1!");
    if (nturn0 < 1 || nturn0 > MAX_TURNS)
        throw py::value_error("nturn0 should be int between [1," + std::to_string(MAX_TURNS) + "], but " +
                              std::to_string(nturn0) + " is given!  ");
    if (nturn1 < 1 || nturn1 > MAX_TURNS)
        throw py::value_error("nturn1 should be int between [1," + std::to_string(MAX_TURNS) + "], but " +
                              std::to_string(nturn1) + " is given!  ");

    const py::ssize_t num_particles = beam.rows();
    const py::ssize_t num_col = beam.cols();
    if (num_col != 7 && num_col != 9)
        throw py::value_error("Shape of beam0 should be (N,7) or (N,9)!");
    py::array_t<double> beam1({num_particles, py::ssize_t{9}});
    double* out = beam1.mutable_data();
    for (py::ssize_t i = 0; i < num_particles; ++i) {
        double* row = out + 9 * i;
        const double* in = beam.data() + num_col * i;
        for (int j = 0; j < 9; ++j)
            row[j] = j < num_col ? in[j] : 0.0;
    }
    lat.check_track_range(nbegin, nend, static_cast<unsigned>(nturn0), static_cast<unsigned>(nturn1));

    if (num_particles > 0) {
        std::exception_ptr first_error;
        std::atomic<bool> failed{false};
        {
            py::gil_scoped_release unlocked;
            const CppCorvane& ring = lat;
#pragma omp parallel for num_threads(threads) schedule(static)
            for (py::ssize_t i = 0; i < num_particles; ++i) {
                if (failed.load(std::memory_order_relaxed))
                    continue;
                try {
                    ring.track_particle_turns(out + 9 * i, nbegin, nend, static_cast<unsigned>(nturn0),
                                              static_cast<unsigned>(nturn1));
                } catch (...) {
#pragma omp critical(zolvex_track_error)
                    {
                        if (!first_error)
                            first_error = std::current_exception();
                    }
                    failed.store(true, std::memory_order_relaxed);
                }
            }
        }
        if (first_error)
            std::rethrow_exception(first_error);
    }
    return beam1;
}

} // namespace

void register_tracking_methods(py::class_<Corvane>& cls) {
    cls.def(
        "track", &track, py::arg("beam0"), py::arg("start_pos") = 0, py::arg("end_pos") = -1,
        py::arg("nturn0") = 1, py::arg("nturn1") = 1, py::arg("npara") = py::none(),
        "track(self, /, beam0, start_pos=0, end_pos=-1, nturn0=1, nturn1=1, npara=None)\n--\n\n"
        "Track a beam from position `start_pos` in turn `nturn0` to `end_pos` in turn `nturn1`.\n\n"
        "Parameters\n----------\n"
        "beam0 : numpy.ndarray of float64, shape (N, 7) or (N, 9), C-contiguous\n"
        "    Particle rows x, px, y, py, z, dp, loss[, lossturn, losspos]; not modified.\n"
        "start_pos, end_pos : int\n    Positions of the line; negative values count from the end (-1 is "
        "END).\n"
        "nturn0, nturn1 : int\n    First and last turn, 1 <= nturn0 <= nturn1 <= 1000000.\n"
        "npara : int or None\n    Thread count (None: the OpenMP maximum; limited to 1 ... that maximum).\n\n"
        "Returns\n-------\nnumpy.ndarray, shape (N, 9)\n"
        "    The beam after tracking: survivors have loss 0, lossturn nturn1 + 1 and losspos -1; lost\n"
        "    particles loss 1 with the turn and position of the loss.");
}

} // namespace zolvex::python
