"""Ring results read through the indexing language against an independent numpy transfer-matrix
calculation, and against accelerator-toolbox (and MAD-X through cpymad) where installed; calc and
track on the same rings."""
import numpy as np
import pytest

import corvane_rings as rings
from zolvex.core.corvane import Corvane

RINGS = {
    "fodo": (rings.FODO_CELL, rings.FODO_CELLS),
    "gradient": (rings.GRADIENT_CELL, rings.GRADIENT_CELLS),
}

# Relative tolerances. The engine uses Cq = 3.83e-13 m and C_gamma = 8.85e-5 m/GeV^3; the reference
# the physical 3.8319e-13 m and 8.846e-5 m/GeV^3 (relative differences 5e-4 and 4.5e-4).
TOLERANCES = {
    "Qx": 1e-10, "Qy": 1e-10, "circumference": 1e-12, "alphac": 1e-9, "Jx": 1e-9,
    "RI1": 1e-9, "RI2": 1e-12, "RI4": 1e-9, "RI5": 1e-7,
    "nature_chromx": 1e-9, "nature_chromy": 1e-9,
    "emitx": 6e-4, "U0": 6e-4,
}
REFERENCE_KEY = {"RI1": "I1", "RI2": "I2", "RI4": "I4", "RI5": "I5", "nature_chromx": "chromx",
                 "nature_chromy": "chromy", "U0": "U0_keV"}


@pytest.fixture(scope="module", params=sorted(RINGS))
def case(request):
    cell, cells = RINGS[request.param]
    line, stat = rings.build(cell, cells)
    return Corvane("RING", stat, line), rings.reference(cell, cells), (cell, cells)


@pytest.mark.parametrize("name", sorted(TOLERANCES))
def test_ring_results_match_the_transfer_matrix_reference(case, name):
    lat, ref, _ = case
    expected = ref[REFERENCE_KEY.get(name, name)]
    assert lat[name] == pytest.approx(expected, rel=TOLERANCES[name], abs=1e-12)


def test_optics_along_the_line(case):
    lat, ref, _ = case
    n = lat.length
    # Positions 0 ... n-2 are START and the elements; n-1 is the END marker (the last exit again).
    pos, values = lat[0:n - 1, ["betax", "betay", "etax", "s"]]
    assert pos == list(range(n - 1))
    for j, key in enumerate(["betax", "betay", "etax", "s"]):
        np.testing.assert_allclose(values[:, j], ref[key], rtol=1e-9, atol=1e-12, err_msg=key)
    assert lat[-1, "betax"] == pytest.approx(ref["betax"][-1], rel=1e-12)
    # A periodic solution: the end optics equal the start optics.
    assert lat[-1, "betax"] == pytest.approx(lat[0, "betax"], rel=1e-9)
    assert lat["Qx"] == pytest.approx(lat[-1, "nux"], rel=1e-14)


def test_calc_reproduces_construction(case):
    lat, ref, _ = case
    before = {k: lat[k] for k in ("Qx", "Qy", "emitx", "nature_chromx")}
    lat.calc()
    assert {k: lat[k] for k in before} == before
    assert lat["CONSTRAINT"] == [0.0]  # the stability constraint of a stable ring
    # High-order chromaticity not asked for: calculate's preset stays.
    assert lat["d2Qx"] == 0.0 and lat["d3Qx"] == 0.0


def test_calc_with_high_order_chromaticity():
    # Observed at the END marker, where the running tunes are the ring tunes.
    line, stat = rings.build(second_order_chrom=True, chrom_refpt=-1)
    lat = Corvane("RING", stat, line)
    lat.calc()
    ref = rings.reference()
    # The first-order term of the momentum fit is the natural chromaticity of this linear ring.
    assert lat["dQx"] == pytest.approx(ref["chromx"], rel=2e-3)
    assert lat["dQy"] == pytest.approx(ref["chromy"], rel=2e-3)


def _at_ring(cell, cells):
    at = pytest.importorskip("at")
    objects = {}
    for name in set(cell):
        kind, length, k1, angle = rings.ELEMENTS[name]
        if kind == "Quadrupole":
            objects[name] = at.Quadrupole(name, length, k1)
        elif kind == "Dipole":
            objects[name] = at.Dipole(name, length, angle, k1)
        elif kind == "Sextupole":
            objects[name] = at.Sextupole(name, length, 0.0)
        else:
            objects[name] = at.Drift(name, length)
    return at.Lattice([objects[n] for n in cell] * cells, energy=3e9, periodicity=1)


def test_against_accelerator_toolbox(case):
    lat, _, (cell, cells) = case
    ring = _at_ring(cell, cells)
    params = ring.radiation_parameters()
    # AT integrates its bends with a 4th-order symplectic map of 10 steps: tunes agree to 4e-7.
    np.testing.assert_allclose([lat["Qx"], lat["Qy"]], ring.get_tune(get_integer=True)[:2], rtol=0, atol=4e-7)
    np.testing.assert_allclose([lat["nature_chromx"], lat["nature_chromy"]], ring.get_chrom()[:2], rtol=1e-5)
    i1, i2, i3, i4, i5 = ring.get_radiation_integrals()
    np.testing.assert_allclose([lat["RI1"], lat["RI2"], lat["RI4"], lat["RI5"]], [i1, i2, i4, i5], rtol=1e-6)
    # Cq of the engine (3.83e-13) against AT's 3.8319e-13.
    assert lat["emitx"] == pytest.approx(params.emittances[0], rel=6e-4)
    _, beta = lat[0:lat.length - 1, "betax"]
    optics = ring.get_optics(refpts=range(len(ring) + 1))[2]
    np.testing.assert_allclose(beta, optics.beta[:, 0], rtol=5e-7)


def test_against_madx(case):
    cpymad = pytest.importorskip("cpymad.madx")
    lat, _, (cell, cells) = case
    defs = []
    for name in sorted(set(cell)):
        kind, length, k1, angle = rings.ELEMENTS[name]
        if kind == "Quadrupole":
            defs.append(f"{name}: quadrupole, l={length}, k1={k1};")
        elif kind == "Dipole":
            defs.append(f"{name}: sbend, l={length}, angle={angle}, k1={k1};")
        elif kind == "Sextupole":
            defs.append(f"{name}: sextupole, l={length}, k2=0;")
        else:
            defs.append(f"{name}: drift, l={length};")
    seq = ", ".join(list(cell) * cells)
    try:
        madx = cpymad.Madx(stdout=False)
    except Exception as e:  # pragma: no cover - MAD-X binary not usable here
        pytest.skip(f"MAD-X not usable: {e}")
    madx.input("\n".join(defs) + f"\nRING: line=({seq});\nbeam, particle=electron, energy=3;\nuse, sequence=RING;")
    twiss = madx.twiss(chrom=True)
    summ = madx.table.summ
    assert lat["Qx"] == pytest.approx(summ.q1[0], rel=1e-7)
    assert lat["Qy"] == pytest.approx(summ.q2[0], rel=1e-7)
    # MAD-X's dq1, dq2 come from its second-order sector-bend map, which also carries the momentum
    # dependence of the bend's own deflection; the natural chromaticity here is -(1/4 pi) oint K beta ds
    # (as AT's tracked chromaticity of these rings). They are not compared.
    assert lat[-1, "betax"] == pytest.approx(twiss.betx[-1], rel=1e-7)


# ------------------------------------------------------------------ tunes near a resonance

#: A FODO cell (QF, D, B, D, QD, D, B, D) of sector bends; QF's gradient sets the horizontal tune.
NEAR_CELL = {"lq": 0.4, "ld": 1.0, "lb": 1.5, "angle": 2 * np.pi / 8, "kqd": -0.9}


def _near_cell_matrix(kqf):
    """The horizontal 3x3 matrix (with dispersion) of one cell, from closed forms."""
    c = NEAR_CELL
    h = c["angle"] / c["lb"]
    pieces = [(kqf, 0.0, c["lq"]), (0.0, 0.0, c["ld"]), (0.0, h, c["lb"]), (0.0, 0.0, c["ld"]),
              (c["kqd"], 0.0, c["lq"]), (0.0, 0.0, c["ld"]), (0.0, h, c["lb"]), (0.0, 0.0, c["ld"])]
    m = np.eye(3)
    for k1, hh, length in pieces:
        m = rings.piece_matrices(k1, hh, length)[0] @ m
    return m


def _near_resonance_ring(qx, **status):
    """A ring of four cells whose horizontal tune is `qx` (to rounding), and its reference optics.

    Four equal cells have the periodic optics of one cell, far from any resonance at a tune of about
    qx / 4: the reference keeps its digits where the ring's one-turn matrix is nearly +-I.
    """
    from zolvex import Dipole, Drift, Line, Quadrupole, Status
    target = 2.0 * np.cos(2.0 * np.pi * qx / 4.0)
    k = [0.9, 1.1]
    trace = [np.trace(_near_cell_matrix(kk)[:2, :2]) - target for kk in k]
    for _ in range(60):  # secant steps on the cell trace
        if trace[1] == trace[0]:
            break
        k, trace = [k[1], k[1] - trace[1] * (k[1] - k[0]) / (trace[1] - trace[0])], [trace[1], None]
        trace[1] = np.trace(_near_cell_matrix(k[1])[:2, :2]) - target
    kqf = k[1]
    m = _near_cell_matrix(kqf)
    cos_mu = 0.5 * (m[0, 0] + m[1, 1])
    sin_mu = np.copysign(np.sqrt(1.0 - cos_mu * cos_mu), m[0, 1])
    mu = np.arctan2(sin_mu, cos_mu) % (2 * np.pi)
    eta = np.linalg.solve(np.eye(2) - m[:2, :2], m[:2, 2])
    ref = {"Qx": 4 * mu / (2 * np.pi), "betax": m[0, 1] / sin_mu, "alphax": (m[0, 0] - m[1, 1]) / (2 * sin_mu),
           "etax": eta[0], "etapx": eta[1]}
    c = NEAR_CELL
    qf, qd = Quadrupole("QF", l=c["lq"], k1=kqf), Quadrupole("QD", l=c["lq"], k1=c["kqd"])
    d, b = Drift("D", l=c["ld"]), Dipole("B", l=c["lb"], angle=c["angle"])
    lat = Corvane("RING", Status(energy=3e9, **status), Line("RING", [qf, d, b, d, qd, d, b, d] * 4))
    return lat, ref


@pytest.mark.parametrize("offset", [1e-4, 1e-5, 1e-6, 1e-7, -1e-7])
@pytest.mark.parametrize("resonance", [1.0, 1.5], ids=["integer", "half-integer"])
def test_tunes_near_a_resonance_keep_their_digits(resonance, offset):
    # Near an integer or half-integer tune the one-turn matrix is nearly +-I: 1 - cos^2 mu cancels
    # (4e-13 at 1e-7 of a turn away) while the off-diagonal entries keep their digits. The start optics,
    # the tune on momentum, the off-momentum optics at 1e-10 (the tunes move by the chromaticity, -1e-10
    # here) and a lattice at dp0 = 1e-10 must all keep them.
    lat, ref = _near_resonance_ring(resonance + offset)
    assert abs(ref["Qx"] - resonance - offset) < 1e-12  # the gradient found gives the tune asked for
    off, _ = _near_resonance_ring(resonance + offset, dp0=1e-10)
    _, tracked = lat.compute_off_momentum_twiss([1e-10, 2e-10], 1.0, local_twiss=True)
    _, fractional = lat.compute_off_momentum_twiss([1e-10, 2e-10], 1.0, local_twiss=False)
    cases = {
        "on momentum": (lat["Qx"], lat["START", "betax"], lat["START", "alphax"], lat["START", "etax"]),
        "dp0 = 1e-10": (off["Qx"], off["START", "betax"], off["START", "alphax"], off["START", "etax"]),
        "tracked": tuple(tracked[0][[11, 1, 2, 7]]),
        "fractional": (fractional[0][11] + np.floor(ref["Qx"]),) + tuple(fractional[0][[1, 2, 7]]),
    }
    for name, (q, beta, alpha, eta) in cases.items():
        assert q == pytest.approx(ref["Qx"], abs=1e-9), name
        assert beta == pytest.approx(ref["betax"], rel=1e-6), name
        assert alpha == pytest.approx(ref["alphax"], abs=1e-6), name
        assert eta == pytest.approx(ref["etax"], rel=1e-6), name


# ----------------------------------------------------------------------------------------- track

@pytest.fixture(scope="module")
def fodo():
    line, stat = rings.build()
    return Corvane("RING", stat, line)


def one_turn_matrix_x(lat):
    return np.array([[lat[-1, "R11"], lat[-1, "R12"]], [lat[-1, "R21"], lat[-1, "R22"]]])


def test_track_small_amplitude_follows_the_one_turn_matrix(fodo):
    beam = np.zeros((2, 7))
    beam[:, 0] = [1e-6, -2e-6]
    beam[:, 1] = [0.0, 1e-7]
    out = fodo.track(beam, nturn1=5)
    m = np.linalg.matrix_power(one_turn_matrix_x(fodo), 5)
    np.testing.assert_allclose(out[:, :2], (m @ beam[:, :2].T).T, rtol=1e-5, atol=1e-12)
    assert out.shape == (2, 9) and list(out[:, 6]) == [0.0, 0.0]
    assert list(out[:, 7]) == [6.0, 6.0] and list(out[:, 8]) == [-1.0, -1.0]
    assert beam[0, 0] == 1e-6  # beam0 unchanged


def test_track_serial_equals_parallel(fodo):
    rng = np.random.default_rng(1)
    beam = np.zeros((40, 9))
    beam[:, :4] = rng.normal(scale=2e-3, size=(40, 4))
    beam[:, 5] = rng.normal(scale=1e-3, size=40)
    serial = fodo.track(beam, nturn1=50, npara=1)
    for npara in (None, 3, 0, -5, 1000):
        np.testing.assert_array_equal(fodo.track(beam, nturn1=50, npara=npara), serial)


def test_track_lost_rows_and_empty_beam(fodo):
    beam = np.zeros((1, 9))
    beam[0, 0], beam[0, 6] = 1e-3, 1.0
    out = fodo.track(beam, start_pos=3, nturn0=2, nturn1=4)
    assert list(out[0, 6:]) == [1.0, 2.0, 3.0] and out[0, 0] == 1e-3
    assert fodo.track(np.zeros((0, 7))).shape == (0, 9)


@pytest.fixture(scope="module")
def sextupole_ring():
    """A FODO ring with 4-slice sextupoles, gradient bends with unequal faces placed both ways, and exact
    drifts: a dynamic aperture of a few mm, so a beam of up to 3 cm loses particles over many turns."""
    from zolvex import Dipole, Drift, ExactDrift, Line, Quadrupole, Sextupole, Status
    qf, qd = Quadrupole("QF", l=0.5, k1=0.4), Quadrupole("QD", l=0.5, k1=-0.4)
    d, dx = Drift("D", l=0.8), ExactDrift("DX", l=0.2)
    b = Dipole("B", l=1.0, angle=2 * np.pi / 16, k1=-0.02, e1=0.4, e2=0.1)
    sf, sd = Sextupole("SF", l=0.2, k2=20.0, nslice=4), Sextupole("SD", l=0.2, k2=-30.0, nslice=4)
    cell = [qf, sf, d, b, dx, qd, sd, d, -b, dx]
    return Corvane("RING", Status(energy=3e9), Line("RING", cell * 8))


@pytest.mark.parametrize("kwargs", [
    {"nturn1": 200},
    {"start_pos": 17, "end_pos": 60, "nturn0": 3, "nturn1": 40},
    {"start_pos": 70, "end_pos": 9, "nturn0": 2, "nturn1": 30},
])
@pytest.mark.parametrize("npara", [1, 4])
def test_track_of_a_beam_equals_tracking_each_particle_alone(sextupole_ring, kwargs, npara):
    # The beam is tracked in batches of particles; each row must come out as if tracked by itself, bit
    # for bit, whichever particles share its batch and wherever they are lost.
    rng = np.random.default_rng(3)
    n = 100
    beam = np.zeros((n, 7))
    beam[:, 0] = rng.uniform(-0.03, 0.03, n)
    beam[:, 1] = rng.uniform(-1e-3, 1e-3, n)
    beam[:, 2] = rng.uniform(-0.01, 0.01, n)
    beam[:, 4] = rng.uniform(-1e-3, 1e-3, n)
    beam[:, 5] = rng.uniform(-0.02, 0.02, n)
    beam[::7, 5] = 0.0
    beam[3, 0] = np.nan
    beam[4, 5] = np.inf
    beam[5, 6] = 1.0  # arrives lost
    beam[6, 1] = 1.2  # the exact drift has no real longitudinal momentum
    out = sextupole_ring.track(beam, npara=npara, **kwargs)
    alone = np.vstack([sextupole_ring.track(beam[i:i + 1], npara=1, **kwargs) for i in range(n)])
    np.testing.assert_array_equal(out.view(np.uint64), alone.view(np.uint64),
                                  err_msg="a row of the beam differs from the row tracked alone")
    lost = out[:, 6] != 0.0
    assert lost.sum() > 10 and (~lost).sum() > 10
    if kwargs["nturn1"] > 100:
        assert len(np.unique(out[lost, 7])) > 5, "losses at several turns"


@pytest.mark.parametrize("kwargs, message", [
    ({"start_pos": -67}, "start_pos should be int between [-66,65], but -67 is given!  "),
    ({"end_pos": 66}, "end_pos should be int between [-66,65], but 66 is given!  "),
    ({"nturn0": 3, "nturn1": 2}, "nturn0 should be no more than nturn1!"),
    ({"nturn0": 0, "nturn1": 5}, "nturn0 should be int between [1,1000000], but 0 is given!  "),
    ({"nturn0": 1, "nturn1": 1000001}, "nturn1 should be int between [1,1000000], but 1000001 is given!  "),
    ({"beam0": np.zeros((4, 8))}, "Shape of beam0 should be (N,7) or (N,9)!"),
])
def test_track_refusals(fodo, kwargs, message):
    args = {"beam0": np.zeros((1, 7))}
    args.update(kwargs)
    with pytest.raises(ValueError) as info:
        fodo.track(**args)
    assert str(info.value) == message


def test_track_positions_from_the_end(fodo):
    beam = np.zeros((1, 7))
    beam[0, 0] = 1e-6
    # -66 is position 0 and -1 the END marker (position 65): the same as the defaults.
    np.testing.assert_array_equal(fodo.track(beam, start_pos=-66, end_pos=-1), fodo.track(beam))
    np.testing.assert_array_equal(fodo.track(beam, start_pos=0, end_pos=65), fodo.track(beam))


@pytest.mark.parametrize("beam", [
    np.zeros((3, 7), dtype=np.float32), np.zeros(7), np.zeros((3, 7, 1)), np.zeros((7, 3)).T,
    [[0.0] * 7], None, "beam",
])
def test_track_refuses_unusable_buffers(fodo, beam):
    with pytest.raises((TypeError, ValueError, BufferError)):
        fodo.track(beam)
    ro = np.zeros((2, 7))
    ro.setflags(write=False)
    with pytest.raises((TypeError, ValueError, BufferError)):
        fodo.track(ro)
