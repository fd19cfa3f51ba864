/*
 * Builds the engine's own constant and named-constant nodes, folds named expressions, and frees
 * the trees the command tables hold. An Identity owns its child, a VariableNode owns its
 * reference, and each table deletes its nodes in its destructor.
 */
#include "engine/expression.hpp"

#include <unordered_set>

namespace zolvex {

Number::Number(double v) {
    token_kind = TOKEN_NUMBER;
    value = v;
}

// The delegated constructor sees a null child and sets no value, so value is set here once the
// Number child is attached.
Identity::Identity(std::string name, double v) : Identity(std::move(name), nullptr, true) {
    engine_made = true;
    auto* number = new Number(v);
    number->engine_made = true;
    child = number;
    value = v;
}

Identity::Identity(std::string name, AST* c, bool variable)
    : child(c), identifier(std::move(name)), is_variable(variable) {
    token_kind = TOKEN_IDENTIFIER;
    if (child) value = child->value;
}

Identity::~Identity() { delete child; }

double Identity::evaluate() { return value = child->evaluate(); }

int Identity::simplify() {
    child->simplify();
    // A name that is not a variable is folded whatever its child holds. Its current evaluation
    // becomes the constant, so later changes to what the child read are no longer seen.
    if (child->token_kind == TOKEN_NUMBER || !is_variable) {
        const double v = child->evaluate();
        auto* number = new Number(v);
        // The old child is deleted only after it has been evaluated, because v comes from it.
        delete child;
        child = number;
        folded = true;
    }
    return 0;
}

VariableNode::~VariableNode() { delete ref; }

ExpressionTable::~ExpressionTable() {
    // Every node once, also one held under a name that was never listed.
    std::unordered_set<AST*> done;
    // The set stops a node shared by several names from being deleted twice; null entries are
    // skipped.
    for (auto& [name, node] : entries)
        if (node && done.insert(node).second) delete node;
}

VariableTable::~VariableTable() {
    for (auto& [name, node] : vars) delete node;
    for (auto& [name, node] : covars) delete node;
}

namespace {
// Clearing the vector after deletion leaves no dangling pointers in it.
void delete_all(std::vector<AST*>& exprs) {
    for (AST* node : exprs) delete node;
    exprs.clear();
}
} // namespace

ConstraintSet::~ConstraintSet() { delete_all(exprs); }
OptimaSet::~OptimaSet() { delete_all(exprs); }

} // namespace zolvex
