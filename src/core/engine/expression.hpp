#pragma once
/// Expression trees of the command language and the five command tables a lattice holds.
///
/// The parser creates node kinds of its own (operators, functions, references into the line) derived
/// from `AST`; the engine calls them only through `evaluate`, `simplify` and the destructor.
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "elements/param_map.hpp"

namespace zolvex {

/// Token codes of the node kinds the engine itself creates.
inline constexpr int TOKEN_NUMBER = 20;
inline constexpr int TOKEN_IDENTIFIER = 22;

/// Abstract expression node.
class AST {
public:
    int token_kind = 0;
    double value = 0.0;  ///< a constant, or the last evaluated result
    bool folded = false; ///< turned into a constant by simplify
    bool engine_made = false; ///< created by the engine (not by the parser)

    AST() = default;
    AST(const AST&) = delete;
    AST& operator=(const AST&) = delete;
    virtual double evaluate() = 0;
    /// Folds constant sub-trees; always returns 0.
    virtual int simplify() { return 0; }
    virtual ~AST() = default;
};

/// A constant.
class Number : public AST {
public:
    explicit Number(double v);
    double evaluate() override { return value; }
};

/// An expression known under a name; owns its child.
class Identity : public AST {
public:
    AST* child = nullptr;
    std::string identifier;
    bool is_variable = false; ///< the child is not a constant: simplify must not fold it

    /// An engine-made named constant: token kind 22, is_variable set, a Number child holding v.
    Identity(std::string name, double v);
    /// Wraps `child` (taking ownership) under `name`.
    Identity(std::string name, AST* child, bool is_variable);
    ~Identity() override;
    double evaluate() override;
    int simplify() override;
};

/// A reference into the bound lattice (an element parameter, an optics or location cell): the parser
/// creates concrete kinds; `target` is the double the reference reads and a variable writes.
class ReferenceNode : public AST {
public:
    void* owner = nullptr;  ///< parser-side context, not touched by the engine
    double* target = nullptr;
    /// The parameter map `target` lies in, or null for a cell outside any: a write through `target`
    /// is a write to the map, which the values its element derives from the parameters must see.
    ParamMap* params = nullptr;

    /// *target = v, counted as a write to the map that holds the target.
    void assign(double v) {
        *target = v;
        if (params != nullptr)
            params->note_write();
    }
};

/// One independent optimisation variable: its value is *ref->target.
class VariableNode : public AST {
public:
    ReferenceNode* ref = nullptr; ///< owned by the variable
    void* reserved = nullptr;     ///< parser-side, not touched by the engine
    double lower = 0.0;
    double upper = 0.0;
    double step = 0.0;

    ~VariableNode() override;
    double evaluate() override { return value = *ref->target; }
};

/// Named expressions, listed under "ID".
class ExpressionTable {
public:
    std::unordered_map<std::string, AST*> entries;
    std::vector<std::string> id_names; ///< names in order of creation
    std::uint64_t id_count = 0;        ///< kept by the parser

    ExpressionTable() = default;
    ExpressionTable(const ExpressionTable&) = delete;
    ExpressionTable& operator=(const ExpressionTable&) = delete;
    /// Destroys every node of `entries` once.
    ~ExpressionTable();
};

/// Independent ("VAR ... NAME=") and dependent ("VAR ref := expr") variables.
class VariableTable {
public:
    std::unordered_map<std::string, AST*> vars;
    std::unordered_map<std::string, AST*> covars;
    std::vector<std::string> var_names;   ///< order of the variable vector
    std::vector<std::string> covar_names; ///< evaluation order
    std::set<std::string> known_names;    ///< filled by the parser
    std::uint64_t nvar = 0;
    std::uint64_t ncovar = 0;

    VariableTable() = default;
    VariableTable(const VariableTable&) = delete;
    VariableTable& operator=(const VariableTable&) = delete;
    ~VariableTable();
};

/// Keys of the analyses an expression set needs before it can be evaluated.
enum NeedKey : std::uint64_t {
    NEED_HIGH_ORDER_CHROM = 0,
    NEED_DRIVING_TERMS = 1,
    NEED_APERTURE = 2,
    NEED_LARGE_OFF_MOMENTUM_TUNES = 4,
    NEED_TUNE_SPREAD = 5,
};

/// "CONSTRAINT" statements: each is satisfied when its expression evaluates to 0.
class ConstraintSet {
public:
    std::vector<AST*> exprs;
    std::vector<std::string> texts;
    std::unordered_map<std::uint64_t, bool> needs;
    std::uint64_t count = 0;

    ConstraintSet() = default;
    ConstraintSet(const ConstraintSet&) = delete;
    ConstraintSet& operator=(const ConstraintSet&) = delete;
    ~ConstraintSet();
};

/// "OPTIMIZE" statements with their weights (> 0 minimise, otherwise maximise).
class OptimaSet {
public:
    std::vector<AST*> exprs;
    std::vector<std::string> texts;
    std::unordered_map<std::uint64_t, bool> needs;
    std::vector<double> weights;
    std::uint64_t count = 0;

    OptimaSet() = default;
    OptimaSet(const OptimaSet&) = delete;
    OptimaSet& operator=(const OptimaSet&) = delete;
    ~OptimaSet();
};

/// One chromaticity knob: a sextupole family with its target chromaticity.
struct ChromKnob {
    std::string name;
    AST* aim = nullptr; ///< not owned by the knob table
    std::vector<std::string> member_names;
    std::vector<std::uint64_t> response_positions;
    std::vector<std::uint64_t> set_positions;
    std::vector<double> response_weights;
    std::vector<double> set_weights;
};

/// The two "CHROM" knobs (AIM_DQX, AIM_DQY).
struct ChromKnobs {
    bool use_x = false;
    bool use_y = false;
    ChromKnob knob_x;
    ChromKnob knob_y;
};

} // namespace zolvex
