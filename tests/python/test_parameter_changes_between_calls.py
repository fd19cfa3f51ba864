"""A parameter changed between calls takes effect in every analysis that follows, with or without a calc()
in between: the elements keep values derived from their parameters (the tangents of a bend's edge angles,
the principal trajectories of a body at the momentum of the optics) from one call to the next, and a kept
value that belongs to the old parameters must never be used. Each case is checked against a fresh
lattice built with the new value, which has never seen the old one, bit for bit."""
import math

import numpy as np
import pytest

from zolvex import Dipole, Drift, Line, Quadrupole, Status
from zolvex.core.corvane import Corvane

#: The elements and their parameters: a gradient bend with both faces rotated, so that its edge kicks,
#: its body functions and its radiation integrals all depend on the parameters.
ELEMENTS = {
    "QF": ("Quadrupole", {"l": 0.5, "k1": 0.4}),
    "QD": ("Quadrupole", {"l": 0.5, "k1": -0.4}),
    "D": ("Drift", {"l": 1.0}),
    "B": ("Dipole", {"l": 1.0, "angle": 2.0 * math.pi / 16.0, "k1": -0.05, "e1": 0.2, "e2": 0.1}),
}
CLASSES = {"Quadrupole": Quadrupole, "Drift": Drift, "Dipole": Dipole}
RING_CELL = ["QF", "D", "B", "D", "QD", "D", "B", "D"]
#: A transfer line that starts with the bend, so that the optics inside its first placement depend on
#: the fixed start optics and the bend's parameters only.
LINE = ["B", "D", "QF", "D", "B", "D", "QD"]
START = {"betax": 8.0, "alphax": -0.4, "betay": 4.0, "alphay": 0.3, "etax": 0.05, "etapx": 0.01}

#: name -> (element parameters changed, status fields changed).
CHANGES = {
    "bend entrance face": ({"B": {"e1": 0.35}}, {}),
    "bend exit face": ({"B": {"e2": -0.25}}, {}),
    "bend gradient": ({"B": {"k1": -0.12}}, {}),
    "bend angle": ({"B": {"angle": 0.3}}, {}),
    "bend length": ({"B": {"l": 1.3}}, {}),
    "quadrupole gradient": ({"QF": {"k1": 0.47}}, {}),
    "momentum deviation": ({}, {"dp0": 2e-3}),
}
RESULTS = ["Qx", "Qy", "emitx", "U0", "RI4", "RI5", "nature_chromx", "nature_chromy"]
BEAM = np.hstack([np.full((6, 4), 2e-4), np.zeros((6, 3))])


def build(ring=True, params=None, status=None):
    params = params or {}
    elems = {name: CLASSES[kind](name, **{**values, **params.get(name, {})})
             for name, (kind, values) in ELEMENTS.items()}
    names = RING_CELL * 8 if ring else LINE
    stat = Status(period=ring, **(status or {}))
    start = {} if ring else START
    return Corvane("RING" if ring else "TL", stat, Line("L", [elems[n] for n in names]), **start)


def change(lat, params, status):
    for name, values in params.items():
        for key, value in values.items():
            lat[name, key] = value
    for key, value in status.items():
        lat[key] = value


def used(lat):
    """Runs every analysis once, so that the lattice keeps whatever it derives from the parameters."""
    lat.calc()
    lat.track(BEAM, nturn1=3)
    lat.optics(0.0, 2.0, 0.1, at_s=True)


def whole_ring(lat):
    lat.calc()
    return np.concatenate([lat.optics().ravel(), [lat[r] for r in RESULTS]])


#: The stretch of the first placement of each element of the line, and the optics columns its own
#: optics write (the other columns of a sample carry whole-line values of the last calc).
INSIDE = {"B": (0.0, 1.0), "QF": (2.0, 2.5)}
OWN_COLUMNS = ["betax", "alphax", "gammax", "betay", "alphay", "gammay", "etax", "etapx", "nux", "nuy",
               "dchromx", "dchromy"]


def inside(name):
    def run(lat):
        # No calc: the samples inside the first placement follow from the optics at its entrance, which
        # the elements before it, unchanged, leave as the last calc found them.
        return lat.optics(*INSIDE[name], 0.05, key=OWN_COLUMNS, at_s=True)
    return run


def tracked(lat):
    return lat.track(BEAM, nturn1=40)


def evolution(workers):
    def run(lat, params):
        (name, values), = params.items()
        (key, value), = values.items()
        lat.parse(f"VAR,NAME={name}[0].{key},LOWER=-10,UPPER=10,STEP=1e-3;"
                  + "CONSTRAINT,EXPR:=DIM(Qx,100);" + "".join(f"OPTIMIZE,EXPR:={r};" for r in RESULTS))
        lat.set_parallel(workers)
        # The first candidate keeps the old value, the second writes the new one into the copies the
        # first left behind.
        variables = np.array([[ELEMENTS[name][1][key]], [value]])
        objectives = np.zeros((2, len(lat["OPTIMIZE"])))
        lat.evolution(variables, objectives, np.zeros((2, len(lat["CONSTRAINT"]))))
        return objectives[1]
    return run


#: path -> (ring or line, the analysis after the change, whether it gets the change itself).
PATHS = {
    "calc": (True, whole_ring),
    "optics inside the bend": (False, inside("B")),
    "optics inside the quadrupole": (False, inside("QF")),
    "tracking": (True, tracked),
    "evolution, one worker": (True, evolution(1)),
    "evolution, two workers": (True, evolution(2)),
}


def reference(path, params, status):
    ring, run = PATHS[path]
    fresh = build(ring, params, status)
    if path.startswith("evolution"):
        fresh.calc()
        return np.array([fresh[r] for r in RESULTS])
    if path != "calc":
        fresh.calc()
    return run(fresh)


CASES = [
    (c, p) for c in CHANGES for p in PATHS
    # The sample positions along the line are those of the last calc, so a length needs a calc first,
    # and so does a momentum deviation (the samples follow the orbit of the last calc); each element's
    # samples see its own changes; a particle's momentum deviation is its own; an evolution candidate
    # writes element parameters only.
    if not (p == "optics inside the bend" and (c == "bend length" or c.startswith("quadrupole")))
    and not (p == "optics inside the quadrupole" and c.startswith("bend"))
    and not (p.startswith("optics") and CHANGES[c][1])
    and not (p == "tracking" and CHANGES[c][1])
    and not (p.startswith("evolution") and CHANGES[c][1])
]


@pytest.mark.parametrize("case, path", CASES)
def test_a_change_between_calls_takes_effect(case, path):
    params, status = CHANGES[case]
    ring, run = PATHS[path]
    lat = build(ring)
    used(lat)
    if path.startswith("evolution"):
        got = run(lat, params)
    else:
        change(lat, params, status)
        got = run(lat)
    expected = reference(path, params, status)
    np.testing.assert_array_equal(got, expected)
    # The change moves the result: a case that could not tell a stale value from a fresh one fails here.
    unchanged = reference(path, {}, {})
    assert not np.array_equal(expected, unchanged)
