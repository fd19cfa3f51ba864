// Analysis methods of Corvane that run on the current worker with the interpreter lock held.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>

#include "argument_errors.hpp"
#include "base/interrupt.hpp"
#include "corvane_object.hpp"
#include "native_call.hpp"

namespace zolvex::python {

namespace {

/// Full recalculation: optics and whole-ring results (driving terms when the status asks for them),
/// high-order chromaticity when enabled, every named expression, constraint and objective evaluated
/// (values cached in their nodes), and the on-momentum optics propagated again.
void calc(py::object self) {
    Corvane& c = corvane_of(self);
    ObjectLock lock(c);
    CppCorvane& lat = c.current();
    run_native(lat, AfterStop::ResultsAndOptics, [&] {
        lat.calculate();
        const bool high_order = lat.stat.second_order_chrom || lat.stat.third_order_chrom;
        if (high_order)
            lat.compute_high_order_chromaticity(lat.stat.dp);
        for (const std::string& id : lat.expressions.id_names) {
            const auto found = lat.expressions.entries.find(id);
            if (found != lat.expressions.entries.end() && found->second != nullptr)
                found->second->evaluate();
        }
        evaluate_constraints(lat);
        for (std::size_t k = 0; k < lat.optima.count && k < lat.optima.exprs.size(); ++k)
            if (lat.optima.exprs[k])
                lat.optima.exprs[k]->evaluate();
        // The on-momentum start optics and rows again after the high-order chromaticity's
        // off-momentum ones.
        lat.settle_optics(high_order, true);
    });
    warn_if_no_optics(lat);
}

/// Most momentum values of one off-momentum optics table (each needs a closed orbit and a pass).
constexpr long MAX_OFF_MOMENTUM_POINTS = 100000;

/// Python's float conversion of a number (TypeError for anything that is not one, strings included).
double to_double(py::handle value) {
    const double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred())
        throw py::error_already_set();
    return v;
}

/// A relative momentum deviation must be a finite number above -1: at -1 the particle has no momentum
/// left, and below it the momentum points backwards.
double checked_dp(double dp, const char* arg_name) {
    if (!std::isfinite(dp) || dp <= -1.0)
        raise_format(PyExc_ValueError, "{} should be a finite momentum deviation above -1, but {} is given!",
                     arg_name, py::float_(dp));
    return dp;
}

bool truth(py::handle value) {
    const int t = PyObject_IsTrue(value.ptr());
    if (t < 0)
        throw py::error_already_set();
    return t != 0;
}

/// Closed orbit at the momentum deviation `dp`, from the trial orbit (0, 0, 0, 0, 0, dp): on success
/// every position holds its orbit (CODx ... CODdp) and the cumulative matrix from the line start; a
/// failed search leaves NaN there. Returns the search's code.
int findclosedorbit(py::object self, py::object dp_arg) {
    Corvane& c = corvane_of(self);
    ObjectLock lock(c);
    CppCorvane& lat = c.current();
    double orbit[6] = {0.0, 0.0, 0.0, 0.0, 0.0, checked_dp(to_double(dp_arg), "dp")};
    int code = 0;
    run_native(lat, AfterStop::ResultsAndOptics, [&] { code = lat.findcod(orbit); });
    return code;
}

void highorderchromaticity(py::object self, py::object dp0_arg) {
    Corvane& c = corvane_of(self);
    ObjectLock lock(c);
    CppCorvane& lat = c.current();
    const double step = to_double(dp0_arg);
    run_native(lat, AfterStop::ResultsAndOptics, [&] { lat.compute_high_order_chromaticity(step); });
}

void compute_large_off_momentum_tunes(py::object self) {
    Corvane& c = corvane_of(self);
    ObjectLock lock(c);
    CppCorvane& lat = c.current();
    run_native(lat, AfterStop::ResultsAndOptics,
               [&] { lat.compute_large_off_momentum_tunes(lat.stat.monitor_dp); });
}

void compute_off_momentum_RDTs(py::object self) {
    Corvane& c = corvane_of(self);
    ObjectLock lock(c);
    CppCorvane& lat = c.current();
    run_native(lat, AfterStop::ResultsAndOptics, [&] { lat.compute_off_momentum_RDTs(); });
}

/// Chromaticity correction with the "CHROM" knobs: the target of a plane is the argument, or the
/// knob's AIM expression when the argument is None (0 for a plane without a knob). Without any knob
/// there is nothing to set: the call is refused rather than returning as if it had corrected.
void correctchrom(py::object self, py::object dqx_arg, py::object dqy_arg) {
    Corvane& c = corvane_of(self);
    ObjectLock lock(c);
    CppCorvane& lat = c.current();
    const ChromKnobs& knobs = lat.chrom_knobs;
    if (!knobs.use_x && !knobs.use_y)
        throw py::value_error(
            "correctchrom: no CHROM statement defines a sextupole knob, so nothing can be corrected; "
            "define the knobs first, e.g. parse(\"CHROM,AIM_DQX=1.0,KNOB=SF;CHROM,AIM_DQY=1.0,KNOB=SD;\")");
    // Without optics the chromaticity and the knobs' response read 1e10: no step reaches a target.
    if (lat.line_optics_invalid())
        throw py::value_error(std::string("correctchrom: the line has no optics (") +
                              (lat.start_optics_invalid()
                                   ? "a transfer line without positive start beta functions"
                                   : "a periodic line without periodic optics") +
                              "), so it has no chromaticity to correct; calc() says why");
    const double dqx = knobs.use_x && knobs.knob_x.aim ? knobs.knob_x.aim->evaluate() : 0.0;
    const double dqy = knobs.use_y && knobs.knob_y.aim ? knobs.knob_y.aim->evaluate() : 0.0;
    const double target_x = dqx_arg.is_none() ? dqx : to_double(dqx_arg);
    const double target_y = dqy_arg.is_none() ? dqy : to_double(dqy_arg);
    run_native(lat, AfterStop::ResultsAndOptics, [&] { lat.correct_chromaticity(target_x, target_y); });
}

/// Optics rows at N momentum deviations from dp_range[0] to dp_range[1] (both included), N =
/// ceil((dpmax - dpmin) / dp_step): one TWS row of 44 columns per deviation.
py::tuple compute_off_momentum_twiss(py::object self, py::object dp_range, py::object dp_step_arg,
                                     py::object local_twiss_arg) {
    Corvane& c = corvane_of(self);
    ObjectLock lock(c);
    CppCorvane& lat = c.current();
    if (!dp_range.is_none() && !PyList_Check(dp_range.ptr()))
        raise_argument_type("dp_range", "list", dp_range);
    const double dp_step = to_double(dp_step_arg);
    const bool local_twiss = truth(local_twiss_arg);

    auto range_error = [&]() {
        raise_format(PyExc_ValueError, "dp_range should be list of [dpmin/p,dpmax/p], but {} is given!",
                     py::str(dp_range));
    };
    if (py::len(dp_range) != 2)
        range_error();
    py::object lower = dp_range[py::int_(0)];
    py::object upper = dp_range[py::int_(1)];
    if (!PyFloat_Check(lower.ptr()) || !PyFloat_Check(upper.ptr()))
        range_error();
    const int ordered = PyObject_RichCompareBool(lower.ptr(), upper.ptr(), Py_LT);
    if (ordered < 0)
        throw py::error_already_set();
    if (!ordered)
        range_error();
    if (dp_step == 0.0)
        raise_format(PyExc_ValueError, "dp_step should be non-zero float, but {} is given!", py::float_(dp_step));

    const double dpmin = checked_dp(PyFloat_AS_DOUBLE(lower.ptr()), "dp_range[0]");
    const double dpmax = checked_dp(PyFloat_AS_DOUBLE(upper.ptr()), "dp_range[1]");
    // Python's int(math.ceil(q)): OverflowError for an infinite and ValueError for a NaN quotient.
    py::object total_point = py::int_(state().math.attr("ceil")(py::float_((dpmax - dpmin) / dp_step)));
    if (py::int_(MAX_OFF_MOMENTUM_POINTS) < total_point)
        raise_format(PyExc_ValueError,
                     "dp_step {} gives {} momentum values, more than the {} a table may hold!",
                     py::float_(dp_step), total_point, MAX_OFF_MOMENTUM_POINTS);
    py::object np = state().np;
    py::object dp_lst = np.attr("linspace")(dpmin, dpmax, total_point, py::arg("endpoint") = true);
    py::object twiss_mat =
        np.attr("zeros")(py::make_tuple(total_point, TWS_COUNT), py::arg("dtype") = state().builtins.attr("float"));

    auto dps = py::cast<py::array_t<double, py::array::c_style>>(dp_lst);
    auto rows = py::cast<py::array_t<double, py::array::c_style>>(twiss_mat);
    const py::ssize_t n = dps.size();
    if (rows.ndim() != 2 || rows.shape(0) != n || rows.shape(1) != TWS_COUNT)
        throw std::runtime_error("compute_off_momentum_twiss: unexpected shape of the optics table");
    const double* dp = dps.data();
    double* out = rows.mutable_data();
    run_native(lat, AfterStop::ResultsAndOptics, [&] {
        for (py::ssize_t i = 0; i < n; ++i) {
            interrupt::check();
            lat.compute_off_momentum_optics(out + TWS_COUNT * i, dp[i], local_twiss);
        }
    });
    return py::make_tuple(dp_lst, twiss_mat);
}

} // namespace

void register_analysis_methods(py::class_<Corvane>& cls) {
    cls.def("calc", &calc,
            "calc(self, /)\n--\n\n"
            "Recalculate the lattice: optics, whole-ring results and (when the status asks for them)\n"
            "driving terms and high-order chromaticity; then evaluate every named expression, constraint\n"
            "and objective, and propagate the on-momentum optics again. Returns None: the results are\n"
            "read by indexing (lattice[\"Qx\"], lattice[:, \"betax\"]).");
    cls.def("findclosedorbit", &findclosedorbit, py::arg("dp"),
            "findclosedorbit(self, /, dp)\n--\n\n"
            "Search the closed orbit at the relative momentum deviation `dp` and return the result code:\n"
            "0 found (always for a transfer line, which takes the trajectory that starts on axis), -1 not\n"
            "found within 40 Newton steps, -2 or -3 the search met numbers that are not finite. On success\n"
            "every position holds its orbit, read as lattice[:, \"CODx\"] ... (CODx, CODy in m; CODpx,\n"
            "CODpy in rad; CODz in m; CODdp relative) and the cumulative transfer matrix R11 ... R66 from\n"
            "the line start; after a failure they read NaN.");
    cls.def("highorderchromaticity", &highorderchromaticity, py::arg("dp0") = 1e-4,
            "highorderchromaticity(self, /, dp0=0.0001)\n--\n\n"
            "Fit the tunes at momentum deviations spaced by `dp0` around dp0 of the status. Returns None;\n"
            "the results are read by indexing: dQx, dQy, d2Qx ... d4Qy (the Taylor coefficients of the\n"
            "tunes Q(delta) in delta - dp0, unitless), the momentum derivatives of the optics detax,\n"
            "dbetax, ... and the W functions Wx, Wy at chrom_refpt. The optics rows are left off momentum.\n"
            "A point without closed orbit or stable optics makes the results it enters read 1e10.");
    cls.def("compute_large_off_momentum_tunes", &compute_large_off_momentum_tunes,
            "compute_large_off_momentum_tunes(self, /)\n--\n\n"
            "Tunes at -monitor_dp and +monitor_dp of the status. Returns None; the tunes (unitless, in\n"
            "units of 2 pi) are read as lattice[\"low_Qx\"], [\"low_Qy\"], [\"high_Qx\"], [\"high_Qy\"].");
    cls.def("compute_off_momentum_RDTs", &compute_off_momentum_RDTs,
            "compute_off_momentum_RDTs(self, /)\n--\n\n"
            "Driving terms at dp0 and dp0 -/+ off_rdts_observer of the status. Returns None; the moduli\n"
            "(in powers of m, as the whole-ring H... results) are stored as the named values\n"
            "H10010@... ... H00400@... of the expression language, read in lattice[\"ID\"].");
    cls.def("correctchrom", &correctchrom, py::arg("dQx") = py::none(), py::arg("dQy") = py::none(),
            "correctchrom(self, /, dQx=None, dQy=None)\n--\n\n"
            "Set the knob sextupoles of the CHROM statements (k2 in 1/m^3) so that the chromaticities\n"
            "reach dQx, dQy (None: the knob's AIM value; 0 for a plane without a knob), in one linear\n"
            "step from the present optics. Returns None; run calc() to see the corrected chromaticity\n"
            "(lattice[-1, \"chromx\"]). ValueError when no CHROM statement defines a knob, or when the line\n"
            "has no optics.");
    cls.def("compute_off_momentum_twiss", &compute_off_momentum_twiss, py::arg("dp_range"),
            py::arg("dp_step") = 1e-4, py::arg("local_twiss") = true,
            "compute_off_momentum_twiss(self, /, dp_range, dp_step=0.0001, local_twiss=True)\n--\n\n"
            "Optics at N momentum deviations from dp_range[0] to dp_range[1] inclusive, evenly spaced,\n"
            "N = ceil((dpmax - dpmin) / dp_step).\n\n"
            "Parameters\n----------\n"
            "dp_range : list of two floats [dpmin, dpmax], dpmin < dpmax\n"
            "dp_step : float, non-zero\n"
            "local_twiss : bool\n    True: whole tunes from the phase advance along the line; False: the\n"
            "    fractional tunes of the one-turn matrix.\n\n"
            "Returns\n-------\n(dp_lst, twiss_mat) : numpy arrays of shapes (N,) and (N, 44)\n"
            "    The deviations and one optics row per deviation (columns in TWS order).");
    def_argument_errors(cls, "calc", {{}, 0});
    def_argument_errors(cls, "findclosedorbit", {{"dp"}, 1});
    def_argument_errors(cls, "highorderchromaticity", {{"dp0"}, 0});
    def_argument_errors(cls, "compute_large_off_momentum_tunes", {{}, 0});
    def_argument_errors(cls, "compute_off_momentum_RDTs", {{}, 0});
    def_argument_errors(cls, "correctchrom", {{"dQx", "dQy"}, 0});
    def_argument_errors(cls, "compute_off_momentum_twiss", {{"dp_range", "dp_step", "local_twiss"}, 1});
}

} // namespace zolvex::python
