"""Evaluating a population of candidates on a Dask cluster.

A lattice cannot be pickled, so each Dask worker process builds its own copy, once, from the lattice's
script text and the command texts parsed into it, and evaluates chunks of candidate rows on its own
worker pool. Here the cluster is a LocalCluster of two processes on this machine; with a real cluster,
pass its Client instead. The rows come back with the values the lattice gives in this process.

Run with ``python examples/distributed_evolution.py`` after ``pip install .[distributed]``.
"""
import os

import numpy as np

from zolvex import Corvane, Status, translate
from zolvex.tools.distributed import DaskEvolution, LatticeSource

# The ring of the quickstart example: 12 FODO cells with two sextupole families.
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

# Four variables (the quadrupole and sextupole families), the tunes and the chromaticity as constraints,
# the emittance and two sextupole driving terms as objectives.
COMMANDS = [
    "VAR,NAME=QF[0].k1,LOWER=0.97,UPPER=1.03;VAR,NAME=QD[0].k1,LOWER=-1.03,UPPER=-0.97;"
    "VAR,NAME=SF[0].k2,LOWER=0,UPPER=5;VAR,NAME=SD[0].k2,LOWER=-8,UPPER=0;",
    "CONSTRAINT,EXPR:=DIM(ABS(Qx-2.72),0.1)+DIM(ABS(Qy-2.28),0.1);"
    "CONSTRAINT,EXPR:=DIM(ABS(END[0].chromx-1),3)+DIM(ABS(END[0].chromy-1),3);"
    "OPTIMIZE,EXPR:=emitx;OPTIMIZE,EXPR:=h21000;OPTIMIZE,EXPR:=h10200;",
]


def main():
    try:
        import dask
        from dask.distributed import Client, LocalCluster
    except ImportError:
        print("dask.distributed is not installed: pip install .[distributed]")
        return

    ring = Corvane("RING", Status(energy=3e9, slice=True), translate(LATTICE)["RING"])
    for text in COMMANDS:
        ring.parse(text)
    source = LatticeSource.from_lattice(ring, COMMANDS)

    rng = np.random.default_rng(7)
    lower, upper = np.array(ring["VAR"][1]), np.array(ring["VAR"][2])
    variables = lower + (upper - lower) * rng.random((400, source.num_variables))
    objectives = np.zeros((len(variables), source.num_objectives))
    cv = np.zeros((len(variables), source.num_constraints))

    threads = max(1, (os.cpu_count() or 2) // 2)
    # Each of the two worker processes runs a pool of half the cores (-1 would take every core in each).
    with LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None) as cluster, \
            Client(cluster) as client, DaskEvolution(client, source, nkernel=threads) as evo:
        evo.evolution(variables, objectives, cv)

    here_obj, here_cv = np.zeros_like(objectives), np.zeros_like(cv)
    ring.evolution(variables.copy(), here_obj, here_cv)
    same = np.array_equal(objectives, here_obj) and np.array_equal(cv, here_cv)
    feasible = np.flatnonzero((cv ** 2).sum(axis=1) == 0.0)
    print(f"{len(variables)} candidates on 2 worker processes ({threads} threads each): "
          f"{len(feasible)} feasible; the same values as in this process: {same}")
    if len(feasible):
        best = feasible[np.argmin(objectives[feasible, 0])]
        qf, qd, sf, sd = variables[best]
        print(f"  smallest emittance {objectives[best, 0] * 1e9:.3f} nm rad at QF k1 = {qf:.4f}, "
              f"QD k1 = {qd:.4f}, SF k2 = {sf:.2f}, SD k2 = {sd:.2f}; "
              f"|h21000| = {objectives[best, 1]:.3f}, |h10200| = {objectives[best, 2]:.3f}")

if __name__ == "__main__":  # the worker processes import this file again
    main()
