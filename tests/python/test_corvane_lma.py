"""Local momentum acceptance (Corvane.LMA) on weak-focusing rings, whose off-momentum motion has a
closed form, against a scan done with Corvane.track, and its argument refusals."""
import math
import warnings

import numpy as np
import pytest

from zolvex import Corvane, Dipole, Drift, Line, Status

#: Field index of the combined-function bends: k1 = -n h^2 focuses both planes, Qx = sqrt(1 - n),
#: Qy = sqrt(n).
FIELD_INDEX = 0.5
BENDS = 16
STEP = 0.001


def weak_focusing_ring(rho, straight=None):
    """A ring of 16 combined-function bends of radius `rho`; with `straight` (m), two drifts of that
    length split it into two arcs (a racetrack, whose dispersion invariant varies along the arcs)."""
    angle = 2.0 * math.pi / BENDS
    h = 1.0 / rho
    bend = Dipole("B", l=rho * angle, angle=angle, k1=-FIELD_INDEX * h * h)
    elems = [bend] * BENDS
    if straight is not None:
        drift = Drift("D", l=straight)
        half = BENDS // 2
        elems = [bend] * half + [drift] + [bend] * half + [drift]
    return Corvane("R", Status(energy=3e9), Line("R", elems))


def threshold_ring(dp_lost):
    """A uniform ring whose particles of |dp| above `dp_lost` are lost on the 1 m default aperture.

    The dispersion is eta = rho / (1 - n) everywhere; a particle that starts on the design orbit with
    momentum deviation dp oscillates about the off-momentum orbit eta dp and reaches x = 2 eta dp, which
    meets the 1 m aperture for |dp| > (1 - n) / (2 rho)."""
    return weak_focusing_ring((1.0 - FIELD_INDEX) / (2.0 * dp_lost))


def scan_with_track(lat, position, nturns):
    """(lower, upper) limits found with Corvane.track: each side stops at its first lost deviation."""
    limits = []
    for sign, y0 in ((-1, 0.0), (1, 1e-8)):
        limit = 0.0
        for i in range(1, 20):
            beam = np.zeros((1, 7))
            beam[0, 2] = y0
            beam[0, 5] = sign * i * STEP
            row = lat.track(beam, start_pos=position, end_pos=position, nturn0=1, nturn1=nturns)[0]
            if row[6] != 0.0:
                break
            limit = sign * i * STEP
        limits.append(limit)
    return limits


@pytest.fixture(scope="module")
def racetrack():
    return weak_focusing_ring(0.25 / 0.006, straight=30.0)


# Thresholds in the middle between two steps, so that the result does not hang on rounding.
@pytest.mark.parametrize("dp_lost, expected", [
    (0.0035, (-3 * STEP, 3 * STEP)),    # 0.001 ... 0.003 survive, 0.004 is lost
    (0.0007, (0.0, 0.0)),               # even +-0.001 is lost
    (0.03, (-19 * STEP, 19 * STEP)),    # every step survives
])
def test_limits_on_uniform_rings(dp_lost, expected):
    lat = threshold_ring(dp_lost)
    assert lat[0, "etax"] == pytest.approx((1.0 - FIELD_INDEX) / (2.0 * dp_lost) / (1.0 - FIELD_INDEX))
    result = lat.LMA([3, 11])
    assert result.shape == (2, 2) and result.dtype == np.float64
    # The limits are i x 0.001 as doubles: 3 * 0.001 is not the literal 0.003.
    assert [tuple(row) for row in result] == [expected, expected]


def side_text(lower, upper):
    end = 19 * STEP
    return {(True, True): "both sides", (True, False): "negative side", (False, True): "positive side"}.get(
        (lower == -end, upper == end))


@pytest.mark.parametrize("dp_lost, centre", [(0.0035, 0.0), (0.03, 0.0), (0.03, 0.5)])
def test_sides_at_the_end_of_the_search_are_named_in_one_warning(dp_lost, centre):
    # With the aperture centred at x = 0.5 m the negative side is lost near -0.015, the positive side
    # survives every step; the sides that the scan with track finds at +-0.019 are named.
    lat = threshold_ring(dp_lost)
    lat[:, "Dx"] = centre
    positions = [11, 3, 3, 7]
    named = []
    for p in sorted(set(positions)):
        side = side_text(*scan_with_track(lat, p, 1000))
        if side:
            named.append(f"{p} ({side})")
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        result = lat.LMA(positions)
    assert [tuple(row) for row in result] == [tuple(scan_with_track(lat, p, 1000)) for p in sorted(positions)]
    if not named:
        assert not seen
        return
    assert len(seen) == 1 and seen[0].category is UserWarning
    plural = "s" if len(named) > 1 else ""
    assert str(seen[0].message) == (
        f"LMA: the momentum acceptance reached the end of the search, +-0.019, at position{plural} "
        f"{', '.join(named)}: there it is at least that, not that (the search tries +-0.001 ... +-0.019 only)")
    if centre:
        assert named == [f"{p} (positive side)" for p in (3, 7, 11)]


def test_limits_equal_a_scan_with_track(racetrack):
    positions = [0, 2, 5, 13]
    # One and two turns are each row's own course; beyond, the rows share batches of full turns,
    # cut into several pieces at 1000 turns on this ring.
    for nturns in (1, 2, 3, 200, 1000):
        result = racetrack.LMA(positions, nturns=nturns)
        for position, row in zip(positions, result):
            assert list(row) == scan_with_track(racetrack, position, nturns), (position, nturns)


def test_rows_follow_the_sorted_positions(racetrack):
    single = {p: racetrack.LMA([p])[0] for p in (0, 2, 5)}
    # The three positions have three different acceptances, so a missed sort shows.
    assert len({tuple(v) for v in single.values()}) == 3
    result = racetrack.LMA([5, 0, 2, 2])
    np.testing.assert_array_equal(result, [single[0], single[2], single[2], single[5]])
    assert racetrack.LMA([]).shape == (0, 2)


@pytest.mark.parametrize("nturns", [3, 100])
def test_results_do_not_depend_on_the_thread_count(racetrack, nturns):
    # On several threads each side also tracks steps beyond the first undecided one, which the limits
    # must not see; the partial turns of the positions ride packed whatever the team.
    positions = list(range(racetrack.length))
    serial = racetrack.LMA(positions, nturns=nturns, npara=1)
    assert np.any(np.abs(serial) < 0.0185), "a side ends at a loss before the last step"
    # Beyond the machine's processor count the team is the processor count (2**31 - 1 threads would
    # exhaust the runtime's memory).
    for npara in (2, 3, 4, 5, 6, 7, 8, 0, -3, 64, 100000, 2 ** 31 - 1):
        np.testing.assert_array_equal(racetrack.LMA(positions, nturns=nturns, npara=npara), serial,
                                      err_msg=f"npara={npara}")
    np.testing.assert_array_equal(racetrack.LMA(positions, nturns=nturns), serial, err_msg="default npara")


@pytest.mark.parametrize("args, exc, message", [
    (((3,),), TypeError, "Argument 'ref_points' has incorrect type (expected list, got tuple)"),
    (("3",), TypeError, "Argument 'ref_points' has incorrect type (expected list, got str)"),
    ((None,), TypeError, "'NoneType' object is not iterable"),
    (([1, -1],), ValueError, "ref_points should be int between [0,17], but -1 is given!"),
    (([18],), ValueError, "ref_points should be int between [0,17], but 18 is given!"),
    (([1], 0), ValueError, "nturns should be int between [1,1000000], but 0 is given!"),
    (([1], 1000001), ValueError, "nturns should be int between [1,1000000], but 1000001 is given!"),
    (([1], 2 ** 31), OverflowError, None),
    (([1], 10, 2 ** 31), OverflowError, None),
])
def test_refusals(args, exc, message):
    lat = threshold_ring(0.0035)  # 16 bends: positions 0 ... 17
    with pytest.raises(exc) as info:
        lat.LMA(*args)
    if message is not None:
        assert str(info.value) == message


def test_last_position_is_accepted():
    lat = threshold_ring(0.0035)
    np.testing.assert_array_equal(lat.LMA([lat.length - 1], nturns=50), [[-3 * STEP, 3 * STEP]])
