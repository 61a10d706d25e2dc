"""End-to-end scenarios: the real coordinator and slaves on a simulated mesh.

Each class is one scenario with its own testbed (its own namespaces, medium
and processes), registered as its own ctest test so scenarios run side by
side. Assertions are on what the system did to the platform: the radio state
the medium holds for every node, the statistics requests that reached the
kernel module files, the status file, the process exit status.
"""

import json
import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim"))
import state_doc  # noqa: E402
import testbed  # noqa: E402
import verdict  # noqa: E402

WORLDS = os.path.join(testbed.REPO, "sim", "worlds")
FALLBACK_DELAY_S = 8
PAIR_TRAINING_S = 16 * 9   # 16 measurements of 6 s plus their commands, generously
DISCOVERY_PERIOD_S = 60


class Scenario(unittest.TestCase):
    def start(self, world, args=(), **kw):
        bed = testbed.Testbed(os.path.join(WORLDS, world), coordinator_args=args, **kw)
        self.addCleanup(bed.stop)
        self.addCleanup(self.dump, bed)
        bed.start()
        self.bed = bed
        return bed

    @staticmethod
    def dump(bed):
        """Logs for the reader of a failed run (ctest shows them on failure)."""
        if bed.run_dir is None or not os.path.isdir(bed.run_dir):
            return
        sys.stderr.write("\n----- coordinator (last lines)\n%s\n" % "\n".join(bed.coordinator_log().splitlines()[-60:]))
        for name in bed.nodes[:4]:
            sys.stderr.write("----- slave %s (last lines)\n%s\n" % (name, "\n".join(bed.slave_log(name).splitlines()[-15:])))
        sys.stderr.write("----- status file\n%s\n" % bed.status_text())

    def mac(self, node, iface="ath22"):
        return self.bed.state(node)["ifaces"][iface]

    def stats_starts(self):
        return {n: self.bed.state(n)["stats_requests"]["start"] for n in self.bed.nodes}

    def oracle_pairs(self):
        return self.bed.oracle()["pairs"]

    def wait_exit(self, timeout):
        self.bed.wait_for(lambda: self.bed.coordinator_exit_code() is not None, timeout,
                          "the coordinator to exit")
        self.assertEqual(self.bed.coordinator_exit_code(), 0, self.bed.coordinator_log()[-2000:])
        self.assertTrue(self.bed.coordinator_log().rstrip().endswith("Exit"))

    def wait_trained(self, pair_count, timeout):
        def trained():
            self.assertTrue(self.bed.coordinator_alive(), "the coordinator ended")
            return self.bed.status_after_training(pair_count)
        return self.bed.wait_for(trained, timeout, "%d trained pairs in the status file" % pair_count, 1.0)

    def check_choices(self, status):
        """The trained choices against the oracle and the radios against the
        status file written right after training."""
        bed = self.bed
        oracle = bed.oracle()
        self.assertEqual(sorted(p["key"] for p in status["mesh_pairs"]), sorted(p["key"] for p in oracle["pairs"]))
        for v in verdict.chosen_pairs(status, oracle):
            pair, (tl, tr) = v["oracle"], v["chosen"]
            self.assertTrue(v["equals_oracle"],
                            "pair %s-%s chose %d-%d, oracle %s" % (pair["left"], pair["right"], tl, tr, pair["best"]))
            self.assert_pair_patterns(pair, tl, tr)
        for name, node in oracle["nodes"].items():
            state = bed.state(name)
            if len(node["paired_with"]) > 1:
                # Several neighbours: the receive pattern is chosen by score.
                rx = state["rx_pattern"]
                self.assertTrue(verdict.rx_vs_oracle(node, rx)[1],
                                "%s receives on %d, oracle %d" % (name, rx, node["rx_best"]))
            elif node["paired_with"]:
                # One neighbour: the node receives on the pattern it transmits with.
                (peer,) = [p for p in oracle["pairs"] if name in (p["left"], p["right"])]
                toward = peer["mac_R"] if peer["left"] == name else peer["mac_L"]
                self.assertEqual(state["rx_pattern"], state["tx_peer"][toward], name)
        self.assertEqual(bed.radio_matches_status(status), [])
        self.assertEqual(bed.radio_matches_status(), [])
        self.assertGreater(oracle["total_kbps"]["current"], oracle["total_kbps"]["all_omni"])

    def assert_pair_patterns(self, pair, tx_left, tx_right):
        left, right = self.bed.state(pair["left"]), self.bed.state(pair["right"])
        self.assertEqual(left["tx_peer"].get(pair["mac_R"]), tx_left, "%s toward %s" % (pair["left"], pair["right"]))
        self.assertEqual(right["tx_peer"].get(pair["mac_L"]), tx_right, "%s toward %s" % (pair["right"], pair["left"]))


class DefaultLine(Scenario):
    """Three nodes in a line: both pairs trained, the choices are the oracle's
    at low noise, and the radios carry what the status file says."""

    def test_every_pair_trained_choices_equal_the_oracle_radio_equals_status(self):
        self.start("line3.json")
        status = self.wait_trained(2, 2 * PAIR_TRAINING_S + 60)
        time.sleep(FALLBACK_DELAY_S + 1)  # a fallback armed by the last measurement may still fire
        self.check_choices(status)
        # One statistics window per measurement and node: 16 per pair a node belongs to.
        self.assertEqual(self.stats_starts(), {"n1": 16, "n2": 32, "n3": 16})

        # Every discovery query rebuilds the coordinator's registry; the status
        # file must go on showing the patterns the radios still use.
        queries = self.bed.journal("n1").count("uci get")
        self.bed.wait_for(lambda: self.bed.journal("n1").count("uci get") > queries,
                          DISCOVERY_PERIOD_S + 15, "a rediscovery")
        seen = time.monotonic()

        def rewritten_after_rebuild():
            # The pass that parsed the replies writes the file after its 2 s collection.
            later = [status for moment, status in self.bed.status_snapshots if moment > seen + 4]
            return later[0] if later else None

        rebuilt = self.bed.wait_for(rewritten_after_rebuild, 30, "a status file written after the rebuild")
        self.assertEqual(self.bed.radio_matches_status(rebuilt), [])
        self.check_state_file()

    def check_state_file(self):
        """The strict state file written with the status file says the same,
        and holds each pair's whole table and every node answering; a
        measurement that lacked data shows as a failure with its time."""
        bed = self.bed
        path = os.path.join(bed.node_run_dir(bed.root), "orvik-state.json")

        def both():
            # Written one right after the other; read until a pair of the same pass is seen.
            before = bed.status_text()
            with open(path) as f:
                state = json.load(f)
            return (state, verdict.lenient_json(before)) if bed.status_text() == before else None

        state, status = bed.wait_for(both, 10, "status and state files of the same pass")
        self.assertEqual(state["format_version"], 3)
        by_key = {p["key"]: p for p in status["mesh_pairs"]}
        self.assertEqual(sorted(p["key"] for p in state["trained_pairs"]), sorted(by_key))
        for pair in state["trained_pairs"]:
            written = by_key[pair["key"]]
            for side, node in (("left", "left_node"), ("right", "right_node")):
                self.assertEqual(pair[side]["tx_pattern"], int(written[node]["tx_pattern"], 16), pair["key"])
                self.assertEqual(pair[side]["rx_pattern"], int(written[node]["rx_pattern"], 16), pair["key"])
            cut_short = [f for f in state["failures"]["recent"]
                         if f["kind"] == "training_cut_short" and pair["key"] in f["detail"]]
            self.assertEqual(pair["measurements_complete"] < 16, bool(cut_short), state["failures"])
            rows = state_doc.table_rows(state, pair)
            self.assertEqual([row["index"] for row in rows], list(range(16)))
            # Some combinations carry nothing on a weak link; the chosen one does.
            self.assertGreater(pair["chosen"]["sum_ma_kbps"], 0, pair["key"])
            chosen = pair["chosen"]["index"]
            self.assertEqual(pair["chosen"]["sum_ma_kbps"], max(state_doc.decided_sums(state, pair).values()))
            self.assertEqual(rows[chosen]["left_pattern"], pair["left"]["tx_pattern"])
        self.assertEqual(sorted(n["ip"] for n in state["nodes"] if n["answering"]),
                         sorted(bed.ip(n) for n in bed.nodes))
        for failure in state["failures"]["recent"]:
            self.assertIn(failure["kind"], ("node_gone", "command_failed", "node_tool_failure",
                                            "training_cut_short"))
            self.assertIsInstance(failure["at"]["uptime_ms"], int)
        print("state file failures: %s" % json.dumps(state["failures"]), flush=True)


class Role1Node(Scenario):
    """Role-1 nodes report two interfaces (ath2 or ath23 by the uci option,
    and ath22); pairs form on the interfaces the peers see."""

    def test_pairs_on_both_interfaces_get_the_default_pattern(self):
        bed = self.start("role1.json", ["-0"])
        self.wait_exit(120)
        pairs = self.oracle_pairs()
        self.assertEqual(sorted((p["left"], p["right"]) for p in pairs), [("m", "n3"), ("n1", "m")])
        macs = {(p["left"], p["right"]): (p["mac_L"], p["mac_R"]) for p in pairs}
        self.assertEqual(macs[("n1", "m")], (self.mac("n1"), self.mac("m", "ath2")))
        self.assertEqual(macs[("m", "n3")], (self.mac("m"), self.mac("n3", "ath23")))
        for pair in pairs:
            self.assert_pair_patterns(pair, 3, 3)
        # Both of m's peers were marked as mesh peers, and the platform lookups were made.
        self.assertEqual(bed.state("m")["mesh_marks"], {self.mac("n1"): 1, self.mac("n3", "ath23"): 1})
        self.assertIn("uci get repacd.MAPConfig.BackhaulMld\n", bed.journal("m"))
        self.assertIn("iw dev ath2 info\n", bed.journal("m"))
        self.assertIn("iw dev ath23 info\n", bed.journal("n3"))


class Role1Training(Scenario):
    """The role-1 world trained: pairs keyed by the interfaces the peers see
    (ath2, ath23), choices as the oracle's."""

    def test_role1_pairs_trained_like_any_other(self):
        self.start("role1.json")
        status = self.wait_trained(2, 2 * PAIR_TRAINING_S + 60)
        time.sleep(FALLBACK_DELAY_S + 1)
        keys = sorted(p["key"] for p in status["mesh_pairs"])
        self.assertEqual(keys, sorted(["%s-%s" % (self.mac("n1"), self.mac("m", "ath2")),
                                       "%s-%s" % (self.mac("m"), self.mac("n3", "ath23"))]))
        self.check_choices(status)
        self.assertEqual(self.stats_starts(), {"n1": 16, "m": 32, "n3": 16})


class OneWayNeighbour(Scenario):
    """A neighbour seen from one end only makes no pair."""

    def test_one_way_link_gets_no_pair(self):
        bed = self.start("oneway.json", ["-0"])
        self.wait_exit(120)
        self.assertIn(self.mac("n1"), testbed.Testbed.read(bed.node_file("n3", "proc/mesh_list")))
        self.assertNotIn(self.mac("n3"), testbed.Testbed.read(bed.node_file("n1", "proc/mesh_list")))
        (pair,) = self.oracle_pairs()
        self.assert_pair_patterns(pair, 3, 3)
        self.assertEqual(bed.state("n3")["tx_peer"], {})
        self.assertNotIn(self.mac("n3"), bed.state("n1")["tx_peer"])


class CoordinatorKilledMidSweep(Scenario):
    """With the coordinator gone in the middle of a sweep, both ends return to
    their fallback pattern (the best so far: the first measurement's 0-0)
    within the fallback delay plus one second."""

    def test_both_ends_fall_back(self):
        bed = self.start("pair.json")
        (pair,) = self.oracle_pairs()
        left, right = pair["left"], pair["right"]

        def second_measurement():
            s = bed.state(left)
            return s["stats_requests"]["start"] == 2 and s["tx_default"] == 1
        bed.wait_for(second_measurement, 120, "the second measurement of the sweep", 0.1)
        bed.kill_coordinator(signal.SIGKILL)
        killed = time.monotonic()
        self.assertEqual(bed.state(left)["rx_pattern"], 1)

        def fallen_back():
            for node, peer_mac in ((left, pair["mac_R"]), (right, pair["mac_L"])):
                s = bed.state(node)
                if (s["rx_pattern"], s["tx_default"], s["tx_peer"].get(peer_mac)) != (0, 0, 0):
                    return False
            return True
        bed.wait_for(fallen_back, FALLBACK_DELAY_S + 1, "both ends on fallback pattern 0", 0.1)
        self.assertLessEqual(time.monotonic() - killed, FALLBACK_DELAY_S + 1.5)
        # On the medium's clock: the left end's fallback came one delay after
        # the last pattern the coordinator set there (1 on all three settings).
        history = bed.state(left)["history"]
        last_set = max(c["t"] for c in history if c["value"] == 1)
        fallback = [c for c in history if c["t"] > last_set]
        self.assertEqual([(c["code"], c["value"]) for c in fallback], [(13, 0), (14, 0), (15, 0)])
        self.assertGreaterEqual(fallback[0]["t"] - last_set, FALLBACK_DELAY_S - 1)
        self.assertLessEqual(fallback[-1]["t"] - last_set, FALLBACK_DELAY_S + 1)


class SlaveKilledDuringTraining(Scenario):
    """A slave that dies during its pair's sweep: the coordinator survives,
    finishes the sweep and reports the pair."""

    def test_coordinator_finishes_and_reports(self):
        bed = self.start("pair.json")
        bed.wait_for(lambda: bed.state("n2")["stats_requests"]["start"] >= 3, 120,
                     "the third measurement", 0.2)
        bed.stop_slave("n2", signal.SIGKILL)
        status = self.wait_trained(1, PAIR_TRAINING_S + 60)
        self.assertTrue(bed.coordinator_alive())
        self.assertEqual(len(status["mesh_pairs"]), 1)
        self.assertEqual(status["mesh_pairs"][0]["trained"], 1)
        self.assertIn("Training ends", bed.coordinator_log())
        # The surviving end saw the whole sweep; the dead one stopped at its third.
        self.assertEqual(bed.state("n1")["stats_requests"]["start"], 16)
        self.assertLessEqual(bed.state("n2")["stats_requests"]["start"], 4)
        # The node comes back and the coordinator keeps serving it.
        bed.start_slave("n2")
        bed.wait_for(lambda: bed.slave_ready("n2"), 30, "n2's slave to restart")
        time.sleep(2)
        self.assertTrue(bed.coordinator_alive())


class TopologyLinkCut(Scenario):
    """With -e, a link cut after training removes its pair and only updates
    the receive patterns: no training, the middle node falls to TX == RX."""

    def test_cut_link_updates_receive_patterns_only(self):
        bed = self.start("line3.json", ["-e"])
        self.wait_trained(2, 2 * PAIR_TRAINING_S + 60)
        time.sleep(FALLBACK_DELAY_S + 1)
        before = self.stats_starts()
        n1_mac = self.mac("n1")
        tx_to_n1 = bed.state("n2")["tx_peer"][n1_mac]
        self.assertNotEqual(bed.state("n2")["rx_pattern"], tx_to_n1,
                            "precondition: the middle node receives on another pattern than it sends to n1")
        bed.control("cut n2 n3")
        bed.wait_for(lambda: len(bed.status_pairs()) == 1, DISCOVERY_PERIOD_S + 60, "the cut pair to be dropped")
        bed.wait_for(lambda: bed.state("n2")["rx_pattern"] == tx_to_n1, 30, "n2 to receive on its pattern toward n1")
        (remaining,) = bed.status_pairs()
        self.assertEqual({remaining["left_node"]["mac"], remaining["right_node"]["mac"]}, {n1_mac, self.mac("n2")})
        self.assertEqual(bed.state("n2")["tx_default"], tx_to_n1)
        self.assertEqual(self.stats_starts(), before, "no training after the cut")
        self.assertTrue(bed.coordinator_alive())


class TopologyLinkAdded(Scenario):
    """With -e, a link that appears after training makes a new pair, and only
    that pair is trained."""

    def test_only_the_new_pair_is_trained(self):
        bed = self.start("line3.json", ["-e"], world_override=hide_link("n2", "n3"))
        self.wait_trained(1, PAIR_TRAINING_S + 60)
        before = self.stats_starts()
        self.assertEqual(before, {"n1": 16, "n2": 16, "n3": 0})
        bed.control("visibility n2 n3 auto")
        self.wait_trained(2, DISCOVERY_PERIOD_S + PAIR_TRAINING_S + 60)
        after = self.stats_starts()
        self.assertEqual(after, {"n1": 16, "n2": 32, "n3": 16})
        status = bed.status()
        self.assertEqual(len(status["mesh_pairs"]), 2)


def hide_link(a, b):
    def override(world):
        for link in world.setdefault("links", []):
            if {link["a"], link["b"]} == {a, b}:
                link["visibility"] = "none"
                return
        world["links"].append({"a": a, "b": b, "visibility": "none"})
    return override


class DefaultPatternMode(Scenario):
    """"-0": every pair's ends set to pattern 3 toward each other, then exit."""

    def test_all_pairs_on_pattern_3(self):
        bed = self.start("line3.json", ["-0"])
        self.wait_exit(120)
        for pair in self.oracle_pairs():
            self.assert_pair_patterns(pair, 3, 3)
        for name in bed.nodes:
            state = bed.state(name)
            self.assertEqual((state["rx_pattern"], state["tx_default"]), (3, 3))
            self.assertEqual(state["stats_requests"]["start"], 0)


class ManualPatternMode(Scenario):
    """"-2 1 2": the left end of every pair on 1, the right end on 2, and a
    statistics dump started at both ends."""

    def test_left_1_right_2(self):
        bed = self.start("line3.json", ["-2", "1", "2"])
        self.wait_exit(120)
        pairs = self.oracle_pairs()
        for pair in pairs:
            self.assert_pair_patterns(pair, 1, 2)
        # n2 is the right end of n1-n2 and the left end of n2-n3.
        self.assertEqual(self.stats_starts(), {"n1": 1, "n2": 2, "n3": 1})
        self.assertIn("Manual Pattern set by argument, 1-2", bed.coordinator_log())


class MeasureMode(Scenario):
    """"-3 2": the coordinator measures the pair every 2 s without changing
    patterns; the bitrates it prints are the medium's rates for the patterns
    in place, each direction on its own side. n1's slave starts with "-s 0 3"
    (transmit on sector 0, which faces n2; receive omni), so the two
    directions differ."""

    LINE = re.compile(r"^orvik-coord:   -, +([0-9a-f:]{17}), 0x(\d+), +(\d+) Mbps, +([0-9a-f:]{17}), 0x(\d+), +(\d+) Mbps")

    def test_printed_bitrates_are_the_links_rates(self):
        bed = self.start("pair.json", ["-3", "2"], slave_args={"n1": ["-s", "0", "3"]})
        (pair,) = self.oracle_pairs()
        self.assertEqual(pair["left"], "n1")

        def lines():
            found = [m.groups() for m in map(self.LINE.match, bed.coordinator_log().splitlines()) if m]
            return found if len(found) >= 3 else None
        found = bed.wait_for(lines, 60, "three measurement lines")
        current = bed.oracle()["pairs"][0]["current"]
        self.assertGreater(current["kbps_LR"], 1.1 * current["kbps_RL"])
        for mac_l, pat_l, mbps_l, mac_r, pat_r, mbps_r in found:
            self.assertEqual((mac_l, mac_r), (pair["mac_L"], pair["mac_R"]))
            self.assertEqual((int(pat_l), int(pat_r)), (0, 3))
            self.assertLess(abs(int(mbps_l) * 1000 - current["kbps_LR"]), 0.15 * current["kbps_LR"])
            self.assertLess(abs(int(mbps_r) * 1000 - current["kbps_RL"]), 0.15 * current["kbps_RL"])
        # Start-up (rx and default tx 3, then n1's "-s") and nothing after it.
        self.assertEqual({n: bed.state(n)["radio_changes"] for n in bed.nodes}, {"n1": 4, "n2": 2})
        self.assertEqual((bed.state("n1")["tx_default"], bed.state("n1")["rx_pattern"]), (0, 3))
        self.assertTrue(bed.coordinator_alive())


class Grid32(Scenario):
    """32 nodes, 52 pairs, found with one query and set to pattern 3 by "-0"."""

    def test_discovered_and_paired_in_one_query(self):
        bed = self.start("grid32.json", ["-0"])
        self.wait_exit(900)
        pairs = self.oracle_pairs()
        self.assertEqual(len(pairs), 52)
        missing = []
        for pair in pairs:
            left, right = bed.state(pair["left"]), bed.state(pair["right"])
            if left["tx_peer"].get(pair["mac_R"]) != 3 or right["tx_peer"].get(pair["mac_L"]) != 3:
                missing.append("%s-%s" % (pair["left"], pair["right"]))
        self.assertEqual(missing, [])
        self.assertEqual(sum(bed.state(n)["stats_requests"]["start"] for n in bed.nodes), 0)


if __name__ == "__main__":
    unittest.main()
