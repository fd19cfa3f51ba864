"""Driving terms of sliced magnets: a magnet of nslice slices gives the driving terms of the same magnet
cut into nslice separate elements, in all three engines and with the default status (one optics row
per element for display), so the engines never read slice rows that were not computed."""
import math

import numpy as np
import pytest

from zolvex import Corvane, Dipole, Drift, Line, Quadrupole, Sextupole, Status
from zolvex.core.interface.constants import GLB_INDEX

#: Every driving-term and tune-shift result the engines write.
RESULTS = [name for name, index in sorted(GLB_INDEX.items(), key=lambda kv: kv[1])
           if GLB_INDEX["H10010"] <= index <= GLB_INDEX["H00400"]]

NSLICE = {"QF": 4, "QD": 3, "SF": 2, "SD": 4, "B": 3}


def scale(values):
    """The largest computed result (1e12 marks a result the engine does not give), for an absolute
    tolerance at the rounding of the largest term."""
    values = np.abs(values)
    return np.max(values[values < 1e6])


def magnet(name, pieces):
    """The magnet `name` as one element of NSLICE[name] slices (pieces = 1) or as `pieces` elements."""
    n = NSLICE[name]
    nslice = n if pieces == 1 else 1
    if name in ("QF", "QD"):
        l, k1 = 0.4, (1.0 if name == "QF" else -1.0)
        return [Quadrupole(f"{name}{i}", l=l / pieces, k1=k1, nslice=nslice) for i in range(pieces)]
    if name in ("SF", "SD"):
        l, k2 = 0.2, (15.0 if name == "SF" else -25.0)
        return [Sextupole(f"{name}{i}", l=l / pieces, k2=k2, nslice=nslice) for i in range(pieces)]
    # A gradient bend with edges: the pieces share the angle, the first carries the entrance face and
    # the last the exit face (edge angles are given in units of the element's own angle).
    l, angle, k1, e1, e2 = 1.5, 2 * math.pi / 24, -0.05, 0.3, 0.2
    return [Dipole(f"B{i}", l=l / pieces, angle=angle / pieces, k1=k1, nslice=nslice,
                   e1=e1 * pieces if i == 0 else 0.0, e2=e2 * pieces if i == pieces - 1 else 0.0)
            for i in range(pieces)]


def lattice(split, engine):
    parts = {name: magnet(name, NSLICE[name] if split else 1) for name in NSLICE}
    d1, d2 = Drift("D1", l=0.4), Drift("D2", l=0.25)
    cell = (parts["QF"] + [d2] + parts["SF"] + [d2] + parts["B"] + [d1] + parts["QD"] + [d2] + parts["SD"]
            + [d2] + parts["B"] + [d1])
    stat = Status(energy=3e9)
    start = {}
    if engine == "fast":
        stat["fast_2nd_order_RDTs"] = True
    elif engine == "transfer line":
        stat["period"] = False
        start = dict(betax=6.0, alphax=-0.6, betay=8.0, alphay=0.9, etax=0.3, etapx=0.02)
    return Corvane("RING", stat, Line("RING", cell * 12), **start)


@pytest.mark.parametrize("engine", ["periodic", "fast", "transfer line"])
def test_a_sliced_magnet_equals_the_magnet_cut_into_elements(engine):
    sliced, split = lattice(False, engine), lattice(True, engine)
    assert sliced.stat["slice"] is False
    a, b = np.array(sliced[RESULTS]), np.array(split[RESULTS])
    np.testing.assert_allclose(a, b, rtol=1e-9, atol=1e-12 * scale(b),
                               err_msg=f"{engine}: " + ", ".join(
                                   f"{n} {x:.6g} vs {y:.6g}" for n, x, y in zip(RESULTS, a, b)
                                   if not np.isclose(x, y, rtol=1e-9)))
    # Computed (1e12 marks a result this engine does not give), and not zero: the comparison is not
    # between markers or zeros.
    assert np.all((np.abs(a) < 1e6) | (a == 1e12))
    assert min(abs(sliced["H21000"]), abs(sliced["H10110"]), abs(sliced["H20001"])) > 1e-2


#: The first-order results, which every engine gives for any nperiods.
FIRST_ORDER = [name for name in RESULTS if GLB_INDEX[name] <= GLB_INDEX["H10002"]]

START_OPTICS = ("betax", "alphax", "betay", "alphay", "etax", "etapx")


def cell_elements():
    """One cell of the ring above, magnets in several slices; it begins with the quadrupole QF."""
    qf, qd = Quadrupole("QF", l=0.4, k1=1.0, nslice=4), Quadrupole("QD", l=0.4, k1=-1.0, nslice=3)
    sf, sd = Sextupole("SF", l=0.2, k2=15.0, nslice=2), Sextupole("SD", l=0.2, k2=-25.0, nslice=4)
    b = Dipole("B", l=1.5, angle=2 * math.pi / 24, k1=-0.05, nslice=3, e1=0.3, e2=0.2)
    d1, d2 = Drift("D1", l=0.4), Drift("D2", l=0.25)
    return [qf, d2, sf, d2, b, d1, qd, d2, sd, d2, b, d1]


def engine_lattice(cell, engine, nperiods=1, dp0=0.0, **start):
    stat = Status(energy=3e9, nperiods=nperiods, dp0=dp0)
    if engine == "fast":
        stat["fast_2nd_order_RDTs"] = True
    elif engine == "transfer line":
        stat["period"] = False
    if nperiods != 1 and engine != "fast":
        stat["leaderordertermonly"] = True  # the pair sums need one period
    return Corvane("RING", stat, Line("RING", cell), **start)


def periodic_start(cell):
    """The periodic optics at the start of the cell, the start of a transfer line of such cells."""
    ring = Corvane("RING", Status(energy=3e9), Line("RING", cell))
    return {name: ring[0, name] for name in START_OPTICS}


def differences(a, b, names):
    return ", ".join(f"{n} {x:.12g} vs {y:.12g}" for n, x, y in zip(names, a, b))


@pytest.mark.parametrize("engine", ["periodic", "fast", "transfer line"])
@pytest.mark.parametrize("front", ["thin sextupole added", "quadrupole in place of a drift"])
def test_a_zero_strength_magnet_in_front_changes_nothing(engine, front):
    # The first magnet of the line takes its entrance optics from the START row, as it does from the
    # exit of any element before it: an empty magnet ahead of it is not seen.
    cell = cell_elements()
    lead, plain = {
        "thin sextupole added": ([Sextupole("S0", l=0.0, k2=0.0)], []),
        "quadrupole in place of a drift": ([Quadrupole("Q0", l=0.3, k1=0.0, nslice=2)], [Drift("D0", l=0.3)]),
    }[front]
    start = periodic_start(plain + cell) if engine == "transfer line" else {}
    a = np.array(engine_lattice(plain + cell, engine, **start)[RESULTS])
    b = np.array(engine_lattice(lead + cell, engine, **start)[RESULTS])
    np.testing.assert_allclose(b, a, rtol=1e-12, atol=1e-12 * scale(a),
                               err_msg=f"{engine}, {front}: " + differences(b, a, RESULTS))
    assert min(abs(a[RESULTS.index(n)]) for n in ("H21000", "H20001", "H11001")) > 1e-2


@pytest.mark.parametrize("engine", ["periodic", "fast", "transfer line"])
def test_a_ring_of_cells_equals_the_cell_with_nperiods(engine):
    cell, n = cell_elements(), 12
    start = periodic_start(cell) if engine == "transfer line" else {}
    one = engine_lattice(cell, engine, nperiods=n, **start)
    ring = engine_lattice(cell * n, engine, **start)
    # The fast engine gives the second order of the ring of N periods as well.
    names = RESULTS if engine == "fast" else FIRST_ORDER
    a, b = np.array(one[names]), np.array(ring[names])
    # The N cells have optics of their own (from their own one-turn matrix, or carried through N cells),
    # equal to those of the cell to rounding.
    np.testing.assert_allclose(a, b, rtol=1e-8, atol=1e-10 * scale(b),
                               err_msg=f"{engine}: " + differences(a, b, names))
    assert min(abs(ring[n_]) for n_ in ("H21000", "H20001", "H11001")) > 1e-2


def chromatic_line(engine, nslice, dp0=0.0):
    """Quadrupoles, sextupoles and (in the rings) gradient bends without faces, each magnet in `nslice`
    slices; the transfer line has no bend and starts with dispersion."""
    qf, qd = Quadrupole("QF", l=0.4, k1=1.2, nslice=nslice), Quadrupole("QD", l=0.4, k1=-1.2, nslice=nslice)
    sf, sd = Sextupole("SF", l=0.3, k2=40.0, nslice=nslice), Sextupole("SD", l=0.3, k2=-55.0, nslice=nslice)
    d1, d2 = Drift("D1", l=0.4), Drift("D2", l=0.2)
    if engine == "transfer line":
        cell = [qf, d2, sf, d1, qd, d2, sd, d1, qf, d1, sd, d2, qd]
        start = dict(betax=12.0, alphax=-1.1, betay=4.0, alphay=0.7, etax=0.4, etapx=-0.03)
    else:
        b = Dipole("B", l=1.4, angle=2 * math.pi / 20, k1=-0.1, nslice=nslice)
        cell = [qf, d2, sf, d2, b, d1, qd, d2, sd, d2, b, d1]
        start = {}
    return engine_lattice(cell, engine, dp0=dp0, **start)


@pytest.mark.parametrize("dp0", [0.0, 0.004, -0.008])
@pytest.mark.parametrize("nslice", [1, 4])
@pytest.mark.parametrize("engine", ["periodic", "fast", "transfer line"])
def test_chromatic_terms_are_the_chromaticity_of_the_magnets(engine, nslice, dp0):
    # H11001 and H00111 are the linear chromaticities of the quadrupole and sextupole gradients (and of
    # the gradient of the bends), -(1/4 pi) int (k1 - k2 eta) beta: the chromaticity that the optics
    # sum where nothing else adds to it. In the rings the bends' curvature adds to the horizontal
    # chromaticity, so only the vertical one is compared there. Off momentum both are the local
    # dQ/ddelta along the closed orbit, and the drifts' kinematic share (their exact maps along the
    # orbit's slopes, 1e-5 of the sum here) is in both.
    lat = chromatic_line(engine, nslice, dp0)
    tolerance = 1e-12 if dp0 == 0.0 else 1e-9
    assert lat["H00111"] == pytest.approx(lat["END", "chromy"], rel=tolerance)
    if engine == "transfer line":
        assert lat["H11001"] == pytest.approx(lat["END", "chromx"], rel=tolerance)
    assert min(abs(lat["H11001"]), abs(lat["H00111"]), lat["H20001"], lat["H10002"]) > 1e-3
