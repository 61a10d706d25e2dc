#!/usr/bin/env python3
"""The comparison end to end: every world trained in the simulated mesh
(real daemons, namespaces, FUSE) with the confirmed training off and on, on
the same realisations (training i of every mode on the world's seeds
advanced by i), beside the fast evaluator on the same seeds.

    sim/evaluate.py --compare --end-to-end [--worlds A,B] [--trainings 5] [--modes off,on]
                    [--out DIR] [--jobs K] [--windows 8] [--json FILE]

"off" trains with the coordinator's settings as the testbed gives them,
"on" with `training_confirm_windows` set (8 unless --windows says other).
Each (world, mode) keeps its trainings in DIR/<world>-<mode>.json, in the
format `sim/evaluate.py --world W --json F` writes (`runs`: one report per
training) with the mode and its settings added. The file is rewritten after
every training, so an interrupted run resumes where it stopped: trainings
already in the file are not run again, and a (world, mode) whose file holds
the requested trainings is only summarised. An `evaluate.py --world W
--trainings N --json DIR/W-off.json` file serves as W's "off" file as it is.

Per world it prints one table: each mode's figures end to end (time per
pair: real seconds from the coordinator's start to the last pair trained,
discovery included, per pair) and the fast evaluator's on the same seeds
and trainings with the held choices forgotten before every training (a
fresh coordinator holds none), then how often the two chose the same, pair
by pair and node by node, training by training. Everything also goes to
DIR/compare.json (and to --json).
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fast_evaluate  # noqa: E402
import mesh_trainings  # noqa: E402
import testbed  # noqa: E402

MODES = ("off", "on")


def settings_of(mode, windows):
    """The coordinator settings a mode adds to the testbed's."""
    return {} if mode == "off" else {"training_confirm_windows": windows}


def fast_windows(settings):
    return int(settings.get("training_confirm_windows", 0))


def world_path(world):
    return world if world.endswith(".json") else os.path.join(HERE, "worlds", world + ".json")


def world_name(path):
    return os.path.basename(path)[:-len(".json")]


def raw_path(out_dir, name, mode):
    return os.path.join(out_dir, "%s-%s.json" % (name, mode))


def default_out_dir():
    build = os.environ.get("ORVIK_BUILD_DIR")
    root = os.path.dirname(os.path.abspath(build)) if build else os.path.join(HERE, "..", "build")
    return os.path.normpath(os.path.join(root, "evaluate", "end-to-end"))


def index_of(report, position):
    """A report's training index; files written by `evaluate.py --world`
    hold trainings 0..N-1 in order without one."""
    return report.get("index", position)


def read_raw(path, name, settings):
    """The reports of a (world, mode) file by training index ({} when there
    is no file). A file of another world or other settings is refused
    (ValueError) rather than mixed in or overwritten."""
    try:
        with open(path) as f:
            data = json.load(f)
    except FileNotFoundError:
        return {}
    except ValueError as e:
        raise ValueError("%s is not JSON: %s" % (path, e)) from None
    if world_name(data.get("world", "?.json")) != name:
        raise ValueError("%s holds the world %s, not %s" % (path, data.get("world"), name))
    if data.get("settings", {}) != settings:
        raise ValueError("%s was trained with the settings %s, not %s" % (path, data.get("settings", {}), settings))
    return {index_of(r, i): r for i, r in enumerate(data.get("runs", []))}


def write_raw(path, wpath, mode, settings, runs):
    """The (world, mode) file: what `evaluate.py --json` writes, plus the mode."""
    reports = [runs[i] for i in sorted(runs)]
    result = mesh_trainings.result_of(wpath, reports)
    result["mode"] = mode
    result["settings"] = settings
    mesh_trainings.write_json(path, result)


def seconds_per_pair(report):
    if "seconds_per_pair" in report:
        return report["seconds_per_pair"]
    return report["seconds"] / max(1, len(report["pairs"]))


def for_figures(report):
    """An end-to-end report in the terms `fast_evaluate.figures` reads: an
    untrained pair counts as not equal, the time is per pair."""
    out = dict(report)
    out["pairs"] = [dict(p, equals_oracle=bool(p.get("equals_oracle"))) for p in report["pairs"]]
    out["seconds_per_pair"] = seconds_per_pair(report)
    return out


def choice_text(pair):
    c = pair["chosen"] if pair else None
    return "%d-%d" % (c["left"], c["right"]) if c else "untrained"


def rx_text(node):
    return "-" if node is None or node["chosen_rx"] is None else str(node["chosen_rx"])


def agreement(e2e_runs, fast_reports):
    """Training by training: pairs with the same choice and nodes with the
    same receive pattern in both evaluators. `e2e_runs`: {index: report}."""
    fast_by_index = {r["index"]: r for r in fast_reports}
    per_pair, per_node, differences = {}, {}, []

    def tally(table, kind, name, index, mine, theirs):
        e = table.setdefault(name, {"same": 0, "trainings": 0})
        e["trainings"] += 1
        if mine == theirs:
            e["same"] += 1
        else:
            differences.append({"training": index, kind: name, "end_to_end": mine, "fast": theirs})

    for index in sorted(e2e_runs):
        run, fast = e2e_runs[index], fast_by_index[index]
        fast_pairs = {p["key"]: p for p in fast["pairs"]}
        for p in run["pairs"]:
            tally(per_pair, "pair", "%s-%s" % (p["left"], p["right"]), index, choice_text(p),
                  choice_text(fast_pairs.get(p["key"])))
        fast_nodes = {n["node"]: n for n in fast["nodes"]}
        for n in run["nodes"]:
            tally(per_node, "node", n["node"], index, rx_text(n), rx_text(fast_nodes.get(n["node"])))
    return {"pairs_same": sum(e["same"] for e in per_pair.values()),
            "pairs": sum(e["trainings"] for e in per_pair.values()),
            "nodes_same": sum(e["same"] for e in per_node.values()),
            "nodes": sum(e["trainings"] for e in per_node.values()),
            "per_pair": per_pair, "per_node": per_node, "differences": differences}


def fast_twin(wpath, settings, runs):
    """The fast evaluator's reports of the same trainings (`runs`: {index:
    end-to-end report}), nothing held from one training to the next, each
    starting at the medium time its end-to-end twin started at and training
    the pairs in the order it did."""
    reports = []
    for index in sorted(runs):
        start = runs[index].get("medium_start_s")
        (record,) = fast_evaluate.run_fast(wpath, 1, fast_windows(settings), hysteresis=False, first=index,
                                           start_s=start, pair_order=runs[index].get("pair_order"))
        report = fast_evaluate.report_of(record)
        report["tables"] = record.get("tables", {})
        reports.append(report)
    return reports


def summarise_world(wpath, out_dir, modes, trainings, windows):
    """Figures of one world in every mode, end to end and fast, and their agreement."""
    name = world_name(wpath)
    entry = {"end_to_end": {}, "fast": {}, "agreement": {}, "files": {}}
    for mode in modes:
        settings = settings_of(mode, windows)
        path = raw_path(out_dir, name, mode)
        runs = {i: r for i, r in read_raw(path, name, settings).items() if i < trainings}
        entry["files"][mode] = path
        if not runs:
            continue
        fast = fast_twin(wpath, settings, runs)
        entry["end_to_end"][mode] = dict(fast_evaluate.figures([for_figures(runs[i]) for i in sorted(runs)]),
                                         settings=settings)
        entry["fast"][mode] = fast_evaluate.figures(fast)
        entry["agreement"][mode] = agreement(runs, fast)
    return entry


def print_world(name, entry, trainings):
    e2e, fast = entry["end_to_end"], entry["fast"]
    counts = ", ".join("%s %d" % (m, f["trainings"]) for m, f in e2e.items()) or "none"
    print("\n%s, end to end and in the fast evaluator on the same seeds (trainings end to end of the %d asked: %s)\n"
          % (name, trainings, counts))
    if not e2e:
        print("  no training end to end yet")
        return
    print(fast_evaluate.HEADER)
    e2e_base = e2e.get("off", next(iter(e2e.values())))["seconds_per_pair"]
    fast_base = fast.get("off", next(iter(fast.values())))["seconds_per_pair"]
    for mode in e2e:
        print(fast_evaluate.row("%s, end to end" % mode, e2e[mode], e2e_base))
        print(fast_evaluate.row("%s, fast (nothing held)" % mode, fast[mode], fast_base))
    print("\nSame choice in both, training by training:")
    for mode, a in entry["agreement"].items():
        print("  %-4s pairs %d/%d, receive patterns %d/%d" % (mode, a["pairs_same"], a["pairs"], a["nodes_same"],
                                                            a["nodes"]))
        for d in a["differences"]:
            what = "pair %s" % d["pair"] if "pair" in d else "node %s receive" % d["node"]
            print("       training %d, %s: end to end %s, fast %s" % (d["training"] + 1, what, d["end_to_end"],
                                                                     d["fast"]))
    sys.stdout.flush()


# ---- Training: one child process per training --------------------------------

def pending_trainings(worlds, modes, trainings, out_dir, windows):
    """(world path, mode, index) of every training not in its file yet."""
    todo = []
    for wpath in worlds:
        name = world_name(wpath)
        for mode in modes:
            have = read_raw(raw_path(out_dir, name, mode), name, settings_of(mode, windows))
            todo += [(wpath, mode, i) for i in range(trainings) if i not in have]
    return todo


def train_one(wpath, settings_json, index, report_path, timeout):
    """The child's work: training `index` of the world, its report to a file."""
    with open(wpath) as f:
        world = json.load(f)
    with tempfile.TemporaryDirectory(prefix="orvik-compare-") as scratch:
        path = os.path.join(scratch, "world-%d.json" % (index + 1))
        with open(path, "w") as f:
            json.dump(mesh_trainings.world_for_training(world, index), f, indent=2)
        try:
            report = mesh_trainings.train_once(path, index, None, timeout, json.loads(settings_json))
        except (TimeoutError, RuntimeError) as e:
            print("training %d: %s" % (index + 1, e), file=sys.stderr)
            return 1
    report["index"] = index
    mesh_trainings.write_json(report_path, report)
    return 0


def run_trainings(todo, out_dir, jobs, windows, timeout):
    """Trains `todo`, `jobs` at a time, each in a child process of its own;
    every finished training goes into its (world, mode) file at once.
    Returns the number of trainings that failed."""
    os.makedirs(out_dir, exist_ok=True)
    waiting = list(todo)
    running = {}  # process -> (world path, mode, index, report path, log path, start)
    failed = 0
    try:
        while waiting or running:
            while waiting and len(running) < jobs:
                wpath, mode, index = waiting.pop(0)
                stem = os.path.join(out_dir, ".%s-%s-%d" % (world_name(wpath), mode, index))
                log = open(stem + ".log", "w")
                argv = [sys.executable, os.path.abspath(__file__), "--train-one", wpath, "--settings",
                        json.dumps(settings_of(mode, windows)), "--index", str(index), "--report",
                        stem + ".report.json", "--timeout", str(timeout)]
                proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
                log.close()
                running[proc] = (wpath, mode, index, stem + ".report.json", stem + ".log", time.monotonic())
                print("[%s/%s] training %d started" % (world_name(wpath), mode, index + 1), flush=True)
            time.sleep(1)
            for proc in [p for p in running if p.poll() is not None]:
                wpath, mode, index, report_path, log_path, t0 = running.pop(proc)
                name = world_name(wpath)
                if proc.returncode != 0:
                    failed += 1
                    print("[%s/%s] training %d failed (exit %d), log %s:\n%s" % (
                        name, mode, index + 1, proc.returncode, log_path, testbed.Testbed.read(log_path)[-2000:]),
                        flush=True)
                    continue
                with open(report_path) as f:
                    report = json.load(f)
                settings = settings_of(mode, windows)
                path = raw_path(out_dir, name, mode)
                runs = read_raw(path, name, settings)
                runs[index] = report
                write_raw(path, wpath, mode, settings, runs)
                os.unlink(report_path)
                os.unlink(log_path)
                print("[%s/%s] training %d done in %.0f s (%.1f s per pair), %d in %s" % (
                    name, mode, index + 1, time.monotonic() - t0, seconds_per_pair(report), len(runs), path),
                    flush=True)
    finally:
        # Interrupted: the children stop their testbeds on SIGTERM.
        for proc in running:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        for proc, (_, _, _, report_path, log_path, _) in running.items():
            try:
                proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            for path in (report_path, log_path):
                if os.path.exists(path):
                    os.unlink(path)
    return failed


JOBS_HELP = ("trainings run side by side (default 1). Every training is a testbed of its own, so K of them "
             "can run at once, but they share the machine's cores: each exchange and tool run takes longer, "
             "the real time per pair grows, and since the medium's fading runs in real time the windows see "
             "other moments of it than on a quiet machine. Choices stay comparable; for the time per pair "
             "use 1 on an otherwise idle machine.")


def main(argv):
    if argv and argv[0] == "--train-one":
        child = argparse.ArgumentParser()
        child.add_argument("--train-one", required=True)
        child.add_argument("--settings", required=True)
        child.add_argument("--index", type=int, required=True)
        child.add_argument("--report", required=True)
        child.add_argument("--timeout", type=float, required=True)
        a = child.parse_args(argv)
        return train_one(a.train_one, a.settings, a.index, a.report, a.timeout)
    parser = argparse.ArgumentParser(prog="evaluate.py --compare --end-to-end", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--compare", action="store_true")
    parser.add_argument("--end-to-end", action="store_true")
    parser.add_argument("--worlds", default=",".join(fast_evaluate.COMPARE_WORLDS),
                        help="names in sim/worlds or paths of world files")
    parser.add_argument("--trainings", type=int, default=5, help="trainings per world and mode (default 5)")
    parser.add_argument("--modes", default="off,on", help="off, on or both (default)")
    parser.add_argument("--windows", type=int, default=fast_evaluate.ON_WINDOWS,
                        help="training_confirm_windows of the mode on (default %d)" % fast_evaluate.ON_WINDOWS)
    parser.add_argument("--out", default=default_out_dir(), help="the (world, mode) files (default %(default)s)")
    parser.add_argument("--jobs", type=int, default=1, help=JOBS_HELP)
    parser.add_argument("--timeout", type=float, default=3600, help="give up on one training after this long")
    parser.add_argument("--json", help="the comparison as JSON here too (it always goes to OUT/compare.json)")
    parser.add_argument("--pages", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    modes = args.modes.split(",")
    if any(m not in MODES for m in modes) or len(set(modes)) != len(modes):
        parser.error("--modes takes off, on or off,on")
    if args.trainings < 1 or args.jobs < 1:
        parser.error("--trainings and --jobs want 1 or more")
    if not 1 <= args.windows <= 16:
        parser.error("--windows takes 1 to 16")
    worlds = [world_path(w) for w in args.worlds.split(",")]
    for w in worlds:
        if not os.path.exists(w):
            parser.error("no world %s" % w)
    try:
        todo = pending_trainings(worlds, modes, args.trainings, args.out, args.windows)
    except ValueError as e:
        print("evaluate: %s" % e, file=sys.stderr)
        return 1
    print("%d training(s) to run end to end, %d at a time; files in %s" % (len(todo), args.jobs, args.out),
          flush=True)
    failed = run_trainings(todo, args.out, args.jobs, args.windows, args.timeout)
    result = {"trainings": args.trainings, "modes": {m: settings_of(m, args.windows) for m in modes},
              "out": os.path.abspath(args.out), "worlds": {}}
    for w in worlds:
        entry = summarise_world(w, args.out, modes, args.trainings, args.windows)
        result["worlds"][world_name(w)] = entry
        print_world(world_name(w), entry, args.trainings)
    for path in [os.path.join(args.out, "compare.json")] + ([args.json] if args.json else []):
        mesh_trainings.write_json(path, result)
    print("\nComparison written to %s" % os.path.join(args.out, "compare.json"))
    if failed:
        print("evaluate: %d training(s) failed; run the same command again to retry them" % failed,
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
