// Random command texts against a bound parser: every text either parses or raises ParseError (never
// another exception, never a crash), and a refused text leaves the tables exactly as they were.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "parser_fixtures.hpp"

using namespace zolvex;
using namespace zolvex::siblings;
using zolvex::testing::BoundLattice;
using zolvex::testing::describe_tables;
using zolvex::testing::make_bound_ring;

namespace {

const std::vector<std::string> VOCABULARY = {
    "VAR",      "CONSTRAINT", "OPTIMIZE", "CHROM",   "NAME",     "LOWER",      "UPPER",    "STEP",  "EXPR",
    "MINIMIZE", "MAXIMIZE",   "WEIGHT",   "AIM_DQX", "AIM_DQY",  "KNOB",       "ABS",      "SQRT",  "LOG",
    "MIN",      "MAX",        "POW",      "DIM",     "TTQ1",     "TTQ8",       "CCXS1",    "CCYS1", "START",
    "END",      "D",          "Qx",       "h11001",  "dnux_dJx", "H21000@p01", "h10010@0", "x@y",   "nosuch",
    "$TTQ.*$",  "$CC.S1$",    "$[$",      "$.*$",    "$(a*)*b$", "k1",         "k2",       "l",     "betax",
    "R11",      "s",          "Wx1",      "0",       "1",        "7",          "2.5",      "1e-3",  "1e999",
    ".5",       ",",          ";",        ";",       "(",        ")",          "(",        ")",     "[",
    "]",        ".",          "=",        ":=",      ":",        "+",          "-",        "*",     "/",
    "^",        "#",          "?",        "\n",      "$",        "@",          "\xc3\xa9",
};

/// Statements that parse, to be mutated into near-misses.
const std::vector<std::string> SEEDS = {
    "VAR,NAME=$TTQ[1-8]$[0].k1, LOWER=-3, UPPER=3,STEP=1e-6;",
    "VAR,TTQ8[0].l:=2/TTQ7[0].k2;",
    "CONSTRAINT,EXPR:= DIM(ABS(END[0].betax-4.7428944),1e-2)/4+DIM(ABS(END[0].betay-3.0217133),1e-2)/4;",
    "OPTIMIZE,EXPR:=2e-0*(DIM(dnux_dJx,1e4 )+DIM(-5000,dnux_dJx ));",
    "CHROM,AIM_DQX=1.0,KNOB=CCXS1;",
    "CHROM,AIM_DQY=1.65,KNOB=$CC.S1$;",
    "h11001;h00111;dnux_dJx;dnuy_dJy;START[0].betax",
    "CONSTRAINT,EXPR:=DIM(ABS(END[0].R11+END[0].R22),2)+DIM(ABS(END[0].R33+END[0].R44),2 );",
};

/// Parses `text`; on a ParseError the tables must be unchanged. Any other exception fails the test.
void check(BoundLattice& b, const std::string& text, int& parsed, int& refused) {
    // The snapshot is taken before parsing, so a refused text that committed even part of a
    // statement shows up as a difference in the tables afterwards.
    const std::string before = describe_tables(*b.lat, true, false);
    try {
        b.parser->parse_text(text);
        ++parsed;
    } catch (const ParseError& e) {
        ++refused;
        // A failed ASSERT inside this void helper only returns from check, so each caller tests
        // HasFatalFailure after the call to stop its loop.
        ASSERT_EQ(describe_tables(*b.lat, true, false), before)
            << "refused text changed the tables: " << text;
        ASSERT_FALSE(std::string(e.what()).empty());
    } catch (const std::exception& e) {
        // Only std::exception is caught here; anything else escapes check and googletest reports
        // it as a failure of the whole test.
        FAIL() << "unexpected exception " << e.what() << " for: " << text;
    }
}

TEST(ParserFuzz, RandomTokenStrings) {
    BoundLattice b = make_bound_ring();
    // A fixed seed makes every run produce the same 4000 texts, so a failing text reported in the
    // message can be reproduced.
    std::mt19937 rng(20240611);
    int parsed = 0, refused = 0;
    for (int iter = 0; iter < 4000; ++iter) {
        // Each text has 1 to 30 vocabulary pieces, and a space follows a piece about one time in
        // three, so neighbours often fuse: "k1" then "7" becomes "k17", a different token.
        const int n = 1 + static_cast<int>(rng() % 30);
        std::string text;
        for (int i = 0; i < n; ++i) {
            text += VOCABULARY[rng() % VOCABULARY.size()];
            if (rng() % 3 == 0)
                text += ' ';
        }
        check(b, text, parsed, refused);
        // Stops at the first fatal failure, so one broken text does not bury the log under
        // thousands of repeats.
        if (HasFatalFailure())
            return;
    }
    // Both counts must be positive, so the generator really reaches the success path as well as
    // the error path.
    EXPECT_GT(refused, 0);
    EXPECT_GT(parsed, 0); // some random strings are valid expression lists (numbers, names)
}

TEST(ParserFuzz, MutatedStatements) {
    BoundLattice b = make_bound_ring();
    std::mt19937 rng(7);
    int parsed = 0, refused = 0;
    for (int iter = 0; iter < 4000; ++iter) {
        // The token list comes from a valid statement and ends in the END token; popping it keeps
        // the random edits away from that token.
        std::vector<Token> tokens = tokenize(SEEDS[rng() % SEEDS.size()]);
        tokens.pop_back(); // the END token
        // One to three edits are made, and the loop stops early once erasures have emptied the
        // list.
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits && !tokens.empty(); ++e) {
            const std::size_t at = rng() % tokens.size();
            switch (rng() % 3) {
            case 0:
                // The edit is chosen evenly among erasing the token at `at`, inserting a
                // vocabulary token before it, and overwriting it.
                tokens.erase(tokens.begin() + static_cast<long>(at));
                break;
            case 1:
                tokens.insert(tokens.begin() + static_cast<long>(at),
                              tokenize(VOCABULARY[rng() % VOCABULARY.size()])[0]);
                break;
            default:
                tokens[at] = tokenize(VOCABULARY[rng() % VOCABULARY.size()])[0];
                break;
            }
        }
        std::string text;
        // Joining with spaces keeps most tokens apart when parse_text tokenizes the text again, so
        // the text stays close to the edited list.
        for (const Token& t : tokens)
            text += t.text + " ";
        check(b, text, parsed, refused);
        if (HasFatalFailure())
            return;
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(parsed, 0);
    // Everything that was committed still evaluates (dependent variables write into the lattice copies).
    for (AST* e : b.lat->constraints.exprs)
        e->evaluate();
    for (AST* e : b.lat->optima.exprs)
        e->evaluate();
    for (auto& [name, v] : b.lat->variables.vars)
        v->evaluate();
    for (auto& [name, v] : b.lat->variables.covars)
        v->evaluate();
    for (auto& [name, v] : b.lat->expressions.entries)
        v->evaluate();
}

TEST(ParserFuzz, RandomBytes) {
    BoundLattice b = make_bound_ring();
    std::mt19937 rng(99);
    int parsed = 0, refused = 0;
    for (int iter = 0; iter < 2000; ++iter) {
        // Each text is 1 to 40 bytes long and may hold any byte value, embedded zeros included;
        // only refusals are required, since random bytes seldom parse.
        std::string text(1 + rng() % 40, '\0');
        for (char& c : text)
            c = static_cast<char>(rng() % 256);
        check(b, text, parsed, refused);
        if (HasFatalFailure())
            return;
    }
    EXPECT_GT(refused, 0);
}

} // namespace

namespace {

TEST(ParserFuzz, TokenListsMadeElsewhere) {
    // History entries can be built by hand: odd kinds, spellings and values are refused cleanly.
    BoundLattice b = make_bound_ring();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // These lists skip tokenize entirely: an empty regex, a negative index, a NaN index, the
    // unknown kind 999, an invalid token and an empty identifier must all raise ParseError.
    const std::vector<std::vector<Token>> lists = {
        {{TOK_VAR, "VAR"},
         {TOK_COMMA, ","},
         {TOK_NAME, "NAME"},
         {TOK_ASSIGN, "="},
         {TOK_REGEX, ""},
         {TOK_LBRACKET, "["},
         {TOK_NUMBER, "0"},
         {TOK_RBRACKET, "]"},
         {TOK_DOT, "."},
         {TOK_IDENTIFIER, "k1"}},
        {{TOK_IDENTIFIER, "TTQ1"},
         {TOK_LBRACKET, "["},
         {TOK_NUMBER, "-1", -1.0},
         {TOK_RBRACKET, "]"},
         {TOK_DOT, "."},
         {TOK_IDENTIFIER, "l"}},
        {{TOK_IDENTIFIER, "TTQ1"},
         {TOK_LBRACKET, "["},
         {TOK_NUMBER, "nan", nan},
         {TOK_RBRACKET, "]"},
         {TOK_DOT, "."},
         {TOK_IDENTIFIER, "l"}},
        {{999, "odd"}},
        {{TOK_INVALID, ""}},
        {{TOK_IDENTIFIER, ""}},
        {{TOK_NUMBER, "1", 1.0}, {TOK_END, ""}, {TOK_PLUS, "+"}}, // parses: stops at the END token
    };
    for (std::size_t i = 0; i < lists.size(); ++i) {
        SCOPED_TRACE("list " + std::to_string(i));
        // pos is read and advanced by parse; each list starts at 0.
        std::size_t pos = 0;
        if (i + 1 == lists.size()) {
            // The last list parses only the number 1 and stops at the END token, so the result is
            // {1.0} and pos is 2, with the trailing "+" left unread.
            EXPECT_EQ(b.parser->parse(lists[i], pos), std::vector<double>{1.0});
            EXPECT_EQ(pos, 2u);
        } else {
            EXPECT_THROW(b.parser->parse(lists[i], pos), ParseError);
        }
    }
}

} // namespace
