"""Throughput of zolvex next to accelerator-toolbox (AT) on the same ring, measured in one run (not run by
CI; prints a table and makes no timed assertions).

Two rings (--ring):
  - hmba (the default): AT's own light-source cell (its sample lattice hmba, a hybrid multi-bend
    achromat of 121 elements) repeated 32 times into one ring of 3 872 elements, converted element by
    element for zolvex (tests/python/test_vs_accelerator_toolbox.py's from_at: thick magnets with
    their integration steps as slices) and run in AT with the matched passes below (ExactDriftPass,
    QuadLinearPass, BendLinearPass; its multipoles keep StrMPoleSymplectic4Pass). A ring nobody here
    wrote, with AT's strengths.
  - dba: the 16-cell DBA-like ring of the native benchmarks (bench/bench_tracking.cpp,
    tests/cpp/lattice_fixtures.hpp: 21 elements per cell, gradient bends with edge angles, 336
    elements), with its two sextupole families (S1 at the cell centre, S2 by the outer doublet, where
    the fixture has SF and SD) set to bring the linear chromaticity to about +1 in both planes, 4
    slices each. It is described once (ELEMENTS, CELL) and built in both codes.

Element models, zolvex -> AT (the "matched" AT ring; differences measured on single elements at
x = 1 mm, delta = 2e-3):
  - Drift: zolvex's drift is exact (square-root momentum) -> ExactDriftPass; x, px, y, py identical.
  - Quadrupole: zolvex maps it in closed form with k1 / (1 + delta) -> QuadLinearPass; identical.
  - Dipole (sector, k1, edge angles e1, e2 in units of the angle, no fringe field): zolvex maps the body
    linearly with the chromatic focusing and kicks the edges with tan(e * angle) * h -> BendLinearPass
    with EntranceAngle, ExitAngle; x, px, y, py identical, the path length differs by 1.5e-4 relative
    (AT's BndMPoleSymplectic4Pass agrees with zolvex's to 2e-6).
  - Sextupole: both codes use the same fourth-order drift-kick slice with paraxial drifts and the same
    canonical kick, which does not depend on delta -> StrMPoleSymplectic4Pass with PolynomB[2] = k2 / 2
    and NumIntSteps = nslice. On S2 at x = 1 mm, px = 0.1 mrad, y = 0.5 mm, py = -0.1 mrad the two agree
    to rounding on momentum and at delta = 2e-3 (px within 1e-20 rad of a 4.8e-6 rad kick, z within
    1e-24 m). Over 1000 turns the final x of the two rings differ by about 1e-11 of the largest |x| on
    momentum and 1e-10 off momentum: rounding differences that the nonlinear motion amplifies.
  - Longitudinal coordinate: zolvex z = -(AT ct), and the columns are (x px y py z delta) against AT's
    (x px y py delta ct). There is no RF cavity and no radiation: both rings track 4D plus delta.
On the hmba ring the same holds for its multipoles (sextupoles and octupoles, StrMPoleSymplectic4Pass
in both codes); its markers, monitors and the cavity (IdentityPass, without radiation and RF) are
markers here.
The tracking part also times AT's usual passes ("AT default": DriftPass, StrMPoleSymplectic4Pass and
BndMPoleSymplectic4Pass with 10 integration steps in quadrupoles and bends), which cost more per element.

zolvex's calc() computes the periodic optics at every position, the survey, the natural and sextupole
chromaticity integrals and the radiation integrals with the equilibrium figures (driving terms off);
AT's get_optics(refpts=All) finds the closed orbit and the one-turn matrix from its tracking and
propagates linopt6 to every element, and with get_chrom=True also the chromaticity from two
off-momentum orbits. The figures are rates of whole calls.

    pip install . accelerator-toolbox
The tracking part also gives the cost of one particle alone (1 of the 32 lanes of a batch) against
full batches, in ns per element pass.

    pip install . accelerator-toolbox
    python bench/bench_vs_at.py [--ring hmba|dba] [--particles 256] [--turns 1000] [--population 512]
"""
import argparse
import math
import os
import sys
import time

import numpy as np

from zolvex import Corvane, Dipole, Drift, Line, Quadrupole, Sextupole, Status

HERE = os.path.dirname(os.path.abspath(__file__))

try:
    import at
except ImportError:  # the AT columns are skipped
    at = None

ENERGY = 3e9
NCELLS = 16
SEXT_SLICES = 4
#: Sextupole strengths [m^-3] for a linear chromaticity of about +1 in both planes: S1 sits at the cell
#: centre, S2 between the outer doublet and the bend.
K2_S1, K2_S2 = -79.4, 126.0
#: (name, kind, length, parameters) of the elements; "-B1" places B1 reversed.
ELEMENTS = {
    "D0": ("drift", 2.0, {}), "D1": ("drift", 0.3, {}), "D2": ("drift", 0.5, {}),
    "D3": ("drift", 0.3, {}), "D4": ("drift", 0.2, {}),
    "QF1": ("quad", 0.3, {"k1": 1.5}), "QD1": ("quad", 0.3, {"k1": -1.0}), "QF2": ("quad", 0.4, {"k1": 1.0}),
    "S1": ("sext", 0.2, {"k2": K2_S1}), "S2": ("sext", 0.1, {"k2": K2_S2}),
    "B1": ("bend", 1.0, {"angle": math.pi / NCELLS, "k1": -0.3, "e1": 0.5, "e2": 0.3}),
}
CELL = ["D0", "QF1", "D1", "QD1", "S2", "D2", "B1", "D3", "S1", "D4", "QF2",
        "D4", "S1", "D3", "-B1", "D2", "S2", "QD1", "D1", "QF1", "D0"]


# ------------------------------------------------------------------------------------------- rings

def zolvex_ring(name="hmba"):
    """The zolvex ring `name` ("hmba" or "dba"), driving terms off."""
    if name == "hmba":
        stat = Status(energy=HMBA_ENERGY)
        stat["computedrivingterms"] = False
        return Corvane("HMBA", stat, _hmba_line())
    objects = {}
    for name, (kind, length, p) in ELEMENTS.items():
        if kind == "drift":
            objects[name] = Drift(name, l=length)
        elif kind == "quad":
            objects[name] = Quadrupole(name, l=length, k1=p["k1"])
        elif kind == "sext":
            objects[name] = Sextupole(name, l=length, k2=p["k2"], nslice=SEXT_SLICES)
        else:
            objects[name] = Dipole(name, l=length, angle=p["angle"], k1=p["k1"], e1=p["e1"], e2=p["e2"])
    cell = [-objects[n[1:]] if n.startswith("-") else objects[n] for n in CELL]
    stat = Status(energy=ENERGY)
    stat["computedrivingterms"] = False
    return Corvane("DBA", stat, Line("RING", cell * NCELLS))


def at_ring(name="hmba", matched=True):
    """The ring `name` in AT; matched: the passes of the module docstring, else AT's default passes."""
    if name == "hmba":
        ring = _hmba_at_cell().repeat(HMBA_CELLS)
        if matched:
            for e in ring:
                if isinstance(e, at.Dipole):
                    e.PassMethod = "BendLinearPass"
                elif isinstance(e, at.Quadrupole):
                    e.PassMethod = "QuadLinearPass"
                elif isinstance(e, at.Drift):
                    e.PassMethod = "ExactDriftPass"
        ring.periodicity = 1
        return ring
    elems = []
    for name in CELL * NCELLS:
        rev = name.startswith("-")
        name = name.lstrip("-")
        kind, length, p = ELEMENTS[name]
        if kind == "drift":
            elems.append(at.Drift(name, length, PassMethod="ExactDriftPass" if matched else "DriftPass"))
        elif kind == "quad":
            q = at.Quadrupole(name, length, p["k1"])
            if matched:
                q.PassMethod = "QuadLinearPass"
            elems.append(q)
        elif kind == "sext":
            elems.append(at.Sextupole(name, length, p["k2"] / 2, NumIntSteps=SEXT_SLICES))
        else:
            e1, e2 = (p["e2"], p["e1"]) if rev else (p["e1"], p["e2"])
            b = at.Dipole(name, length, p["angle"], p["k1"], EntranceAngle=e1 * p["angle"],
                          ExitAngle=e2 * p["angle"])
            if matched:
                b.PassMethod = "BendLinearPass"
            elems.append(b)
    return at.Lattice(elems, name="DBA", energy=ENERGY, periodicity=1)


#: Cells of the hmba ring and its energy [eV] (that of AT's sample lattice).
HMBA_CELLS, HMBA_ENERGY = 32, 6e9


def _hmba_at_cell():
    """AT's sample cell hmba in 4D (no cavity, no radiation); ImportError when it is not installed."""
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
    from test_vs_accelerator_toolbox import _hmba_path
    path = _hmba_path() if at is not None else None
    if path is None:
        raise ImportError("the hmba ring needs accelerator-toolbox and its sample lattice hmba.mat")
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        cell = at.load_lattice(path)
    cell.disable_6d()
    return cell


def _hmba_line():
    cell = _hmba_at_cell()
    from test_vs_accelerator_toolbox import from_at
    return from_at(cell.repeat(HMBA_CELLS))


#: Per ring, the quadrupole families of the population benchmark with their strengths [m^-2] (every
#: placement of a family shares its strength).
POPULATION_QUADS = {
    "dba": {"QF1": 1.5, "QD1": -1.0, "QF2": 1.0},
    "hmba": {"QF1A": 2.5394599781303304, "QD2A": -2.6720252472931687, "QD3A": -2.404265519201778},
}


def population_problem(ring, quads, objective, chromaticity=True):
    """Defines on `ring` 3 variables (the families `quads`, each within 2 % of its strength), tune
    constraints (within 0.05 of the ring's tunes, to two decimals), optionally chromaticity constraints
    (within 1 of today's) and `objective`; returns (lower, upper) bounds."""
    lo = np.array([min(0.98 * k, 1.02 * k) for k in quads.values()])
    hi = np.array([max(0.98 * k, 1.02 * k) for k in quads.values()])
    chrom = (f"CONSTRAINT,EXPR:=DIM(ABS(END[0].chromx-{ring['END', 'chromx']:.0f}),1)"
             f"+DIM(ABS(END[0].chromy-{ring['END', 'chromy']:.0f}),1);") if chromaticity else ""
    ring.parse("".join(f"VAR,NAME={q}[0].k1,LOWER={a},UPPER={b};" for q, a, b in zip(quads, lo, hi)) +
               f"CONSTRAINT,EXPR:=DIM(ABS(Qx-{ring['Qx']:.2f}),0.05)+DIM(ABS(Qy-{ring['Qy']:.2f}),0.05);"
               + chrom + f"OPTIMIZE,EXPR:={objective};")
    return lo, hi


def beam(ring, n):
    """n particles of one beam size in x and y (1 % coupling) and |delta| <= 5e-4, zolvex columns; all
    survive 1000 turns (at 2 beam sizes or |delta| = 1e-3 some are lost within the dynamic aperture)."""
    _, (bx, by) = ring["START", ["betax", "betay"]]
    sx, sy = math.sqrt(ring["emitx"] * bx), math.sqrt(0.01 * ring["emitx"] * by)
    i = np.arange(n)
    b = np.zeros((n, 7))
    b[:, 0] = sx * np.cos(0.7 * i)
    b[:, 2] = sy * np.sin(0.7 * i) + 1e-8
    b[:, 5] = 5e-4 * np.sin(0.3 * i)
    return b


def to_at(b):
    r = np.zeros((6, len(b)), order="F")
    r[[0, 1, 2, 3, 4, 5]] = b[:, [0, 1, 2, 3, 5, 4]].T
    r[5] *= -1.0
    return r


def best(fn, repeat):
    """Smallest wall time of `repeat` calls of fn (seconds)."""
    t = math.inf
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - t0)
    return t


def rate(count, fn, repeat):
    return count / best(fn, repeat)


def row(label, value, unit, ref=None):
    ratio = f"{value / ref:8.2f}x" if ref else ""
    print(f"  {label:48s} {value:12.4g} {unit:16s} {ratio}")


# -------------------------------------------------------------------------------------------- main

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--ring", choices=["hmba", "dba"], default="hmba")
    parser.add_argument("--particles", type=int, default=256)
    parser.add_argument("--turns", type=int, default=1000)
    parser.add_argument("--population", type=int, default=512)
    args = parser.parse_args()
    cores = os.cpu_count() or 1

    zr = zolvex_ring(args.ring)
    print(f"ring {args.ring}: {zr.length - 2} elements (+ START, END), circumference "
          f"{zr['circumference']:.3f} m, {cores} cores")
    ar = at_ring(args.ring) if at is not None else None
    if ar is None:
        print("accelerator-toolbox is not installed (pip install accelerator-toolbox): AT parts skipped")
    else:
        # (start, ring, refpts) records; the phase is unwrapped only along a list of every element
        _, rd, ld = ar.get_optics(refpts=at.All, get_chrom=True)
        aq = ld.mu[-1] / (2 * math.pi)
        print(f"AT {at.__version__}, built {'with' if at.cconfig.isopenmp() else 'without'} OpenMP")
        print(f"tunes      zolvex {zr['Qx']:.9f} {zr['Qy']:.9f}   AT {aq[0]:.9f} {aq[1]:.9f}   "
              f"difference {zr['Qx'] - aq[0]:.2e} {zr['Qy'] - aq[1]:.2e}")
        print(f"chromatic. zolvex {zr['END', 'chromx']:.5f} {zr['END', 'chromy']:.5f}   "
              f"AT {rd.chromaticity[0]:.5f} {rd.chromaticity[1]:.5f} (AT: from tracking off momentum)")

    # (1) tracking ---------------------------------------------------------------------------------
    n, turns = args.particles, args.turns
    pt = n * turns
    b0 = beam(zr, n)
    print(f"\n(1) tracking, {n} particles x {turns} turns, particle-turns per second")
    zr.track(b0, nturn1=max(1, turns // 20), npara=cores)  # warm up the thread pool
    z1 = rate(pt, lambda: zr.track(b0, nturn1=turns, npara=1), 3)
    zn = rate(pt, lambda: zr.track(b0, nturn1=turns, npara=cores), 3)
    out = zr.track(b0, nturn1=turns, npara=1)
    lost = int(np.count_nonzero(out[:, 6]))
    row("zolvex track, npara=1", z1, "pt/s")
    row(f"zolvex track, npara={cores}", zn, "pt/s", z1)
    # One particle alone fills 1 of the 32 lanes of a batch: the same beam, one call per particle.
    ones = [b0[i:i + 1] for i in range(min(n, 32))]
    o1 = rate(len(ones) * turns, lambda: [zr.track(p, nturn1=turns, npara=1) for p in ones], 2)
    row("zolvex track, 1 particle per call (1 lane)", o1, "pt/s", z1)
    passes = zr.length - 2  # magnets and drifts per turn (AT's elements; zolvex adds START and END)
    print(f"  ns per element pass, 1 thread: zolvex full batches {1e9 / (z1 * passes):.2f}, "
          f"1 lane {1e9 / (o1 * passes):.2f}")
    if ar is not None:
        r0 = to_at(b0)
        a1 = rate(pt, lambda: ar.track(r0.copy(order="F"), nturns=turns, refpts=None, in_place=True), 1)
        row("AT track (matched passes), 1 process", a1, "pt/s")
        am = rate(pt, lambda: ar.track(r0.copy(order="F"), nturns=turns, refpts=None, use_mp=True,
                                        pool_size=cores), 1)
        row(f"AT track (matched passes), use_mp, {cores} processes", am, "pt/s", a1)
        ad = at_ring(args.ring, matched=False)
        d1 = rate(pt, lambda: ad.track(r0.copy(order="F"), nturns=turns, refpts=None, in_place=True), 1)
        row("AT track (default passes), 1 process", d1, "pt/s")
        print(f"  ns per element pass, 1 thread: zolvex {1e9 / (z1 * passes):.2f}, AT matched "
              f"{1e9 / (a1 * passes):.2f}, AT default {1e9 / (d1 * passes):.2f}")
        print(f"  SINGLE-THREAD TRACKING RATIO zolvex / AT (matched passes): {z1 / a1:.2f}x")
        print(f"  ratio zolvex / AT matched, all cores: {zn / am:.2f}; "
              f"zolvex 1 thread / AT default 1 process: {z1 / d1:.2f}")
        r = r0.copy(order="F")
        ar.track(r, nturns=turns, refpts=None, in_place=True)
        dx = np.abs(out[:, 0] - r[0]) / np.max(np.abs(out[:, 0]))
        on = b0[:, 5] == 0.0
        print(f"  lost: zolvex {lost}, AT {int(np.count_nonzero(np.isnan(r[0])))}; final x, |zolvex - AT "
              f"(matched)| / max |x|: on momentum {dx[on].max():.1e}, off momentum {dx[~on].max():.1e}")
    else:
        print(f"  lost: zolvex {lost}")

    # (2) linear optics ----------------------------------------------------------------------------
    print("\n(2) linear optics of the whole ring, calls per second")
    zc = rate(50, lambda: [zr.calc() for _ in range(50)], 3)
    row("zolvex calc() (driving terms off)", zc, "calls/s")
    if ar is not None:
        ar_ = rate(10, lambda: [ar.radiation_parameters() for _ in range(10)], 3)
        row("AT radiation_parameters()", ar_, "calls/s")
        ao = rate(10, lambda: [ar.get_optics(refpts=at.All) for _ in range(10)], 3)
        row("AT get_optics(refpts=All)", ao, "calls/s")
        ac = rate(10, lambda: [ar.get_optics(refpts=at.All, get_chrom=True) for _ in range(10)], 3)
        row("AT get_optics(refpts=All, get_chrom=True)", ac, "calls/s")
        print(f"  CALC RATIO zolvex calc() / AT radiation_parameters(): {zc / ar_:.1f}x")
        print(f"  ratio zolvex / AT get_optics: {zc / ao:.1f} (no chromaticity), {zc / ac:.1f} "
              "(with chromaticity)")

    # (3) population evaluation --------------------------------------------------------------------
    m = args.population
    print(f"\n(3) evolution, {m} candidates of 3 quadrupole strengths (tune and chromaticity constraints, "
          "emittance objective), candidates per second; no AT equivalent")
    quads = POPULATION_QUADS[args.ring]
    lo, hi = population_problem(zr, quads, "emitx")
    x = np.ascontiguousarray(np.random.default_rng(1).uniform(lo, hi, size=(m, len(quads))))
    obj = np.zeros((m, len(zr["OPTIMIZE"])))
    cv = np.zeros((m, len(zr["CONSTRAINT"])))
    e1 = rate(m, lambda: zr.evolution(x, obj, cv), 2)
    serial = (obj.copy(), cv.copy())
    zr.set_parallel(cores)
    en = rate(m, lambda: zr.evolution(x, obj, cv), 2)
    same = np.array_equal(serial[0], obj) and np.array_equal(serial[1], cv)
    row("zolvex evolution, 1 worker", e1, "candidates/s")
    print(f"  1 worker: {1e3 / e1:.3f} ms per candidate against {1e3 / zc:.3f} ms per calc()")
    row(f"zolvex evolution, {zr.nkernel} workers", en, "candidates/s", e1)
    print(f"  feasible {int(np.count_nonzero(np.all(cv == 0.0, axis=1)))} of {m}; "
          f"serial and parallel results {'identical' if same else 'DIFFER'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
