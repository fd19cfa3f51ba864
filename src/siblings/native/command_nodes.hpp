#pragma once
/// Expression node kinds of the command parser. All derive from the engine's `AST`; the engine calls
/// them only through `evaluate`, `simplify` and the virtual destructor. Each node owns its children.
///
/// Sums and products are n-ary (one node per chain of + and -, or of * and /) and are evaluated left
/// to right, so a long chain gives a flat tree and the same rounding as nested binary operators.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/corvane.hpp"
#include "engine/expression.hpp"

namespace zolvex::siblings {

using NodePtr = std::unique_ptr<AST>;

/// Unary minus.
class NegateNode : public AST {
public:
    explicit NegateNode(NodePtr arg);
    double evaluate() override;

private:
    NodePtr arg_;
};

/// A chain a0 (op1 a1) (op2 a2) ... of + and - (or of * and /), evaluated left to right.
class ChainNode : public AST {
public:
    /// `op` of each further operand: TOK_PLUS, TOK_MINUS, TOK_STAR or TOK_SLASH.
    ChainNode(int kind, NodePtr first);
    void append(int op, NodePtr operand);
    double evaluate() override;

private:
    NodePtr first_;
    std::vector<std::pair<int, NodePtr>> rest_;
};

/// a ^ b (std::pow).
class PowerNode : public AST {
public:
    PowerNode(NodePtr base, NodePtr exponent);
    double evaluate() override;

private:
    NodePtr base_, exponent_;
};

/// ABS SQRT EXP LOG SIN COS TAN ASIN ACOS ATAN (one argument), POW DIM (two: DIM(a, b) = max(a - b, 0)),
/// MIN MAX (one or more). Domain errors follow IEEE arithmetic (SQRT(-1) is NaN), nothing throws.
class FunctionNode : public AST {
public:
    FunctionNode(int function, std::vector<NodePtr> args);
    double evaluate() override;

private:
    std::vector<NodePtr> args_;
};

/// An element parameter of the bound lattice's element copy. Reads through `param` (0.0 for a
/// parameter the element does not carry) until `bind_target` points `target` at the map's value,
/// inserting the key when absent; variables bind their reference when their statement is committed.
class ParamRefNode : public ReferenceNode {
public:
    ParamRefNode(CppElement* element, int key);
    double evaluate() override;
    /// Points `target` at the parameter's value (the key is inserted with 0.0 when absent).
    void bind_target();
    CppElement* element() const { return static_cast<CppElement*>(owner); }
    int key() const { return key_; }

private:
    int key_;
};

/// A cell of the bound lattice that exists already: an optics column of a position's exit row, a
/// location field or a whole-line result. `target` is set from the start.
class CellRefNode : public ReferenceNode {
public:
    explicit CellRefNode(double* cell);
    double evaluate() override;
};

/// A named expression of the lattice's `expressions` table, looked up by name at every evaluation
/// (the table may gain or replace nodes after parsing, as the off-momentum driving-term names do).
/// The cached `value` of the named node is read; a name that is not (or no longer) in the table
/// evaluates to NaN, which makes a constraint fail and an objective unusable rather than silently 0.
class NamedRefNode : public AST {
public:
    NamedRefNode(const CppCorvane* lattice, std::string name);
    double evaluate() override;
    const std::string& name() const { return name_; }

private:
    const CppCorvane* lattice_;
    std::string name_;
};

/// A dependent variable "VAR,<ref>:=<expr>": evaluating it computes the expression and writes the
/// result through the reference.
class DependentVariableNode : public AST {
public:
    DependentVariableNode(std::unique_ptr<ReferenceNode> ref, NodePtr expr);
    double evaluate() override;
    ReferenceNode* ref() const { return ref_.get(); }

private:
    std::unique_ptr<ReferenceNode> ref_;
    NodePtr expr_;
};

} // namespace zolvex::siblings
