/*
 * Parses command statements into expression nodes bound to one lattice, and installs them in its
 * variable, constraint, optimum and chromaticity-knob tables. CommandParser::parse builds a
 * Session that reads tokens from the given position up to the first TOK_END. While reading, it
 * checks names against the ElementIndex and the bound lattice and builds every statement into
 * pending lists; only when all statements succeed does commit move them into the lattice.
 * Expression statements are evaluated while they are read, and their values are returned. Any
 * statement that names the lattice needs a successful bind_lattice first; without a lattice, only
 * constant expressions parse.
 */
#include "siblings/native/command_parser.hpp"
#include "siblings/native/name_pattern.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "siblings/native/command_nodes.hpp"
#include "vocabulary/field_names.hpp"

namespace zolvex::siblings {

namespace {

// ------------------------------------------------------------------ name tables

using NameMap = std::unordered_map<std::string, int>;

// If a name appears under two indices, emplace keeps whichever the table yields first.
NameMap invert(const FieldTable& table) {
    NameMap map;
    for (const auto& [index, name] : table)
        map.emplace(name, index);
    return map;
}

const NameMap& kwd_map() {
    static const NameMap m = invert(KWD_NAMES);
    return m;
}
const NameMap& tws_map() {
    static const NameMap m = invert(TWS_NAMES);
    return m;
}
const NameMap& loc_map() {
    static const NameMap m = invert(LOC_NAMES);
    return m;
}

/// GLB names as written, plus the driving-term results (35 ... 60) in lower case.
const NameMap& glb_map() {
    static const NameMap m = [] {
        NameMap map = invert(GLB_NAMES);
        // The lower-case aliases let a driving term be written either as in GLB_NAMES or fully in
        // lower case; characters that are not letters are kept as they are.
        for (int i = H10010; i <= H00400; ++i) {
            std::string lower = GLB_NAMES.at(i);
            for (char& c : lower)
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
            map.emplace(lower, i);
        }
        return map;
    }();
    return m;
}

// Returns -1 for a name not in the map, which callers test with >= 0 or < 0.
int find_in(const NameMap& map, const std::string& name) {
    const auto it = map.find(name);
    return it == map.end() ? -1 : it->second;
}

/// The analysis a whole-line result needs before it holds a value for the current candidate.
void glb_needs(int index, std::set<std::uint64_t>& needs) {
    // Each whole-line result range maps to the one analysis that fills it; an index outside every
    // range adds no need.
    if (index >= DQX && index <= D4QY)
        needs.insert(NEED_HIGH_ORDER_CHROM);
    else if (index >= H10010 && index <= H00400)
        needs.insert(NEED_DRIVING_TERMS);
    else if (index >= DA && index <= OFF_DA)
        needs.insert(NEED_APERTURE);
    else if (index >= DETAX && index <= WY)
        needs.insert(NEED_HIGH_ORDER_CHROM);
    else if (index >= LOW_QX && index <= HIGH_QY)
        needs.insert(NEED_LARGE_OFF_MOMENTUM_TUNES);
    else if (index >= RMSE_QX && index <= MAX_DP)
        needs.insert(NEED_TUNE_SPREAD);
}

/// "@0", "@p<digits>" or "@m<digits>": the suffixes that the off-momentum driving terms are stored
/// under (such a name may be parsed before its values are first stored).
bool momentum_suffix(const std::string& suffix) {
    // Example: "@0", "@p01" and "@m5" pass; "@x1" and "@p1a" do not.
    if (suffix == "@0")
        return true;
    if (suffix.size() < 2 || suffix[0] != '@' || (suffix[1] != 'p' && suffix[1] != 'm'))
        return false;
    return std::all_of(suffix.begin() + 2, suffix.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string quote(const Token& t) {
    // Error messages quote the token text, or name the end of the text when the token is TOK_END.
    return t.kind == TOK_END ? "the end of the text" : "'" + t.text + "'";
}

// ------------------------------------------------------------------ pending statements

struct ExprInfo {
    // needs gathers the NEED_* flags that commit raises in the constraint or optimum table.
    std::set<std::uint64_t> needs;
    bool has_names = false; ///< refers to the lattice (not a constant)
};

struct Reference {
    std::string name; ///< canonical text NAME[k].field
    // The node is owned here until a statement hands it to a VariableNode or a
    // DependentVariableNode.
    std::unique_ptr<ReferenceNode> node;
};

struct PendingVar {
    std::string name;
    std::unique_ptr<VariableNode> node;
};

struct PendingCovar {
    std::string name;
    std::unique_ptr<DependentVariableNode> node;
};

struct PendingExpr {
    NodePtr node;
    // text is the statement's expression with its token texts joined without blanks; weight
    // matters only for OPTIMIZE.
    std::string text;
    std::set<std::uint64_t> needs;
    double weight = 1.0;
};

struct PendingKnob {
    // used marks that a CHROM statement for this plane has been read; a later one for the same
    // plane replaces it.
    bool used = false;
    ChromKnob knob;
    NodePtr aim;
};

/// One call of parse: reads the tokens, builds the statements into temporaries, commits them.
class Session {
public:
    Session(const std::vector<Token>& tokens, std::size_t start, CppCorvane* lattice,
            const ElementIndex& index)
        : tokens_(tokens), pos_(std::min(start, tokens.size())), lattice_(lattice), index_(index) {
        // limit_ is the first TOK_END at or after start (or the list's size), so one call reads
        // only up to the first TOK_END.
        limit_ = pos_;
        while (limit_ < tokens_.size() && tokens_[limit_].kind != TOK_END)
            ++limit_;
        if (limit_ < tokens_.size()) {
            end_ = tokens_[limit_];
        } else if (!tokens_.empty()) {
            const Token& last = tokens_.back();
            end_ = Token{TOK_END, "", 0.0, last.line, last.column + static_cast<int>(last.text.size())};
        }
        end_.kind = TOK_END;
        end_.text.clear();
    }

    // Reads statements until the end. The first error throws out of run, so the pending lists are
    // never committed and the lattice is left untouched.
    void run() {
        while (peek().kind != TOK_END)
            statement();
    }

    /// Index after the last token read (past the TOK_END token when the list has one).
    std::size_t position() const { return limit_ < tokens_.size() ? limit_ + 1 : limit_; }
    std::vector<double>& values() { return values_; }

    void commit(CppCorvane& lat);

private:
    // -------------------------------------------------------------- token access
    const Token& peek(std::size_t ahead = 0) const {
        const std::size_t i = pos_ + ahead;
        // Lookahead past limit_ yields end_ rather than any token after the TOK_END.
        return i < limit_ ? tokens_[i] : end_;
    }
    const Token& next() {
        const Token& t = peek();
        // next stops at limit_, so repeated calls at the end keep returning end_.
        if (pos_ < limit_)
            ++pos_;
        return t;
    }
    bool accept(int kind) {
        if (peek().kind != kind)
            return false;
        next();
        return true;
    }
    [[noreturn]] void fail(ParseErrorKind kind, const std::string& detail, const Token& at) const {
        throw ParseError(kind, detail, at.text, at.line, at.column);
    }
    const Token& expect(int kind, const std::string& what) {
        const Token& t = peek();
        if (t.kind != kind) {
            // A TOK_INVALID token gets invalid()'s specific message instead of a generic
            // "expected" one.
            if (t.kind == TOK_INVALID)
                invalid(t);
            fail(ParseErrorKind::Syntax, "expected " + what + " but found " + quote(t), t);
        }
        return next();
    }
    void expect_statement_end() {
        // Unlike expression statements, VAR, CONSTRAINT, OPTIMIZE and CHROM statements always need
        // ';', even as the last statement: "CONSTRAINT,EXPR:=x" at the end of the text fails with
        // "expected ';' ...".
        const Token& t = peek();
        if (t.kind == TOK_SEMICOLON) {
            next();
            return;
        }
        if (t.kind == TOK_INVALID)
            invalid(t);
        if (t.kind == TOK_RPAREN)
            fail(ParseErrorKind::Syntax, "unbalanced ')'", t);
        fail(ParseErrorKind::Syntax, "expected ';' to end the statement but found " + quote(t), t);
    }
    [[noreturn]] void invalid(const Token& t) const {
        // The lexer makes TOK_INVALID from an unterminated regex, an overflowing number or an
        // unreadable character, and the first character tells these cases apart. "$ab" fails as a
        // Syntax error, "1e999" as a Value error and "?" as a Syntax error.
        if (!t.text.empty() && t.text[0] == '$')
            fail(ParseErrorKind::Syntax, "unterminated regular expression " + quote(t), t);
        if (!t.text.empty() && ((t.text[0] >= '0' && t.text[0] <= '9') || t.text[0] == '.'))
            fail(ParseErrorKind::Value, "number " + quote(t) + " is out of range", t);
        fail(ParseErrorKind::Syntax, "unexpected character " + quote(t), t);
    }
    void require_lattice(const Token& t) const {
        if (!lattice_)
            fail(ParseErrorKind::Value, "the parser is not bound to a lattice; cannot use " + quote(t), t);
    }
    std::string text_between(std::size_t from, std::size_t to) const {
        std::string s;
        // Tokens are joined without separators: "QF[0].k1 * 2" is stored as "QF[0].k1*2". Blanks
        // and comments are lost.
        for (std::size_t i = from; i < to && i < limit_; ++i)
            s += tokens_[i].text;
        return s;
    }

    /// Counts the nesting depth of the recursive descent, so that no text can exhaust the stack.
    class Nesting {
    public:
        Nesting(Session& s, const Token& at) : s_(s) {
            // Every expression level, every signed unary and every '^' takes one guard, so
            // parentheses count as well; the guard is scoped, so the depth drops as each level
            // returns.
            if (++s_.depth_ > MAX_NESTING)
                s_.fail(ParseErrorKind::Syntax,
                        "expression nested more than " + std::to_string(MAX_NESTING) + " levels deep at " +
                            quote(at),
                        at);
        }
        ~Nesting() { --s_.depth_; }
        Nesting(const Nesting&) = delete;
        Nesting& operator=(const Nesting&) = delete;

    private:
        Session& s_;
    };

    // -------------------------------------------------------------- statements
    void statement() {
        const Token& t = peek();
        switch (t.kind) {
        case TOK_SEMICOLON:
            // An empty statement, a lone ';', is skipped.
            next();
            return;
        case TOK_VAR:
            var_statement();
            return;
        case TOK_CONSTRAINT:
            constraint_statement();
            return;
        case TOK_OPTIMIZE:
            optimize_statement();
            return;
        case TOK_CHROM:
            chrom_statement();
            return;
        default:
            break;
        }
        // A keyword followed by '[' is an element that shares a keyword's spelling, such as an
        // element named "step". It falls through and is read as an expression statement.
        if (is_statement_or_option_keyword(t.kind) && peek(1).kind != TOK_LBRACKET)
            fail(ParseErrorKind::Syntax, "keyword " + quote(t) + " cannot start a statement", t);
        // A word followed by ',' looks like a statement keyword that is not one, so it gets a
        // named error instead of an expression error.
        if (t.kind == TOK_IDENTIFIER && peek(1).kind == TOK_COMMA)
            fail(ParseErrorKind::Syntax,
                 "unknown statement keyword " + quote(t) + " (expected VAR, CONSTRAINT, OPTIMIZE or CHROM)",
                 t);
        expression_statement();
    }

    void expression_statement() {
        ExprInfo info;
        NodePtr node = expression(info);
        const Token& t = peek();
        // The last expression statement may stop at the end of the text without ';': "1+2" alone
        // returns {3}.
        if (t.kind != TOK_END)
            expect_statement_end();
        // The expression is evaluated at parse time against the lattice's current values; only the
        // value is kept, and nothing is stored in the lattice.
        values_.push_back(node->evaluate());
    }

    void var_statement() {
        const Token& var = next();
        require_lattice(var);
        expect(TOK_COMMA, "',' after VAR");
        // Two tokens of lookahead choose the form: "VAR,NAME=..." declares independent variables,
        // and anything else must be "<ref>:=<expr>".
        if (peek().kind == TOK_NAME && peek(1).kind == TOK_ASSIGN) {
            next();
            next();
            independent_variables();
        } else {
            dependent_variable();
        }
    }

    void independent_variables() {
        const Token& first = peek();
        std::vector<Reference> targets;
        if (first.kind == TOK_REGEX) {
            targets = regex_targets();
        } else if (is_word(first.kind) && peek(1).kind == TOK_LBRACKET) {
            targets.push_back(reference());
        } else {
            if (first.kind == TOK_INVALID)
                invalid(first);
            fail(ParseErrorKind::Syntax,
                 "expected <element>[k].<field> or $regex$[k].<field> after NAME= but found " + quote(first),
                 first);
        }
        // An option that is not given keeps an unbounded range or a zero step.
        double lower = -std::numeric_limits<double>::infinity();
        double upper = std::numeric_limits<double>::infinity();
        double step = 0.0;
        bool seen[3] = {false, false, false};
        while (accept(TOK_COMMA)) {
            const Token& opt = next();
            const int which = opt.kind == TOK_LOWER   ? 0
                              : opt.kind == TOK_UPPER ? 1
                              : opt.kind == TOK_STEP  ? 2
                                                      : -1;
            if (which < 0) {
                if (opt.kind == TOK_INVALID)
                    invalid(opt);
                fail(ParseErrorKind::Syntax, "expected LOWER, UPPER or STEP but found " + quote(opt), opt);
            }
            if (seen[which])
                fail(ParseErrorKind::Syntax, "option " + quote(opt) + " given twice", opt);
            seen[which] = true;
            expect(TOK_ASSIGN, "'=' after " + opt.text);
            // constant evaluates the bound now, so "LOWER=-2*3" stores -6 and "LOWER=QF[0].k1"
            // fails.
            const double v = constant(opt);
            (which == 0 ? lower : which == 1 ? upper : step) = v;
        }
        expect_statement_end();

        // These checks run per target after the whole statement is read. A regex VAR that hits a
        // slice count or a dependent variable therefore fails entirely, before any of its targets
        // is stored.
        for (Reference& r : targets) {
            refuse_slice_count(r, first);
            if (covar_defined(r.name))
                fail(ParseErrorKind::Value, "'" + r.name + "' is already a dependent variable", first);
            auto node = std::make_unique<VariableNode>();
            node->token_kind = TOK_VAR;
            // The VariableNode takes the reference's raw pointer; the pointer is bound to its
            // parameter only at commit.
            node->ref = r.node.release();
            node->lower = lower;
            node->upper = upper;
            node->step = step;
            // Declaring the same target twice in one text keeps the later bounds; an already
            // committed variable of that name is replaced at commit.
            auto same = std::find_if(vars_.begin(), vars_.end(),
                                     [&](const PendingVar& v) { return v.name == r.name; });
            if (same != vars_.end())
                same->node = std::move(node);
            else
                vars_.push_back(PendingVar{r.name, std::move(node)});
        }
    }

    void dependent_variable() {
        const Token& start = peek();
        if (!(is_word(start.kind) && peek(1).kind == TOK_LBRACKET)) {
            if (start.kind == TOK_INVALID)
                invalid(start);
            fail(ParseErrorKind::Syntax,
                 "expected NAME=<target> or <element>[k].<field>:=<expression> after 'VAR,' but found " +
                     quote(start),
                 start);
        }
        Reference r = reference();
        refuse_slice_count(r, start);
        expect(TOK_DEFINE, "':=' after the dependent variable " + r.name);
        ExprInfo info;
        NodePtr expr = expression(info);
        expect_statement_end();
        // The clash with an independent variable is checked after the expression has been read, so
        // syntax errors inside the expression are reported first.
        if (var_defined(r.name))
            fail(ParseErrorKind::Value, "'" + r.name + "' is already an independent variable", start);
        auto node = std::make_unique<DependentVariableNode>(std::move(r.node), std::move(expr));
        // A repeated dependent variable replaces the earlier pending definition with the same
        // canonical name.
        auto same = std::find_if(covars_.begin(), covars_.end(),
                                 [&](const PendingCovar& v) { return v.name == r.name; });
        if (same != covars_.end())
            same->node = std::move(node);
        else
            covars_.push_back(PendingCovar{r.name, std::move(node)});
    }

    PendingExpr expression_after_expr_keyword() {
        expect(TOK_COMMA, "',' after the statement keyword");
        expect(TOK_EXPR, "EXPR");
        expect(TOK_DEFINE, "':=' after EXPR");
        // pos_ here is the first token of the expression, so text_between captures exactly the
        // tokens the expression consumed.
        const std::size_t from = pos_;
        ExprInfo info;
        PendingExpr e;
        e.node = expression(info);
        e.text = text_between(from, pos_);
        e.needs = std::move(info.needs);
        return e;
    }

    void constraint_statement() {
        // next() consumes the CONSTRAINT keyword, and require_lattice refuses it when no lattice
        // is bound.
        require_lattice(next());
        PendingExpr e = expression_after_expr_keyword();
        expect_statement_end();
        constraints_.push_back(std::move(e));
    }

    void optimize_statement() {
        require_lattice(next());
        PendingExpr e = expression_after_expr_keyword();
        bool minimize = false, maximize = false, weighted = false;
        double weight = 1.0;
        while (accept(TOK_COMMA)) {
            const Token& opt = next();
            if (opt.kind == TOK_MINIMIZE || opt.kind == TOK_MAXIMIZE) {
                bool& flag = opt.kind == TOK_MINIMIZE ? minimize : maximize;
                if (flag)
                    fail(ParseErrorKind::Syntax, "option " + quote(opt) + " given twice", opt);
                flag = true;
                if (minimize && maximize)
                    fail(ParseErrorKind::Syntax,
                         quote(opt) + " conflicts with the other of MINIMIZE and MAXIMIZE", opt);
            } else if (opt.kind == TOK_WEIGHT) {
                if (weighted)
                    fail(ParseErrorKind::Syntax, "option " + quote(opt) + " given twice", opt);
                weighted = true;
                expect(TOK_ASSIGN, "'=' after WEIGHT");
                weight = constant(opt);
                // A zero or non-finite weight is refused here, before the direction flags are
                // applied.
                if (weight == 0.0 || !std::isfinite(weight))
                    fail(ParseErrorKind::Value, quote(opt) + " must be a finite nonzero number", opt);
            } else {
                if (opt.kind == TOK_INVALID)
                    invalid(opt);
                fail(ParseErrorKind::Syntax, "expected MINIMIZE, MAXIMIZE or WEIGHT but found " + quote(opt),
                     opt);
            }
        }
        expect_statement_end();
        // A positive weight minimises the expression, a negative one maximises it.
        if (minimize)
            weight = std::fabs(weight);
        if (maximize)
            weight = -std::fabs(weight);
        // Example: "MAXIMIZE,WEIGHT=2" stores -2, "MINIMIZE,WEIGHT=-3" stores 3, and "WEIGHT=-3"
        // alone stores -3, so that objective is maximised.
        e.weight = weight;
        optima_.push_back(std::move(e));
    }

    void chrom_statement() {
        require_lattice(next());
        expect(TOK_COMMA, "',' after CHROM");
        int plane = -1; // 0 horizontal, 1 vertical
        NodePtr aim;
        const Token* knob_token = nullptr;
        // Exactly two items follow CHROM, in either order: one AIM_DQX= or AIM_DQY= expression and
        // one KNOB=. The checks below refuse a repeat of either kind, so after the loop both plane
        // and knob_token are set.
        for (int item = 0; item < 2; ++item) {
            if (item == 1)
                expect(TOK_COMMA, plane < 0 ? "',' and AIM_DQX= or AIM_DQY=" : "',' and KNOB=");
            const Token& t = next();
            if (t.kind == TOK_AIM_DQX || t.kind == TOK_AIM_DQY) {
                if (plane >= 0)
                    fail(ParseErrorKind::Syntax,
                         "a CHROM statement takes one AIM_DQX or AIM_DQY; found another " + quote(t), t);
                plane = t.kind == TOK_AIM_DQX ? 0 : 1;
                expect(TOK_ASSIGN, "'=' after " + t.text);
                ExprInfo info;
                aim = expression(info);
            } else if (t.kind == TOK_KNOB) {
                if (knob_token)
                    fail(ParseErrorKind::Syntax, "option " + quote(t) + " given twice", t);
                expect(TOK_ASSIGN, "'=' after KNOB");
                const Token& k = next();
                if (!(is_word(k.kind) || k.kind == TOK_REGEX)) {
                    if (k.kind == TOK_INVALID)
                        invalid(k);
                    fail(ParseErrorKind::Syntax,
                         "expected a sextupole name or $regex$ after KNOB= but found " + quote(k), k);
                }
                // knob_token points into the caller's token list, which stays unchanged while the
                // Session reads it.
                knob_token = &k;
            } else {
                if (t.kind == TOK_INVALID)
                    invalid(t);
                fail(ParseErrorKind::Syntax, "expected AIM_DQX, AIM_DQY or KNOB but found " + quote(t), t);
            }
        }
        expect_statement_end();

        // A second CHROM for the same plane overwrites that plane's pending knob.
        PendingKnob& knob = plane == 0 ? knob_x_ : knob_y_;
        ChromKnob built;
        built.name = knob_token->text;
        std::vector<std::string> members;
        if (knob_token->kind == TOK_REGEX) {
            // The members of a regex knob are all matching names whose every occurrence is a
            // knob-capable kind, taken in line order. Names that match but fail takes_chrom_knob
            // are skipped without error.
            const NamePattern re = compile_regex(*knob_token);
            for (const auto& name : names_in_line_order())
                if (matches(re, name) && takes_chrom_knob(name))
                    members.push_back(name);
            if (members.empty())
                fail(ParseErrorKind::Value,
                     "no sextupole matches the regular expression " + quote(*knob_token), *knob_token);
        } else {
            // A plain name must be known, each of its positions must hold it, and every occurrence
            // must be knob-capable; otherwise the statement fails.
            const auto& positions = element_positions(*knob_token);
            for (std::uint64_t p : positions)
                check_position(knob_token->text, p, *knob_token);
            if (!takes_chrom_knob(knob_token->text))
                fail(ParseErrorKind::Value, "knob member " + quote(*knob_token) + " is not a sextupole",
                     *knob_token);
            members.push_back(knob_token->text);
        }
        for (const auto& name : members) {
            built.member_names.push_back(name);
            // Every occurrence of every member contributes a position; position 0 is refused.
            for (std::uint64_t p : index_.at(name)) {
                if (p == 0)
                    fail(ParseErrorKind::Value, "knob member '" + name + "' cannot sit at position 0",
                         *knob_token);
                built.response_positions.push_back(p);
            }
        }
        // Positions are sorted across all members, the set positions equal the response positions,
        // and all weights start at 1.0.
        std::sort(built.response_positions.begin(), built.response_positions.end());
        built.set_positions = built.response_positions;
        built.response_weights.assign(built.response_positions.size(), 1.0);
        built.set_weights.assign(built.set_positions.size(), 1.0);
        knob.used = true;
        knob.knob = std::move(built);
        knob.aim = std::move(aim);
    }

    // -------------------------------------------------------------- references and targets
    const std::vector<std::uint64_t>& element_positions(const Token& name) const {
        // Fails with a Name error for a name the ElementIndex does not have.
        const auto it = index_.find(name.text);
        if (it == index_.end())
            fail(ParseErrorKind::Name, "unknown element " + quote(name), name);
        return it->second;
    }

    /// The element placed at position p of the bound lattice, which must carry the name.
    LineItem* check_position(const std::string& name, std::uint64_t p, const Token& at) const {
        // The bound check covers both the lattice length and the vector size, so a position that
        // does not fit the lattice fails as a Value error instead of reading outside line_items.
        LineItem* item =
            (p <= lattice_->length && p < lattice_->line_items.size()) ? lattice_->line_items[p] : nullptr;
        if (!item || !item->element || item->element->name != name)
            fail(ParseErrorKind::Value,
                 "position " + std::to_string(p) + " of element '" + name +
                     "' is not that element in the bound lattice",
                 at);
        return item;
    }

    /// True when every position of `name` in the bound lattice holds a kind the CHROM knobs act on.
    bool takes_chrom_knob(const std::string& name) const {
        const auto& positions = index_.at(name);
        // A name with no positions never counts as a knob member.
        if (positions.empty())
            return false;
        for (std::uint64_t p : positions) {
            const LineItem* item = (p <= lattice_->length && p < lattice_->line_items.size())
                                       ? lattice_->line_items[p]
                                       : nullptr;
            if (!item || !item->element || item->element->name != name ||
                !kind_traits(item->element->kind).chrom_knob_member())
                return false;
        }
        return true;
    }

    std::uint64_t occurrence_index() {
        const Token& t = peek();
        // The value checks run before the kind check, so "-1" and "2.5" give a Value error rather
        // than a Syntax one. The 1e15 cap keeps the cast to uint64 exact, since a double
        // represents every integer up to 2^53.
        if (t.kind == TOK_MINUS ||
            (t.kind == TOK_NUMBER && !(t.value >= 0.0 && t.value <= 1e15 && t.value == std::floor(t.value))))
            fail(ParseErrorKind::Value, "an occurrence index is a non-negative integer, not " + quote(t), t);
        if (t.kind != TOK_NUMBER) {
            if (t.kind == TOK_INVALID)
                invalid(t);
            fail(ParseErrorKind::Syntax, "expected an occurrence index but found " + quote(t), t);
        }
        next();
        return static_cast<std::uint64_t>(t.value);
    }

    /// The field token after '.'.
    const Token& field_token() {
        expect(TOK_DOT, "'.' and a field name after ']'");
        const Token& f = peek();
        if (!is_word(f.kind)) {
            if (f.kind == TOK_INVALID)
                invalid(f);
            fail(ParseErrorKind::Syntax, "expected a field name after '.' but found " + quote(f), f);
        }
        return next();
    }

    /// The reference node for `field` at `item`, or null when the field is no KWD, TWS or LOC name.
    std::unique_ptr<ReferenceNode> field_node(LineItem* item, const std::string& field,
                                              ExprInfo* info) const {
        // Lookup order decides between the tables: an element parameter name wins over an optics
        // column, which wins over a location field.
        if (const int k = find_in(kwd_map(), field); k >= 0)
            return std::make_unique<ParamRefNode>(item->element, k);
        if (const int c = find_in(tws_map(), field); c >= 0) {
            // Needs are recorded only when info is given; VAR targets pass null and record none.
            if (info && c >= LH11001 && c <= LH00400)
                info->needs.insert(NEED_DRIVING_TERMS);
            return std::make_unique<CellRefNode>(item->tws[-1] + c);
        }
        if (const int l = find_in(loc_map(), field); l >= 0) {
            if (info && l >= DBETAX1 && l <= WY2)
                info->needs.insert(NEED_HIGH_ORDER_CHROM);
            return std::make_unique<CellRefNode>(item->loc + l);
        }
        return nullptr;
    }

    [[noreturn]] void unknown_field(const Token& f) const {
        fail(ParseErrorKind::Name,
             "unknown field " + quote(f) + " (not an element parameter, optics column or location field)", f);
    }

    /// name '[' k ']' '.' field, at a word token followed by '['.
    Reference reference(ExprInfo* info = nullptr) {
        const Token& name = next();
        require_lattice(name);
        // The element name is resolved before '[' is read, so an unknown element fails at its name
        // even if the rest is malformed. The occurrence count is checked only after the field, so
        // a syntax error after ']' is reported first.
        const auto& positions = element_positions(name);
        expect(TOK_LBRACKET, "'['");
        const Token& index_token = peek();
        const std::uint64_t k = occurrence_index();
        expect(TOK_RBRACKET, "']' after the occurrence index");
        const Token& field = field_token();
        if (k >= positions.size())
            fail(ParseErrorKind::Value,
                 "element " + quote(name) + " occurs " + std::to_string(positions.size()) +
                     " time(s); occurrence " + std::to_string(k) + " does not exist",
                 index_token);
        LineItem* item = check_position(name.text, positions[k], name);
        Reference r;
        r.node = field_node(item, field.text, info);
        if (!r.node)
            unknown_field(field);
        // The canonical name, such as "QF[1].k1", identifies the target in duplicate checks and
        // serves as its table key.
        r.name = name.text + "[" + std::to_string(k) + "]." + field.text;
        if (info)
            info->has_names = true;
        return r;
    }

    NamePattern compile_regex(const Token& t) const {
        // The lexer's spelling is "$pattern$"; a token made elsewhere may lack the dollar signs.
        const std::string& s = t.text;
        const bool dollars = s.size() >= 2 && s.front() == '$' && s.back() == '$';
        const std::string pattern = dollars ? s.substr(1, s.size() - 2) : s;
        // The length compared with MAX_REGEX_LENGTH is counted in bytes of the pattern without its
        // dollar signs.
        if (pattern.size() > MAX_REGEX_LENGTH)
            fail(ParseErrorKind::Value,
                 "regular expression longer than " + std::to_string(MAX_REGEX_LENGTH) + " characters", t);
        try {
            return NamePattern(pattern);
        } catch (const PatternError& e) {
            fail(ParseErrorKind::Value, "invalid regular expression " + quote(t) + ": " + e.what(), t);
        }
    }

    static bool matches(const NamePattern& re, const std::string& name) { return re.full_match(name); }

    /// Element names ordered by their first position.
    std::vector<std::string> names_in_line_order() const {
        std::vector<std::pair<std::uint64_t, const std::string*>> order;
        // Names without positions are left out; ties in first position are broken by name, so the
        // order is deterministic.
        for (const auto& [name, positions] : index_)
            if (!positions.empty())
                order.emplace_back(positions.front(), &name);
        std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first < b.first : *a.second < *b.second;
        });
        std::vector<std::string> names;
        names.reserve(order.size());
        for (const auto& entry : order)
            names.push_back(*entry.second);
        return names;
    }

    /// $regex$ '[' k ']' '.' field: one reference per element name that the regex matches in full, in
    /// line order. With an element parameter as field only elements that carry it take part.
    std::vector<Reference> regex_targets() {
        const Token& rt = next();
        const NamePattern re = compile_regex(rt);
        expect(TOK_LBRACKET, "'[' after the regular expression");
        const Token& index_token = peek();
        const std::uint64_t k = occurrence_index();
        expect(TOK_RBRACKET, "']' after the occurrence index");
        const Token& field = field_token();
        // The field is checked once, before any matching, so an unknown field fails even when no
        // name matches.
        const int kwd = find_in(kwd_map(), field.text);
        if (kwd < 0 && find_in(tws_map(), field.text) < 0 && find_in(loc_map(), field.text) < 0)
            unknown_field(field);

        std::vector<Reference> refs;
        for (const auto& name : names_in_line_order()) {
            if (!matches(re, name))
                continue;
            const auto& positions = index_.at(name);
            LineItem* first = check_position(name, positions.front(), rt);
            // Only the first occurrence is checked for carrying the parameter; an element without
            // it is skipped, not refused.
            if (kwd >= 0 && first->element->params.count(kwd) == 0)
                continue;
            // An out-of-range occurrence index for any matching element fails the whole statement:
            // with "$Q.*$[1].k1", a matching QF placed only once makes the statement fail.
            if (k >= positions.size())
                fail(ParseErrorKind::Value,
                     "element '" + name + "' (matched by " + quote(rt) + ") occurs " +
                         std::to_string(positions.size()) + " time(s); occurrence " + std::to_string(k) +
                         " does not exist",
                     index_token);
            LineItem* item = check_position(name, positions[k], rt);
            Reference r;
            r.node = field_node(item, field.text, nullptr);
            r.name = name + "[" + std::to_string(k) + "]." + field.text;
            refs.push_back(std::move(r));
        }
        // An empty result is an error, and the message names the parameter when that filter may be
        // the reason.
        if (refs.empty())
            fail(ParseErrorKind::Value,
                 "regular expression " + quote(rt) + " matches no element" +
                     (kwd >= 0 ? " that carries '" + field.text + "'" : std::string()),
                 rt);
        return refs;
    }

    /// A variable cannot set an element's slice count: the slicing is laid out when the lattice is
    /// built, so a value written into the parameter would change no result.
    void refuse_slice_count(const Reference& r, const Token& at) const {
        // Only element-parameter references are checked; optics and location cells are never slice
        // counts.
        const auto* param = dynamic_cast<const ParamRefNode*>(r.node.get());
        if (param != nullptr && param->key() == NSLICE)
            fail(ParseErrorKind::Value,
                 "'" + r.name +
                     "' cannot be a variable: the slicing of an element is fixed when the lattice is "
                     "built (give nslice to the element and build a new lattice)",
                 at);
    }

    bool var_defined(const std::string& name) const {
        // Both the pending statements of this text and the variables already in the lattice count.
        if (std::any_of(vars_.begin(), vars_.end(), [&](const PendingVar& v) { return v.name == name; }))
            return true;
        return lattice_ && lattice_->variables.vars.count(name) != 0;
    }
    bool covar_defined(const std::string& name) const {
        if (std::any_of(covars_.begin(), covars_.end(),
                        [&](const PendingCovar& v) { return v.name == name; }))
            return true;
        return lattice_ && lattice_->variables.covars.count(name) != 0;
    }

    // -------------------------------------------------------------- expressions
    /// A bound that must be a number: an expression without names, evaluated now.
    double constant(const Token& option) {
        ExprInfo info;
        const Token& start = peek();
        NodePtr node = expression(info);
        // has_names is set by any element reference or bare name, even inside a function call, so
        // "LOWER=SQRT(2)" is accepted and "LOWER=ABS(QF[0].k1)" is not.
        if (info.has_names)
            fail(ParseErrorKind::Value,
                 option.text + " needs a constant number; the expression at " + quote(start) +
                     " refers to the lattice",
                 start);
        return node->evaluate();
    }

    NodePtr expression(ExprInfo& info) {
        Nesting guard(*this, peek());
        NodePtr first = term(info);
        // A single term is returned as it is; only a real chain gets a ChainNode, which keeps
        // trees of plain terms shallow.
        if (peek().kind != TOK_PLUS && peek().kind != TOK_MINUS)
            return first;
        // TOK_PLUS as the chain kind marks an additive chain; its first operand has no operator of
        // its own.
        auto chain = std::make_unique<ChainNode>(TOK_PLUS, std::move(first));
        while (peek().kind == TOK_PLUS || peek().kind == TOK_MINUS) {
            const int op = next().kind;
            chain->append(op, term(info));
        }
        return chain;
    }

    NodePtr term(ExprInfo& info) {
        NodePtr first = unary(info);
        if (peek().kind != TOK_STAR && peek().kind != TOK_SLASH)
            return first;
        auto chain = std::make_unique<ChainNode>(TOK_STAR, std::move(first));
        while (peek().kind == TOK_STAR || peek().kind == TOK_SLASH) {
            const int op = next().kind;
            chain->append(op, unary(info));
        }
        return chain;
    }

    NodePtr unary(ExprInfo& info) {
        const Token& t = peek();
        // Signs bind more loosely than '^' because the operand goes through unary and then power:
        // "-2^2" is -(2^2) = -4. A leading '+' adds no node.
        if (t.kind == TOK_MINUS || t.kind == TOK_PLUS) {
            Nesting guard(*this, t);
            next();
            NodePtr arg = unary(info);
            if (t.kind == TOK_PLUS)
                return arg;
            return std::make_unique<NegateNode>(std::move(arg));
        }
        return power(info);
    }

    NodePtr power(ExprInfo& info) {
        NodePtr base = primary(info);
        if (peek().kind != TOK_CARET)
            return base;
        Nesting guard(*this, peek());
        next();
        // The exponent is parsed by unary, which makes '^' right-associative and allows a signed
        // exponent: "2^3^2" is 2^9 = 512, and "2^-1" is 0.5.
        NodePtr exponent = unary(info);
        return std::make_unique<PowerNode>(std::move(base), std::move(exponent));
    }

    NodePtr primary(ExprInfo& info) {
        const Token& t = peek();
        if (t.kind == TOK_NUMBER) {
            next();
            return std::make_unique<Number>(t.value);
        }
        if (t.kind == TOK_LPAREN) {
            next();
            NodePtr inner = expression(info);
            if (peek().kind != TOK_RPAREN) {
                if (peek().kind == TOK_INVALID)
                    invalid(peek());
                fail(ParseErrorKind::Syntax,
                     "missing ')' for the '(' at line " + std::to_string(t.line) + ", column " +
                         std::to_string(t.column) + "; found " + quote(peek()),
                     peek());
            }
            next();
            return inner;
        }
        if (is_function(t.kind) && peek(1).kind == TOK_LPAREN)
            return call(info);
        // Any word followed by '[' is an element reference, keywords included; a function word
        // followed by '(' was already handled just before.
        if (is_word(t.kind) && peek(1).kind == TOK_LBRACKET) {
            Reference r = reference(&info);
            return std::move(r.node);
        }
        if (t.kind == TOK_IDENTIFIER)
            return name(info);
        if (is_function(t.kind))
            fail(ParseErrorKind::Syntax, "expected '(' after the function " + quote(t), t);
        if (is_statement_or_option_keyword(t.kind))
            fail(ParseErrorKind::Syntax, "keyword " + quote(t) + " cannot stand in an expression", t);
        if (t.kind == TOK_INVALID)
            invalid(t);
        if (t.kind == TOK_RPAREN)
            fail(ParseErrorKind::Syntax, "unbalanced ')'", t);
        if (t.kind == TOK_REGEX)
            fail(ParseErrorKind::Syntax, "a regular expression stands only as a VAR target or a KNOB", t);
        if (t.kind == TOK_END)
            fail(ParseErrorKind::Syntax, "expected an expression but the text ends", t);
        fail(ParseErrorKind::Syntax, "expected an expression but found " + quote(t), t);
    }

    NodePtr call(ExprInfo& info) {
        const Token& f = next();
        const Token& open = next();
        std::vector<NodePtr> args;
        // An empty argument list is refused before the count check, so "MAX()" fails here with
        // "needs arguments".
        if (peek().kind == TOK_RPAREN)
            fail(ParseErrorKind::Syntax, "the function " + quote(f) + " needs arguments", peek());
        args.push_back(expression(info));
        while (accept(TOK_COMMA))
            args.push_back(expression(info));
        if (peek().kind != TOK_RPAREN) {
            if (peek().kind == TOK_INVALID)
                invalid(peek());
            fail(ParseErrorKind::Syntax,
                 "missing ')' to close " + f.text + "( at line " + std::to_string(open.line) + ", column " +
                     std::to_string(open.column) + "; found " + quote(peek()),
                 peek());
        }
        next();
        // POW and DIM take two arguments, MIN and MAX one or more, and every other function
        // exactly one: "SQRT(1,2)" fails as a Syntax error pointing at SQRT.
        std::size_t want = 1;
        if (f.kind == TOK_POW || f.kind == TOK_DIM)
            want = 2;
        const bool variadic = f.kind == TOK_MIN || f.kind == TOK_MAX;
        if (variadic ? args.empty() : args.size() != want)
            fail(ParseErrorKind::Syntax,
                 "the function " + quote(f) + " takes " + std::to_string(want) + " argument(s), " +
                     std::to_string(args.size()) + " given",
                 f);
        return std::make_unique<FunctionNode>(f.kind, std::move(args));
    }

    /// A bare name: whole-line result, off-momentum driving term or other named expression.
    NodePtr name(ExprInfo& info) {
        const Token& t = next();
        require_lattice(t);
        info.has_names = true;
        const std::string& s = t.text;
        const auto& entries = lattice_->expressions.entries;
        const auto at = s.find('@');
        // Without '@', a whole-line result wins over a named expression of the same name, and the
        // result is read directly from lattice_->glb as a cell.
        if (at == std::string::npos) {
            if (const int g = find_in(glb_map(), s); g >= 0) {
                glb_needs(g, info.needs);
                return std::make_unique<CellRefNode>(lattice_->glb + g);
            }
            if (entries.count(s))
                return std::make_unique<NamedRefNode>(lattice_, s);
            fail(ParseErrorKind::Name,
                 "unknown name " + quote(t) + " (not a whole-line result or named expression)", t);
        }
        // With '@', the part before it must be a driving term to be made canonical: its GLB_NAMES
        // spelling plus the suffix as written. The name is accepted if that canonical entry
        // already exists or the suffix has the off-momentum form, so it can be parsed before its
        // values are stored.
        const int g = find_in(glb_map(), s.substr(0, at));
        if (g >= H10010 && g <= H00400) {
            const std::string canonical = GLB_NAMES.at(g) + s.substr(at);
            if (entries.count(canonical) || momentum_suffix(s.substr(at))) {
                info.needs.insert(NEED_DRIVING_TERMS);
                return std::make_unique<NamedRefNode>(lattice_, canonical);
            }
        }
        // Otherwise, only an exact table entry that has '@' in its name is accepted.
        if (entries.count(s)) {
            info.needs.insert(NEED_DRIVING_TERMS);
            return std::make_unique<NamedRefNode>(lattice_, s);
        }
        fail(ParseErrorKind::Name, "unknown off-momentum result " + quote(t), t);
    }

    // tokens_ and index_ are references, so the Session must not outlive the token list or the
    // parser.
    const std::vector<Token>& tokens_;
    std::size_t pos_;
    std::size_t limit_ = 0;
    Token end_;
    CppCorvane* lattice_;
    const ElementIndex& index_;
    // depth_ is the current recursion depth, which Nesting checks against MAX_NESTING.
    int depth_ = 0;

    std::vector<double> values_;
    std::vector<PendingVar> vars_;
    std::vector<PendingCovar> covars_;
    std::vector<PendingExpr> constraints_;
    std::vector<PendingExpr> optima_;
    PendingKnob knob_x_, knob_y_;
};

// Returns at once for a plane without a CHROM statement. Otherwise the aim expression is evaluated
// once so its cached value is current, and it is wrapped in an Identity stored under the plane's
// aim name in the expression table. The knob is then moved into the lattice, with its aim pointing
// at that same Identity.
void commit_knob(CppCorvane& lat, PendingKnob& pending, const char* aim_name, bool& use, ChromKnob& knob) {
    if (!pending.used)
        return;
    ExpressionTable& table = lat.expressions;
    pending.aim->evaluate();
    auto identity = std::make_unique<Identity>(aim_name, pending.aim.get(), true);
    pending.aim.release();
    auto found = table.entries.find(aim_name);
    // Replacing an entry deletes the previous entry's node; id_names gains the name only if it is
    // missing, and id_count grows only for a new entry.
    if (found != table.entries.end()) {
        delete found->second;
        found->second = identity.get();
        if (std::find(table.id_names.begin(), table.id_names.end(), aim_name) == table.id_names.end())
            table.id_names.push_back(aim_name);
    } else {
        table.entries.emplace(aim_name, identity.get());
        table.id_names.push_back(aim_name);
        ++table.id_count;
    }
    knob = std::move(pending.knob);
    knob.aim = identity.release();
    use = true;
}

void Session::commit(CppCorvane& lat) {
    VariableTable& vt = lat.variables;
    vt.var_names.reserve(vt.var_names.size() + vars_.size());
    vt.covar_names.reserve(vt.covar_names.size() + covars_.size());
    for (PendingVar& v : vars_) {
        // bind_target inserts a missing parameter with 0.0 and fixes the pointer; the variable is
        // then evaluated, so its cached value reflects the element's current setting.
        if (auto* p = dynamic_cast<ParamRefNode*>(v.node->ref))
            p->bind_target();
        v.node->evaluate();
        // An existing variable of the same name has its old node deleted and replaced. var_names
        // keeps the name's first place, so variables stay in the order of their first declaration.
        auto [it, inserted] = vt.vars.try_emplace(v.name, nullptr);
        delete it->second;
        it->second = v.node.release();
        if (inserted)
            vt.var_names.push_back(v.name);
        vt.known_names.insert(v.name);
    }
    // Dependent variables are bound but not evaluated here, so nothing is written through them at
    // commit.
    for (PendingCovar& v : covars_) {
        if (auto* p = dynamic_cast<ParamRefNode*>(v.node->ref()))
            p->bind_target();
        auto [it, inserted] = vt.covars.try_emplace(v.name, nullptr);
        delete it->second;
        it->second = v.node.release();
        if (inserted)
            vt.covar_names.push_back(v.name);
        vt.known_names.insert(v.name);
    }
    // The counts mirror the name lists, which hold each committed name once.
    vt.nvar = vt.var_names.size();
    vt.ncovar = vt.covar_names.size();

    lat.constraints.exprs.reserve(lat.constraints.exprs.size() + constraints_.size());
    lat.constraints.texts.reserve(lat.constraints.texts.size() + constraints_.size());
    for (PendingExpr& e : constraints_) {
        // A need flag is only ever switched on; a later commit never clears a need raised earlier.
        for (std::uint64_t k : e.needs)
            lat.constraints.needs[k] = true;
        lat.constraints.texts.push_back(std::move(e.text));
        lat.constraints.exprs.push_back(e.node.release());
    }
    // Constraints and optima are appended, never replaced: parsing the same CONSTRAINT twice gives
    // two entries.
    lat.constraints.count = lat.constraints.exprs.size();

    lat.optima.exprs.reserve(lat.optima.exprs.size() + optima_.size());
    lat.optima.texts.reserve(lat.optima.texts.size() + optima_.size());
    lat.optima.weights.reserve(lat.optima.weights.size() + optima_.size());
    for (PendingExpr& e : optima_) {
        for (std::uint64_t k : e.needs)
            lat.optima.needs[k] = true;
        lat.optima.texts.push_back(std::move(e.text));
        lat.optima.weights.push_back(e.weight);
        lat.optima.exprs.push_back(e.node.release());
    }
    lat.optima.count = lat.optima.exprs.size();

    commit_knob(lat, knob_x_, AIM_DQX_NAME, lat.chrom_knobs.use_x, lat.chrom_knobs.knob_x);
    commit_knob(lat, knob_y_, AIM_DQY_NAME, lat.chrom_knobs.use_y, lat.chrom_knobs.knob_y);
}

} // namespace

CommandParser::CommandParser(ElementIndex index) : index_(std::move(index)) {}

void CommandParser::bind_lattice(CppCorvane* lattice) {
    // Every position of every indexed name must hold an element of that name in the new lattice.
    // On any mismatch this throws, and the previously bound lattice stays bound.
    if (!lattice)
        throw ParseError(ParseErrorKind::Value, "bind_lattice: no lattice given", "", 0, 0);
    for (const auto& [name, positions] : index_) {
        for (std::uint64_t p : positions) {
            const LineItem* item =
                (p <= lattice->length && p < lattice->line_items.size()) ? lattice->line_items[p] : nullptr;
            if (!item || !item->element || item->element->name != name)
                throw ParseError(ParseErrorKind::Value,
                                 "bind_lattice: position " + std::to_string(p) + " of element '" + name +
                                     "' does not hold that element in the lattice '" + lattice->line_name +
                                     "'",
                                 name, 0, 0);
        }
    }
    lattice_ = lattice;
}

std::vector<double> CommandParser::parse(const std::vector<Token>& tokens, std::size_t& pos) {
    // pos is advanced past the TOK_END only when parsing succeeds; a thrown ParseError leaves pos
    // and the lattice as they were. Without a bound lattice nothing is committed, and only
    // statements that need no lattice can pass.
    Session session(tokens, pos, lattice_, index_);
    session.run();
    if (lattice_)
        session.commit(*lattice_);
    pos = session.position();
    return std::move(session.values());
}

std::vector<double> CommandParser::parse_text(std::string_view text) {
    // The whole text is parsed as one batch: parse stops at the single TOK_END that tokenize
    // appends.
    const std::vector<Token> tokens = tokenize(text);
    std::size_t pos = 0;
    return parse(tokens, pos);
}

} // namespace zolvex::siblings
