"""Reference numbers for the test rings of tests/cpp/lattice_fixtures.hpp from accelerator-toolbox.

Prints cell tunes, chromaticities, radiation integrals per cell and the equilibrium figures of the FODO
and DBA rings. Given the path of the bench_calculate executable, it also runs it and prints the relative
difference of each figure. AT's chromaticity is the tune derivative of its own tracking; its emittance,
energy spread, energy loss and damping times use Cq = 3.8319e-13 m and C_gamma = 8.846e-5 m/GeV^3, where
the engine uses 3.83e-13 and 8.85e-5 (differences of 5e-4 and 2.5e-4 follow from that alone).

    pip install accelerator-toolbox
    python bench/at_reference.py [build/bench/bench_calculate]
"""
import math
import subprocess
import sys

import at
import numpy as np

ENERGY = 3e9


def bend(name, length, angle, k1, e1, e2, reversed_=False):
    if reversed_:
        e1, e2 = e2, e1
    return at.Dipole(name, length, angle, k1, EntranceAngle=e1 * angle, ExitAngle=e2 * angle)


def fodo(ncells=10, kf=1.0, kd=-1.0):
    a = math.pi / ncells
    qf = at.Quadrupole("QF", 0.2, kf)
    qd = at.Quadrupole("QD", 0.4, kd)
    d = at.Drift("D", 0.5)
    b = bend("B", 1.5, a, 0.0, 0.0, 0.0)
    cell = [qf, d, b, d, qd, d, b, d, qf]
    return at.Lattice(cell, name="FODO", energy=ENERGY, periodicity=ncells)


def dba(ncells=16, kqf1=1.5, kqd1=-1.0, kqf2=1.0, kbend=-0.3, e1=0.5, e2=0.3, k2f=2.0, k2d=-3.0):
    a = math.pi / ncells
    d0, d1, d2, d3, d4 = (at.Drift(n, v) for n, v in (("D0", 2.0), ("D1", 0.3), ("D2", 0.5), ("D3", 0.3), ("D4", 0.2)))
    qf1, qd1, qf2 = at.Quadrupole("QF1", 0.3, kqf1), at.Quadrupole("QD1", 0.3, kqd1), at.Quadrupole("QF2", 0.4, kqf2)
    sf, sd = at.Sextupole("SF", 0.2, k2f / 2), at.Sextupole("SD", 0.1, k2d / 2)  # AT: H = k2 / 2
    b, br = bend("B1", 1.0, a, kbend, e1, e2), bend("B1", 1.0, a, kbend, e1, e2, True)
    cell = [d0, qf1, d1, qd1, sd, d2, b, d3, sf, d4, qf2, d4, sf, d3, br, d2, sd, qd1, d1, qf1, d0]
    return at.Lattice(cell, name="DBA", energy=ENERGY, periodicity=ncells)


def report(ring, native=None):
    n = ring.periodicity
    _, rd, _ = ring.get_optics(get_chrom=True)
    ld0, _, _ = ring.linopt6()
    i1, i2, i3, i4, i5 = ring.get_radiation_integrals()
    p = ring.radiation_parameters()
    # get_optics and get_radiation_integrals work on the cell; radiation_parameters on the whole ring.
    print(f"{ring.name}: cell tunes {rd.tune[0]:.10f} {rd.tune[1]:.10f}; cell chromaticity (AT tracking) "
          f"{rd.chromaticity[0]:.8f} {rd.chromaticity[1]:.8f}")
    print(f"  start beta {ld0.beta[0]:.10f} {ld0.beta[1]:.10f} eta {ld0.dispersion[0]:.10f}")
    print(f"  per cell I1 {i1:.10e} I2 {i2:.10e} I3 {i3:.10e} I4 {i4:.10e} I5 {i5:.10e}")
    print(f"  emittance {p.emittances[0]:.8e} Jx {p.J[0]:.8f} Jz {p.J[2]:.8f} sigma_delta {p.sigma_e:.8e} "
          f"alphac {p.alphac:.8e} U0/cell [keV] {p.U0 / n / 1e3:.8f} damping times [ms] "
          f"{p.Tau[0] * 1e3:.6f} {p.Tau[1] * 1e3:.6f} {p.Tau[2] * 1e3:.6f}")
    if native:
        ours = native[ring.name]
        theirs = dict(qx=rd.tune[0], qy=rd.tune[1], chromx=rd.chromaticity[0], chromy=rd.chromaticity[1],
                      betax0=ld0.beta[0], betay0=ld0.beta[1], etax0=ld0.dispersion[0], i1=i1, i2=i2, i3=i3,
                      i4=i4, i5=i5, emitx=p.emittances[0], jx=p.J[0], jz=p.J[2], e_spread=p.sigma_e,
                      alphac=p.alphac)
        print("  relative difference engine - AT:")
        for key, value in theirs.items():
            print(f"    {key:9s} {ours[key]: .10e} {(ours[key] - value) / abs(value): .2e}")


def key_value_lines(command):
    """Runs a native benchmark and returns its lines `name key=value ...` as {name: {key: value}}."""
    out = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    figures = {}
    for line in out.splitlines():
        name, *pairs = line.split()
        if pairs and all("=" in p for p in pairs):
            figures[name] = {k: float(v) for k, v in (p.split("=") for p in pairs)}
    return figures


def native_figures(bench):
    return key_value_lines([bench, "0.05"])


if __name__ == "__main__":
    native = native_figures(sys.argv[1]) if len(sys.argv) > 1 else None
    report(fodo(), native)
    report(dba(), native)
