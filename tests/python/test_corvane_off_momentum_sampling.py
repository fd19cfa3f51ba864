"""Off momentum (dp0 != 0) every optics result refers to one frame and one point: the optics sampled
along s meet the exit rows at every element exit and run on without a step across the boundaries; inside
a magnet they equal the exit rows of the same ring with that magnet split there (an independent
lattice); and the high-order chromaticity coefficients are all Taylor coefficients about dp0, as a
numpy fit of off-momentum tunes over a dense band around dp0 gives them."""
import math

import numpy as np
import pytest

from zolvex import Dipole, Drift, Line, Quadrupole, Sextupole, Status
from zolvex.core.corvane import Corvane
from zolvex.core.interface.constants import TWS_INDEX

COLUMNS = ["betax", "alphax", "betay", "alphay", "etax", "etapx", "nux", "nuy"]
#: Columns that run on continuously through an element boundary (alpha and eta' jump at bend faces).
CONTINUOUS = ["betax", "betay", "etax", "nux", "nuy"]
ANGLE = 2 * math.pi / 32
BEND = dict(l=1.0, k1=-0.05)
KQ, K2F, K2D = 2.0, 4.0, -6.0
#: Every ring here has its closed orbit and stable optics at the momenta used: no warning may come.
pytestmark = pytest.mark.filterwarnings("error::RuntimeWarning")
E1, E2 = 0.3, 0.2


def cell(split=None, reverse_second=False):
    """One cell QF SF D B D QD SD D B D: sliced quadrupole and sextupoles, gradient bends with unequal
    faces (the second one placed reversed with `reverse_second`). `split` = (name, fraction) cuts that
    magnet into two at the fraction of its length, keeping its map: the bend's faces stay at its own
    ends (edge angles are in units of the bending angle), the sextupole's integration steps stay."""
    qf = [Quadrupole("QF", l=0.3, k1=KQ, nslice=4)]
    sf = [Sextupole("SF", l=0.2, k2=K2F, nslice=4)]
    b = [Dipole("B", angle=ANGLE, e1=E1, e2=E2, nslice=4, **BEND)]
    if split:
        name, f = split
        if name == "QF":
            qf = [Quadrupole("QF1", l=0.3 * f, k1=KQ), Quadrupole("QF2", l=0.3 * (1 - f), k1=KQ)]
        elif name == "SF":  # f a multiple of 1/4: whole integration steps on either side
            n1 = round(4 * f)
            sf = [Sextupole("SF1", l=0.2 * f, k2=K2F, nslice=n1),
                  Sextupole("SF2", l=0.2 * (1 - f), k2=K2F, nslice=4 - n1)]
        elif name == "B":
            b = [Dipole("B1", angle=ANGLE * f, e1=E1 / f, e2=0.0, l=BEND["l"] * f, k1=BEND["k1"]),
                 Dipole("B2", angle=ANGLE * (1 - f), e1=0.0, e2=E2 / (1 - f), l=BEND["l"] * (1 - f),
                        k1=BEND["k1"])]
    d = Drift("D", l=0.5)
    qd, sd = Quadrupole("QD", l=0.3, k1=-KQ), Sextupole("SD", l=0.2, k2=K2D, nslice=4)
    second = [-e for e in reversed(b)] if reverse_second else b
    return qf + sf + [d] + b + [d, qd, sd, d] + second + [d]


def ring(dp0, split=None, **status):
    return Corvane("RING", Status(dp0=dp0, **status), Line("RING", cell(split) * 16))


def reversed_bend_ring(dp0, split=None):
    return Corvane("RING", Status(dp0=dp0), Line("RING", cell(split, reverse_second=True) * 16))


def column(lat, name):
    return np.asarray(lat[:, name][1])


def sampled(lat, s, key):
    return lat.optics(s, s, 0.01, key, at_s=True)


def scale(name, value):
    return 1.0 if name.startswith("nu") else max(abs(value), 1e-2)


@pytest.mark.parametrize("make", [ring, reversed_bend_ring])
@pytest.mark.parametrize("dp0", [0.005, -0.004])
def test_sampled_optics_meet_the_exit_rows_without_a_step(make, dp0):
    lat = make(dp0)
    s = column(lat, "s")
    rows = {name: column(lat, name) for name in COLUMNS}
    for k in range(1, len(s)):
        if s[k] - s[k - 1] < 1e-12:
            continue
        at_exit = lat.optics(s[k], s[k], 0.01, COLUMNS, at_s=True)
        for name, value in zip(COLUMNS, at_exit):
            assert abs(value - rows[name][k]) <= 1e-9 * scale(name, rows[name][k]), (k, name)
        if k + 1 < len(s) and s[k + 1] - s[k] > 1e-6:
            # Just inside the next element: within what the optics move over 1e-7 m.
            after = lat.optics(s[k] + 1e-7, s[k] + 1e-7, 0.01, CONTINUOUS, at_s=True)
            for name, value in zip(CONTINUOUS, after):
                assert abs(value - rows[name][k]) <= 1e-5 * scale(name, rows[name][k]), (k, name)


@pytest.mark.parametrize("name, fraction", [("QF", 0.37), ("SF", 0.25), ("SF", 0.75), ("B", 0.6)])
@pytest.mark.parametrize("make", [ring, reversed_bend_ring])
def test_optics_inside_a_magnet_equal_the_ring_split_there(make, name, fraction):
    dp0 = 0.005
    whole, split = make(dp0), make(dp0, (name, fraction))
    # The first cut of the split ring: the exit of the first piece, inside the magnet of the other.
    first_piece = split.elems_index[name + "1"][0]
    s_cut = split[first_piece, "s"]
    expected = [split[first_piece, c] for c in COLUMNS]
    got = sampled(whole, s_cut, COLUMNS)
    for c, g, e in zip(COLUMNS, got, expected):
        assert abs(g - e) <= 1e-9 * scale(c, e), (c, g, e)
    # The same closed orbit: the two rings are one map.
    assert whole["Qx"] == pytest.approx(split["Qx"], abs=1e-11)


def test_on_momentum_sampling_is_unchanged_by_the_frame():
    # At dp0 = 0 the optics inside elements come from the elements' own formulas, and the split ring
    # agrees with them just as well.
    whole, split = ring(0.0), ring(0.0, ("B", 0.6))
    first_piece = split.elems_index["B1"][0]
    got = sampled(whole, split[first_piece, "s"], COLUMNS)
    for c, g in zip(COLUMNS, got):
        e = split[first_piece, c]
        assert abs(g - e) <= 1e-9 * scale(c, e), c


def test_high_order_chromaticity_about_dp0():
    dp0, h = 0.01, 5e-4
    lat = ring(dp0, third_order_chrom=True)
    lat.highorderchromaticity(h)
    # Reference: the Taylor coefficients about dp0 of a polynomial fitted to 61 off-momentum tunes over
    # dp0 +- 0.003 (whole tunes from the phase advance along the line).
    span = 0.003
    dps, table = lat.compute_off_momentum_twiss([dp0 - span, dp0 + span], 2 * span / 60, True)
    for plane, col in (("x", TWS_INDEX["nux"]), ("y", TWS_INDEX["nuy"])):
        c = np.polynomial.polynomial.polyfit((dps - dp0) / span, table[:, col], 8)
        taylor = [c[k] / span ** k for k in range(5)]
        # The differences of step h carry their truncation (dQ + c3 h^2, d2Q + c4 h^2, ...).
        assert lat[f"dQ{plane}"] == pytest.approx(taylor[1], rel=1e-5)
        assert lat[f"d2Q{plane}"] == pytest.approx(taylor[2], rel=1e-5)
        assert lat[f"d3Q{plane}"] == pytest.approx(taylor[3], rel=1e-4)
        assert lat[f"d4Q{plane}"] == pytest.approx(taylor[4], rel=1e-2)
        # Not the coefficient of delta^3 in the absolute delta, which adds -4 dp0 c4 (about 10 % here).
        absolute = taylor[3] - 4 * dp0 * taylor[4]
        assert lat[f"d3Q{plane}"] != pytest.approx(absolute, rel=1e-2)
