#!/usr/bin/env python3
"""How good and how stable orvik's choices are on one world.

    sim/evaluate.py [--world FILE] [--trainings N] [--json FILE] [--pages DIR]
    sim/evaluate.py --compare [--worlds A,B] [--trainings N] [--curve 0,2,4,8] [--json FILE]
    sim/evaluate.py --compare --end-to-end [--worlds A,B] [--trainings 5] [--modes off,on]
                    [--out DIR] [--jobs K]

Trains the same world N times in the testbed, each time on a fresh
realisation of its fading and noise (the world's `seed` and its fading
`seed` advanced by the training's number; the mean world stays the same),
and reports:
  - per pair: how often the chosen combination equals the oracle's best on
    the mean link, the mean and worst pair efficiency (the chosen
    combination's noise-free two-way rate / the oracle's best), and the same
    against the oracle's expected rates under fading when the world fades;
  - per node: the same for the receive pattern;
  - the total throughput after each training against the all-omni baseline.
A table on standard output, everything as JSON with --json, and with --pages
the operator's page of each training (the coordinator's state file with the
oracle beside it, as `sim/demo --html` draws it).
--compare trains every world of the comparison (or --worlds) in the fast
evaluator (sim/fast_evaluate.py: the coordinator's code on the world model in
simulated time, 200 trainings per mode by default), the confirmed training
off and on and its variants on the same realisations, and prints the figures
side by side; JSON with --json. --compare --end-to-end trains the worlds
end to end in the modes off and on and prints their figures beside the fast
evaluator's on the same seeds (sim/e2e_compare.py; --help there).
Binaries come from ORVIK_BUILD_DIR (or ORVIK_*_BIN); `./run evaluate` sets it.
"""

import argparse
import json
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import e2e_compare  # noqa: E402
import fast_evaluate  # noqa: E402
import suite  # noqa: E402
from mesh_trainings import result_of, summarise, train_once, world_for_training, write_json  # noqa: E402,F401


def pct(v):
    return "     -" if v is None else "%5.1f%%" % (v * 100)


def print_table(world_path, summary, n):
    print("\nWorld %s, %d training(s); efficiency = chosen / oracle best on the mean link"
          % (os.path.basename(world_path), n))
    print("  %-6s %-6s %-7s %-6s %-22s %7s %7s %9s" % ("left", "right", "oracle", "equal", "chosen (times)",
                                                     "mean", "worst", "vs fading"))
    for p in summary["pairs"]:
        choices = ", ".join("%s x%d" % kv for kv in sorted(p["choices"].items()))
        fading = pct(p["efficiency_expected"]["mean"]) if p["efficiency_expected"] else "     -"
        print("  %-6s %-6s %-7s %2d/%-3d %-22s %7s %7s %9s" % (
            p["left"], p["right"], p["oracle"], p["equal_oracle"], n, choices, pct(p["efficiency"]["mean"]),
            pct(p["efficiency"]["worst"]), fading))
    print("\n  %-6s %-7s %-6s %-22s %7s %7s" % ("node", "oracle", "equal", "receive (times)", "mean", "worst"))
    for nd in summary["nodes"]:
        choices = ", ".join("%s x%d" % kv for kv in sorted(nd["choices"].items()))
        print("  %-6s %-7s %2d/%-3d %-22s %7s %7s" % (nd["node"], nd["oracle_rx"], nd["equal_oracle"], n, choices,
                                                    pct(nd["efficiency"]["mean"]), pct(nd["efficiency"]["worst"])))
    print("\n  total throughput (noise-free, Mbit/s) per training:")
    for i, t in enumerate(summary["totals"]):
        print("    %2d: %8.1f  all-omni %8.1f  best per pair %8.1f  (%s of all-omni)" % (
            i + 1, t["current_kbps"] / 1000.0, t["all_omni_kbps"] / 1000.0, t["best_per_pair_kbps"] / 1000.0,
            pct(t["gain"]).strip()))
    d = summary["gain_over_all_omni"]
    if d:
        print("  total / all-omni: min %s, median %s, mean %s, max %s" % (
            pct(d["min"]).strip(), pct(d["median"]).strip(), pct(d["mean"]).strip(), pct(d["max"]).strip()))


def compare_main(argv):
    if "--end-to-end" in argv:
        return e2e_compare.main(argv)
    parser = argparse.ArgumentParser(description="side-by-side comparison in the fast evaluator")
    parser.add_argument("--compare", action="store_true")
    parser.add_argument("--worlds", default=",".join(fast_evaluate.COMPARE_WORLDS))
    parser.add_argument("--trainings", type=int, default=200)
    parser.add_argument("--curve", default="0,2,4,8")
    parser.add_argument("--json")
    parser.add_argument("--pages", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    fast_evaluate.compare(args.worlds.split(","), args.trainings, [int(w) for w in args.curve.split(",")],
                          args.json)
    return 0


def main():
    if "--suite" in sys.argv[1:]:
        return suite.main(sys.argv[1:], suite.package_default_windows())
    if "--compare" in sys.argv[1:]:
        return compare_main(sys.argv[1:])
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--world", default=os.path.join(HERE, "worlds", "pair.json"))
    parser.add_argument("--trainings", type=int, default=3)
    parser.add_argument("--json", help="write the results as JSON to this file")
    parser.add_argument("--pages", help="write the operator's page of each training into this directory")
    parser.add_argument("--timeout", type=float, default=3600, help="give up on one training after this long")
    args = parser.parse_args()
    if args.trainings < 1:
        parser.error("--trainings wants 1 or more")
    with open(args.world) as f:
        world = json.load(f)
    reports = []
    with tempfile.TemporaryDirectory(prefix="orvik-evaluate-") as scratch:
        for i in range(args.trainings):
            path = os.path.join(scratch, "world-%d.json" % (i + 1))
            with open(path, "w") as f:
                json.dump(world_for_training(world, i), f, indent=2)
            print("training %d of %d on %s ..." % (i + 1, args.trainings, args.world), flush=True)
            try:
                report = train_once(path, i, args.pages, args.timeout)
            except (TimeoutError, RuntimeError) as e:
                print("evaluate: training %d: %s" % (i + 1, e), file=sys.stderr)
                return 1
            print("  trained in %d s" % report["seconds"], flush=True)
            reports.append(report)
    result = result_of(args.world, reports)
    print_table(args.world, result, args.trainings)
    if args.json:
        write_json(args.json, result)
        print("\nResults written to %s" % args.json)
    return 0


if __name__ == "__main__":
    sys.exit(main())
