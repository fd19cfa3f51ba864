// The command-language lexer: token kinds, spellings, values and places.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "siblings/native/command_lexer.hpp"

using namespace zolvex::siblings;

namespace {

// One token as the lexer should report it, with 1-based line and column.
struct Expected {
    int kind;
    std::string text;
    int line;
    int column;
};

struct LexCase {
    const char* label;
    std::string input;
    std::vector<Expected> tokens; // without the final END token
};

std::ostream& operator<<(std::ostream& os, const LexCase& c) {
    return os << c.label;
}

class LexerCases : public ::testing::TestWithParam<LexCase> {};

TEST_P(LexerCases, KindsTextsAndPlaces) {
    const LexCase& c = GetParam();
    const std::vector<Token> tokens = tokenize(c.input);
    // Every token list ends in exactly one END token, so it holds one more entry than the expected
    // list, even for empty input.
    ASSERT_EQ(tokens.size(), c.tokens.size() + 1) << c.input;
    for (std::size_t i = 0; i < c.tokens.size(); ++i) {
        SCOPED_TRACE("token " + std::to_string(i) + " of " + c.input);
        EXPECT_EQ(tokens[i].kind, c.tokens[i].kind);
        EXPECT_EQ(tokens[i].text, c.tokens[i].text);
        EXPECT_EQ(tokens[i].line, c.tokens[i].line);
        EXPECT_EQ(tokens[i].column, c.tokens[i].column);
    }
    EXPECT_EQ(tokens.back().kind, TOK_END);
    EXPECT_EQ(tokens.back().text, "");
}

// Keywords match in any case but keep their spelling as written; a $...$ pattern is one REGEX
// token, and an unclosed one becomes INVALID and stops at the line end; an @ suffix stays part of
// the identifier; # hides the rest of its line, keywords and ; included; a tab takes one column;
// '1e' with no exponent digits splits into a number and an identifier; ? and : alone are INVALID
// while := is DEFINE; a two-byte character takes one column; a number too large for a double is
// INVALID.
INSTANTIATE_TEST_SUITE_P(
    Lexer, LexerCases,
    ::testing::Values(
        LexCase{"var_statement",
                "VAR,NAME=$TTQ[1-8]$[0].k1, LOWER=-3",
                {{TOK_VAR, "VAR", 1, 1},
                 {TOK_COMMA, ",", 1, 4},
                 {TOK_NAME, "NAME", 1, 5},
                 {TOK_ASSIGN, "=", 1, 9},
                 {TOK_REGEX, "$TTQ[1-8]$", 1, 10},
                 {TOK_LBRACKET, "[", 1, 20},
                 {TOK_NUMBER, "0", 1, 21},
                 {TOK_RBRACKET, "]", 1, 22},
                 {TOK_DOT, ".", 1, 23},
                 {TOK_IDENTIFIER, "k1", 1, 24},
                 {TOK_COMMA, ",", 1, 26},
                 {TOK_LOWER, "LOWER", 1, 28},
                 {TOK_ASSIGN, "=", 1, 33},
                 {TOK_MINUS, "-", 1, 34},
                 {TOK_NUMBER, "3", 1, 35}}},
        LexCase{"keywords_any_case_words_kept",
                "optimize Expr:=dim(Min_dp)",
                {{TOK_OPTIMIZE, "optimize", 1, 1},
                 {TOK_EXPR, "Expr", 1, 10},
                 {TOK_DEFINE, ":=", 1, 14},
                 {TOK_DIM, "dim", 1, 16},
                 {TOK_LPAREN, "(", 1, 19},
                 {TOK_IDENTIFIER, "Min_dp", 1, 20},
                 {TOK_RPAREN, ")", 1, 26}}},
        LexCase{"momentum_suffix_is_part_of_the_name",
                "H21000@p01+h11001@m005*VAR@0",
                {{TOK_IDENTIFIER, "H21000@p01", 1, 1},
                 {TOK_PLUS, "+", 1, 11},
                 {TOK_IDENTIFIER, "h11001@m005", 1, 12},
                 {TOK_STAR, "*", 1, 23},
                 {TOK_IDENTIFIER, "VAR@0", 1, 24}}},
        LexCase{"comments_and_lines",
                "a;# comment ; VAR\n  b^2 #x\n\tc",
                {{TOK_IDENTIFIER, "a", 1, 1},
                 {TOK_SEMICOLON, ";", 1, 2},
                 {TOK_IDENTIFIER, "b", 2, 3},
                 {TOK_CARET, "^", 2, 4},
                 {TOK_NUMBER, "2", 2, 5},
                 {TOK_IDENTIFIER, "c", 3, 2}}},
        LexCase{"number_forms",
                "1e-6 .5 2e-0 3. 1e x1 7E+2",
                {{TOK_NUMBER, "1e-6", 1, 1},
                 {TOK_NUMBER, ".5", 1, 6},
                 {TOK_NUMBER, "2e-0", 1, 9},
                 {TOK_NUMBER, "3.", 1, 14},
                 {TOK_NUMBER, "1", 1, 17},
                 {TOK_IDENTIFIER, "e", 1, 18},
                 {TOK_IDENTIFIER, "x1", 1, 20},
                 {TOK_NUMBER, "7E+2", 1, 23}}},
        LexCase{"invalid_text_becomes_tokens",
                "a ? b : c $open",
                {{TOK_IDENTIFIER, "a", 1, 1},
                 {TOK_INVALID, "?", 1, 3},
                 {TOK_IDENTIFIER, "b", 1, 5},
                 {TOK_INVALID, ":", 1, 7},
                 {TOK_IDENTIFIER, "c", 1, 9},
                 {TOK_INVALID, "$open", 1, 11}}},
        LexCase{"regex_stops_at_line_end",
                "$ab\ncd$",
                {{TOK_INVALID, "$ab", 1, 1}, {TOK_IDENTIFIER, "cd", 2, 1}, {TOK_INVALID, "$", 2, 3}}},
        LexCase{
            "columns_count_characters_not_bytes",
            "\xc3\xa9\xc3\xa9 x",
            {{TOK_INVALID, "\xc3\xa9", 1, 1}, {TOK_INVALID, "\xc3\xa9", 1, 2}, {TOK_IDENTIFIER, "x", 1, 4}}},
        LexCase{"huge_number_is_unreadable", "1e999", {{TOK_INVALID, "1e999", 1, 1}}},
        LexCase{"empty_text", "", {}}),
    [](const auto& info) { return std::string(info.param.label); });

// value holds the parsed double, compared with exact equality; '2e-0' gives 2.0 and '.5' gives
// 0.5.
TEST(Lexer, NumberValues) {
    const std::vector<Token> t = tokenize("1e-6 .5 2e-0 4.7428944 1e4");
    const double expected[] = {1e-6, 0.5, 2.0, 4.7428944, 1e4};
    ASSERT_EQ(t.size(), 6u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(t[i].kind, TOK_NUMBER);
        EXPECT_EQ(t[i].value, expected[i]) << t[i].text;
    }
}

TEST(Lexer, EndTokenSitsAfterTheLastCharacter) {
    const std::vector<Token> t = tokenize("ab\n cd  ");
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[2].kind, TOK_END);
    EXPECT_EQ(t[2].line, 2);
    EXPECT_EQ(t[2].column, 6);
}

// Each keyword maps to its kind both as listed and in lower case.
TEST(Lexer, EveryKeywordInEveryCase) {
    for (const auto& [spelling, kind] : keyword_spellings()) {
        std::string lower = spelling;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(word_kind(spelling), kind) << spelling;
        EXPECT_EQ(word_kind(lower), kind) << lower;
        // A longer word that begins with a keyword is a plain identifier, so keywords match whole
        // words only.
        EXPECT_EQ(word_kind(spelling + "_X"), TOK_IDENTIFIER) << spelling;
    }
}

TEST(Lexer, KindNamesAreUniqueAndNumberIdentifierCodesFixed) {
    std::set<int> codes;
    std::set<std::string> names;
    for (const auto& [name, code] : token_kind_names()) {
        // No two kinds share a code or a name in the table token_kind_names returns.
        EXPECT_TRUE(codes.insert(code).second) << name;
        EXPECT_TRUE(names.insert(name).second) << name;
    }
    // The engine's own expression nodes use 20 for a number and 22 for an identifier.
    EXPECT_EQ(TOK_NUMBER, 20);
    EXPECT_EQ(TOK_IDENTIFIER, 22);
}

// All 256 byte values, twice over, must tokenize without throwing.
TEST(Lexer, ArbitraryBytesNeverFail) {
    // Every byte value, including NUL and lone UTF-8 continuation bytes.
    std::string all;
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    const std::vector<Token> t = tokenize(all + all);
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back().kind, TOK_END);
    // Only the last token may be END: stray bytes never end the stream early.
    for (std::size_t i = 0; i + 1 < t.size(); ++i)
        EXPECT_NE(t[i].kind, TOK_END);
}

} // namespace
