// Analysis methods of Corvane that run on the current worker with the interpreter lock held.
#include <pybind11/pybind11.h>

#include "corvane_object.hpp"

namespace zolvex::python {

namespace {

/// Full recalculation: optics and whole-ring results (driving terms when the status asks for them),
/// high-order chromaticity when enabled, every named expression, constraint and objective evaluated
/// (values cached in their nodes), and the on-momentum optics propagated again.
void calc(py::object self) {
    CppCorvane& lat = corvane_of(self).current();
    lat.calculate();
    if (lat.stat.second_order_chrom || lat.stat.third_order_chrom)
        lat.compute_high_order_chromaticity(lat.stat.dp);
    for (const std::string& id : lat.expressions.id_names) {
        const auto found = lat.expressions.entries.find(id);
        if (found != lat.expressions.entries.end() && found->second != nullptr)
            found->second->evaluate();
    }
    for (std::size_t k = 0; k < lat.constraints.count && k < lat.constraints.exprs.size(); ++k)
        if (lat.constraints.exprs[k])
            lat.constraints.exprs[k]->evaluate();
    for (std::size_t k = 0; k < lat.optima.count && k < lat.optima.exprs.size(); ++k)
        if (lat.optima.exprs[k])
            lat.optima.exprs[k]->evaluate();
    lat.twiss();
}

} // namespace

void register_analysis_methods(py::class_<Corvane>& cls) {
    cls.def("calc", &calc,
            "calc(self, /)\n--\n\n"
            "Recalculate the lattice: optics, whole-ring results and (when the status asks for them)\n"
            "driving terms and high-order chromaticity; then evaluate every named expression, constraint\n"
            "and objective, and propagate the on-momentum optics again. The results are read by indexing.");
}

} // namespace zolvex::python
