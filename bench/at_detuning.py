"""Driving terms and amplitude-dependent tune shifts of three one-cell rings from accelerator-toolbox,
against the three native engines (not run by CI).

Rings (the same as print_rings() of bench/bench_driving_terms.cpp): a FODO cell with thin octupoles, the
same cell with thin sextupoles, and the DBA cell of the test fixtures with thick sextupoles, each a ring
of one period. AT gives its tracking-based detuning (`at.detuning`, the tune change per unit action J
with x = sqrt(2 J beta) cos phi) and its analytic driving terms (`at.get_rdts`, which skips thin
multipoles: the sextupole cell is rebuilt there with 0.1 mm magnets of the same integrated strength).
The engines publish the tune shifts per unit of 2J, so the script compares 2 * dnu/dJ (engine) with AT.
AT's h22000, h11110, h00220 have the opposite sign convention to the fast engine's.

    pip install accelerator-toolbox
    python bench/at_detuning.py build/bench/bench_driving_terms
"""
import math
import sys

import at
import numpy as np

sys.path.insert(0, __file__.rsplit("/", 1)[0])
import at_reference  # noqa: E402  (the DBA cell in AT)

ENERGY = 3e9


def fodo_cell(k2f=0.0, k2d=0.0, octupoles=False, length=0.0):
    """fodo_line of lattice_fixtures.hpp (ncells = 10) with thin sextupoles and octupoles; AT's thin
    PolynomB is the integrated k2 / 2 and k3 / 6. With `length` > 0 the multipoles are that short thick
    magnets of the same integrated strength (at.get_rdts skips thin multipoles)."""

    def thin(name, order, value):
        poly = [0.0] * 4
        if length > 0.0:
            poly[order] = value / length
            return at.Multipole(name, length, [0.0] * 4, poly)
        poly[order] = value
        return at.ThinMultipole(name, poly_a=[0.0] * 4, poly_b=poly)

    a = math.pi / 10
    els = [at.Quadrupole("QF", 0.2, 1.0)]
    if octupoles:
        els.append(thin("OF", 3, 200.0 / 6))
    if k2f:
        els.append(thin("SF", 2, k2f / 2))
    els += [at.Drift("D", 0.5), at.Dipole("B", 1.5, a, 0.0), at.Drift("D", 0.5)]
    if octupoles:
        els.append(thin("OD", 3, -150.0 / 6))
    if k2d:
        els.append(thin("SD", 2, k2d / 2))
    els.append(at.Quadrupole("QD", 0.4, -1.0))
    if k2d:
        els.append(thin("SD", 2, k2d / 2))
    els += [at.Drift("D", 0.5), at.Dipole("B", 1.5, a, 0.0), at.Drift("D", 0.5)]
    if k2f:
        els.append(thin("SF", 2, k2f / 2))
    els.append(at.Quadrupole("QF", 0.2, 1.0))
    return at.Lattice(els, name="FODO", energy=ENERGY, periodicity=1)


def engines(bench):
    return at_reference.key_value_lines([bench, "rings"])


def tracked(ring):
    ring.disable_6d()
    _, coefficients, *_ = at.detuning(ring, xm=3e-5, ym=3e-5, npoints=5, nturns=2048)
    # rows: d/dJx, d/dJy; columns: nux, nuy
    return {"dnux_dJx": coefficients[0][0], "dnux_dJy": coefficients[1][0], "dnuy_dJx": coefficients[0][1],
            "dnuy_dJy": coefficients[1][1]}


def main():
    native = engines(sys.argv[1]) if len(sys.argv) > 1 else {}
    for name, ring in (("OCT", fodo_cell(octupoles=True)), ("SEXT", fodo_cell(3.0, -5.0))):
        t = tracked(ring)
        print(f"{name}: AT tracking dnux/dJx {t['dnux_dJx']:.6g} dnux/dJy {t['dnux_dJy']:.6g} "
              f"dnuy/dJx {t['dnuy_dJx']:.6g} dnuy/dJy {t['dnuy_dJy']:.6g}")
        for engine in ("periodic", "fast", "nonperiodic"):
            e = native.get(f"{name}/{engine}")
            if e:
                print(f"  2 x {engine:11s} {2 * e['dnux_dJx']:.6g} {2 * e['dnux_dJy']:.6g} "
                      f"{2 * e['dnuy_dJy']:.6g}   ratio to AT "
                      f"{2 * e['dnux_dJx'] / t['dnux_dJx']:.4f} {2 * e['dnux_dJy'] / t['dnux_dJy']:.4f} "
                      f"{2 * e['dnuy_dJy'] / t['dnuy_dJy']:.4f}")

    dba = at_reference.dba()
    dba.periodicity = 1
    for name, ring in (("SEXT", fodo_cell(3.0, -5.0, length=1e-4)), ("DBA", dba)):
        compare_rdts(name, ring, native)


def compare_rdts(name, ring, native):
    ring.disable_6d()
    # first-order terms in the per-position record, second-order ones in the totals
    first, total, _ = at.get_rdts(ring, [0], list(at.RDTType), second_order=True)
    t = tracked(ring)
    print(f"{name}: AT tracking dnux/dJx {t['dnux_dJx']:.6g} dnux/dJy {t['dnux_dJy']:.6g} "
          f"dnuy/dJy {t['dnuy_dJy']:.6g}; at.get_rdts against the engines:")
    keys = ["h21000", "h30000", "h10110", "h10020", "h10200", "h22000", "h11110", "h00220", "h31000", "h40000",
            "h20110", "h11200", "h20020", "h20200", "h00310", "h00400", "dnux_dJx", "dnux_dJy", "dnuy_dJy"]
    for engine in ("periodic", "fast", "nonperiodic"):
        e = native.get(f"{name}/{engine}")
        if not e:
            continue
        print(f"  {engine}: key AT engine (2 x engine for the tune shifts; H22000 ... signed real parts)")
        for key in keys:
            source = total if key in total.dtype.names else first
            value = np.ravel(getattr(source, key))[0]
            ours = e[key.upper() if key.startswith("h") else key]
            if key.startswith("dnu"):
                ours *= 2
                ref = value.real
            elif key in ("h22000", "h11110", "h00220"):
                ref = value.real
            else:
                ref = abs(value)
            if abs(ours) < 1e11:
                print(f"    {key:9s} {ref: .6g} {ours: .6g}")


if __name__ == "__main__":
    main()
