"""The fast evaluator: the coordinator's training code on the world model in
simulated time (FastTrainer, seconds), and the figures the comparison makes
of its trainings (Figures, no trainer)."""

import json
import os
import sys
import tempfile
import unittest

SIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim")
sys.path.insert(0, SIM)
import fast_evaluate  # noqa: E402

WORLDS = os.path.join(SIM, "worlds")


def world_file(tmp, world):
    path = os.path.join(tmp, "world.json")
    with open(path, "w") as f:
        json.dump(world, f)
    return path


class FastTrainer(unittest.TestCase):
    def test_a_seed_repeats_a_training_and_the_next_index_is_another_realisation(self):
        path = os.path.join(WORLDS, "house_people.json")
        first = fast_evaluate.run_fast(path, 3, 4)
        again = fast_evaluate.run_fast(path, 1, 4, first=1, hysteresis=False)
        alone = fast_evaluate.run_fast(path, 2, 4, hysteresis=False)
        self.assertEqual([r["index"] for r in first], [0, 1, 2])
        # Training 1 alone (nothing held) equals training 1 after training 0
        # without hysteresis: the same realisation, the same measurements.
        self.assertEqual(again[0]["oracle"], alone[1]["oracle"])
        self.assertEqual(again[0]["window_end_s"], alone[1]["window_end_s"])
        self.assertNotEqual(alone[0]["oracle"]["pairs"][0]["expected_sums_kbps"], None)

    def test_the_sweep_and_the_extra_windows_take_their_simulated_time(self):
        path = os.path.join(WORLDS, "house_people.json")
        off, = fast_evaluate.run_fast(path, 1, 0)
        on, = fast_evaluate.run_fast(path, 1, 8)
        self.assertEqual(off["pairs"], 2)
        # 16 windows of 6 s and 8 exchanges each per pair, then 8 more windows.
        per_pair_off = off["window_end_s"] / off["pairs"]
        per_pair_on = on["window_end_s"] / on["pairs"]
        self.assertGreaterEqual(per_pair_off, 96.0)
        self.assertLess(per_pair_off, 105.0)
        self.assertAlmostEqual(per_pair_on / per_pair_off, 24 / 16, delta=0.02)

    def test_the_pushed_choices_reach_the_world_and_match_a_clear_oracle(self):
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(WORLDS, "pair.json")) as f:
                world = json.load(f)
            path = world_file(tmp, world)
            for windows in (0, 4):
                for record in fast_evaluate.run_fast(path, 3, windows):
                    report = fast_evaluate.report_of(record)
                    (pair,) = report["pairs"]
                    self.assertTrue(pair["equals_oracle"], (windows, pair))
                    # The radio state the pushes left is the chosen combination.
                    (o,) = record["oracle"]["pairs"]
                    self.assertEqual((o["current"]["tx_L"], o["current"]["tx_R"]),
                                     (pair["chosen"]["left"], pair["chosen"]["right"]))
                    for node in report["nodes"]:
                        self.assertTrue(node["equals_oracle"], node)

    def test_a_still_hub_receives_as_the_sweep_finds_and_pays_little_for_it(self):
        # A hub with a near neighbour (4 m) and a far one (12 m, three
        # walls), nothing fading: the sweep alone finds every best choice.
        # The confirmation may not do worse (judging the hub's reception on
        # rows no peer sends on chose omni, 87 % of the best), and on links
        # this still its windows cost at most a few percent.
        world = {"seed": 3, "noise_db": 0.5,
                 "nodes": [{"name": "hub", "x": 0, "y": 0, "heading": 10},
                           {"name": "near", "x": 4, "y": 0, "heading": 180},
                           {"name": "far", "x": -8, "y": 9, "heading": 300}],
                 "links": [{"a": "hub", "b": "far", "walls": 3}, {"a": "near", "b": "far", "walls": 8}]}
        with tempfile.TemporaryDirectory() as tmp:
            path = world_file(tmp, world)
            sweep = [fast_evaluate.report_of(r) for r in fast_evaluate.run_fast(path, 10, 0)]
            confirmed = [fast_evaluate.report_of(r) for r in fast_evaluate.run_fast(path, 10, 8)]
        for name, reports in (("sweep", sweep), ("confirmed", confirmed)):
            for r in reports:
                self.assertTrue(all(p["equals_oracle"] for p in r["pairs"]), (name, r["pairs"]))
                hub = next(n for n in r["nodes"] if n["node"] == "hub")
                self.assertEqual(len(hub["neighbours"]), 2)
                self.assertTrue(hub["equals_oracle"], (name, hub))
        f_sweep, f_confirmed = fast_evaluate.figures(sweep), fast_evaluate.figures(confirmed)
        self.assertLessEqual(f_confirmed["seconds_per_pair"], 1.1 * f_sweep["seconds_per_pair"])

    def test_an_unreadable_world_fails(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "bad.json")
            with open(path, "w") as f:
                f.write("{not json")
            with self.assertRaises(Exception):
                fast_evaluate.run_fast(path, 1, 0)


def report(index, choices, rx, current=100, omni=80, seconds=100.0):
    """A training's report: `choices` {key: ((l, r), kbps, best kbps)}, `rx` {node: (kbps, best)}."""
    return {"index": index, "seconds_per_pair": seconds, "totals_kbps": {"current": current, "all_omni": omni},
            "pairs": [{"key": k, "left": k[0], "right": k[1], "oracle": {"kbps": best},
                       "chosen": {"left": c[0], "right": c[1], "kbps": kbps}, "equals_oracle": kbps == best}
                      for k, (c, kbps, best) in choices.items()],
            "nodes": [{"node": n, "chosen_kbps": kbps, "oracle_kbps": best, "equals_oracle": kbps == best}
                      for n, (kbps, best) in rx.items()]}


class Figures(unittest.TestCase):
    def test_agreement_efficiency_percentiles_and_flips(self):
        reports = [report(0, {"ab": ((0, 0), 100, 100), "bc": ((1, 2), 50, 100)}, {"a": (10, 10)}),
                   report(1, {"ab": ((0, 0), 100, 100), "bc": ((2, 2), 100, 100)}, {"a": (5, 10)}),
                   report(2, {"ab": ((3, 0), 100, 100), "bc": ((2, 2), 100, 100)}, {"a": (10, 10)}, seconds=150.0)]
        f = fast_evaluate.figures(reports)
        self.assertEqual(f["trainings"], 3)
        self.assertAlmostEqual(f["pair_agreement"], 5 / 6, places=3)
        self.assertAlmostEqual(f["node_agreement"], 2 / 3, places=3)
        self.assertEqual(f["pair_efficiency"], {"mean": round(5.5 / 6, 4), "p5": 0.5, "worst": 0.5})
        self.assertEqual(f["rx_efficiency"]["worst"], 0.5)
        # bc changed 1-2 -> 2-2, ab changed 0-0 -> 3-0 (same rate, still a flip): 2 of 4.
        self.assertEqual(f["flips"], 0.5)
        self.assertEqual(f["seconds_per_pair"], round(350 / 3, 2))
        self.assertEqual(f["total_vs_all_omni"]["mean"], 1.25)

    def test_percentile_is_the_nearest_rank_from_below(self):
        cases = [([], None), ([3.0], 3.0), (list(range(100, 0, -1)), 5), (list(range(1, 21)), 1)]
        for values, expected in cases:
            self.assertEqual(fast_evaluate.percentile(values, 0.05), expected, values)


if __name__ == "__main__":
    unittest.main()
