"""The medium's files and the testbed's network, without the daemons.

A testbed with no slaves: the medium serves the node directories, the node
namespaces exist, and the test plays the platform's other side itself
(tool journal lines, statistics requests, measurement datagrams sent from
inside a node's namespace)."""

import json
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim"))
import testbed  # noqa: E402

WORLD = os.path.join(testbed.REPO, "sim", "worlds", "line3.json")

SENDER = """
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_TOS, 0x20)
end = time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    for _ in range(100):
        s.sendto(b"Hello from client!", (sys.argv[1], 12538))
    time.sleep(0.01)
"""


def namespaces():
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    return [line.split()[0] for line in out.splitlines() if line.split()]


def mounted(path):
    with open("/proc/self/mounts") as f:
        return any(line.split()[1] == path for line in f)


class MediumFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bed = testbed.Testbed(WORLD, start_slaves=False, start_coordinator=False)
        cls.bed.start()

    @classmethod
    def tearDownClass(cls):
        cls.bed.stop()

    def write(self, node, rel, text, mode="w"):
        with open(self.bed.node_file(node, rel), mode) as f:
            f.write(text)

    def shell(self, node, command):
        env = self.bed.node_env(node)
        subprocess.run(["sh", "-c", command], env=env, check=True)

    def measure(self, sender, receiver, peer_mac, seconds=1.0):
        """One statistics window at `sender` with traffic sender -> receiver
        from inside the sender's namespace; returns sender's mesh_stats."""
        self.write(sender, "proc/mesh_list", "1,3,%s" % peer_mac)
        subprocess.run(["ip", "netns", "exec", self.bed.ns(sender), sys.executable, "-c", SENDER,
                        self.bed.ip(receiver), str(seconds)], check=True)
        time.sleep(0.3)  # let the last tick of the medium count the tail of the burst
        self.write(sender, "proc/mesh_list", "2,3,00:00:00:00:00:00")
        return testbed.Testbed.read(self.bed.node_file(sender, "proc/mesh_stats"))

    def test_each_node_has_br_lan_with_its_address_and_reaches_the_others(self):
        for name in self.bed.nodes:
            out = subprocess.run(["ip", "-n", self.bed.ns(name), "-4", "addr", "show", "br-lan"],
                                 capture_output=True, text=True, check=True).stdout
            self.assertIn("inet %s/24 brd 198.18.0.255" % self.bed.ip(name), out)
        listener = subprocess.Popen(
            ["ip", "netns", "exec", self.bed.ns("n3"), sys.executable, "-c",
             "import socket,sys; s=socket.create_server((sys.argv[1], 40123)); print('up', flush=True); "
             "c,a=s.accept(); c.sendall(a[0].encode())", self.bed.ip("n3")],
            stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(listener.stdout.readline().strip(), "up")
            peer = subprocess.run(
                ["ip", "netns", "exec", self.bed.ns("n1"), sys.executable, "-c",
                 "import socket,sys; print(socket.create_connection((sys.argv[1], 40123), 5).recv(64).decode())",
                 self.bed.ip("n3")], capture_output=True, text=True, timeout=20)
            self.assertEqual(peer.stdout.strip(), self.bed.ip("n1"), peer.stderr)
        finally:
            listener.kill()
            listener.wait()
            listener.stdout.close()

    def test_journal_lines_appended_by_a_tool_change_the_radio_state(self):
        mac_n1 = self.bed.state("n1")["ifaces"]["ath22"]
        hi, lo = "0x100" + mac_n1.replace(":", "")[:4], "0x" + mac_n1.replace(":", "")[4:]
        self.shell("n2", 'echo "cfg80211tool wifi2 set_sa_param 0 0 13 1" >> "$ORVIK_SIM_NODE/journal"')
        self.shell("n2", 'echo "cfg80211tool wifi2 set_sa_param 0 0 14 2" >> "$ORVIK_SIM_NODE/journal"')
        self.shell("n2", 'echo "cfg80211tool wifi2 set_sa_param %s %s 15 0" >> "$ORVIK_SIM_NODE/journal"' % (hi, lo))
        self.shell("n2", 'echo "cfg80211tool wifi2 set_sa_param %s %s 27 1" >> "$ORVIK_SIM_NODE/journal"' % (hi, lo))
        state = self.bed.state("n2")
        self.assertEqual((state["rx_pattern"], state["tx_default"]), (1, 2))
        self.assertEqual(state["tx_peer"], {mac_n1: 0})
        self.assertEqual(state["mesh_marks"], {mac_n1: 1})
        # The mesh list reports the per-peer pattern toward n1 and the default toward n3.
        lines = testbed.Testbed.read(self.bed.node_file("n2", "proc/mesh_list")).splitlines()
        self.assertIn("%s,2,0" % mac_n1, lines)
        self.assertIn("%s,2,2" % self.bed.state("n3")["ifaces"]["ath22"], lines)
        # A failing tool's line is recorded, not applied; removing the fail file restores it.
        self.shell("n2", 'touch "$ORVIK_SIM_NODE/fail/cfg80211tool"')
        self.shell("n2", 'echo "cfg80211tool wifi2 set_sa_param 0 0 13 0" >> "$ORVIK_SIM_NODE/journal"')
        state = self.bed.state("n2")
        self.assertEqual(state["rx_pattern"], 1)
        self.assertEqual(state["journal"]["failed"], 1)
        os.unlink(self.bed.node_file("n2", "fail/cfg80211tool"))
        self.shell("n2", 'echo "cfg80211tool wifi2 set_sa_param 0 0 13 0" >> "$ORVIK_SIM_NODE/journal"')
        self.assertEqual(self.bed.state("n2")["rx_pattern"], 0)
        self.assertTrue(self.bed.journal("n2").endswith("cfg80211tool wifi2 set_sa_param 0 0 13 0\n"))

    def test_tool_files_are_plain_files(self):
        state = self.bed.state("n3")
        self.assertEqual(testbed.Testbed.read(self.bed.node_file("n3", "iw/ath22")), state["ifaces"]["ath22"] + "\n")
        self.assertEqual(testbed.Testbed.read(self.bed.node_file("n3", "channel")), "37\n")
        self.assertFalse(os.path.exists(self.bed.node_file("n3", "uci/repacd.MAPConfig.BackhaulMld")))
        self.write("n3", "channel", "149\n")
        self.assertEqual(self.bed.state("n3")["channel"], 149)
        self.shell("n3", 'echo "athdiag --wifi=2 --set --address=0x00A8F028 --value=0x03000000" >> "$ORVIK_SIM_NODE/journal"')
        self.assertEqual(self.bed.state("n3")["parallel_mode"], {"writes": 1, "channel": 149})
        self.write("n3", "uci/repacd.MAPConfig.BackhaulMld", "ath2\n")
        self.assertIn("uci", os.listdir(self.bed.node_file("n3", "")))
        self.assertEqual(os.listdir(self.bed.node_file("n3", "uci")), ["repacd.MAPConfig.BackhaulMld"])
        # A file removed while a writer holds it open stays removed.
        with open(self.bed.node_file("n3", "uci/repacd.MAPConfig.BackhaulMld"), "wb", buffering=0) as held:
            os.unlink(self.bed.node_file("n3", "uci/repacd.MAPConfig.BackhaulMld"))
            with self.assertRaises(OSError):
                held.write(b"ath23\n")
        self.assertEqual(os.listdir(self.bed.node_file("n3", "uci")), [])
        with self.assertRaises(OSError):
            self.write("n3", "state.json", "{}")
        with self.assertRaises(OSError):
            self.write("n3", "proc/clients", "node x")

    def test_statistics_only_for_measurement_traffic_that_flowed_in_the_window(self):
        mac_n2 = self.bed.state("n2")["ifaces"]["ath22"]
        mac_n3 = self.bed.state("n3")["ifaces"]["ath22"]
        text = self.measure("n3", "n2", mac_n2)
        self.assertEqual(len(text.splitlines()), 1, text)
        mac, radio, pattern, avg, frames, feedback, avg_ma = text.strip().split(",")
        self.assertEqual((mac, radio), (mac_n2, "2"))
        self.assertEqual(int(pattern, 16), self.bed.state("n3")["tx_default"])
        self.assertGreater(int(frames), 1000)
        self.assertEqual(int(frames) % 100, 0)
        self.assertGreater(int(avg_ma), 0)
        oracle_rate = None
        for pair in self.bed.oracle()["pairs"]:
            if {pair["left"], pair["right"]} == {"n2", "n3"}:
                oracle_rate = pair["current"]["kbps_LR" if pair["left"] == "n3" else "kbps_RL"]
        self.assertIsNotNone(oracle_rate)
        self.assertLess(abs(int(avg_ma) - oracle_rate), 0.25 * oracle_rate)
        # A window toward n2 while the traffic goes elsewhere gives no line.
        self.write("n3", "proc/mesh_list", "1,3,%s" % mac_n2)
        self.write("n3", "proc/mesh_list", "2,3,00:00:00:00:00:00")
        self.assertEqual(testbed.Testbed.read(self.bed.node_file("n3", "proc/mesh_stats")), "")
        # Traffic toward the peer but no window open at the sender: nothing.
        self.assertEqual(self.measure("n2", "n3", "00:00:00:00:00:01", seconds=0.3), "")
        state = self.bed.state("n3")["stats_requests"]
        self.assertEqual((state["start"], state["stop"]), (2, 2))
        self.assertEqual(state["last"], "2,3,00:00:00:00:00:00")
        del mac_n3

    def test_control_cuts_and_restores_links_and_refuses_nonsense(self):
        mac_n1 = self.bed.state("n1")["ifaces"]["ath22"]
        self.assertIn(mac_n1, testbed.Testbed.read(self.bed.node_file("n2", "proc/mesh_list")))
        self.bed.control("cut n1 n2")
        self.assertNotIn(mac_n1, testbed.Testbed.read(self.bed.node_file("n2", "proc/mesh_list")))
        self.assertNotIn(mac_n1, testbed.Testbed.read(self.bed.node_file("n2", "proc/clients")))
        self.assertEqual(len(self.bed.oracle()["pairs"]), 1)
        self.bed.control("restore n2 n1")
        self.assertIn(mac_n1, testbed.Testbed.read(self.bed.node_file("n2", "proc/mesh_list")))
        self.bed.control("visibility n1 n2 b->a")  # n2 lists n1, n1 does not list n2
        self.assertEqual(self.bed.state("n1")["sees"], [])
        self.assertIn("n1", self.bed.state("n2")["sees"])
        self.bed.control("visibility n1 n2 auto")
        with self.assertRaises(OSError):
            self.bed.control("cut n1 nobody")
        self.bed.control("noise 1.5")
        self.assertEqual(self.bed.current_world()["noise_db"], 1.5)


class Teardown(unittest.TestCase):
    """The testbed leaves nothing behind: not on an interrupt, and a run that
    was killed outright is swept by the next one."""

    def start_cli(self, mode="--no-slaves"):
        env = dict(os.environ)
        proc = subprocess.Popen([sys.executable, os.path.join(testbed.REPO, "sim", "testbed.py"),
                                 "--world", WORLD, mode],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                env=env, start_new_session=True)
        self.addCleanup(self.end_cli, proc)
        tag = None
        lines = []
        for line in proc.stdout:
            lines.append(line)
            if line.startswith("run directory"):
                tag = os.path.basename(line.split()[2].rstrip(",")).split("-")[2]
            if line.startswith("Ctrl-C"):
                break
        self.assertIsNotNone(tag, "".join(lines))
        return proc, tag

    @staticmethod
    def end_cli(proc):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=30)

    def leftovers(self, tag):
        ns = [n for n in namespaces() if n.startswith(tag + "-")]
        with open("/proc/self/mounts") as f:
            mounts = [line.split()[1] for line in f if tag in line]  # nsfs and the FUSE mount
        dirs = [d for d in os.listdir(tempfile_dir()) if tag in d]
        return ns, mounts, dirs

    def test_interrupt_removes_namespaces_mount_and_files(self):
        proc, tag = self.start_cli()
        ns, mounts, dirs = self.leftovers(tag)
        self.assertEqual(len(ns), 4)
        self.assertEqual(len([m for m in mounts if m.endswith("/mnt")]), 1)
        os.kill(proc.pid, signal.SIGINT)
        proc.wait(timeout=30)
        self.assertEqual(self.leftovers(tag), ([], [], []))

    def test_killed_run_is_swept_by_the_next_start(self):
        proc, tag = self.start_cli("--no-coordinator")  # the slaves run
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=10)
        self.assertEqual(len(self.leftovers(tag)[0]), 4)
        self.assertGreaterEqual(len(processes_mentioning(tag)), 4)  # the medium and three slaves
        with testbed.Testbed(WORLD, start_slaves=False, start_coordinator=False):
            ns, mounts, _ = self.leftovers(tag)
            self.assertEqual((ns, mounts), ([], []))
        self.assertEqual(self.leftovers(tag)[2], [])
        # The medium and the slaves of the killed run are gone too.
        testbed.wait_until(lambda: not processes_mentioning(tag), 10, "the orphaned processes to end")


def processes_mentioning(text):
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                seen = f.read()
            with open("/proc/%s/environ" % pid, "rb") as f:
                seen += f.read()
            if text.encode() in seen:
                found.append(int(pid))
        except OSError:
            pass
    return found


def tempfile_dir():
    import tempfile
    return tempfile.gettempdir()


if __name__ == "__main__":
    unittest.main()
