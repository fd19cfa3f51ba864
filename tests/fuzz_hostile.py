"""The full hostile-input run (not part of CI; a seeded slice of it runs in
tests/python/test_hostile_inputs.py): generated inputs across the Python API in child interpreters,
tallied as results, clean exceptions, calls stopped by an alarm after their time budget, crashes,
hangs and silent wrong results. Exits non-zero when any input crashed, hung or was silently wrong.

    python tests/fuzz_hostile.py [--count 20000] [--loader-count 4000] [--seed 1] [--jobs 4] [--python PYTHON]

`--loader-count` more inputs go through the status loaders (mutated 256-byte records into
Status.from_bytes and into a lattice's own Status, tests/python/hostile_loaders.py).
"""
import argparse
import concurrent.futures
import os
import sys
import time
from collections import Counter

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "python"))
import hostile_inputs  # noqa: E402
import hostile_loaders  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=20000)
    parser.add_argument("--loader-count", type=int, default=4000, help="mutated status records")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=4, help="child interpreters at once")
    parser.add_argument("--python", default=sys.executable, help="interpreter with zolvex installed")
    args = parser.parse_args()

    cases = list(hostile_inputs.generate(args.seed, args.count))
    cases += list(hostile_inputs.REPRODUCERS.values())
    cases += list(hostile_loaders.generate(args.seed, args.loader_count))
    cases += list(hostile_loaders.REPRODUCERS.values())
    chunks = [cases[i::args.jobs] for i in range(args.jobs)]
    start = time.perf_counter()
    tally, bad = Counter(), []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for t, b in pool.map(lambda chunk: hostile_inputs.run(chunk, python=args.python), chunks):
            tally.update(t)
            bad += b
    elapsed = time.perf_counter() - start
    reproducers = len(hostile_inputs.REPRODUCERS) + len(hostile_loaders.REPRODUCERS)
    print(f"{len(cases)} inputs (seed {args.seed}, {args.loader_count} status records, {reproducers} reproducers) "
          f"in {elapsed:.0f} s")
    for kind in ("result", "exception", "stopped", "crash", "hang", "silent"):
        print(f"  {kind:10s} {tally[kind]:6d}")
    for kind, count in Counter(k for k, _ in bad).most_common():
        example = next(code for k, code in bad if k == kind)
        print(f"{count:6d} x {kind}\n         e.g. {example.strip().replace(chr(10), ' ; ')[:160]}")
    return 1 if tally["crash"] or tally["hang"] or tally["silent"] else 0


if __name__ == "__main__":
    sys.exit(main())
