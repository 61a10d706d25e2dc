"""The held-out suite: the generated worlds (sim/worldgen.py) and the
figures sim/suite.py makes of a world's trainings (no trainer runs here)."""

import os
import sys
import unittest

SIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim")
sys.path.insert(0, SIM)
import suite  # noqa: E402
import worldgen  # noqa: E402


class SuiteWorlds(unittest.TestCase):
    def test_a_seed_is_one_world_and_no_two_suites_share_one(self):
        self.assertEqual(worldgen.generate(1234), worldgen.generate(1234))
        self.assertNotEqual(worldgen.generate(1234)["worlds"], worldgen.generate(1235)["worlds"])
        ranges = [set(r) for r in worldgen.SUITES.values()]
        for i, a in enumerate(ranges):
            self.assertGreaterEqual(len(a), 300)
            for b in ranges[i + 1:]:
                self.assertFalse(a & b)

    def test_each_suite_has_still_and_changing_quarters_and_every_kind(self):
        for name in worldgen.SUITES:
            params = [worldgen.generate(seed)["params"] for seed in worldgen.suite_seeds(name)]
            classes = [p["class"] for p in params]
            for klass in ("still", "changing"):
                self.assertGreaterEqual(classes.count(klass), len(params) // 4, (name, klass))
            self.assertEqual({p["kind"] for p in params}, set(worldgen.KINDS))
            self.assertTrue(all(3 <= p["nodes"] <= 8 for p in params))

    def test_a_sequence_realises_each_training_and_changes_only_where_it_says(self):
        changing = next(worldgen.generate(s) for s in worldgen.DEV_SEEDS
                        if worldgen.generate(s)["params"]["class"] == "changing")
        worlds = changing["worlds"]
        self.assertEqual(len(worlds), worldgen.TRAININGS)
        self.assertEqual([w["seed"] - worlds[0]["seed"] for w in worlds], list(range(worldgen.TRAININGS)))
        at = {c["before_training"] for c in changing["changes"]}
        self.assertEqual(len(at), 3)
        for i in range(1, len(worlds)):
            same = ({k: v for k, v in worlds[i].items() if k not in ("seed", "fading")} ==
                    {k: v for k, v in worlds[i - 1].items() if k not in ("seed", "fading")})
            self.assertEqual(same, i not in at, i)
        still = next(worldgen.generate(s) for s in worldgen.DEV_SEEDS
                     if worldgen.generate(s)["params"]["class"] == "still")
        self.assertTrue(all("fading" not in w for w in still["worlds"]))

    def test_walls_are_the_plans_segments_the_line_crosses(self):
        plan = {"points": [(1, 1, 0), (9, 1, 0), (1, 9, 0), (1, 2, 1)],
                "walls": [[((5, 0), (5, 10)), ((0, 5), (10, 5)), ((7, 0), (7, 2))], []]}
        cases = [((0, 1), 2), ((0, 2), 1), ((1, 2), 2), ((0, 3), 0)]
        for (i, j), walls in cases:
            self.assertEqual(worldgen.walls_between(plan, i, j), walls, (i, j))


def run(pairs, total=100, omni=80, seconds=100.0):
    """One training: `pairs` {key: (chosen index, sums of the 16 combinations)}."""
    out = {}
    for key, (chosen, sums) in pairs.items():
        out[key] = {"chosen": chosen, "kbps": sums[chosen], "best": max(sums), "sums": sums}
    return {"pairs": out, "nodes": {"n": {"kbps": 9, "best": 10, "neighbours": 2}}, "total": total,
            "all_omni": omni, "seconds": seconds, "pair_count": len(pairs)}


def sums(best, value=50):
    s = [value] * 16
    s[best] = 100
    return s


class SuiteFigures(unittest.TestCase):
    def test_a_change_is_followed_at_once_later_or_never(self):
        # Before training 2 the best moves from 0 to 5 on pair a and b, and
        # not on c. a follows at once, b one training later, c had nothing
        # to follow; the flip at the change is not counted as one.
        runs = [run({"a": (0, sums(0)), "b": (0, sums(0)), "c": (1, sums(1))}),
                run({"a": (0, sums(0)), "b": (0, sums(0)), "c": (1, sums(1))}),
                run({"a": (5, sums(5)), "b": (0, sums(5)), "c": (1, sums(1))}),
                run({"a": (5, sums(5)), "b": (5, sums(5)), "c": (2, sums(1))})]
        sweep = [run({"a": (0, sums(0))}, total=50)] * 4
        f = suite.world_figures(runs, sweep, [{"before_training": 2}])
        self.assertEqual(sorted(f["follow"]), [0, 1])
        # a let its held 0 go at once, b kept it one training more.
        self.assertEqual(sorted(f["let_go"]), [False, True])
        # Flips: trainings 1 and 3 (2 follows the change): b and c moved at 3.
        self.assertEqual(sum(f["flips"]), 2)
        self.assertEqual(len(f["flips"]), 6)
        self.assertEqual(f["total_vs_sweep"], 2.0)
        self.assertEqual(min(f["pair_eff"]), 0.5)

    def test_a_change_never_followed_and_the_class_figures(self):
        runs = [run({"a": (0, sums(0))}), run({"a": (0, sums(0))}), run({"a": (0, sums(5))})]
        f = suite.world_figures(runs, runs, [{"before_training": 2}])
        self.assertEqual(f["follow"], [None])
        below = dict(f, total_vs_sweep=0.98)
        c = suite.class_figures([f, below])
        self.assertEqual((c["changes"], c["followed_at_once"], c["never_followed"], c["let_go"]), (2, 0.0, 2, 0.0))
        self.assertEqual(c["total_vs_sweep"], {"mean": 0.99, "worst": 0.98, "worlds_below": 1})
        self.assertEqual(c["time_vs_sweep"], 1.0)

    def test_letting_go_needs_a_better_combination_not_a_twin_of_the_held_one(self):
        # The change puts the held 0 behind; the first training after it
        # moves to a twin of 0's rate (1), to a worse one (3), to a better
        # one (4, not the best, 5). Only the last lets go, and none follows
        # within 5 %, as 4 is 10 % below the best.
        after = [60, 60, 100, 40, 90] + [60] * 11
        runs = [run({k: (0, sums(0)) for k in "abc"}), run({k: (0, sums(0)) for k in "abc"}),
                run({"a": (1, after), "b": (3, after), "c": (4, after)})]
        f = suite.world_figures(runs, runs, [{"before_training": 2}])
        self.assertEqual(f["let_go"], [False, False, True])
        self.assertEqual(f["follow"], [None, None, None])

    def test_modes_are_parsed_with_their_trainer_and_options(self):
        modes = suite.parse_modes("sweep:0,default:,x:4:trainer=/bin/t:doubt=2", 8)
        self.assertEqual([(m["label"], m["windows"], m["trainer"], m["args"]) for m in modes],
                         [("sweep", 0, None, []), ("default", 8, None, []), ("x", 4, "/bin/t", ["--doubt", "2"])])


if __name__ == "__main__":
    unittest.main()
