"""Idle CPU: the coordinator with no nodes and with a trained 64-node grid, and an idle slave."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import testbed  # noqa: E402
from benchmarks.common import (WORLDS, Figure, cpu_seconds, cpu_seconds_exact, daemon_pid, private_kib, proc_io,
    proc_status_kib, syscalls_in)  # noqa: E402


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


GRID_PAIRS = 112  # the 8 x 8 grid of tests/rig/trained_grid.h


def bench_idle_grid(runs, seconds, figures):
    """The idle coordinator holding a trained 64-node grid (112 pairs): its
    records filled through its own functions (tests/bench/idle_grid.cpp), then
    the idle pass's snapshots once a second and a discovery every node
    answers once a minute; its files on tmpfs, as in the router's /tmp."""
    cpu = Figure("idle coordinator, trained 64-node grid: CPU", "% of a core", 0.0, 0.05, "value<",
                 note="over %d s, from /proc/PID/schedstat (ns); files on tmpfs" % seconds)
    calls = Figure("idle grid: system calls per pass", "calls", None, None, note="strace -c over 10 passes")
    writes = Figure("idle grid: write calls per pass", "calls", None, None, note="/proc/PID/io syscw")
    written = Figure("idle grid: bytes written per pass", "bytes", None, None, note="/proc/PID/io wchar")
    peak = Figure("idle grid: coordinator peak RSS", "KiB", None, 3072, "value<",
                  note="VmHWM, the C and C++ libraries' pages included (an empty dynamic C++ program: about 2.5 MiB)")
    private = Figure("idle grid: coordinator private memory", "KiB", None, None,
                     note="Private_Clean + Private_Dirty: the process's own pages")
    size = Figure("idle grid: state file size", "bytes", None, 256 * 1024, "value<")
    per_pair = Figure("idle grid: state file per trained pair", "bytes", None, 2048, "value<",
                      note="8 trainings of 8 confirmation windows each in every pair's history")
    figures += [cpu, calls, writes, written, peak, private, size, per_pair]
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
            c0, io0, t0 = cpu_seconds_exact(proc.pid), proc_io(proc.pid), time.monotonic()
            time.sleep(seconds)
            c1, io1, t1 = cpu_seconds_exact(proc.pid), proc_io(proc.pid), time.monotonic()
            passes = max(1.0, t1 - t0)  # one pass a second
            cpu.add(round(100.0 * (c1 - c0) / (t1 - t0), 4))
            writes.add(round((io1["syscw"] - io0["syscw"]) / passes, 1))
            written.add(round((io1["wchar"] - io0["wchar"]) / passes))
            counted = syscalls_in(proc.pid, 10)
            if counted is not None:
                calls.add(round(counted / 10.0, 1))
            peak.add(proc_status_kib(proc.pid, "VmHWM"))
            private.add(private_kib(proc.pid))
            size.add(os.path.getsize(os.path.join(run_dir, "orvik-state.json")))
            per_pair.add(round(size.samples[-1] / GRID_PAIRS))
            print("  idle grid run %d: %.3f %% of a core, %s calls and %d bytes written per pass, peak %d KiB "
                  "(private %d KiB), state file %d bytes"
                  % (run + 1, cpu.samples[-1], calls.samples[-1] if calls.samples else "?", written.samples[-1],
                     peak.samples[-1], private.samples[-1], size.samples[-1]), flush=True)
        finally:
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            proc.stderr.close()
            shutil.rmtree(run_dir, ignore_errors=True)
