#pragma once
// A lattice with the element names of the command-language examples, bound to a command parser, and a
// text description of the five command tables for before/after comparisons.
//
//   START TTQ1 CCXS1 D B D TTQ2 CCYS1 D B D TTQ3 D B D TTQ4 D B D TTQ5 CCXS1 D B D TTQ6 CCYS1 D B D
//   TTQ7 D B D TTQ8 D B D END
//
// TTQ1, 3, 5, 7 focus (kf), TTQ2, 4, 6, 8 defocus (kd): four FODO cells of the fixture ring (cell tunes
// about 0.237 / 0.186 for kf = -kd = 1); CCXS1 and CCYS1 are thin sextupoles placed twice each.
#include <algorithm>
#include <map>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "lattice_fixtures.hpp"
#include "siblings/native/command_parser.hpp"

namespace zolvex::testing {

inline LineSpec command_test_line(double kf, double kd) {
    const ElementSpec d = drift_spec("D", 0.5);
    const ElementSpec b = bend_spec("B", 1.5, std::numbers::pi / 10.0);
    LineSpec line;
    for (int i = 1; i <= 8; ++i) {
        line.push_back({quad_spec("TTQ" + std::to_string(i), 0.4, i % 2 == 1 ? kf : kd)});
        if (i == 1 || i == 5)
            line.push_back({sext_spec("CCXS1", 0.0, 0.0)});
        if (i == 2 || i == 6)
            line.push_back({sext_spec("CCYS1", 0.0, 0.0)});
        line.push_back({d});
        line.push_back({b});
        line.push_back({d});
    }
    line.push_back({marker_spec("END")});
    return line;
}

/// Element name -> positions, read from a built lattice (as the Python construction records them).
inline siblings::ElementIndex element_index_of(const CppCorvane& lat) {
    siblings::ElementIndex index;
    for (std::uint64_t p = 0; p <= lat.length; ++p)
        index[lat.line_items[p]->element->name].push_back(p);
    return index;
}

struct BoundLattice {
    std::unique_ptr<CppCorvane> lat;
    std::unique_ptr<siblings::CommandParser> parser;

    std::size_t position_of(const std::string& name, std::size_t k = 0) const {
        return parser->element_index().at(name).at(k);
    }
    CppElement& element(const std::string& name) { return *lat->line_items[position_of(name)]->element; }
};

/// The test ring (period set), calculated, with a parser bound to it.
inline BoundLattice make_bound_ring(double kf = 1.0, double kd = -1.0, bool calculate = true) {
    BoundLattice b;
    b.lat = build_lattice("CMDRING", make_stat({}), command_test_line(kf, kd));
    if (calculate)
        b.lat->calculate();
    b.parser = std::make_unique<siblings::CommandParser>(element_index_of(*b.lat));
    b.parser->bind_lattice(b.lat.get());
    return b;
}

/// The five command tables as text: names, counts, texts, bounds, weights, needs, knobs and the
/// parameter counts of the element copies; with `pointers` the node addresses (identity of the
/// nodes), with `values` the evaluated expressions (dependent variables are never evaluated here).
inline std::string describe_tables(CppCorvane& lat, bool pointers, bool values) {
    std::ostringstream os;
    os.precision(17);
    auto node = [&](AST* n) {
        if (pointers)
            os << " @" << static_cast<const void*>(n);
        if (values && n)
            os << " =" << n->evaluate();
    };
    auto needs = [&](const std::unordered_map<std::uint64_t, bool>& m) {
        std::map<std::uint64_t, bool> sorted(m.begin(), m.end());
        os << " needs{";
        for (auto [k, v] : sorted)
            os << k << ":" << v << ",";
        os << "}";
    };
    const ExpressionTable& ex = lat.expressions;
    os << "ID count=" << ex.id_count << " names=" << ex.id_names.size() << " entries=" << ex.entries.size()
       << "\n";
    for (const auto& name : ex.id_names) {
        os << "  " << name;
        const auto it = ex.entries.find(name);
        if (it != ex.entries.end())
            node(it->second);
        os << "\n";
    }
    const VariableTable& vt = lat.variables;
    os << "VAR nvar=" << vt.nvar << " ncovar=" << vt.ncovar << " maps=" << vt.vars.size() << "/"
       << vt.covars.size() << " known=" << vt.known_names.size() << "\n";
    for (const auto& name : vt.var_names) {
        auto* v = static_cast<VariableNode*>(vt.vars.at(name));
        os << "  " << name << " [" << v->lower << ", " << v->upper << "] step " << v->step;
        node(v);
        os << "\n";
    }
    for (const auto& name : vt.covar_names) {
        os << "  := " << name;
        if (pointers)
            os << " @" << static_cast<const void*>(vt.covars.at(name));
        os << "\n";
    }
    os << "CONSTRAINT count=" << lat.constraints.count;
    needs(lat.constraints.needs);
    os << "\n";
    for (std::size_t i = 0; i < lat.constraints.exprs.size(); ++i) {
        os << "  " << lat.constraints.texts.at(i);
        node(lat.constraints.exprs[i]);
        os << "\n";
    }
    os << "OPTIMIZE count=" << lat.optima.count;
    needs(lat.optima.needs);
    os << "\n";
    for (std::size_t i = 0; i < lat.optima.exprs.size(); ++i) {
        os << "  " << lat.optima.texts.at(i) << " w=" << lat.optima.weights.at(i);
        node(lat.optima.exprs[i]);
        os << "\n";
    }
    const ChromKnobs& ck = lat.chrom_knobs;
    for (int plane = 0; plane < 2; ++plane) {
        const ChromKnob& k = plane == 0 ? ck.knob_x : ck.knob_y;
        os << "CHROM " << (plane == 0 ? "x" : "y") << " use=" << (plane == 0 ? ck.use_x : ck.use_y)
           << " name=" << k.name;
        if ((plane == 0 ? ck.use_x : ck.use_y))
            node(k.aim);
        os << " members=";
        for (const auto& m : k.member_names)
            os << m << ",";
        os << " at=";
        for (auto p : k.response_positions)
            os << p << ",";
        os << " set=";
        for (auto p : k.set_positions)
            os << p << ",";
        os << " w=" << k.response_weights.size() << "/" << k.set_weights.size() << "\n";
    }
    os << "PARAMS";
    for (std::uint64_t p = 0; p <= lat.length; ++p)
        os << " " << lat.line_items[p]->element->params.size();
    os << "\n";
    return os.str();
}

} // namespace zolvex::testing
