#!/usr/bin/env python3
"""orvik benchmarks: each cost as a ratio to the floor the protocol sets.

    ORVIK_BUILD_DIR=build/plain sim/bench.py [--runs N] [--quick] [--json FILE] [NAME...]

Every figure is measured several times on the simulated mesh (sim/testbed.py)
and reported as median and spread (min..max), next to its floor and goal.
The machine is shared and noisy, so the figures are ratios measured side by
side; absolute times are for orientation only.

Benchmarks (NAME): discovery32, discovery64, training, slave, traffic,
idle, idlegrid, memory, medium. Without NAME all run. Each family is a module
of sim/benchmarks/; BENCHMARKS below names them. discovery3 (the three-node
line) is the discovery benchmark small enough for the smoke run. --quick makes every benchmark one
short run (the smoke test); its results are printed but nothing is judged.
Exit status: 0 when every figure was measured (goals missed are reported,
not failures), 1 when a benchmark could not measure.
"""

import argparse
import json
import os
import sys
import time

# The daemons start in their node's directory: the build directory must not be relative.
if os.environ.get("ORVIK_BUILD_DIR"):
    os.environ["ORVIK_BUILD_DIR"] = os.path.abspath(os.environ["ORVIK_BUILD_DIR"])

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchmarks import discovery, hung, idle, medium, memory, slave, traffic, training  # noqa: E402

# name: (run(runs, quick, figures), part of a run without names). Each adds
# its figures to `figures`; a quick run is one short run (the smoke test).
BENCHMARKS = {
    # The three-node line: the discovery benchmark in a few seconds (smoke run).
    "discovery3": (lambda runs, quick, figures: discovery.bench_discovery("line3.json", runs, figures), False),
    "discovery32": (lambda runs, quick, figures: discovery.bench_discovery("grid32.json", runs, figures), True),
    "discovery64": (lambda runs, quick, figures: discovery.bench_discovery("grid64.json", runs, figures), True),
    "training": (lambda runs, quick, figures: training.bench_training_quick(figures) if quick
                 else training.bench_training(runs, figures), True),
    "slave": (lambda runs, quick, figures: slave.bench_slave(runs, figures), True),
    "traffic": (lambda runs, quick, figures: traffic.bench_traffic(runs, figures), True),
    "idle": (lambda runs, quick, figures: idle.bench_idle(runs, 5 if quick else 60, figures), True),
    "idlegrid": (lambda runs, quick, figures: idle.bench_idle_grid(runs, 5 if quick else 60, figures), True),
    "memory": (lambda runs, quick, figures: memory.bench_memory(runs, 1 if quick else 3, figures), True),
    "medium": (lambda runs, quick, figures: medium.bench_medium(1.0 if quick else 3.0, figures), True),
    "hung": (lambda runs, quick, figures: hung.bench_hung(1 if quick else runs, figures), True),
}
ALL = [name for name, (_, in_all) in BENCHMARKS.items() if in_all]


def print_table(figures):
    print()
    print("%-48s %12s %19s %10s %7s %8s %5s" % ("figure", "median", "spread", "floor", "ratio", "goal", ""))
    for f in figures:
        m = f.median()
        spread = "%s..%s" % (fmt(min(f.samples)), fmt(max(f.samples))) if f.samples else "-"
        goal = "-" if f.goal is None else ("%s%g" % ({"ratio<=": "<=", "ratio>=": ">=", "value<": "<"}[f.goal_kind],
                                                     f.goal))
        print("%-48s %8s %-3s %19s %10s %7s %8s %5s" % (
            f.name[:48], fmt(m), f.unit[:3], spread, fmt(f.floor), fmt(f.ratio()), goal, f.verdict()))


def fmt(value):
    if value is None:
        return "-"
    if abs(value) >= 100:
        return "%.0f" % value
    if abs(value) >= 1:
        return "%.2f" % value
    return "%.4f" % value


def main():
    parser = argparse.ArgumentParser(description="orvik benchmarks on the simulated mesh")
    parser.add_argument("names", nargs="*", help="benchmarks to run (default all): " + " ".join(ALL))
    parser.add_argument("--runs", type=int, default=3, help="runs per figure (default 3)")
    parser.add_argument("--quick", action="store_true", help="one short run of each (smoke test)")
    parser.add_argument("--json", default=os.path.join(os.environ.get("ORVIK_BUILD_DIR", "build"), "..", "bench",
                                                       "results.json"))
    args = parser.parse_args()
    names = args.names or ALL
    for name in names:
        if name not in BENCHMARKS:
            parser.error("unknown benchmark %s (known: %s)" % (name, " ".join(BENCHMARKS)))
    runs = 1 if args.quick else args.runs
    figures, failed = [], []
    started = time.monotonic()
    for name in names:
        print("== %s" % name, flush=True)
        try:
            BENCHMARKS[name][0](runs, args.quick, figures)
        except Exception as error:  # one broken benchmark must not hide the others
            print("bench %s failed: %s" % (name, error), flush=True)
            failed.append(name)
            print("bench %s failed: %s" % (name, error), flush=True)
    print_table(figures)
    elapsed = time.monotonic() - started
    print("\n%d figures in %.0f s%s" % (len(figures), elapsed, "; failed: " + " ".join(failed) if failed else ""))
    result = {"runs": runs, "quick": args.quick, "seconds": round(elapsed, 1), "failed": failed,
              "figures": [f.as_json() for f in figures]}
    path = os.path.abspath(args.json)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(result, f, indent=2)
    print("results: %s" % path)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
