"""The analysis methods of a lattice: closed orbit at a momentum deviation, high-order chromaticity,
large off-momentum tunes, off-momentum driving terms, chromaticity correction with the CHROM knobs
and the table of optics against momentum deviation; against closed-form references where the physics
allows (dispersion, chromaticity)."""
import inspect
import math
import sys

import numpy as np
import pytest

import corvane_rings as rings
from zolvex import Line, Sextupole, Status
from zolvex.core.corvane import Corvane
from zolvex.core.interface.constants import TWS_INDEX

NUX, NUY, BETAX = TWS_INDEX["nux"], TWS_INDEX["nuy"], TWS_INDEX["betax"]

#: The gradient cell with a second sextupole family SD next to QD.
TWO_FAMILY_CELL = ["QF", "DS", "SF", "DS", "BG", "D", "QD", "DS", "SD", "DS", "D", "BG"]


def two_family_ring(code="", sf=0.0, **status):
    objects = {name: rings.make_element(name) for name in set(TWO_FAMILY_CELL) if name not in ("SF", "SD")}
    objects["SF"] = Sextupole("SF", l=0.2, k2=sf)
    objects["SD"] = Sextupole("SD", l=0.2, k2=0.0)
    lat = Corvane("RING", Status(**status), Line("RING", [objects[n] for n in TWO_FAMILY_CELL] * 10))
    if code:
        lat.parse(code)
    return lat


@pytest.fixture
def fodo():
    line, stat = rings.build()
    return Corvane("RING", stat, line)


def k2_of(lat, name):
    return lat[lat.elems_index[name][0], "k2"]


def end_chromaticity(lat):
    return lat[-1, "chromx"], lat[-1, "chromy"]


@pytest.mark.parametrize("method, text", [
    ("findclosedorbit", "(self, /, dp)"),
    ("highorderchromaticity", "(self, /, dp0=0.0001)"),
    ("compute_large_off_momentum_tunes", "(self, /)"),
    ("compute_off_momentum_RDTs", "(self, /)"),
    ("correctchrom", "(self, /, dQx=None, dQy=None)"),
    ("compute_off_momentum_twiss", "(self, /, dp_range, dp_step=0.0001, local_twiss=True)"),
])
def test_signatures(method, text):
    assert str(inspect.signature(getattr(Corvane, method))) == text


# ----------------------------------------------------------------------------------------- correctchrom

# Without a CHROM knob there is nothing to correct: the call is refused (it used to return as if it had
# corrected), whatever the targets, and changes nothing.
@pytest.mark.parametrize("args", [(), (1.0, 2.0), ("not", "numbers")])
def test_correctchrom_without_knobs_is_refused(args):
    lat = two_family_ring(sf=1.5)
    before = end_chromaticity(lat)
    with pytest.raises(ValueError, match=r"^correctchrom: no CHROM statement defines a sextupole knob"):
        lat.correctchrom(*args)
    assert (k2_of(lat, "SF"), k2_of(lat, "SD")) == (1.5, 0.0)
    lat.calc()
    assert end_chromaticity(lat) == before


KNOBS_X = "CHROM,AIM_DQX=2*0.75,KNOB=SF;"
KNOBS_XY = "CHROM,AIM_DQX=1.0,KNOB=SF;CHROM,AIM_DQY=2.0,KNOB=SD;"


@pytest.mark.parametrize("code, kwargs, target", [
    # One horizontal knob: the vertical target is not controlled (the correction gets 0.0 or dQy).
    (KNOBS_X, {}, (1.5, None)),
    (KNOBS_X, {"dQx": 2.0}, (2.0, None)),
    (KNOBS_X, {"dQy": 3.0}, (1.5, None)),
    ("CHROM,AIM_DQY=0.5,KNOB=SD;", {}, (None, 0.5)),
    (KNOBS_XY, {}, (1.0, 2.0)),
    (KNOBS_XY, {"dQx": 3.0, "dQy": -1.0}, (3.0, -1.0)),
    (KNOBS_XY, {"dQy": -1.0}, (1.0, -1.0)),
])
def test_correctchrom_reaches_its_targets(code, kwargs, target):
    lat = two_family_ring(code)
    natural = end_chromaticity(lat)
    assert lat.correctchrom(**kwargs) is None
    lat.calc()
    for plane, (want, now, family) in enumerate(zip(target, end_chromaticity(lat), ("SF", "SD"))):
        if want is None:
            assert k2_of(lat, family) == 0.0   # the family without a knob is not touched
        else:
            assert now == pytest.approx(want, abs=1e-9)
            assert natural[plane] != pytest.approx(want, abs=0.1)


def dispersion_free_line(code):
    """A transfer line of a quadrupole and the sextupole S without any bend: no dispersion anywhere."""
    q, s, d = rings.make_element("QF"), Sextupole("S", l=0.2, k2=2.0), rings.make_element("D")
    lat = Corvane("TL", Status(period=False), Line("TL", [q, d, s, d]), betax=5.0, betay=3.0)
    lat.parse(code)
    return lat


@pytest.mark.parametrize("make, message", [
    # One family for both planes: the two responses are the same, the 2x2 system singular (the knob
    # values would be 1e6, the chromaticities about 1e6 after the next calc).
    (lambda: two_family_ring("CHROM,AIM_DQX=1.0,KNOB=SF;CHROM,AIM_DQY=2.0,KNOB=SF;", sf=1.5),
     "the horizontal knob 'SF' and the vertical knob 'SF' change the two chromaticities in the same "
     "proportion"),
    # A family without dispersion at its members does not act on the chromaticity.
    (lambda: dispersion_free_line("CHROM,AIM_DQX=1.0,KNOB=S;"),
     "the horizontal knob 'S' does not change the horizontal chromaticity"),
])
def test_correctchrom_refuses_knobs_that_cannot_reach_the_targets(make, message):
    lat = make()
    name = "SF" if "SF" in lat.elems_index else "S"
    before = (k2_of(lat, name), end_chromaticity(lat))
    with pytest.raises(ValueError, match=message):
        lat.correctchrom()
    lat.calc()
    assert (k2_of(lat, name), end_chromaticity(lat)) == before
    # In an evaluation the candidate fails (reported to the unraisable-error hook) and reads 1e10.
    lat.parse("OPTIMIZE,EXPR:=Qx;")
    seen = []
    previous, sys.unraisablehook = sys.unraisablehook, lambda u: seen.append(str(u.exc_value))
    try:
        _, obj = lat(np.zeros(0))
    finally:
        sys.unraisablehook = previous
    assert list(obj) == [1e10] and len(seen) == 1 and message in seen[0]


def test_correctchrom_refuses_targets_that_are_not_numbers():
    lat = two_family_ring(KNOBS_X)
    with pytest.raises(TypeError):
        lat.correctchrom("2.0")
    assert k2_of(lat, "SF") == 0.0


# ----------------------------------------------------------------------------------------- compute_off_momentum_twiss

@pytest.mark.parametrize("args, expected", [
    (([-0.01, 0.01], 0.005), [-0.01, -0.01 / 3, 0.01 / 3, 0.01]),
    (([-0.01, 0.01],), np.linspace(-0.01, 0.01, 200)),          # N = ceil(0.02 / 1e-4) = 200
    (([0.0, 0.00005],), [0.0]),                                   # N = 1: dpmin alone
    (([-0.01, 0.01], -0.1), []),                                  # N = 0: two empty arrays
])
def test_off_momentum_twiss_points(fodo, args, expected):
    dp_lst, twiss_mat = fodo.compute_off_momentum_twiss(*args)
    n = len(expected)
    assert dp_lst.shape == (n,) and twiss_mat.shape == (n, 44)
    np.testing.assert_allclose(dp_lst, expected, rtol=1e-15, atol=1e-18)
    if n:
        assert dp_lst[0] == args[0][0] and dp_lst[-1] == args[0][-1 if n > 1 else 0]
        assert np.all(np.isfinite(twiss_mat)) and np.all(twiss_mat[:, BETAX] > 0.0)
    if n == 200:
        np.testing.assert_allclose(np.diff(dp_lst), 0.02 / 199, rtol=1e-9)


@pytest.mark.parametrize("args, exc, message", [
    (([0.01, -0.01],), ValueError, "dp_range should be list of [dpmin/p,dpmax/p], but [0.01, -0.01] is given!"),
    (([0.01],), ValueError, "dp_range should be list of [dpmin/p,dpmax/p], but [0.01] is given!"),
    (([0, 0.01],), ValueError, "dp_range should be list of [dpmin/p,dpmax/p], but [0, 0.01] is given!"),
    (([-0.01, 0.01, 0.02],), ValueError,
     "dp_range should be list of [dpmin/p,dpmax/p], but [-0.01, 0.01, 0.02] is given!"),
    (([math.nan, 0.01],), ValueError, "dp_range should be list of [dpmin/p,dpmax/p], but [nan, 0.01] is given!"),
    (([0.01], 0.0), ValueError, "dp_range should be list of [dpmin/p,dpmax/p], but [0.01] is given!"),
    (([-0.01, 0.01], 0.0), ValueError, "dp_step should be non-zero float, but 0.0 is given!"),
    (((-0.01, 0.01),), TypeError, "Argument 'dp_range' has incorrect type (expected list, got tuple)"),
    ((None,), TypeError, None),
    (([-0.01, 0.01], "0.1"), TypeError, None),
    (([-0.01, 0.01], -0.005), ValueError, None),                  # N = -4: numpy's linspace refuses it
    (([-0.01, 0.01], 1e-320), OverflowError, None),               # an infinite point count
])
def test_off_momentum_twiss_refusals(fodo, args, exc, message):
    with pytest.raises(exc) as info:
        fodo.compute_off_momentum_twiss(*args)
    if message:
        assert str(info.value) == message


def test_off_momentum_twiss_follows_the_chromaticity(fodo):
    ref = rings.reference()
    h = 1e-5
    dp_lst, whole = fodo.compute_off_momentum_twiss([-h, h], h)   # N = 2: rows at -h and +h
    assert list(dp_lst) == [-h, h]
    # The tunes' slope against the momentum deviation is the chromaticity: -(1/4 pi) oint K beta ds of
    # the reference leaves out the small sector-bend terms (2e-4 of it horizontally on this ring).
    assert (whole[1, NUX] - whole[0, NUX]) / (2 * h) == pytest.approx(ref["chromx"], rel=1e-3)
    assert (whole[1, NUY] - whole[0, NUY]) / (2 * h) == pytest.approx(ref["chromy"], rel=1e-3)
    assert whole[:, BETAX] == pytest.approx([ref["betax"][0]] * 2, rel=1e-4)
    assert np.mean(whole[:, NUX]) == pytest.approx(ref["Qx"], abs=1e-7)   # numerical phase tracking
    # Without tracking, the fractional tunes of the one-turn matrix.
    _, fractional = fodo.compute_off_momentum_twiss([-h, h], h, local_twiss=False)
    np.testing.assert_allclose(whole[:, NUX] - fractional[:, NUX], math.floor(ref["Qx"]), atol=1e-5)
    np.testing.assert_allclose(whole[:, NUY] - fractional[:, NUY], math.floor(ref["Qy"]), atol=1e-5)


# ----------------------------------------------------------------------------------------- closed orbit, chromaticity, tunes

def test_findclosedorbit_follows_the_dispersion(fodo):
    ref = rings.reference()
    dp = 1e-5
    assert fodo.findclosedorbit(dp) == 0
    positions, codx = fodo[0:fodo.length - 1, "CODx"]
    # To first order the closed orbit at dp is eta * dp.
    np.testing.assert_allclose(codx, ref["etax"] * dp, rtol=0, atol=1e-3 * np.max(np.abs(ref["etax"])) * dp)
    _, coddp = fodo[0:fodo.length, "CODdp"]
    assert np.all(coddp == dp)
    fodo.findclosedorbit(0.0)
    _, codx = fodo[0:fodo.length, "CODx"]
    assert np.all(np.abs(codx) < 1e-15)


def test_findclosedorbit_refusals_and_far_off_momentum(fodo):
    with pytest.raises(TypeError):
        fodo.findclosedorbit("0.01")
    with pytest.raises(TypeError):
        fodo.findclosedorbit()
    # The ring's maps are linear in the transverse coordinates: its orbit closes even at dp 0.9, as
    # one tracked turn shows (failed searches: test_corvane_invalid_optics).
    assert fodo.findclosedorbit(dp=0.9) == 0
    start = np.array([[fodo[0, "CODx"], fodo[0, "CODpx"], 0.0, 0.0, 0.0, 0.9, 0.0]])
    np.testing.assert_allclose(fodo.track(start)[0, :2], start[0, :2], rtol=1e-12)


def test_highorderchromaticity_default_step():
    line, stat = rings.build(chrom_refpt=-1)   # observed at END, where the running tunes are the ring's
    lat = Corvane("RING", stat, line)
    keys = ("dQx", "dQy", "d2Qx", "d2Qy", "d3Qx", "d3Qy")
    lat.highorderchromaticity()
    default = [lat[k] for k in keys]
    lat.highorderchromaticity(1e-4)
    assert [lat[k] for k in keys] == default
    lat.highorderchromaticity(dp0=1e-3)
    assert [lat[k] for k in keys] != default
    # Computed although second_order_chrom is clear: the first-order term is the natural chromaticity.
    ref = rings.reference()
    assert default[0] == pytest.approx(ref["chromx"], rel=2e-3)
    assert default[1] == pytest.approx(ref["chromy"], rel=2e-3)


def test_large_off_momentum_tunes_follow_the_chromaticity():
    mdp = 1e-3
    line, stat = rings.build(monitor_dp=mdp)
    lat = Corvane("RING", stat, line)
    assert lat["low_Qx"] == 1e12      # not computed by calculate
    assert lat.compute_large_off_momentum_tunes() is None
    ref = rings.reference()
    frac_x, frac_y = ref["Qx"] % 1.0, ref["Qy"] % 1.0
    assert lat["low_Qx"] == pytest.approx(frac_x - ref["chromx"] * mdp, abs=2e-6)
    assert lat["high_Qx"] == pytest.approx(frac_x + ref["chromx"] * mdp, abs=2e-6)
    assert lat["low_Qy"] == pytest.approx(frac_y - ref["chromy"] * mdp, abs=2e-6)
    assert (lat["high_Qy"] - lat["low_Qy"]) / (2 * mdp) == pytest.approx(ref["chromy"], rel=1e-3)


def test_off_momentum_rdts_replace_the_not_computed_marks():
    lat = two_family_ring(sf=5.0, off_rdts_observer=0.01)
    assert lat["ID"]["H21000@p01"] == 1e10
    assert lat.compute_off_momentum_RDTs() is None
    ids = lat["ID"]
    assert ids["H21000@0"] == lat["H21000"] > 0.0
    assert 0.0 < ids["H21000@p01"] < 1e10 and ids["H21000@p01"] != ids["H21000@0"]


@pytest.mark.parametrize("method, args", [
    ("compute_large_off_momentum_tunes", (1,)),
    ("compute_off_momentum_RDTs", (1,)),
    ("correctchrom", (1.0, 2.0, 3.0)),
    ("highorderchromaticity", ("x",)),
])
def test_argument_errors(fodo, method, args):
    with pytest.raises(TypeError):
        getattr(fodo, method)(*args)
