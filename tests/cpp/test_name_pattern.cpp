// Name patterns: full-match semantics of the supported syntax (the values are those of Python's
// re.fullmatch), refusals with their reasons, and a cost that stays linear for long names and
// adversarial patterns.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "siblings/native/name_pattern.hpp"

namespace zolvex::siblings {
namespace {

// One parameter row: a pattern, a name, and the expected result, where a match must cover the
// whole name rather than a prefix or suffix.
struct MatchCase {
    const char* pattern;
    const char* name;
    bool matches;
};

class NamePatternMatch : public ::testing::TestWithParam<MatchCase> {};

// The pattern is built anew for each row, and both strings go into the failure message so the
// failing row can be found.
TEST_P(NamePatternMatch, AgreesWithFullMatch) {
    const MatchCase& c = GetParam();
    EXPECT_EQ(NamePattern(c.pattern).full_match(c.name), c.matches) << c.pattern << " vs " << c.name;
}

// Cases such as a{x}, a{ and a{1,x} show that a brace which does not form a valid count is a
// literal, while a{,2} reads as zero to two.
INSTANTIATE_TEST_SUITE_P(
    Syntax, NamePatternMatch,
    ::testing::Values(
        // literals and the full-match rule
        MatchCase{"QF", "QF", true}, MatchCase{"QF", "QF1", false}, MatchCase{"QF", "AQF", false},
        MatchCase{"", "", true}, MatchCase{"", "Q", false},
        // dot, classes, escapes
        MatchCase{"Q.", "QF", true}, MatchCase{"Q.", "Q", false}, MatchCase{"Q.", "Q\n", false},
        MatchCase{"Q[FD]1", "QD1", true}, MatchCase{"Q[FD]1", "QX1", false},
        MatchCase{"[^FD]+", "XYZ", true}, MatchCase{"[^FD]+", "XFZ", false},
        MatchCase{"TTQ[1-8]", "TTQ8", true}, MatchCase{"TTQ[1-8]", "TTQ9", false},
        MatchCase{"[]a]+", "a]a", true}, MatchCase{"[a-]+", "-a-", true}, MatchCase{"[\\]x]", "]", true},
        MatchCase{"\\d+", "123", true}, MatchCase{"\\d+", "12a", false}, MatchCase{"\\w+", "Q_1", true},
        MatchCase{"\\W", "-", true}, MatchCase{"\\s", " ", true}, MatchCase{"\\S+", "a b", false},
        MatchCase{"[\\d_]+", "1_2", true}, MatchCase{"a\\.b", "a.b", true}, MatchCase{"a\\.b", "axb", false},
        MatchCase{"\\x41\\u00e9", "A\xc3\xa9", true}, MatchCase{"\\t", "\t", true},
        // non-ASCII characters are one character each
        MatchCase{".", "\xc3\xa9", true}, MatchCase{"..", "\xc3\xa9", false}, MatchCase{"\\w", "\xc3\xa9", true},
        // groups, alternation, quantifiers
        MatchCase{"Q(F|D)", "QD", true}, MatchCase{"QF|QD", "QD", true}, MatchCase{"QF|QD", "QFQD", false},
        MatchCase{"(?:ab)+", "ababab", true}, MatchCase{"(?:ab)+", "aba", false},
        MatchCase{"(?P<n>Q)F", "QF", true}, MatchCase{"a|", "", true}, MatchCase{"(a|b)*c", "abbac", true},
        MatchCase{"a?", "", true}, MatchCase{"a*?b", "aab", true}, MatchCase{"a+?", "aaa", true},
        MatchCase{"a{3}", "aaa", true}, MatchCase{"a{3}", "aa", false}, MatchCase{"a{2,}", "aaaaa", true},
        MatchCase{"a{2,3}", "aaaa", false}, MatchCase{"a{,2}", "", true}, MatchCase{"a{,2}", "aaa", false},
        MatchCase{"(ab){2}", "abab", true}, MatchCase{"a{x}", "a{x}", true}, MatchCase{"a{", "a{", true},
        MatchCase{"a{1,x}", "a{1,x}", true}, MatchCase{"}", "}", true}, MatchCase{"]", "]", true},
        // empty loops and anchors
        MatchCase{"(a*)*", "aaa", true}, MatchCase{"(a*)+b", "b", true}, MatchCase{"()*", "", true},
        MatchCase{"^QF$", "QF", true}, MatchCase{"a^b", "ab", false}, MatchCase{"\\AQ\\Z", "Q", true},
        MatchCase{"(a|^)b", "b", true}));

// A pattern the constructor must refuse, and a fragment that the PatternError text must contain.
struct RefusalCase {
    const char* pattern;
    const char* reason;
};

class NamePatternRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(NamePatternRefusal, SaysWhy) {
    try {
        NamePattern p(GetParam().pattern);
        // This line is reached only if the constructor returned; FAIL() records the failure and
        // leaves the test.
        FAIL() << "accepted " << GetParam().pattern;
    } catch (const PatternError& e) {
        // The reason is matched as a substring, so the error text may carry more words than the
        // listed fragment.
        EXPECT_NE(std::string(e.what()).find(GetParam().reason), std::string::npos) << e.what();
    }
}

// The nested too-large case is refused even though each count in it is only 1000.
INSTANTIATE_TEST_SUITE_P(
    Syntax, NamePatternRefusal,
    ::testing::Values(RefusalCase{"(", "missing )"}, RefusalCase{"a)", "unbalanced parenthesis"},
                      RefusalCase{"[a", "unterminated character set"}, RefusalCase{"[z-a]", "bad character range"},
                      RefusalCase{"*a", "nothing to repeat"}, RefusalCase{"a**", "multiple repeat"},
                      RefusalCase{"a{2}{3}", "multiple repeat"}, RefusalCase{"a|*", "nothing to repeat"},
                      RefusalCase{"{2}", "nothing to repeat"}, RefusalCase{"a{3,2}", "min repeat greater"},
                      RefusalCase{"a{70000}", "too large"}, RefusalCase{"(a)\\1", "back-references"},
                      RefusalCase{"a(?=b)", "look-ahead"}, RefusalCase{"(?<=a)b", "look-behind"},
                      RefusalCase{"(?i)a", "inline flags"}, RefusalCase{"\\bQ", "word boundaries"},
                      RefusalCase{"a*+", "possessive"}, RefusalCase{"\\q", "bad escape"},
                      RefusalCase{"\\x4", "incomplete escape"}, RefusalCase{"a\\", "end of pattern"},
                      RefusalCase{"((((a{1000}){1000})))", "too large"}));

// MAX_NESTING levels of parentheses must parse and match, while 100000 levels must throw
// PatternError instead of exhausting the stack.
TEST(NamePattern, NestingIsBoundedInsteadOfRecursingWithoutLimit) {
    const int depth = NamePattern::MAX_NESTING;
    const std::string ok = std::string(depth, '(') + "a" + std::string(depth, ')');
    EXPECT_TRUE(NamePattern(ok).full_match("a"));
    const std::string deep = std::string(100000, '(') + "a" + std::string(100000, ')');
    EXPECT_THROW(NamePattern p(deep), PatternError);
}

TEST(NamePattern, LongNamesAndAdversarialPatternsCostLinearTime) {
    // A name of a million characters: no stack is used per character.
    const std::string long_name(1000000, 'a');
    // a* takes all but the last character and the dot takes the last, so the match succeeds at a
    // million characters.
    EXPECT_TRUE(NamePattern("a*.").full_match(long_name));
    // No b ends the name, so the match must fail after a single pass.
    EXPECT_FALSE(NamePattern("a*b").full_match(long_name));
    // (a+)+b against a^n b-less names takes 2^n steps with backtracking; here it is immediate.
    const auto start = std::chrono::steady_clock::now();
    // For n from 20 to 40 the trailing ! makes every name fail; with backtracking, the last case
    // alone would need about 2^40 steps.
    for (int n = 20; n <= 40; ++n)
        EXPECT_FALSE(NamePattern("(a+)+b").full_match(std::string(static_cast<std::size_t>(n), 'a') + "!"));
    // The alternatives overlap and no c is present, so the name has many ways to split into a and
    // aa; a linear matcher follows them together instead of one by one.
    EXPECT_FALSE(NamePattern("(a|aa)*c").full_match(std::string(5000, 'a')));
    // Two identical alternatives would double the paths per character under backtracking, which
    // over 5000 characters is far beyond the time bound.
    EXPECT_TRUE(NamePattern("(a|a)*").full_match(std::string(5000, 'a')));
    // The one-second bound covers only the checks after the timer starts, not the
    // million-character ones above.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 1.0);
}

TEST(NamePattern, InvalidUtf8BytesAreCharactersOfTheirOwn) {
    // The literal is split because a hex escape takes every following hex digit, and b would
    // otherwise join \xff; the invalid byte must count as one character for a.b to match.
    EXPECT_TRUE(NamePattern("a.b").full_match("a\xff"
                                              "b"));
    // A lead byte followed by an ASCII x: .. matches, so the broken lead byte counts as one
    // character and x as another.
    EXPECT_TRUE(NamePattern("..").full_match("\xc3"
                                             "x"));
}

} // namespace
} // namespace zolvex::siblings
