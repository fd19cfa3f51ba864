#pragma once
/// The slice pass shared by the three driving-term engines, and the helpers around it: the
/// periodic-sum factor table, the strength tables of the multipole items, the input check of the cache,
/// the forward copy of the running driving-term columns, the first-order terms, and the second-order
/// sums, sextupole-pair sums and common course of the two engines that pair sextupole slices.
///
/// The pass walks the multipole slices in line order, derives each slice's strengths and mid-slice
/// optics, fills the slice records and the list of sextupole slices, and hands every slice to the
/// engine's own first-order accumulation. An engine is any type that provides
///
///     static constexpr StrengthTable strength_table;
///     // only for slices whose strengths are not all zero, after the record is filled:
///     void accumulate(const DrivingTermSlice& rec, const ChromaticMeans& chrom, const SliceStrengths& st,
///                     const double* row_k);
///     // after every slice (zero-strength ones included): running sums into TWS row k of the item
///     void write_row(double* row_k);
///
/// and, optionally,
///
///     void begin_item(const LineItem& item, const SliceStrengths& st); // before the item's slice 0
///     void end_item(const LineItem& item);                            // after the item's last slice
///
/// `row_k` is the item's TWS row at the end of the slice (44 columns, checked), so an engine can read
/// unaveraged columns such as `gammax` there; `chrom` holds the means over the slice of the optics
/// that weigh its chromatic terms (ChromaticMeans). The pass itself allocates nothing.
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/console.hpp"
#include "base/interrupt.hpp"
#include "base/stat_record.hpp"
#include "drivingterms/cache.hpp"
#include "elements/element.hpp"
#include "elements/line_item.hpp"
#include "elements/orbit_chromaticity.hpp"
#include "vocabulary/field_names.hpp"

namespace zolvex {

/// Which strength table the slice pass uses. Every engine treats a thin multipole (is_thin_magnet) as the
/// kick its particle pass gives, of integrated strength k2 (k3): b3L = k2/2 (b4L = k3/6) in each slice;
/// a thick one integrates k2 l / (2 nslice) (k3 l / (6 nslice)). Only the fast engine gives exact
/// drifts their slice length (for their kinematic detuning); the other two see them as empty.
enum class StrengthTable { periodic, fast_periodic, nonperiodic };

/// Strengths of one multipole item, constant over its slices (per slice).
struct SliceStrengths {
    double b2L = 0.0;          ///< integrated quadrupole strength k1 l / nslice
    double b3L = 0.0;          ///< integrated sextupole strength
    double b4L = 0.0;          ///< integrated octupole strength
    double drift_length = 0.0; ///< exact-drift slice length (fast engine only)
    bool all_zero() const noexcept { return b2L == 0.0 && b3L == 0.0 && b4L == 0.0 && drift_length == 0.0; }
};

/// Strengths of the multipole element `e` by the table `table` (non-multipole kinds: all zero).
SliceStrengths item_strengths(const CppElement& e, StrengthTable table) noexcept;

/// Periodic-sum factors for the harmonics p, q = -4 ... 4: the sum over the N identical periods of a
/// ring of a term of one period, F(p, q) = (e^{iNw} - 1) / (e^{iw} - 1) with w = 2 pi (p nux + q nuy)
/// and nux, nuy the tunes of the one-period line. With N = 1 every factor is 1. A divisor that
/// vanishes (always the case for p = q = 0) gives NaN in both parts.
class PeriodicFactors {
public:
    PeriodicFactors(int nperiods, double nux, double nuy) noexcept;
    /// F(p, q) for -4 <= p, q <= 4.
    const std::complex<double>& operator()(int p, int q) const noexcept { return f_[p + 4][q + 4]; }

private:
    std::complex<double> f_[9][9];
};

/// Quotient n / d by scaled complex division; NaN in both parts when d has a NaN part or its scaled
/// divisor is NaN or zero.
std::complex<double> guarded_divide(std::complex<double> n, std::complex<double> d) noexcept;

/// Tunes of the line: TWS `nux`, `nuy` of the last row of the last line item.
struct LineTunes {
    double nux = 0.0;
    double nuy = 0.0;
};
LineTunes line_tunes(const LineItems& line_items);

/// Refuses a cache that does not match the line, before anything is computed (std::invalid_argument):
/// multipoleslice negative or larger than the records in `slices` or than the slices of the items at
/// `multipole_positions`; a position that is 0 or outside the line; an empty position of the line;
/// `sext_slice_index` shorter than the sextupole slices the pass visits.
void check_driving_term_cache(const LineItems& line_items, const std::vector<DrivingTermSlice>& slices,
                              const std::vector<std::uint64_t>& multipole_positions,
                              const std::vector<std::uint64_t>& sext_slice_index, int multipoleslice);

/// TWS row i of `tws` with all 44 columns present; std::out_of_range (the matrix's own message) otherwise.
inline double* tws_row(const matrix& tws, int i) {
    (void)tws(i, TWS_COUNT - 1);
    return tws[i];
}

/// Fills `rec` from the mid-slice optics, the mean of the rows `a` (the slice's entrance) and `b` (its
/// end), the strengths and the slice's end coordinate `s`.
void fill_slice_record(DrivingTermSlice& rec, const double* a, const double* b, const SliceStrengths& st,
                       double s) noexcept;

/// Means over one slice of the optics functions that weigh its chromatic terms (zeta = sqrt(beta)
/// e^{i phi}, eta the horizontal dispersion). Over a quadrupole or a gradient bend the beta functions
/// and phases change strongly along a slice, so that the mid-slice optics (the mean of the two end
/// rows) would misjudge these means as much as a trapezoid rule does over the element; they are the
/// integrals over the body instead, and the chromatic terms do not depend on the slicing.
struct ChromaticMeans {
    double betax = 0.0, betay = 0.0;         ///< <betax>, <betay>
    double eta_betax = 0.0, eta_betay = 0.0; ///< <eta betax>, <eta betay>
    std::complex<double> betax_e2, betay_e2; ///< <zetax^2> = <betax e^{2i phix}>, <zetay^2>
    std::complex<double> eta_betax_e2, eta_betay_e2; ///< <eta zetax^2>, <eta zetay^2>
    std::complex<double> eta_zx, eta2_zx;            ///< <eta zetax>, <eta^2 zetax>
    /// Off momentum, a slice carries its share of the two chromaticities as the local derivative of the
    /// tunes along the closed orbits (orbit_chromaticity.hpp): a multipole magnet's whole share (its
    /// gradient scaled by the momentum, its feed-down at the orbit and all), a bend's that of its
    /// gradient. When `local_share` is set, the linear chromatic terms h11001 and h00111 of the slice are
    /// pi times `dchromx` and `dchromy` (times N), the chromaticity columns' own figures, so that the
    /// sums stay the chromaticities they are on momentum.
    bool local_share = false;
    double dchromx = 0.0, dchromy = 0.0;
};

/// The means of a slice over which the optics do not change (a thin slice): the functions at the
/// mid-slice optics of `rec`.
ChromaticMeans point_chromatic_means(const DrivingTermSlice& rec) noexcept;

/// One slice of the linear body of a magnet item, the same for all its slices: the integrals over the
/// slice of the products of its principal trajectories C, S and dispersion function D (for the
/// quadrupole terms), and those functions at the two Gauss-Legendre nodes of the slice (for the
/// sextupole terms), computed once per item.
struct BodyPiece {
    LinearBody body;
    double len = 0.0;                               ///< slice length (negative for a negative length)
    double icc = 0, ics = 0, iss = 0, idc = 0, ids = 0; ///< int C^2, C S, S^2, D C, D S (horizontal)
    double iccy = 0, icsy = 0, issy = 0;                ///< int C^2, C S, S^2 (vertical)
    struct Node {
        double c = 1, s = 0, d = 0, cy = 1, sy = 0;
    } nodes[2];
};

/// The piece of length `len` (non-zero) of the body `body`, with the integrals the strengths `st`
/// need: the quadrupole terms for b2L != 0, the sextupole terms for b3L != 0.
BodyPiece body_piece(const LinearBody& body, double len, const SliceStrengths& st) noexcept;

/// The means over the piece of a slice whose optics start from the TWS row `in` (before the entrance
/// face when `entrance_face`): in closed form for the quadrupole terms (st.b2L != 0; only those are
/// filled), by two-point Gauss-Legendre quadrature for the sextupole terms (st.b3L != 0), exact for
/// the polynomials of the drift body of a sextupole.
ChromaticMeans body_chromatic_means(const BodyPiece& piece, const double* in, bool entrance_face,
                                    const SliceStrengths& st) noexcept;

/// The means over the slices of one magnet off momentum (dp0 != 0), where the optics rows are those of
/// the map linearised about the closed orbit in the canonical momenta of tracking: the element's own
/// body formulas would be another frame, and they leave out the orbit's share of the optics (the
/// focusing of the orbit through a sextupole, the chromatic orbit terms of the dispersion). Over each
/// slice the means are taken by Gauss-Lobatto quadrature of the optics of that map: at the two slice
/// ends the rows the slice pass holds, at the interior nodes the exit row of the item before carried
/// through the exact Jacobian of the tracked map from the entrance to the node (orbit_optics_through,
/// the optics that orbit_optics_inside samples). Beta, dispersion and phase are continuous through a
/// bend's face, so the rows outside the faces serve as the ends of its body. The order of the rule
/// (3 to 6 points) and, for a slice of more than 1 rad of focusing phase, the number of pieces it is
/// split into follow the focusing phase of one slice.
///
/// A quadrupole's or bend's part map is evaluated at each node from the entrance, at a cost that does
/// not depend on where the node lies; a sextupole's jet is carried through its slices (one integrator
/// step per slice, one per node from the slice's start), so a magnet of n slices costs O(n) either way.
class OrbitBodyMeans {
public:
    /// The magnet `item`, entered from the exit row and closed orbit of `prev`.
    OrbitBodyMeans(const LineItem& item, const LineItem& prev, const StatRecord& stat) noexcept;
    /// The means over slice k of the magnet, with the rows `a` at its entrance and `b` at its end;
    /// called for k = 0, 1, ... in order. NaN when the optics at a node have no valid decomposition.
    ChromaticMeans slice(std::uint64_t k, const double* a, const double* b) noexcept;

private:
    /// The optics at the fraction `frac` of the current slice into `row`; false when they have no
    /// valid decomposition.
    bool node(double frac, double row[TWS_COUNT]) noexcept;

    const LineItem& item_;
    const double* entrance_row_;
    const double* entrance_orbit_;
    const StatRecord& stat_;
    double n_;             ///< slices of the magnet
    bool carry_;           ///< a sextupole: the jet carried through its slices
    int rule_ = 0;         ///< the Gauss-Lobatto rule of each piece
    int pieces_ = 1;       ///< the pieces of one slice
    std::uint64_t at_ = 0; ///< the current slice (the carried jet stands at its start)
    Jet carried_[6];
};

/// Carries the running driving-term columns 23 ... 43 through the items that are not multipoles: for
/// p = 1 ... last in order, unless item p is a multipole position (KindTraits::multipole_position with
/// `stat.combineddipole`) other than an exact drift, or (with `skip_exact_drift`) an exact drift, the
/// last row of item p takes those columns from the last row of item p - 1.
void forward_copy_rdt_columns(LineItems& line_items, const StatRecord& stat, bool skip_exact_drift);

/// The first-order terms of one slice: the real chromatic terms h11001, h00111 (multiplied by N), and
/// the complex chromatic and sextupole resonance terms, each multiplied by its periodic-sum factor. The
/// chromatic terms, from the slice means `chrom`, are 0 unless b2L or b3L is non-zero, the sextupole
/// terms, from the mid-slice optics of `rec`, 0 unless b3L is.
struct FirstOrderTerms {
    double h11001 = 0.0, h00111 = 0.0;
    std::complex<double> h21000, h30000, h10110, h10020, h10200, h20001, h00201, h10002;

    FirstOrderTerms(const DrivingTermSlice& rec, const ChromaticMeans& chrom, const PeriodicFactors& f,
                    double nperiods) noexcept;
};

/// The running first-order sums of all three engines: the sums of FirstOrderTerms over the slices.
struct FirstOrderSums {
    double h11001 = 0.0, h00111 = 0.0;
    std::complex<double> h21000, h30000, h10110, h10020, h10200, h20001, h00201, h10002;

    /// Adds the terms of one slice.
    void add(const FirstOrderTerms& t) noexcept;
    /// Adds the chromatic terms (b2L or b3L non-zero) and the sextupole terms (b3L non-zero) of one slice.
    void add_slice(const DrivingTermSlice& rec, const ChromaticMeans& chrom, const PeriodicFactors& f,
                   double nperiods) noexcept {
        add(FirstOrderTerms(rec, chrom, f, nperiods));
    }
    /// Adds a share of the two chromaticities (times N) to the linear chromatic terms h11001, h00111.
    void add_chromatic_share(const ChromaticShare& share, double nperiods) noexcept;
    /// The running sums into TWS columns lh11001 ... lh10020 (23 ... 32) of `row`.
    void write_row(double* row) const noexcept;
    /// The whole-line first-order results: H10010, H10100 (0: no skew quadrupoles), H11001, H00111 (the
    /// real sums over pi) and the moduli of the complex sums.
    void publish(GlbRow glb) const noexcept;
};

/// The second-order sums of the periodic and non-periodic engines: the tune-shift sums A (the published
/// dnu/d(2J) is A / 2) and the fourth-order resonance terms, from the octupoles (first order in b4L) and
/// from sextupole pairs.
struct SecondOrderSums {
    double axx = 0.0, axy = 0.0, ayy = 0.0;
    std::complex<double> h31000, h40000, h20110, h11200, h20020, h20200, h00310, h00400;

    /// The octupole terms of one slice of strength b4 != 0. The detuning terms are the averages of the
    /// kick Hamiltonian (b4 / 4)(x^4 - 6 x^2 y^2 + y^4) over the betatron phases, x = sqrt(2 Jx bx) cos:
    /// axx += 3 b4 bx^2 N / 8pi, axy -= 3 b4 bx by N / 4pi, ayy += 3 b4 by^2 N / 8pi, so a focusing
    /// octupole (b4 > 0) at large bx raises nux with the horizontal amplitude, as tracking shows.
    void add_octupole(const DrivingTermSlice& rec, double b4, const PeriodicFactors& f,
                      double nperiods) noexcept;
    /// H31000 ... H00400 (moduli) and the three tune shifts A / 2 into `glb` (per unit of 2J, see
    /// publish in slice_pass.cpp).
    void publish(GlbRow glb) const noexcept;
};

/// The sextupole-pair sums, each in one pass over the sextupole slices index[0 ... count - 1] (those of
/// zero strength are skipped), at a cost linear in their number (sextupole_pairs.cpp). They equal the
/// sums over every ordered pair (A, B) of slices, the self pairs included, of the terms below.
///
/// Resonance terms of the pairs with sigma = sign(s_A - s_B) != 0: the commutator of the two kicks,
/// antisymmetric in their order along the line (the slices at one s pair with nobody).
void add_pair_resonances(SecondOrderSums& sum, const std::vector<DrivingTermSlice>& slices,
                         const std::uint64_t* index, std::size_t count);

/// Tune shifts of the sextupole pairs of a periodic line of tunes (nux, nuy). The pair (A, B) of
/// strength product g at the phase distances dx = |phi_xA - phi_xB|, dy = |phi_yA - phi_yB| adds
///   axx -= g / 16pi (bxA bxB)^(3/2) (cos(3 dx - 3 pi nux) / sin(3 pi nux) + 3 C),
///   axy += g / 8pi sqrt(bxA bxB) byA (2 bxB C - byB Cp + byB Cm),
///   ayy -= g / 16pi sqrt(bxA bxB) byA byB (4 C + Cp + Cm),
/// with C = cos(dx - pi nux) / sin(pi nux) and Cp, Cm = cos(dx +- 2 dy - pi (nux +- 2 nuy)) /
/// sin(pi (nux +- 2 nuy)): the resonant denominators of one turn. The distances are taken from the
/// earlier slice of the line to the later one, which is |phi_A - phi_B| wherever the phases do not
/// fall along the line (positive beta functions, tuning elements of non-negative phase advance).
void add_periodic_pair_detuning(SecondOrderSums& sum, const std::vector<DrivingTermSlice>& slices,
                                const std::uint64_t* index, std::size_t count, double nux, double nuy);

/// Tune shifts of the sextupole pairs of a transfer line of phase advance 2 pi (nux, nuy), as in the ring
/// that the line closes with its mirror image (ring tunes 2 nux, 2 nuy): every slice pairs with the
/// other slice at the distances |phi_A - phi_B| and with that slice's mirror at |phi_A + phi_B|, each
/// with twice the strength product, by the terms of add_periodic_pair_detuning. The sums phi_A + phi_B
/// are taken as they are, which is their modulus for phases that start at 0 and do not fall.
void add_mirror_pair_detuning(SecondOrderSums& sum, const std::vector<DrivingTermSlice>& slices,
                              const std::uint64_t* index, std::size_t count, double nux, double nuy);

/// One of the two tune-shift sums above.
using PairDetuning = void (*)(SecondOrderSums&, const std::vector<DrivingTermSlice>&, const std::uint64_t*,
                              std::size_t, double, double);

/// What the slice pass visited.
struct SlicePassResult {
    std::size_t items = 0;       ///< multipole items entered
    std::size_t sext_slices = 0; ///< sextupole slices recorded in sext_slice_index[0 ... sext_slices - 1]
};

namespace detail {
/// Off momentum, the shares of the chromaticities (orbit_chromaticity.hpp) that the drifts of the
/// positions first ... last carry: the kinematic terms of their exact maps along the slopes of the closed
/// orbit. Nothing on momentum, where the orbit is the axis and a drift carries none. The chromatic terms
/// h11001, h00111 add them to the multipoles' shares, so that the two stay the running chromaticities
/// less the bends' own focusing and faces, as they are on momentum.
ChromaticShare drift_shares(const LineItems& line_items, std::size_t first, std::size_t last,
                            const StatRecord& stat);
/// Chromaticity carry of the nonlinear-terms-only path: the running chromaticity (cx, cy) into the exit
/// row of item p - 1, item p re-propagated from there, then (cx, cy) advanced by item p's exit row.
void carry_chromaticity(LineItems& line_items, std::size_t p, double& cx, double& cy, GlbRow glb,
                        const StatRecord& stat);
} // namespace detail

/// The slice pass (see the file comment for the engine interface). The caller checks the cache first
/// (check_driving_term_cache). Throws std::out_of_range for a TWS row or column that is missing.
template <class Engine>
SlicePassResult run_slice_pass(Engine& engine, LineItems& line_items, std::vector<DrivingTermSlice>& slices,
                               const std::vector<std::uint64_t>& multipole_positions,
                               std::vector<std::uint64_t>& sext_slice_index, int multipoleslice,
                               GlbRow glb, const StatRecord& stat) {
    SlicePassResult result;
    if (multipoleslice <= 0)
        return result;
    const auto total = static_cast<std::uint64_t>(multipoleslice);
    std::uint64_t n = 0;
    double cx = 0.0, cy = 0.0;
    // Off momentum the drifts' shares of the chromaticities join the chromatic terms: those ahead of
    // each multipole before its slices (so that the running columns carry them), the rest at the end.
    const bool drift_shares = stat.dp0 != 0.0;
    const double nperiods = static_cast<double>(stat.nperiods);
    std::size_t next_drift = 1;
    const auto add_drift_shares = [&](std::size_t upto) {
        if (!drift_shares || upto < next_drift)
            return;
        const ChromaticShare share = detail::drift_shares(line_items, next_drift, upto, stat);
        engine.first.add_chromatic_share(share, nperiods);
        next_drift = upto + 1;
    };
    for (std::uint64_t p64 : multipole_positions) {
        if (n >= total)
            break;
        const auto p = static_cast<std::size_t>(p64);
        add_drift_shares(p);
        LineItem& item = *line_items[p];
        // Off momentum the calculation is a full one (calculate), whose rows stand as they are.
        if (stat.nonlineartermonly && stat.dp0 == 0.0)
            detail::carry_chromaticity(line_items, p, cx, cy, glb, stat);
        const CppElement& e = *item.element;
        const SliceStrengths st = item_strengths(e, Engine::strength_table);
        const bool sextupole = kind_traits(e.kind).role == MultipoleRole::sextupole;
        const bool zero = st.all_zero();
        // The body whose optics the chromatic terms integrate, slice by slice; a thin magnet has none.
        const bool chromatic = st.b2L != 0.0 || st.b3L != 0.0;
        LinearBody body;
        const bool integrate = chromatic && !is_thin_magnet(e.param(L)) &&
                               e.linear_body(&stat, item.reversed, body);
        // Off momentum the rows are the optics of the map about the closed orbit: the body is integrated
        // in that frame (OrbitBodyMeans), not with the element's own body formulas.
        const bool about_orbit = integrate && stat.dp0 != 0.0;
        const BodyPiece piece = integrate && !about_orbit
                                    ? body_piece(body, e.param(L) / static_cast<double>(e.nslice), st)
                                    : BodyPiece{};
        std::optional<OrbitBodyMeans> orbit_body;
        if (about_orbit)
            orbit_body.emplace(item, *line_items[p - 1], stat);
        // Off momentum the chromatic terms of a multipole magnet are its share of the chromaticities.
        std::optional<SliceChromaticity> local;
        if (stat.dp0 != 0.0 && !zero && kind_traits(e.kind).multipole_magnet())
            local.emplace(item, tws_row(line_items[p - 1]->tws, -1), line_items[p - 1]->loc + CODX, stat,
                          e.nslice);
        ChromaticShare done; // the item's share up to the slice before
        if constexpr (requires { engine.begin_item(item, st); })
            engine.begin_item(item, st);
        ++result.items;

        for (std::uint64_t k = 0; k < e.nslice && n < total; ++k, ++n) {
            interrupt::check_every_1024(n);
            const int row = static_cast<int>(k);
            double* rk = tws_row(item.tws, row);
            DrivingTermSlice& rec = slices[n];
            if (sextupole)
                sext_slice_index[result.sext_slices++] = n;
            if (zero) {
                rec.s = rk[COORD];
                rec.b2L = st.b2L;
                rec.b3L = st.b3L;
            } else {
                // The slice's entrance: the item's previous row, or for slice 0 the exit row of the item
                // before it (the START marker ahead of the first item), so that a magnet sees the same
                // optics whether or not another multipole precedes it in the line.
                const double* before = k > 0 ? tws_row(item.tws, row - 1) : tws_row(line_items[p - 1]->tws, -1);
                fill_slice_record(rec, before, rk, st, rk[COORD]);
                ChromaticMeans chrom;
                if (about_orbit)
                    chrom = orbit_body->slice(k, before, rk);
                else if (integrate)
                    chrom = body_chromatic_means(piece, before, k == 0, st);
                else if (chromatic)
                    chrom = point_chromatic_means(rec);
                if (local) {
                    const ChromaticShare upto = local->to_end_of(k);
                    chrom.local_share = true;
                    chrom.dchromx = upto.x - done.x;
                    chrom.dchromy = upto.y - done.y;
                    done = upto;
                } else if (about_orbit && kind_traits(e.kind).role == MultipoleRole::bend_gradient) {
                    // A bend's chromatic terms are those of its gradient alone (its weak focusing and its
                    // faces are not among them), whose share of the local derivative has a closed form:
                    // in the slopes the focusing k1 / (1 + delta) changes by -k1 / (1 + delta)^2 per unit
                    // delta, over beta functions (1 + delta) times those of the canonical rows.
                    const double scaled = st.b2L / (1.0 + line_items[p - 1]->loc[CODDP]) * INV_FOUR_PI;
                    chrom.local_share = true;
                    chrom.dchromx = -scaled * chrom.betax;
                    chrom.dchromy = scaled * chrom.betay;
                }
                engine.accumulate(rec, chrom, st, rk);
            }
            engine.write_row(rk);
        }
        if constexpr (requires { engine.end_item(item); })
            engine.end_item(item);
    }
    add_drift_shares(line_items.size() - 1);
    return result;
}

/// The per-slice accumulation of the engines whose second order comes from sextupole pairs (periodic
/// and non-periodic): the first-order sums, and the octupole terms of the second-order sums.
template <StrengthTable Table> struct PairSumEngine {
    static constexpr StrengthTable strength_table = Table;

    const PeriodicFactors& f;
    double nperiods;
    FirstOrderSums first;
    SecondOrderSums second;

    void accumulate(const DrivingTermSlice& rec, const ChromaticMeans& chrom, const SliceStrengths& st,
                    const double*) noexcept {
        first.add_slice(rec, chrom, f, nperiods);
        if (st.b4L != 0.0)
            second.add_octupole(rec, st.b4L, f, nperiods);
    }
    void write_row(double* row) const noexcept { first.write_row(row); }
};

/// The common course of the periodic and non-periodic engines: cache check, tunes, the period count
/// printed, the factor table, the slice pass, the first-order results, the forward copy, then (unless
/// `stat.leaderordertermonly`; N = 1 only, std::runtime_error otherwise) the second order from the
/// octupoles and the sextupole pairs, whose tune shifts `detuning` adds with the tunes of the line.
template <StrengthTable Table>
void run_pair_sum_engine(LineItems& line_items, std::vector<DrivingTermSlice>& slices,
                         const std::vector<std::uint64_t>& multipole_positions,
                         std::vector<std::uint64_t>& sext_slice_index, int multipoleslice, int nperiods,
                         GlbRow glb, const StatRecord& stat, PairDetuning detuning) {
    check_driving_term_cache(line_items, slices, multipole_positions, sext_slice_index, multipoleslice);
    const LineTunes nu = line_tunes(line_items);
    if (stat.printout)
        console::line(nperiods);
    const PeriodicFactors f(nperiods, nu.nux, nu.nuy);

    PairSumEngine<Table> engine{f, static_cast<double>(nperiods), {}, {}};
    const SlicePassResult pass = run_slice_pass(engine, line_items, slices, multipole_positions,
                                                sext_slice_index, multipoleslice, glb, stat);

    engine.first.publish(glb);
    forward_copy_rdt_columns(line_items, stat, false);

    if (stat.leaderordertermonly)
        return;
    if (nperiods != 1)
        throw std::runtime_error("Computating of higher-order driving terms not available when n_periods!=1");

    add_pair_resonances(engine.second, slices, sext_slice_index.data(), pass.sext_slices);
    detuning(engine.second, slices, sext_slice_index.data(), pass.sext_slices, nu.nux, nu.nuy);
    engine.second.publish(glb);
}

} // namespace zolvex
