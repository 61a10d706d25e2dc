"""What every benchmark shares: the figure record, the protocol's floors, a
follower of the daemons' output, and readings of a process from /proc."""

import json
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import testbed  # noqa: E402

WORLDS = os.path.join(testbed.REPO, "sim", "worlds")
REPLY_PAUSE_S = 0.020        # every data reply of the slave: data, 20 ms, terminator
DISCOVERY_SILENCE_S = 2.0    # the collection ends after 2 s without a reply
WINDOW_S = 6.0               # one training measurement
MEASUREMENTS = 16            # 4 x 4 pattern combinations per pair
TRAFFIC_PAUSE_S = 0.010      # after each burst of 100 datagrams
TRAFFIC_RUN_S = 5.0
FALLBACK_DELAY_S = 8.0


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


# ---------------------------------------------------------------- processes

def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def cpu_seconds_exact(pid):
    """The process's time on a CPU to the nanosecond (/proc/PID/schedstat), where the clock
    ticks of cpu_seconds (10 ms) would resolve only 0.017 % of a core over a minute; the
    ticks when the kernel keeps no schedstat."""
    try:
        with open("/proc/%d/schedstat" % pid) as f:
            return int(f.read().split()[0]) / 1e9
    except (OSError, ValueError, IndexError):
        return cpu_seconds(pid)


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
