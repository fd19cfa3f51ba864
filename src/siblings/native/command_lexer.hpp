#pragma once
/// Lexer of the command language: statements ("VAR", "CONSTRAINT", "OPTIMIZE", "CHROM") and
/// expression lists that the parser turns into expression nodes of a lattice's command tables.
///
/// Lexical rules:
/// - keywords and function names are case-insensitive; every other word is kept as written;
/// - a word is [A-Za-z_][A-Za-z0-9_]*, optionally followed by a momentum suffix '@' [A-Za-z0-9_]*
///   ("H21000@p01");
/// - numbers: digits with an optional fraction and exponent ("3", "1e-6", ".5", "2e-0"); the sign is
///   an operator;
/// - "$...$" is a regular expression (no '$' and no line break inside);
/// - '#' starts a comment to the end of the line.
/// The lexer never fails: text it cannot read becomes a token of kind TOK_INVALID, which the parser
/// refuses with its place. The list always ends with one TOK_END token.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zolvex::siblings {

/// Token kind codes. TOK_NUMBER and TOK_IDENTIFIER are the codes that the engine's own expression
/// nodes use (20 and 22).
enum TokenKind : int {
    TOK_END = 0,
    TOK_SEMICOLON = 1,
    TOK_COMMA = 2,
    TOK_LPAREN = 3,
    TOK_RPAREN = 4,
    TOK_LBRACKET = 5,
    TOK_RBRACKET = 6,
    TOK_DOT = 7,
    TOK_ASSIGN = 8, ///< "="
    TOK_DEFINE = 9, ///< ":="
    TOK_PLUS = 10,
    TOK_MINUS = 11,
    TOK_STAR = 12,
    TOK_SLASH = 13,
    TOK_CARET = 14,
    TOK_REGEX = 15,   ///< "$pattern$"; the token text keeps the dollar signs
    TOK_INVALID = 16, ///< text the lexer cannot read (a stray character, an unterminated regex, ...)
    TOK_NUMBER = 20,
    TOK_IDENTIFIER = 22,
    // Statement and option keywords.
    TOK_VAR = 30,
    TOK_CONSTRAINT = 31,
    TOK_OPTIMIZE = 32,
    TOK_CHROM = 33,
    TOK_NAME = 34,
    TOK_LOWER = 35,
    TOK_UPPER = 36,
    TOK_STEP = 37,
    TOK_EXPR = 38,
    TOK_MINIMIZE = 39,
    TOK_MAXIMIZE = 40,
    TOK_WEIGHT = 41,
    TOK_AIM_DQX = 42,
    TOK_AIM_DQY = 43,
    TOK_KNOB = 44,
    // Functions.
    TOK_ABS = 50,
    TOK_SQRT = 51,
    TOK_EXP = 52,
    TOK_LOG = 53,
    TOK_SIN = 54,
    TOK_COS = 55,
    TOK_TAN = 56,
    TOK_ASIN = 57,
    TOK_ACOS = 58,
    TOK_ATAN = 59,
    TOK_MIN = 60,
    TOK_MAX = 61,
    TOK_POW = 62,
    TOK_DIM = 63,
};

/// One token: its kind code, its source spelling, its numeric value (numbers only, else 0) and the
/// place of its first character (1-based line and column, columns counted in characters).
struct Token {
    int kind = TOK_END;
    std::string text;
    double value = 0.0;
    int line = 1;
    int column = 1;

    bool operator==(const Token&) const = default;
};

/// The tokens of `text`, ending with one TOK_END token. Never throws for any input text.
std::vector<Token> tokenize(std::string_view text);

/// Every kind code with its name ("END", "SEMICOLON", ..., "NUMBER", "IDENTIFIER", "VAR", ..., "DIM"),
/// in code order.
const std::vector<std::pair<std::string, int>>& token_kind_names();

/// The keyword and function spellings (upper case) with their kind codes.
const std::vector<std::pair<std::string, int>>& keyword_spellings();

/// Kind code of a word that is a keyword or function name (any case), or TOK_IDENTIFIER.
int word_kind(std::string_view word);

inline bool is_statement_or_option_keyword(int kind) {
    return kind >= TOK_VAR && kind <= TOK_KNOB;
}
inline bool is_function(int kind) {
    return kind >= TOK_ABS && kind <= TOK_DIM;
}
/// A token spelled as a word (identifier, keyword or function name).
inline bool is_word(int kind) {
    return kind == TOK_IDENTIFIER || is_statement_or_option_keyword(kind) || is_function(kind);
}

} // namespace zolvex::siblings
