/*
 * Turns command text into a token list in one pass, using a Cursor that tracks the line and the
 * character column. Each round of the loop first skips blanks and '#' comments, then reads one
 * number, word, $regex$, ':=' or single punctuation character. Anything else becomes a TOK_INVALID
 * token that swallows one whole UTF-8 character, so the loop always advances and the list ends
 * with exactly one TOK_END. Words are classified by word_kind against keyword_spellings, which
 * token_kind_names also reuses.
 */
#include "siblings/native/command_lexer.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace zolvex::siblings {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_alpha(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_alnum(char c) {
    return is_alpha(c) || is_digit(c);
}
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}
/// A UTF-8 continuation byte (10xxxxxx): not the start of a character.
bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

/// Walks the text keeping the line and the column (in characters) of the read position.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}
    bool done() const { return pos_ >= text_.size(); }
    char peek(std::size_t ahead = 0) const {
        return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
    }
    std::size_t pos() const { return pos_; }
    int line() const { return line_; }
    int column() const { return column_; }
    void advance() {
        if (done())
            return;
        const char c = text_[pos_++];
        // Only lead bytes count toward the column, so a two-byte character such as 'é' advances
        // the column by one while pos_ moves by two; a newline restarts the column at 1.
        if (c == '\n') {
            ++line_;
            column_ = 1;
        } else if (!is_continuation(c)) {
            ++column_;
        }
    }
    /// One whole character: the lead byte and its UTF-8 continuation bytes.
    void advance_character() {
        advance();
        // The continuation bytes bypass advance() on purpose: they never change the line or the
        // column.
        while (!done() && is_continuation(text_[pos_]))
            ++pos_;
    }
    std::string_view slice(std::size_t from) const { return text_.substr(from, pos_ - from); }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    int line_ = 1;
    int column_ = 1;
};

/// Digits [ '.' digits ] [ ('e'|'E') ['+'|'-'] digits ], or '.' digits [exponent]. An 'e' without
/// exponent digits is not part of the number.
void scan_number(Cursor& cur) {
    // Example: "1.e3" is read whole; "1e" stops before the 'e', leaving "e" to be read as an
    // identifier; "1.2.3" reads "1.2", and the next token starts at ".3".
    while (is_digit(cur.peek()))
        cur.advance();
    if (cur.peek() == '.') {
        cur.advance();
        while (is_digit(cur.peek()))
            cur.advance();
    }
    if (cur.peek() == 'e' || cur.peek() == 'E') {
        // The exponent is taken only when a digit follows the 'e' or its sign. Peeking ahead first
        // means nothing is consumed on failure, so "2e+" reads as the number "2".
        std::size_t digits_at = 1;
        if (cur.peek(1) == '+' || cur.peek(1) == '-')
            digits_at = 2;
        if (is_digit(cur.peek(digits_at))) {
            for (std::size_t i = 0; i < digits_at; ++i)
                cur.advance();
            while (is_digit(cur.peek()))
                cur.advance();
        }
    }
}

} // namespace

const std::vector<std::pair<std::string, int>>& keyword_spellings() {
    static const std::vector<std::pair<std::string, int>> spellings{
        {"VAR", TOK_VAR},           {"CONSTRAINT", TOK_CONSTRAINT},
        {"OPTIMIZE", TOK_OPTIMIZE}, {"CHROM", TOK_CHROM},
        {"NAME", TOK_NAME},         {"LOWER", TOK_LOWER},
        {"UPPER", TOK_UPPER},       {"STEP", TOK_STEP},
        {"EXPR", TOK_EXPR},         {"MINIMIZE", TOK_MINIMIZE},
        {"MAXIMIZE", TOK_MAXIMIZE}, {"WEIGHT", TOK_WEIGHT},
        {"AIM_DQX", TOK_AIM_DQX},   {"AIM_DQY", TOK_AIM_DQY},
        {"KNOB", TOK_KNOB},         {"ABS", TOK_ABS},
        {"SQRT", TOK_SQRT},         {"EXP", TOK_EXP},
        {"LOG", TOK_LOG},           {"SIN", TOK_SIN},
        {"COS", TOK_COS},           {"TAN", TOK_TAN},
        {"ASIN", TOK_ASIN},         {"ACOS", TOK_ACOS},
        {"ATAN", TOK_ATAN},         {"MIN", TOK_MIN},
        {"MAX", TOK_MAX},           {"POW", TOK_POW},
        {"DIM", TOK_DIM},
    };
    return spellings;
}

const std::vector<std::pair<std::string, int>>& token_kind_names() {
    // Built once on first use: the punctuation and literal kinds, followed by every keyword
    // spelling, which keyword_spellings already lists in code order.
    static const std::vector<std::pair<std::string, int>> names = [] {
        std::vector<std::pair<std::string, int>> v{
            {"END", TOK_END},
            {"SEMICOLON", TOK_SEMICOLON},
            {"COMMA", TOK_COMMA},
            {"LPAREN", TOK_LPAREN},
            {"RPAREN", TOK_RPAREN},
            {"LBRACKET", TOK_LBRACKET},
            {"RBRACKET", TOK_RBRACKET},
            {"DOT", TOK_DOT},
            {"ASSIGN", TOK_ASSIGN},
            {"DEFINE", TOK_DEFINE},
            {"PLUS", TOK_PLUS},
            {"MINUS", TOK_MINUS},
            {"STAR", TOK_STAR},
            {"SLASH", TOK_SLASH},
            {"CARET", TOK_CARET},
            {"REGEX", TOK_REGEX},
            {"INVALID", TOK_INVALID},
            {"NUMBER", TOK_NUMBER},
            {"IDENTIFIER", TOK_IDENTIFIER},
        };
        for (const auto& kw : keyword_spellings())
            v.push_back(kw);
        return v;
    }();
    return names;
}

int word_kind(std::string_view word) {
    // Longest keyword is 10 characters; anything longer is a plain identifier.
    if (word.size() > 10)
        return TOK_IDENTIFIER;
    // Upper-casing makes keywords case-insensitive: "var", "Var" and "VAR" all give TOK_VAR. The
    // search is a linear scan of the spellings.
    std::string up(word);
    for (char& c : up)
        c = upper(c);
    for (const auto& [spelling, kind] : keyword_spellings())
        if (spelling == up)
            return kind;
    return TOK_IDENTIFIER;
}

std::vector<Token> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    Cursor cur(text);
    // The token's text is everything the cursor has passed since `from`, so emit must run after
    // the token has been consumed; line and column are captured before consuming.
    auto emit = [&](int kind, std::size_t from, int line, int column, double value = 0.0) {
        tokens.push_back(Token{kind, std::string(cur.slice(from)), value, line, column});
    };

    while (true) {
        // Blanks and comments.
        while (!cur.done()) {
            if (is_space(cur.peek())) {
                cur.advance();
            } else if (cur.peek() == '#') {
                while (!cur.done() && cur.peek() != '\n')
                    cur.advance();
            } else {
                break;
            }
        }
        // The place is taken after all blanks and comments have been skipped, so the final TOK_END
        // token carries the place of the text's very end.
        const int line = cur.line(), column = cur.column();
        const std::size_t from = cur.pos();
        if (cur.done()) {
            tokens.push_back(Token{TOK_END, "", 0.0, line, column});
            return tokens;
        }
        const char c = cur.peek();

        if (is_digit(c) || (c == '.' && is_digit(cur.peek(1)))) {
            scan_number(cur);
            const std::string spelling(cur.slice(from));
            // errno is cleared first because strtod sets it only on a range error. An underflowing
            // literal such as "1e-400" also reports ERANGE but is not infinite, so it stays a
            // number with strtod's underflow result.
            errno = 0;
            char* end = nullptr;
            const double v = std::strtod(spelling.c_str(), &end);
            // A number too large for a double is unreadable text, not infinity.
            if (errno == ERANGE && std::isinf(v))
                emit(TOK_INVALID, from, line, column);
            else
                emit(TOK_NUMBER, from, line, column, v);
            continue;
        }
        if (is_alpha(c)) {
            while (is_alnum(cur.peek()))
                cur.advance();
            int kind = word_kind(cur.slice(from));
            // A keyword followed by '@' becomes an identifier too: "MIN@p1" is one TOK_IDENTIFIER
            // token, not the function MIN.
            if (cur.peek() == '@') {
                // Momentum suffix of an off-momentum result name: part of the identifier.
                cur.advance();
                while (is_alnum(cur.peek()))
                    cur.advance();
                kind = TOK_IDENTIFIER;
            }
            emit(kind, from, line, column);
            continue;
        }
        if (c == '$') {
            cur.advance();
            // The scan stops at a line break, which is left for the blank skipper. So "$abc"
            // followed by a newline yields a TOK_INVALID token "$abc", and the next line lexes
            // normally.
            while (!cur.done() && cur.peek() != '$' && cur.peek() != '\n')
                cur.advance();
            if (cur.peek() == '$') {
                cur.advance();
                emit(TOK_REGEX, from, line, column);
            } else {
                emit(TOK_INVALID, from, line, column); // unterminated regular expression
            }
            continue;
        }
        // This is checked before the punctuation switch, where a lone ':' has no case and becomes
        // TOK_INVALID.
        if (c == ':' && cur.peek(1) == '=') {
            cur.advance();
            cur.advance();
            emit(TOK_DEFINE, from, line, column);
            continue;
        }
        int kind = TOK_INVALID;
        switch (c) {
        case ';':
            kind = TOK_SEMICOLON;
            break;
        case ',':
            kind = TOK_COMMA;
            break;
        case '(':
            kind = TOK_LPAREN;
            break;
        case ')':
            kind = TOK_RPAREN;
            break;
        case '[':
            kind = TOK_LBRACKET;
            break;
        case ']':
            kind = TOK_RBRACKET;
            break;
        case '.':
            kind = TOK_DOT;
            break;
        case '=':
            kind = TOK_ASSIGN;
            break;
        case '+':
            kind = TOK_PLUS;
            break;
        case '-':
            kind = TOK_MINUS;
            break;
        case '*':
            kind = TOK_STAR;
            break;
        case '/':
            kind = TOK_SLASH;
            break;
        case '^':
            kind = TOK_CARET;
            break;
        default:
            break;
        }
        // advance_character makes an unknown multi-byte character one TOK_INVALID token instead of
        // one token per byte; for known punctuation it is a plain one-byte advance.
        cur.advance_character();
        emit(kind, from, line, column);
    }
}

} // namespace zolvex::siblings
