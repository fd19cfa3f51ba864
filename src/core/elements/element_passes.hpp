#pragma once
/// The particle, jet and batch passes of an element kind, all made from the kind's one map.
///
/// A kind derives from ElementPasses<Kind> and writes its map once, as a template over the number
/// type: on doubles it advances a particle (track_Particle, and each lane of a batch in track_Batch),
/// on jets it advances six jets, which then carry the exact Jacobian of that very map (track_Jet, and
/// through track_Jet_part the optics inside the element). The kind supplies
///
///   template <class F> void with_pass(bool reversed, F&& f) const;
///       calls f(piece) once with the constants of a pass through the whole element as traversed:
///       whatever depends on the element and the direction only (lengths, edge kicks, the kick of a
///       multipole). A map with branch-free forms (a bend with or without edge kicks, a thin or a
///       sliced multipole) hands over the form that applies, each as its own type, so that every form
///       gets a lane loop without a branch;
///   template <class T> static void map(T p[], const Piece& piece, const Factors<T>& f);
///       advances p[0..5] (x, px, y, py, z, delta) through the piece, delta unchanged. It sees the
///       piece and the factors only (NoFactors for a map without), so a lane loop reads nothing but
///       the batch and the factor rows;
///
/// and, when its map uses values that depend on the piece and a particle's delta only (the
/// trigonometric functions of a chromatic gradient, say), which a batch computes once per tracking call,
///
///   template <class T> struct Factors;   a plain struct of T members and nothing else
///   template <class T, class Piece> static Factors<T> factors(const T& delta, const Piece& piece);
///       their values; they may not depend on the direction, since the rows of an element serve its
///       forward and its reversed placements alike;
///
/// and, when the element has an interior (the optics inside a magnet follow the map up to a fraction),
///
///   template <class F> void with_part(double frac, bool reversed, F&& f) const;
///       calls f(piece) with the constants of the part up to frac; without it every part is the whole map.
///
/// A kind without with_pass or map does not compile, and the base class's pure passes leave no class
/// without its passes. The kind defines these members `inline` in its source file and instantiates
/// its passes there once (`template class ElementPasses<Kind>;`, declared `extern` in its header), so
/// that the passes are compiled with the core's floating-point flags and inline the map.
#include <array>
#include <bit>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "elements/element.hpp"
#include "elements/particle_batch.hpp"

namespace zolvex {

/// The factors of a map that needs none.
struct NoFactors {};

/// A piece made of `count` steps `step`, then the step `rest` when `has_rest`: the slices of a thick
/// multipole (the rest completes a part that ends inside a slice). A batch takes each step on every
/// lane before the next one, so that the lane loop is the step's.
template <class Step> struct Repeated {
    Step step;
    std::uint64_t count;
    Step rest;
    bool has_rest;
};

namespace element_passes {

template <class Piece> inline constexpr bool is_repeated = false;
template <class Step> inline constexpr bool is_repeated<Repeated<Step>> = true;

template <class Kind>
concept has_factors = requires { typename Kind::template Factors<double>; };

template <class Kind>
concept has_interior = requires(const Kind& k, void (*f)(int)) { k.with_part(0.5, false, f); };

/// The factor struct of a kind's lanes (NoFactors for a map that needs none).
template <class Kind> struct lane_factors_type {
    using type = NoFactors;
};
template <has_factors Kind> struct lane_factors_type<Kind> {
    using type = typename Kind::template Factors<double>;
};
template <class Kind> using LaneFactors = typename lane_factors_type<Kind>::type;

/// Factor rows of a kind: one per member of its factor struct.
template <class Kind> constexpr unsigned factor_rows() {
    if constexpr (has_factors<Kind>) {
        using F = typename Kind::template Factors<double>;
        static_assert(std::is_trivially_copyable_v<F> && sizeof(F) % sizeof(double) == 0,
                      "a factor struct holds doubles only");
        return sizeof(F) / sizeof(double);
    } else {
        return 0;
    }
}

/// The factors of a particle of momentum deviation delta through the piece.
template <class Kind, class T, class Piece> inline auto factors_of(const T& delta, const Piece& piece) {
    if constexpr (has_factors<Kind>)
        return Kind::factors(delta, piece);
    else
        return NoFactors{};
}

/// The map through a piece: once, or step by step for a repeated piece.
template <class Kind, class T, class Piece, class F> inline void apply(T p[], const Piece& piece, const F& f) {
    if constexpr (is_repeated<Piece>) {
        for (std::uint64_t k = 0; k < piece.count; ++k)
            Kind::map(p, piece.step, f);
        if (piece.has_rest)
            Kind::map(p, piece.rest, f);
    } else {
        Kind::map(p, piece, f);
    }
}

/// Lane i's factors from the rows of prepare_Batch (row j, lane i at j * BATCH_LANES + i), member by
/// member, so that each member is a load from its row the lane loop can take for many lanes at once.
template <class F, std::size_t... J>
[[gnu::always_inline]] inline F lane_factors(const double* coef, unsigned i, std::index_sequence<J...>) {
    return F{coef[J * BATCH_LANES + i]...};
}

/// The loss test a lane loop makes around the map: none (NoLossTest), or that of a position with its
/// aperture (unit or not) and the lanes' loss flags.
struct NoLossTest {
    static constexpr bool active = false;
};
template <bool Unit> struct LossTest {
    static constexpr bool active = true;
    static constexpr bool unit = Unit;
    LaneAperture aperture;
    double* flag;
};

/// One piece of the map on every lane; each lane goes through the operations of the particle pass.
/// With a loss test the lane's coordinates stay in registers from the entrance test through the map to
/// the exit test, which see them as tests of their own would (the same operations on the same values);
/// returns whether a lane is lost (false without a test). Always inlined into each SIMD clone of the
/// lane kernels, so that the clone's instruction set reaches the loop.
template <class Kind, class Test, class Piece>
[[gnu::always_inline]] inline bool step_lanes(ParticleBatch& b, const double* coef, const Piece piece,
                                              const Test test) {
    using F = LaneFactors<Kind>;
    constexpr auto rows = std::make_index_sequence<factor_rows<Kind>()>{};
    double* __restrict x = b.v[X];
    double* __restrict px = b.v[PX];
    double* __restrict y = b.v[Y];
    double* __restrict py = b.v[PY];
    double* __restrict z = b.v[Z];
    const double* __restrict dp = b.v[DP];
    unsigned any = 0;
    // Lane i reads and writes lane i only, and the factor rows never overlap the coordinates: no
    // iteration depends on another, which the compiler cannot see through the row reads.
#pragma GCC ivdep
    for (unsigned i = 0; i < b.n; ++i) {
        const F f = lane_factors<F>(coef, i, rows);
        double p[6] = {x[i], px[i], y[i], py[i], z[i], dp[i]};
        bool at_entrance = false;
        if constexpr (Test::active)
            at_entrance = lane_aperture::outside<Test::unit>(test.aperture, p[X], p[Y]);
        Kind::map(p, piece, f);
        x[i] = p[X];
        px[i] = p[PX];
        y[i] = p[Y];
        py[i] = p[PY];
        z[i] = p[Z];
        if constexpr (Test::active) {
            const bool lost = lane_aperture::lost_at_exit<Test::unit>(test.aperture, at_entrance, p);
            test.flag[i] = lost ? 1.0 : 0.0;
            any |= static_cast<unsigned>(lost);
        }
    }
    return any != 0;
}

/// The map on every lane of a batch. Everything it calls is inlined into it (the map above all), so
/// that the lane loop sees the whole map and runs it on many lanes at once; the piece comes by value,
/// so that no store to a lane can change it and the loop reads it once.
template <class Kind, class Piece>
ZOLVEX_LANE_KERNEL [[gnu::flatten]] void map_lanes(ParticleBatch& b, const double* coef, const Piece piece) {
    if constexpr (is_repeated<Piece>) {
        for (std::uint64_t k = 0; k < piece.count; ++k)
            step_lanes<Kind>(b, coef, piece.step, NoLossTest{});
        if (piece.has_rest)
            step_lanes<Kind>(b, coef, piece.rest, NoLossTest{});
    } else {
        step_lanes<Kind>(b, coef, piece, NoLossTest{});
    }
}

/// A map of one step with the loss test in its lane loop.
template <class Kind, bool Unit, class Piece>
ZOLVEX_LANE_KERNEL [[gnu::flatten]] bool tested_map_lanes(ParticleBatch& b, const double* coef, const Piece piece,
                                                         const LaneAperture a, double* flag) {
    return step_lanes<Kind>(b, coef, piece, LossTest<Unit>{a, flag});
}

} // namespace element_passes

/// The passes of CppElement from the map of the kind Kind (which derives from ElementPasses<Kind>).
/// Each kind instantiates them once, in its own source file, where its map is defined.
template <class Kind> class ElementPasses : public CppElement {
public:
    using CppElement::CppElement;

    int track_Particle(double particle[], const StatRecord* stat, bool reversed) const override;
    void track_Jet(Jet p[6], const StatRecord* stat, bool reversed) const override;
    void track_Jet_part(Jet p[6], double frac, const StatRecord* stat, bool reversed) const override;
    unsigned batch_coefficients() const override;
    void prepare_Batch(const ParticleBatch& b, double* coef) const override;
    void track_Batch(ParticleBatch& b, const double* coef, const StatRecord* stat, bool reversed) const override;
    bool track_Batch_tested(ParticleBatch& b, const double* coef, const StatRecord* stat, bool reversed,
                            const LaneAperture& a, LaneFlags flag) const override;

private:
    const Kind& kind_map() const { return static_cast<const Kind&>(*this); }
    template <class T> void whole(T p[], bool reversed) const;
};

template <class Kind> template <class T> inline void ElementPasses<Kind>::whole(T p[], bool reversed) const {
    kind_map().with_pass(reversed, [&](const auto& piece) {
        element_passes::apply<Kind>(p, piece, element_passes::factors_of<Kind>(p[DP], piece));
    });
}

template <class Kind> int ElementPasses<Kind>::track_Particle(double particle[], const StatRecord*, bool reversed) const {
    whole(particle, reversed);
    return 0;
}

template <class Kind> void ElementPasses<Kind>::track_Jet(Jet p[6], const StatRecord*, bool reversed) const {
    whole(p, reversed);
}

template <class Kind>
void ElementPasses<Kind>::track_Jet_part(Jet p[6], double frac, const StatRecord* stat, bool reversed) const {
    if constexpr (element_passes::has_interior<Kind>) {
        kind_map().with_part(frac, reversed, [&](const auto& piece) {
            element_passes::apply<Kind>(p, piece, element_passes::factors_of<Kind>(p[DP], piece));
        });
    } else {
        CppElement::track_Jet_part(p, frac, stat, reversed);
    }
}

template <class Kind> unsigned ElementPasses<Kind>::batch_coefficients() const {
    return element_passes::factor_rows<Kind>();
}

template <class Kind> void ElementPasses<Kind>::prepare_Batch(const ParticleBatch& b, double* coef) const {
    if constexpr (element_passes::has_factors<Kind>) {
        constexpr unsigned rows = element_passes::factor_rows<Kind>();
        // The forward pass's piece: the factors do not depend on the direction.
        kind_map().with_pass(false, [&](const auto& piece) {
            for (unsigned i = 0; i < b.n; ++i) {
                const auto v = std::bit_cast<std::array<double, rows>>(Kind::factors(b.v[DP][i], piece));
                for (unsigned j = 0; j < rows; ++j)
                    coef[j * BATCH_LANES + i] = v[j];
            }
        });
    }
}

template <class Kind>
void ElementPasses<Kind>::track_Batch(ParticleBatch& b, const double* coef, const StatRecord*, bool reversed) const {
    kind_map().with_pass(reversed, [&](const auto& piece) { element_passes::map_lanes<Kind>(b, coef, piece); });
}

template <class Kind>
bool ElementPasses<Kind>::track_Batch_tested(ParticleBatch& b, const double* coef, const StatRecord*, bool reversed,
                                             const LaneAperture& a, LaneFlags flag) const {
    bool any = false;
    kind_map().with_pass(reversed, [&](const auto& piece) {
        if constexpr (element_passes::is_repeated<std::decay_t<decltype(piece)>>) {
            // Steps that each take every lane before the next one: the tests around them.
            entrance_test(b, a, flag);
            element_passes::map_lanes<Kind>(b, coef, piece);
            any = exit_test(b, a, flag);
        } else {
            any = a.unit ? element_passes::tested_map_lanes<Kind, true>(b, coef, piece, a, flag)
                         : element_passes::tested_map_lanes<Kind, false>(b, coef, piece, a, flag);
        }
    });
    return any;
}

} // namespace zolvex
