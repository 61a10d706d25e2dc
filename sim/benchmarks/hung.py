"""Benchmark: what hung interfaces cost the coordinator's pass.

The pair world (two real slaves) plus one host of the testbed's own that
answers discovery as N interfaces, two per address (indexes 0 and 1, as a
node of role 1 has them), and accepts command connections without ever
replying (hostile_host.py silent_acceptor). The coordinator runs with "-0":
one pass (query, 2 s of silence, registry, pair definition, the default
patterns), then it exits. The figure is the time from its start to its exit,
for N = 0, 1, 4 and 16; the floor is the pass without hung interfaces.

Each hung address costs its first command (the client list of interface 0)
within the budget of a node unheard in the pass; everything else sent to it
in that pass is skipped.

    ORVIK_BUILD_DIR=build/plain sim/bench.py hung [--runs N]
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import netns  # noqa: E402
import testbed  # noqa: E402
from benchmarks.common import Figure  # noqa: E402

HUNG_INTERFACES = (0, 1, 4, 16)
FIRST_HUNG_HOST = 100  # their addresses: 198.18.0.100 and on


def one_pass(hung):
    """Seconds from the coordinator's start to its exit with `hung` hung
    interfaces on the LAN; the coordinator's log."""
    world = os.path.join(testbed.REPO, "sim", "worlds", "pair.json")
    with testbed.Testbed(world, coordinator_args=["-0"], start_coordinator=False) as bed:
        bed.wait_slaves_ready(timeout=120)
        host = None
        if hung:
            addresses = [netns.SUBNET_PREFIX + str(FIRST_HUNG_HOST + i) for i in range((hung + 1) // 2)]
            ns = netns.add_host(bed.tag, bed.bridge_ns, "hung", addresses, bed.namespaces)
            args = ["silent_acceptor", "--interfaces", str(hung), "--record", os.path.join(bed.run_dir, "requests")]
            for address in addresses:
                args += ["--own", address]
            host = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable,
                                     os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile_host.py")]
                                    + args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, start_new_session=True)
            time.sleep(1)
        try:
            started = time.monotonic()
            bed.start_coordinator()
            bed.wait_for(lambda: bed.coordinator_exit_code() is not None, 3600, "the coordinator to exit", 0.2)
            seconds = time.monotonic() - started
            log = bed.coordinator_log()
        finally:
            if host is not None:
                testbed.Testbed._end(host)
        pairs = bed.oracle()["pairs"]
        unset = [p for p in pairs if bed.state(p["left"])["tx_peer"].get(p["mac_R"]) != 3]
        if unset:
            raise RuntimeError("%d hung interfaces: the real pair was not set" % hung)
        return seconds, log


def bench_hung(runs, figures):
    """Adds one figure per count of hung interfaces to `figures`."""
    floor = None
    for hung in HUNG_INTERFACES:
        fig = None
        for run in range(runs):
            seconds, log = one_pass(hung)
            skipped = log.count("skipped for the rest of this pass")
            print("  %2d hung interfaces, run %d: %.2f s, %d nodes skipped" % (hung, run + 1, seconds, skipped),
                  flush=True)
            if fig is None:
                fig = Figure("pass with %d hung interfaces" % hung, "s", floor, None,
                                   note="coordinator \"-0\" start to exit, pair world; floor: the pass without")
                figures.append(fig)
            fig.add(round(seconds, 2))
        if hung == 0:
            floor = fig.median()
