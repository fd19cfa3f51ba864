// The command parser bound to a real lattice: statements, expression values, references into the
// lattice, needs keys, errors with their place and the all-or-nothing commit, and replay equality.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <set>

#include "parser_fixtures.hpp"
#include "siblings/native/command_nodes.hpp"

using namespace zolvex;
using namespace zolvex::siblings;
using zolvex::testing::BoundLattice;
using zolvex::testing::describe_tables;
using zolvex::testing::make_bound_ring;

namespace {

/// The example statements of the lattice's `parse` help text, one text.
const char* const HELP_TEXT = R"(VAR,NAME=$TTQ[1-8]$[0].k1, LOWER=-3, UPPER=3,STEP=1e-6;
VAR,TTQ8[0].l:=2/TTQ7[0].k2;
CONSTRAINT,EXPR:= DIM(ABS(END[0].betax-4.7428944),1e-2)/4+DIM(ABS(END[0].betay-3.0217133),1e-2)/4;
OPTIMIZE,EXPR:=2e-0*(DIM(dnux_dJx,1e4 )+DIM(-5000,dnux_dJx ) +DIM(dnux_dJy,1e4 )+DIM(-5000,dnux_dJy )   );
CHROM,AIM_DQX=1.0,KNOB=CCXS1;
CHROM,AIM_DQY=1.65,KNOB=CCYS1;
#above are the rules of set optimization parameters
h11001;h00111;dnux_dJx;dnuy_dJy;START[0].betax #will return a list of 5 values before)";

// The constraint is zero while both one-turn traces satisfy |R11+R22| <= 2 and |R33+R44| <= 2, and
// otherwise grows with the excess. For example, traces of -2.6 and 1.2 give 0.6 + 0 = 0.6.
const char* const STABILITY =
    "CONSTRAINT,EXPR:=DIM(ABS(END[0].R11+END[0].R22),2)+DIM(ABS(END[0].R33+END[0].R44),2 );";

// The whole help text goes through one parse_text call. Only bare expressions return values, so
// the VAR, CONSTRAINT, OPTIMIZE and CHROM statements add none. The count of five also shows that
// the text after each '#' yields nothing.
TEST(Parser, HelpTextStatementsAllParse) {
    BoundLattice b = make_bound_ring();
    CppCorvane& lat = *b.lat;
    const std::vector<double> values = b.parser->parse_text(HELP_TEXT);

    // The expression list: five values, the whole-line results and START's exit betax.
    ASSERT_EQ(values.size(), 5u);
    EXPECT_EQ(values[0], lat.glb[H11001]);
    EXPECT_EQ(values[1], lat.glb[H00111]);
    EXPECT_EQ(values[2], lat.glb[DNUX_DJX]);
    EXPECT_EQ(values[3], lat.glb[DNUY_DJY]);
    EXPECT_EQ(values[4], lat.line_items[0]->tws[-1][BETAX]);

    // Eight independent variables in line order with their bounds, one dependent variable.
    ASSERT_EQ(lat.variables.nvar, 8u);
    // The regex $TTQ[1-8]$ expands to TTQ1 through TTQ8 in line order, and each expanded variable
    // gets its own copy of the LOWER, UPPER and STEP options.
    for (int i = 0; i < 8; ++i) {
        const std::string name = "TTQ" + std::to_string(i + 1) + "[0].k1";
        EXPECT_EQ(lat.variables.var_names[i], name);
        auto* v = static_cast<VariableNode*>(lat.variables.vars.at(name));
        EXPECT_EQ(v->lower, -3.0);
        EXPECT_EQ(v->upper, 3.0);
        EXPECT_EQ(v->step, 1e-6);
    }
    // The ':=' form makes a dependent variable, named by the text of its left-hand reference.
    ASSERT_EQ(lat.variables.ncovar, 1u);
    EXPECT_EQ(lat.variables.covar_names[0], "TTQ8[0].l");

    ASSERT_EQ(lat.constraints.count, 1u);
    EXPECT_EQ(lat.constraints.texts[0],
              "DIM(ABS(END[0].betax-4.7428944),1e-2)/4+DIM(ABS(END[0].betay-3.0217133),1e-2)/4");
    ASSERT_EQ(lat.optima.count, 1u);
    // The factor 2e-0 stays inside the objective expression, so the weight, which comes only from
    // the options, keeps its default of 1.
    EXPECT_EQ(lat.optima.weights[0], 1.0);
    EXPECT_TRUE(lat.optima.needs.at(NEED_DRIVING_TERMS));

    // Each CHROM statement fills only the plane of its AIM key, so the two statements together
    // enable both knobs.
    ASSERT_TRUE(lat.chrom_knobs.use_x);
    ASSERT_TRUE(lat.chrom_knobs.use_y);
    EXPECT_EQ(lat.chrom_knobs.knob_x.name, "CCXS1");
    EXPECT_EQ(lat.chrom_knobs.knob_x.aim->evaluate(), 1.0);
    EXPECT_EQ(lat.chrom_knobs.knob_y.aim->evaluate(), 1.65);
}

// ------------------------------------------------------------------ expression values

struct ValueCase {
    const char* text;
    double expected;
};

class ExpressionValues : public ::testing::TestWithParam<ValueCase> {};

// EXPECT_DOUBLE_EQ allows a few ulps, which cases such as SQRT(2)^2 and ASIN(0.5)*6 need.
TEST_P(ExpressionValues, ClosedForms) {
    BoundLattice b = make_bound_ring();
    const std::vector<double> v = b.parser->parse_text(GetParam().text);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_DOUBLE_EQ(v[0], GetParam().expected) << GetParam().text;
}

// These cases pin the grammar. Unary minus binds looser than '^' (-2^2 = -4), and '^' groups to
// the right (2^3^2 = 2^9 = 512). '-' and '/' group to the left (10-2-3 = 5, 8/2/2 = 2). MIN and
// MAX take any number of arguments, function names are accepted in lower case, and a trailing ';'
// is allowed.
INSTANTIATE_TEST_SUITE_P(
    Parser, ExpressionValues,
    ::testing::Values(ValueCase{"1+2*3", 7.0}, ValueCase{"10-2-3", 5.0}, ValueCase{"8/2/2", 2.0},
                      ValueCase{"-2^2", -4.0}, ValueCase{"2^-1", 0.5}, ValueCase{"2^3^2", 512.0},
                      ValueCase{"--3", 3.0}, ValueCase{"+(4)", 4.0},
                      ValueCase{"2*ABS(-3)+MIN(4,2,8)^2", 10.0}, ValueCase{"MAX(1,7,3)", 7.0},
                      ValueCase{"DIM(5,2)", 3.0}, ValueCase{"DIM(1,2)", 0.0}, ValueCase{"POW(2,10)", 1024.0},
                      ValueCase{"SQRT(2)^2", 2.0}, ValueCase{"EXP(LOG(3))", 3.0},
                      ValueCase{"SIN(1)^2+COS(1)^2", 1.0}, ValueCase{"TAN(ATAN(0.3))", 0.3},
                      ValueCase{"ASIN(0.5)*6", std::numbers::pi}, ValueCase{"acos(-1)", std::numbers::pi},
                      ValueCase{"1e-6*1e6;", 1.0}));

// NAME[n] selects the n-th occurrence of an element in the line. CCXS1[1] is therefore the second
// placement, which lies further along in s than CCXS1[0].
TEST(Parser, ReferenceValues) {
    BoundLattice b = make_bound_ring();
    CppCorvane& lat = *b.lat;
    const std::size_t p2 = b.position_of("TTQ2");
    const std::size_t x2 = b.position_of("CCXS1", 1);
    const auto v = b.parser->parse_text(
        "TTQ2[0].betay; TTQ2[0].k1; TTQ2[0].l; CCXS1[1].s; END[0].R11+END[0].R22; Qx; h21000");
    ASSERT_EQ(v.size(), 7u);
    EXPECT_EQ(v[0], lat.line_items[p2]->tws[-1][BETAY]);
    EXPECT_EQ(v[1], -1.0);
    EXPECT_EQ(v[2], 0.4);
    EXPECT_EQ(v[3], lat.line_items[x2]->loc[S]);
    EXPECT_GT(v[3], lat.line_items[b.position_of("CCXS1", 0)]->loc[S]);
    EXPECT_EQ(v[4], lat.stat.Trx);
    EXPECT_EQ(v[5], lat.glb[QX]);
    EXPECT_EQ(v[6], lat.glb[H21000]);
    // A parameter the element does not carry reads as 0.0 and is not inserted by reading.
    const std::size_t before = b.element("TTQ2").params.size();
    EXPECT_EQ(b.parser->parse_text("TTQ2[0].k2").at(0), 0.0);
    EXPECT_EQ(b.element("TTQ2").params.size(), before);
}

// The STABILITY constraint is checked against the traces recomputed here from the last line item.
// Per the test name, kf = 1 gives a stable ring and kf = 3 an unstable one.
TEST(Parser, StabilityConstraintZeroForStableRingPositiveForUnstable) {
    for (const double kf : {1.0, 3.0}) {
        SCOPED_TRACE("kf = " + std::to_string(kf));
        BoundLattice b = make_bound_ring(kf, -1.0, false);
        b.parser->parse_text(STABILITY);
        // calculate() must run before evaluating, so that END's one-turn matrix entries reflect
        // this ring.
        b.lat->calculate();
        ASSERT_EQ(b.lat->constraints.count, 1u);
        const double got = b.lat->constraints.exprs[0]->evaluate();
        // The item at index length is the last one in the line, and its loc holds the R entries
        // the constraint reads.
        const double* r = b.lat->line_items[b.lat->length]->loc;
        const double trx = r[R11] + r[R22], try_ = r[R33] + r[R44];
        const double expected = std::max(std::fabs(trx) - 2.0, 0.0) + std::max(std::fabs(try_) - 2.0, 0.0);
        // Exact equality holds because the constraint evaluates the same max(|t| - 2, 0)
        // arithmetic on the same stored entries.
        EXPECT_EQ(got, expected);
        if (kf == 1.0) {
            EXPECT_LT(std::fabs(trx), 2.0);
            EXPECT_EQ(got, 0.0);
        } else {
            EXPECT_GT(got, 0.0);
        }
    }
}

// ------------------------------------------------------------------ variables

TEST(Parser, IndependentVariableWritesTheLatticeCopy) {
    // The variable's ref->target points straight at the element's stored K1. A write through it
    // changes the element at once, and evaluate() reads it back through the same pointer.
    BoundLattice b = make_bound_ring();
    b.parser->parse_text("VAR,NAME=TTQ1[0].k1,LOWER=-3,UPPER=3,STEP=1e-6;");
    auto* var = static_cast<VariableNode*>(b.lat->variables.vars.at("TTQ1[0].k1"));
    ASSERT_NE(var->ref, nullptr);
    ASSERT_NE(var->ref->target, nullptr);
    EXPECT_EQ(var->evaluate(), 1.0);
    const double qx0 = b.lat->glb[QX];
    *var->ref->target = 1.05;
    EXPECT_EQ(b.element("TTQ1").param(K1), 1.05);
    EXPECT_EQ(var->evaluate(), 1.05);
    b.lat->calculate();
    // The new gradient reaches the optics only once calculate() reruns.
    EXPECT_NE(b.lat->glb[QX], qx0); // the optics see the new gradient
}

TEST(Parser, RegexTargetsInLineOrderAndOnlyElementsCarryingTheParameter) {
    BoundLattice b = make_bound_ring();
    // '.*' matches every element name, but only elements that carry k1 become variables, which is
    // why B appears between TTQ1 and TTQ2.
    b.parser->parse_text("VAR,NAME=$.*$[0].k1;");
    const std::vector<std::string> expected = {"TTQ1[0].k1", "B[0].k1",    "TTQ2[0].k1",
                                               "TTQ3[0].k1", "TTQ4[0].k1", "TTQ5[0].k1",
                                               "TTQ6[0].k1", "TTQ7[0].k1", "TTQ8[0].k1"};
    EXPECT_EQ(b.lat->variables.var_names, expected);
    auto* v = static_cast<VariableNode*>(b.lat->variables.vars.at("B[0].k1"));
    // Without options, a variable is unbounded with a step of 0.
    EXPECT_EQ(v->lower, -INFINITY);
    EXPECT_EQ(v->upper, INFINITY);
    EXPECT_EQ(v->step, 0.0);
    // Redefinition replaces the node and keeps the variable's place.
    b.parser->parse_text("VAR,NAME=TTQ2[0].k1,LOWER=-1,UPPER=1;");
    EXPECT_EQ(b.lat->variables.var_names, expected);
    EXPECT_EQ(static_cast<VariableNode*>(b.lat->variables.vars.at("TTQ2[0].k1"))->upper, 1.0);
    EXPECT_EQ(b.lat->variables.nvar, 9u);
}

// Dependent variables change their targets only when evaluate() is called. Order matters: l must
// be evaluated before k2 reads it. With TTQ7 k1 = 1.25, l = 2*1.25 = 2.5 and then k2 = 2.5/4 =
// 0.625.
TEST(Parser, DependentVariableReevaluates) {
    BoundLattice b = make_bound_ring();
    b.parser->parse_text("VAR,TTQ8[0].l:=2*TTQ7[0].k1; VAR,TTQ8[0].k2:=TTQ8[0].l/4;");
    EXPECT_EQ(b.element("TTQ8").param(L), 0.4); // parsing evaluates nothing
    auto& covars = b.lat->variables.covars;
    covars.at("TTQ8[0].l")->evaluate();
    // The first evaluation uses TTQ7's original k1 of 1.0, giving 2*1.0 = 2.0.
    EXPECT_EQ(b.element("TTQ8").param(L), 2.0);
    b.element("TTQ7").params[K1] = 1.25;
    covars.at("TTQ8[0].l")->evaluate();
    covars.at("TTQ8[0].k2")->evaluate();
    EXPECT_EQ(b.element("TTQ8").param(L), 2.5);
    EXPECT_EQ(b.element("TTQ8").param(K2), 0.625);
    EXPECT_EQ(b.lat->variables.covar_names, (std::vector<std::string>{"TTQ8[0].l", "TTQ8[0].k2"}));
}

TEST(Parser, VariableOnAnOpticsCellOfTheStart) {
    // Start optics of a transfer line as a variable: the cell itself is written.
    BoundLattice b = make_bound_ring();
    // The target here is START's optics cell itself, not an element parameter.
    b.parser->parse_text("VAR,NAME=START[0].betax,LOWER=1,UPPER=30;");
    auto* v = static_cast<VariableNode*>(b.lat->variables.vars.at("START[0].betax"));
    *v->ref->target = 12.5;
    EXPECT_EQ(b.lat->line_items[0]->tws[-1][BETAX], 12.5);
}

// ------------------------------------------------------------------ objectives, knobs, needs

struct WeightCase {
    const char* options;
    double weight;
};

class OptimizeWeights : public ::testing::TestWithParam<WeightCase> {};

// The weight comes from the options alone, and texts keeps only the expression after ':='.
TEST_P(OptimizeWeights, SignSaysMinimiseOrMaximise) {
    BoundLattice b = make_bound_ring();
    b.parser->parse_text(std::string("OPTIMIZE,EXPR:=Qx") + GetParam().options + ";");
    ASSERT_EQ(b.lat->optima.count, 1u);
    EXPECT_EQ(b.lat->optima.weights[0], GetParam().weight) << GetParam().options;
    EXPECT_EQ(b.lat->optima.texts[0], "Qx");
}

// Without MINIMIZE or MAXIMIZE the weight keeps its own sign. MAXIMIZE makes it negative and
// MINIMIZE makes it positive, so WEIGHT=-3,MINIMIZE gives 3. WEIGHT is an expression (1/4 = 0.25),
// and the options are case-insensitive.
INSTANTIATE_TEST_SUITE_P(Parser, OptimizeWeights,
                         ::testing::Values(WeightCase{"", 1.0}, WeightCase{",MINIMIZE", 1.0},
                                           WeightCase{",MAXIMIZE", -1.0}, WeightCase{",WEIGHT=2", 2.0},
                                           WeightCase{",maximize,weight=2", -2.0},
                                           WeightCase{",WEIGHT=-3", -3.0},
                                           WeightCase{",WEIGHT=-3,MINIMIZE", 3.0},
                                           WeightCase{",WEIGHT=1/4", 0.25}));

// A knob on one name spans every position of that element in the index, each with weight 1. The
// two weights show that CCXS1 appears twice. A regex knob keeps its regex text as its name and
// lists each matching sextupole.
TEST(Parser, ChromKnobsNameEveryPositionOfTheirSextupoles) {
    BoundLattice b = make_bound_ring();
    b.parser->parse_text("CHROM,KNOB=CCXS1,AIM_DQX=1.0; CHROM,AIM_DQY=0.5+Qx,KNOB=$CC.S1$;");
    const ChromKnobs& k = b.lat->chrom_knobs;
    const auto& index = b.parser->element_index();
    ASSERT_TRUE(k.use_x && k.use_y);
    EXPECT_EQ(k.knob_x.name, "CCXS1");
    EXPECT_EQ(k.knob_x.member_names, std::vector<std::string>{"CCXS1"});
    EXPECT_EQ(k.knob_x.response_positions, index.at("CCXS1"));
    EXPECT_EQ(k.knob_x.set_positions, index.at("CCXS1"));
    EXPECT_EQ(k.knob_x.response_weights, std::vector<double>(2, 1.0));
    EXPECT_EQ(k.knob_x.set_weights, std::vector<double>(2, 1.0));
    EXPECT_EQ(k.knob_y.name, "$CC.S1$");
    EXPECT_EQ(k.knob_y.member_names, (std::vector<std::string>{"CCXS1", "CCYS1"}));
    std::vector<std::uint64_t> all = index.at("CCXS1");
    all.insert(all.end(), index.at("CCYS1").begin(), index.at("CCYS1").end());
    std::sort(all.begin(), all.end());
    // Positions from several members are merged into one list sorted in line order.
    EXPECT_EQ(k.knob_y.response_positions, all);
    // An aim may reference lattice values such as Qx and is evaluated on demand.
    EXPECT_EQ(k.knob_y.aim->evaluate(), 0.5 + b.lat->glb[QX]);

    // The aims are named expressions owned by the lattice; a new knob replaces the old aim.
    EXPECT_EQ(b.lat->expressions.id_count, 2u);
    EXPECT_EQ(b.lat->expressions.entries.at(AIM_DQX_NAME), k.knob_x.aim);
    b.parser->parse_text("CHROM,AIM_DQX=2,KNOB=CCYS1;");
    EXPECT_EQ(b.lat->expressions.id_count, 2u);
    EXPECT_EQ(b.lat->expressions.entries.at(AIM_DQX_NAME), k.knob_x.aim);
    EXPECT_EQ(k.knob_x.aim->evaluate(), 2.0);
    EXPECT_EQ(k.knob_x.member_names, std::vector<std::string>{"CCYS1"});
}

struct NeedsCase {
    const char* expr;
    std::set<std::uint64_t> keys;
};

class NeedsKeys : public ::testing::TestWithParam<NeedsCase> {};

// The same text is parsed as both a constraint and an objective, and each table must record the
// same set of keys whose flag is true.
TEST_P(NeedsKeys, FromTheNamesUsed) {
    BoundLattice b = make_bound_ring();
    b.parser->parse_text(std::string("CONSTRAINT,EXPR:=") + GetParam().expr +
                         "; OPTIMIZE,EXPR:=" + GetParam().expr + ";");
    for (const auto* needs : {&b.lat->constraints.needs, &b.lat->optima.needs}) {
        std::set<std::uint64_t> got;
        for (auto [k, v] : *needs)
            if (v)
                got.insert(k);
        EXPECT_EQ(got, GetParam().keys) << GetParam().expr;
    }
}

// The keys follow the name families used. Plain optics and global names need none, and each family
// maps to one key, whether it is written bare, as an element field, in lower case or with an '@'
// suffix. An expression with several families gets the union of their keys.
INSTANTIATE_TEST_SUITE_P(
    Parser, NeedsKeys,
    ::testing::Values(NeedsCase{"Qx+emitx+END[0].betax", {}}, NeedsCase{"dQx", {0}}, NeedsCase{"d4Qy", {0}},
                      NeedsCase{"ddbetay+Wx", {0}}, NeedsCase{"END[0].dbetax1", {0}},
                      NeedsCase{"TTQ1[0].Wy2", {0}}, NeedsCase{"H10010", {1}}, NeedsCase{"h00400", {1}},
                      NeedsCase{"dnux_dJx", {1}}, NeedsCase{"dnuy_djy", {1}}, NeedsCase{"H21000@p01", {1}},
                      NeedsCase{"END[0].lh21000", {1}}, NeedsCase{"DA", {2}},
                      NeedsCase{"DA_SIGMA+off_DA", {2}}, NeedsCase{"low_Qx-high_Qy", {4}},
                      NeedsCase{"RMSE_Qx+RMSE_betay", {5}}, NeedsCase{"min_dp*max_dp", {5}},
                      NeedsCase{"DIM(dQx,1)+DA+low_Qy+RMSE_Qy+h21000", {0, 1, 2, 4, 5}}));

// Names with an '@' suffix resolve when evaluated, not when parsed, so the objective is NaN until
// values are stored. The result 0.75 = 0.25 + 0.5 shows each name reading the value stored for its
// own momentum.
TEST(Parser, OffMomentumNamesAreLookedUpWhenEvaluated) {
    BoundLattice b = make_bound_ring();
    b.parser->parse_text("OPTIMIZE,EXPR:=H21000@p01+h10010@0;");
    AST* objective = b.lat->optima.exprs.at(0);
    EXPECT_TRUE(std::isnan(objective->evaluate())); // not stored yet
    b.lat->glb[H21000] = 0.25;
    b.lat->glb[H10010] = 0.5;
    b.lat->store_off_momentum_RDTs(0.01, true);
    b.lat->store_off_momentum_RDTs(0.0, true);
    EXPECT_EQ(objective->evaluate(), 0.75);
    EXPECT_EQ(b.parser->parse_text("h21000@p01").at(0), 0.25);
}

// A parser without a lattice still evaluates numbers. Any global name, element reference or table
// statement fails with a Value error.
TEST(Parser, UnboundParserEvaluatesNumbersOnly) {
    CommandParser p(ElementIndex{{"START", {0}}});
    EXPECT_EQ(p.parse_text("1+2;3*4"), (std::vector<double>{3.0, 12.0}));
    for (const char* text : {"Qx", "START[0].betax", "VAR,NAME=START[0].l;", "CONSTRAINT,EXPR:=1;"}) {
        try {
            p.parse_text(text);
            ADD_FAILURE() << text;
        } catch (const ParseError& e) {
            EXPECT_EQ(e.kind(), ParseErrorKind::Value) << text;
        }
    }
}

// Binding checks each index position against the lattice: TTQ1 is not at position 2, and length +
// 1 is past END. A refused bind leaves the parser unbound, and a refused null keeps the existing
// binding.
TEST(Parser, BindRefusesAnIndexThatDoesNotFitTheLattice) {
    BoundLattice b = make_bound_ring();
    CommandParser wrong(ElementIndex{{"TTQ1", {2}}});
    EXPECT_THROW(wrong.bind_lattice(b.lat.get()), ParseError);
    EXPECT_EQ(wrong.lattice(), nullptr);
    CommandParser beyond(ElementIndex{{"END", {b.lat->length + 1}}});
    EXPECT_THROW(beyond.bind_lattice(b.lat.get()), ParseError);
    EXPECT_THROW(b.parser->bind_lattice(nullptr), ParseError);
    EXPECT_EQ(b.parser->lattice(), b.lat.get());
    // After unbind (the lattice is about to go) the parser refuses what needs a lattice.
    b.parser->unbind();
    // After unbind, lattice names are refused but plain arithmetic still works.
    EXPECT_THROW(b.parser->parse_text("Qx"), ParseError);
    EXPECT_EQ(b.parser->parse_text("1+1").at(0), 2.0);
}

// ------------------------------------------------------------------ errors

struct ErrorCase {
    // The label names the generated test instance, through the name generator below and
    // operator<<.
    const char* label;
    std::string text;
    ParseErrorKind kind;
    // token is the text of the offending token. It is empty when the error falls at the end of the
    // input.
    std::string token;
    int line;
    int column;
};

// With this overload, gtest prints a failing case by its label.
std::ostream& operator<<(std::ostream& os, const ErrorCase& c) {
    return os << c.label;
}

class ParseErrors : public ::testing::TestWithParam<ErrorCase> {};

// Every failure must leave pos at 0 and the tables unchanged, even when earlier statements in the
// same text were valid: a parse commits all or nothing.
TEST_P(ParseErrors, KindTokenPlaceAndTablesUnchanged) {
    const ErrorCase& c = GetParam();
    BoundLattice b = make_bound_ring();
    // Tables that already hold one of everything, so that "unchanged" covers every table.
    b.parser->parse_text("VAR,NAME=TTQ3[0].k1; VAR,TTQ4[0].l:=1; CONSTRAINT,EXPR:=Qx; OPTIMIZE,EXPR:=Qy;"
                         "CHROM,AIM_DQX=1,KNOB=CCXS1;");
    const std::string before = describe_tables(*b.lat, true, false);
    // The test tokenizes and calls parse directly so it can also check that pos is not advanced on
    // failure.
    std::vector<Token> tokens = tokenize(c.text);
    std::size_t pos = 0;
    try {
        b.parser->parse(tokens, pos);
        ADD_FAILURE() << "no error for: " << c.text;
    } catch (const ParseError& e) {
        EXPECT_EQ(e.kind(), c.kind) << e.what();
        EXPECT_EQ(e.token(), c.token) << e.what();
        EXPECT_EQ(e.line(), c.line) << e.what();
        EXPECT_EQ(e.column(), c.column) << e.what();
        const std::string where = "line " + std::to_string(c.line) + ", column " + std::to_string(c.column);
        EXPECT_NE(std::string(e.what()).find(where), std::string::npos) << e.what();
    }
    EXPECT_EQ(pos, 0u);
    EXPECT_EQ(describe_tables(*b.lat, true, false), before);
}

using K = ParseErrorKind;
// Columns are 1-based. A missing final ';' reports an empty token one past the end, so a
// 30-character text gives column 31. In the two "too deep" cases, the reported column is the first
// '(' or '-' past the nesting the parser accepts. The "inserts_no_parameter" and
// "drops_first_statement" cases rely on the unchanged-tables check to show earlier valid
// statements rolled back.
INSTANTIATE_TEST_SUITE_P(
    Parser, ParseErrors,
    ::testing::Values(
        ErrorCase{"unknown_keyword", "FOO,EXPR:=1;", K::Syntax, "FOO", 1, 1},
        ErrorCase{"keyword_out_of_place", "LOWER=1;", K::Syntax, "LOWER", 1, 1},
        ErrorCase{"unknown_element", "VAR,NAME=NOPE[0].k1;", K::Name, "NOPE", 1, 10},
        ErrorCase{"unknown_field", "VAR,NAME=TTQ1[0].kk;", K::Name, "kk", 1, 18},
        ErrorCase{"bad_regex", "VAR,NAME=$TTQ[$[0].k1;", K::Value, "$TTQ[$", 1, 10},
        ErrorCase{"regex_matches_nothing", "VAR,NAME=$NOPE.*$[0].k1;", K::Value, "$NOPE.*$", 1, 10},
        ErrorCase{"missing_semicolon", "CONSTRAINT,EXPR:=TTQ1[0].betax", K::Syntax, "", 1, 31},
        ErrorCase{"missing_semicolon_before_next", "CONSTRAINT,EXPR:=1 VAR,NAME=TTQ1[0].k1;", K::Syntax,
                  "VAR", 1, 20},
        ErrorCase{"unclosed_parenthesis", "CONSTRAINT,EXPR:=ABS(TTQ1[0].betax;", K::Syntax, ";", 1, 35},
        ErrorCase{"unbalanced_close", "OPTIMIZE,EXPR:=(1+2));", K::Syntax, ")", 1, 21},
        ErrorCase{"occurrence_beyond", "VAR,NAME=TTQ1[1].k1;", K::Value, "1", 1, 15},
        ErrorCase{"occurrence_negative", "VAR,NAME=TTQ1[-1].k1;", K::Value, "-", 1, 15},
        ErrorCase{"occurrence_fraction", "CCXS1[0.5].s", K::Value, "0.5", 1, 7},
        ErrorCase{"knob_not_sextupole", "CHROM,AIM_DQX=1,KNOB=TTQ1;", K::Value, "TTQ1", 1, 22},
        ErrorCase{"knob_regex_no_sextupole", "CHROM,AIM_DQY=1,KNOB=$TTQ.*$;", K::Value, "$TTQ.*$", 1, 22},
        ErrorCase{"two_aims", "CHROM,AIM_DQX=1,AIM_DQY=2;", K::Syntax, "AIM_DQY", 1, 17},
        ErrorCase{"bound_not_constant", "VAR,NAME=TTQ1[0].k1,LOWER=TTQ2[0].k1;", K::Value, "TTQ2", 1, 27},
        ErrorCase{"option_twice", "VAR,NAME=TTQ1[0].k1,LOWER=1,LOWER=2;", K::Syntax, "LOWER", 1, 29},
        ErrorCase{"zero_weight", "OPTIMIZE,EXPR:=Qx,WEIGHT=0;", K::Value, "WEIGHT", 1, 19},
        ErrorCase{"min_and_max", "OPTIMIZE,EXPR:=Qx,MINIMIZE,MAXIMIZE;", K::Syntax, "MAXIMIZE", 1, 28},
        ErrorCase{"unknown_name", "1 + nonsense_name", K::Name, "nonsense_name", 1, 5},
        ErrorCase{"unknown_momentum_name", "H21000@q01", K::Name, "H21000@q01", 1, 1},
        ErrorCase{"function_arity", "SQRT(1,2)", K::Syntax, "SQRT", 1, 1},
        ErrorCase{"function_without_call", "ABS+1", K::Syntax, "ABS", 1, 1},
        ErrorCase{"stray_character", "3 ? 4", K::Syntax, "?", 1, 3},
        ErrorCase{"unterminated_regex", "VAR,NAME=$TTQ1[0].k1;", K::Syntax, "$TTQ1[0].k1;", 1, 10},
        ErrorCase{"dangling_power", "2^", K::Syntax, "", 1, 3},
        ErrorCase{"huge_number", "1e999", K::Value, "1e999", 1, 1},
        ErrorCase{"failed_text_inserts_no_parameter", "VAR,TTQ2[0].k2:=1; 1+", K::Syntax, "", 1, 22},
        ErrorCase{"second_line_error_drops_first_statement",
                  "CONSTRAINT,EXPR:=1;\nVAR,NAME=TTQ1[0].k1 LOWER=1;", K::Syntax, "LOWER", 2, 21},
        ErrorCase{"independent_after_dependent", "VAR,TTQ1[0].k1:=1;VAR,NAME=TTQ1[0].k1;", K::Value, "TTQ1",
                  1, 28},
        ErrorCase{"dependent_on_existing_independent", "VAR,TTQ3[0].k1:=2;", K::Value, "TTQ3", 1, 5},
        ErrorCase{"regex_as_dependent", "VAR,$TTQ1$[0].k1:=1;", K::Syntax, "$TTQ1$", 1, 5},
        // The slice count is laid out when the lattice is built: a variable on it would change nothing.
        ErrorCase{"slice_count_variable", "VAR,NAME=TTQ1[0].nslice;", K::Value, "TTQ1", 1, 10},
        ErrorCase{"slice_count_regex_variables", "VAR,NAME=$TTQ.*$[0].nslice;", K::Value, "$TTQ.*$", 1, 10},
        ErrorCase{"slice_count_dependent", "VAR,TTQ1[0].nslice:=2;", K::Value, "TTQ1", 1, 5},
        ErrorCase{"regex_in_expression", "1+$TTQ1$", K::Syntax, "$TTQ1$", 1, 3},
        ErrorCase{"nested_too_deep", std::string(300, '(') + "1" + std::string(300, ')'), K::Syntax, "(", 1,
                  201},
        ErrorCase{"signs_too_deep", std::string(300, '-') + "1", K::Syntax, "-", 1, 200}),
    [](const auto& info) { return std::string(info.param.label); });

// ------------------------------------------------------------------ replay

TEST(Parser, EqualLatticesReplayingTheSameTokensLeaveEqualTables) {
    // The constraints come from STABILITY, the help text and the fourth text, giving 3. The
    // variables are the eight TTQ k1 plus the lengths matched by $(D|B)$, giving 10. Redefining
    // TTQ2[0].k1 adds none.
    const std::vector<std::string> texts = {
        STABILITY,
        HELP_TEXT,
        "VAR,NAME=$(D|B)$[0].l,LOWER=0.1,UPPER=2; VAR,NAME=TTQ2[0].k1,UPPER=1;",
        "OPTIMIZE,EXPR:=Qx-Qy,MAXIMIZE,WEIGHT=3; CONSTRAINT,EXPR:=DIM(ABS(TTQ3[0].betax),20);",
        "CHROM,AIM_DQX=2*Qx,KNOB=$CC.S1$;",
        "VAR,NAME=TTQ1[0].k1 LOWER=1;", // refused on both
    };
    BoundLattice a = make_bound_ring(), b = make_bound_ring();
    std::vector<std::vector<Token>> history;
    for (const auto& t : texts)
        history.push_back(tokenize(t));
    // Refused texts are skipped, so both lattices see the same sequence of accepted and rejected
    // statements.
    auto replay = [&](BoundLattice& x) {
        for (const auto& tokens : history) {
            std::size_t pos = 0;
            try {
                x.parser->parse(tokens, pos);
            } catch (const ParseError&) {
            }
        }
    };
    replay(a);
    replay(b);
    const std::string da = describe_tables(*a.lat, false, true), db = describe_tables(*b.lat, false, true);
    EXPECT_EQ(da, db);
    EXPECT_EQ(a.lat->constraints.count, 3u);
    EXPECT_EQ(a.lat->variables.nvar, 10u);
    // The token lists are not changed by parsing.
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(history[i], tokenize(texts[i]));
}

// "1;2" tokenizes as 1, ';', 2 and a final END token, and parse consumes through END.
TEST(Parser, ParsePositionAdvancesPastTheEndToken) {
    BoundLattice b = make_bound_ring();
    const std::vector<Token> tokens = tokenize("1;2");
    std::size_t pos = 0;
    EXPECT_EQ(b.parser->parse(tokens, pos), (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(pos, tokens.size());
    // A list without an END token parses to its end; a start position inside the list is honoured.
    std::vector<Token> cut(tokens.begin(), tokens.end() - 1);
    // Starting at index 2 skips "1;", and the cut list, which lacks END, is read to its end.
    pos = 2;
    EXPECT_EQ(b.parser->parse(cut, pos), (std::vector<double>{2.0}));
    EXPECT_EQ(pos, cut.size());
}

} // namespace
