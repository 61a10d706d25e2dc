"""The soak's verdict on sampled figures: growth beyond the allowance, a
daemon gone, too few trainings. No daemons run here."""

import argparse
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim"))
import soak  # noqa: E402


def sample(t, ended, quiet=True, rss=2000, fds=5, threads=4, files=6):
    return {"t_s": t, "time": "", "stages_started": ended + (0 if quiet else 1), "stages_ended": ended,
            "quiet": quiet, "daemons": {"slave-n1": {"rss_kb": rss, "fds": fds, "threads": threads, "files": files}}}


def judged(samples):
    args = argparse.Namespace(window=2, rss_allowance_kb=256, rss_allowance_pct=5)
    run = soak.Soak(args)
    run.samples = samples
    run.judge()
    return run.problems


class Verdict(unittest.TestCase):
    STEADY = [sample(0, 0, quiet=False, rss=100, fds=3)] + [sample(t, 1) for t in (60, 120)] + \
             [sample(180, 1, quiet=False, fds=7, threads=5)] + [sample(t, 2) for t in (240, 300)]

    def test_steady_figures_pass(self):
        # Before the first training and during a stage the figures may differ.
        self.assertEqual(judged(self.STEADY), [])

    def test_growth_fails(self):
        cases = [("fds", {"fds": 6}, "fds grew from 5 to 6 (allowance 0)"),
                 ("threads", {"threads": 5}, "threads grew from 4 to 5 (allowance 0)"),
                 ("files", {"files": 7}, "files grew from 6 to 7 (allowance 0)"),
                 ("rss", {"rss": 2300}, "rss_kb grew from 2000 to 2300 (allowance 256)")]
        for name, figures, text in cases:
            with self.subTest(name):
                samples = self.STEADY[:-2] + [sample(t, 2, **figures) for t in (240, 300)]
                self.assertEqual(judged(samples), ["slave-n1: " + text])

    def test_rss_within_allowance_passes(self):
        samples = self.STEADY[:-2] + [sample(t, 2, rss=2250) for t in (240, 300)]
        self.assertEqual(judged(samples), [])

    def test_one_low_sample_at_the_end_is_not_growth(self):
        # The floor of the last samples counts, not a single high one.
        samples = self.STEADY[:-2] + [sample(240, 2, fds=9), sample(300, 2)]
        self.assertEqual(judged(samples), [])

    def test_too_short_a_run_fails(self):
        problems = judged([sample(t, 1) for t in (60, 120, 180, 240)])
        self.assertIn("only 1 training stage(s) finished: the run is too short to judge", problems)
        self.assertEqual(judged([sample(60, 2)]), ["only 1 quiet samples after the first training: need 4"])


if __name__ == "__main__":
    unittest.main()
