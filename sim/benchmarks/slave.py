"""The slave's service time per command code, against its tool commands run alone."""

import json
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import testbed  # noqa: E402
from benchmarks.common import (WORLDS, REPLY_PAUSE_S, TRAFFIC_RUN_S, Figure, ns_python)  # noqa: E402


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
