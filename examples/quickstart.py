"""zolvex quickstart: a small electron storage ring, its optics and ring results, a few tracked particles,
its dynamic aperture, and a plot of the beta functions and dispersion along the ring.

Run with ``python examples/quickstart.py`` after ``pip install .``.
"""
import math

import numpy as np

from zolvex import Corvane, Status, translate

# A 3 GeV ring of 12 FODO cells (two sector bends of 2 pi / 24 and two sextupoles per cell), written in
# the package's lattice text: `translate` reads it without executing it and returns the objects it
# defines. Corvane.export writes the same form into the scripts it exports.
LATTICE = """
QF = Quadrupole("QF", l=0.4, k1=1.0, nslice=4)
QD = Quadrupole("QD", l=0.4, k1=-1.0, nslice=4)
SF = Sextupole("SF", l=0.15, k2=15.0, nslice=2)
SD = Sextupole("SD", l=0.15, k2=-25.0, nslice=2)
B = Dipole("B", l=1.5, angle=0.2617993877991494, nslice=8)
D1 = Drift("D1", l=0.4)
D2 = Drift("D2", l=0.25)
CELL = Line("CELL", [QF, D2, SF, D2, B, D1, QD, D2, SD, D2, B, D1])
RING = Line("RING", [CELL, CELL, CELL, CELL, CELL, CELL, CELL, CELL, CELL, CELL, CELL, CELL])
"""
RING = translate(LATTICE)["RING"]

stat = Status(energy=3e9, period=True, nperiods=1)
ring = Corvane("RING", stat, RING)
ring.calc()

print(f"Ring of {ring.length} positions, circumference {ring['circumference']:.3f} m")
print(f"  tunes                      Qx = {ring['Qx']:.5f}   Qy = {ring['Qy']:.5f}")
print(f"  natural chromaticity       x  = {ring['nature_chromx']:.4f}   y  = {ring['nature_chromy']:.4f}")
print(f"  horizontal emittance       {ring['emitx'] * 1e9:.3f} nm rad")
print(f"  energy spread              {ring['e_spread']:.3e}")
print(f"  momentum compaction        {ring['alphac']:.4e}")
print(f"  energy loss per turn       {ring['U0']:.2f} keV")
print(f"  damping partition numbers  Jx = {ring['Jx']:.4f}   Jy = {ring['Jy']:.4f}   Jz = {ring['Jz']:.4f}")
print(f"  damping times              x = {ring['taux']:.3f}   y = {ring['tauy']:.3f}   z = {ring['tauz']:.3f} ms")
print(f"  driving terms              |h21000| = {ring['H21000']:.3f}   |h30000| = {ring['H30000']:.3f}")
# The amplitude-dependent tune shifts are published per unit 2J (dnux/dJx is twice the value).
print(f"  tune shift with amplitude  dnux/d(2Jx) = {ring['dnux_dJx']:.1f} 1/m   "
      f"dnux/d(2Jy) = {ring['dnux_dJy']:.1f} 1/m   dnuy/d(2Jy) = {ring['dnuy_dJy']:.1f} 1/m")

# Optics at every position: (positions, array of shape (n, 4)), the values at the element exits.
positions, optics = ring[:, ["s", "betax", "betay", "etax"]]
print(f"  beta max at element exits  x = {optics[:, 1].max():.3f} m   y = {optics[:, 2].max():.3f} m")
# The optics sampled every 5 cm inside the elements as well (columns in the order of the key list):
# the maxima of beta lie inside the quadrupoles.
s, betax, betay, etax = ring.optics(step=0.05, key=["coord", "betax", "betay", "etax"]).T
print(f"  beta max along the ring    x = {betax.max():.3f} m   y = {betay.max():.3f} m")

# Track five particles with growing horizontal amplitude for 500 turns.
beam = np.zeros((5, 7))
beam[:, 0] = [1e-3, 1e-2, 3e-2, 6e-2, 1e-1]
beam[:, 2] = 1e-5
out = ring.track(beam, nturn1=500)
print("Tracking, 500 turns:")
for x0, row in zip(beam[:, 0], out):
    state = "survives" if row[6] == 0.0 else f"lost in turn {int(row[7])} at position {int(row[8])}"
    print(f"  x0 = {x0 * 1e3:5.1f} mm  {state}")

# Dynamic aperture at the ring start: a polar scan in beam sizes over the upper half plane. The scan
# stores DA (the smallest radius squared, in sigma^2) and DA_SIGMA (the spread of the radii) in the
# lattice and returns the boundary points (x, y) in metres, one per direction. Each direction searches
# down from max_da_range beam sizes; one that survives there only says "at least this" (the call warns),
# so the limit is set above this ring's aperture.
ring["max_da_range"] = 100
boundary = ring.get_DA_area()
print(f"Dynamic aperture, {boundary.shape[1]} directions, {stat['track_turns']} turns:")
print(f"  smallest radius            {math.sqrt(ring['DA']):.1f} beam sizes   spread {ring['DA_SIGMA']:.2f}")
print(f"  boundary                   x = {boundary[0].min() * 1e3:.1f} ... {boundary[0].max() * 1e3:.1f} mm"
      f"   y <= {boundary[1].max() * 1e3:.1f} mm")

try:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    print("matplotlib is not installed: no plot (pip install \".[plot]\" or pip install matplotlib)")
else:
    fig, ax = plt.subplots(figsize=(8, 4))
    ax.plot(s, betax, label=r"$\beta_x$")
    ax.plot(s, betay, label=r"$\beta_y$")
    ax.set_xlabel("s [m]")
    ax.set_ylabel(r"$\beta$ [m]")
    ax2 = ax.twinx()
    ax2.plot(s, etax, "g--", label=r"$\eta_x$")
    ax2.set_ylabel(r"$\eta_x$ [m]")
    ax.legend(loc="upper left")
    ax2.legend(loc="upper right")
    fig.tight_layout()
    fig.savefig("quickstart_optics.png", dpi=120)
    print("Saved the optics plot to quickstart_optics.png")
