"""`./run evaluate`: the worlds it trains on and what it makes of the
trainings (Summary, WorldPerTraining: no daemons), and one short run on the
smallest world through the real mesh (EvaluateSmoke)."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

SIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim")
sys.path.insert(0, SIM)
import mesh_trainings  # noqa: E402


def pair(key, chosen, oracle, chosen_kbps, oracle_kbps, expected=None):
    p = {"key": key, "left": "n1", "right": "n2", "oracle": {"left": oracle[0], "right": oracle[1], "kbps": oracle_kbps},
         "chosen": None if chosen is None else {"left": chosen[0], "right": chosen[1], "kbps": chosen_kbps},
         "equals_oracle": chosen is not None and chosen_kbps == oracle_kbps}
    if expected:
        p["expected_kbps"], p["expected_best_kbps"] = expected
    return p


def node(name, rx, best, kbps, best_kbps):
    return {"node": name, "chosen_rx": rx, "oracle_rx": best, "chosen_kbps": kbps, "oracle_kbps": best_kbps,
            "equals_oracle": kbps is not None and kbps == best_kbps}


def report(pairs, nodes, current, omni, best):
    return {"pairs": pairs, "nodes": nodes, "totals_kbps": {"current": current, "all_omni": omni,
                                                           "best_per_pair": best}}


class Summary(unittest.TestCase):
    RUNS = [report([pair("k", (0, 1), (0, 1), 2000, 2000, (1800, 1800))], [node("n1", 2, 2, 900, 900)],
                   2000, 1000, 2000),
            report([pair("k", (2, 1), (0, 1), 1500, 2000, (1350, 1800))], [node("n1", 3, 2, 450, 900)],
                   1500, 1000, 2000),
            report([pair("k", None, (0, 1), None, 2000)], [node("n1", None, 2, None, 900)], 1000, 1000, 2000)]

    def test_pairs_count_equal_choices_and_efficiencies(self):
        s = mesh_trainings.summarise(self.RUNS)
        (p,) = s["pairs"]
        self.assertEqual((p["trainings"], p["equal_oracle"]), (3, 1))
        self.assertEqual(p["choices"], {"0-1": 1, "2-1": 1, "untrained": 1})
        # The untrained run has no efficiency; the others 1.0 and 0.75.
        self.assertEqual(p["efficiency"], {"mean": 0.875, "worst": 0.75})
        self.assertEqual(p["efficiency_expected"], {"mean": 0.875, "worst": 0.75})

    def test_nodes_and_totals(self):
        s = mesh_trainings.summarise(self.RUNS)
        (n,) = s["nodes"]
        self.assertEqual((n["equal_oracle"], n["choices"]), (1, {"2": 1, "3": 1, "-": 1}))
        self.assertEqual(n["efficiency"], {"mean": 0.75, "worst": 0.5})
        self.assertEqual([t["gain"] for t in s["totals"]], [2.0, 1.5, 1.0])
        self.assertEqual(s["gain_over_all_omni"], {"min": 1.0, "median": 1.5, "mean": 1.5, "max": 2.0})

    def test_world_without_fading_has_no_expected_efficiency(self):
        s = mesh_trainings.summarise([report([pair("k", (0, 0), (0, 0), 5, 5)], [], 5, 0, 5)])
        self.assertIsNone(s["pairs"][0]["efficiency_expected"])
        # An all-omni total of 0 gives no ratio rather than a division error.
        self.assertIsNone(s["gain_over_all_omni"])


class WorldPerTraining(unittest.TestCase):
    def test_seeds_advance_and_the_mean_world_stays(self):
        world = {"seed": 5, "noise_db": 1, "fading": {"sigma_db": 4, "coherence_s": 2, "seed": 40},
                 "nodes": [{"name": "a"}, {"name": "b", "x": 9}], "links": [{"a": "a", "b": "b", "walls": 1}]}
        seen = set()
        for i in range(3):
            w = mesh_trainings.world_for_training(world, i)
            self.assertEqual((w["seed"], w["fading"]["seed"]), (5 + i, 40 + i))
            self.assertEqual({k: v for k, v in w.items() if k not in ("seed", "fading")},
                             {k: v for k, v in world.items() if k not in ("seed", "fading")})
            self.assertEqual(w["fading"]["sigma_db"], 4)
            seen.add((w["seed"], w["fading"]["seed"]))
        self.assertEqual(len(seen), 3)
        self.assertEqual(world["fading"]["seed"], 40)  # the caller's world is left alone
        plain = mesh_trainings.world_for_training({"nodes": []}, 2)
        self.assertEqual(plain, {"nodes": [], "seed": 3})
        # A fading object without its own seed follows the world's.
        self.assertEqual(mesh_trainings.world_for_training({"seed": 7, "fading": {}}, 1)["fading"]["seed"], 8)


class EvaluateSmoke(unittest.TestCase):
    """One training of the pair world, end to end (about 2.5 minutes), and
    the fast evaluator's training on the same seeds choosing the same."""

    def test_one_training_of_the_pair_world(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "results.json")
            pages = os.path.join(tmp, "pages")
            proc = subprocess.run([sys.executable, os.path.join(SIM, "evaluate.py"), "--world",
                                   os.path.join(SIM, "worlds", "pair.json"), "--trainings", "1", "--json", out,
                                   "--pages", pages, "--timeout", "600"],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=900)
            self.assertEqual(proc.returncode, 0, proc.stdout[-3000:])
            with open(out) as f:
                result = json.load(f)
            (p,) = result["pairs"]
            self.assertEqual(p["trainings"], 1)
            self.assertEqual(sum(p["choices"].values()), 1)
            self.assertNotIn("untrained", p["choices"])
            self.assertGreater(p["efficiency"]["mean"], 0)
            self.assertLessEqual(p["efficiency"]["mean"], 1)
            self.assertEqual(len(result["runs"]), 1)
            self.assertGreater(result["totals"][0]["current_kbps"], 0)
            self.assertIn("total / all-omni", proc.stdout)
            import fast_evaluate
            fast = fast_evaluate.report_of(fast_evaluate.run_fast(os.path.join(SIM, "worlds", "pair.json"), 1, 0)[0])
            run = result["runs"][0]
            self.assertEqual([(q["key"], q["chosen"]["left"], q["chosen"]["right"]) for q in fast["pairs"]],
                             [(q["key"], q["chosen"]["left"], q["chosen"]["right"]) for q in run["pairs"]])
            self.assertEqual(sorted((n["node"], n["chosen_rx"]) for n in fast["nodes"]),
                             sorted((n["node"], n["chosen_rx"]) for n in run["nodes"]))
            # The page draws itself from the state it embeds, with the oracle beside it.
            with open(os.path.join(pages, "training-1.html"), encoding="utf-8") as f:
                page = f.read()
            self.assertIn("<script type='application/json' id='orvik-state'>", page)
            self.assertIn('"format_version":3', page)
            self.assertIn("<script type='application/json' id='orvik-options'>{\"oracle\":", page)


if __name__ == "__main__":
    unittest.main()
