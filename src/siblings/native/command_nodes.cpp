/*
 * Evaluates the command parser's expression nodes. Every evaluate computes its children first,
 * stores the result in the node's inherited `value` field and returns it. A node can therefore be
 * read later without being re-evaluated, which NamedRefNode relies on when it reads another node's
 * cached value. Reference nodes read lattice cells, element parameters or table entries at
 * evaluation time, and DependentVariableNode writes its result back through its reference.
 */
#include "siblings/native/command_nodes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "siblings/native/command_lexer.hpp"

namespace zolvex::siblings {

NegateNode::NegateNode(NodePtr arg) : arg_(std::move(arg)) {
    token_kind = TOK_MINUS;
}
double NegateNode::evaluate() {
    return value = -arg_->evaluate();
}

ChainNode::ChainNode(int kind, NodePtr first) : first_(std::move(first)) {
    token_kind = kind;
}

void ChainNode::append(int op, NodePtr operand) {
    rest_.emplace_back(op, std::move(operand));
}

// Operators apply in order, with no precedence inside one chain: "8/2/2" gives (8/2)/2 = 2. Any op
// other than +, - and * divides.
double ChainNode::evaluate() {
    double acc = first_->evaluate();
    for (auto& [op, operand] : rest_) {
        const double v = operand->evaluate();
        switch (op) {
        case TOK_PLUS:
            acc += v;
            break;
        case TOK_MINUS:
            acc -= v;
            break;
        case TOK_STAR:
            acc *= v;
            break;
        default:
            acc /= v;
            break;
        }
    }
    return value = acc;
}

PowerNode::PowerNode(NodePtr base, NodePtr exponent)
    : base_(std::move(base)), exponent_(std::move(exponent)) {
    token_kind = TOK_CARET;
}
double PowerNode::evaluate() {
    // The base is evaluated before the exponent, so the child values are cached left to right.
    const double b = base_->evaluate();
    return value = std::pow(b, exponent_->evaluate());
}

FunctionNode::FunctionNode(int function, std::vector<NodePtr> args) : args_(std::move(args)) {
    token_kind = function;
}

double FunctionNode::evaluate() {
    // The first argument is evaluated for every function; a second argument is read only by POW,
    // DIM, MIN and MAX.
    const double a = args_[0]->evaluate();
    double r = 0.0;
    switch (token_kind) {
    case TOK_ABS:
        r = std::fabs(a);
        break;
    case TOK_SQRT:
        r = std::sqrt(a);
        break;
    case TOK_EXP:
        r = std::exp(a);
        break;
    case TOK_LOG:
        r = std::log(a);
        break;
    case TOK_SIN:
        r = std::sin(a);
        break;
    case TOK_COS:
        r = std::cos(a);
        break;
    case TOK_TAN:
        r = std::tan(a);
        break;
    case TOK_ASIN:
        r = std::asin(a);
        break;
    case TOK_ACOS:
        r = std::acos(a);
        break;
    case TOK_ATAN:
        r = std::atan(a);
        break;
    case TOK_POW:
        r = std::pow(a, args_[1]->evaluate());
        break;
    case TOK_DIM: {
        // max(a - b, 0); a NaN difference stays NaN so that a broken constraint is never satisfied.
        const double d = a - args_[1]->evaluate();
        r = d > 0.0 ? d : (std::isnan(d) ? d : 0.0);
        break;
    }
    case TOK_MIN:
    case TOK_MAX: {
        r = a;
        for (std::size_t i = 1; i < args_.size(); ++i) {
            const double v = args_[i]->evaluate();
            // Unlike std::min and std::max, a NaN in any argument makes the result NaN: MIN(1,
            // NaN, 0) gives NaN, not 0 or 1.
            if (std::isnan(v) || std::isnan(r))
                r = std::numeric_limits<double>::quiet_NaN();
            else
                r = token_kind == TOK_MIN ? std::min(r, v) : std::max(r, v);
        }
        break;
    }
    default:
        r = std::numeric_limits<double>::quiet_NaN();
        break;
    }
    return value = r;
}

ParamRefNode::ParamRefNode(CppElement* element, int key) : key_(key) {
    token_kind = TOK_IDENTIFIER;
    owner = element;
}

double ParamRefNode::evaluate() {
    // Before commit binds the reference, each evaluation looks the parameter up through param;
    // after binding it reads the bound cell directly.
    return value = target ? *target : element()->param(key_);
}

void ParamRefNode::bind_target() {
    // params records the map that `target` points into.
    target = &element()->params[key_];
    params = &element()->params;
}

CellRefNode::CellRefNode(double* cell) {
    token_kind = TOK_IDENTIFIER;
    target = cell;
}

double CellRefNode::evaluate() {
    return value = *target;
}

NamedRefNode::NamedRefNode(const CppCorvane* lattice, std::string name)
    : lattice_(lattice), name_(std::move(name)) {
    token_kind = TOK_IDENTIFIER;
}

double NamedRefNode::evaluate() {
    const auto& entries = lattice_->expressions.entries;
    const auto found = entries.find(name_);
    if (found == entries.end() || found->second == nullptr)
        return value = std::numeric_limits<double>::quiet_NaN();
    return value = found->second->value;
}

DependentVariableNode::DependentVariableNode(std::unique_ptr<ReferenceNode> ref, NodePtr expr)
    : ref_(std::move(ref)), expr_(std::move(expr)) {
    token_kind = TOK_DEFINE;
}

double DependentVariableNode::evaluate() {
    // The reference is written before `value` is cached, so evaluating this node changes the
    // lattice even when the caller ignores the returned value.
    const double v = expr_->evaluate();
    ref_->assign(v);
    return value = v;
}

} // namespace zolvex::siblings
