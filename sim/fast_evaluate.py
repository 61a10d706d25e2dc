#!/usr/bin/env python3
"""The fast evaluation: hundreds of trainings per world in minutes.

orvik_fast_train runs the coordinator's own training stage (sweep,
confirmation, pair and receive choices, pushes) against the medium's world
model in simulated time; this module runs it per world and mode on the same
realisations (training i: the world's seeds advanced by i, as sim/evaluate.py
realises them end to end) and turns what it wrote (the coordinator's status
file and the oracle after the pushes) into figures:

  - agreement with the oracle per pair and per node (a choice with the
    oracle's best noise-free rate counts as equal);
  - pair efficiency (chosen two-way rate / the oracle's best, noise-free, on
    the mean link): mean, 5th percentile, worst; receive efficiency the same
    (the rate a node's neighbours deliver on its chosen receive pattern /
    on the best one);
  - total throughput against all-omni, training time per pair (simulated,
    to the end of the pair's last window), and flips: pair choices that
    differ from the previous training's.

    sim/fast_evaluate.py --world FILE [--trainings N] [--windows W] [--json FILE]

`sim/evaluate.py --compare` runs the side-by-side comparison through it.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import verdict  # noqa: E402


def trainer_path():
    if os.environ.get("ORVIK_FAST_TRAIN_BIN"):
        return os.environ["ORVIK_FAST_TRAIN_BIN"]
    build = os.environ.get("ORVIK_BUILD_DIR", os.path.join(HERE, "..", "build", "plain"))
    return os.path.join(build, "sim", "orvik_fast_train")


def run_fast(world_path, trainings, windows, finalists=None, hysteresis=True, first=0, receive_rows=None,
             receive_all_rows=None, start_s=None, pair_order=None):
    """Trains `trainings` realisations of the world; one record per training
    (index, status text, oracle, simulated times, each pair's measured
    sums). Options left at None are the coordinator's own; `start_s` is the
    medium's time at which the training starts, `pair_order` the pair keys
    in the order they are trained."""
    with tempfile.TemporaryDirectory(prefix="orvik-fast-") as scratch:
        out = os.path.join(scratch, "trainings.jsonl")
        argv = [trainer_path(), "--world", world_path, "--trainings", str(trainings), "--first", str(first),
                "--windows", str(windows), "--hysteresis", "1" if hysteresis else "0", "--out", out]
        for name, value in (("--finalists", finalists), ("--receive-rows", receive_rows),
                            ("--receive-all-rows", receive_all_rows)):
            if value is not None:
                argv += [name, str(int(value))]
        if start_s:
            argv += ["--start-s", "%.3f" % start_s]
        if pair_order:
            argv += ["--pair-order", ",".join(pair_order)]
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
        with open(out) as f:
            return [json.loads(line) for line in f if line.strip()]


def report_of(record):
    """One training as sim/evaluate.py reports one: per pair and per node
    what was chosen against the oracle, and the totals."""
    oracle = record["oracle"]
    status = verdict.parse_status(record["status"])
    name_of_mac = {}
    for o in oracle["pairs"]:
        name_of_mac[o["mac_L"]] = o["left"]
        name_of_mac[o["mac_R"]] = o["right"]
    report = {"index": record["index"], "pairs": [], "nodes": [], "totals_kbps": oracle["total_kbps"],
              "seconds_per_pair": record["window_end_s"] / max(1, record["pairs"])}
    for v in verdict.chosen_pairs(status, oracle):
        o = v["oracle"]
        entry = {"key": o["key"], "left": o["left"], "right": o["right"],
                 "oracle": {"left": o["best"]["left"], "right": o["best"]["right"], "kbps": o["best"]["kbps"]},
                 "chosen": None, "equals_oracle": v["equals_oracle"]}
        if v["chosen"] is not None:
            tl, tr = v["chosen"]
            entry["chosen"] = {"left": tl, "right": tr, "kbps": v["chosen_kbps"]}
            if "expected_sums_kbps" in o and v["chosen_kbps"] is not None:
                entry["expected_kbps"] = o["expected_sums_kbps"][tl + 4 * tr]
                entry["expected_best_kbps"] = o["expected_best"]["kbps"]
        report["pairs"].append(entry)
    rx_of = {}
    for pair in (status or {}).get("mesh_pairs", []):
        for side in ("left_node", "right_node"):
            rx = verdict.pattern(pair[side], "rx_pattern")
            rx_of[name_of_mac.get(pair[side]["mac"])] = None if rx == verdict.NO_PATTERN else rx
    for name, o in oracle["nodes"].items():
        if not o["paired_with"]:
            continue
        rx = rx_of.get(name)
        kbps, equal = verdict.rx_vs_oracle(o, rx)
        node = {"node": name, "neighbours": o["paired_with"], "chosen_rx": rx, "oracle_rx": o["rx_best"],
                "chosen_kbps": kbps, "oracle_kbps": o["rx_scores_kbps"][o["rx_best"]], "equals_oracle": equal}
        expected = o.get("rx_expected_scores_kbps")
        if expected:
            # What the neighbours deliver on average under the fading, which
            # is what the windows measure; on the mean link a pattern can lead
            # that fading makes the weaker one.
            node["chosen_expected_kbps"] = expected[rx] if rx is not None and 0 <= rx < 4 else None
            node["oracle_expected_kbps"] = max(expected)
        report["nodes"].append(node)
    return report


def percentile(values, fraction):
    """The nearest-rank percentile from below (None when empty)."""
    if not values:
        return None
    ordered = sorted(values)
    return ordered[int(fraction * (len(ordered) - 1))]


def spread(values):
    present = [v for v in values if v is not None]
    if not present:
        return {"mean": None, "p5": None, "worst": None}
    return {"mean": round(statistics.fmean(present), 4), "p5": round(percentile(present, 0.05), 4),
            "worst": round(min(present), 4)}


def figures(reports):
    """The comparison's figures over the trainings of one world and mode."""
    pair_eff, rx_eff, rx_eff_fading, gains, seconds = [], [], [], [], []
    per_pair, per_node = {}, {}
    flips = 0
    flip_chances = 0
    previous = None
    for r in reports:
        current = {}
        for p in r["pairs"]:
            c = p["chosen"]
            pair_eff.append(c["kbps"] / p["oracle"]["kbps"] if c and c["kbps"] is not None and p["oracle"]["kbps"]
                            else 0.0)
            e = per_pair.setdefault("%s-%s" % (p["left"], p["right"]), {"equal": 0, "trainings": 0})
            e["equal"] += 1 if p["equals_oracle"] else 0
            e["trainings"] += 1
            current[p["key"]] = (c["left"], c["right"]) if c else None
        for n in r["nodes"]:
            rx_eff.append(n["chosen_kbps"] / n["oracle_kbps"] if n["chosen_kbps"] is not None and n["oracle_kbps"]
                          else 0.0)
            if n.get("oracle_expected_kbps"):
                rx_eff_fading.append((n["chosen_expected_kbps"] or 0) / n["oracle_expected_kbps"])
            e = per_node.setdefault(n["node"], {"equal": 0, "trainings": 0})
            e["equal"] += 1 if n["equals_oracle"] else 0
            e["trainings"] += 1
        t = r["totals_kbps"]
        if t["all_omni"]:
            gains.append(t["current"] / t["all_omni"])
        seconds.append(r["seconds_per_pair"])
        if previous is not None:
            for key, choice in current.items():
                flip_chances += 1
                flips += 1 if previous.get(key) != choice else 0
        previous = current
    pair_equal = sum(e["equal"] for e in per_pair.values())
    pair_total = sum(e["trainings"] for e in per_pair.values())
    node_equal = sum(e["equal"] for e in per_node.values())
    node_total = sum(e["trainings"] for e in per_node.values())
    return {
        "trainings": len(reports),
        "pair_agreement": round(pair_equal / pair_total, 4) if pair_total else None,
        "node_agreement": round(node_equal / node_total, 4) if node_total else None,
        "per_pair": per_pair,
        "per_node": per_node,
        "pair_efficiency": spread(pair_eff),
        "rx_efficiency": spread(rx_eff),
        "rx_efficiency_fading": spread(rx_eff_fading),
        "total_vs_all_omni": spread(gains),
        "seconds_per_pair": round(statistics.fmean(seconds), 2) if seconds else None,
        "flips": round(flips / flip_chances, 4) if flip_chances else None,
    }


def evaluate(world_path, trainings, windows, finalists=None, hysteresis=True, receive_rows=None,
             receive_all_rows=None):
    reports = [report_of(r) for r in run_fast(world_path, trainings, windows, finalists, hysteresis,
                                              receive_rows=receive_rows, receive_all_rows=receive_all_rows)]
    return reports, figures(reports)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--world", required=True)
    parser.add_argument("--trainings", type=int, default=200)
    parser.add_argument("--windows", type=int, default=0)
    parser.add_argument("--finalists", type=int)
    parser.add_argument("--no-hysteresis", action="store_true")
    parser.add_argument("--json")
    args = parser.parse_args()
    reports, result = evaluate(args.world, args.trainings, args.windows, args.finalists, not args.no_hysteresis)
    print(json.dumps({k: v for k, v in result.items() if k not in ("per_pair", "per_node")}, indent=2))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"figures": result, "trainings": reports}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())


# ---- The side-by-side comparison ---------------------------------------------

COMPARE_WORLDS = ["house_people", "office_busy", "flat_triangle", "office_star"]
# The most extra windows a pair may take in the comparison's "on".
ON_WINDOWS = 8


def variants(curve):
    """(name, windows, finalists, hysteresis, receive_rows, receive_all_rows) of every run per world;
    None is the coordinator's own."""
    runs = [("off", 0, None, True, None, None), ("on", ON_WINDOWS, None, True, None, None),
            ("on, no hysteresis", ON_WINDOWS, None, False, None, None)]
    for w in curve:
        if w not in (0, ON_WINDOWS):
            runs.append(("at most %d windows" % w, w, None, True, None, None))
    for f in (2, 4):
        runs.append(("%d finalists" % f, ON_WINDOWS, f, True, None, None))
    runs.append(("no receive windows", ON_WINDOWS, None, True, False, None))
    runs.append(("receive on every row", ON_WINDOWS, None, True, None, True))
    return runs


def pct(v):
    return "-" if v is None else "%.1f" % (100 * v)


def row(name, f, sweep_seconds):
    pe, re_, tot = f["pair_efficiency"], f["rx_efficiency"], f["total_vs_all_omni"]
    rf = f.get("rx_efficiency_fading") or {"mean": None, "p5": None}
    return "| %s | %s | %s | %s / %s / %s | %s / %s / %s | %s / %s | %s | %.1f s (%.2f×) | %s |" % (
        name, pct(f["pair_agreement"]), pct(f["node_agreement"]), pct(pe["mean"]), pct(pe["p5"]), pct(pe["worst"]),
        pct(re_["mean"]), pct(re_["p5"]), pct(re_["worst"]), pct(rf["mean"]), pct(rf["p5"]), pct(tot["mean"]),
        f["seconds_per_pair"],
        f["seconds_per_pair"] / sweep_seconds if sweep_seconds else 0, pct(f["flips"]))


HEADER = ("| mode | pairs = oracle % | nodes = oracle % | pair eff. mean / p5 / worst % | "
          "receive eff. mean / p5 / worst % | receive eff. under fading mean / p5 % | total / all-omni % | "
          "time per pair | flips % |\n"
          "|---|---|---|---|---|---|---|---|---|")


def compare(worlds, trainings, curve, json_path=None):
    """Every world in every mode on the same realisations; prints one table
    per world (Markdown) and returns everything as a dict."""
    result = {"trainings": trainings, "on": {"windows": ON_WINDOWS}, "worlds": {}}
    for world in worlds:
        path = world if world.endswith(".json") else os.path.join(HERE, "worlds", world + ".json")
        name = os.path.basename(path)[:-5]
        modes = {}
        for label, windows, finalists, hysteresis, receive_rows, receive_all_rows in variants(curve):
            _, f = evaluate(path, trainings, windows, finalists, hysteresis, receive_rows, receive_all_rows)
            f["windows"], f["finalists"], f["hysteresis"], f["receive_rows"], f["receive_all_rows"] = (
                windows, finalists, hysteresis, receive_rows, receive_all_rows)
            modes[label] = f
            print("  %s / %s done" % (name, label), file=sys.stderr, flush=True)
        result["worlds"][name] = modes
        sweep = modes["off"]["seconds_per_pair"]
        print("\n%s, %d fast trainings per mode (same realisations in every mode)\n" % (name, trainings))
        print(HEADER)
        for label, f in modes.items():
            print(row(label, f, sweep))
        sys.stdout.flush()
    if json_path:
        os.makedirs(os.path.dirname(os.path.abspath(json_path)), exist_ok=True)
        with open(json_path, "w") as f:
            json.dump(result, f, indent=1)
    return result
