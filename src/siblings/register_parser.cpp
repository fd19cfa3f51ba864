// Tokens, the tokenizer and the command parser of the sibling layer. The Python `Parser`
// (zolvex.core.parser.parser) derives from CommandParser; the lattice module binds it to a native
// lattice with `py::cast<CommandParser&>(parser).bind_lattice(lattice)`, which Python code cannot reach.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <string>

#include "register_siblings.hpp"
#include "siblings/native/command_parser.hpp"
#include "siblings/valid_text.hpp"

namespace py = pybind11;

namespace zolvex::siblings {

namespace {

// Binds the command language to Python: Token, tokenize, the TOKEN_KINDS and KEYWORDS tables, and
// CommandParser, converting Python objects to native ones at each entry point. The CommandParser
// constructor builds its element index here. Names must be str and positions a list or tuple of
// int (bool excluded); a negative int, or one above the unsigned 64-bit range, raises ValueError.
// _parse_tokens copies a clamped slice of the Python token list into native tokens, parses it from
// its start, and returns the values with the read position rebased onto the whole list. tokenize
// never raises, and a local translator maps ParseError to SyntaxError, NameError or ValueError.
ElementIndex element_index_from(py::handle obj) {
    if (!py::isinstance<py::dict>(obj))
        throw py::type_error("Parser takes a dict element name -> list of positions, not " +
                             std::string(py::str(py::type::handle_of(obj).attr("__name__"))));
    ElementIndex index;
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(obj)) {
        if (!py::isinstance<py::str>(key))
            throw py::type_error("element names in the index must be str");
        const std::string name = text_utf8(key, "the element name");
        if (!py::isinstance<py::list>(value) && !py::isinstance<py::tuple>(value))
            throw py::type_error("the positions of element '" + name + "' must be a list of int");
        std::vector<std::uint64_t> positions;
        for (py::handle p : value) {
            if (PyBool_Check(p.ptr()) || !PyLong_Check(p.ptr()))
                throw py::type_error("the positions of element '" + name + "' must be int");
            const unsigned long long v = PyLong_AsUnsignedLongLong(p.ptr());
            if (PyErr_Occurred()) {
                PyErr_Clear();
                throw py::value_error("a position of element '" + name + "' is negative or too large");
            }
            positions.push_back(v);
        }
        index.emplace(name, std::move(positions));
    }
    return index;
}

/// tokens[start ... count) as native tokens; every item must be a Token.
std::vector<Token> native_tokens(py::handle tokens, py::ssize_t start, py::ssize_t count) {
    // Only a real list is accepted here; a tuple of tokens raises TypeError.
    if (!py::isinstance<py::list>(tokens))
        throw py::type_error("Lexer.tokens must be a list of Token, not " +
                             std::string(py::str(py::type::handle_of(tokens).attr("__name__"))));
    const auto list = py::reinterpret_borrow<py::list>(tokens);
    const py::ssize_t n = static_cast<py::ssize_t>(list.size());
    // Both bounds are clamped into the list, so no slice is out of range. With n = 5, start -2 and
    // count 9 give 0 ... 5; start 4 and count 2 give 4 ... 4, which is empty.
    const py::ssize_t from = std::clamp<py::ssize_t>(start, 0, n);
    const py::ssize_t to = std::clamp<py::ssize_t>(count, from, n);
    std::vector<Token> out;
    out.reserve(static_cast<std::size_t>(to - from));
    for (py::ssize_t i = from; i < to; ++i) {
        py::handle item = list[static_cast<std::size_t>(i)];
        // Each item is tested before the cast, so a wrong item raises TypeError naming its index
        // rather than a cast error.
        if (!py::isinstance<Token>(item))
            throw py::type_error("Lexer.tokens[" + std::to_string(i) + "] is not a Token");
        out.push_back(item.cast<const Token&>());
    }
    return out;
}

} // namespace

void register_parser(py::module_& m) {
    // Being local, this translator handles only exceptions raised by functions of this module.
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p)
                std::rethrow_exception(p);
        } catch (const ParseError& e) {
            // A Syntax kind becomes SyntaxError, a Name kind NameError, and every other kind
            // ValueError. Exceptions that are not ParseError are not caught here and pass on to
            // the other translators.
            PyObject* type = e.kind() == ParseErrorKind::Syntax ? PyExc_SyntaxError
                             : e.kind() == ParseErrorKind::Name ? PyExc_NameError
                                                                : PyExc_ValueError;
            PyErr_SetString(type, e.what());
        }
    });

    py::class_<Token>(m, "Token", "One token of the command language: kind code, source text, value, place.")
        .def(py::init([](int kind, std::string text, double value, int line, int column) {
                 return Token{kind, std::move(text), value, line, column};
             }),
             py::arg("kind"), py::arg("text"), py::arg("value") = 0.0, py::arg("line") = 1,
             py::arg("column") = 1)
        .def_readonly("kind", &Token::kind, "Kind code (see TOKEN_KINDS).")
        .def_readonly("text", &Token::text, "Source spelling.")
        .def_readonly("value", &Token::value, "Numeric value of a number token, else 0.0.")
        .def_readonly("line", &Token::line, "1-based line of the first character.")
        .def_readonly("column", &Token::column, "1-based column (in characters) of the first character.")
        .def("__eq__", [](const Token& a, const Token& b) { return a == b; })
        .def("__hash__",
             [](const Token& t) {
                 // The hash is taken over all five fields through a Python tuple, so it follows
                 // the Python hashing of the float value and the text.
                 return py::hash(py::make_tuple(t.kind, t.text, t.value, t.line, t.column));
             })
        .def("__repr__", [](const Token& t) {
            // The text is shown through Python's repr, so quotes and control characters appear
            // escaped. The value is left out.
            return "Token(" + std::to_string(t.kind) + ", " + std::string(py::repr(py::str(t.text))) +
                   ", line " + std::to_string(t.line) + ", column " + std::to_string(t.column) + ")";
        });

    m.def(
        "tokenize",
        [](py::handle code) {
            py::list out;
            // Any non-str input, bytes included, takes this path.
            if (!py::isinstance<py::str>(code)) {
                // Not text: one invalid token naming the type, which the parser refuses at its place.
                const std::string what =
                    "<" + std::string(py::str(py::type::handle_of(code).attr("__name__"))) + ">";
                out.append(Token{TOK_INVALID, what, 0.0, 1, 1});
                out.append(Token{TOK_END, "", 0.0, 1, 1});
                return out;
            }
            Py_ssize_t size = 0;
            // The UTF-8 buffer belongs to the str object. It is copied below with its explicit
            // size, so embedded NUL characters are kept.
            const char* utf8 = PyUnicode_AsUTF8AndSize(code.ptr(), &size);
            if (utf8 == nullptr) {
                // Lone surrogates have no UTF-8 form: one invalid token, refused at its place.
                PyErr_Clear();
                out.append(Token{TOK_INVALID, "<text that is not valid UTF-8>", 0.0, 1, 1});
                out.append(Token{TOK_END, "", 0.0, 1, 1});
                return out;
            }
            // Native tokens are moved into the Python list one by one; the END token from tokenize
            // comes last.
            for (Token& t : tokenize(std::string(utf8, static_cast<std::size_t>(size))))
                out.append(std::move(t));
            return out;
        },
        py::arg("code"), "The tokens of the command text `code`, ending with an END token. Never raises.");

    py::dict kinds, keywords;
    for (const auto& [name, code] : token_kind_names())
        kinds[py::str(name)] = code;
    for (const auto& [spelling, code] : keyword_spellings())
        keywords[py::str(spelling)] = code;
    m.attr("TOKEN_KINDS") = kinds;
    m.attr("KEYWORDS") = keywords;

    py::class_<CommandParser>(m, "CommandParser",
                              "Native command parser bound to one lattice by the lattice module.")
        .def(py::init([](py::handle elems_index) {
                 // The index is converted before the parser exists, so a bad dict raises and no
                 // parser is built.
                 return std::make_unique<CommandParser>(element_index_from(elems_index));
             }),
             py::arg("elems_index"))
        .def_property_readonly(
            "bound", [](const CommandParser& p) { return p.lattice() != nullptr; },
            "True once the lattice module has bound the parser to a native lattice.")
        .def(
            "_parse_tokens",
            [](CommandParser& p, py::handle tokens, py::ssize_t start, py::ssize_t count) {
                // The native vector starts at the clamped start, so parse position 0 stands for
                // index `from` of the Python list.
                const std::vector<Token> native = native_tokens(tokens, start, count);
                std::size_t pos = 0;
                // parse advances pos past the tokens it consumed.
                std::vector<double> values = p.parse(native, pos);
                const auto n = static_cast<py::ssize_t>(py::len(tokens));
                // The same clamp as in native_tokens rebases the position: start 3 with 4 tokens
                // consumed returns 7.
                const py::ssize_t from = std::clamp<py::ssize_t>(start, 0, n);
                return py::make_tuple(py::cast(values), from + static_cast<py::ssize_t>(pos));
            },
            py::arg("tokens"), py::arg("start"), py::arg("count"),
            "Parse tokens[start:count]; returns (values of the expression statements, next read position).");
}

} // namespace zolvex::siblings
