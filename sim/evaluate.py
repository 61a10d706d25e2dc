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
import copy
import importlib.machinery
import importlib.util
import json
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import testbed  # noqa: E402


def _load_demo():
    """sim/demo (a script without .py): its report and page builders."""
    loader = importlib.machinery.SourceFileLoader("orvik_demo", os.path.join(HERE, "demo"))
    spec = importlib.util.spec_from_loader("orvik_demo", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


demo = _load_demo()


def world_for_training(world, index):
    """The world of training `index`: the same mean world, other seeds."""
    w = copy.deepcopy(world)
    w["seed"] = int(world.get("seed", 1)) + index
    if isinstance(world.get("fading"), dict):
        # Without its own seed the medium's fading follows the world's.
        w["fading"]["seed"] = int(world["fading"].get("seed", world.get("seed", 1))) + index
    return w


def train_once(world_path, index, pages_dir, timeout, root_conf=None):
    """One training of the whole mesh; returns demo's report plus the
    oracle's expected rates of what was chosen. `root_conf`: coordinator
    settings beside the testbed's defaults."""
    bed = testbed.Testbed(world_path, root_conf=root_conf)
    with bed:
        oracle = bed.oracle()
        expected = len(oracle["pairs"])

        def trained():
            if not bed.coordinator_alive():
                raise RuntimeError("the coordinator ended:\n" + bed.coordinator_log()[-2000:])
            return bed.status_after_training(expected)

        t0 = time.monotonic()
        status_end = bed.wait_for(trained, timeout, "every pair to be trained", 1.0)
        time.sleep(demo.FALLBACK_SETTLE_S)
        report = demo.build_report(bed, status_end, bed.status())
        report["seconds"] = round(time.monotonic() - t0)
        # The confirmed training's extra windows as the coordinator logged them.
        report["confirmation_windows"] = bed.coordinator_log().count(" - Confirmation window ")
        by_key = {p["key"]: p for p in oracle["pairs"]}
        for p in report["pairs"]:
            o = by_key[p["key"]]
            c = p["chosen"]
            if "expected_sums_kbps" in o and c is not None:
                p["expected_kbps"] = o["expected_sums_kbps"][c["left"] + 4 * c["right"]]
                p["expected_best_kbps"] = o["expected_best"]["kbps"]
        if pages_dir:
            state_path = os.path.join(bed.node_run_dir(bed.root), "orvik-state.json")
            if os.path.exists(state_path):
                os.makedirs(pages_dir, exist_ok=True)
                path = os.path.join(pages_dir, "training-%d.html" % (index + 1))
                demo.write_page(bed, report, path)
                report["page"] = path
    return report


def ratio(a, b):
    if a is None or not b:
        return None
    return a / b


def spread(values):
    """Mean and worst of the values present (None: nothing measured)."""
    present = [v for v in values if v is not None]
    if not present:
        return {"mean": None, "worst": None}
    return {"mean": round(statistics.fmean(present), 4), "worst": round(min(present), 4)}


def summarise(reports):
    """Per pair, per node and total figures over the trainings."""
    n = len(reports)
    pairs = {}
    nodes = {}
    totals = []
    for r in reports:
        for p in r["pairs"]:
            e = pairs.setdefault(p["key"], {"left": p["left"], "right": p["right"], "oracle":
                                            "%d-%d" % (p["oracle"]["left"], p["oracle"]["right"]),
                                            "choices": {}, "equal": 0, "eff": [], "eff_expected": []})
            c = p["chosen"]
            name = "%d-%d" % (c["left"], c["right"]) if c else "untrained"
            e["choices"][name] = e["choices"].get(name, 0) + 1
            e["equal"] += 1 if p.get("equals_oracle") else 0
            e["eff"].append(ratio(c["kbps"] if c else None, p["oracle"]["kbps"]))
            if "expected_kbps" in p:
                e["eff_expected"].append(ratio(p["expected_kbps"], p["expected_best_kbps"]))
        for nd in r["nodes"]:
            e = nodes.setdefault(nd["node"], {"oracle_rx": nd["oracle_rx"], "choices": {}, "equal": 0, "eff": []})
            name = "-" if nd["chosen_rx"] is None else str(nd["chosen_rx"])
            e["choices"][name] = e["choices"].get(name, 0) + 1
            e["equal"] += 1 if nd["equals_oracle"] else 0
            e["eff"].append(ratio(nd["chosen_kbps"], nd["oracle_kbps"]))
        t = r["totals_kbps"]
        totals.append({"current_kbps": t["current"], "all_omni_kbps": t["all_omni"],
                       "best_per_pair_kbps": t["best_per_pair"], "gain": ratio(t["current"], t["all_omni"])})
    out_pairs = []
    for key, e in pairs.items():
        out_pairs.append({"key": key, "left": e["left"], "right": e["right"], "oracle": e["oracle"],
                          "trainings": n, "equal_oracle": e["equal"], "choices": e["choices"],
                          "efficiency": spread(e["eff"]),
                          "efficiency_expected": spread(e["eff_expected"]) if e["eff_expected"] else None})
    out_nodes = []
    for name, e in nodes.items():
        out_nodes.append({"node": name, "oracle_rx": e["oracle_rx"], "trainings": n, "equal_oracle": e["equal"],
                          "choices": e["choices"], "efficiency": spread(e["eff"])})
    gains = [t["gain"] for t in totals if t["gain"] is not None]
    distribution = None
    if gains:
        distribution = {"min": round(min(gains), 4), "median": round(statistics.median(gains), 4),
                        "mean": round(statistics.fmean(gains), 4), "max": round(max(gains), 4)}
    return {"pairs": out_pairs, "nodes": out_nodes, "totals": totals, "gain_over_all_omni": distribution}


def result_of(world_path, reports):
    """What --json writes: the world, the summary and every training's report."""
    return {"world": os.path.abspath(world_path), "trainings": len(reports), **summarise(reports), "runs": reports}


def write_json(path, result):
    """Writes `path` whole or not at all (a reader never sees half a file)."""
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    scratch = path + ".part"
    with open(scratch, "w") as f:
        json.dump(result, f, indent=2)
    os.replace(scratch, path)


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
        import e2e_compare
        return e2e_compare.main(argv)
    import fast_evaluate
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
        import suite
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
