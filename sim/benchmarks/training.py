"""A pair's training sweep and the stage around it, on the two-node world."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import testbed  # noqa: E402
from benchmarks.common import (WORLDS, REPLY_PAUSE_S, WINDOW_S, MEASUREMENTS, FALLBACK_DELAY_S, Figure,
    LogStamps)  # noqa: E402


def bench_training_quick(figures):
    """One measurement of a sweep instead of the whole pair (the smoke run)."""
    fig = Figure("training, first measurement of a sweep", "s", WINDOW_S + 2 * REPLY_PAUSE_S, 1.02,
                 note="quick run: first set-pattern to the first result")
    figures.append(fig)
    log = train_pair_until("Training progress: 6.25%", 120)
    fig.add(round(log.first("Training progress: 6.25%") - log.first("Training Mesh Pair:"), 3))


def train_pair_until(line, timeout):
    """Runs the coordinator on the two-node world until its output shows
    `line`; returns the stamped output."""
    with testbed.Testbed(os.path.join(WORLDS, "pair.json"), start_coordinator=False) as bed:
        bed.wait_slaves_ready(timeout=120)
        bed.start_coordinator()
        log = LogStamps(bed.coordinator_log_path)
        try:
            bed.wait_for(lambda: log.first(line), timeout, "'%s' from the coordinator" % line, 0.2)
        finally:
            log.stop()
    return log


def bench_training(runs, figures):
    per_pair = Figure("training wall time per pair", "s",
                      MEASUREMENTS * (WINDOW_S + 2 * REPLY_PAUSE_S), 1.02,
                      note="first set-pattern to the pair's result; floor = 16 x (6 s + 2 statistics replies x 20 ms)")
    overhead = Figure("training stage overhead", "s", None, None, note="stage wall time minus its pairs' sweeps")
    figures += [per_pair, overhead]
    for run in range(runs):
        log = train_pair_until("Pattern Set for Mesh Pair", 400)
        stage_start = log.first("Training triggered")
        sweep_start = log.first("Training Mesh Pair:")
        sweep_end = log.first("Training progress: 100.00%")
        stage_end = log.first("Pattern Set for Mesh Pair")
        sweep = sweep_end - sweep_start
        per_pair.add(round(sweep, 3))
        overhead.add(round((stage_end - stage_start) - sweep, 3))
        print("  training run %d: sweep %.2f s, stage %.2f s" % (run + 1, sweep, stage_end - stage_start),
              flush=True)
    # The settle wait: the last fallback is armed at the last measurement's
    # set-pattern, one window and two stop exchanges before the sweep ends.
    overhead.floor = FALLBACK_DELAY_S - WINDOW_S
    overhead.note += "; floor = the rest of the last armed fallback's 8 s after the sweep (about 8 - 6 s)"
