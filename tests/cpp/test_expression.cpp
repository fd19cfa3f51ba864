// Expression nodes the engine makes itself (Number, Identity) and the release of the command tables'
// nodes by the lattice.
#include <gtest/gtest.h>

#include "engine/corvane.hpp"
#include "engine/expression.hpp"
#include "lattice_fixtures.hpp"

using namespace zolvex;

namespace {

/// A parser-like node that counts live instances and calls of simplify.
class Counted : public AST {
public:
    // Live Counted and CountedReference nodes together; static, so it outlives each test and is
    // the number the release checks compare against.
    static inline int alive = 0;
    // Calls of simplify on this node, so a test can see that a parent simplified its child before
    // deciding what to do with it.
    int simplified = 0;
    // Sets the value and token kind that AST declares; kind 0 is neither a number nor an operator,
    // so the node stays a variable expression unless a kind is given.
    explicit Counted(double v, int kind = 0) {
        value = v;
        token_kind = kind;
        ++alive;
    }
    ~Counted() override { --alive; }
    double evaluate() override { return value; }
    // Counts the call and leaves the node unchanged.
    int simplify() override {
        ++simplified;
        return 0;
    }
};

/// An operator node a + b owning its operands (like a parser's binary operator).
class Sum : public Counted {
public:
    AST* a;
    AST* b;
    // The Sum is itself one counted node, so a Sum of two Counted operands adds 3 to alive.
    Sum(AST* a_, AST* b_) : Counted(0.0, 43), a(a_), b(b_) {}
    // Deleting the operator releases its operands, so releasing the Sum alone brings all three
    // nodes back off the count.
    ~Sum() override {
        delete a;
        delete b;
    }
    // Stores the sum in value as well, so a fold that reads the current value gets a + b, e.g. 1 +
    // 2 = 3.
    double evaluate() override { return value = a->evaluate() + b->evaluate(); }
};

/// A variable in the layout of the parser's variable node: value read through ref->target.
class CountedReference : public ReferenceNode {
public:
    // The target is only read, never owned; counting into Counted::alive makes references show up
    // in the lattice release count.
    CountedReference(double* t) {
        target = t;
        ++Counted::alive;
    }
    ~CountedReference() override { --Counted::alive; }
    // Reads the target on every call, so a later change to the variable is seen.
    double evaluate() override { return value = *target; }
};

class ExpressionTest : public ::testing::Test {
protected:
    // Counted::alive persists between tests, so each test starts from zero.
    void SetUp() override { Counted::alive = 0; }
};

} // namespace

TEST_F(ExpressionTest, EngineMadeNodes) {
    Number n(2.5);
    EXPECT_EQ(n.token_kind, TOKEN_NUMBER);
    EXPECT_EQ(n.evaluate(), 2.5);
    EXPECT_EQ(n.simplify(), 0);
    EXPECT_EQ(n.value, 2.5);

    Identity id("H21000@0", 3.25);
    EXPECT_EQ(id.token_kind, TOKEN_IDENTIFIER);
    EXPECT_TRUE(id.is_variable);
    EXPECT_FALSE(id.folded);
    EXPECT_TRUE(id.engine_made);
    EXPECT_EQ(id.identifier, "H21000@0");
    EXPECT_EQ(id.value, 3.25);
    ASSERT_NE(id.child, nullptr);
    EXPECT_EQ(id.child->token_kind, TOKEN_NUMBER);
    EXPECT_EQ(id.child->value, 3.25);
    EXPECT_TRUE(id.child->engine_made);
    EXPECT_FALSE(id.child->folded);
}

TEST_F(ExpressionTest, SimplifyFoldsNumberChildrenWhateverIsVariableSays) {
    for (bool variable : {true, false}) {
        // A child whose token kind is a number is replaced by a Number of its value for both
        // settings of the variable flag.
        Identity id("X", new Counted(4.0, TOKEN_NUMBER), variable);
        const AST* old = id.child;
        EXPECT_EQ(id.simplify(), 0);
        EXPECT_EQ(Counted::alive, 0) << "the old child is destroyed";
        EXPECT_NE(id.child, old);
        EXPECT_NE(dynamic_cast<Number*>(id.child), nullptr);
        EXPECT_EQ(id.child->value, 4.0);
        EXPECT_TRUE(id.folded);
    }
}

TEST_F(ExpressionTest, SimplifyKeepsAVariableExpression) {
    // Kind 0 is not a number, and the Identity is variable, so the child is kept.
    auto* child = new Counted(1.5);
    Identity id("X", child, true);
    id.simplify();
    EXPECT_EQ(id.child, child);
    EXPECT_EQ(child->simplified, 1) << "the child is simplified first";
    EXPECT_FALSE(id.folded);
    EXPECT_EQ(Counted::alive, 1);
}

TEST_F(ExpressionTest, SimplifyFoldsAConstantOperatorToItsCurrentValue) {
    // Non-variable Identity over an operator: alive is 3 (Sum plus two operands) until simplify
    // folds it.
    Identity id("X", new Sum(new Counted(1.0), new Counted(2.0)), false);
    EXPECT_EQ(Counted::alive, 3);
    id.simplify();
    EXPECT_TRUE(id.folded);
    EXPECT_EQ(Counted::alive, 0) << "the operator and its operands are released";
    EXPECT_EQ(id.child->token_kind, TOKEN_NUMBER);
    EXPECT_EQ(id.evaluate(), 3.0);
}

TEST_F(ExpressionTest, EvaluateFollowsTheChildAndCachesTheValue) {
    auto* c = new Counted(1.0);
    Identity id("X", c, true);
    EXPECT_EQ(id.evaluate(), 1.0);
    // Changing the child after the first evaluate shows that evaluate reads the child each time
    // and only then caches the result in value.
    c->value = 7.0;
    EXPECT_EQ(id.evaluate(), 7.0);
    EXPECT_EQ(id.value, 7.0);
    EXPECT_EQ(id.evaluate(), 7.0);
}

TEST_F(ExpressionTest, LatticeReleasesEveryTableNodeOnce) {
    double k1 = 0.5, k2 = 1.5;
    {
        zolvex::testing::StatOptions o;
        auto c = zolvex::testing::build_lattice("T", zolvex::testing::make_stat(o),
                                                {{zolvex::testing::drift_spec("D", 1.0)}});
        // Named expressions: one listed twice, one node under two names, one never listed.
        auto* shared = new Identity("S", new Counted(1.0), true);
        // Counted nodes in the tables: A and S children, U (3), two references (5), covar Sum (8),
        // constraint (9), objective Sum (12), knob aim (13).
        c->expressions.entries["A"] = new Identity("A", new Counted(2.0), true);
        c->expressions.entries["S1"] = shared;
        c->expressions.entries["S2"] = shared;
        c->expressions.entries["U"] = new Counted(3.0);
        c->expressions.id_names = {"A", "A", "S1", "S2", "MISSING", "U"};
        c->expressions.id_count = 4;
        // Two variables, one dependent variable, one constraint and one objective.
        for (double* t : {&k1, &k2}) {
            auto* v = new VariableNode;
            v->ref = new CountedReference(t);
            c->variables.vars[t == &k1 ? "Q1[0].k1" : "Q2[0].k1"] = v;
        }
        c->variables.var_names = {"Q1[0].k1", "Q2[0].k1"};
        c->variables.nvar = 2;
        c->variables.covars["Q3[0].k1"] = new Sum(new Counted(1.0), new Counted(1.0));
        c->variables.covar_names = {"Q3[0].k1"};
        c->variables.ncovar = 1;
        c->constraints.exprs = {new Counted(0.0)};
        c->constraints.texts = {"QX-0.3"};
        c->constraints.count = 1;
        c->optima.exprs = {new Sum(new Counted(1.0), new Counted(2.0))};
        c->optima.weights = {1.0};
        c->optima.count = 1;
        // The knob's aim is not the table's to release.
        c->chrom_knobs.use_x = true;
        c->chrom_knobs.knob_x.aim = new Counted(1.0);
        // Evaluating a variable goes through its reference to k1, giving 0.5.
        EXPECT_EQ(c->variables.vars.at("Q1[0].k1")->evaluate(), 0.5);
        EXPECT_EQ(Counted::alive, 13);
        AST* aim = c->chrom_knobs.knob_x.aim;
        // Destroying the lattice must release each table node once, even the node stored under two
        // names, leaving only the aim.
        c.reset();
        EXPECT_EQ(Counted::alive, 1);
        // The aim is deleted here because the lattice does not release it.
        delete aim;
    }
    EXPECT_EQ(Counted::alive, 0);
}
