#!/usr/bin/env python3
"""Benchmark of the medium: file latency through FUSE and datagram counting.

    ORVIK_BUILD_DIR=build/plain sim/bench_medium.py [--seconds 3]

Starts a testbed without daemons on the default world and measures
  - the time to read a node's mesh_list, clients, state.json and oracle.json,
    and to append one journal line (what one fake tool call costs the medium);
  - how many measurement datagrams per second one sender reaches and how many
    the medium counted (nframes of the statistics line) — the slaves send in
    bursts of 100 with a 10 ms pause, at most 10000 per second.
Prints the numbers; asserts nothing.
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testbed  # noqa: E402

SENDER = """
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
end = time.monotonic() + float(sys.argv[2])
sent = 0
while time.monotonic() < end:
    for _ in range(100):
        s.sendto(b"Hello from client!", (sys.argv[1], 12538))
    sent += 100
    if sys.argv[3] == "paced":
        time.sleep(0.01)
print(sent)
"""


def timed(label, count, action):
    start = time.perf_counter()
    for _ in range(count):
        action()
    per = (time.perf_counter() - start) / count
    print("  %-34s %8.1f us" % (label, per * 1e6))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=3.0)
    args = parser.parse_args()
    world = os.path.join(testbed.REPO, "sim", "worlds", "line3.json")
    with testbed.Testbed(world, start_slaves=False, start_coordinator=False) as bed:
        print("File operations through the medium (mean of 500):")
        for rel in ("proc/mesh_list", "proc/clients", "state.json"):
            path = bed.node_file("n2", rel)
            timed("read n2/" + rel, 500, lambda p=path: testbed.Testbed.read(p))
        oracle = os.path.join(bed.mount, "oracle.json")
        timed("read oracle.json", 500, lambda: testbed.Testbed.read(oracle))
        journal = bed.node_file("n2", "journal")

        def append():
            with open(journal, "a") as f:
                f.write("cfg80211tool wifi2 set_sa_param 0 0 13 3\n")
        timed("append one journal line", 500, append)

        mac_n3 = bed.state("n3")["ifaces"]["ath22"]
        print("Measurement datagrams n2 -> n3 for %.0f s:" % args.seconds)
        for mode in ("paced", "flat-out"):
            with open(bed.node_file("n2", "proc/mesh_list"), "w") as f:
                f.write("1,3,%s" % mac_n3)
            out = subprocess.run(["ip", "netns", "exec", bed.ns("n2"), sys.executable, "-c", SENDER,
                                  bed.ip("n3"), str(args.seconds), mode],
                                 capture_output=True, text=True, check=True).stdout
            time.sleep(0.3)
            with open(bed.node_file("n2", "proc/mesh_list"), "w") as f:
                f.write("2,3,00:00:00:00:00:00")
            line = testbed.Testbed.read(bed.node_file("n2", "proc/mesh_stats")).strip()
            sent = int(out)
            counted = int(line.split(",")[4]) if line else 0
            print("  %-9s sent %8d (%7.0f/s), counted %8d (%5.1f %%)"
                  % (mode, sent, sent / args.seconds, counted, 100.0 * counted / max(sent, 1)))


if __name__ == "__main__":
    main()
