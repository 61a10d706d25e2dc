#!/usr/bin/env python3
"""Trainings of one world in the simulated mesh, end to end, and what they
add up to: the testbed started on the world of each training, the
coordinator left to discover and train every pair, the demo's report of
what it chose against the oracle, and the summary over the trainings per
pair, per node and in total. sim/evaluate.py prints it; sim/e2e_compare.py
trains the comparison with it.
"""

import importlib.machinery
import importlib.util
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import state_doc  # noqa: E402
import testbed  # noqa: E402
from worldgen import world_for_training  # noqa: E402,F401  (the one realisation of a training's world)


def _load_demo():
    """sim/demo (a script without .py): its report and page builders."""
    loader = importlib.machinery.SourceFileLoader("orvik_demo", os.path.join(HERE, "demo"))
    spec = importlib.util.spec_from_loader("orvik_demo", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


demo = _load_demo()


def measured(bed):
    """What the coordinator's state file says it measured, in the fast
    evaluator's terms: each pair's two-way sum per table entry ("tables"),
    the medium's time at which the first pair's sweep started
    ("medium_start_s": the coordinator's and the medium's clocks are both
    the monotonic clock), and the pairs in the order their sweeps started
    ("pair_order": discovery's order, which varies from run to run)."""
    path = os.path.join(bed.node_run_dir(bed.root), "orvik-state.json")
    try:
        with open(path) as f:
            state = json.load(f)
    except (OSError, ValueError):
        return {}
    medium_zero = time.monotonic() - bed.state(bed.root)["time"]
    tables, starts = {}, {}
    for pair in state.get("trained_pairs", []):
        tables[pair["key"]] = [round(row["sum_ma_kbps"]) for row in state_doc.table_rows(state, pair)]
        if pair.get("trained_at"):
            starts[pair["key"]] = pair["trained_at"]["uptime_ms"] / 1000.0 - medium_zero
    out = {"tables": tables}
    if starts:
        out["medium_start_s"] = round(min(starts.values()), 3)
        out["pair_order"] = sorted(starts, key=starts.get)
    return out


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
        report.update(measured(bed))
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
