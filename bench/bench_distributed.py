"""Population evaluation on a local Dask cluster of one and of two worker processes, next to the
in-process evolution (not run by CI; prints candidates per second and makes no timed assertions).

The ring and the population are those of part (3) of bench/bench_vs_at.py: the 16-cell DBA-like ring
(336 elements), three quadrupole families within 2 %, tune and chromaticity constraints, the emittance
as objective. Each worker process builds its lattice once (the first, untimed call) and evaluates chunks
of rows on its own pool of `nkernel` threads; the cluster's results are checked against the in-process
ones.

    pip install .[distributed]
    python bench/bench_distributed.py [--population 2048] [--repeat 3] [--nkernel 1]

`--nkernel` is the thread count of each worker process's pool (up to the processor count, whatever
OMP_NUM_THREADS the workers start with).
"""
import argparse
import os
import sys
import time

import numpy as np

from zolvex.tools.distributed import DaskEvolution, LatticeSource

QUADS = {"QF1": 1.5, "QD1": -1.0, "QF2": 1.0}


def setup(population):
    # The ring of the other benchmark, imported here: the worker processes import this file again.
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from bench_vs_at import zolvex_ring
    ring = zolvex_ring()
    lo = np.array([min(0.98 * k, 1.02 * k) for k in QUADS.values()])
    hi = np.array([max(0.98 * k, 1.02 * k) for k in QUADS.values()])
    commands = ["".join(f"VAR,NAME={q}[0].k1,LOWER={a},UPPER={b};" for q, a, b in zip(QUADS, lo, hi)) +
                f"CONSTRAINT,EXPR:=DIM(ABS(Qx-{ring['Qx']:.2f}),0.05)+DIM(ABS(Qy-{ring['Qy']:.2f}),0.05);"
                "CONSTRAINT,EXPR:=DIM(ABS(END[0].chromx-1),1)+DIM(ABS(END[0].chromy-1),1);"
                "OPTIMIZE,EXPR:=emitx;"]
    for text in commands:
        ring.parse(text)
    x = np.ascontiguousarray(np.random.default_rng(1).uniform(lo, hi, size=(population, len(QUADS))))
    return ring, commands, x


def rate(rows, fn, repeat):
    fn()  # warm-up: builds the workers' lattices
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return rows / best


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--population", type=int, default=2048)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--nkernel", type=int, default=1)
    args = parser.parse_args()
    try:
        import dask
        from dask.distributed import Client, LocalCluster
    except ImportError:
        print("dask.distributed is not installed (pip install .[distributed])")
        return 0
    cores = os.cpu_count() or 1
    m = args.population
    ring, commands, x = setup(m)
    source = LatticeSource.from_lattice(ring, commands)
    obj = np.zeros((m, source.num_objectives))
    cv = np.zeros((m, source.num_constraints))
    print(f"{m} candidates, {cores} cores; candidates per second (best of {args.repeat})")

    base = rate(m, lambda: ring.evolution(x, obj, cv), args.repeat)
    reference = (obj.copy(), cv.copy())
    print(f"  {'in this process, 1 worker':46s} {base:10.0f}")
    for nkernel in sorted({max(1, cores // 2), cores}):
        ring.set_parallel(nkernel)
        r = rate(m, lambda: ring.evolution(x, obj, cv), args.repeat)
        print(f"  {f'in this process, {ring.nkernel} workers':46s} {r:10.0f}   {r / base:5.2f}x")

    nkernel = args.nkernel
    one = None
    for processes in (1, 2):
        with LocalCluster(n_workers=processes, threads_per_worker=1, dashboard_address=None) as cluster, \
                Client(cluster) as client, DaskEvolution(client, source, nkernel=nkernel) as evo:
            out_obj, out_cv = np.zeros_like(obj), np.zeros_like(cv)
            r = rate(m, lambda: evo.evolution(x, out_obj, out_cv), args.repeat)
        same = np.array_equal(out_obj, reference[0]) and np.array_equal(out_cv, reference[1])
        one = one or r
        label = f"Dask, {processes} process(es) x {nkernel} thread(s)"
        print(f"  {label:46s} {r:10.0f}   {r / base:5.2f}x vs 1 worker, {r / one:5.2f}x vs 1 process; "
              f"results {'identical' if same else 'DIFFER'}")
    return 0


if __name__ == "__main__":  # the worker processes import this file again
    sys.exit(main())
