"""Discovery and pairing on the 32- and 64-node grids (and the three-node line
for the smoke run): the query to the finished pair table, against its floor."""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import testbed  # noqa: E402
from benchmarks.common import (WORLDS, REPLY_PAUSE_S, DISCOVERY_SILENCE_S, Figure, medium_time,
    first_pattern_command_after, ns_python)  # noqa: E402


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
