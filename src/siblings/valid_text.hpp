#pragma once
/// Text from Python as the native side takes it: UTF-8. A Python str can hold lone surrogates
/// (U+D800 ... U+DFFF on their own, as text decoded with errors="surrogateescape" does, or "\udc80"
/// written out), which have no UTF-8 form; every door of the package that takes text refuses them
/// with the one ValueError of check_text, which says what the text was for and where it fails.
#include <pybind11/pybind11.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace zolvex::siblings {

namespace detail {

/// Index of the first lone surrogate of the str `text` that a file name cannot take either (all of
/// them, or those outside U+DC80 ... U+DCFF, Python's names of the bytes 0x80 ... 0xFF of a file
/// name that is not UTF-8, when `file_name`), or -1.
inline Py_ssize_t first_lone_surrogate(PyObject* text, bool file_name) {
    const Py_ssize_t n = PyUnicode_GetLength(text);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_ReadChar(text, i);
        if (c >= 0xD800 && c <= 0xDFFF && !(file_name && c >= 0xDC80 && c <= 0xDCFF))
            return i;
    }
    return -1;
}

} // namespace detail

/// Longest text that the message of check_text quotes in full.
inline constexpr Py_ssize_t QUOTED_TEXT_LENGTH = 80;

/// Raises ValueError "{what} '...' is not valid text: character {i} is a lone surrogate (U+XXXX),
/// which has no UTF-8 form" when the str `text` holds one (the text is quoted when it is short);
/// `what` names the text ("the element name", "parse: the command text"). Anything but a str passes:
/// the door's own type test refuses it. With `file_name`, the characters U+DC80 ... U+DCFF pass: they
/// are how Python names the bytes of a file name that is not UTF-8 (os.fsencode writes them back).
inline void check_text(pybind11::handle text, std::string_view what, bool file_name = false) {
    PyObject* obj = text.ptr();
    if (!PyUnicode_Check(obj))
        return;
    if (!file_name) {
        // The usual case costs one encoding, which Python keeps with the str for later uses.
        if (PyUnicode_AsUTF8AndSize(obj, nullptr) != nullptr)
            return;
        PyErr_Clear();
    }
    const Py_ssize_t i = detail::first_lone_surrogate(obj, file_name);
    if (i < 0)
        return;
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(PyUnicode_ReadChar(obj, i)));
    std::string message(what);
    if (PyUnicode_GetLength(obj) <= QUOTED_TEXT_LENGTH)
        message += " " + std::string(pybind11::str(pybind11::repr(text)));
    message += " is not valid text: character " + std::to_string(i) + " is a lone surrogate (" + code +
               "), which has no UTF-8 form";
    if (file_name)
        message += " and names no file";
    throw pybind11::value_error(message);
}

/// The UTF-8 bytes of the str `text`, refused by check_text when it has none.
inline std::string text_utf8(pybind11::handle text, std::string_view what) {
    check_text(text, what);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (utf8 == nullptr)
        throw pybind11::error_already_set();
    return std::string(utf8, static_cast<std::size_t>(size));
}

} // namespace zolvex::siblings
