"""Off-momentum optics against tracking: the periodic solution at dp0 != 0 closes on itself and has the
tunes of tracked particles; high-order chromaticity equals a polynomial fit of tracked tunes; the
default observation point of the chromaticity is the ring end."""
import math

import numpy as np
import pytest

from zolvex import Corvane, Dipole, Drift, Line, Quadrupole, Sextupole, Status, Tuning

OPTICS = ["betax", "alphax", "betay", "alphay", "etax", "etapx"]


def fodo(sextupoles=True, **status):
    """A ring of 8 FODO cells with sector bends, and thick sliced sextupoles next to the quadrupoles."""
    qf, qd = Quadrupole("QF", l=0.5, k1=0.4), Quadrupole("QD", l=0.5, k1=-0.4)
    d, b = Drift("D", l=1.0), Dipole("B", l=1.0, angle=2 * math.pi / 16)
    cell = [qf, d, b, d, qd, d, b, d]
    if sextupoles:
        sf, sd = Sextupole("SF", l=0.2, k2=3.0, nslice=4), Sextupole("SD", l=0.2, k2=-5.0, nslice=4)
        cell = [qf, sf, d, b, d, qd, sd, d, b, d]
    return Corvane("RING", Status(energy=3e9, **status), Line("RING", cell * 8))


def closed_orbit(lat, dp):
    lat.findclosedorbit(dp)
    return np.array([lat[0, key] for key in ("CODx", "CODpx", "CODy", "CODpy", "CODz", "CODdp")])


def tracked_tunes(lat, dp, step=1e-7):
    """Fractional tunes of the one-turn map that tracking applies about the closed orbit at `dp`.

    Each column of the transverse one-turn matrix is a central difference of two particles tracked one
    turn from the orbit displaced by +-`step` (truncation ~step^2, rounding ~1e-16/step: ~1e-11 here).
    """
    orbit = closed_orbit(lat, dp)
    m = np.zeros((4, 4))
    for k in range(4):
        ends = []
        for sign in (1.0, -1.0):
            particle = np.zeros((1, 7))
            particle[0, :6] = orbit
            particle[0, k] += sign * step
            ends.append(lat.track(particle, nturn0=1, nturn1=1)[0, :4])
        m[:, k] = (ends[0] - ends[1]) / (2 * step)

    def tune(block):
        mu = math.acos(0.5 * np.trace(block))
        return (mu if block[0, 1] > 0 else 2 * math.pi - mu) / (2 * math.pi)

    return tune(m[:2, :2]), tune(m[2:, 2:])


@pytest.mark.parametrize("sextupoles", [False, True], ids=["linear", "sextupoles"])
@pytest.mark.parametrize("dp0", [0.01, -0.01, 0.003])
def test_off_momentum_calculation_is_periodic_with_the_tunes_of_tracking(sextupoles, dp0):
    lat = fodo(sextupoles, dp0=dp0)
    _, rows = lat[[0, -1], OPTICS]
    np.testing.assert_allclose(rows[1], rows[0], rtol=1e-9, atol=1e-12,
                               err_msg="the optics at END must equal the periodic start optics")
    # The same momentum through the package's own off-momentum optics, and through tracking.
    _, twiss = lat.compute_off_momentum_twiss([dp0, dp0 + 1e-12], 1.0)
    assert lat["Qx"] == pytest.approx(twiss[0][11], abs=1e-11)
    assert lat["Qy"] == pytest.approx(twiss[0][12], abs=1e-11)
    qx, qy = tracked_tunes(lat, dp0)
    assert lat["Qx"] % 1.0 == pytest.approx(qx, abs=1e-9)
    assert lat["Qy"] % 1.0 == pytest.approx(qy, abs=1e-9)
    # On momentum the tunes move: the test is not comparing a momentum-independent lattice.
    assert abs(fodo(sextupoles)["Qx"] - lat["Qx"]) > 1e-4


@pytest.fixture(scope="module")
def tune_fit():
    """Polynomial coefficients (degree 8, powers 0 ... 8) of tracked tunes over |delta| <= 0.01."""
    lat = fodo(sextupoles=False)
    grid = np.linspace(-0.01, 0.01, 21)
    tunes = np.array([tracked_tunes(lat, dp) for dp in grid])
    fit = [np.polynomial.polynomial.polyfit(grid, tunes[:, k], 8) for k in (0, 1)]
    return lat, fit


@pytest.mark.parametrize("step", [1e-5, 1e-4, 1e-3])
def test_high_order_chromaticity_equals_a_fit_of_tracked_tunes(tune_fit, step):
    # Central differences of exact tunes: dQ and d2Q to 1e-4 at every step (the tunes are exact to
    # rounding, ~1e-15, so even the 1e-5 step keeps d2Q to ~1e-5). d3Q, from five points, needs tunes to
    # ~3 h^3 1e-4 |d3Q|, which double precision allows from h ~ 1e-3; there the truncation of the
    # five-point fit (h^2 times the fifth-order term) leaves ~2e-3.
    lat, (fx, fy) = tune_fit
    lat["third_order_chrom"] = True
    lat.highorderchromaticity(step)
    for plane, fit in (("x", fx), ("y", fy)):
        assert lat[f"dQ{plane}"] == pytest.approx(fit[1], rel=1e-4)
        assert lat[f"d2Q{plane}"] == pytest.approx(fit[2], rel=1e-4)
        if step >= 1e-3:
            assert lat[f"d3Q{plane}"] == pytest.approx(fit[3], rel=5e-3)


def test_off_momentum_tunes_are_smooth():
    # Tunes from exact matrices: over a fine momentum grid they depart from a smooth polynomial by
    # rounding only, not by the 1e-9 ... 1e-7 noise of difference-quotient matrices.
    lat = fodo()
    dps, rows = lat.compute_off_momentum_twiss([-0.002, 0.002], 1e-4)
    for col in (11, 12):
        fit = np.polynomial.polynomial.polyfit(dps, rows[:, col], 6)
        noise = rows[:, col] - np.polynomial.polynomial.polyval(dps, fit)
        assert np.std(noise) < 1e-13, col


def test_default_observation_point_is_the_ring_end():
    # With the defaults the first-order term of the high-order chromaticity is the linear chromaticity
    # of the ring (observed at END), not the zero of the start marker.
    lat = fodo(second_order_chrom=True)
    lat.calc()
    assert lat["dQx"] == pytest.approx(lat["END", "chromx"], rel=1e-4)
    assert lat["dQy"] == pytest.approx(lat["END", "chromy"], rel=1e-4)
    assert abs(lat["dQx"]) > 1.0


def with_matched_tuning(dnux, dnuy, cells_before, **status):
    """The linear FODO ring with a tuning element after `cells_before` of its 8 cells, whose entrance and
    exit optics are the ring's optics there: the ring's optics stay, its tunes grow by dnux, dnuy."""
    probe = fodo(sextupoles=False)
    elems = probe.pyline.elems[1:-1]  # without START and END
    cell = list(elems[:len(elems) // 8])
    at = len(cell) * cells_before  # the position whose exit is the tuning element's entrance
    ends = {k: probe[at, k] for k in OPTICS}
    tu = Tuning("TU", l=0.0, dnux=dnux, dnuy=dnuy,
                **{f"{k}{end}": v for k, v in ends.items() for end in "12"})
    line = cell * cells_before + [tu] + cell * (8 - cells_before)
    return Corvane("RING", Status(energy=3e9, **status), Line("RING", line))


@pytest.mark.parametrize("cells_before", [0, 4], ids=["at-start", "mid-ring"])
@pytest.mark.parametrize("dnux, dnuy", [(1.25, 2.0), (3.7, -2.2), (-2.2, 1.25), (2.0, 3.7)])
def test_tuning_element_keeps_its_whole_turns_off_momentum(dnux, dnuy, cells_before):
    # A tuning element's matrix shows its phase advance modulo a turn; its whole turns must survive
    # wherever the phase comes from the matrices about the closed orbit (dp0 != 0, tracked tunes). At
    # dp0 = 1e-9 every phase differs from the on-momentum one by the chromaticity times 1e-9 only.
    on = with_matched_tuning(dnux, dnuy, cells_before)
    off = with_matched_tuning(dnux, dnuy, cells_before, dp0=1e-9)
    ring = fodo(sextupoles=False)
    assert (on["Qx"], on["Qy"]) == pytest.approx((ring["Qx"] + dnux, ring["Qy"] + dnuy), abs=1e-12)
    _, on_rows = on[:, ["nux", "nuy"]]
    _, off_rows = off[:, ["nux", "nuy"]]
    np.testing.assert_allclose(off_rows, on_rows, rtol=0, atol=1e-6,
                               err_msg="phases along the ring at dp0 = 1e-9 against dp0 = 0")
    for lat in (on, off):
        assert (lat["Qx"], lat["Qy"]) == pytest.approx((on["Qx"], on["Qy"]), abs=1e-6)
        _, twiss = lat.compute_off_momentum_twiss([1e-9, 2e-9], 1.0, local_twiss=True)
        assert (twiss[0][11], twiss[0][12]) == pytest.approx((on["Qx"], on["Qy"]), abs=1e-6)
        # The tracked phases along the ring, as the rows hold them after the tracking.
        _, tracked = lat[:, ["nux", "nuy"]]
        np.testing.assert_allclose(tracked, on_rows, rtol=0, atol=1e-6,
                                   err_msg="tracked phases along the ring against dp0 = 0")
