"""Resident memory of the daemons, idle and during a training."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import testbed  # noqa: E402
from benchmarks.common import (WORLDS, WINDOW_S, Figure, rss_kib, private_kib, daemon_pid)  # noqa: E402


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
