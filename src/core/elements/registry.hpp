#pragma once
/// Every element kind the engine models, one row each: its code, its class, its Python type name and
/// what the engine needs to know of it. The kind enumerators, the trait table the engine reads, the
/// kind-to-class functions (make_engine_element, clone_element, has_element_class) and the type-code
/// table of the Python layer are all generated from ZOLVEX_ELEMENT_KINDS; nothing else lists the kinds.
///
/// Adding a kind: one class (a header and a source in elements/, its constructor setting its kind),
/// one row below, its header among the includes of elements/registry.cpp, and its row of keywords in
/// the Python element types. The row must give every column (a short row does not compile), and each
/// column is its own enumeration type, so a value in the wrong column does not compile either.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zolvex {

/// The strength table of the slice pass and the driving terms a kind feeds, which also makes its
/// placements multipole positions (slices of the driving-term cache).
enum class MultipoleRole : std::uint8_t {
    none,          ///< no multipole position
    bend_gradient, ///< k1 l / nslice, and a multipole position only while bends count as combined magnets
    gradient,      ///< k1 l / nslice
    sextupole,     ///< k2 l / (2 nslice), a thin magnet k2 / 2; the chromatic knobs and the k2 sum
    octupole,      ///< k3 l / (6 nslice), a thin magnet k3 / 6
    exact_drift,   ///< its slice length, for the kinematic terms of the fast periodic engine
};

/// Whether the exit optics row's chromatic derivative enters the natural chromaticity.
enum class NaturalChromaticity : std::uint8_t { counted, not_counted };

/// Whether a length below the thin-magnet length makes the element one kick of its integrated strength.
enum class ThinLimit : std::uint8_t { kick, none };

/// Whether the chromaticity knobs of the command language ("CHROM") may act on the element's k2.
enum class KnobUse : std::uint8_t { chrom, none };

/// How the survey carries the reference direction through the element.
enum class Survey : std::uint8_t { straight, bend };

/// Whether the element keeps a 6x6 matrix per slice (slice_matrices) when rebuilt about an orbit.
enum class SliceMatrices : std::uint8_t { kept, none };

/// Whether the element's mean beam sizes enter the Touschek lifetime sum (an ideal or empty element
/// holds no beam of its own).
enum class TouschekSum : std::uint8_t { counted, skipped };

/// Where the element's phase advance comes from: its optics (never backwards) or its parameters DNUX,
/// DNUY (which may be negative).
enum class PhaseAdvance : std::uint8_t { optics, parameters };

// clang-format off
/// One row per kind, in code order:
///   X(ENUMERATOR, code, class, "Python type name", MultipoleRole, NaturalChromaticity, ThinLimit,
///     KnobUse, Survey, SliceMatrices, TouschekSum, PhaseAdvance)
#define ZOLVEX_ELEMENT_KINDS(X)                                                                            \
    X(MARKER,      0, CppMarker,     "Marker",     none,          not_counted, none, none,   straight, none, \
      skipped, optics)                                                                                    \
    X(DRIFT,       1, CppDrift,      "Drift",      none,          not_counted, none, none,   straight, none, \
      counted, optics)                                                                                    \
    X(DIPOLE,      2, CppDipole,     "Dipole",     bend_gradient, counted,     none, none,   bend,     none, \
      counted, optics)                                                                                    \
    X(QUADRUPOLE,  4, CppQuadrupole, "Quadrupole", gradient,      counted,     none, none,   straight, none, \
      counted, optics)                                                                                    \
    X(SEXTUPOLE,   6, CppSextupole,  "Sextupole",  sextupole,     not_counted, kick, chrom,  straight, kept, \
      counted, optics)                                                                                    \
    X(OCTUPOLE,    8, CppOctupole,   "Octupole",   octupole,      not_counted, kick, none,   straight, kept, \
      counted, optics)                                                                                    \
    X(TUNING,     14, CppTuning,     "Tuning",     none,          not_counted, none, none,   straight, none, \
      skipped, parameters)                                                                                \
    X(EXACTDRIFT, 16, CppExactDrift, "ExactDrift", exact_drift,   not_counted, none, none,   straight, none, \
      counted, optics)
// clang-format on

/// Element kind codes; no other code has a class.
enum ElementKind : int {
#define ZOLVEX_KIND_ENUMERATOR(kind, code, ...) kind = code,
    ZOLVEX_ELEMENT_KINDS(ZOLVEX_KIND_ENUMERATOR)
#undef ZOLVEX_KIND_ENUMERATOR
};

/// What the engine knows of a kind, one byte a trait so that a read in a loop over the line costs what
/// a comparison of the kind code did. The row of a code without a class has `has_class` false and the
/// traits of an element the engine never places (no role, nothing counted).
struct KindTraits {
    bool has_class = false;
    MultipoleRole role = MultipoleRole::none;
    NaturalChromaticity natural_chromaticity = NaturalChromaticity::not_counted;
    ThinLimit thin = ThinLimit::none;
    KnobUse knob = KnobUse::none;
    Survey survey = Survey::straight;
    SliceMatrices slice_matrices = SliceMatrices::none;
    TouschekSum touschek = TouschekSum::skipped;
    PhaseAdvance phase = PhaseAdvance::optics;

    /// A multipole position of the driving terms (its slices in the cache), given whether bends count
    /// as combined-function magnets.
    constexpr bool multipole_position(bool combined_dipole) const noexcept {
        return role != MultipoleRole::none && (role != MultipoleRole::bend_gradient || combined_dipole);
    }
    /// A magnet whose field is a multipole of its own (a quadrupole, sextupole or octupole, not a bend
    /// or a drift): its matrices are rebuilt about the orbit for the nonlinear optics.
    constexpr bool multipole_magnet() const noexcept {
        return role == MultipoleRole::gradient || role == MultipoleRole::sextupole ||
               role == MultipoleRole::octupole;
    }
    constexpr bool counts_natural_chromaticity() const noexcept {
        return natural_chromaticity == NaturalChromaticity::counted;
    }
    constexpr bool bends() const noexcept { return survey == Survey::bend; }
    constexpr bool keeps_slice_matrices() const noexcept { return slice_matrices == SliceMatrices::kept; }
    constexpr bool in_touschek_sum() const noexcept { return touschek == TouschekSum::counted; }
    constexpr bool phase_from_parameters() const noexcept { return phase == PhaseAdvance::parameters; }
    constexpr bool chrom_knob_member() const noexcept { return knob == KnobUse::chrom; }
    constexpr bool thin_kick() const noexcept { return thin == ThinLimit::kick; }
};

namespace registry_detail {

#define ZOLVEX_KIND_CODE(kind, code, ...) code,
inline constexpr int KIND_CODES[] = {ZOLVEX_ELEMENT_KINDS(ZOLVEX_KIND_CODE)};
#undef ZOLVEX_KIND_CODE

inline constexpr int table_size() {
    int top = 0;
    for (int code : KIND_CODES) top = code > top ? code : top;
    return top + 1;
}

inline constexpr std::array<KindTraits, table_size()> make_table() {
    std::array<KindTraits, table_size()> table{};
#define ZOLVEX_KIND_ROW(kind, code, cls, python, role_, chrom_, thin_, knob_, survey_, slices_, touschek_,   \
                        phase_)                                                                          \
    table[code] = KindTraits{true,                                                                          \
                             MultipoleRole::role_,            NaturalChromaticity::chrom_,                  \
                             ThinLimit::thin_,                KnobUse::knob_,                                \
                             Survey::survey_,                 SliceMatrices::slices_,                       \
                             TouschekSum::touschek_,          PhaseAdvance::phase_};
    ZOLVEX_ELEMENT_KINDS(ZOLVEX_KIND_ROW)
#undef ZOLVEX_KIND_ROW
    return table;
}

/// Hidden: each library that reads the table holds its own copy of these constants and reaches them
/// directly, not through the symbol table of the one that defines them.
[[gnu::visibility("hidden")]] inline constexpr std::array<KindTraits, table_size()> KIND_TRAITS =
    make_table();

inline constexpr std::array<std::string_view, table_size()> make_names() {
    std::array<std::string_view, table_size()> names{};
#define ZOLVEX_KIND_NAME(kind, code, cls, python, ...) names[code] = python;
    ZOLVEX_ELEMENT_KINDS(ZOLVEX_KIND_NAME)
#undef ZOLVEX_KIND_NAME
    return names;
}

inline constexpr std::array<std::string_view, table_size()> PYTHON_NAMES = make_names();

/// Codes are non-negative and ascending (the type-code table lists them in code order), every row
/// names its Python type, and the rows agree with what the engine's passes assume of a role.
inline constexpr bool rows_consistent() {
    int rows = 0, previous = -1;
    for (int code : KIND_CODES) {
        if (code <= previous)
            return false;
        previous = code;
        ++rows;
    }
    int with_class = 0;
    for (std::size_t code = 0; code < KIND_TRAITS.size(); ++code) {
        const KindTraits& t = KIND_TRAITS[code];
        if (!t.has_class)
            continue;
        ++with_class;
        if (PYTHON_NAMES[code].empty())
            return false;
        // The chromatic knobs write k2: only a sextupole-role kind can be a member.
        if (t.chrom_knob_member() && t.role != MultipoleRole::sextupole)
            return false;
        // A thin kick of integrated strength is a multipole's (the slice pass scales it so).
        if (t.thin_kick() && t.role != MultipoleRole::sextupole && t.role != MultipoleRole::octupole)
            return false;
        // Slice matrices are held for the driving-term slices: only at multipole positions.
        if (t.keeps_slice_matrices() && t.role == MultipoleRole::none)
            return false;
    }
    return rows == with_class;
}
static_assert(rows_consistent(),
              "ZOLVEX_ELEMENT_KINDS: codes not ascending from 0, or traits that do not fit together");

[[gnu::visibility("hidden")]] inline constexpr KindTraits NO_CLASS{};

} // namespace registry_detail

/// The traits of `kind`; for a code without a class, a row with has_class false.
constexpr const KindTraits& kind_traits(int kind) noexcept {
    return static_cast<unsigned>(kind) < registry_detail::KIND_TRAITS.size()
               ? registry_detail::KIND_TRAITS[static_cast<unsigned>(kind)]
               : registry_detail::NO_CLASS;
}

/// The Python type name of `kind` ("Sextupole", ...); empty for a code without a class.
constexpr std::string_view kind_python_name(int kind) noexcept {
    return static_cast<unsigned>(kind) < registry_detail::PYTHON_NAMES.size()
               ? registry_detail::PYTHON_NAMES[static_cast<unsigned>(kind)]
               : std::string_view{};
}

/// True for the kinds that have an element class.
constexpr bool has_element_class(int kind) noexcept { return kind_traits(kind).has_class; }

} // namespace zolvex
