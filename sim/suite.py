#!/usr/bin/env python3
"""The held-out judgement: every world of a suite, every mode on the same
realisations, in the fast evaluator.

    sim/evaluate.py --suite dev|test|heldout2 [--modes sweep:0,default:D] [--worlds N] [--jobs 2] [--json FILE]

A suite is the generator's seed range (sim/worldgen.py: DEV_SEEDS to design
on; TEST_SEEDS and HELDOUT2_SEEDS only to report), each seed a sequence of consecutive
trainings of one coordinator, so held choices carry over as across nightly
retrainings. A mode is LABEL:WINDOWS[:NAME=VALUE...]: the coordinator's
setting `training_confirm_windows`, `trainer=PATH` for another
orvik_fast_train (a build of an earlier rule), any other NAME=VALUE an
option of the trainer (doubt=2.5, drift-factor=2, finalists=3, ...). The first mode is the reference
"sweep" the others are held against (setting 0 unless said otherwise).

Per class of world (still, fading, changing) and overall it prints: pair
and receive efficiency (mean, 5th percentile, worst over every pair/node and
training), total throughput against all-omni, the total against the sweep
alone per world (each world's mean total over its trainings divided by the
sweep's on the same realisations: mean, worst, worlds more than 1 % below),
training time per pair against the sweep's, flips (pair choices that differ
from the previous training's, trainings after a change left out), and after
a change that made a held pair choice more than 5 % worse than the new best,
how many trainings the choice took to come within 5 % of it again (0: the
first training after the change), and whether the first training after it let
the held choice go (chose one better on the new mean link). Then the ten worst worlds by total against
the sweep, with their parameters. Everything goes to --json too.
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fast_evaluate  # noqa: E402
import worldgen  # noqa: E402

# A held pair choice is "lost" by a change that leaves it below this share
# of the new best, and "followed" once the choice is back within it.
FOLLOW_SHARE = 0.95
# A world "loses to the sweep" when its mean total is below this share of the sweep's.
SWEEP_FLOOR = 0.99
PACKAGE_CONFIG = os.path.join(HERE, "..", "openwrt", "orvik", "files", "orvik.config")


def package_default_windows(path=PACKAGE_CONFIG):
    """training_confirm_windows as the OpenWrt package sets it for a new installation."""
    with open(path) as f:
        for line in f:
            words = line.split()
            if words[:2] == ["option", "training_confirm_windows"] and len(words) == 3:
                return int(words[2].strip("'\""))
    raise ValueError("%s sets no training_confirm_windows" % path)


def parse_modes(text, default_windows):
    """Modes from LABEL:WINDOWS[:NAME=VALUE...]: `trainer=PATH` runs another
    orvik_fast_train, any other NAME=VALUE goes to it as --NAME VALUE."""
    modes = []
    for item in text.split(","):
        parts = item.split(":")
        mode = {"label": parts[0], "windows": int(parts[1]) if len(parts) > 1 and parts[1] else default_windows,
                "trainer": None, "args": []}
        for option in parts[2:]:
            name, _, value = option.partition("=")
            if name == "trainer":
                mode["trainer"] = value
            else:
                mode["args"] += ["--" + name, value]
        modes.append(mode)
    return modes


def cache_key(sequence, mode):
    """What a world's trainings in a mode depend on: its worlds, the
    trainer binary and its options (not the mode's label)."""
    trainer = mode["trainer"] or fast_evaluate.trainer_path()
    st = os.stat(trainer)
    text = json.dumps([sequence["worlds"], os.path.realpath(trainer), st.st_mtime_ns, st.st_size, mode["windows"],
                       mode.get("args", [])], sort_keys=True)
    return hashlib.sha1(text.encode()).hexdigest()


def train_sequence(sequence, mode, cache=None):
    """The fast trainings of one generated sequence in one mode: compact
    per-training records (see training_record). With `cache` (a directory)
    a run already made is read back instead."""
    path = os.path.join(cache, cache_key(sequence, mode) + ".json") if cache else None
    if path and os.path.exists(path):
        with open(path) as f:
            return json.load(f)
    records = run_sequence(sequence, mode)
    if path:
        os.makedirs(cache, exist_ok=True)
        with open(path + ".part", "w") as f:
            json.dump(records, f)
        os.replace(path + ".part", path)
    return records


def run_sequence(sequence, mode):
    with tempfile.TemporaryDirectory(prefix="orvik-suite-") as scratch:
        worlds = os.path.join(scratch, "worlds.jsonl")
        out = os.path.join(scratch, "trainings.jsonl")
        with open(worlds, "w") as f:
            for w in sequence["worlds"]:
                f.write(json.dumps(w) + "\n")
        argv = [mode["trainer"] or fast_evaluate.trainer_path(), "--sequence", worlds,
                "--windows", str(mode["windows"]), "--out", out] + mode.get("args", [])
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
        with open(out) as f:
            return [training_record(json.loads(line)) for line in f if line.strip()]


def training_record(record):
    """What the figures need of one training: per pair the chosen and best
    noise-free sums and the 16 sums (for following a change), per node the
    receive rate chosen and the best, the totals and the time."""
    report = fast_evaluate.report_of(record)
    sums = {o["key"]: o["sums_kbps"] for o in record["oracle"]["pairs"]}
    pairs = {}
    for p in report["pairs"]:
        c = p["chosen"]
        pairs[p["key"]] = {"chosen": None if c is None else c["left"] + 4 * c["right"],
                           "kbps": None if c is None else c["kbps"], "best": p["oracle"]["kbps"],
                           "sums": sums[p["key"]]}
    nodes = {n["node"]: {"kbps": n["chosen_kbps"], "best": n["oracle_kbps"], "neighbours": len(n["neighbours"])}
             for n in report["nodes"]}
    t = report["totals_kbps"]
    return {"pairs": pairs, "nodes": nodes, "total": t["current"], "all_omni": t["all_omni"],
            "seconds": record["window_end_s"], "pair_count": record["pairs"]}


def ratio(a, b):
    return a / b if a is not None and b else 0.0


def world_figures(runs, sweep_runs, changes):
    """One world in one mode: the values the class figures pool."""
    pair_eff, rx_eff, flips, follow, let_go = [], [], [], [], []
    change_at = {c["before_training"] for c in changes}
    previous = None
    for index, run in enumerate(runs):
        for key, p in run["pairs"].items():
            pair_eff.append(ratio(p["kbps"], p["best"]))
        for n in run["nodes"].values():
            rx_eff.append(ratio(n["kbps"], n["best"]))
        if previous is not None and index not in change_at:
            for key, p in run["pairs"].items():
                if key in previous["pairs"]:
                    flips.append(p["chosen"] != previous["pairs"][key]["chosen"])
        previous = run
    for c in sorted(change_at):
        if c == 0 or c >= len(runs):
            continue
        before, after = runs[c - 1], runs[c]
        for key, p in after["pairs"].items():
            held = before["pairs"].get(key, {}).get("chosen")
            if held is None or not p["best"]:
                continue
            if p["sums"][held] >= FOLLOW_SHARE * p["best"]:
                continue  # the change did not make the held choice wrong
            # Let go: the first training after the change left the held
            # combination for one that is better on the new mean link (an
            # equal-rate twin of it is not letting go).
            let_go.append(p["chosen"] is not None and p["sums"][p["chosen"]] > p["sums"][held])
            lag = None
            for k in range(c, len(runs)):
                q = runs[k]["pairs"].get(key)
                if q is None:
                    break
                if k > c and k in change_at:
                    break
                if ratio(q["kbps"], q["best"]) >= FOLLOW_SHARE:
                    lag = k - c
                    break
            follow.append(lag)
    total = statistics.fmean(r["total"] for r in runs)
    sweep_total = statistics.fmean(r["total"] for r in sweep_runs)
    return {"pair_eff": pair_eff, "rx_eff": rx_eff, "flips": flips, "follow": follow, "let_go": let_go,
            "total_vs_omni": statistics.fmean(ratio(r["total"], r["all_omni"]) for r in runs),
            "total_vs_sweep": ratio(total, sweep_total) if sweep_total else 1.0,
            "seconds": sum(r["seconds"] for r in runs), "pairs": sum(r["pair_count"] for r in runs),
            "sweep_seconds": sum(r["seconds"] for r in sweep_runs)}


def spread(values):
    if not values:
        return {"mean": None, "p5": None, "worst": None}
    return {"mean": round(statistics.fmean(values), 4), "p5": round(fast_evaluate.percentile(values, 0.05), 4),
            "worst": round(min(values), 4)}


def class_figures(worlds):
    """Pools the per-world figures of one class (or all) in one mode."""
    pool = lambda key: [v for w in worlds for v in w[key]]  # noqa: E731
    follow = pool("follow")
    vs_sweep = [w["total_vs_sweep"] for w in worlds]
    seconds = sum(w["seconds"] for w in worlds)
    pairs = sum(w["pairs"] for w in worlds)
    sweep_seconds = sum(w["sweep_seconds"] for w in worlds)
    flips = pool("flips")
    return {
        "worlds": len(worlds),
        "pair_efficiency": spread(pool("pair_eff")),
        "rx_efficiency": spread(pool("rx_eff")),
        "total_vs_all_omni": round(statistics.fmean(w["total_vs_omni"] for w in worlds), 4) if worlds else None,
        "total_vs_sweep": {"mean": round(statistics.fmean(vs_sweep), 4) if vs_sweep else None,
                           "worst": round(min(vs_sweep), 4) if vs_sweep else None,
                           "worlds_below": sum(1 for v in vs_sweep if v < SWEEP_FLOOR)},
        "seconds_per_pair": round(seconds / pairs, 2) if pairs else None,
        "time_vs_sweep": round(seconds / sweep_seconds, 4) if sweep_seconds else None,
        "flips": round(sum(flips) / len(flips), 4) if flips else None,
        "changes": len(follow),
        "followed_at_once": round(sum(1 for v in follow if v == 0) / len(follow), 4) if follow else None,
        "followed_later": sum(1 for v in follow if v is not None and v > 0),
        "never_followed": sum(1 for v in follow if v is None),
        "let_go": round(sum(pool("let_go")) / len(follow), 4) if follow else None,
    }


def run_suite(name, modes, count=None, jobs=2, progress=True, cache=None):
    """Trains every world of the suite in every mode; returns the result dict."""
    seeds = worldgen.suite_seeds(name)[:count] if count else worldgen.suite_seeds(name)
    sequences = {seed: worldgen.generate(seed) for seed in seeds}
    runs = {m["label"]: {} for m in modes}
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = {pool.submit(train_sequence, sequences[seed], mode, cache): (seed, mode["label"])
                   for seed in seeds for mode in modes}
        for done, future in enumerate(concurrent.futures.as_completed(futures), 1):
            seed, label = futures[future]
            runs[label][seed] = future.result()
            if progress and done % 50 == 0:
                print("  %d of %d world runs, %.0f s" % (done, len(futures), time.monotonic() - started),
                      file=sys.stderr, flush=True)
    reference = modes[0]["label"]
    result = {"suite": name, "seeds": [seeds[0], seeds[-1]], "worlds": len(seeds),
              "trainings": worldgen.TRAININGS, "modes": modes, "reference": reference,
              "seconds": round(time.monotonic() - started, 1), "classes": {}, "world_list": []}
    per_mode = {}
    for mode in modes:
        label = mode["label"]
        per_mode[label] = {seed: world_figures(runs[label][seed], runs[reference][seed],
                                               sequences[seed]["changes"]) for seed in seeds}
    for klass in worldgen.CLASSES + ("all",):
        members = [s for s in seeds if klass == "all" or sequences[s]["params"]["class"] == klass]
        result["classes"][klass] = {label: class_figures([per_mode[label][s] for s in members])
                                    for label in per_mode}
    for seed in seeds:
        entry = {"seed": seed, "params": sequences[seed]["params"], "changes": sequences[seed]["changes"],
                 "hub": any(n["neighbours"] >= 3 for n in runs[reference][seed][0]["nodes"].values()),
                 "pairs": len(runs[reference][seed][0]["pairs"]), "modes": {}}
        for label in per_mode:
            f = per_mode[label][seed]
            entry["modes"][label] = {"total_vs_sweep": round(f["total_vs_sweep"], 4),
                                     "pair_eff_worst": round(min(f["pair_eff"]), 4) if f["pair_eff"] else None,
                                     "rx_eff_worst": round(min(f["rx_eff"]), 4) if f["rx_eff"] else None,
                                     "time_vs_sweep": round(f["seconds"] / f["sweep_seconds"], 3)
                                     if f["sweep_seconds"] else None}
        result["world_list"].append(entry)
    return result


def pct(v):
    return "-" if v is None else "%.1f" % (100 * v)


HEADER = ("| class | mode | worlds | pair eff. mean / p5 / worst % | receive eff. mean / p5 / worst % | "
          "total / all-omni % | total / sweep per world: mean / worst %, worlds < 99 % | time per pair (× sweep) | "
          "flips % | changes: followed at once % (later, never) | held let go at once % |\n"
          "|---|---|---|---|---|---|---|---|---|---|---|")


def table_rows(result):
    rows = []
    for klass, modes in result["classes"].items():
        for label, f in modes.items():
            pe, re_, vs = f["pair_efficiency"], f["rx_efficiency"], f["total_vs_sweep"]
            follow = "-" if not f["changes"] else "%s of %d (%d, %d)" % (
                pct(f["followed_at_once"]), f["changes"], f["followed_later"], f["never_followed"])
            rows.append("| %s | %s | %d | %s / %s / %s | %s / %s / %s | %s | %s / %s, %d | %.1f s (%.3f×) | %s | %s | %s |" % (
                klass, label, f["worlds"], pct(pe["mean"]), pct(pe["p5"]), pct(pe["worst"]), pct(re_["mean"]),
                pct(re_["p5"]), pct(re_["worst"]), pct(f["total_vs_all_omni"]), pct(vs["mean"]), pct(vs["worst"]),
                vs["worlds_below"], f["seconds_per_pair"] or 0, f["time_vs_sweep"] or 0, pct(f["flips"]), follow,
                pct(f.get("let_go"))))
    return rows


def worst_worlds(result, label, count=10):
    ordered = sorted(result["world_list"], key=lambda w: w["modes"][label]["total_vs_sweep"])
    return ordered[:count]


def world_text(w):
    p = w["params"]
    text = "%s %s, %d nodes, %d pairs%s" % (p["class"], p["kind"], p["nodes"], w["pairs"], ", hub" if w["hub"] else "")
    if p["sigma_db"] or p["shadowing_db"]:
        text += ", fading %.1f dB / %.2f s, shadowing %.1f dB / %.0f s" % (
            p["sigma_db"], p["coherence_s"], p["shadowing_db"], p["shadowing_coherence_s"])
    if w["changes"]:
        text += ", changes: " + "; ".join(
            "%s before %d" % (c["kind"], c["before_training"]) for c in w["changes"])
    return text


def print_result(result, out=sys.stdout):
    print("\nSuite %s: %d worlds (seeds %d-%d), %d trainings each, every mode on the same realisations; "
          "%.0f s\n" % (result["suite"], result["worlds"], result["seeds"][0], result["seeds"][1],
                        result["trainings"], result["seconds"]), file=out)
    print(HEADER, file=out)
    for r in table_rows(result):
        print(r, file=out)
    hubs = sum(1 for w in result["world_list"] if w["hub"])
    print("\nWorlds with a hub (a node with 3 or more neighbours): %d of %d" % (hubs, result["worlds"]), file=out)
    for mode in result["modes"][1:]:
        label = mode["label"]
        print("\nTen worst worlds of %s by total against the sweep:\n" % label, file=out)
        print("| seed | total / sweep % | worst pair eff. % | worst receive eff. % | time × sweep | world |\n"
              "|---|---|---|---|---|---|", file=out)
        for w in worst_worlds(result, label):
            m = w["modes"][label]
            print("| %d | %s | %s | %s | %.3f | %s |" % (w["seed"], pct(m["total_vs_sweep"]), pct(m["pair_eff_worst"]),
                                                       pct(m["rx_eff_worst"]), m["time_vs_sweep"] or 0,
                                                       world_text(w)), file=out)
    out.flush()


def main(argv, default_windows):
    parser = argparse.ArgumentParser(prog="evaluate.py --suite", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--suite", required=True, choices=sorted(worldgen.SUITES))
    parser.add_argument("--modes", default="sweep:0,default:%d" % default_windows)
    parser.add_argument("--worlds", type=int, help="only the first N worlds of the suite")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--json")
    parser.add_argument("--cache", help="keep each world's trainings per mode here and reuse them "
                                         "(keyed by the worlds, the trainer binary and its options)")
    parser.add_argument("--pages", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    modes = parse_modes(args.modes, default_windows)
    result = run_suite(args.suite, modes, args.worlds, args.jobs, cache=args.cache)
    print_result(result)
    if args.json:
        os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
        with open(args.json, "w") as f:
            json.dump(result, f, indent=1)
    return 0
