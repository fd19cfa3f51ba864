"""Thread scaling of the parallel calls of zolvex: throughput and parallel efficiency on 1 ... 8 threads,
and the default thread count of small calls (not run by CI; prints tables and makes no timed
assertions).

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

Every result is compared with the one-thread result; a difference is printed as DIFFER. The
targets: DA, off-momentum DA and LMA at least 0.6 efficient on 8 threads.

Small calls: one-turn track() of 1 ... 32 particles with the default thread count (npara=None) against
npara=1 (medians of `--small-repeat` calls), on the processors the process may run on, then with one of
them kept busy by another process (a spinning child pinned to it), and the same on two processors of
which one is busy (in a child process limited to them). Target: the default at most 1.2 x npara=1.

    pip install .
    python bench/bench_threads.py [--ring hmba|dba] [--turns 100 (hmba), 500 (dba)] [--repeat 3]
                                  [--threads 1 2 3 4 5 6 7 8] [--small-repeat 41] [--small-only]
"""
import argparse
import json
import math
import os
import statistics
import subprocess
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


#: Particles of the small calls, and the ratio default / npara=1 they must stay within.
SMALL_BEAMS = (1, 2, 3, 4, 8, 16, 32)
SMALL_TARGET = 1.2
#: Efficiency on 8 threads that the scans must reach.
SCAN_TARGET = 0.6


def median_time(fn, repeat):
    """Median wall time of `repeat` calls of fn in seconds."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


class BusyCore:
    """Another process spinning on processor `cpu` while the block runs."""

    def __init__(self, cpu):
        self.cpu = cpu

    def __enter__(self):
        self.proc = subprocess.Popen([sys.executable, "-c",
                                      f"import os\nos.sched_setaffinity(0, {{{self.cpu}}})\nwhile True: pass"])
        time.sleep(0.3)  # until it spins
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()


def small_call_times(ring_name, repeat, busy):
    """{particles: (seconds with npara=1, seconds with the default count)} of one-turn calls, with one of
    the processors this process may run on kept busy when `busy`."""
    ring = zolvex_ring(ring_name)
    beams = {n: beam(ring, n) for n in SMALL_BEAMS}
    for b in beams.values():  # warm-up: the thread pool and the caches
        ring.track(b, npara=1)
        ring.track(b)

    def measure():
        # The two calls in turn, so that both meet the same state of the machine.
        times = {}
        for n, b in beams.items():
            one, default = [], []
            for _ in range(repeat):
                one.append(median_time(lambda: ring.track(b, npara=1), 1))
                default.append(median_time(lambda: ring.track(b), 1))
            times[n] = (statistics.median(one), statistics.median(default))
        return times
    if not busy:
        return measure()
    with BusyCore(max(os.sched_getaffinity(0))):
        return measure()


def small_calls(args):
    """Rows of the small-call table: (label, {particles: (t1, default)})."""
    rows = [("all processors", small_call_times(args.ring, args.small_repeat, False)),
            ("all processors, one busy", small_call_times(args.ring, args.small_repeat, True))]
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) >= 2:
        child = subprocess.run([sys.executable, os.path.abspath(__file__), "--ring", args.ring,
                                "--small-repeat", str(args.small_repeat), "--small-child", json.dumps(cpus[:2])],
                               capture_output=True, text=True, check=True)
        times = json.loads(child.stdout.strip().splitlines()[-1])
        rows.append(("two processors, one busy", {int(n): tuple(t) for n, t in times.items()}))
    return rows


def print_small_calls(rows):
    print("\ndefault-thread one-turn track() against npara=1 (medians; ratio = default / npara=1):")
    print(f"  {'':28s}" + "".join(f"{f'{n} part.':>22s}" for n in SMALL_BEAMS))
    worst = {}
    for label, times in rows:
        cells = []
        for n in SMALL_BEAMS:
            t1, td = times[n]
            cells.append(f"{t1 * 1e3:7.3f}/{td * 1e3:7.3f} ms {td / t1:4.2f}")
        worst[label] = max(td / t1 for t1, td in times.values())
        print(f"  {label:28s}" + "".join(f"{c:>22s}" for c in cells))
    for label, ratio in worst.items():
        if "busy" in label:
            verdict = "met" if ratio <= SMALL_TARGET else "NOT met"
            print(f"  target default <= {SMALL_TARGET} x npara=1 ({label}): worst {ratio:.2f}, {verdict}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--ring", choices=["hmba", "dba"], default="hmba")
    parser.add_argument("--turns", type=int, default=None)
    parser.add_argument("--particles", type=int, default=64)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2, 3, 4, 5, 6, 7, 8])
    parser.add_argument("--small-repeat", type=int, default=41)
    parser.add_argument("--small-only", action="store_true", help="only the table of small calls")
    parser.add_argument("--small-child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.small_child:  # the small calls on two processors, one of them busy (run by small_calls)
        os.sched_setaffinity(0, json.loads(args.small_child))
        print(json.dumps(small_call_times(args.ring, args.small_repeat, True)))
        return 0
    if args.small_only:
        print_small_calls(small_calls(args))
        return 0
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
    scan_efficiency, scan_one_thread = {}, {}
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
            if threads == 8 and label.split(" (")[0] in ("DA", "off-momentum DA", "LMA"):
                scan_efficiency[label.split(" (")[0]] = t1 / (threads * t)
                scan_one_thread[label.split(" (")[0]] = t1
        print(f"  {label:50s}{''.join(cells)}   {unit}{'' if same else '  DIFFER'}")
    # A trial that survives rides its whole course in one batch after the other: the scan on t
    # threads takes at least that course's time in the batches the threads can carry (8 lanes: the
    # trials of 11 lines spread over 8 threads), so eff <= t1 / (8 x that time).
    course = median_time(lambda: ring.track(beam(ring, 8), nturn1=turns, npara=1), args.repeat)
    for name, eff in scan_efficiency.items():
        bound = (f" (a survivor's {turns} turns in a batch of 8 take {course * 1e3:.1f} ms: "
                 f"eff <= {scan_one_thread[name] / (8 * course):.2f})") if name != "LMA" else ""
        print(f"  target {name} >= {SCAN_TARGET} efficiency on 8 threads: {eff:.2f}, "
              f"{'met' if eff >= SCAN_TARGET else 'NOT met'}{bound}")
    print_small_calls(small_calls(args))
    load = os.getloadavg() if hasattr(os, "getloadavg") else (float("nan"),) * 3
    print(f"load average after {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
