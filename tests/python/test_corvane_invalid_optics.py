"""Lines without optics: periodic lines without periodic optics (an unstable one-turn matrix, or no
closed orbit), transfer lines without positive start beta functions, and failed closed-orbit searches.
What depends on the optics reads the invalid marker 1e10; what depends on the geometry alone equals
the value of the same ring made stable (same bends, lengths and sextupoles) and its closed form, and
a transfer line's survey, matrices and tracking equal those of the line with start optics; the
stability constraint says so from construction on; Corvane, calc() and the aperture scan warn once,
evolution never. A failed search returns its code and leaves NaN, never an orbit, behind; the
orbits that are found close on themselves over one tracked turn."""
import math
import re
import warnings

import numpy as np
import pytest

from zolvex import Dipole, Drift, Line, Quadrupole, Sextupole, Status
from zolvex.core.corvane import Corvane

INVALID = 1e10
CELLS, BEND_L = 16, 1.5
THETA = 2.0 * math.pi / (2 * CELLS)
#: Radiation constant C_gamma [m / GeV^3] of the electron.
C_GAMMA = 8.846e-5

#: Results of the periodic optics.
OPTICS_RESULTS = ["Qx", "Qy", "nature_chromx", "nature_chromy", "RI1", "RI4", "RI5", "emitx", "alphac",
                  "damp_factor", "Jx", "Jz", "e_spread", "taux", "tauz", "inv_tau",
                  "dQx", "dQy", "d2Qx", "d2Qy", "d3Qx", "d4Qy"]
#: Results of the geometry (and the sextupole strengths) alone.
GEOMETRY_RESULTS = ["circumference", "RI2", "RI3", "RI3a", "U0", "tauy", "spin", "total_K2L"]


def fodo(k1_qf=1.0, dp0=0.0, k2=0.0, **status):
    """A FODO ring of 16 cells with sector bends and (k2 != 0) thick sextupoles next to QF."""
    qf, qd = Quadrupole("QF", l=0.3, k1=k1_qf), Quadrupole("QD", l=0.3, k1=-1.0)
    d, b = Drift("D", l=1.0), Dipole("B", l=BEND_L, angle=THETA)
    sf = Sextupole("SF", l=0.1, k2=k2, nslice=2)
    stat = Status(energy=3e9, dp0=dp0, **status)
    return Corvane("RING", stat, Line("RING", [qf, sf, d, b, d, qd, d, b, d] * CELLS))


def column(lat, name):
    return np.asarray(lat[:, name][1])


def made_unstable():
    lat = fodo()
    lat["QF", "k1"] = 12.0
    with pytest.warns(RuntimeWarning) as record:
        lat.calc()
    return lat, record


def built_unstable():
    with pytest.warns(RuntimeWarning) as record:
        lat = fodo(12.0)
    return lat, record


def without_closed_orbit():
    # A momentum deviation of 0.5 through the sextupoles: the search meets non-finite numbers.
    with pytest.warns(RuntimeWarning) as record:
        lat = fodo(dp0=0.5, k2=20.0)
    return lat, record


@pytest.mark.parametrize("make, k2, message", [
    (built_unstable, 0.0, r"^The one-turn matrix is unstable \(Trx = [-+0-9.e]+, Try = [-+0-9.e]+; "),
    (made_unstable, 0.0, r"^The one-turn matrix is unstable \(Trx = "),
    (without_closed_orbit, 20.0, r"^No closed orbit found at dp0 = 0\.5: "),
])
def test_ring_without_periodic_optics(make, k2, message):
    stable = fodo(k2=k2)
    lat, record = make()
    assert len(record) == 1 and record[0].category is RuntimeWarning
    assert record[0].filename == __file__, "the warning points at the caller"
    assert re.match(message, str(record[0].message)), str(record[0].message)
    assert str(record[0].message).endswith("the results that depend on the periodic optics read 1e10")

    for name in OPTICS_RESULTS:
        assert lat[name] == INVALID, name
    for name in GEOMETRY_RESULTS:
        assert lat[name] == pytest.approx(stable[name], rel=1e-14, abs=1e-300), name
    i2 = 2 * CELLS * THETA ** 2 / BEND_L
    assert lat["RI2"] == pytest.approx(i2, rel=1e-13)
    assert lat["RI3"] == pytest.approx(2 * CELLS * THETA ** 3 / BEND_L ** 2, rel=1e-13)
    assert lat["circumference"] == pytest.approx(CELLS * (2 * BEND_L + 4.0 + 0.6 + 0.1), rel=1e-14)
    # U0 = C_gamma / (2 pi) E^4 I2, in keV (the package rounds C_gamma to 8.85e-5).
    assert lat["U0"] == pytest.approx(C_GAMMA / (2 * math.pi) * 3.0 ** 4 * i2 * 1e6, rel=1e-3)
    assert lat["Jy"] == 1.0

    # The stability constraint is violated (NaN without an orbit), right after construction too.
    (value,) = lat["CONSTRAINT"]
    assert not value == 0.0
    traces = lat["STAT"]
    assert not (abs(traces["Trx"]) < 2 and abs(traces["Try"]) < 2)
    # The optics rows and the sampled optics hold no optics either.
    assert np.all(column(lat, "betax") == INVALID)
    assert np.all(column(lat, "nux") == INVALID)
    assert np.all(lat.optics(key="betay") == INVALID)
    # Driving terms were asked for (the default) and cannot be had.
    assert lat["H21000"] == INVALID
    # High-order chromaticity has no stable points to fit, nor tunes at the edges of a momentum band.
    lat.highorderchromaticity()
    for name in ("dQx", "dQy", "d2Qx", "d2Qy", "dbetax", "Wx"):
        assert lat[name] == INVALID, name
    lat.compute_large_off_momentum_tunes()
    assert [lat[k] for k in ("low_Qx", "low_Qy", "high_Qx", "high_Qy")] == [INVALID] * 4
    # Nor beam sizes to count an aperture in: the scan reads 1e10, its boundary no place, and says why
    # with the ring's own warning.
    lat["track_turns"], lat["track_lines"] = 20, 5
    with pytest.warns(RuntimeWarning) as scan:
        boundary = lat.get_DA_area()
    assert [str(w.message) for w in scan] == [str(record[0].message)]
    assert scan[0].filename == __file__
    assert boundary.shape == (2, 5) and np.all(np.isnan(boundary))
    assert (lat["DA"], lat["DA_SIGMA"]) == (INVALID, INVALID)
    # No chromaticity to correct.
    lat.parse("CHROM,AIM_DQX=1.0,KNOB=SF;")
    with pytest.raises(ValueError, match=r"^correctchrom: the line has no optics \(a periodic line without"):
        lat.correctchrom()


def test_high_order_chromaticity_marks_what_a_failed_point_enters():
    # Stable at dp0 and dp0 +- h; -2h lies beyond the ring's stable momentum band.
    lat = fodo(k2=20.0, third_order_chrom=True)
    h = 0.006
    dps, table = lat.compute_off_momentum_twiss([-2 * h, 2 * h], 0.8 * h, True)
    np.testing.assert_allclose(dps, [-2 * h, -h, 0.0, h, 2 * h], atol=1e-15)
    nux = table[:, 11]
    assert nux[0] == INVALID and np.all(nux[1:4] < 100)
    lat.highorderchromaticity(h)
    # The second-order results need dp0 and dp0 +- h only.
    assert lat["dQx"] == pytest.approx((nux[3] - nux[1]) / (2 * h), rel=1e-12)
    assert lat["d2Qx"] == pytest.approx((nux[1] + nux[3] - 2 * nux[2]) / (2 * h * h), rel=1e-9)
    assert lat["Wx"] < INVALID
    # The fit through all five points has a point without optics.
    assert [lat[k] for k in ("d3Qx", "d3Qy", "d4Qx", "d4Qy")] == [INVALID] * 4


def test_stable_again_reads_its_own_optics():
    lat, _ = made_unstable()
    reference = fodo()
    lat["QF", "k1"] = 1.0
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        lat.calc()
    for name in ("Qx", "Qy", "emitx", "alphac", "nature_chromx", "RI5"):
        assert lat[name] == pytest.approx(reference[name], rel=1e-14), name
    assert lat["CONSTRAINT"] == [0.0]


def test_stable_rings_and_transfer_lines_do_not_warn():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        fodo().calc()
        # A transfer line carries its start optics through whatever its one-pass matrix is.
        line = Line("TL", [Quadrupole("Q", l=0.3, k1=12.0), Drift("D", l=1.0)])
        tl = Corvane("TL", Status(period=False), line, betax=5.0, betay=5.0)
        tl.calc()
        assert tl["Qx"] != INVALID


def test_evolution_says_it_by_the_constraint_only():
    lat = fodo()
    lat.parse("VAR,NAME=QF[0].k1,LOWER=0,UPPER=20,STEP=1e-3;OPTIMIZE,EXPR:=Qx;")
    x = np.array([[1.0], [12.0], [1.1]])
    obj, cv = np.zeros((3, 1)), np.zeros((3, 1))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        lat.evolution(x, obj, cv)
    assert cv[0, 0] == 0.0 and cv[2, 0] == 0.0
    assert cv[1, 0] > 0.0 and obj[1, 0] == INVALID
    assert 0.0 < obj[0, 0] < INVALID


# ----------------------------------------------------------------- transfer lines without start optics

#: A transfer line of four FODO cells with bends and sextupoles.
TL_CELL = 4


def transfer_line(start, **status):
    qf, qd = Quadrupole("QF", l=0.3, k1=1.0), Quadrupole("QD", l=0.3, k1=-1.0)
    d, b = Drift("D", l=1.0), Dipole("B", l=BEND_L, angle=THETA)
    sf, sd = Sextupole("SF", l=0.1, k2=3.0, nslice=2), Sextupole("SD", l=0.1, k2=-3.0, nslice=2)
    line = Line("TL", [qf, sf, d, b, d, qd, sd, d, b, d] * TL_CELL)
    stat = Status(period=False, track_turns=20, track_lines=5, second_order_chrom=True, **status)
    return Corvane("TL", stat, line, **start)


def start_assigned_later(start):
    lat = transfer_line({"betax": 8.0, "betay": 4.0})
    for key, value in {"betax": 0.0, "betay": 0.0, **start}.items():
        lat[0, key] = value
    with pytest.warns(RuntimeWarning) as record:
        lat.calc()
    return lat, record


def built(start):
    with pytest.warns(RuntimeWarning) as record:
        lat = transfer_line(start)
    return lat, record


#: The start values the line is given with, and the reference line with positive beta functions.
WITHOUT_START_BETA = [
    ({}, "betax = 0.0, betay = 0.0"),                         # no start optics at all
    ({"betax": 5.0}, "betax = 5.0, betay = 0.0"),
    ({"betay": 5.0, "alphax": 0.3}, "betax = 0.0, betay = 5.0"),
    ({"betax": -2.0, "betay": 5.0, "etax": 0.1}, "betax = -2.0, betay = 5.0"),
    ({"betax": 5.0, "betay": -1e-300}, "betax = 5.0, betay = -1e-300"),
]


@pytest.mark.parametrize("make", [built, start_assigned_later], ids=["built", "assigned"])
@pytest.mark.parametrize("start, named", WITHOUT_START_BETA)
def test_transfer_line_without_positive_start_beta(make, start, named):
    good = transfer_line({"betax": 8.0, "betay": 4.0})
    lat, record = make(start)
    assert len(record) == 1 and record[0].category is RuntimeWarning
    assert record[0].filename == __file__, "the warning points at the caller"
    text = str(record[0].message)
    assert text.startswith(f"The transfer line starts from {named} "), text
    assert "its optics and the results that depend on them read 1e10" in text
    assert "no optics (start betax" in repr(lat)

    # The start keeps what it was given (gamma has no value where beta is not positive); no optics follow.
    for key, value in {"betax": 0.0, "betay": 0.0, "alphax": 0.0, "etax": 0.0, **start}.items():
        assert lat[0, key] == value, key
    assert INVALID in (lat[0, "gammax"], lat[0, "gammay"])
    for name in ("betax", "alphay", "etax", "nux", "chromy"):
        assert np.all(column(lat, name)[1:] == INVALID), name
    assert np.all(lat.optics(key=["betax", "nuy"]) == INVALID)
    for name in OPTICS_RESULTS + ["H21000", "H10110", "dnux_dJx"]:
        assert lat[name] == INVALID, name
    # What the geometry and the matrices give stands, bit for bit.
    for name in ("circumference", "RI2", "RI3", "RI3a", "U0", "tauy", "total_K2L"):
        assert lat[name] == good[name], name
    for name in ("s", "Gx", "Gz", "thetay", "R11", "R12", "R16", "R34", "R56", "CODx"):
        np.testing.assert_array_equal(column(lat, name), column(good, name), err_msg=name)
    beam = np.array([[1e-3, 0.0, 5e-4, 0.0, 0.0, 1e-3, 0.0], [0.05, 0.01, 0.0, 0.0, 0.0, 0.0, 0.0]])
    np.testing.assert_array_equal(lat.track(beam, nturn1=30), good.track(beam, nturn1=30))
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "LMA: the momentum acceptance reached the end", UserWarning)
        np.testing.assert_array_equal(lat.LMA([1, 11], nturns=20, npara=2), good.LMA([1, 11], nturns=20, npara=2))

    # The analyses built on the optics read 1e10, none a number made of 1e10 values.
    lat.highorderchromaticity()
    for name in ("dQx", "dQy", "d2Qx", "dbetax", "Wx", "Wy"):
        assert lat[name] == INVALID, name
    lat.compute_large_off_momentum_tunes()
    assert [lat[k] for k in ("low_Qx", "low_Qy", "high_Qx", "high_Qy")] == [INVALID] * 4
    _, table = lat.compute_off_momentum_twiss([-0.01, 0.01], 0.01, True)
    assert np.all(table[:, [11, 12]] == INVALID)
    lat.compute_off_momentum_RDTs()
    assert lat["ID"]["H21000@p01"] == lat["ID"]["H21000@m01"] == INVALID
    with pytest.warns(RuntimeWarning, match="^The transfer line starts from betax"):
        boundary = lat.get_DA_area()
    assert np.all(np.isnan(boundary)) and lat["DA"] == lat["DA_SIGMA"] == INVALID
    lat.parse("CHROM,AIM_DQX=1.0,KNOB=SF;CHROM,AIM_DQY=1.0,KNOB=SD;")
    with pytest.raises(ValueError, match=r"^correctchrom: the line has no optics \(a transfer line without "
                                         r"positive start beta functions\)"):
        lat.correctchrom()
    # A candidate of such a line meets no constraint and has no result, whichever analysis it asks for.
    lat.parse("VAR,NAME=QF[0].k1,LOWER=0,UPPER=2;CONSTRAINT,EXPR:=END[0].betax-END[0].betax;"
              "OPTIMIZE,EXPR:=Qx;OPTIMIZE,EXPR:=DA;OPTIMIZE,EXPR:=off_DA;OPTIMIZE,EXPR:=RMSE_Qx;")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        cv, obj = lat(np.array([1.0]))
    assert list(cv) == [INVALID] and list(obj) == [INVALID] * 4


def test_transfer_line_given_its_start_beta_again_reads_its_own_optics():
    lat, _ = built({"betay": 4.0})
    reference = transfer_line({"betax": 8.0, "betay": 4.0})
    reference.calc()
    lat[0, "betax"] = 8.0
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        lat.calc()
    for name in ("Qx", "Qy", "emitx", "nature_chromx", "dQx", "H21000"):
        assert lat[name] == reference[name], name
    np.testing.assert_array_equal(column(lat, "betax"), column(reference, "betax"))


def test_a_candidate_that_gives_the_start_beta_is_evaluated():
    # A variable on the start optics: the candidates with a positive beta function are evaluated, the
    # others read 1e10, on every worker alike.
    lat, _ = built({"betax": 8.0})
    lat.parse("VAR,NAME=START[0].betay,LOWER=-1,UPPER=10;OPTIMIZE,EXPR:=Qy;")
    x = np.array([[4.0], [0.0], [-1.0], [4.0]])
    obj, cv = np.zeros((4, 1)), np.zeros((4, 0))
    lat.set_parallel(2)
    lat.evolution(x, obj, cv)
    reference = transfer_line({"betax": 8.0, "betay": 4.0})
    assert list(obj[:, 0]) == [reference["Qy"], INVALID, INVALID, reference["Qy"]]


def one_turn(lat, dp):
    """The closed orbit at position 0 and where one tracked turn takes it."""
    start = np.array([[lat[0, "CODx"], lat[0, "CODpx"], lat[0, "CODy"], lat[0, "CODpy"], 0.0, dp, 0.0]])
    return start[0, :4], lat.track(start)[0, :4]


def test_failed_search_leaves_no_orbit():
    lat = fodo(k2=20.0)
    assert lat.findclosedorbit(0.01) == 0
    start, after = one_turn(lat, 0.01)
    assert abs(start[0]) > 1e-3
    np.testing.assert_allclose(after, start, rtol=0, atol=1e-13)

    code = lat.findclosedorbit(0.5)
    assert code in (-1, -2, -3)
    for name in ("CODx", "CODpx", "CODy", "CODpy", "CODz", "CODdp", "R11", "R56"):
        values = column(lat, name)
        if name.startswith("R"):
            values = values[1:]  # position 0 is the line start: its matrix is the identity
        assert np.all(np.isnan(values)), name

    # A search that succeeds afterwards gives the whole orbit back.
    assert lat.findclosedorbit(0.01) == 0
    assert lat[0, "CODx"] == start[0]
    assert not np.any(np.isnan(column(lat, "CODx")))


def test_search_that_stalls_at_rounding_finds_the_orbit():
    # Newton's step on this ring stops shrinking near 1e-14 m, above the 1e-15 of a step that is
    # exactly converged, with the orbit closed to that level.
    qf, qd = Quadrupole("QF", l=0.3, k1=1.0, nslice=4), Quadrupole("QD", l=0.3, k1=-1.0)
    b = Dipole("B", l=1.5, angle=2 * math.pi / 32, k1=-0.05, e1=0.3, e2=0.2)
    sf, sd = Sextupole("SF", l=0.2, k2=3.0, nslice=4), Sextupole("SD", l=0.2, k2=-4.0, nslice=4)
    d = Drift("D", l=1.0)
    line = Line("RING", [qf, sf, d, b, d, qd, sd, d, b, d] * 16)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        lat = Corvane("RING", Status(dp0=0.005), line)
    assert lat.findclosedorbit(0.005) == 0
    start, after = one_turn(lat, 0.005)
    assert abs(start[0]) > 1e-3
    np.testing.assert_allclose(after, start, rtol=0, atol=1e-12)
    assert 0.0 < lat["Qx"] < INVALID
