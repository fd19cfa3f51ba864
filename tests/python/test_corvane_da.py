"""Dynamic-aperture boundary (Corvane.get_DA_area): the closed-form boundary of a linear ring that loses
nothing, the consistency of a nonlinear ring's boundary with the DA and DA_SIGMA it stores, and the
refusals."""
import math
import warnings

import numpy as np
import pytest

import corvane_rings as rings
from zolvex import Corvane, Dipole, Drift, Line, Quadrupole, Sextupole, Status

Y_OFFSET = 1e-8


def beam_sizes(lat):
    kappa = lat["STAT"]["mincouple"]
    emit = lat["emitx"]
    return (math.sqrt(emit) * math.sqrt(lat[0, "betax"] / (1 + kappa)),
            math.sqrt(emit) * math.sqrt(kappa * lat[0, "betay"] / (1 + kappa)))


def radii(lat, area):
    """Radii in beam sizes of the boundary points, and the direction angles."""
    sx, sy = beam_sizes(lat)
    x = (area[0] - lat[0, "CODx"]) / sx
    y = (area[1] - Y_OFFSET) / sy
    return np.hypot(x, y), np.arctan2(y, x)


def sextupole_ring(**status):
    qf = Quadrupole("QF", l=0.4, k1=1.0, nslice=4)
    qd = Quadrupole("QD", l=0.4, k1=-1.0, nslice=4)
    sf = Sextupole("SF", l=0.15, k2=15.0, nslice=2)
    sd = Sextupole("SD", l=0.15, k2=-25.0, nslice=2)
    b = Dipole("B", l=1.5, angle=2 * math.pi / 24, nslice=8)
    d1, d2 = Drift("D1", l=0.4), Drift("D2", l=0.25)
    cell = Line("CELL", [qf, d2, sf, d2, b, d1, qd, d2, sd, d2, b, d1])
    return Corvane("RING", Status(energy=3e9, **status), Line("RING", [cell] * 12))


@pytest.mark.parametrize("track_lines, max_da_range", [(11, 20), (7, 37), (2, 0)])
def test_linear_ring_boundary_is_the_search_radius(track_lines, max_da_range):
    # A linear ring with the 1 m default aperture loses no trial particle: every radius is the search
    # limit G (max_da_range clamped to 10 ... 500), DA = G^2, DA_SIGMA = 0.
    line, stat = rings.build(track_lines=track_lines, max_da_range=max_da_range)
    lat = Corvane("RING", stat, line)
    assert lat["DA"] == 0.0
    area = lat.get_DA_area()
    assert area.shape == (2, track_lines) and area.dtype == np.float64
    g = max(max_da_range, 10)
    theta = np.arange(track_lines) * math.pi / (track_lines - 1)
    sx, sy = beam_sizes(lat)
    np.testing.assert_allclose(area[0], np.cos(theta) * g * sx + lat[0, "CODx"], rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(area[1], np.sin(theta) * g * sy + Y_OFFSET, rtol=1e-12, atol=1e-15)
    # The first direction lies on the positive x axis, the last on the negative one.
    assert area[1, 0] == Y_OFFSET and area[0, 0] > 0 > area[0, -1]
    assert lat["DA"] == g * g and lat["DA_SIGMA"] == 0.0


def test_nonlinear_ring_boundary_matches_DA_and_DA_SIGMA():
    lat = sextupole_ring(track_lines=7, max_da_range=100, npara=3)
    area = lat.get_DA_area()
    r, angle = radii(lat, area)
    np.testing.assert_allclose(angle, np.arange(7) * math.pi / 6, atol=1e-9)
    assert r.min() < 100.0  # the sextupoles close the aperture below the search limit
    assert lat["DA"] == pytest.approx(r.min() ** 2, rel=1e-9)
    assert lat["DA_SIGMA"] == pytest.approx(np.std(r), rel=1e-7, abs=1e-9)


def index_ranges(indices):
    """'2-5, 7' for [2, 3, 4, 5, 7]."""
    groups, start = [], None
    for i, v in enumerate(indices):
        if start is None:
            start = v
        if i + 1 == len(indices) or indices[i + 1] != v + 1:
            groups.append(str(start) if start == v else f"{start}-{v}")
            start = None
    return ", ".join(groups)


def first_trials_survive(lat, direction, n, g):
    """True when tracking alone keeps the first five trials of a direction (amplitudes g, g - g/50, ...):
    the scan then stops at the search limit."""
    sx, sy = beam_sizes(lat)
    theta = direction * math.pi / (n - 1)
    beam = np.zeros((5, 7))
    a = g - np.arange(5) * (g / 50)
    beam[:, 0] = a * math.cos(theta) * sx + lat[0, "CODx"]
    beam[:, 2] = a * math.sin(theta) * sy + Y_OFFSET
    return bool(np.all(lat.track(beam, nturn1=lat["STAT"]["track_turns"])[:, 6] == 0.0))


@pytest.mark.parametrize("aperture", [None, "x", "xy"])
def test_directions_at_the_search_limit_are_named_in_one_warning(aperture):
    # The linear ring loses a particle only on the apertures: none with the 1 m default, the directions
    # near the x axis when the horizontal aperture is half the search limit, every direction when both
    # are. A direction sits at the limit when tracking keeps its first five trials.
    n, g = 9, 20
    line, stat = rings.build(track_lines=n, track_turns=30, max_da_range=g)
    lat = Corvane("RING", stat, line)
    sx, sy = beam_sizes(lat)
    if aperture:
        lat[:, "Ax"] = 0.5 * g * sx
    if aperture == "xy":
        lat[:, "Ay"] = 0.5 * g * sy
    expected = [i for i in range(n) if first_trials_survive(lat, i, n, g)]
    if aperture is None:
        assert expected == list(range(n))
    elif aperture == "x":
        assert 0 < len(expected) < n and 0 not in expected and n - 1 not in expected
    else:
        assert expected == []
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        area = lat.get_DA_area()
    r, _ = radii(lat, area)
    assert [i for i in range(n) if r[i] == pytest.approx(g, rel=1e-12)] == expected
    if not expected:
        assert not seen
        return
    assert len(seen) == 1 and seen[0].category is UserWarning
    text = str(seen[0].message)
    assert text.startswith(f"get_DA_area: in {len(expected)} of {n} directions ({index_ranges(expected)}; "
                           f"direction i at i*180/{n - 1} degrees) every trial survived from the search "
                           f"limit of {g} beam sizes down"), text
    assert "lower bounds" in text and "max_da_range" in text
    assert seen[0].filename == __file__   # attributed to the caller


def test_no_warning_inside_an_evaluation():
    line, stat = rings.build(track_lines=5, track_turns=20)
    lat = Corvane("RING", stat, line)
    lat.parse("VAR,NAME=QF[0].k1;OPTIMIZE,EXPR:=DA;")
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        objectives, cv = np.zeros((2, 1)), np.zeros((2, 1))
        lat.evolution(np.array([[0.4], [0.41]]), objectives, cv)
        _, one = lat(np.array([0.4]))
    assert not seen
    assert list(objectives[:, 0]) == [400.0, 400.0] and one[0] == 400.0   # every radius at the limit 20


def test_two_calls_give_equal_independent_arrays():
    lat = sextupole_ring(track_lines=5, npara=2)
    first, second = lat.get_DA_area(), lat.get_DA_area()
    assert first is not second and not np.shares_memory(first, second)
    np.testing.assert_array_equal(first, second)
    first[:] = 0.0
    assert np.any(second != 0.0)


def test_boundary_does_not_depend_on_the_thread_count():
    areas = [sextupole_ring(track_lines=9, npara=npara).get_DA_area() for npara in (1, 4)]
    np.testing.assert_array_equal(areas[0], areas[1])


@pytest.mark.parametrize("field, value, message", [
    ("track_turns", 1, "status field 'track_turns' = 1 is outside 2 ... 1000000 (turns of the aperture scans)"),
    ("track_turns", 0, "status field 'track_turns' = 0 is outside 2 ... 1000000 (turns of the aperture scans)"),
    ("track_lines", 1, "status field 'track_lines' = 1 is outside 2 ... 10000 (search lines of the aperture "
                       "scans)"),
])
def test_refusals(field, value, message):
    # A scan the status could not run is refused when it is assigned, before any lattice sees it.
    with pytest.raises(ValueError) as info:
        rings.build(**{field: value})
    assert str(info.value) == message
    line, stat = rings.build()
    lat = Corvane("RING", stat, line)
    before = (lat["DA"], lat["DA_SIGMA"], lat["STAT"][field])
    with pytest.raises(ValueError) as info:
        lat[field] = value
    assert str(info.value) == message
    assert (lat["DA"], lat["DA_SIGMA"], lat["STAT"][field]) == before


def test_takes_no_argument():
    line, stat = rings.build()
    lat = Corvane("RING", stat, line)
    with pytest.raises(TypeError):
        lat.get_DA_area(1)
    with pytest.raises(TypeError):
        lat.get_DA_area(n=1)
