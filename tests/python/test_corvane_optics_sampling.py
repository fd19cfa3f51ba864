"""Optics sampling along s (Corvane.optics): the sample points against an independent numpy version of
the piecewise sampling, hand-counted pieces for the rounding rule, the result shapes, the argument
messages and their order, and the optics inside a quadrupole against the closed-form transport."""
import math
import time

import numpy as np
import pytest

from zolvex import Drift, Line, Marker, Quadrupole, Status
from zolvex.core.corvane import Corvane
from zolvex.core.interface.constants import TWS_INDEX

# Positions: 0 START, 1 D1 (s = 1.25), 2 D2 (3.0), 3 M (3.0), 4 D3 (3.25), 5 Q (3.75), 6 D4 (4.75),
# 7 END (4.75). The native length N is 7.
N = 7
S_EXIT = [0.0, 1.25, 3.0, 3.0, 3.25, 3.75, 4.75, 4.75]
K1 = 1.2
START = {"betax": 10.0, "alphax": -0.5, "betay": 5.0, "alphay": 0.3, "etax": 0.1, "etapx": 0.01}


@pytest.fixture(scope="module")
def lat():
    elems = [Drift("D1", l=1.25), Drift("D2", l=1.75), Marker("M"), Drift("D3", l=0.25),
             Quadrupole("Q", l=0.5, k1=K1), Drift("D4", l=1.0)]
    lattice = Corvane("TL", Status(period=False), Line("TL", elems), **START)
    assert lattice[:, "s"][1].tolist() == S_EXIT
    return lattice


def reference_points(start_s, stop_s, step):
    """The sample points: pieces cut at the element exits, numpy.linspace inside each piece."""
    def first_at(s):
        return next((k for k, sk in enumerate(S_EXIT) if sk >= s), N)

    i0, i1 = first_at(start_s), first_at(stop_s)
    if start_s < stop_s:
        ends = [S_EXIT[i] if i < i1 else stop_s for i in range(i0, i1 + 1)]
    else:
        ends = [S_EXIT[i - 1] if i > i1 else stop_s for i in range(i0, i1 - 1, -1)]
    points, p = [], start_s
    for e in ends:
        n = round(abs((e - p) / step)) + 1
        points.extend(np.linspace(p, e, n)[1:] if n > 1 else [p])
        p = e
    return np.array(points)


def coords(lat, *args, **kwargs):
    """The path positions of the samples, read from the optics column `coord`."""
    return np.atleast_1d(lat.optics(*args, key="coord", **kwargs))


@pytest.mark.parametrize("args, kwargs, start_s, stop_s, step", [
    ((), {}, 0.0, 4.75, 0.01),                        # the whole line
    ((5, 2, -0.01), {}, 3.75, 3.0, -0.01),           # backwards
    ((5, -N - 1, -0.01), {}, 3.75, 0.0, -0.01),      # backwards down to s = 0 inclusive
    ((-7, -2, 0.013), {}, 1.25, 4.75, 0.013),        # negative indices count from the end
    ((0.3, 4.0, 0.07), {"at_s": True}, 0.3, 4.0, 0.07),
    ((4.5, 0.2, -0.03), {"at_s": True}, 4.5, 0.2, -0.03),
])
def test_sample_points(lat, args, kwargs, start_s, stop_s, step):
    np.testing.assert_allclose(coords(lat, *args, **kwargs), reference_points(start_s, stop_s, step),
                               rtol=0, atol=1e-12)


def test_whole_line_includes_every_exit(lat):
    points = coords(lat)
    assert points[0] == 0.0 and points[-1] == 4.75
    assert set(S_EXIT) <= {round(p, 12) for p in points}
    gaps = np.diff(points)
    assert gaps.min() >= 0.0 and gaps.max() <= 0.01 + 1e-12


def test_rounding_of_the_piece_counts(lat):
    # step 0.5: START gives its point 0; D1 (1.25 m): round(2.5) = 2, spacing 0.625; D2 (1.75 m):
    # round(3.5) = 4, spacing 0.4375; the marker M repeats 3.0; D3 (0.25 m): round(0.5) = 0, its near
    # end 3.0 once more; Q (0.5 m): one step; D4 (1.0 m): two steps.
    expected = [0.0, 0.625, 1.25, 1.6875, 2.125, 2.5625, 3.0, 3.0, 3.0, 3.75, 4.25, 4.75]
    np.testing.assert_allclose(coords(lat, step=0.5), expected, rtol=0, atol=1e-12)
    # A start inside an element is not sampled: the first point lies one sub-step after it.
    np.testing.assert_allclose(coords(lat, 0.3, 1.25, 0.5, at_s=True), [0.775, 1.25], rtol=0, atol=1e-12)
    # A start on an element exit is.
    assert coords(lat, 1.25, 2.0, 0.5, at_s=True)[0] == 1.25


def test_false_stop_means_the_end(lat):
    whole = lat.optics(2)
    assert whole.shape[0] > 1
    for stop in (0, None, False, -1):
        np.testing.assert_array_equal(lat.optics(2, stop), whole)
    np.testing.assert_array_equal(lat.optics(True), lat.optics(1))  # a bool counts as an int


def test_false_stop_means_the_end_in_s_mode(lat):
    whole = lat.optics(1.0, 4.75, at_s=True)
    assert whole.shape[0] > 1
    for stop in (0, 0.0, None):
        np.testing.assert_array_equal(lat.optics(1.0, stop, at_s=True), whole)


def test_result_shapes(lat):
    full = lat.optics()
    assert full.shape == (len(reference_points(0.0, 4.75, 0.01)), 44) and full.dtype == np.float64
    for single in (lat.optics(-1), lat.optics(N, 0)):
        assert single.shape == (44,)
    value = lat.optics(-1, key="betax")
    assert type(value) is float and value == pytest.approx(lat[6, "betax"], rel=1e-14)
    assert lat.optics(key="betax").shape == (full.shape[0],)
    assert lat.optics(-1, key=["betax", "betay"]).shape == (2,)
    np.testing.assert_array_equal(lat.optics(key="ALL"), full)
    both = lat.optics(key=["betay", "betax"])
    np.testing.assert_array_equal(both, full[:, [TWS_INDEX["betay"], TWS_INDEX["betax"]]])


DIRECTION = "Start point and stop point should coincident with step, while is start={}, stop={}, step={}!"


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"start": N + 1}, IndexError, "Start point 8 is out of range!"),
    ({"start": -N - 2}, IndexError, "Start point -9 is out of range!"),
    ({"stop": N + 1}, IndexError, "Stop point 8 is out of range!"),
    ({"stop": -N - 2}, IndexError, "Stop point -9 is out of range!"),
    ({"start": -0.5, "at_s": True}, IndexError, "Start point -0.5 is out of range!"),
    ({"stop": 4.76, "at_s": True}, IndexError, "Stop point 4.76 is out of range!"),
    ({"step": 5e-05}, IndexError, "Step point 5e-05 is smaller than 1e-4!"),
    ({"step": -5e-05}, IndexError, "Step point -5e-05 is smaller than 1e-4!"),
    ({"start": 1.0}, ValueError, "Start point should be int type when at_s is False, while 1.0 is input!"),
    ({"stop": 2.0}, ValueError, "Stop point should be int type, while 2.0 is input!"),
    ({"start": 5, "stop": 2}, ValueError, DIRECTION.format(5, 2, 0.01)),
    ({"start": 2, "stop": 5, "step": -0.01}, ValueError, DIRECTION.format(2, 5, -0.01)),
    ({"start": 5, "step": -0.01}, ValueError, DIRECTION.format(5, None, -0.01)),
    ({"start": 4.0, "stop": 1.0, "at_s": True}, ValueError, DIRECTION.format(4.0, 1.0, 0.01)),
    # The order of the checks: range, step, int type, direction, then the key.
    ({"start": 1.0, "stop": 100}, IndexError, "Stop point 100 is out of range!"),
    ({"start": 1.0, "step": 1e-5}, IndexError, "Step point 1e-05 is smaller than 1e-4!"),
    ({"start": 5, "stop": 2, "key": "foo"}, ValueError, DIRECTION.format(5, 2, 0.01)),
    # Keys.
    ({"key": "foo"}, TypeError, "Unknown parameter foo for the 2-nd argument!"),
    ({"key": []}, ValueError, "Empty list is not expected for the 2-nd argument!"),
    ({"key": ["betax", "betax"]}, ValueError, "Repeated twiss word in the second argument!"),
    ({"key": ["betax", "foo", "foo"]}, ValueError, "Repeated twiss word in the second argument!"),
    ({"key": ["betax", "foo"]}, ValueError, "Unexpected parameter word in 2-nd argument!"),
    ({"key": ("betax",)}, TypeError, "Unknown ('betax',) for the key argument!"),
    ({"key": 3}, TypeError, "Unknown 3 for the key argument!"),
    # Python's own errors of the comparisons and of the rounding.
    ({"start": "a"}, TypeError, None),
    ({"step": None}, TypeError, None),
    ({"start": float("nan"), "at_s": True}, ValueError, "cannot convert float NaN to integer"),
])
def test_argument_errors(lat, kwargs, exc, message):
    with pytest.raises(exc) as info:
        lat.optics(**kwargs)
    if message is not None:
        assert str(info.value) == message


def test_accepted_limits(lat):
    assert coords(lat, 0, 1, 1e-4).shape == (12500 + 1,)     # step 1e-4 itself is accepted
    np.testing.assert_array_equal(coords(lat, -N - 1), coords(lat))  # -N-1 is position 0
    assert coords(lat, 4.75, at_s=True).tolist() == [4.75]
    with pytest.raises(TypeError):
        lat.optics(0, None, 0.01, None, False)  # at_s is keyword-only


def _transport(kk, length):
    """2x2 matrix of a quadrupole piece of strength kk (> 0 focusing) and `length`."""
    if kk > 0:
        w = math.sqrt(kk)
        return np.array([[math.cos(w * length), math.sin(w * length) / w],
                         [-w * math.sin(w * length), math.cos(w * length)]])
    w = math.sqrt(-kk)
    return np.array([[math.cosh(w * length), math.sinh(w * length) / w],
                     [w * math.sinh(w * length), math.cosh(w * length)]])


def _twiss(m, beta, alpha):
    gamma = (1 + alpha * alpha) / beta
    b = m[0, 0] ** 2 * beta - 2 * m[0, 0] * m[0, 1] * alpha + m[0, 1] ** 2 * gamma
    a = (-m[0, 0] * m[1, 0] * beta + (m[0, 0] * m[1, 1] + m[0, 1] * m[1, 0]) * alpha
         - m[0, 1] * m[1, 1] * gamma)
    return b, a


def test_optics_in_the_middle_of_a_quadrupole(lat):
    # The entrance row of Q is the exit row of D3 (position 4); half of Q is 0.25 m.
    entrance = {k: lat[4, k] for k in ("betax", "alphax", "betay", "alphay", "etax", "etapx")}
    mx, my = _transport(K1, 0.25), _transport(-K1, 0.25)
    bx, ax = _twiss(mx, entrance["betax"], entrance["alphax"])
    by, ay = _twiss(my, entrance["betay"], entrance["alphay"])
    eta = mx @ np.array([entrance["etax"], entrance["etapx"]])
    row = lat.optics(3.5, 3.5, at_s=True)
    got = [row[TWS_INDEX[k]] for k in ("betax", "alphax", "betay", "alphay", "etax", "etapx")]
    np.testing.assert_allclose(got, [bx, ax, by, ay, eta[0], eta[1]], rtol=1e-12, atol=1e-14)
    # At the exit the sample reproduces the exit row.
    assert lat.optics(5, 5, key="betax") == pytest.approx(lat[5, "betax"], rel=1e-14)


SAMPLE_LIMIT = ("Step point {} gives about {} sample points from s={} to s={}, more than the 10000000 one call "
                "may take: sample a shorter stretch or with a larger step!")


def drifts(*lengths):
    line = Line("L", [Drift(f"D{i}", l=length) for i, length in enumerate(lengths)])
    return Corvane("L", Status(period=False), line, betax=1.0, betay=1.0)


@pytest.mark.parametrize("lengths, args, kwargs, message", [
    # A 1e9 m drift at the default step: the samples grew until MemoryError.
    ((1e9,), (), {}, SAMPLE_LIMIT.format(0.01, 100000000002, 0.0, 1000000000.0)),
    # One point more than the limit: the START marker's and 10 000 000 in the drift.
    ((1e9,), (0, None, 100.0), {}, SAMPLE_LIMIT.format(100.0, 10000002, 0.0, 1000000000.0)),
    ((1e9,), (1, -3, -100.0), {}, SAMPLE_LIMIT.format(-100.0, 10000002, 1000000000.0, 0.0)),
    ((1e9,), (2.5e8, 7.5e8, 0.05), {"at_s": True}, SAMPLE_LIMIT.format(0.05, 10000000001, 250000000.0, 750000000.0)),
    # Counts that no integer type holds.
    ((1e300, 1e300), (), {}, SAMPLE_LIMIT.format(0.01, "2e+302", 0.0, 2e300)),
])
def test_more_samples_than_the_limit_are_refused_before_any_is_taken(lengths, args, kwargs, message):
    lattice = drifts(*lengths)
    start = time.perf_counter()
    with pytest.raises(ValueError) as info:
        lattice.optics(*args, **kwargs)
    assert str(info.value) == message
    assert time.perf_counter() - start < 0.1


def test_a_long_drift_is_sampled_at_a_coarser_step():
    points = coords(drifts(1e9), 0, None, 1e4)
    np.testing.assert_allclose(points, np.concatenate([[0.0], np.linspace(0.0, 1e9, 100001)[1:]]), rtol=1e-15)
