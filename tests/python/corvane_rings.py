"""Rings for the lattice tests, and an independent numpy reference of their linear optics.

Each ring is described once as a list of element specifications; `build` makes the package's own objects
from it (a new Line each time: building a lattice adds the START and END markers to the line) and
`reference` computes the optics from closed-form element matrices, without the package.
"""
import math

import numpy as np

from zolvex import Dipole, Drift, Line, Quadrupole, Sextupole, Status

#: Quantum excitation constant Cq = 55 hbar / (32 sqrt(3) m_e c) [m].
CQ = 3.8319e-13
#: Electron rest energy [eV].
ME_EV = 510998.95
#: Radiation constant C_gamma = 4 pi r_e / (3 (m_e c^2)^3) [m / GeV^3].
C_GAMMA = 8.846e-5

# (name, kind, length, k1, angle[, k2]) of the elements a cell may use.
ELEMENTS = {
    "QF": ("Quadrupole", 0.5, 0.4, 0.0),
    "QD": ("Quadrupole", 0.5, -0.4, 0.0),
    "D": ("Drift", 1.0, 0.0, 0.0),
    "DS": ("Drift", 0.25, 0.0, 0.0),
    "B": ("Dipole", 1.0, 0.0, 2.0 * math.pi / 16.0),
    "BG": ("Dipole", 1.2, -0.05, 2.0 * math.pi / 20.0),
    "SF": ("Sextupole", 0.2, 0.0, 0.0),
}

#: A FODO ring of 8 cells with sector bends (no edge angles).
FODO_CELL = ["QF", "D", "B", "D", "QD", "D", "B", "D"]
FODO_CELLS = 8
#: A ring of 10 cells with gradient bends and sextupoles (zero strength: linear optics unchanged).
GRADIENT_CELL = ["QF", "DS", "SF", "DS", "BG", "D", "QD", "D", "BG", "DS", "SF", "DS"]
GRADIENT_CELLS = 10


def make_element(name):
    kind, length, k1, angle = ELEMENTS[name]
    if kind == "Quadrupole":
        return Quadrupole(name, l=length, k1=k1)
    if kind == "Drift":
        return Drift(name, l=length)
    if kind == "Sextupole":
        return Sextupole(name, l=length, k2=0.0)
    return Dipole(name, l=length, angle=angle, k1=k1)


def build(cell=FODO_CELL, cells=FODO_CELLS, energy=3e9, **status):
    """(line, status) of the ring: `cells` copies of `cell`, one element object per name."""
    objects = {name: make_element(name) for name in set(cell)}
    line = Line("RING", [objects[name] for name in cell] * cells)
    stat = Status(energy=energy, **status)
    return line, stat


# --------------------------------------------------------------------------- reference optics

def piece_matrices(k1, h, length):
    """(Mx 3x3, My 2x2) of a sector piece of `length`."""
    def block(kk, ll):
        if kk > 0.0:
            w = math.sqrt(kk)
            return math.cos(w * ll), math.sin(w * ll) / w, -w * math.sin(w * ll), (1.0 - math.cos(w * ll)) / kk
        if kk < 0.0:
            w = math.sqrt(-kk)
            return math.cosh(w * ll), math.sinh(w * ll) / w, w * math.sinh(w * ll), (1.0 - math.cosh(w * ll)) / kk
        return 1.0, ll, 0.0, 0.5 * ll * ll

    c, s, cp, d = block(k1 + h * h, length)
    mx = np.array([[c, s, h * d], [cp, c, h * s], [0.0, 0.0, 1.0]])
    cy, sy, cpy, _ = block(-k1, length)
    my = np.array([[cy, sy], [cpy, cy]])
    return mx, my


def _twiss_step(m, beta, alpha):
    gamma = (1.0 + alpha * alpha) / beta
    b = m[0, 0] ** 2 * beta - 2 * m[0, 0] * m[0, 1] * alpha + m[0, 1] ** 2 * gamma
    a = -m[0, 0] * m[1, 0] * beta + (m[0, 0] * m[1, 1] + m[0, 1] * m[1, 0]) * alpha - m[0, 1] * m[1, 1] * gamma
    mu = math.atan2(m[0, 1], m[0, 0] * beta - m[0, 1] * alpha)
    return b, a, mu


def _periodic(m):
    cos_mu = 0.5 * (m[0, 0] + m[1, 1])
    sin_mu = math.copysign(math.sqrt(1.0 - cos_mu * cos_mu), m[0, 1])
    return m[0, 1] / sin_mu, (m[0, 0] - m[1, 1]) / (2.0 * sin_mu)


def reference(cell=FODO_CELL, cells=FODO_CELLS, energy=3e9, slices=200):
    """Periodic optics of the ring from closed-form matrices.

    Returns a dict: tunes, natural chromaticity -(1/4 pi) \\oint K beta ds (K = k1 + h^2 horizontally,
    -k1 vertically; Simpson's rule over `slices` pieces per element), the radiation integrals I1, I2,
    I4, I5, the emittance, momentum compaction, partition number Jx and energy loss, the circumference
    and beta/dispersion at every element exit (position 1 ... n; position 0 is the start).
    """
    names = list(cell) * cells
    specs = [ELEMENTS[n] for n in names]
    mx_turn, my_turn = np.eye(3), np.eye(2)
    for kind, length, k1, angle in specs:
        h = angle / length if length else 0.0
        if kind not in ("Quadrupole", "Dipole"):
            k1 = 0.0
        mx, my = piece_matrices(k1, h, length)
        mx_turn, my_turn = mx @ mx_turn, my @ my_turn
    bx, ax = _periodic(mx_turn[:2, :2])
    by, ay = _periodic(my_turn)
    eta = np.linalg.solve(np.eye(2) - mx_turn[:2, :2], mx_turn[:2, 2])

    out = {"betax": [bx], "betay": [by], "etax": [eta[0]], "s": [0.0]}
    nux = nuy = 0.0
    chromx = chromy = 0.0
    i1 = i2 = i4 = i5 = 0.0
    s_pos = 0.0
    state = (bx, ax, by, ay, eta[0], eta[1])
    for kind, length, k1, angle in specs:
        h = angle / length if length else 0.0
        if kind not in ("Quadrupole", "Dipole"):
            k1 = 0.0
        n = slices if (k1 != 0.0 or h != 0.0) else 1
        if n % 2:
            n += 1
        ds = length / n
        # Values at the n + 1 slice boundaries, for Simpson's rule.
        samples = []
        cur = state
        for j in range(n + 1):
            b_x, a_x, b_y, a_y, e, ep = cur
            g_x = (1.0 + a_x * a_x) / b_x
            samples.append((b_x, b_y, e, g_x * e * e + 2 * a_x * e * ep + b_x * ep * ep))
            if j == n:
                break
            mx, my = piece_matrices(k1, h, ds)
            b_x2, a_x2, mux = _twiss_step(mx[:2, :2], b_x, a_x)
            b_y2, a_y2, muy = _twiss_step(my, b_y, a_y)
            e2 = mx[0, 0] * e + mx[0, 1] * ep + mx[0, 2]
            ep2 = mx[1, 0] * e + mx[1, 1] * ep + mx[1, 2]
            nux += mux
            nuy += muy
            cur = (b_x2, a_x2, b_y2, a_y2, e2, ep2)
        if length > 0.0:
            w = np.ones(n + 1)
            w[1:-1:2], w[2:-1:2] = 4.0, 2.0
            w *= ds / 3.0
            smp = np.array(samples)
            chromx += -(k1 + h * h) * np.dot(w, smp[:, 0]) / (4 * math.pi)
            chromy += k1 * np.dot(w, smp[:, 1]) / (4 * math.pi)
            i1 += h * np.dot(w, smp[:, 2])
            i2 += h * h * length
            i4 += h * (h * h + 2 * k1) * np.dot(w, smp[:, 2])
            i5 += abs(h) ** 3 * np.dot(w, smp[:, 3])
        state = cur
        s_pos += length
        out["betax"].append(cur[0])
        out["betay"].append(cur[2])
        out["etax"].append(cur[4])
        out["s"].append(s_pos)
    gamma = energy / ME_EV
    out.update(
        Qx=nux / (2 * math.pi), Qy=nuy / (2 * math.pi), chromx=chromx, chromy=chromy,
        I1=i1, I2=i2, I4=i4, I5=i5, circumference=s_pos,
        emitx=CQ * gamma * gamma * i5 / (i2 - i4), Jx=1.0 - i4 / i2, alphac=i1 / s_pos,
        U0_keV=C_GAMMA / (2 * math.pi) * (energy * 1e-9) ** 4 * i2 * 1e6,
    )
    for key in ("betax", "betay", "etax", "s"):
        out[key] = np.array(out[key])
    return out
