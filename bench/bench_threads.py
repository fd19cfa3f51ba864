"""Thread scaling of the parallel calls of zolvex: throughput and parallel efficiency on 1, 2, 4 and 8
threads (not run by CI; prints a table and makes no timed assertions).

Efficiency on t threads = time on 1 thread / (t x time on t threads); each time is the best of
`--repeat` calls. The ring (--ring) is one of bench/bench_vs_at.py: hmba, AT's light-source cell x 32
(3 872 elements; loses particles beyond about 450 beam sizes horizontally, within a turn), or dba, the
16-cell DBA-like ring (336 elements, two sextupole families; loses particles beyond about 2 beam sizes
horizontally, within a few turns).

  - track, no losses: the beam of bench_vs_at.py (one beam size, every particle survives).
  - track, with losses: amplitudes 0.1 ... 6 (dba) or 900 (hmba) beam sizes in the order of their
    amplitude (as a user lays out a scan), so the survivors, which cost every turn, are the first rows
    and the lost ones, which stop after a few turns, the last.
  - DA: get_DA_area() (11 directions, max_da_range 20 (dba) or 500 (hmba), npara = threads).
  - off-momentum DA: calling the instance with the objective off_DA (11 momentum values, rf_dp 0.03;
    the call also computes the optics once).
  - LMA: the first 22 positions of the ring.
  - evolution: the population of bench_vs_at.py (optics only, quick candidates; tune constraints
    only), and a smaller one (32 candidates on dba, 8 on hmba) whose objective is the dynamic aperture (long candidates), on a pool of `threads` workers.

Every result is compared with the one-thread result; a difference is printed as DIFFER.

    pip install .
    python bench/bench_threads.py [--ring hmba|dba] [--turns 100 (hmba), 500 (dba)] [--repeat 3]
                                  [--threads 1 2 4 8]
"""
import argparse
import math
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_vs_at import POPULATION_QUADS, beam, population_problem, zolvex_ring  # noqa: E402

#: Per ring: (largest amplitude of the lossy beam in beam sizes, max_da_range of the scans, turns,
#: candidates of the population whose objective is the dynamic aperture).
RING_SCALES = {"dba": (6.0, 20, 500, 32), "hmba": (900.0, 500, 100, 8)}


def best(fn, repeat):
    """(smallest wall time of `repeat` calls of fn in seconds, the last result)."""
    t, out = math.inf, None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        t = min(t, time.perf_counter() - t0)
    return t, out


def identical(a, b):
    """Bit-for-bit equality of two results (arrays or tuples of arrays)."""
    if isinstance(a, tuple):
        return all(np.array_equal(x, y, equal_nan=True) for x, y in zip(a, b))
    return np.array_equal(a, b, equal_nan=True)


def lossy_beam(ring, n, largest):
    """n particles from 0.1 to `largest` beam sizes along a line at 0.6 rad in the normalised plane,
    ordered by amplitude; about half (hmba) or two thirds (dba) are lost within the first turns."""
    _, (bx, by) = ring["START", ["betax", "betay"]]
    sx, sy = math.sqrt(ring["emitx"] * bx), math.sqrt(0.01 * ring["emitx"] * by)
    a = np.linspace(0.1, largest, n)
    b = np.zeros((n, 7))
    b[:, 0] = a * sx * math.cos(0.6)
    b[:, 2] = a * sy * math.sin(0.6) + 1e-8
    return b


def evolution_case(name, population, objective, **status):
    """(call(threads) -> (objectives, CV), candidates) for a population of 3 quadrupole strengths on
    the ring `name`."""
    ring = zolvex_ring(name)
    for key, value in status.items():
        ring[key] = value
    quads = POPULATION_QUADS[name]
    lo, hi = population_problem(ring, quads, objective, chromaticity=False)
    x = np.ascontiguousarray(np.random.default_rng(1).uniform(lo, hi, size=(population, len(quads))))
    obj = np.zeros((population, len(ring["OPTIMIZE"])))
    cv = np.zeros((population, len(ring["CONSTRAINT"])))

    def call(threads):
        if ring.nkernel != threads:  # the pool is set up outside the timed calls (warm-up)
            ring.set_parallel(threads)
        ring.evolution(x, obj, cv)
        return obj.copy(), cv.copy()
    return call


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--ring", choices=["hmba", "dba"], default="hmba")
    parser.add_argument("--turns", type=int, default=None)
    parser.add_argument("--particles", type=int, default=64)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4, 8])
    args = parser.parse_args()
    largest, da_range, default_turns, da_candidates = RING_SCALES[args.ring]
    turns, n = args.turns or default_turns, args.particles
    load = os.getloadavg() if hasattr(os, "getloadavg") else (float("nan"),) * 3

    ring = zolvex_ring(args.ring)
    print(f"ring {args.ring}: {ring.length - 2} elements; {os.cpu_count()} cores; load average before "
          f"{load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    quiet = beam(ring, n)
    lossy = lossy_beam(ring, n, largest)
    lost = int(np.count_nonzero(ring.track(lossy, nturn1=turns)[:, 6]))

    da_ring = zolvex_ring(args.ring)
    da_ring["track_lines"], da_ring["track_turns"], da_ring["max_da_range"] = 11, turns, da_range
    off_ring = zolvex_ring(args.ring)
    off_ring["track_lines"], off_ring["track_turns"], off_ring["max_da_range"] = 11, turns, da_range
    off_ring["off_or_on_DA"] = False
    qf1_name, qf1_k1 = next(iter(POPULATION_QUADS[args.ring].items()))
    off_ring.parse(f"VAR,NAME={qf1_name}[0].k1;OPTIMIZE,EXPR:=off_DA;")
    qf1 = np.array([qf1_k1])
    positions = list(range(22))

    def set_npara(lat, threads):
        lat["npara"] = threads
        return lat

    # A beam that fills two batches of 32 particles per thread at the largest thread count, so that the
    # lanes of a batch are as full on every thread count as on one.
    big = 64 * max(args.threads)
    quiet_big, lossy_big = beam(ring, big), lossy_beam(ring, big, largest)
    lost_big = int(np.count_nonzero(ring.track(lossy_big, nturn1=turns)[:, 6]))

    cases = [
        (f"track, no losses ({n} particles x {turns} turns)", n * turns, "particle-turns/s",
         lambda t: ring.track(quiet, nturn1=turns, npara=t)),
        (f"track, with losses ({lost} of {n} lost)", n * turns, "particle-turns/s",
         lambda t: ring.track(lossy, nturn1=turns, npara=t)),
        (f"track, no losses ({big} particles x {turns} turns)", big * turns, "particle-turns/s",
         lambda t: ring.track(quiet_big, nturn1=turns, npara=t)),
        (f"track, with losses ({lost_big} of {big} lost)", big * turns, "particle-turns/s",
         lambda t: ring.track(lossy_big, nturn1=turns, npara=t)),
        (f"DA (11 directions, {turns} turns)", 1, "scans/s",
         lambda t: set_npara(da_ring, t).get_DA_area()),
        (f"off-momentum DA (11 momenta, {turns} turns)", 1, "scans/s",
         lambda t: set_npara(off_ring, t)(qf1)),
        (f"LMA ({len(positions)} positions, {turns} turns)", len(positions), "positions/s",
         lambda t: ring.LMA(positions, nturns=turns, npara=t)),
        ("evolution, optics objective (512 candidates)", 512, "candidates/s",
         evolution_case(args.ring, 512, "emitx")),
        (f"evolution, DA objective ({da_candidates} candidates, 100 turns)", da_candidates, "candidates/s",
         evolution_case(args.ring, da_candidates, "DA", track_lines=11, track_turns=100,
                        max_da_range=da_range, npara=1)),
    ]
    ring.track(quiet, nturn1=10, npara=max(args.threads))  # start the thread pool
    header = "".join(f"{f'{t} thr':>12s}{'eff':>6s}" for t in args.threads)
    print(f"\n{'':52s}{header}   (throughput in the unit of the row; eff = t1 / (threads x t))")
    for label, count, unit, call in cases:
        cells, t1, reference, same = [], None, None, True
        for threads in args.threads:
            call(threads)  # warm-up (workers of the pool are built here)
            t, out = best(lambda: call(threads), args.repeat)
            if t1 is None:
                t1, reference = t * threads, out
            else:
                same = same and identical(reference, out)
            cells.append(f"{count / t:12.4g}{t1 / (threads * t):6.2f}")
        print(f"  {label:50s}{''.join(cells)}   {unit}{'' if same else '  DIFFER'}")
    load = os.getloadavg() if hasattr(os, "getloadavg") else (float("nan"),) * 3
    print(f"load average after {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
