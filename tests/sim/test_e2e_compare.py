"""The comparison end to end (`./run evaluate --compare --end-to-end`): its
(world, mode) files and what it makes of them (RawFiles, Agreement: no
daemons), and the fast evaluator choosing as the real mesh does on the
same seeds of a fading world (FastAgreesEndToEnd, two trainings end to end)."""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

SIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim")
sys.path.insert(0, SIM)
import e2e_compare  # noqa: E402
import fast_evaluate  # noqa: E402
import mesh_trainings  # noqa: E402
import suite  # noqa: E402

ON = {"training_confirm_windows": 8}


def pair(key, chosen, best=(0, 0), kbps=100, best_kbps=100):
    return {"key": key, "left": key[:2], "right": key[2:], "oracle": {"left": best[0], "right": best[1],
                                                                       "kbps": best_kbps},
            "chosen": None if chosen is None else {"left": chosen[0], "right": chosen[1], "kbps": kbps},
            **({} if chosen is None else {"equals_oracle": kbps == best_kbps})}


def node(name, rx, best=0, kbps=50, best_kbps=50):
    return {"node": name, "chosen_rx": rx, "oracle_rx": best, "chosen_kbps": kbps, "oracle_kbps": best_kbps,
            "equals_oracle": kbps == best_kbps}


def run(pairs, nodes, seconds=200):
    """A training's report as `mesh_trainings.train_once` makes it."""
    return {"pairs": pairs, "nodes": nodes, "seconds": seconds,
            "totals_kbps": {"current": 150, "all_omni": 100, "best_per_pair": 160}}


def plain_run(seconds=200):
    return run([pair("n1n2", (0, 0))], [node("n1", 0), node("n2", 0)], seconds)


class RawFiles(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.out = self.tmp.name
        self.world = os.path.join(SIM, "worlds", "house_people.json")

    def tearDown(self):
        self.tmp.cleanup()

    def write_evaluate_file(self, name, runs):
        """A file as `evaluate.py --world W --json F` writes it: no index, no mode."""
        mesh_trainings.write_json(os.path.join(self.out, name), mesh_trainings.result_of(self.world, runs))

    def test_an_evaluate_file_is_the_off_file_and_only_missing_trainings_are_run(self):
        self.write_evaluate_file("house_people-off.json", [plain_run(), plain_run()])
        runs = e2e_compare.read_raw(os.path.join(self.out, "house_people-off.json"), "house_people", {})
        self.assertEqual(sorted(runs), [0, 1])
        cases = [  # (trainings, modes, pending)
            (2, ["off"], []),
            (1, ["off"], []),
            (4, ["off"], [("off", 2), ("off", 3)]),
            (2, ["off", "on"], [("on", 0), ("on", 1)]),
        ]
        for trainings, modes, pending in cases:
            todo = e2e_compare.pending_trainings([self.world], modes, trainings, self.out, 8)
            self.assertEqual([(m, i) for _, m, i in todo], pending, (trainings, modes))

    def test_files_of_another_mode_or_world_are_refused(self):
        self.write_evaluate_file("house_people-on.json", [plain_run()])
        self.write_evaluate_file("office_busy-off.json", [plain_run()])
        with open(os.path.join(self.out, "flat_triangle-off.json"), "w") as f:
            f.write('{"world": "flat_triangle.json", "runs": [')
        cases = [("house_people-on.json", "house_people", ON, "settings"),
                 ("office_busy-off.json", "office_busy", {}, "holds the world"),
                 ("flat_triangle-off.json", "flat_triangle", {}, "not JSON")]
        for file, name, settings, why in cases:
            with self.assertRaises(ValueError) as caught:
                e2e_compare.read_raw(os.path.join(self.out, file), name, settings)
            self.assertIn(why, str(caught.exception), file)
        self.assertEqual(e2e_compare.read_raw(os.path.join(self.out, "absent.json"), "absent", {}), {})

    def test_a_mode_file_is_an_evaluate_file_with_the_mode_and_keeps_gaps(self):
        path = os.path.join(self.out, "house_people-on.json")
        e2e_compare.write_raw(path, self.world, "on", ON,
                              {2: dict(plain_run(300), index=2), 0: dict(plain_run(100), index=0)})
        with open(path) as f:
            data = json.load(f)
        self.assertEqual((data["mode"], data["settings"], data["trainings"]), ("on", ON, 2))
        self.assertEqual([r["index"] for r in data["runs"]], [0, 2])
        self.assertEqual(set(mesh_trainings.result_of(self.world, [])) - set(data), set())
        self.assertEqual(data["pairs"][0]["choices"], {"0-0": 2})
        self.assertEqual(sorted(e2e_compare.read_raw(path, "house_people", ON)), [0, 2])
        todo = e2e_compare.pending_trainings([self.world], ["on"], 4, self.out, 8)
        self.assertEqual([i for _, _, i in todo], [1, 3])
        self.assertFalse(os.path.exists(path + ".part"))


class Agreement(unittest.TestCase):
    def test_choices_are_compared_training_by_training(self):
        e2e = {0: run([pair("n1n2", (0, 0)), pair("n2n3", (1, 2))], [node("n1", 0), node("n2", 3)]),
               1: run([pair("n1n2", None), pair("n2n3", (1, 2))], [node("n1", None), node("n2", 3)])}
        fast = [dict(run([pair("n1n2", (0, 0)), pair("n2n3", (1, 2))], [node("n1", 0), node("n2", 3)]), index=0),
                dict(run([pair("n1n2", (0, 3)), pair("n2n3", (1, 2))], [node("n1", 0), node("n2", 3)]), index=1),
                dict(run([pair("n1n2", (3, 3))], []), index=2)]  # not trained end to end: not counted
        a = e2e_compare.agreement(e2e, fast)
        self.assertEqual((a["pairs_same"], a["pairs"], a["nodes_same"], a["nodes"]), (3, 4, 3, 4))
        self.assertEqual(a["per_pair"], {"n1-n2": {"same": 1, "trainings": 2}, "n2-n3": {"same": 2, "trainings": 2}})
        self.assertEqual(a["differences"], [
            {"training": 1, "pair": "n1-n2", "end_to_end": "untrained", "fast": "0-3"},
            {"training": 1, "node": "n1", "end_to_end": "-", "fast": "0"}])

    def test_figures_of_end_to_end_reports(self):
        reports = [e2e_compare.for_figures(run([pair("n1n2", (0, 0)), pair("n2n3", None)], [], seconds=300)),
                   e2e_compare.for_figures(dict(run([pair("n1n2", (0, 0))], [], 120), seconds_per_pair=150.0))]
        f = fast_evaluate.figures(reports)
        # 300 s over two pairs, and a report that says its own time per pair.
        self.assertEqual(f["seconds_per_pair"], 150.0)
        self.assertAlmostEqual(f["pair_agreement"], 2 / 3, places=3)
        self.assertEqual(f["pair_efficiency"]["worst"], 0.0)


def choices(report):
    """A training's pair choices and receive patterns, as comparable values."""
    return (sorted((p["key"], None if p["chosen"] is None else (p["chosen"]["left"], p["chosen"]["right"]))
                   for p in report["pairs"]),
            sorted((n["node"], n["chosen_rx"]) for n in report["nodes"]))


class FastAgreesEndToEnd(unittest.TestCase):
    """One training end to end of a line whose links lie in shadows of their
    own (6 dB, drifting over an hour), the middle node receiving from both
    ends, with the package's confirmation setting (about 4 minutes), against
    the fast evaluator on the same seed starting at the same medium time.
    The shadows move most of what is measured away from the mean-link
    oracle, so an evaluator whose medium left them out (or modelled them
    otherwise) measures other tables and may choose otherwise."""

    WORLD = os.path.join(SIM, "worlds", "line_shadowed.json")

    def compare(self, out, windows, timeout):
        """Runs the comparison; stopped with SIGTERM on a timeout, so its
        trainings take their testbeds down."""
        argv = [sys.executable, os.path.join(SIM, "evaluate.py"), "--compare", "--end-to-end", "--worlds", self.WORLD,
                "--trainings", "1", "--modes", "on", "--windows", str(windows), "--jobs", "1", "--out", out,
                "--timeout", "600"]
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            output, _ = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.terminate()
            output, _ = proc.communicate(timeout=90)
            self.fail("the comparison took over %d s:\n%s" % (timeout, output[-3000:]))
        self.assertEqual(proc.returncode, 0, output[-3000:])
        return output

    def test_same_tables_and_choices_on_the_same_seed(self):
        windows = suite.package_default_windows()
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "out")
            self.compare(out, windows, 600)
            raw = os.path.join(out, "line_shadowed-on.json")
            with open(raw) as f:
                data = json.load(f)
            self.assertEqual((data["mode"], data["settings"]), ("on", {"training_confirm_windows": windows}))
            (run,) = data["runs"]
            self.assertLessEqual(run["confirmation_windows"], 2 * windows)
            self.assertIn("medium_start_s", run)
            (record,) = fast_evaluate.run_fast(self.WORLD, 1, windows, hysteresis=False, start_s=run["medium_start_s"],
                                               pair_order=run["pair_order"])
            fast = fast_evaluate.report_of(record)

            # The shadows are in what was measured: most entries lie more
            # than 20 % away from the mean link's noise-free sums.
            oracle = {p["key"]: p["sums_kbps"] for p in record["oracle"]["pairs"]}
            off_oracle = [abs(m - o) > 0.2 * o for k, t in run["tables"].items() for m, o in zip(t, oracle[k]) if o]
            self.assertGreater(sum(off_oracle), len(off_oracle) // 3, run["tables"])

            # Both measured the same shadows. A window's mean still differs
            # by its measurement noise where an entry sits near a rate step
            # (the noise is drawn in another order, windows start between
            # other ticks): most entries agree within 5 %, none is 25 % off,
            # and on average they are within 5 %.
            self.assertEqual(set(run["tables"]), set(record["tables"]))
            pairs = [(key, k, e2e, f) for key, measured in run["tables"].items()
                     for k, (e2e, f) in enumerate(zip(measured, record["tables"][key]))]
            shown = "\n".join("%s %2d: end to end %7d, fast %7d" % p for p in pairs)
            apart = [abs(e2e - f) / max(e2e, f, 1) for _, _, e2e, f in pairs]
            self.assertGreaterEqual(sum(1 for a in apart if a <= 0.05), 0.8 * len(apart), shown)
            self.assertLess(max(apart), 0.25, shown)
            self.assertLess(sum(apart) / len(apart), 0.05, shown)
            # And chose the same.
            self.assertEqual(choices(run), choices(fast))
            with open(os.path.join(out, "compare.json")) as f:
                a = json.load(f)["worlds"]["line_shadowed"]["agreement"]["on"]
            self.assertEqual((a["pairs_same"], a["pairs"], a["nodes_same"], a["nodes"], a["differences"]),
                             (2, 2, 3, 3, []))
            # Run again: everything is in the file, nothing is trained.
            before = os.stat(raw).st_mtime_ns
            again = self.compare(out, windows, 120)
            self.assertIn("0 training(s) to run", again)
            self.assertEqual(os.stat(raw).st_mtime_ns, before)


if __name__ == "__main__":
    unittest.main()
