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
    np.testing.assert_allclose(a, b, rtol=1e-9, atol=1e-12 * np.max(np.abs(b)),
                               err_msg=f"{engine}: " + ", ".join(
                                   f"{n} {x:.6g} vs {y:.6g}" for n, x, y in zip(RESULTS, a, b)
                                   if not np.isclose(x, y, rtol=1e-9)))
    # Computed (1e12 marks a result this engine does not give), and not zero: the comparison is not
    # between markers or zeros.
    assert np.all((np.abs(a) < 1e6) | (a == 1e12))
    assert min(abs(sliced["H21000"]), abs(sliced["H10110"]), abs(sliced["H20001"])) > 1e-2
