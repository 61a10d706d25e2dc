#!/usr/bin/env python3
"""orvik benchmarks: each cost as a ratio to the floor the protocol sets.

    ORVIK_BUILD_DIR=build/plain sim/bench.py [--runs N] [--quick] [--json FILE] [NAME...]

Every figure is measured several times on the simulated mesh (sim/testbed.py)
and reported as median and spread (min..max), next to its floor and goal.
The machine is shared and noisy, so the figures are ratios measured side by
side; absolute times are for orientation only.

Benchmarks (NAME): discovery32, discovery64, training, slave, traffic,
idle, idlegrid, memory, medium. Without NAME all run. discovery3 (the three-node
line) is the discovery benchmark small enough for the smoke run. --quick makes every benchmark one
short run (the smoke test); its results are printed but nothing is judged.
Exit status: 0 when every figure was measured (goals missed are reported,
not failures), 1 when a benchmark could not measure.
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testbed  # noqa: E402
import bench_hung  # noqa: E402

# The daemons start in their node's directory: the build directory must not be relative.
if os.environ.get("ORVIK_BUILD_DIR"):
    os.environ["ORVIK_BUILD_DIR"] = os.path.abspath(os.environ["ORVIK_BUILD_DIR"])

WORLDS = os.path.join(testbed.REPO, "sim", "worlds")
REPLY_PAUSE_S = 0.020        # every data reply of the slave: data, 20 ms, terminator
DISCOVERY_SILENCE_S = 2.0    # the collection ends after 2 s without a reply
WINDOW_S = 6.0               # one training measurement
MEASUREMENTS = 16            # 4 x 4 pattern combinations per pair
TRAFFIC_PAUSE_S = 0.010      # after each burst of 100 datagrams
TRAFFIC_RUN_S = 5.0
FALLBACK_DELAY_S = 8.0
COMMAND_PORT = 12458


class Figure:
    """One measured figure: samples, floor, goal."""

    def __init__(self, name, unit, floor=None, goal=None, goal_kind="ratio<=", note=""):
        self.name, self.unit, self.floor, self.goal, self.goal_kind, self.note = name, unit, floor, goal, goal_kind, note
        self.samples = []

    def add(self, value):
        self.samples.append(value)

    def median(self):
        return statistics.median(self.samples) if self.samples else None

    def ratio(self):
        m = self.median()
        if m is None or not self.floor:
            return None
        return m / self.floor

    def verdict(self):
        m, r = self.median(), self.ratio()
        if m is None or self.goal is None:
            return "-"
        kind = self.goal_kind
        if kind == "ratio<=":
            ok = r is not None and r <= self.goal
        elif kind == "ratio>=":
            ok = r is not None and r >= self.goal
        else:  # "value<"
            ok = m < self.goal
        return "pass" if ok else "miss"

    def as_json(self):
        return {"name": self.name, "unit": self.unit, "samples": self.samples, "median": self.median(),
                "min": min(self.samples) if self.samples else None,
                "max": max(self.samples) if self.samples else None,
                "floor": self.floor, "ratio": self.ratio(), "goal": self.goal, "goal_kind": self.goal_kind,
                "verdict": self.verdict(), "note": self.note}


class LogStamps:
    """Follows a growing log file and notes the monotonic time at which each
    complete line appeared (the daemons' stdout is line-buffered)."""

    def __init__(self, path):
        self.path, self.lines, self._stop = path, [], False
        self._thread = threading.Thread(target=self._follow, daemon=True)
        self._thread.start()

    def _follow(self):
        offset, partial = 0, ""
        while not self._stop:
            try:
                with open(self.path, errors="replace") as f:
                    f.seek(offset)
                    chunk = f.read()
                    offset = f.tell()
            except OSError:
                chunk = ""
            if chunk:
                now = time.monotonic()
                text = partial + chunk
                *complete, partial = text.split("\n")
                self.lines.extend((now, line) for line in complete)
            time.sleep(0.005)

    def first(self, needle, after=0.0):
        for t, line in list(self.lines):
            if t >= after and needle in line:
                return t
        return None

    def all(self, needle):
        return [t for t, line in list(self.lines) if needle in line]

    def stop(self):
        self._stop = True
        self._thread.join(timeout=1)


def medium_time(bed):
    return bed.state(bed.root)["time"]


def first_pattern_command_after(bed, t0):
    """The medium's time of the earliest radio command of any node after t0."""
    times = [e["t"] for n in bed.nodes for e in bed.state(n)["history"] if e["t"] > t0]
    return min(times) if times else None


def ns_python(bed, node, code, *args, timeout=120):
    """Runs a Python snippet inside a node's namespace with its environment."""
    env = dict(os.environ)
    env.update(bed.node_env(node))
    out = subprocess.run(["ip", "netns", "exec", bed.ns(node), sys.executable, "-c", code] + [str(a) for a in args],
                         env=env, capture_output=True, text=True, timeout=timeout)
    if out.returncode != 0:
        raise RuntimeError("helper in %s failed: %s" % (node, out.stderr[-2000:]))
    return json.loads(out.stdout)


# ---------------------------------------------------------------- discovery

WARM_UP_QUERY = r"""
import json, socket, sys, time
broadcast, port, wanted, timeout = sys.argv[1], int(sys.argv[2]), set(sys.argv[3].split(",")), float(sys.argv[4])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.settimeout(0.5)
start = time.monotonic()
answered, first, last, queries = set(), None, None, 0
next_query = start
while answered != wanted and time.monotonic() - start < timeout:
    now = time.monotonic()
    if now >= next_query:
        s.sendto(b"IP?\0", (broadcast, port))
        queries += 1
        next_query = now + 5.0
    try:
        data, sender = s.recvfrom(64)
    except socket.timeout:
        continue
    now = time.monotonic() - start
    first = now if first is None else first
    last = now
    answered.add(sender[0])
print(json.dumps({"answered": len(answered), "first": first, "last": last, "queries": queries}))
"""


def warm_up_discovery(bed, timeout=120):
    """Queries the mesh as the coordinator will, from the root's namespace
    on a port of its own, until every slave has answered at least once: every
    node has then run its discovery tools once (fake tools, the medium's files
    and the slave's pages warm) before the measured query. Returns the
    replies' arrival times."""
    ips = ",".join(bed.ip(n) for n in bed.nodes)
    out = ns_python(bed, bed.root, WARM_UP_QUERY, testbed.netns.BROADCAST, 12101, ips, timeout,
                    timeout=timeout + 30)
    if out["answered"] != len(bed.nodes):
        raise RuntimeError("warm-up: %d of %d slaves answered discovery in %.0f s"
                           % (out["answered"], len(bed.nodes), timeout))
    return out

def check_status_file(bed, pairs, world_name):
    """Runs the coordinator as in service ("-0" exits before its first
    snapshot) until it has written its status file whole and, beside it, the
    state file with every node of the world registered and every pair of the
    world found. The status file lists trained pairs only, so before the
    training stage (112 pairs of the 64-node grid take hours) it is checked
    for being complete and readable, not for its pairs."""
    bed.start_coordinator(args=[])
    state_path = bed.node_env(bed.root)["ORVIK_STATE_FILE"]
    wanted_nodes = {bed.ip(n) for n in bed.nodes}
    wanted_pairs = {frozenset((bed.ip(p["left"]), bed.ip(p["right"]))) for p in pairs}

    def written():
        state = testbed.verdict.lenient_json(bed.read(state_path)) or {}
        nodes = {n["ip"] for n in state.get("nodes", []) if n.get("registered")}
        found = {frozenset((p["left_ip"], p["right_ip"])) for p in state.get("mesh_pairs", [])}
        return bed.status() is not None and nodes >= wanted_nodes and found >= wanted_pairs
    started = time.monotonic()
    try:
        bed.wait_for(written, 300, "the status file and every node and pair in the state file", 0.5)
    finally:
        bed.kill_coordinator(signal.SIGTERM)
    print("  %s status file written, state file: all %d nodes and %d pairs, %.1f s after the coordinator started"
          % (world_name, len(wanted_nodes), len(wanted_pairs), time.monotonic() - started), flush=True)


def bench_discovery(world_name, runs, figures):
    world = os.path.join(WORLDS, world_name)
    fig = None
    for run in range(runs):
        with testbed.Testbed(world, coordinator_args=["-0"], start_coordinator=False) as bed:
            bed.wait_slaves_ready(timeout=120)
            # The query goes to a settled mesh: every slave has finished its
            # start-up radio commands (receive and default transmit pattern).
            bed.wait_for(lambda: all(bed.journal(n).count("cfg80211tool") >= 2 for n in bed.nodes), 300,
                         "every slave's start-up", 1.0)
            time.sleep(2)
            # Every slave must have answered a query once before the measured one:
            # the coordinator's collection ends when no reply comes within 2 s, and
            # a cold start (every node starting its first shells at once, on the
            # medium's files) can exceed that on a loaded machine.
            warm = warm_up_discovery(bed)
            print("  %s warm-up: %d slaves answered, first after %.2f s, last after %.2f s (%d queries)"
                  % (world_name, warm["answered"], warm["first"], warm["last"], warm["queries"]), flush=True)
            time.sleep(2)
            nodes = bed.world["nodes"]
            # Interface-0 lines (one module-client list each) and aths (one mesh list each).
            ath_count = sum(2 if n.get("role", 0) == 1 else 1 for n in nodes)
            floor = DISCOVERY_SILENCE_S + REPLY_PAUSE_S * (len(nodes) + ath_count)
            if fig is None:
                goal_note = "<= 1.5 x floor" + (", and < 10 s" if len(nodes) == 32 else "")
                fig = Figure("discovery and pairing, %d nodes" % len(nodes), "s", floor, 1.5,
                             note="query to finished pair table; floor = 2 s silence + 20 ms x (%d client lists + "
                                  "%d mesh lists); goal %s" % (len(nodes), ath_count, goal_note))
                figures.append(fig)
            t0 = medium_time(bed)
            bed.start_coordinator()
            bed.wait_for(lambda: bed.coordinator_exit_code() is not None, 1800, "the coordinator to exit", 0.5)
            end = first_pattern_command_after(bed, t0)
            pairs = bed.oracle()["pairs"]
            missing = [p for p in pairs
                       if bed.state(p["left"])["tx_peer"].get(p["mac_R"]) != 3
                       or bed.state(p["right"])["tx_peer"].get(p["mac_L"]) != 3]
            if end is None or missing:
                raise RuntimeError("%s: %d of %d pairs not set" % (world_name, len(missing), len(pairs)))
            fig.add(round(end - t0, 3))
            print("  %s run %d: %.2f s, %d pairs" % (world_name, run + 1, end - t0, len(pairs)), flush=True)
            if run == runs - 1:
                check_status_file(bed, pairs, world_name)
    if fig is not None and len(fig.samples) and fig.name.endswith("32 nodes"):
        # The second half of the goal: under 10 s.
        extra = Figure("discovery and pairing, 32 nodes, absolute", "s", None, 10.0, "value<")
        extra.samples = list(fig.samples)
        figures.append(extra)


# ---------------------------------------------------------------- training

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


# ---------------------------------------------------------------- slave

SLAVE_CLIENT = r"""
import json, socket, subprocess, sys, time
ip, repeats = sys.argv[1], int(sys.argv[2])
cases = json.loads(sys.argv[3])

def exchange(frame):
    s = socket.create_connection((ip, 12458), timeout=5)
    start = time.perf_counter()
    s.sendall(frame.encode().ljust(1024, b"\0"))
    data = b""
    while True:
        chunk = s.recv(1024)
        if not chunk:
            break
        data += chunk
        if data.endswith(b"ack"):
            break
    elapsed = time.perf_counter() - start
    s.close()
    return elapsed, data

def tools(commands):
    start = time.perf_counter()
    for command in commands:
        subprocess.run(["sh", "-c", command], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start

result = {}
for case in cases:
    served, alone = [], []
    for _ in range(repeats):
        for before in case.get("before", []):
            exchange(before)
        if case.get("wait"):
            time.sleep(case["wait"])
        elapsed, data = exchange(case["frame"])
        if not data.endswith(b"ack"):
            raise SystemExit("no terminator for %r: %r" % (case["frame"], data))
        served.append(elapsed)
        alone.append(tools(case["tools"]))
        time.sleep(0.05)
    result[case["name"]] = {"served": served, "alone": alone}
print(json.dumps(result))
"""


def slave_cases(bed, peer_mac, peer_ip):
    hi, lo = peer_mac.replace(":", "")[:4], peer_mac.replace(":", "")[4:]
    watch = "iw dev ath2 info"  # the channel watch before every command
    cfg = "cfg80211tool wifi2 set_sa_param "
    return [
        {"name": "0 send ath mac", "frame": "0,-1,127.0.0.1 %s\n" % peer_mac, "tools": [watch], "pauses": 0},
        {"name": "1 get mesh list", "frame": "1,-1,127.0.0.1 00:00:00:00:00:00\n",
         "tools": [watch, "cat \"$ORVIK_PROC_DIR/mesh_list\""], "pauses": 1},
        {"name": "2 set pattern", "frame": "2,-1,127.0.0.1 %s\n" % peer_mac,
         "tools": [watch, cfg + "0 0 13 3", cfg + "0 0 14 3", cfg + "0x100%s 0x%s 15 3" % (hi, lo)], "pauses": 0},
        {"name": "4 start dump", "frame": "4,-1,127.0.0.1 %s\n" % peer_mac,
         "tools": [watch, "printf '1,3,%s' > \"$ORVIK_PROC_DIR/mesh_list\"" % peer_mac], "pauses": 0},
        {"name": "5 stop training", "frame": "5,-1,127.0.0.1 %s\n" % peer_mac,
         "before": ["8,-1,%s 00:00:00:00:00:00\n" % peer_ip], "wait": TRAFFIC_RUN_S + 0.3,
         "tools": [watch, "printf '2,3,%s' > \"$ORVIK_PROC_DIR/mesh_list\"" % peer_mac,
                   "cat \"$ORVIK_PROC_DIR/mesh_stats\""], "pauses": 1, "repeats": 3},
        {"name": "6 start mesh optimization", "frame": "6,-1,127.0.0.1 %s\n" % peer_mac,
         "before": ["0,-1,127.0.0.1 %s\n" % peer_mac],
         "tools": [watch, cfg + "0x100%s 0x%s 27 1" % (hi, lo)], "pauses": 0},
        {"name": "7 unset mesh", "frame": "7,-1,127.0.0.1 %s\n" % peer_mac,
         "tools": [watch, cfg + "0x100%s 0x%s 27 0" % (hi, lo)], "pauses": 0},
        {"name": "9 get module client list", "frame": "9,-1,127.0.0.1 00:00:00:00:00:00\n", "tools": [watch],
         "pauses": 1},
        {"name": "10 set pattern tx", "frame": "10,3,127.0.0.1 %s\n" % peer_mac,
         "tools": [watch, cfg + "0x100%s 0x%s 15 3" % (hi, lo)], "pauses": 0},
        {"name": "11 set pattern rx", "frame": "11,3,127.0.0.1 00:00:00:00:00:00\n",
         "tools": [watch, cfg + "0 0 13 3", cfg + "0 0 14 3"], "pauses": 0},
    ]


def bench_slave(runs, figures):
    world = os.path.join(WORLDS, "pair.json")
    with testbed.Testbed(world, start_coordinator=False) as bed:
        bed.wait_slaves_ready(timeout=120)
        peer_mac = bed.state("n2")["ifaces"]["ath22"]
        cases = slave_cases(bed, peer_mac, bed.ip("n2"))
        repeats = 2 if runs == 1 else 4 * runs
        for case in cases:
            one = dict(case)
            count = repeats
            if case.get("repeats"):
                # Code 5: every sample waits out a whole 5 s traffic run, so fewer than the
                # others, but "repeats" per run: with one per run a single stall of the
                # shared machine (served and tools-alone slow alike) decided the median.
                count = 1 if runs == 1 else case["repeats"] * runs
            # The client runs in the root node's namespace against its own slave.
            data = ns_python(bed, "n1", SLAVE_CLIENT, bed.ip("n1"), count,
                             json.dumps([{k: v for k, v in one.items() if k != "pauses"}]), timeout=600)
            served = data[case["name"]]["served"]
            alone = statistics.median(data[case["name"]]["alone"])
            floor = alone + REPLY_PAUSE_S * case["pauses"]
            fig = Figure("slave service time, code %s" % case["name"], "ms", round(floor * 1000, 2), 1.10,
                         note="floor = the code's tool commands run alone (%.1f ms) + %d x 20 ms"
                              % (alone * 1000, case["pauses"]))
            for value in served:
                fig.add(round(value * 1000, 2))
            figures.append(fig)
            print("  slave %s: median %.1f ms, floor %.1f ms" % (case["name"], fig.median(), fig.floor), flush=True)


# ---------------------------------------------------------------- traffic

BURST_TIMER = r"""
import json, socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
times = []
for _ in range(20):
    start = time.perf_counter()
    for _ in range(100):
        s.sendto(b"x" * int(sys.argv[2]), (sys.argv[1], 12538))
    times.append(time.perf_counter() - start)
    time.sleep(0.01)
print(json.dumps(sorted(times)[len(times) // 2]))
"""


def bench_traffic(runs, figures):
    world = os.path.join(WORLDS, "pair.json")
    fig = Figure("traffic generator bursts in a 5 s run", "bursts", None, 0.95, "ratio>=",
                 note="floor = 5000 ms / (10 ms + one burst's send time)")
    figures.append(fig)
    with testbed.Testbed(world, start_coordinator=False) as bed:
        bed.wait_slaves_ready(timeout=120)
        peer_mac = bed.state("n2")["ifaces"]["ath22"]
        sender_list = bed.node_file("n1", "proc/mesh_list")
        burst_floor = []
        for run in range(max(runs, 1)):
            with open(sender_list, "w") as f:
                f.write("1,3,%s" % peer_mac)
            reply = ns_python(bed, "n1", SLAVE_ONE, bed.ip("n1"), "8,-1,%s 00:00:00:00:00:00\n" % bed.ip("n2"))
            if not reply.endswith("ack"):
                raise RuntimeError("start training refused: %r" % reply)
            time.sleep(TRAFFIC_RUN_S + 0.5)
            # Stop the run the slave's way, then close the statistics window.
            ns_python(bed, "n1", SLAVE_ONE, bed.ip("n1"), "5,-1,127.0.0.1 %s\n" % peer_mac)
            line = testbed.Testbed.read(bed.node_file("n1", "proc/mesh_stats")).strip()
            frames = int(line.split(",")[4]) if line else 0
            fig.add(frames / 100.0)
            # One burst of the same datagrams sent flat out from the same namespace.
            burst = ns_python(bed, "n1", BURST_TIMER, bed.ip("n2"), len("Hello from client!"))
            burst_floor.append(burst)
            print("  traffic run %d: %d datagrams, burst send %.2f ms" % (run + 1, frames, burst * 1000), flush=True)
        burst = statistics.median(burst_floor)
        fig.floor = round(TRAFFIC_RUN_S / (TRAFFIC_PAUSE_S + burst), 1)
        fig.note += " (burst %.2f ms, sent by Python: an upper bound of the slave's)" % (burst * 1000)


SLAVE_ONE = r"""
import json, socket, sys
s = socket.create_connection((sys.argv[1], 12458), timeout=10)
s.sendall(sys.argv[2].encode().ljust(1024, b"\0"))
data = b""
while not data.endswith(b"ack"):
    chunk = s.recv(1024)
    if not chunk:
        break
    data += chunk
print(json.dumps(data.decode(errors="replace")))
"""


# ---------------------------------------------------------------- idle, memory

def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def private_kib(pid):
    """Memory the process does not share (its own pages, not the C and C++ libraries')."""
    total = 0
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith(("Private_Clean:", "Private_Dirty:")):
                total += int(line.split()[1])
    return total


def daemon_pid(proc, program):
    """The daemon started through `ip netns exec` and stdbuf: the process of
    that name in the session the testbed started for it."""
    deadline = time.monotonic() + 10
    while True:
        pid = _find_in_session(proc.pid, program[:15])
        if pid is not None:
            return pid
        if time.monotonic() > deadline:
            raise RuntimeError("no %s in session %d" % (program, proc.pid))
        time.sleep(0.05)


def _find_in_session(session_id, comm_wanted):
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                text = f.read()
        except OSError:
            continue
        comm = text[text.index("(") + 1:text.rindex(")")]
        session = int(text.rsplit(")", 1)[1].split()[3])
        if session == session_id and comm == comm_wanted:
            return int(entry)
    return None


def bench_idle(runs, seconds, figures):
    """CPU of an idle coordinator (nobody answers) and of idle slaves: the node
    directories on this machine's disk, and on tmpfs, where the router keeps
    the coordinator's files (/tmp is RAM on OpenWrt)."""
    coord = Figure("idle coordinator, no nodes: CPU", "% of a core", 0.0, 0.05, "value<",
                   note="over %d s, from /proc utime+stime" % seconds)
    coord_tmpfs = Figure("idle coordinator, no nodes, files on tmpfs: CPU", "% of a core", 0.0, 0.05, "value<",
                         note="the same with the run directory in /dev/shm, as /tmp on the router")
    slave = Figure("idle slave: CPU", "% of a core", 0.0, None, note="same window, the other node's slave")
    figures += [coord, coord_tmpfs, slave]
    world = os.path.join(WORLDS, "pair.json")

    for run in range(runs):
        for figure, base in ((coord, None), (coord_tmpfs, "/dev/shm")):
            # The coordinator in n1 queries a broadcast address nobody serves (n2's slave is on
            # the bridge): its own loopback.
            with testbed.Testbed(world, start_coordinator=False, start_slaves=False, run_base=base,
                                 root_conf={"broadcast_address": "127.255.255.255"}) as bed:
                bed.start_slave("n2")
                bed.wait_for(lambda: bed.slave_ready("n2"), 30, "the slave of n2", 0.2)
                bed.start_coordinator()
                time.sleep(3)  # past start-up and the first collection
                cpid, spid = daemon_pid(bed.coordinator, "orvik_coordinator"), daemon_pid(bed.slaves["n2"], "orvik_slave")
                c0, s0, t0 = cpu_seconds(cpid), cpu_seconds(spid), time.monotonic()
                time.sleep(seconds)
                c1, s1, t1 = cpu_seconds(cpid), cpu_seconds(spid), time.monotonic()
                figure.add(round(100.0 * (c1 - c0) / (t1 - t0), 4))
                if base is None:
                    slave.add(round(100.0 * (s1 - s0) / (t1 - t0), 4))
                print("  idle run %d%s: coordinator %.3f %%, slave %.3f %%" % (
                    run + 1, " (tmpfs)" if base else "", figure.samples[-1], 100.0 * (s1 - s0) / (t1 - t0)),
                    flush=True)


def proc_io(pid):
    with open("/proc/%d/io" % pid) as f:
        return {k: int(v) for k, v in (line.split(":") for line in f)}


def proc_status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def syscalls_in(pid, seconds):
    """System calls of `pid` over `seconds`, counted by strace (which slows
    the process while attached, so it gets a window of its own); None
    without strace."""
    if not shutil.which("strace"):
        return None
    out = subprocess.run(["timeout", "-s", "INT", str(seconds), "strace", "-c", "-f", "-p", str(pid)],
                         capture_output=True, text=True)
    for line in out.stderr.splitlines():
        fields = line.split()
        if fields and fields[-1] == "total":
            return int(fields[3])
    return None


def bench_idle_grid(runs, seconds, figures):
    """The idle coordinator holding a trained 64-node grid (112 pairs): its
    records filled through its own functions (tests/bench/idle_grid.cpp), then
    the idle pass's snapshots once a second and a discovery every node
    answers once a minute; its files on tmpfs, as in the router's /tmp."""
    cpu = Figure("idle coordinator, trained 64-node grid: CPU", "% of a core", 0.0, 0.1, "value<",
                 note="over %d s, from /proc utime+stime; files on tmpfs" % seconds)
    calls = Figure("idle grid: system calls per pass", "calls", None, None, note="strace -c over 10 passes")
    writes = Figure("idle grid: write calls per pass", "calls", None, None, note="/proc/PID/io syscw")
    written = Figure("idle grid: bytes written per pass", "bytes", None, None, note="/proc/PID/io wchar")
    peak = Figure("idle grid: coordinator peak RSS", "KiB", None, 4096, "value<", note="VmHWM")
    size = Figure("idle grid: state file size", "bytes", None, 256 * 1024, "value<")
    figures += [cpu, calls, writes, written, peak, size]
    program = os.path.join(os.environ.get("ORVIK_BUILD_DIR", os.path.join(testbed.REPO, "build", "plain")),
                           "tests", "orvik_idle_grid")
    for run in range(runs):
        run_dir = tempfile.mkdtemp(prefix="orvik-idle-grid-", dir="/dev/shm")
        proc = subprocess.Popen([program, run_dir, str(seconds + 30)], stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        try:
            if proc.stderr.readline().strip() != "ready":
                raise RuntimeError("orvik_idle_grid did not start")
            time.sleep(2)
            c0, io0, t0 = cpu_seconds(proc.pid), proc_io(proc.pid), time.monotonic()
            time.sleep(seconds)
            c1, io1, t1 = cpu_seconds(proc.pid), proc_io(proc.pid), time.monotonic()
            passes = max(1.0, t1 - t0)  # one pass a second
            cpu.add(round(100.0 * (c1 - c0) / (t1 - t0), 4))
            writes.add(round((io1["syscw"] - io0["syscw"]) / passes, 1))
            written.add(round((io1["wchar"] - io0["wchar"]) / passes))
            counted = syscalls_in(proc.pid, 10)
            if counted is not None:
                calls.add(round(counted / 10.0, 1))
            peak.add(proc_status_kib(proc.pid, "VmHWM"))
            size.add(os.path.getsize(os.path.join(run_dir, "orvik-state.json")))
            print("  idle grid run %d: %.3f %% of a core, %s calls and %d bytes written per pass, peak %d KiB, "
                  "state file %d bytes" % (run + 1, cpu.samples[-1], calls.samples[-1] if calls.samples else "?",
                                           written.samples[-1], peak.samples[-1], size.samples[-1]), flush=True)
        finally:
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            proc.stderr.close()
            shutil.rmtree(run_dir, ignore_errors=True)


def bench_memory(runs, measurements, figures):
    coord_idle = Figure("coordinator RSS, idle", "KiB", None, 2048, "value<")
    coord_peak = Figure("coordinator RSS, peak of a training stage", "KiB", None, 2048, "value<")
    slave_idle = Figure("slave RSS, idle", "KiB", None, 1024, "value<")
    slave_peak = Figure("slave RSS, peak of a training stage", "KiB", None, 1024, "value<")
    coord_private = Figure("coordinator private memory, peak", "KiB", None, None)
    slave_private = Figure("slave private memory, peak", "KiB", None, None)
    figures += [coord_idle, coord_peak, slave_idle, slave_peak, coord_private, slave_private]
    world = os.path.join(WORLDS, "pair.json")
    for run in range(runs):
        with testbed.Testbed(world, start_coordinator=False) as bed:
            bed.wait_slaves_ready(timeout=120)
            spid = daemon_pid(bed.slaves["n2"], "orvik_slave")
            slave_idle.add(rss_kib(spid))
            bed.start_coordinator()
            cpid = daemon_pid(bed.coordinator, "orvik_coordinator")
            time.sleep(0.5)
            coord_idle.add(rss_kib(cpid))
            peak_c, peak_s, own_c, own_s = 0, 0, 0, 0
            deadline = time.monotonic() + measurements * WINDOW_S + 4
            while time.monotonic() < deadline and bed.coordinator_alive():
                peak_c, peak_s = max(peak_c, rss_kib(cpid)), max(peak_s, rss_kib(spid))
                own_c, own_s = max(own_c, private_kib(cpid)), max(own_s, private_kib(spid))
                time.sleep(0.05)
            coord_peak.add(peak_c)
            slave_peak.add(peak_s)
            coord_private.add(own_c)
            slave_private.add(own_s)

            print("  memory run %d: coordinator %d/%d KiB, slave %d/%d KiB" % (
                run + 1, coord_idle.samples[-1], peak_c, slave_idle.samples[-1], peak_s), flush=True)
    for fig in (coord_idle, coord_peak, slave_idle, slave_peak, coord_private, slave_private):
        fig.note = "VmRSS of the plain (debug, glibc) build; peak over the first %d measurements of a sweep" % measurements


# ---------------------------------------------------------------- medium

def bench_medium(seconds, figures):
    out = subprocess.run([sys.executable, os.path.join(testbed.REPO, "sim", "bench_medium.py"),
                          "--seconds", str(seconds)], capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise RuntimeError("bench_medium failed: " + out.stderr[-2000:])
    print(out.stdout, end="")
    for line in out.stdout.splitlines():
        words = line.split()
        if line.strip().startswith("append one journal line"):
            fig = Figure("medium: journal appends per second", "ops/s", None, None)
            fig.add(round(1e6 / float(words[-2]), 0))
            figures.append(fig)
        flat_out = re.match(r"\s*flat-out\s+sent\s+(\d+).*counted\s+(\d+)", line)
        if flat_out:
            sent, counted = int(flat_out.group(1)), int(flat_out.group(2))
            counted_per_s = counted / seconds
            fig = Figure("medium: datagrams counted per second", "dgrams/s", None, None,
                         note="counted %d of %d sent flat out" % (counted, sent))
            fig.add(round(counted_per_s, 0))
            # A 32-node training stage measures one pair at a time: two senders of at
            # most 100 datagrams per 10 ms each.
            fig.note += "; a training measurement needs at most 20000/s: margin %.1fx" % (counted_per_s / 20000)
            figures.append(fig)


# ---------------------------------------------------------------- main

def print_table(figures):
    print()
    print("%-48s %12s %19s %10s %7s %8s %5s" % ("figure", "median", "spread", "floor", "ratio", "goal", ""))
    for f in figures:
        m = f.median()
        spread = "%s..%s" % (fmt(min(f.samples)), fmt(max(f.samples))) if f.samples else "-"
        goal = "-" if f.goal is None else ("%s%g" % ({"ratio<=": "<=", "ratio>=": ">=", "value<": "<"}[f.goal_kind],
                                                     f.goal))
        print("%-48s %8s %-3s %19s %10s %7s %8s %5s" % (
            f.name[:48], fmt(m), f.unit[:3], spread, fmt(f.floor), fmt(f.ratio()), goal, f.verdict()))


def fmt(value):
    if value is None:
        return "-"
    if abs(value) >= 100:
        return "%.0f" % value
    if abs(value) >= 1:
        return "%.2f" % value
    return "%.4f" % value


ALL = ["discovery32", "discovery64", "training", "slave", "traffic", "idle", "idlegrid", "memory", "medium", "hung"]
SMALL = ["discovery3"]  # the three-node line: the discovery benchmark in a few seconds (smoke run)


def main():
    parser = argparse.ArgumentParser(description="orvik benchmarks on the simulated mesh")
    parser.add_argument("names", nargs="*", help="benchmarks to run (default all): " + " ".join(ALL))
    parser.add_argument("--runs", type=int, default=3, help="runs per figure (default 3)")
    parser.add_argument("--quick", action="store_true", help="one short run of each (smoke test)")
    parser.add_argument("--json", default=os.path.join(os.environ.get("ORVIK_BUILD_DIR", "build"), "..", "bench",
                                                       "results.json"))
    args = parser.parse_args()
    names = args.names or ALL
    for name in names:
        if name not in ALL + SMALL:
            parser.error("unknown benchmark %s (known: %s)" % (name, " ".join(ALL)))
    runs = 1 if args.quick else args.runs
    figures, failed = [], []
    started = time.monotonic()
    for name in names:
        print("== %s" % name, flush=True)
        try:
            if name == "discovery3":
                bench_discovery("line3.json", runs, figures)
            elif name == "discovery32":
                bench_discovery("grid32.json", runs, figures)
            elif name == "discovery64":
                bench_discovery("grid64.json", runs, figures)
            elif name == "training":
                if args.quick:
                    bench_training_quick(figures)
                else:
                    bench_training(runs, figures)
            elif name == "slave":
                bench_slave(runs, figures)
            elif name == "traffic":
                bench_traffic(runs, figures)
            elif name == "idle":
                bench_idle(runs, 5 if args.quick else 60, figures)
            elif name == "idlegrid":
                bench_idle_grid(runs, 5 if args.quick else 60, figures)
            elif name == "memory":
                bench_memory(runs, 1 if args.quick else 3, figures)
            elif name == "medium":
                bench_medium(1.0 if args.quick else 3.0, figures)
            elif name == "hung":
                bench_hung.bench_hung(runs, figures, Figure)
        except Exception as error:  # one broken benchmark must not hide the others
            print("bench %s failed: %s" % (name, error), flush=True)
            failed.append(name)
    print_table(figures)
    elapsed = time.monotonic() - started
    print("\n%d figures in %.0f s%s" % (len(figures), elapsed, "; failed: " + " ".join(failed) if failed else ""))
    result = {"runs": runs, "quick": args.quick, "seconds": round(elapsed, 1), "failed": failed,
              "figures": [f.as_json() for f in figures]}
    path = os.path.abspath(args.json)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(result, f, indent=2)
    print("results: %s" % path)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
