"""Lattices nobody here wrote, against accelerator-toolbox: its own light-source cell (hmba, the ESRF-EBS
hybrid multi-bend achromat) converted element by element, and the quickstart ring converted the other
way. Skipped when accelerator-toolbox (or its sample lattice) is not installed.

Tolerances carry the model differences, not rounding: the bends here are linear sector maps with
delta-dependent focusing (accelerator-toolbox integrates the expanded bend Hamiltonian with its
curvature terms), drifts are exact here, and the sampling of the driving-term sums differs.
"""
import importlib.util
import math
import os
import warnings

import numpy as np
import pytest

from zolvex import Corvane, Dipole, Drift, Line, Marker, Octupole, Quadrupole, Sextupole, Status, translate

at = pytest.importorskip("at")
from at.physics import RDTType, get_rdts  # noqa: E402


def _hmba_path():
    spec = importlib.util.find_spec("machine_data")
    if spec is None or not spec.submodule_search_locations:
        return None
    path = os.path.join(list(spec.submodule_search_locations)[0], "hmba.mat")
    return path if os.path.exists(path) else None


def from_at(ring):
    """A zolvex Line of the accelerator-toolbox lattice: thick magnets with their integration steps as
    slices (the same fourth-order scheme for the multipoles), k2 = 2 PolynomB[2], k3 = 6 PolynomB[3]."""
    made, elements = {}, []
    for e in ring:
        length, steps = float(e.Length), int(getattr(e, "NumIntSteps", 10))
        pb = [float(v) for v in getattr(e, "PolynomB", [])] + [0.0] * 4
        if isinstance(e, at.Dipole):
            angle = float(e.BendingAngle)
            spec = (Dipole, dict(l=length, angle=angle, k1=pb[1], nslice=steps,
                                 e1=float(e.EntranceAngle) / angle, e2=float(e.ExitAngle) / angle))
        elif isinstance(e, at.Quadrupole):
            spec = (Quadrupole, dict(l=length, k1=pb[1], nslice=steps))
        elif isinstance(e, at.Multipole) and pb[3] != 0.0:
            spec = (Octupole, dict(l=length, k3=6.0 * pb[3], nslice=steps))
        elif isinstance(e, at.Multipole):
            spec = (Sextupole, dict(l=length, k2=2.0 * pb[2], nslice=steps))
        elif length > 0.0:
            spec = (Drift, dict(l=length))
        else:
            spec = (Marker, {})
        # One element object per distinct family and parameters (accelerator-toolbox reuses names).
        key = (e.FamName, spec[0].__name__, tuple(sorted(spec[1].items())))
        if key not in made:
            name = e.FamName if all(k[0] != e.FamName for k in made) else f"{e.FamName}_{len(made)}"
            made[key] = spec[0](name, **spec[1])
        elements.append(made[key])
    return Line("CELL", elements)


@pytest.fixture(scope="module")
def hmba():
    path = _hmba_path()
    if path is None:
        pytest.skip("the accelerator-toolbox sample lattice hmba.mat is not installed")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ring = at.load_lattice(path)
    ring.disable_6d()
    cells = ring.periodicity
    cell = Corvane("CELL", Status(energy=ring.energy, nperiods=cells, fast_2nd_order_RDTs=True), from_at(ring))
    return ring, cell, cells


def test_light_source_cell_linear_and_chromatic(hmba):
    ring, cell, cells = hmba
    tune = np.array([cell["Qx"], cell["Qy"]]) * cells % 1.0
    np.testing.assert_allclose(tune, ring.get_tune(), atol=2e-4)
    chrom = np.array([cell["END", "chromx"], cell["END", "chromy"]]) * cells
    np.testing.assert_allclose(chrom, ring.get_chrom(), rtol=1e-4)

    # High-order chromaticity against a polynomial fit of accelerator-toolbox's tunes. The second order
    # carries the sextupoles' share of the first order with the wrong sign if their kick depends on delta
    # (d2Qy 1.29 per cell instead of 3.98); here it agrees to the bend-model difference.
    dps = np.linspace(-0.01, 0.01, 21)
    tunes = np.array([at.linopt6(ring, dp=dp)[1].tune for dp in dps]) * cells
    fit = [np.polynomial.polynomial.polyfit(dps, tunes[:, k], 6) for k in (0, 1)]
    cell["third_order_chrom"] = True
    cell.highorderchromaticity(1e-4)
    for plane, coefficients in zip("xy", fit):
        assert cell[f"dQ{plane}"] * cells == pytest.approx(coefficients[1], rel=1e-4)
        assert cell[f"d2Q{plane}"] * cells == pytest.approx(coefficients[2], rel=3e-2)
        assert cell[f"d3Q{plane}"] * cells == pytest.approx(coefficients[3], rel=3e-2)

    # Off-momentum tunes at the edges of a 3 % band.
    for dp in (-0.03, 0.03):
        _, rows = cell.compute_off_momentum_twiss([dp, dp + 1e-12], 1.0)
        np.testing.assert_allclose(rows[0, [11, 12]] * cells % 1.0, at.linopt6(ring, dp=dp)[1].tune * cells % 1.0,
                                   atol=2e-3, err_msg=f"dp {dp}")


def test_light_source_cell_driving_terms(hmba):
    ring, cell, cells = hmba
    _, _, total = get_rdts(ring, [0], [RDTType.GEOMETRIC1])
    for name in ("h21000", "h30000", "h10110", "h10020", "h10200"):
        assert cell[name.upper()] == pytest.approx(abs(total[name][0]), rel=5e-2), name
    # The chromatic terms h11001/pi and h00111/pi are the linear chromaticities of the quadrupoles,
    # gradient bends and sextupoles: the gradient bends (combined-function dipoles, counted by default)
    # carry most of the vertical one (68 without them).
    assert cell["H11001"] == pytest.approx(cells * cell["END", "chromx"], rel=5e-2)
    assert cell["H00111"] == pytest.approx(cells * cell["END", "chromy"], rel=5e-2)


#: The chromatic driving terms and their running values along the line.
CHROMATIC = ["H11001", "H00111", "H20001", "H00201", "H10002"]
CHROMATIC_COLUMNS = ["lh11001", "lh00111", "lh20001", "lh00201", "lh10002"]


def principal_trajectories(k, u):
    """C, S and D = integral of S of the focusing equation x'' = -k x at the distances u."""
    if k > 0.0:
        r = math.sqrt(k)
        c, s = np.cos(r * u), np.sin(r * u) / r
    elif k < 0.0:
        r = math.sqrt(-k)
        c, s = np.cosh(r * u), np.sinh(r * u) / r
    else:
        c, s = np.ones_like(u), u
    d = (1.0 - c) / k if abs(k) * u[-1] ** 2 > 1e-6 else u ** 2 / 2 - k * u ** 4 / 24
    return c, s, d


def simpson_chromatic_terms(step, k1, k2, betax, betay, disp, phix, phiy):
    """The integrals over one magnet of H11001, H00111, H20001, H00201, H10002 (before their final
    normalisation) by Simpson's rule over the equally spaced points of the optics given (an odd count),
    the gradient k1 and the sextupole gradient k2 times the dispersion: -(1/4) int (k1 - k2 eta) betax ds
    and so on."""
    w = np.ones(len(betax))
    w[1:-1:2], w[2:-1:2] = 4.0, 2.0
    w *= step / 3.0
    g = k1 - k2 * disp
    return np.array([-0.25 * np.sum(w * g * betax),
                     0.25 * np.sum(w * g * betay),
                     -0.125 * np.sum(w * g * betax * np.exp(2j * phix)),
                     0.125 * np.sum(w * g * betay * np.exp(2j * phiy)),
                     0.5 * np.sum(w * (0.5 * k2 * disp ** 2 - k1 * disp) * np.sqrt(betax) * np.exp(1j * phix))])


def chromatic_terms(sums):
    """The chromatic driving terms of the lattice from the sums of simpson_chromatic_terms."""
    h11001, h00111, h20001, h00201, h10002 = sums
    return {"H11001": h11001.real / math.pi, "H00111": h00111.real / math.pi, "H20001": abs(h20001),
            "H00201": abs(h00201), "H10002": abs(h10002)}


def chromatic_reference(lat, points=2001):
    """The chromatic terms of a line of quadrupoles, (gradient) bends and sextupoles, by Simpson's rule
    over each magnet of its optics transported with numpy from the entrance row that the lattice holds:
    -(1/4 pi) int (k1 - k2 eta) betax ds and so on (the gradient k1 of the quadrupoles and bends, the
    sextupole gradient k2 times the dispersion)."""
    columns = ["betax", "alphax", "gammax", "betay", "alphay", "gammay", "etax", "etapx", "nux", "nuy"]
    sums = np.zeros(5, dtype=complex)
    for p in range(1, lat.length):
        kind = type(lat[p]).__name__
        if kind not in ("Quadrupole", "Dipole", "Sextupole") or not lat[p, "l"]:
            continue
        bx, ax, gx, by, ay, gy, eta, etap, nux, nuy = lat[p - 1, columns][1]
        length, k1 = lat[p, "l"], lat[p, "k1"] or 0.0
        kx, ky, h, k2 = k1, -k1, 0.0, 0.0
        if kind == "Dipole":
            h = lat[p, "angle"] / length
            kx = h * h + k1
            t = h * math.tan(lat[p, "angle"] * (lat[p, "e1"] or 0.0))  # entrance face
            gx, gy = gx - 2 * t * ax + t * t * bx, gy + 2 * t * ay + t * t * by
            ax, ay, etap = ax - t * bx, ay + t * by, etap + t * eta
        elif kind == "Sextupole":
            kx = ky = k1 = 0.0
            k2 = lat[p, "k2"]
        u = np.linspace(0.0, length, points)
        c, s, d = principal_trajectories(kx, u)
        cy, sy, _ = principal_trajectories(ky, u)
        betax = c * c * bx - 2 * c * s * ax + s * s * gx
        betay = cy * cy * by - 2 * cy * sy * ay + sy * sy * gy
        phix = 2 * math.pi * nux + np.arctan2(s, c * bx - s * ax)
        phiy = 2 * math.pi * nuy + np.arctan2(sy, cy * by - sy * ay)
        disp = c * eta + s * etap + h * d
        sums += simpson_chromatic_terms(u[1] - u[0], k1, k2, betax, betay, disp, phix, phiy)
    return chromatic_terms(sums)


def sampled_chromatic_reference(lat, intervals=2000):
    """The chromatic terms as chromatic_reference defines them, by Simpson's rule over each magnet of
    the optics that the lattice samples there (optics()): off momentum the optics of the tracked map
    about the closed orbit, the frame of its optics rows."""
    sums = np.zeros(5, dtype=complex)
    for p in range(1, lat.length):
        kind = type(lat[p]).__name__
        if kind not in ("Quadrupole", "Dipole", "Sextupole") or not lat[p, "l"]:
            continue
        length = lat[p, "l"]
        k1 = 0.0 if kind == "Sextupole" else lat[p, "k1"] or 0.0
        k2 = lat[p, "k2"] if kind == "Sextupole" else 0.0
        if k1 == 0.0 and k2 == 0.0:
            continue
        # An even number of steps of at least 1e-4 m (the smallest step optics() takes).
        n = min(intervals, 2 * int(length / 2e-4))
        start, stop = float(lat[p - 1, "s"]), float(lat[p, "s"])
        rows = lat.optics(start, stop, length / n, ["coord", "betax", "betay", "etax", "nux", "nuy"],
                          at_s=True)
        # A zero-length element at the entrance adds the entrance point once more.
        rows = rows[np.concatenate([[True], np.diff(rows[:, 0]) > 0.0])]
        assert len(rows) == n + 1
        _, betax, betay, disp, nux, nuy = rows.T
        phix, phiy = 2 * math.pi * nux, 2 * math.pi * nuy
        sums += simpson_chromatic_terms(length / n, k1, k2, betax, betay, disp, phix, phiy)
    return chromatic_terms(sums)


def sliced_cell(ring, nslice, dp0=0.0):
    line = from_at(ring)
    for e in line.elems:
        if "nslice" in e.param_keys:
            e["nslice"] = nslice
    return Corvane("CELL", Status(energy=ring.energy, dp0=dp0, fast_2nd_order_RDTs=True), line)


@pytest.mark.parametrize("dp0", [0.0, 0.005, -0.005])
def test_light_source_cell_chromatic_terms_need_no_slicing(hmba, dp0):
    # The chromatic terms weigh the gradients with the optics through each magnet: with one slice per
    # magnet (the element default) they are those of the converged slicing (a trapezoid rule over the
    # slice ends gave H11001 0.726 and H00111 1.054 per cell against 0.179 and 0.124), as the numpy
    # integration of the optics through the magnets gives them, along the line as at its end. Off
    # momentum the optics are those of the map about the closed orbit, through the bodies as at the
    # rows (integrating the magnets' own body formulas there gave H11001 0.2396 against 0.2350 and
    # H00111 0.1285 against 0.1378 at dp0 = 0.005); what is left between one slice and a hundred is the
    # sextupoles' integration of the tracked map itself, which moves the optics by about 1e-6. H11001 and
    # H00111 off momentum are the magnets' shares of the local dQ/ddelta (the chromaticity columns' own,
    # with the feed-down at the orbit), no longer that integral of the gradients.
    ring, _, _ = hmba
    one, many = sliced_cell(ring, 1, dp0), sliced_cell(ring, 100, dp0)
    if dp0 == 0.0:
        reference, rel, slicing, names = chromatic_reference(one), 1e-9, 1e-9, CHROMATIC
    else:
        reference, rel, slicing = sampled_chromatic_reference(one), 1e-7, 1e-4
        names = [name for name in CHROMATIC if name not in ("H11001", "H00111")]
    for name in names:
        assert one[name] == pytest.approx(reference[name], rel=rel), name
        assert one[name] == pytest.approx(many[name], rel=slicing), name
    columns = [CHROMATIC_COLUMNS[CHROMATIC.index(name)] for name in names]
    np.testing.assert_allclose(one[:, columns][1], many[:, columns][1], rtol=slicing,
                               atol=1e-12 if dp0 == 0.0 else 1e-6)
    if dp0 != 0.0:
        # The tracked map itself changes with the sextupoles' integration steps (chromx by 2.6e-4 between
        # one slice and a hundred at dp0 = 0.005), and the two terms change with it as the ring's dQ/ddelta.
        for name, column in (("H11001", "chromx"), ("H00111", "chromy")):
            assert one[name] - many[name] == pytest.approx(
                one["END", column] - many["END", column], abs=1e-8), name
    # H00111 is the vertical chromaticity of the magnets but for the bends' faces (none is a sextupole or
    # quadrupole term); the horizontal one adds the curvature of the bends besides. Off momentum as on
    # momentum (the integral of the gradients gave H00111 0.1378 against chromy 0.1608 at dp0 = 0.005).
    assert one["H00111"] == pytest.approx(one["END", "chromy"], rel=2e-2)
    assert one["H11001"] == pytest.approx(one["END", "chromx"], rel=1e-3)


def to_at(line, energy):
    """The accelerator-toolbox lattice of a zolvex Line of drifts, bends, quadrupoles and sextupoles."""
    elements = []
    for e in line.elems:
        kind = type(e).__name__
        steps = int(e["nslice"]) if "nslice" in e.param_keys else 10
        if kind == "Quadrupole":
            elements.append(at.Quadrupole(e.name, e["l"], e["k1"], NumIntSteps=steps))
        elif kind == "Sextupole":
            elements.append(at.Sextupole(e.name, e["l"], e["k2"] / 2.0, NumIntSteps=steps))
        elif kind == "Dipole":
            elements.append(at.Dipole(e.name, e["l"], e["angle"], NumIntSteps=steps))
        elif kind == "Drift":
            elements.append(at.Drift(e.name, e["l"]))
        else:
            elements.append(at.Marker(e.name))
    return at.Lattice(elements, energy=energy, periodicity=1)


def test_quickstart_ring():
    path = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "quickstart.py")
    with open(path) as f:
        text = f.read().split('LATTICE = """', 1)[1].split('"""', 1)[0]
    line = translate(text)["RING"]
    ring = Corvane("RING", Status(energy=3e9), line)
    peer = to_at(line, 3e9)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        np.testing.assert_allclose([ring["Qx"] % 1.0, ring["Qy"] % 1.0], peer.get_tune(), atol=1e-4)
        np.testing.assert_allclose([ring["END", "chromx"], ring["END", "chromy"]], peer.get_chrom(), rtol=1e-4)
        _, _, total = get_rdts(peer, [0], [RDTType.GEOMETRIC1])
    for name in ("h21000", "h30000", "h10110", "h10020", "h10200"):
        assert ring[name.upper()] == pytest.approx(abs(total[name][0]), rel=1e-2), name
    assert math.isfinite(ring["dnux_dJx"])
