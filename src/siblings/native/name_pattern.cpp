// Compiling a name pattern into a Thompson NFA and matching it in full without backtracking (see
// name_pattern.hpp for the syntax).
#include "siblings/native/name_pattern.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

namespace zolvex::siblings {

// Decodes UTF-8 into code points, one per well-formed sequence; the lead byte picks the length and
// each continuation byte adds six bits. For example, C3 A9 gives 0x03, then (0x03 << 6) | 0x29 =
// 0xE9. A byte that does not start a complete sequence is kept as its own value, so no input is
// rejected.
std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    // Each byte yields at most one code point, so the byte count is an upper bound on the output
    // size.
    out.reserve(text.size());
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        int len = 0;
        char32_t cp = 0;
        if (b0 < 0x80) {
            len = 1;
            cp = b0;
        } else if ((b0 & 0xE0) == 0xC0) {
            len = 2;
            cp = b0 & 0x1F;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3;
            cp = b0 & 0x0F;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4;
            cp = b0 & 0x07;
        }
        // A length of 0 means a continuation byte or a byte 0xF8 or above in lead position; the
        // bound check keeps a sequence cut short by the end of the text from reading past it.
        bool valid = len > 0 && i + static_cast<std::size_t>(len) <= n;
        for (int k = 1; valid && k < len; ++k) {
            const auto b = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((b & 0xC0) != 0x80)
                valid = false;
            else
                cp = (cp << 6) | (b & 0x3F);
        }
        // Pattern and name both pass through this decoder, so an invalid byte in each becomes the
        // same code point (0x80 to 0xFF) and can still match literally.
        if (!valid) {
            out.push_back(b0);
            ++i;
        } else {
            out.push_back(cp);
            i += static_cast<std::size_t>(len);
        }
    }
    return out;
}

// Checks every range in turn, so ranges may overlap or repeat; a negated class flips the answer
// instead of storing the complement.
bool NamePattern::CharClass::contains(char32_t c) const {
    bool in = false;
    for (const auto& [lo, hi] : ranges)
        if (c >= lo && c <= hi) {
            in = true;
            break;
        }
    return in != negated;
}

namespace {

/// Syntax tree of a pattern.
struct Node {
    // Begin and End are anchors that consume nothing; Concat with no parts is how an empty branch
    // or group is represented.
    enum Kind { Empty, Class, Concat, Alternation, Repeat, Begin, End } kind = Empty;
    int cls = -1;                              ///< Class: index of its character class
    std::vector<std::unique_ptr<Node>> parts;  ///< Concat, Alternation; Repeat: one part
    int min = 0, max = -1;                     ///< Repeat: counts, max -1 unbounded
};

using Ranges = std::vector<std::pair<char32_t, char32_t>>;

const Ranges DIGITS = {{U'0', U'9'}};
// Every code point from 0x80 up counts as a word character, including bytes that the decoder
// passed through from invalid UTF-8.
const Ranges WORD = {{U'0', U'9'}, {U'A', U'Z'}, {U'_', U'_'}, {U'a', U'z'}, {0x80, 0x10FFFF}};
// Tab through carriage return covers tab, newline, vertical tab, form feed and carriage return;
// the list stays sorted, which complement requires.
const Ranges SPACE = {{U'\t', U'\r'}, {U' ', U' '}, {0x85, 0x85}, {0xA0, 0xA0}, {0x2000, 0x200A},
                      {0x2028, 0x2029}, {0x3000, 0x3000}};

/// The complement of sorted, non-overlapping ranges over all code points.
Ranges complement(const Ranges& r) {
    Ranges out;
    // Walks the sorted ranges and emits each gap before them. For example, DIGITS gives {0, 0x2F}
    // and {0x3A, 0x10FFFF}.
    char32_t next = 0;
    for (const auto& [lo, hi] : r) {
        if (lo > next)
            out.emplace_back(next, lo - 1);
        next = hi + 1;
    }
    // When the last range ends at 0x10FFFF, as WORD does, next becomes 0x110000 and no tail range
    // is added.
    if (next <= 0x10FFFF)
        out.emplace_back(next, 0x10FFFF);
    return out;
}

bool is_ascii_letter(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

// Returns -1 for anything that is not a hexadecimal digit; the caller turns that into an
// incomplete-escape error.
int hex_value(char32_t c) {
    if (c >= U'0' && c <= U'9')
        return static_cast<int>(c - U'0');
    if (c >= U'a' && c <= U'f')
        return static_cast<int>(c - U'a') + 10;
    if (c >= U'A' && c <= U'F')
        return static_cast<int>(c - U'A') + 10;
    return -1;
}

} // namespace

/// Recursive-descent parser of the pattern (recursion bounded by the group nesting) and the compiler
/// of its tree into the program.
class PatternCompiler {
public:
    // The pattern is decoded first, so i_ and every position in an error message count code
    // points, not bytes.
    PatternCompiler(NamePattern& target, std::string_view text) : out_(target), p_(decode_utf8(text)) {}

    // Parsing stops only at the end or at a ')' that no group claims, because alternation consumes
    // every '|'. A leftover character is therefore a stray close parenthesis. Match is appended
    // last, so the pc + 1 after any Class always exists.
    void run() {
        std::unique_ptr<Node> tree = alternation(0);
        if (i_ < p_.size())
            fail("unbalanced parenthesis");
        emit(*tree, 0);
        add({NamePattern::Op::Match});
    }

private:
    NamePattern& out_;
    std::u32string p_;
    std::size_t i_ = 0;

    // Reports i_ as it stands; callers that looked ahead reset i_ first so the position points at
    // the offending token.
    [[noreturn]] void fail(const std::string& why) const {
        throw PatternError(why + " at position " + std::to_string(i_));
    }
    bool at_end() const { return i_ >= p_.size(); }
    // Has no bounds check; every caller tests at_end first or relies on the loop in concatenation
    // having done so.
    char32_t peek() const { return p_[i_]; }

    // Sorts the ranges without merging them; the returned index is what Class instructions store
    // in x, and it stays valid because classes are only appended.
    int add_class(Ranges ranges, bool negated) {
        std::sort(ranges.begin(), ranges.end());
        out_.classes_.push_back({std::move(ranges), negated});
        return static_cast<int>(out_.classes_.size() - 1);
    }
    std::unique_ptr<Node> class_node(Ranges ranges, bool negated = false) {
        auto n = std::make_unique<Node>();
        n->kind = Node::Class;
        n->cls = add_class(std::move(ranges), negated);
        return n;
    }

    // ------------------------------------------------------------------ parsing

    std::unique_ptr<Node> alternation(int depth) {
        // Without a '|' the single concatenation is returned unwrapped. Otherwise each branch
        // becomes a part, and empty branches are allowed: "a|" matches "a" or the empty name.
        auto first = concatenation(depth);
        if (at_end() || peek() != U'|')
            return first;
        auto alt = std::make_unique<Node>();
        alt->kind = Node::Alternation;
        alt->parts.push_back(std::move(first));
        while (!at_end() && peek() == U'|') {
            ++i_;
            alt->parts.push_back(concatenation(depth));
        }
        return alt;
    }

    std::unique_ptr<Node> concatenation(int depth) {
        auto seq = std::make_unique<Node>();
        seq->kind = Node::Concat;
        // Stops at '|' or ')' without consuming them, leaving them to alternation and group, so
        // "()" yields an empty Concat.
        while (!at_end() && peek() != U'|' && peek() != U')') {
            auto atom_node = atom(depth);
            // Quantifiers: one per atom (a second one is refused, as "multiple repeat").
            int min = 0, max = 0;
            // A quantifier on an anchor is refused, but a group holding only an anchor is a Concat
            // and passes.
            if (quantifier(min, max)) {
                if (atom_node->kind == Node::Begin || atom_node->kind == Node::End)
                    fail("nothing to repeat");
                // A lazy marker is read and dropped: under a full match, lazy and greedy accept
                // the same names.
                if (!at_end() && peek() == U'?')
                    ++i_; // lazy: the same names match in full
                else if (!at_end() && peek() == U'+')
                    fail("possessive quantifiers are not supported");
                int dummy_min = 0, dummy_max = 0;
                const std::size_t here = i_;
                if (quantifier(dummy_min, dummy_max)) {
                    i_ = here;
                    fail("multiple repeat");
                }
                auto rep = std::make_unique<Node>();
                rep->kind = Node::Repeat;
                rep->min = min;
                rep->max = max;
                rep->parts.push_back(std::move(atom_node));
                atom_node = std::move(rep);
            }
            seq->parts.push_back(std::move(atom_node));
        }
        return seq;
    }

    /// Reads a quantifier at the current place (and consumes it): `*`, `+`, `?` or a counted one. A
    /// `{` that does not open a valid count is a literal and is not consumed.
    bool quantifier(int& min, int& max) {
        if (at_end())
            return false;
        const char32_t c = peek();
        if (c == U'*' || c == U'+' || c == U'?') {
            ++i_;
            // '*' gives 0 to unbounded (-1), '+' gives 1 to unbounded, and '?' gives 0 to 1.
            min = c == U'+' ? 1 : 0;
            max = c == U'?' ? 1 : -1;
            return true;
        }
        if (c != U'{')
            return false;
        std::size_t j = i_ + 1;
        // Digits are read from j, not i_, so nothing is consumed until the whole count proves
        // valid. The value saturates at 1000000, so a long digit run cannot overflow before the
        // 65535 check.
        auto number = [&](long& value) {
            const std::size_t start = j;
            value = 0;
            while (j < p_.size() && p_[j] >= U'0' && p_[j] <= U'9') {
                value = std::min<long>(value * 10 + static_cast<long>(p_[j] - U'0'), 1000000L);
                ++j;
            }
            return j > start;
        };
        long lo = 0, hi = -1;
        const bool has_lo = number(lo);
        bool has_hi = false;
        bool comma = false;
        if (j < p_.size() && p_[j] == U',') {
            comma = true;
            ++j;
            has_hi = number(hi);
        }
        // "{}", "{x}" and an unclosed "{3" are literal braces. "{,3}" is accepted as 0 to 3,
        // because number sets lo to 0 even without digits.
        if (j >= p_.size() || p_[j] != U'}' || (!has_lo && !comma))
            return false; // a literal brace
        // "{3}" means exactly 3: hi takes lo.
        if (!comma) {
            hi = lo;
            has_hi = true;
        }
        // number wrote 0 into hi even when no digits followed the comma, so "{2,}" must be reset
        // here to unbounded.
        if (!has_hi)
            hi = -1;
        // "{3,2}" is refused; an unbounded hi of -1 never triggers this check.
        if (hi >= 0 && hi < lo)
            fail("min repeat greater than max repeat");
        if (lo > 65535 || hi > 65535)
            fail("the repeat count is too large");
        // The count is consumed through its '}' only after every check has passed.
        i_ = j + 1;
        min = static_cast<int>(lo);
        max = static_cast<int>(hi);
        return true;
    }

    // The caller guarantees at least one character remains. '.' becomes a negated class holding
    // only newline, and '^' and '$' become anchors.
    std::unique_ptr<Node> atom(int depth) {
        const char32_t c = peek();
        switch (c) {
        case U'(':
            return group(depth);
        case U'[':
            ++i_;
            return char_class();
        case U'.':
            ++i_;
            return class_node({{U'\n', U'\n'}}, true);
        case U'^': {
            ++i_;
            auto n = std::make_unique<Node>();
            n->kind = Node::Begin;
            return n;
        }
        case U'$': {
            ++i_;
            auto n = std::make_unique<Node>();
            n->kind = Node::End;
            return n;
        }
        case U'*':
        case U'+':
        case U'?':
            // fail never returns, so these cases do not fall through into the brace case.
            fail("nothing to repeat");
        case U'{': {
            int min = 0, max = 0;
            const std::size_t here = i_;
            // A valid count with nothing before it, such as "{2}" at the start, is an error; any
            // other '{' is a literal brace.
            if (quantifier(min, max)) {
                i_ = here;
                fail("nothing to repeat");
            }
            ++i_;
            return class_node({{c, c}});
        }
        case U'\\':
            return escape();
        default:
            ++i_;
            return class_node({{c, c}});
        }
    }

    std::unique_ptr<Node> group(int depth) {
        // The depth limit bounds the recursion through alternation, concatenation, atom and group.
        if (depth >= NamePattern::MAX_NESTING)
            fail("groups nested more than " + std::to_string(NamePattern::MAX_NESTING) + " deep");
        ++i_; // '('
        // Groups capture nothing. "(?:...)" and named groups parse like plain parentheses, and a
        // group name is any non-empty text up to '>', which is skipped.
        if (!at_end() && peek() == U'?') {
            ++i_;
            if (at_end())
                fail("unexpected end of pattern");
            const char32_t k = peek();
            if (k == U':') {
                ++i_;
            } else if (k == U'P' || k == U'<') {
                // A named group (?P<name>...) or (?<name>...); look-behind (?<= (?<! is refused.
                if (k == U'P')
                    ++i_;
                // Also catches "(?P=name)" and "(?Px", which lack the '<'.
                if (at_end() || peek() != U'<')
                    fail("unsupported group (?P");
                ++i_;
                if (!at_end() && (peek() == U'=' || peek() == U'!'))
                    fail("look-behind is not supported");
                const std::size_t start = i_;
                while (!at_end() && peek() != U'>')
                    ++i_;
                if (at_end() || i_ == start)
                    fail("bad group name");
                ++i_;
            } else if (k == U'=' || k == U'!') {
                fail("look-ahead is not supported");
            } else {
                fail("inline flags and other (? groups are not supported");
            }
        }
        // Passing depth + 1 is what makes nested groups count toward the limit.
        auto inner = alternation(depth + 1);
        if (at_end() || peek() != U')')
            fail("missing ), unterminated subpattern");
        ++i_;
        // No node is made for the group itself; its inner tree takes its place, so a following
        // quantifier repeats the whole inner tree.
        return inner;
    }

    /// A code point escape shared by classes and the rest (\t \n ... \x \u \U \0); false when `c` is
    /// none of them.
    bool code_escape(char32_t c, char32_t& value) {
        // c has already been consumed; this reads any digits that follow it.
        switch (c) {
        case U't': value = U'\t'; return true;
        case U'n': value = U'\n'; return true;
        case U'r': value = U'\r'; return true;
        case U'f': value = U'\f'; return true;
        case U'v': value = U'\v'; return true;
        case U'a': value = U'\a'; return true;
        // "\0" takes up to two more octal digits, so "\012" gives 1 * 8 + 2 = 10, a newline, and
        // "\0" alone gives 0.
        case U'0': {
            value = 0;
            for (int k = 0; k < 2 && !at_end() && peek() >= U'0' && peek() <= U'7'; ++k, ++i_)
                value = value * 8 + (peek() - U'0');
            return true;
        }
        case U'x':
        case U'u':
        case U'U': {
            // Exactly 2, 4 or 8 hex digits are required. Eight digits fit in char32_t without
            // overflow, and the range check then rejects values beyond Unicode.
            const int digits = c == U'x' ? 2 : c == U'u' ? 4 : 8;
            char32_t v = 0;
            for (int k = 0; k < digits; ++k, ++i_) {
                const int h = at_end() ? -1 : hex_value(peek());
                if (h < 0)
                    fail(std::string("incomplete escape \\") + static_cast<char>(c));
                v = v * 16 + static_cast<char32_t>(h);
            }
            if (v > 0x10FFFF)
                fail("bad escape: code point beyond U+10FFFF");
            value = v;
            return true;
        }
        default:
            return false;
        }
    }

    /// The class of \d \D \w \W \s \S, or false.
    static bool class_escape(char32_t c, Ranges& ranges) {
        switch (c) {
        case U'd': ranges = DIGITS; return true;
        case U'D': ranges = complement(DIGITS); return true;
        case U'w': ranges = WORD; return true;
        case U'W': ranges = complement(WORD); return true;
        case U's': ranges = SPACE; return true;
        case U'S': ranges = complement(SPACE); return true;
        default: return false;
        }
    }

    // "\A" and "\Z" are the same anchors as '^' and '$'. An unknown escaped ASCII letter or digit
    // is an error, and any other escaped character is itself, so "\." matches a dot.
    std::unique_ptr<Node> escape() {
        ++i_; // backslash
        if (at_end())
            fail("bad escape (end of pattern)");
        const char32_t c = peek();
        ++i_;
        Ranges ranges;
        if (class_escape(c, ranges))
            return class_node(std::move(ranges));
        if (c == U'A' || c == U'Z') {
            auto n = std::make_unique<Node>();
            n->kind = c == U'A' ? Node::Begin : Node::End;
            return n;
        }
        if (c >= U'1' && c <= U'9')
            fail("back-references are not supported");
        if (c == U'b' || c == U'B')
            fail("word boundaries are not supported");
        char32_t value = 0;
        if (code_escape(c, value))
            return class_node({{value, value}});
        if (is_ascii_letter(c) || (c >= U'0' && c <= U'9'))
            fail(std::string("bad escape \\") + static_cast<char>(c));
        return class_node({{c, c}});
    }

    /// One member of a class: a character or escape; `ranges` receives a class escape instead.
    char32_t class_char(Ranges& ranges, bool& is_class) {
        is_class = false;
        const char32_t c = peek();
        ++i_;
        if (c != U'\\')
            return c;
        if (at_end())
            fail("unterminated character set");
        const char32_t e = peek();
        ++i_;
        if (class_escape(e, ranges)) {
            is_class = true;
            return 0;
        }
        // Inside a class, "\b" is a backspace, while outside it is a refused word boundary.
        if (e == U'b')
            return U'\b';
        char32_t value = 0;
        if (code_escape(e, value))
            return value;
        if (is_ascii_letter(e) || (e >= U'0' && e <= U'9'))
            fail(std::string("bad escape \\") + static_cast<char>(e));
        return e;
    }

    // Negation is kept as a flag on the class, so "[^\d]" stores DIGITS negated.
    std::unique_ptr<Node> char_class() {
        bool negated = false;
        if (!at_end() && peek() == U'^') {
            negated = true;
            ++i_;
        }
        Ranges ranges;
        bool first = true;
        while (true) {
            if (at_end())
                fail("unterminated character set");
            // A ']' as the first member, even after '^', is literal: "[]a]" matches ']' or 'a'.
            if (peek() == U']' && !first)
                break;
            first = false;
            Ranges escaped;
            bool is_class = false;
            const char32_t lo = class_char(escaped, is_class);
            if (is_class) {
                // A class escape adds its ranges as they are and cannot start a range.
                ranges.insert(ranges.end(), escaped.begin(), escaped.end());
                continue;
            }
            // A range lo-hi, unless the '-' is the last member.
            if (i_ + 1 < p_.size() && peek() == U'-' && p_[i_ + 1] != U']') {
                ++i_;
                Ranges unused;
                bool hi_is_class = false;
                const char32_t hi = class_char(unused, hi_is_class);
                if (hi_is_class)
                    fail("bad character range");
                if (hi < lo)
                    fail("bad character range");
                ranges.emplace_back(lo, hi);
            } else {
                ranges.emplace_back(lo, lo);
            }
        }
        // Consumes the closing bracket that ended the loop.
        ++i_; // ']'
        return class_node(std::move(ranges), negated);
    }

    // ------------------------------------------------------------------ code generation

    int add(NamePattern::Inst inst) {
        // Repetitions copy their body, so "a{1000}" needs 1000 Class instructions. The cap bounds
        // this, and the error has no pattern position because it arises during expansion.
        if (out_.program_.size() >= NamePattern::MAX_PROGRAM)
            throw PatternError("pattern too large: more than " + std::to_string(NamePattern::MAX_PROGRAM) +
                               " instructions once its repetitions are expanded");
        out_.program_.push_back(inst);
        return static_cast<int>(out_.program_.size() - 1);
    }
    // Index the next instruction will get; used to patch forward targets once they are known.
    int here() const { return static_cast<int>(out_.program_.size()); }

    void emit(const Node& n, int depth) {
        using Op = NamePattern::Op;
        switch (n.kind) {
        case Node::Empty:
            return;
        case Node::Class:
            add({Op::Class, n.cls});
            return;
        case Node::Begin:
            add({Op::AssertBegin});
            return;
        case Node::End:
            add({Op::AssertEnd});
            return;
        case Node::Concat:
            for (const auto& part : n.parts)
                emit(*part, depth + 1);
            return;
        // For "a|b|c" this lays out 0 split 1,3; 1 a; 2 jmp 7; 3 split 4,6; 4 b; 5 jmp 7; 6 c. The
        // split targets and jumps are patched once the code after them exists.
        case Node::Alternation: {
            // split L1, next; L1: a; jmp end; next: split L2, next2; ... last alternative without split.
            std::vector<int> jumps;
            for (std::size_t k = 0; k < n.parts.size(); ++k) {
                if (k + 1 < n.parts.size()) {
                    const int split = add({Op::Split});
                    out_.program_[static_cast<std::size_t>(split)].x = here();
                    emit(*n.parts[k], depth + 1);
                    jumps.push_back(add({Op::Jump}));
                    out_.program_[static_cast<std::size_t>(split)].y = here();
                } else {
                    emit(*n.parts[k], depth + 1);
                }
            }
            for (int j : jumps)
                out_.program_[static_cast<std::size_t>(j)].x = here();
            return;
        }
        case Node::Repeat: {
            const Node& body = *n.parts.front();
            // The required copies come first and are emitted in full, so "a{2,4}" starts with two
            // plain a's.
            for (int k = 0; k < n.min; ++k)
                emit(body, depth + 1);
            // For "a*": 0 split 1,3; 1 a; 2 jmp 0. A body that matches empty makes a cycle of
            // epsilon moves, which the closure's marks cut.
            if (n.max < 0) {
                // L: split body, out; body; jmp L
                const int split = add({Op::Split});
                out_.program_[static_cast<std::size_t>(split)].x = here();
                emit(body, depth + 1);
                add({Op::Jump, split});
                out_.program_[static_cast<std::size_t>(split)].y = here();
            } else {
                // (body (body (...)?)?)? for the optional copies
                std::vector<int> splits;
                // Each optional copy is guarded by a split whose skip target is the common end.
                // For "a{2,4}": 0 a; 1 a; 2 split 3,6; 3 a; 4 split 5,6; 5 a. A max of 0 emits
                // nothing.
                for (int k = n.min; k < n.max; ++k) {
                    const int split = add({Op::Split});
                    out_.program_[static_cast<std::size_t>(split)].x = here();
                    splits.push_back(split);
                    emit(body, depth + 1);
                }
                for (int s : splits)
                    out_.program_[static_cast<std::size_t>(s)].y = here();
            }
            return;
        }
        }
    }
};

// Compiles on construction; an invalid pattern throws PatternError from the constructor.
NamePattern::NamePattern(std::string_view pattern) {
    PatternCompiler(*this, pattern).run();
}

// Simulates all paths at once: current holds the Class and Match instructions reachable at the
// present position. Each code point advances them, so time grows with name length times program
// size and there is no backtracking.
bool NamePattern::full_match(std::string_view name) const {
    const std::u32string text = decode_utf8(name);
    const std::size_t n = program_.size();
    // Two state lists with a generation mark per instruction; the epsilon closure uses an explicit
    // stack, so nothing recurses over the program or the name.
    std::vector<int> current, next, stack;
    current.reserve(n);
    next.reserve(n);
    stack.reserve(n);
    // An instruction is visited once per generation. Marks start at the largest value so
    // generation 0, used for the starting closure, finds nothing marked.
    std::vector<std::size_t> mark(n, static_cast<std::size_t>(-1));
    std::size_t generation = 0;

    // Follows jumps, splits and anchors without consuming input. An anchor lets its path continue
    // only at position 0 or at the end of the name. Only Class and Match instructions enter the
    // list.
    auto closure = [&](std::vector<int>& list, int start, std::size_t pos) {
        stack.clear();
        stack.push_back(start);
        while (!stack.empty()) {
            const int pc = stack.back();
            stack.pop_back();
            const auto u = static_cast<std::size_t>(pc);
            if (mark[u] == generation)
                continue;
            mark[u] = generation;
            const Inst& in = program_[u];
            switch (in.op) {
            case Op::Jump:
                stack.push_back(in.x);
                break;
            case Op::Split:
                // The stack is last in, first out, so x is explored before y; for full matching
                // this affects only the order of the list.
                stack.push_back(in.y);
                stack.push_back(in.x);
                break;
            case Op::AssertBegin:
                if (pos == 0)
                    stack.push_back(pc + 1);
                break;
            case Op::AssertEnd:
                if (pos == text.size())
                    stack.push_back(pc + 1);
                break;
            case Op::Class:
            case Op::Match:
                list.push_back(pc);
                break;
            }
        }
    };

    closure(current, 0, 0);
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        // When no path survives, no later code point can revive one.
        if (current.empty())
            return false;
        ++generation;
        next.clear();
        const char32_t c = text[pos];
        for (int pc : current) {
            const Inst& in = program_[static_cast<std::size_t>(pc)];
            // All successors of this step share one generation, so two paths reaching the same
            // instruction add it once. Match entries are dropped here because input remains.
            if (in.op == Op::Class && classes_[static_cast<std::size_t>(in.x)].contains(c))
                closure(next, pc + 1, pos + 1);
        }
        current.swap(next);
    }
    // The name is accepted only if, after its last code point, some path has reached Match; an
    // empty name is decided by the starting closure alone.
    for (int pc : current)
        if (program_[static_cast<std::size_t>(pc)].op == Op::Match)
            return true;
    return false;
}

} // namespace zolvex::siblings
