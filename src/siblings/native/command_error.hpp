#pragma once
/// The one exception of the command parser: what went wrong, of which kind, at which token.
#include <stdexcept>
#include <string>

namespace zolvex::siblings {

/// Syntax: the text does not follow the grammar. Value: well-formed but unusable (an occurrence
/// index beyond the element's occurrences, a bad regular expression, a bound that is not a number).
/// Name: a name that the bound lattice does not know (element, field, result).
enum class ParseErrorKind { Syntax, Value, Name };

/// A refused statement. `what()` is "<detail> at line L, column C" (just the detail when the error
/// has no place in the text, line 0), `detail()` the first part.
class ParseError : public std::runtime_error {
public:
    ParseError(ParseErrorKind kind, std::string detail, std::string token, int line, int column)
        : std::runtime_error(line > 0 ? detail + " at line " + std::to_string(line) + ", column " +
                                            std::to_string(column)
                                      : detail),
          kind_(kind), detail_(std::move(detail)), token_(std::move(token)), line_(line), column_(column) {}

    ParseErrorKind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }
    /// Source text of the offending token ("" at the end of the text).
    const std::string& token() const noexcept { return token_; }
    int line() const noexcept { return line_; }
    int column() const noexcept { return column_; }

private:
    ParseErrorKind kind_;
    std::string detail_;
    std::string token_;
    int line_;
    int column_;
};

} // namespace zolvex::siblings
