#pragma once
/// The warning of a scan whose result sits at the limit of its search: such a value is a lower bound
/// of the aperture or acceptance, not a measurement of it.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zolvex::python {

/// "0-3, 5, 8-9" for the ascending indices `items`; after `max_ranges` ranges the rest is "...".
inline std::string index_ranges(const std::vector<std::int64_t>& items, std::size_t max_ranges = 12) {
    std::string text;
    std::size_t ranges = 0;
    for (std::size_t i = 0; i < items.size();) {
        std::size_t j = i;
        while (j + 1 < items.size() && items[j + 1] == items[j] + 1)
            ++j;
        if (ranges == max_ranges) {
            text += ", ...";
            break;
        }
        if (ranges > 0)
            text += ", ";
        text += std::to_string(items[i]);
        if (j > i)
            text += "-" + std::to_string(items[j]);
        ++ranges;
        i = j + 1;
    }
    return text;
}

/// Issues `message` as a UserWarning attributed to the caller of the method; a warning turned into
/// an error by the filters propagates as that error.
inline void warn_at_limit(const std::string& message) {
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0)
        throw py::error_already_set();
}

} // namespace zolvex::python
