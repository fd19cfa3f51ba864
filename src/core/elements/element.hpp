#pragma once
/// The abstract element of a line: kind, slice count, name, parameters and 6x6 transfer matrix, and
/// the virtual operations through which the engine propagates optics, passes particles, rebuilds
/// matrices about an orbit and multiplies matrices.
///
/// Conventions: TWS rows are 44 doubles (TwsIndex), glb 86 doubles (GlbIndex), 6x6 matrices row-major
/// over (x, px, y, py, z, dp). Optics take the momentum deviation from stat->dp0, particle passes
/// from particle[5], matrix rebuilds from orbit[5].
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/physical_constants.hpp"
#include "base/stat_record.hpp"
#include "elements/jet.hpp"
#include "elements/lane_aperture.hpp"
#include "elements/param_map.hpp"
#include "elements/particle_batch.hpp"
#include "elements/registry.hpp"
#include "elements/thin_magnet.hpp"
#include "vocabulary/field_names.hpp"
#include "vocabulary/row_types.hpp"

namespace zolvex {

/// Indices of the particle row shared by tracking, apertures and the closed-orbit search.
enum ParticleIndex : int { X = 0, PX = 1, Y = 2, PY = 3, Z = 4, DP = 5, LOSS = 6, LOSSTURN = 7, LOSSPOS = 8 };

/// Most slices of one element. Every placement keeps an optics row per slice (and a sextupole or
/// octupole copy a matrix per slice, the driving-term cache a record per multipole slice): about 0.6 kB
/// a slice, so 10000 slices cost some 6 MB per placement, a hundred times the slicing at which driving
/// terms and tracking converge, while a count near 2^31 would ask for a terabyte.
inline constexpr std::uint64_t MAX_NSLICE = 10000;

/// The body of a magnet as its linear optics see it: over a length x of the body the betatron motion
/// follows the principal trajectories of the constant focusing kx (horizontal) and ky (vertical),
/// x'' = -kx x, y'' = -ky y, and the dispersion eta'' = -kx eta + h; a thin lens of strength
/// `entrance_edge` (h tan psi of the face met first: horizontally x' += t x, vertically y' -= t y)
/// stands before the body.
struct LinearBody {
    double kx = 0.0, ky = 0.0; ///< focusing (m^-2) at the momentum of the optics
    double h = 0.0;            ///< curvature that drives the dispersion (1/m)
    double entrance_edge = 0.0;
};

class CppElement {
public:
    int kind = -1;
    std::uint64_t nslice = 1;
    std::string name;
    std::vector<std::uint64_t> positions;
    std::vector<int> param_keys;
    ParamMap params;
    double R[36];
    /// nslice consecutive 6x6 matrices from the entrance to the end of each slice (sextupole,
    /// octupole), or null.
    std::unique_ptr<double[]> slice_matrices;

    explicit CppElement(std::string name);
    CppElement(const CppElement& other);
    /// Copies kind, nslice, name, param_keys, params and R; releases slice_matrices; keeps positions
    /// (and, in the classes that have them, has_M66INV and M66INV).
    CppElement& operator=(const CppElement& other);
    virtual ~CppElement();

    /// Optics through the fraction `frac` of the element: writes TWS columns 0-8, 11, 12, 18-22 of
    /// `out` from `in`; the rest of `out` keeps its values unless the class copies the whole row.
    virtual int propagate_Twiss(const TwsRow in, double frac, const StatRecord* stat, bool reversed,
                                TwsRow out, GlbRow glb) const = 0;
    /// Advances particle[0..5] through the whole element; never marks a loss, never modifies the element.
    /// The passes are pure: every class states them (ElementPasses makes them from the kind's map), so
    /// no kind can leave particles where they are by forgetting one.
    virtual int track_Particle(double particle[], const StatRecord* stat, bool reversed) const = 0;
    /// Rebuilds R (and by class M66INV or slice_matrices) about `orbit`.
    virtual int update_Matrix(bool want_reverse, const double orbit[6], const StatRecord* stat) = 0;
    /// dst = R * src using the three 2x2 diagonal blocks of R only; only the rows a class writes change.
    virtual int multiply_Matrix(const double src[36], bool reversed, double dst[36]) const;
    /// The particle pass of track_Particle on six jets: their values advance exactly as a particle's
    /// coordinates would, their derivatives by the exact Jacobian of the pass at those values.
    virtual void track_Jet(Jet p[6], const StatRecord* stat, bool reversed) const = 0;
    /// The particle pass of track_Jet over the part of the element from its entrance (as traversed) to
    /// the fraction `frac` of its length: the map whose Jacobian gives the optics inside the element.
    /// frac = 1 is track_Jet itself; frac > 1 continues the body beyond the exit (no exit face). A
    /// class whose map has no interior (a marker, a tuning element, a thin magnet) applies its whole
    /// map at every fraction, as its optics operation does.
    virtual void track_Jet_part(Jet p[6], double frac, const StatRecord* stat, bool reversed) const;

    /// Batch passes. A class whose pass needs values that depend only on the element and a particle's
    /// momentum deviation (trigonometric functions of the chromatic gradient, say) computes them once
    /// per tracking call: batch_coefficients() rows of BATCH_LANES doubles, which prepare_Batch fills
    /// for the lanes of `b` and which the tracker keeps lane-aligned with `b` while particles leave.
    virtual unsigned batch_coefficients() const { return 0; }
    virtual void prepare_Batch(const ParticleBatch& b, double* coef) const;
    /// Advances lanes 0 ... b.n - 1 through the whole element exactly as track_Particle would advance
    /// each of them alone; `coef` holds the rows of prepare_Batch (null when the class has none). Never
    /// marks a loss, never modifies the element. The body given here runs track_Particle lane by lane:
    /// the batch pass of a class whose particle pass is not a map (one that records its calls, say),
    /// which such a class names explicitly; a class that overrides track_Particle of a class with a
    /// batch pass overrides track_Batch and track_Batch_tested too (with these bodies).
    virtual void track_Batch(ParticleBatch& b, const double* coef, const StatRecord* stat,
                             bool reversed) const = 0;
    /// The pass of a placed element in a batch with its loss test (that of LineItem::pass_Particle):
    /// `flag` receives for each lane whether it is lost at this position (outside aperture `a` at the
    /// entrance or the exit, or a coordinate not finite at the exit); true if any lane is. The body
    /// given here makes the entrance test, track_Batch and the exit test one after the other; the
    /// passes made from a kind's map fold the tests into the lane loop of the map.
    virtual bool track_Batch_tested(ParticleBatch& b, const double* coef, const StatRecord* stat, bool reversed,
                                    const LaneAperture& a, LaneFlags flag) const;

    /// The linear body whose optics propagate_Twiss follows inside the element, at the momentum
    /// deviation stat->dp0 and traversed forwards or `reversed`: false for a class whose optics inside
    /// are not those of such a body (or not needed), the default.
    virtual bool linear_body(const StatRecord* stat, bool reversed, LinearBody& body) const;

    /// Values a class derives from its parameters alone for its passes (the tangents of a bend's edge
    /// angles, say), stored for the passes to read while the parameters stay as they are. Called before a
    /// tracking call starts its threads; the passes compute directly whatever is not stored. Nothing by
    /// default.
    virtual void prepare_passes() const {}
    /// prepare_passes, and the values propagate_Twiss derives from the parameters and stat->dp0 (the
    /// principal trajectories over the whole body, say), stored for the optics of the whole element
    /// while the parameters and dp0 stay as they are. Called at the start of a calculation, where no
    /// other thread uses the element. Nothing by default.
    virtual void prepare_optics(const StatRecord* stat) { (void)stat; }

    /// Parameter value, 0.0 when the element does not carry it. Never inserts.
    double param(int key) const noexcept { return params.get(key); }

protected:
    /// Sets R to the identity.
    void reset_R();
};

/// Phase advance, in units of 2 pi, of the 2x2 transfer matrix with first row (m11, m12) for Twiss
/// functions beta0, alpha0 at its entrance: tan(mu) = m12 / (m11 beta0 - m12 alpha0), taken on the
/// branch that grows continuously from 0 with m12, so any advance below one half turn is exact.
inline double phase_advance(double m11, double m12, double beta0, double alpha0) {
    return std::atan2(m12, m11 * beta0 - m12 * alpha0) * INV_TWO_PI;
}

/// The dispersion invariant H = gx*eta^2 + 2*ax*eta*eta' + bx*eta'^2 of a TWS row, stored in column H0.
void set_H0(TwsRow out);

/// A new heap copy of `e` of the class its kind names (caller owns it), or null for a kind without class.
CppElement* clone_element(const CppElement* e);

/// A new element of the class `kind` names, with `name` and no parameters; null for a kind without class.
std::unique_ptr<CppElement> make_engine_element(int kind, std::string name);

} // namespace zolvex
