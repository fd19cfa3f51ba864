"""Chromaticity off momentum (dp0 != 0) is the ring's dQ/ddelta there: the chromaticity columns against
tunes from tracking, their continuity with the element formulas at dp0 -> 0, the correction that meets
its aim on the recomputed ring (or fails and puts everything back), and the nonlinear-terms-only path,
which off momentum is a full calculation."""
import importlib.util
import math
import os
import sys
import warnings

import numpy as np
import pytest

from zolvex import Corvane, Dipole, Drift, Line, Quadrupole, Sextupole, Status


def fodo(**status):
    """8 FODO cells with sector bends and thick sliced sextupoles next to the quadrupoles."""
    qf, qd = Quadrupole("QF", l=0.5, k1=0.4), Quadrupole("QD", l=0.5, k1=-0.4)
    d, b = Drift("D", l=1.0), Dipole("B", l=1.0, angle=2 * math.pi / 16)
    sf, sd = Sextupole("SF", l=0.2, k2=3.0, nslice=4), Sextupole("SD", l=0.2, k2=-5.0, nslice=4)
    return Corvane("RING", Status(energy=3e9, **status), Line("RING", [qf, sf, d, b, d, qd, sd, d, b, d] * 8))


def hmba(**status):
    """accelerator-toolbox's light-source cell (gradient bends with faces, sextupoles, octupoles)."""
    at = pytest.importorskip("at")
    spec = importlib.util.find_spec("machine_data")
    path = os.path.join(list(spec.submodule_search_locations)[0], "hmba.mat") if spec else ""
    if not os.path.exists(path):
        pytest.skip("the accelerator-toolbox sample lattice hmba.mat is not installed")
    sys.path.insert(0, os.path.dirname(__file__))
    from test_vs_accelerator_toolbox import from_at
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ring = at.load_lattice(path)
    ring.disable_6d()
    return Corvane("CELL", Status(energy=ring.energy, **status), from_at(ring))


RINGS = {"fodo": (fodo, "SF", "SD"), "hmba": (hmba, "$SF.*$", "$SD.*$")}


def tracked_chromaticity(lat, dp0, h=1e-5):
    """dQ/ddelta at dp0: central difference of the whole tunes that tracking gives at dp0 -+ h (truncation
    ~h^2 d3Q, about 1e-8 here)."""
    _, rows = lat.compute_off_momentum_twiss([dp0 - h, dp0 + h + 1e-15], 2 * h)
    tunes = np.asarray(rows)[:, 11:13]
    lat.calc()
    return (tunes[-1] - tunes[0]) / (2 * h)


def end_chromaticity(lat):
    return np.array([lat["END", "chromx"], lat["END", "chromy"]])


@pytest.mark.parametrize("ring", RINGS)
@pytest.mark.parametrize("dp0", [0.005, -0.01])
def test_end_chromaticity_is_the_tracked_tune_derivative(ring, dp0):
    # The element formulas, which do not know the closed orbit, gave 1.3428 / 8.1263 against 1.3251 /
    # 8.0751 (fodo, +0.005) and 0.2571 / 0.1402 against 0.1960 / 0.1608 (hmba, +0.005).
    lat = RINGS[ring][0](dp0=dp0)
    np.testing.assert_allclose(end_chromaticity(lat), tracked_chromaticity(lat, dp0), rtol=0, atol=1e-6,
                               err_msg=f"{ring} at dp0 = {dp0}")
    # The running sum is the sum of the elements' shares, and the natural chromaticity that of the bends
    # and quadrupoles among them.
    shares = np.array([[lat[p, "dchromx"], lat[p, "dchromy"]] for p in range(lat.length)])
    np.testing.assert_allclose(shares.sum(axis=0), end_chromaticity(lat), rtol=1e-12, atol=1e-12)
    natural = [p for p in range(lat.length) if type(lat[p]).__name__ in ("Dipole", "Quadrupole")]
    np.testing.assert_allclose([lat["nature_chromx"], lat["nature_chromy"]], shares[natural].sum(axis=0),
                               rtol=1e-12, atol=1e-12)


COLUMNS = ["dchromx", "dchromy", "chromx", "chromy"]


def rows(lat, columns):
    return lat[list(range(lat.length)), columns][1]


@pytest.mark.parametrize("ring, slices", [("fodo", False), ("fodo", True), ("hmba", False)])
def test_element_shares_join_the_element_formulas_as_dp0_goes_to_zero(ring, slices):
    # In the slopes x' = px / (1 + delta) a drift carries no chromaticity and each magnet's share is its
    # own formula's in the limit: every element (its slices carried one by one with `slice`) at
    # dp0 = 1e-9 against dp0 = 0, to the first-order change over 1e-9 and the rounding of the difference.
    make = RINGS[ring][0]
    on, off = make(slice=slices), make(slice=slices, dp0=1e-9)
    np.testing.assert_allclose(rows(off, COLUMNS), rows(on, COLUMNS), rtol=0, atol=1e-7, err_msg=ring)


@pytest.mark.parametrize("ring", RINGS)
@pytest.mark.parametrize("dp0", [-0.01, 0.005])
def test_correctchrom_off_momentum_meets_its_aim(ring, dp0):
    # One linear step left the fodo ring at END chromx 1.1178 / 1.0087 and tracked 1.1439 / 1.0299
    # (dp0 = -0.01): the knob sextupoles move the off-momentum optics they correct.
    make, sf, sd = RINGS[ring]
    lat = make(dp0=dp0)
    lat.parse(f"CHROM,AIM_DQX=1.0,KNOB={sf};CHROM,AIM_DQY=1.0,KNOB={sd};")
    lat.correctchrom(1.0, 1.0)
    np.testing.assert_allclose(end_chromaticity(lat), [1.0, 1.0], rtol=0, atol=1e-8)
    lat.calc()
    np.testing.assert_allclose(end_chromaticity(lat), [1.0, 1.0], rtol=0, atol=1e-8)
    np.testing.assert_allclose(tracked_chromaticity(lat, dp0), [1.0, 1.0], rtol=0, atol=2e-4)


def test_correctchrom_off_momentum_that_fails_puts_everything_back(monkeypatch):
    # Aims that no strengths reach with periodic optics: ValueError, and every k2 and the optics as
    # they were; in an evaluation the candidate reads 1e10 (and is reported, as every refusal is).
    lat = fodo(dp0=-0.01)
    lat.parse("CHROM,AIM_DQX=400.0,KNOB=SF;CHROM,AIM_DQY=-400.0,KNOB=SD;")
    optics = ["betax", "alphay", "etax", "nux"] + COLUMNS
    before = (lat["SF", "k2"][1], lat["SD", "k2"][1], rows(lat, optics), lat["Qx"])
    with pytest.raises(ValueError, match=r"^correct_chromaticity: off momentum .* as before the call$"):
        lat.correctchrom()
    after = (lat["SF", "k2"][1], lat["SD", "k2"][1], rows(lat, optics), lat["Qx"])
    for was, now in zip(before, after):
        np.testing.assert_array_equal(now, was)
    lat.parse("OPTIMIZE,EXPR:=END[0].chromx;")
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    cv, obj = lat(np.zeros(0))
    assert list(obj) == [1e10] and all(v == 1e10 for v in cv)
    assert len(reports) == 1 and "off momentum" in str(reports[0].exc_value)


@pytest.mark.parametrize("ring", RINGS)
def test_nonlinear_terms_only_off_momentum_is_a_full_calculation(ring):
    # It used to rewrite the multipole rows by the element formulas, out of the orbit frame: on the fodo
    # ring at dp0 = -0.01 H11001 moved by 1.5e-2 and H00111 by 1.6e-2 with nothing changed, and after
    # SF + 2 % Qx stayed 1.2e-3 stale (hmba: 9.6e-4).
    make, sf, _ = RINGS[ring]
    lat, fresh = make(dp0=-0.01, computedrivingterms=True), make(dp0=-0.01, computedrivingterms=True)
    names = [n for n in lat.elems_index if n.startswith("SF")]
    for target in (lat, fresh):
        for name in names:
            value = target[name, "k2"]
            target[name, "k2"] = (value if np.isscalar(value) else value[1][0]) * 1.02
    lat["nonlineartermonly"] = True
    lat.calc()
    fresh.calc()
    for name in ("Qx", "Qy", "H11001", "H00111", "H21000", "H20001", "dnux_dJx"):
        assert lat[name] == pytest.approx(fresh[name], rel=1e-12, abs=1e-15), name
    np.testing.assert_allclose(end_chromaticity(lat), end_chromaticity(fresh), rtol=1e-12)


def test_evaluation_off_momentum_reads_the_corrected_ring():
    # A candidate with CHROM knobs read chromaticity 1.0000 / 1.0000 and Qx 2.2047 for a ring at
    # 0.9219 / 1.0030 (tracked 0.9456 / 1.0238) and Qx 2.1807 (fodo, dp0 = -0.01): the results of the
    # ring before its correction, with the chromaticity of the one linear step.
    lat = fodo(dp0=-0.01)
    lat.parse("CHROM,AIM_DQX=1.0,KNOB=SF;CHROM,AIM_DQY=1.0,KNOB=SD;OPTIMIZE,EXPR:=END[0].chromx;"
              "OPTIMIZE,EXPR:=END[0].chromy;OPTIMIZE,EXPR:=Qx;OPTIMIZE,EXPR:=emitx;")
    _, obj = lat(np.zeros(0))
    ring = fodo(dp0=-0.01)
    for family in ("SF", "SD"):
        ring[family, "k2"] = lat[family, "k2"][1][0]
    ring.calc()
    np.testing.assert_allclose(obj, [ring["END", "chromx"], ring["END", "chromy"], ring["Qx"], ring["emitx"]],
                               rtol=1e-12, err_msg="the candidate's results are not those of its ring")
    np.testing.assert_allclose(tracked_chromaticity(ring, -0.01), [1.0, 1.0], rtol=0, atol=2e-4)


def test_sampled_chromaticity_off_momentum_meets_the_rows():
    # optics() inside an element gives the share of the part before the point: at each element's exit
    # the running chromaticity of its row (the element formulas gave a step there).
    lat = fodo(dp0=-0.01)
    samples = lat.optics(0.0, lat["circumference"], 0.05, ["coord", "chromx", "chromy"], at_s=True)
    for p in range(1, lat.length):
        if not lat[p, "l"]:
            continue
        at_exit = samples[samples[:, 0] == lat[p, "s"]]
        assert len(at_exit) > 0
        np.testing.assert_allclose(at_exit[0, 1:], [lat[p, "chromx"], lat[p, "chromy"]], rtol=0, atol=1e-12,
                                   err_msg=f"position {p}")


@pytest.mark.parametrize("dp0", [0.0, 0.004])
def test_off_momentum_driving_terms_are_those_of_the_ring_at_that_momentum(dp0):
    # The sets at dp0 -+ off_rdts_observer are the driving terms of the ring calculated at those momenta.
    # The engines took the momentum from the reference dp0, so that a ring calculated at dp0 = 0 had the
    # on-momentum chromatic formulas on its off-momentum rows (a ring with an octupole: H00111@p01 13.41
    # against 5.77 at +0.01, without the feed-down along the orbit), and its bodies integrated at the
    # wrong momentum (H20001 4e-5 apart).
    names = ["H11001", "H00111", "H20001", "H00201", "H10002", "H21000", "H30000", "H10110", "H10200"]
    lat = fodo(dp0=dp0)
    lat.compute_off_momentum_RDTs()
    observer = lat.stat["off_rdts_observer"]
    suffixes = ("@m006", "@p014") if dp0 else ("@m01", "@p01")
    for dp, suffix in zip((dp0 - observer, dp0 + observer), suffixes):
        at_dp = fodo(dp0=dp)
        for name in names:
            assert lat["ID"][name + suffix] == pytest.approx(at_dp[name], rel=1e-9, abs=1e-12), (name, dp)
