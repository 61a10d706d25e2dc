"""One bad host on the LAN cannot stop the mesh.

The pair world (two real slaves, the real coordinator on n1) plus one host
of the test's own (hostile_host.py in a namespace of its own, 198.18.0.50;
for `bad_patterns` the fake takes n2's place, for `second_address` the root
node's LAN interface gets a second address). Each strategy of the table is
one test class, so ctest runs them side by side. For each: every real node
stays registered and its pair trained, training starts within its bound
after the coordinator's start, the radios carry what the status file says,
and the log says what happened.
"""

import json
import os
import re
import subprocess
import sys
import time
import unittest

from test_scenarios import PAIR_TRAINING_S, Scenario

import netns  # noqa: E402  (sim/, on the path through test_scenarios)

HOSTILE = os.path.join(os.path.dirname(netns.__file__), "hostile_host.py")
HOSTILE_IP = netns.SUBNET_PREFIX + "50"
# Start-up, the first discovery (2 s of silence ends it) and the pair's
# definition take a few seconds (tens on a loaded machine); a hung host may
# add what its budget allows (ORVIK_UNHEARD_BUDGET_MS, 10 s, and the exchange
# then running, 6 s at most). Without the budget one hung host with two
# interfaces held the first training back by about 170 s.
TRAINING_STARTS_WITHIN_S = 90
# The coordinator rewrites its state file when anything in it changes and at
# least this often (the page calls it stale after 120 s standing still).
STATE_FILE_REFRESH_S = 30
# What the bad_patterns fake claims (kbit/s) with the pattern it does not have.
FAKE_WINNING_RATE_KBPS = 900000

# name: what the host does, where, what the coordinator's (or a slave's) log
# must say, and what else is checked.
STRATEGIES = {
    "junk_after": dict(log=r"Discovery: \d+ datagrams without a reply line dropped"),
    # The burst waits on the coordinator's socket for the query after the
    # training: the registry that query rebuilds must still hold both nodes.
    "junk_before": dict(log=r"Discovery: \d+ datagrams received between queries discarded", rediscovery=True),
    "forged_interfaces": dict(log=r"Discovery: \d+ reply lines beyond 2 interfaces of one sender dropped",
                              hostile_interfaces_at_most=2),
    "silent_acceptor": dict(log=r"Node 198\.18\.0\.50 left command 9 unanswered after \d+ tries, "
                                r"skipped for the rest of this pass", state_file_current=True),
    "slow_reader": dict(log=r"Node 198\.18\.0\.50 left command 9 unanswered after \d+ tries, "
                            r"skipped for the rest of this pass"),
    "resets_on_connect": dict(slave_log=r"Error reading from socket: Connection reset by peer",
                              all_measurements_complete=True),
    "bad_patterns": dict(log=r"report pattern 2147483647, pattern 1 was set: not used", replaces="n2"),
    "second_address": dict(log=None, no_log=r"names another address than its sender"),
}


class AdversaryCase(Scenario):
    strategy = None  # set per generated class

    def hostile(self, bed, ns, args):
        """Starts the host's program in `ns`; it is ended with the testbed."""
        log = open(os.path.join(bed.run_dir, "hostile.log"), "w")
        proc = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, HOSTILE] + args,
                                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True)
        log.close()
        self.addCleanup(bed._end, proc)
        return proc

    def state_file(self):
        path = os.path.join(self.bed.node_run_dir(self.bed.root), "orvik-state.json")
        try:
            with open(path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def test_real_nodes_registered_and_trained(self):
        if self.strategy is None:
            self.skipTest("the strategies' classes run this")
        spec = STRATEGIES[self.strategy]
        bed = self.start("pair.json", start_coordinator=False)
        record = os.path.join(bed.run_dir, "hostile-requests.txt")
        real = [bed.ip(n) for n in bed.nodes]
        if spec.get("replaces"):
            # The fake answers for n2 with n2's own MAC, so the pair is n1's link to it.
            n2, n1 = spec["replaces"], bed.root
            fake_mac = bed.state(n2)["ifaces"]["ath22"]
            bed.stop_slave(n2)
            self.hostile(bed, bed.ns(n2), ["bad_patterns", "--own", bed.ip(n2), "--mac", fake_mac,
                                          "--peer-mac", bed.state(n1)["ifaces"]["ath22"], "--record", record])
            real = [bed.ip(n1)]
        elif self.strategy == "second_address":
            # The query leaves from the second address (the more specific
            # route to the broadcast address); the root's slave names its first.
            netns.run("ip", "-n", bed.ns(bed.root), "addr", "add", netns.SUBNET_PREFIX + "200/25",
                      "dev", "br-lan")
        else:
            ns = netns.add_host(bed.tag, bed.bridge_ns, "x", [HOSTILE_IP], bed.namespaces)
            self.hostile(bed, ns, [self.strategy, "--own", HOSTILE_IP, "--record", record]
                         + sum((["--target", ip] for ip in real), []))
        time.sleep(1)  # the host's sockets are open before the first query

        started = time.monotonic()
        bed.start_coordinator()
        written = []  # (monotonic time, the state file's `written` uptime) while waiting for training
        while "Training Mesh Pair" not in bed.coordinator_log():
            self.assertTrue(bed.coordinator_alive(), "the coordinator ended")
            waited = time.monotonic() - started
            self.assertLess(waited, TRAINING_STARTS_WITHIN_S,
                            "no training %.0f s after the coordinator's start" % waited)
            state = self.state_file()
            if state is not None:
                written.append((time.monotonic(), state["written"]["uptime_ms"]))
            time.sleep(0.5)
        if spec.get("state_file_current"):
            # Rewritten while the coordinator waited on the host: its time
            # never stood still for long.
            changes = [t for (t, w), (_, before) in zip(written[1:], written) if w != before]
            gaps = [b - a for a, b in zip([started] + changes, changes + [time.monotonic()])]
            self.assertLess(max(gaps), STATE_FILE_REFRESH_S + 10, "the state file stood still: %s" % written)

        # Written after the pushes, which wait until every fallback the sweep
        # armed has fired: the radios hold their final patterns by then.
        status = self.wait_trained(1, PAIR_TRAINING_S + 60)
        if spec.get("replaces"):
            self.check_bad_patterns(record)
        else:
            self.assertEqual(bed.radio_matches_status(status), [])
            self.assertEqual(bed.radio_matches_status(), [])

        if spec.get("rediscovery"):
            # The first query after the training, the burst waiting for it:
            # the registry that query's answers rebuilt.
            rebuilt = self.state_file()["discovery"]["last"]["uptime_ms"]
            bed.wait_for(lambda: (self.state_file() or {"discovery": {"last": {"uptime_ms": rebuilt}}})
                         ["discovery"]["last"]["uptime_ms"] != rebuilt, 120, "a rediscovery after the training")
        state = self.state_file()
        registered = {n["ip"]: n for n in state["nodes"] if n["registered"]}
        for ip in real:
            self.assertIn(ip, registered, "%s not registered: %s" % (ip, state["nodes"]))
        (pair,) = [p for p in state["trained_pairs"]]
        if spec.get("all_measurements_complete"):
            self.assertEqual(pair["measurements_complete"], 16, state["failures"])
        if "hostile_interfaces_at_most" in spec:
            interfaces = registered.get(HOSTILE_IP, {}).get("interfaces", [])
            self.assertLessEqual(len(interfaces), spec["hostile_interfaces_at_most"])

        log = bed.coordinator_log()
        if spec.get("log"):
            self.assertRegex(log, spec["log"])
        if spec.get("no_log"):
            self.assertNotRegex(log, spec["no_log"])
        if spec.get("slave_log"):
            for name in bed.nodes:
                self.assertRegex(bed.slave_log(name), spec["slave_log"], name)
                self.assertNotIn("Bind error", bed.slave_log(name), name)

    def check_bad_patterns(self, record):
        """Only patterns 0..3 reached the fake (arguments and fallbacks),
        the table and status hold only those, and n1 carries what the status
        file says of it."""
        bed = self.bed
        with open(record) as f:
            requests = f.read().splitlines()
        for request in requests:
            code, argument, fields = request.split(",", 2)
            if int(code) in (2, 10, 11):
                self.assertIn(int(argument), range(4), request)
            fallback = re.match(r"1\.(\d+)\.0\.(-?\d+) ", fields)
            if int(code) == 2 and fallback:
                self.assertIn(int(fallback.group(2)), range(4), request)
        state = self.state_file()
        (pair,) = state["trained_pairs"]
        # Entry i is the combination i (patterns by index); the rate the fake
        # claimed with the pattern it did not have is in none of them.
        self.assertEqual(len(pair["table"]), 16)
        for i, row in enumerate(pair["table"]):
            self.assertNotIn(FAKE_WINNING_RATE_KBPS, row, "entry %d" % i)
        self.assertIn(pair["chosen"]["index"], range(16))
        status = bed.status()
        for entry in status["mesh_pairs"]:
            for side in ("left_node", "right_node"):
                self.assertIn(int(entry[side]["tx_pattern"], 16), range(4), entry)
        self.assertEqual([m for m in bed.radio_matches_status() if m.startswith(bed.root + ":")], [])


# One test class per strategy, named after it.
for _name in STRATEGIES:
    _cls = "".join(part.capitalize() for part in _name.split("_"))
    globals()[_cls] = type(_cls, (AdversaryCase,), {"strategy": _name})
del _name, _cls


if __name__ == "__main__":
    unittest.main()
