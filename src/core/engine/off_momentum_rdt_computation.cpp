// Resonance driving terms at the central momentum dp0 and at dp0 -+ off_rdts_observer, published as
// the named expressions "H21000@0", "H21000@m01", "H21000@p01", ... for constraints and objectives.
//
// Off momentum the engines run on the tracked optics (whole phase advances along the off-momentum
// closed orbit) with the magnet matrices rebuilt about that orbit. Only glb H10010 ... H00400 are put
// back afterwards; optics rows, matrices and the other results stay in the off-momentum state until
// the next calculation.
#include "engine/corvane.hpp"

namespace zolvex {

int CppCorvane::compute_off_momentum_RDTs() {
    // The on-momentum set is valid when the last calculation had a stable tune (NaN is not valid).
    const double qx = line_items[length]->tws[-1][NUX];
    const bool valid0 = qx < 1.0e6;
    store_off_momentum_RDTs(stat.dp0, valid0);

    for (const double dp : {stat.dp0 - stat.off_rdts_observer, stat.dp0 + stat.off_rdts_observer}) {
        double row[TWS_COUNT] = {};
        const bool ok = compute_off_momentum_optics(row, dp, true) >= 0;
        if (ok) {
            // The slice rows along the off-momentum orbit come from update_nonlinear_optics. The engines
            // take the momentum of the optics they integrate from dp0: that of this orbit, so that the
            // set is the one a lattice calculated at dp has (its chromatic terms the shares of the local
            // dQ/ddelta there, its bodies integrated about the orbit).
            update_nonlinear_optics();
            const double reference = stat.dp0;
            stat.dp0 = line_items[0]->loc[CODDP];
            try {
                run_driving_term_engine();
            } catch (...) {
                stat.dp0 = reference;
                throw;
            }
            stat.dp0 = reference;
        }
        store_off_momentum_RDTs(dp, ok);
    }

    load_off_momentum_RDTs(stat.dp0);
    return 0;
}

} // namespace zolvex
