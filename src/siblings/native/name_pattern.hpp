#pragma once
/// Regular expressions over element names, as the indexing language (`lattice["Q.*"]`) and the
/// command language (`$Q.*$` in VAR and CHROM) use them: a pattern selects the names it matches in
/// full.
///
/// The engine compiles the pattern into a Thompson NFA and runs it as a set of states over the name
/// (a Pike VM without captures): every name costs at most (program size) x (name length) steps, with
/// no backtracking and no recursion over the name, so a long name or an adversarial pattern such as
/// `(a+)+` can neither exhaust the stack nor take exponential time. Compiling recurses only over the
/// pattern's nesting, which is bounded.
///
/// Syntax (the common subset of Python's `re` and ECMAScript, on Unicode code points of UTF-8 text):
/// literals; `.` (any character but a line feed); classes `[abc]`, `[a-z]`, `[^...]` with the
/// escapes below; groups `(...)`, `(?:...)`, `(?P<name>...)`; alternation `|`; quantifiers `*`, `+`,
/// `?`, `{m}`, `{m,}`, `{m,n}`, `{,n}`, each optionally lazy (`*?`, which matches the same names in
/// full); anchors `^`, `$`, `\A`, `\Z`; escapes `\d \D \w \W \s \S` (\w counts every non-ASCII
/// character as a letter), `\t \n \r \f \v \a \0`, `\xhh`, `\uhhhh`, `\Uhhhhhhhh` and any escaped
/// punctuation. Back-references, look-around, word boundaries, possessive quantifiers and inline
/// flags are refused with a `PatternError` that says so, as are malformed patterns.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zolvex::siblings {

/// A pattern that cannot be compiled; the message says why and where.
class PatternError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class NamePattern {
public:
    /// Deepest nesting of groups in a pattern.
    static constexpr int MAX_NESTING = 100;
    /// Largest compiled program (instructions); counted repetitions are expanded into it.
    static constexpr std::size_t MAX_PROGRAM = 100000;

    /// Compiles `pattern` (UTF-8); throws PatternError.
    explicit NamePattern(std::string_view pattern);

    /// True when the pattern matches the whole of `name` (UTF-8; invalid bytes count as characters
    /// of their own).
    bool full_match(std::string_view name) const;

    /// Number of instructions of the compiled program.
    std::size_t program_size() const { return program_.size(); }

private:
    enum class Op { Class, Split, Jump, AssertBegin, AssertEnd, Match };
    struct Inst {
        Op op;
        int x = 0;  ///< Class: index into classes_; Split/Jump: first target
        int y = 0;  ///< Split: second target
    };
    struct CharClass {
        std::vector<std::pair<char32_t, char32_t>> ranges;
        bool negated = false;
        bool contains(char32_t c) const;
    };

    std::vector<Inst> program_;
    std::vector<CharClass> classes_;

    friend class PatternCompiler;
};

/// Code points of UTF-8 text; a byte that does not start a valid sequence is taken as its own value.
std::u32string decode_utf8(std::string_view text);

} // namespace zolvex::siblings
