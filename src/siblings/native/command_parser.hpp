#pragma once
/// Recursive-descent parser of the command language, bound to one native lattice.
///
/// Grammar (keywords case-insensitive; `;` ends a statement, the last expression statement of a text
/// may omit it):
///
///     text       := { statement }
///     statement  := ';'
///                 | VAR ',' NAME '=' target { ',' (LOWER|UPPER|STEP) '=' constant } ';'
///                 | VAR ',' ref ':=' expr ';'
///                 | CONSTRAINT ',' EXPR ':=' expr ';'
///                 | OPTIMIZE ',' EXPR ':=' expr { ',' (MINIMIZE | MAXIMIZE | WEIGHT '=' constant) } ';'
///                 | CHROM ',' chrom_item ',' chrom_item ';'
///                 | expr [';']
///     chrom_item := (AIM_DQX | AIM_DQY) '=' expr | KNOB '=' (name | regex)
///     target     := ref | regex '[' integer ']' '.' field
///     ref        := name '[' integer ']' '.' field
///     expr       := term { ('+'|'-') term }
///     term       := unary { ('*'|'/') unary }
///     unary      := ('-'|'+') unary | power
///     power      := primary [ '^' unary ]
///     primary    := number | '(' expr ')' | function '(' expr { ',' expr } ')' | ref | name
///
/// A `ref` names the k-th occurrence (0-based) of an element and one of its fields: an element
/// parameter (KWD), the optics column at that position's exit (TWS) or a location field (LOC). A bare
/// `name` is a whole-line result (GLB; the driving-term results 35-60 also in lower case), an
/// off-momentum driving-term name with its momentum suffix ("H21000@p01") or another named
/// expression of the lattice. A `constant` is an expression without names.
///
/// Each call of `parse` is one transaction: the statements are built into temporaries and committed
/// to the lattice's five tables only when the whole token list has parsed; a ParseError leaves the
/// tables exactly as they were. Parsing evaluates only expression statements (reading the lattice);
/// it never writes an element parameter, and dependent variables are not evaluated here.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/corvane.hpp"
#include "siblings/native/command_error.hpp"
#include "siblings/native/command_lexer.hpp"

namespace zolvex::siblings {

/// Element name -> its positions in the line, in increasing order.
using ElementIndex = std::unordered_map<std::string, std::vector<std::uint64_t>>;

/// Name of the named expression that holds the aim of the horizontal / vertical chromaticity knob.
/// The knob table does not own its aim; keeping it in the `expressions` table makes the lattice own
/// and release it.
inline constexpr const char* AIM_DQX_NAME = "AIM_DQX";
inline constexpr const char* AIM_DQY_NAME = "AIM_DQY";

/// Longest regular expression accepted (characters between the dollar signs).
inline constexpr std::size_t MAX_REGEX_LENGTH = 256;
/// Deepest nesting of parentheses, function calls, signs and powers in one expression.
inline constexpr int MAX_NESTING = 200;

class CommandParser {
public:
    explicit CommandParser(ElementIndex index);
    CommandParser(const CommandParser&) = delete;
    CommandParser& operator=(const CommandParser&) = delete;

    /// Ties the parser to `lattice`: later statements create, replace and evaluate nodes in its tables
    /// only. Throws ParseError (kind Value) for a null lattice or when a position of the element index
    /// does not hold an element of that name in the lattice; the binding is then unchanged.
    void bind_lattice(CppCorvane* lattice);
    /// Forgets the lattice. The owner of a lattice calls it before destroying a lattice that a parser
    /// may outlive (a Python parser object can stay alive after its lattice is gone); an unbound parser
    /// refuses every statement that needs a lattice instead of reaching freed storage.
    void unbind() noexcept { lattice_ = nullptr; }
    CppCorvane* lattice() const noexcept { return lattice_; }
    const ElementIndex& element_index() const noexcept { return index_; }

    /// Parses tokens[pos ...] (up to the first TOK_END token or the end of the list) and commits the
    /// statements. Returns the values of the expression statements in order; on success `pos` is the
    /// index after the last token read. Throws ParseError and leaves the tables and `pos` unchanged.
    std::vector<double> parse(const std::vector<Token>& tokens, std::size_t& pos);
    /// tokenize + parse.
    std::vector<double> parse_text(std::string_view text);

private:
    ElementIndex index_;
    CppCorvane* lattice_ = nullptr;
};

} // namespace zolvex::siblings
