"""Faults on the simulated mesh: the coordinator killed at random moments of
a sweep, a Wi-Fi tool failing and a slave restarted during training, the
status file's directory full, a link cut and restored during training.

These are long (minutes each); `./run stress` runs them with
ORVIK_FAULTS_LONG=1 (20 kill trials instead of 2).
"""

import os
import random
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from test_scenarios import FALLBACK_DELAY_S, PAIR_TRAINING_S, DISCOVERY_PERIOD_S, Scenario

LONG = bool(os.environ.get("ORVIK_FAULTS_LONG"))
PROGRESS = " - Training progress: "


def radio_triple(state, peer_mac):
    return state["rx_pattern"], state["tx_default"], state["tx_peer"].get(peer_mac)


class CoordinatorKilledAtRandomMoments(Scenario):
    """Killed at a random moment of a sweep, the coordinator leaves both ends
    of the pair on their fallback: the best combination measured before the
    last pattern it set there, applied one fallback delay after that last
    setting and complete within 9 s of the kill on the medium's clock. Then
    it is started again and the next trial kills the next sweep."""

    TRIALS = 20 if LONG else 2

    def test_both_ends_on_their_fallback_every_time(self):
        bed = self.start("pair.json")
        (pair,) = self.oracle_pairs()
        left, right = pair["left"], pair["right"]
        ends = ((left, pair["mac_R"]), (right, pair["mac_L"]))
        rng = random.Random(14)
        for trial in range(self.TRIALS):
            if trial:
                bed.start_coordinator()
            log_start = len(bed.coordinator_log())
            starts = bed.state(left)["stats_requests"]["start"]
            bed.wait_for(lambda: bed.state(left)["stats_requests"]["start"] > starts, 120,
                         "trial %d: the sweep's first measurement" % trial, 0.1)
            delay = rng.uniform(0, 85)
            time.sleep(delay)
            self.assertTrue(bed.coordinator_alive(), "trial %d: the coordinator ended by itself" % trial)
            bed.kill_coordinator(signal.SIGKILL)
            kill_t = bed.state(left)["time"]
            completed = bed.coordinator_log()[log_start:].count(PROGRESS)
            time.sleep(FALLBACK_DELAY_S + 2)
            outcome = {}
            for node, peer_mac in ends:
                state = bed.state(node)
                history = state["history"]
                self.assertGreaterEqual(len(history), 6, "trial %d %s: history %s" % (trial, node, history))
                fallback, before = history[-3:], history[:-3]
                values = {c["value"] for c in fallback}
                self.assertEqual(sorted(c["code"] for c in fallback), [13, 14, 15],
                                 "trial %d %s: last commands %s" % (trial, node, fallback))
                self.assertEqual(len(values), 1, "trial %d %s: fallback %s" % (trial, node, fallback))
                (value,) = values
                self.assertGreaterEqual(fallback[0]["t"], kill_t - 1,
                                        "trial %d %s: no fallback after the kill: %s" % (trial, node, history[-6:]))
                # Armed by the last setting, so not before one delay after it;
                # complete within 9 s of the kill.
                last_set = before[-1]["t"]
                waited = fallback[0]["t"] - last_set
                after_kill = fallback[-1]["t"] - kill_t
                where = "trial %d %s: %s" % (trial, node, history[-6:])
                self.assertGreaterEqual(waited, FALLBACK_DELAY_S - 0.5, where)
                self.assertLessEqual(after_kill, FALLBACK_DELAY_S + 1, where)
                self.assertEqual(radio_triple(state, peer_mac), (value, value, value), where)
                outcome[node] = (value, last_set, after_kill)
            # The fallback pair is a combination measured before the last
            # setting (combination c: left pattern c % 4, right pattern c // 4)
            # and, at this low noise, as good as the best of those measured
            # before the one that setting started.
            fl, fr = outcome[left][0], outcome[right][0]
            combo = fl + 4 * fr
            measured = max(completed, 1)
            self.assertLess(combo, measured, "trial %d: fallback %d-%d, %d measured" % (trial, fl, fr, completed))
            if abs(outcome[left][1] - outcome[right][1]) < 3 and completed >= 2:
                known = pair["sums_kbps"][:completed - 1]
                self.assertGreaterEqual(pair["sums_kbps"][combo], 0.85 * max(known),
                                        "trial %d: fallback %d-%d against %s" % (trial, fl, fr, known))
            print("trial %2d: killed %.1f s into the sweep after %2d measurements, fallback %d-%d "
                  "complete %.2f / %.2f s after the kill" % (trial, delay, completed, fl, fr, outcome[left][2],
                                                             outcome[right][2]), flush=True)


class ToolFailsDuringTraining(Scenario):
    """cfg80211tool fails at one node for a stretch of the sweep: the
    coordinator finishes the stage, and once the tool works again the radios
    end as the status file says."""

    def test_stage_finishes_and_radios_equal_the_status_file(self):
        bed = self.start("pair.json")
        bed.wait_for(lambda: bed.state("n2")["stats_requests"]["start"] >= 3, 120, "the third measurement", 0.2)
        with bed.tool_fails("n2", "cfg80211tool"):
            failed = bed.state("n2")["journal"]["failed"]
            bed.wait_for(lambda: bed.state("n2")["stats_requests"]["start"] >= 6, 60, "the sixth measurement", 0.2)
            self.assertGreater(bed.state("n2")["journal"]["failed"], failed, "no tool command failed")
        status = self.wait_trained(1, PAIR_TRAINING_S + 60)
        time.sleep(FALLBACK_DELAY_S + 1)
        self.assertTrue(bed.coordinator_alive())
        self.assertIn("Training ends", bed.coordinator_log())
        self.assertEqual(bed.state("n1")["stats_requests"]["start"], 16)
        self.assertEqual(bed.radio_matches_status(status), [])
        self.assertEqual(bed.radio_matches_status(), [])

    def test_tool_failing_to_the_end_is_reported(self):
        # A tool failing to the end may leave the radio off the status file
        # (the reply is "ack" whatever the tool did), but never unreported:
        # the slave logs each failed tool command as an error, with its exit
        # status.
        bed = self.start("pair.json")
        bed.wait_for(lambda: bed.state("n2")["stats_requests"]["start"] >= 14, 150, "the 14th measurement", 0.2)
        with bed.tool_fails("n2", "cfg80211tool"):
            status = self.wait_trained(1, PAIR_TRAINING_S)
            time.sleep(FALLBACK_DELAY_S + 1)
            mismatches = bed.radio_matches_status(status)
            reported = ("ERROR" in bed.coordinator_log()
                        or "Tool command failed with exit status" in bed.slave_log("n2"))
            self.assertTrue(mismatches == [] or reported, mismatches)


class SlaveRestartedMidSweep(Scenario):
    """A node's slave killed and started again during its pair's sweep: the
    coordinator logs the failed exchanges, finishes the stage, and the radios
    end as the status file says."""

    def test_stage_finishes_errors_logged_radios_equal_status(self):
        bed = self.start("pair.json")
        bed.wait_for(lambda: bed.state("n2")["stats_requests"]["start"] >= 4, 120, "the fourth measurement", 0.2)
        bed.stop_slave("n2", signal.SIGKILL)
        time.sleep(3)
        bed.start_slave("n2")
        bed.wait_for(lambda: bed.slave_ready("n2"), 30, "n2's slave to restart")
        status = self.wait_trained(1, PAIR_TRAINING_S + 90)
        time.sleep(FALLBACK_DELAY_S + 1)
        self.assertTrue(bed.coordinator_alive())
        self.assertIn("ERROR", bed.coordinator_log(), "the failed exchanges were not logged")
        self.assertEqual(bed.state("n1")["stats_requests"]["start"], 16)
        self.assertEqual(bed.radio_matches_status(status), [])
        self.assertEqual(bed.radio_matches_status(), [])


class StatusDirectoryFull(Scenario):
    """The status file lives on a tiny tmpfs that fills up during training:
    the last complete file stays, the error is logged, training goes on, and
    the file is right again once there is room."""

    def test_previous_file_kept_training_goes_on_file_right_again(self):
        status_dir = tempfile.mkdtemp(prefix="orvik-status-full-")
        self.addCleanup(shutil.rmtree, status_dir, True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", status_dir], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", status_dir], check=False)
        bed = self.start("pair.json", status_dir=status_dir)
        bed.wait_for(lambda: bed.state("n1")["stats_requests"]["start"] >= 2, 120, "the second measurement", 0.2)
        self.assertTrue(bed.status_text().endswith("}\n"))
        filler = os.path.join(status_dir, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(fd, b"\0" * 512) > 0:
                pass
        except OSError:
            pass  # no space left: the point
        finally:
            os.close(fd)
        time.sleep(2)  # a rewrite that was under way when the space ran out
        kept = bed.status_text()
        self.assertTrue(kept.endswith("}\n"), kept)
        # The training stage holds the loop: the next write comes after it.
        bed.wait_for(lambda: "Training ends" in bed.coordinator_log(), PAIR_TRAINING_S + 60,
                     "the training to end while the disk is full", 1.0)
        bed.wait_for(lambda: "ERROR writing file" in bed.coordinator_log(), 15, "the write error in the log")
        time.sleep(2)
        self.assertTrue(bed.coordinator_alive())
        self.assertEqual(bed.status_text(), kept, "the status file changed while there was no room")
        self.assertEqual(sorted(os.listdir(status_dir)), ["filler", "orvik-sa.log"], "temporary files left behind")
        os.unlink(filler)
        status = bed.wait_for(lambda: bed.status_after_training(1), 15, "the status file written after training")
        time.sleep(FALLBACK_DELAY_S + 1)
        self.assertEqual(bed.state("n1")["stats_requests"]["start"], 16)
        self.assertEqual(bed.radio_matches_status(status), [])
        self.assertEqual(bed.radio_matches_status(), [])


class LinkCutDuringTraining(Scenario):
    """With -e, the pair's link cut in the middle of its sweep and restored
    once a discovery has seen it gone: no crash, no pattern left stuck, and
    the pair is trained again when it comes back."""

    def test_pair_retrained_after_restore(self):
        bed = self.start("pair.json", ["-e"])
        bed.wait_for(lambda: bed.state("n1")["stats_requests"]["start"] >= 4, 120, "the fourth measurement", 0.2)
        bed.control("cut n1 n2")
        bed.wait_for(lambda: "Training ends" in bed.coordinator_log(), PAIR_TRAINING_S, "the stage to end", 1.0)
        bed.wait_for(lambda: bed.status() is not None and bed.status_pairs() == [], DISCOVERY_PERIOD_S + 60,
                     "the cut pair to be dropped", 1.0)
        self.assertTrue(bed.coordinator_alive())
        starts = self.stats_starts()
        bed.control("restore n1 n2")
        bed.wait_for(lambda: all(bed.state(n)["stats_requests"]["start"] >= starts[n] + 16 for n in bed.nodes),
                     DISCOVERY_PERIOD_S + PAIR_TRAINING_S + 60, "the pair to be trained again", 1.0)
        bed.wait_for(lambda: len(bed.status_pairs()) == 1 and bed.status_pairs()[0].get("trained") == 1, 30,
                     "the retrained pair in the status file")
        time.sleep(FALLBACK_DELAY_S + 1)
        self.assertTrue(bed.coordinator_alive())
        self.assertEqual(bed.radio_matches_status(), [])


if __name__ == "__main__":
    unittest.main()
