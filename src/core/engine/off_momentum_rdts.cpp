// The driving-term results H10010 ... H00400 published as named expressions per momentum deviation,
// e.g. "H21000@0" (on momentum) or "H21000@p01" (dp = +0.01), so that constraints and objectives of
// the command language can refer to them. A lattice publishes the names of the momenta it computes the
// driving terms at, dp0 and dp0 -+ off_rdts_observer: when those settings change, the names follow.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>

#include "base/console.hpp"
#include "engine/corvane.hpp"

namespace zolvex {

namespace {

constexpr int FIRST_RDT_SLOT = H10010; // 35
constexpr int LAST_RDT_SLOT = H00400;  // 60

/// The Identity-over-Number node under `name`, or null when the entry is missing or of another shape.
Identity* stored_constant(ExpressionTable& table, const std::string& name) {
    auto found = table.entries.find(name);
    if (found == table.entries.end())
        return nullptr;
    auto* node = dynamic_cast<Identity*>(found->second);
    if (node == nullptr || dynamic_cast<Number*>(node->child) == nullptr)
        return nullptr;
    return node;
}

} // namespace

std::string rdt_momentum_suffix(double dp) {
    if (dp == 0.0 || std::isnan(dp))
        return "@0";
    const double a = std::abs(dp);
    // Number of whole 1e-4 steps; its decimal digits decide how many decimals of |dp| the name keeps:
    // the digits up to the first zero digit (at least the four that reach the 1e-4 place).
    const double steps = std::floor(a / 1e-4);
    const std::int32_t m =
        steps < 2147483647.0 ? static_cast<std::int32_t>(steps) : std::numeric_limits<std::int32_t>::max();
    const std::string s1 = std::to_string(m);
    const std::size_t zero = s1.find('0');
    const long z = static_cast<long>(zero == std::string::npos ? s1.size() : zero);
    const long d = z - static_cast<long>(s1.size()) + 4;

    char text[512];
    std::snprintf(text, sizeof text, "%f", a);
    const std::string t(text);
    std::string digits;
    const std::size_t point = t.find('.');
    if (point != std::string::npos) {
        const std::string after = t.substr(point + 1);
        digits = d < 0 ? after : after.substr(0, static_cast<std::size_t>(d));
    }
    return (dp > 0.0 ? "@p" : "@m") + digits;
}

int CppCorvane::store_off_momentum_RDTs(double dp, bool valid) {
    const std::string suffix = rdt_momentum_suffix(dp);
    for (int i = FIRST_RDT_SLOT; i <= LAST_RDT_SLOT; ++i) {
        const std::string name = GLB_NAMES.at(i) + suffix;
        const double v = valid ? glb[i] : INVALID_VALUE;
        Identity* node = stored_constant(expressions, name);
        if (node != nullptr) {
            node->child->value = v;
            node->evaluate();
        } else {
            // A missing entry, or one of another shape under the same name: a fresh constant replaces it
            // (the old node is released; no other table holds it).
            auto found = expressions.entries.find(name);
            auto fresh = std::make_unique<Identity>(name, v);
            if (found != expressions.entries.end()) {
                delete found->second;
                found->second = fresh.release();
                node = static_cast<Identity*>(found->second);
            } else {
                node = fresh.get();
                expressions.entries.emplace(name, fresh.release());
            }
        }
        auto& names = expressions.id_names;
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
        if (stat.printout)
            console::line(name, " : ", node->value);
    }
    return 0;
}

void CppCorvane::follow_off_momentum_RDT_momenta(double old_dp0, double old_observer) {
    for (const double dp : {old_dp0, old_dp0 - old_observer, old_dp0 + old_observer}) {
        const std::string suffix = rdt_momentum_suffix(dp);
        for (int i = FIRST_RDT_SLOT; i <= LAST_RDT_SLOT; ++i) {
            const std::string name = GLB_NAMES.at(i) + suffix;
            Identity* node = stored_constant(expressions, name);
            if (node == nullptr)
                continue; // already dropped (two momenta of one suffix), or not one of these constants
            // No expression holds the node itself: a parsed reference looks the name up when evaluated.
            expressions.entries.erase(name);
            delete node;
            auto& names = expressions.id_names;
            names.erase(std::remove(names.begin(), names.end(), name), names.end());
        }
    }
    store_off_momentum_RDTs(stat.dp0, false);
    store_off_momentum_RDTs(stat.dp0 - stat.off_rdts_observer, false);
    store_off_momentum_RDTs(stat.dp0 + stat.off_rdts_observer, false);
}

int CppCorvane::load_off_momentum_RDTs(double dp) {
    const std::string suffix = rdt_momentum_suffix(dp);
    for (int i = FIRST_RDT_SLOT; i <= LAST_RDT_SLOT; ++i) {
        const std::string name = GLB_NAMES.at(i) + suffix;
        auto found = expressions.entries.find(name);
        if (found == expressions.entries.end())
            continue; // never stored: the slot keeps its value
        auto* node = dynamic_cast<Identity*>(found->second);
        if (node == nullptr || node->child == nullptr)
            continue;
        glb[i] = node->child->value;
        if (stat.printout)
            console::line(name, " : ", node->value);
    }
    return 0;
}

} // namespace zolvex
