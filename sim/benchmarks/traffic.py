"""The slave's traffic generator: bursts sent in one 5 s run."""

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import testbed  # noqa: E402
from benchmarks.common import (WORLDS, TRAFFIC_PAUSE_S, TRAFFIC_RUN_S, Figure, ns_python)  # noqa: E402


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
