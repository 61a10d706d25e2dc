#!/usr/bin/env python3
"""The orvik testbed: a simulated mesh of real processes on one machine.

`orvik_medium` serves every node's platform directory through FUSE; each
node runs the real `orvik_slave` in its own network namespace (netns.py)
with its own configuration, LAN file, kernel module directory and the fake
Wi-Fi tools first on its PATH; the root node also runs the real
`orvik_coordinator`, whose broadcast address is the test subnet's broadcast.
This module starts and stops those processes and reads what they and the
medium show; verdict.py judges it.

Everything the testbed creates (processes, mount, namespaces, files) is
removed by stop(), which runs on exit, on SIGINT/SIGTERM/SIGHUP and after a
failure. Stale namespaces and mounts of dead runs are swept at start.

    with Testbed("sim/worlds/line3.json") as bed:
        bed.wait_for(lambda: bed.status_pairs(), 600, "trained pairs")

Command line: testbed.py --world FILE [--coordinator-args "-e"] [--keep]
runs a mesh until interrupted.
"""

import argparse
import contextlib
import json
import os
import secrets
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import netns
import verdict

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _binary(env_name, build_rel):
    path = os.environ.get(env_name)
    if path:
        return path
    build = os.environ.get("ORVIK_BUILD_DIR", os.path.join(REPO, "build"))
    return os.path.join(build, build_rel)


def posix_time_zone(east_seconds):
    """A POSIX TZ text for local time = UTC + `east_seconds` (POSIX counts the
    offset west of Greenwich, hence the sign turned round)."""
    west = -east_seconds
    return "ORV%s%d:%02d:%02d" % ("-" if west < 0 else "+", abs(west) // 3600, abs(west) % 3600 // 60, abs(west) % 60)


def noon_time_zone():
    """A POSIX TZ text whose local time is now between 12:00 and 13:00.

    The coordinator retrains the whole mesh when local time enters its start
    hour (0 by default), so a run that crossed local midnight would train
    every pair again. Daemons started in this zone stay eleven hours away
    from it whatever the machine's clock says."""
    east_hours = (12 - time.gmtime().tm_hour + 12) % 24 - 12  # -12..11
    return posix_time_zone(east_hours * 3600)


def wait_until(predicate, timeout, what="condition", interval=0.5):
    """Polls `predicate` until it returns a true value (which is returned)
    or `timeout` seconds pass (TimeoutError naming `what`)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


class Testbed:
    def __init__(self, world_path, coordinator_args=(), start_coordinator=True,
                 world_override=None, keep=False, coordinator_delay=0.0, start_slaves=True,
                 slave_args=None, root_conf=None, tz=None, status_dir=None, run_base=None):
        self.world_path = world_path
        self.root_conf = dict(root_conf or {})  # coordinator settings that replace the defaults below
        self.tz = tz or noon_time_zone()  # every daemon's TZ
        self.status_dir = status_dir  # where the status file goes (default: the root node's directory)
        self.run_base = run_base  # where the run directory is made (default: the system's temporary directory)
        self.coordinator_args = list(coordinator_args)
        self.start_coordinator_at_start = start_coordinator
        self.start_slaves_at_start = start_slaves
        self.slave_args = dict(slave_args or {})  # node name -> slave command line
        self.world_override = world_override
        self.keep = keep
        self.coordinator_delay = coordinator_delay
        self.tag = "orv%dx%s" % (os.getpid(), secrets.token_hex(3))
        self.run_dir = None
        self.mount = None
        self.world = None
        self.nodes = []
        self.root = None
        self.medium = None
        self.slaves = {}
        self.coordinator = None
        self.coordinator_log_path = None
        self.namespaces = []
        self.bridge_ns = self.tag + "-br"
        self.started = False
        self.stopped = False
        self.status_snapshots = []  # (monotonic time, parsed status) per distinct content
        self._watcher = None
        self.medium_bin = _binary("ORVIK_MEDIUM_BIN", "sim/orvik_medium")
        self.slave_bin = _binary("ORVIK_SLAVE_BIN", "slave/orvik_slave")
        self.coordinator_bin = _binary("ORVIK_COORDINATOR_BIN", "coordinator/orvik_coordinator")
        self.tools_dir = os.path.join(REPO, "sim", "tools")

    # ----- life cycle ---------------------------------------------------

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        netns.sweep_stale()
        netns.track(self)
        try:
            self._load_world()
            self.run_dir = tempfile.mkdtemp(prefix="orvik-sim-%s-" % self.tag, dir=self.run_base)
            self.mount = os.path.join(self.run_dir, "mnt")
            os.mkdir(self.mount)
            netns.make_network(self.tag, self.bridge_ns, self.world["nodes"], self.namespaces)
            self._start_medium()
            for name in self.nodes:
                self._write_node_files(name)
                if self.start_slaves_at_start:
                    self.start_slave(name, self.slave_args.get(name, ()))
            self._watcher = threading.Thread(target=self._watch_status, daemon=True)
            self._watcher.start()
            if self.start_coordinator_at_start:
                self.wait_slaves_ready()
                if self.coordinator_delay:
                    time.sleep(self.coordinator_delay)
                self.start_coordinator()
            self.started = True
        except BaseException:
            self.stop()
            raise

    def stop(self):
        if self.stopped:
            return
        self.stopped = True
        if self._watcher is not None:
            self._watcher.join(timeout=2)
        procs = [self.coordinator] + list(self.slaves.values())
        for proc in procs:
            self._end(proc)
        if self.medium is not None:
            self._end(self.medium, term_wait=5.0)
        netns.unmount(self.mount)
        netns.remove_namespaces(self.namespaces)
        if self.run_dir and not self.keep:
            shutil.rmtree(self.run_dir, ignore_errors=True)
        netns.untrack(self)

    @staticmethod
    def _end(proc, term_wait=3.0):
        if proc is None or proc.poll() is not None:
            return
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        try:
            proc.wait(timeout=term_wait)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait(timeout=5)

    # ----- set-up -------------------------------------------------------

    def _load_world(self):
        with open(self.world_path) as f:
            world = json.load(f)
        if self.world_override:
            self.world_override(world)
        nodes = world.get("nodes", [])
        if not nodes or len(nodes) > 200:
            raise ValueError("a world needs 1 to 200 nodes")
        for i, node in enumerate(nodes):
            node.setdefault("name", "n%d" % (i + 1))
            node["ip"] = netns.node_ip(i)
        self.world = world
        self.nodes = [n["name"] for n in nodes]
        self.root = world.get("root", self.nodes[0])
        if self.root not in self.nodes:
            raise ValueError("root %s is not a node" % self.root)

    def ns(self, name):
        return netns.ns_name(self.tag, name)

    def _start_medium(self):
        world_file = os.path.join(self.run_dir, "world.json")
        with open(world_file, "w") as f:
            json.dump(self.world, f, indent=2)
        log = open(os.path.join(self.run_dir, "medium.log"), "w")
        self.medium = subprocess.Popen(
            [self.medium_bin, "--world", world_file, "--mount", self.mount,
             "--netns-pattern", "/run/netns/%s-%%s" % self.tag],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
            start_new_session=True)
        log.close()
        deadline = time.monotonic() + 15
        while not os.path.ismount(self.mount):
            if self.medium.poll() is not None:
                raise RuntimeError("orvik_medium ended: " + self.read(os.path.join(self.run_dir, "medium.log")))
            if time.monotonic() > deadline:
                raise RuntimeError("orvik_medium did not mount in time")
            time.sleep(0.05)

    def node_run_dir(self, name):
        return os.path.join(self.run_dir, "nodes", name)

    def _write_node_files(self, name):
        node = self.node(name)
        d = self.node_run_dir(name)
        os.makedirs(d, exist_ok=True)
        conf = "# orvik testbed node %s\nrole=%d\n" % (name, node.get("role", 0))
        if name == self.root:
            settings = {"root": "true", "broadcast_address": netns.BROADCAST, "broadcast_port": "12101",
                        "training_start_hour": "0", "training_frequency_minutes": "0"}
            settings.update(self.root_conf)
            conf += "".join("%s=%s\n" % item for item in settings.items())
        with open(os.path.join(d, "orvik.conf"), "w") as f:
            f.write(conf)
        with open(os.path.join(d, "wsplcd-lan.conf"), "w") as f:
            f.write("role=%d\n" % node.get("role", 0))

    def node_env(self, name):
        d = self.node_run_dir(name)
        env = {
            "PATH": self.tools_dir + ":" + os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"),
            "ORVIK_CONF": os.path.join(d, "orvik.conf"),
            "ORVIK_LAN_CONF": os.path.join(d, "wsplcd-lan.conf"),
            "ORVIK_PROC_DIR": os.path.join(self.mount, name, "proc"),
            "ORVIK_SIM_NODE": os.path.join(self.mount, name),
            "ORVIK_STATUS_FILE": os.path.join(self.status_dir or d, "orvik-sa.log"),
            "ORVIK_STATE_FILE": os.path.join(d, "orvik-state.json"),
            "LANG": "C",
            "TZ": self.tz,
        }
        return env

    def _spawn(self, name, argv, log_path):
        log = open(log_path, "a")
        # Line-buffered output, so logs can be followed while the daemons run.
        stdbuf = ["stdbuf", "-oL", "-eL"] if shutil.which("stdbuf") else []
        proc = subprocess.Popen(["ip", "netns", "exec", self.ns(name)] + stdbuf + argv,
                                env=self.node_env(name), cwd=self.node_run_dir(name),
                                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True)
        log.close()
        return proc

    # ----- processes ----------------------------------------------------

    def start_slave(self, name, args=()):
        old = self.slaves.get(name)
        if old is not None and old.poll() is None:
            raise RuntimeError("slave of %s still runs" % name)
        self.slaves[name] = self._spawn(name, [self.slave_bin] + list(args),
                                        os.path.join(self.node_run_dir(name), "slave.log"))

    def stop_slave(self, name, sig=signal.SIGKILL):
        proc = self.slaves.get(name)
        if proc is None or proc.poll() is not None:
            return
        os.killpg(proc.pid, sig)
        proc.wait(timeout=10)

    def slave_ready(self, name):
        """True once the node's slave answers discovery (UDP 12101) and
        listens for commands (TCP 12458), read from its own /proc view."""
        proc = self.slaves.get(name)
        if proc is None or proc.poll() is not None:
            return False

        def has(table, port_hex, state=None):
            try:
                with open("/proc/%d/net/%s" % (proc.pid, table)) as f:
                    next(f)
                    for line in f:
                        fields = line.split()
                        if fields[1].endswith(":" + port_hex) and (state is None or fields[3] == state):
                            return True
            except (OSError, StopIteration):
                pass
            return False
        return has("udp", "2F45") and has("tcp", "30AA", "0A")

    def wait_slaves_ready(self, timeout=30):
        for name in self.nodes:
            if name in self.slaves:
                self.wait_for(lambda: self.slave_ready(name), timeout, "the slave of %s" % name, 0.2)

    def slave_alive(self, name):
        proc = self.slaves.get(name)
        return proc is not None and proc.poll() is None

    def start_coordinator(self, args=None):
        if self.coordinator is not None and self.coordinator.poll() is None:
            raise RuntimeError("the coordinator still runs")
        argv = [self.coordinator_bin] + (self.coordinator_args if args is None else list(args))
        self.coordinator_log_path = os.path.join(self.run_dir, "coordinator.log")
        self.coordinator = self._spawn(self.root, argv, self.coordinator_log_path)

    def kill_coordinator(self, sig=signal.SIGKILL):
        if self.coordinator is not None and self.coordinator.poll() is None:
            os.killpg(self.coordinator.pid, sig)
            self.coordinator.wait(timeout=10)

    def coordinator_alive(self):
        return self.coordinator is not None and self.coordinator.poll() is None

    def coordinator_exit_code(self):
        return None if self.coordinator is None else self.coordinator.poll()

    @contextlib.contextmanager
    def tool_fails(self, name, tool):
        """Makes the fake `tool` of node `name` fail (its commands are
        journalled, not applied) while the block runs."""
        path = self.node_file(name, os.path.join("fail", tool))
        with open(path, "w"):
            pass
        try:
            yield
        finally:
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass

    # ----- what the tests read ------------------------------------------

    @staticmethod
    def read(path):
        try:
            with open(path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def node(self, name):
        for n in self.world["nodes"]:
            if n["name"] == name:
                return n
        raise KeyError(name)

    def node_by_ip(self, ip):
        for n in self.world["nodes"]:
            if n["ip"] == ip:
                return n["name"]
        return None

    def ip(self, name):
        return self.node(name)["ip"]

    def state(self, name):
        return json.loads(self.read(os.path.join(self.mount, name, "state.json")))

    def journal(self, name):
        return self.read(os.path.join(self.mount, name, "journal"))

    def oracle(self):
        return json.loads(self.read(os.path.join(self.mount, "oracle.json")))

    def current_world(self):
        return json.loads(self.read(os.path.join(self.mount, "world.json")))

    def control(self, command):
        """Sends one command to the medium; raises OSError when it refuses it."""
        with open(os.path.join(self.mount, "control"), "w") as f:
            f.write(command + "\n")

    def node_file(self, name, rel):
        return os.path.join(self.mount, name, rel)

    def coordinator_log(self):
        return self.read(self.coordinator_log_path) if self.coordinator_log_path else ""

    def slave_log(self, name):
        return self.read(os.path.join(self.node_run_dir(name), "slave.log"))

    def status_path(self):
        return os.path.join(self.status_dir or self.node_run_dir(self.root), "orvik-sa.log")

    def status_text(self):
        return self.read(self.status_path())

    def status(self):
        """The coordinator's status file, parsed leniently; None while unreadable."""
        return verdict.parse_status(self.status_text())

    def _watch_status(self):
        """Keeps every distinct complete status file the coordinator writes:
        the file is rewritten every second and a rediscovery rebuilds what it
        shows, so tests may need a snapshot of an earlier moment."""
        last = None
        while not self.stopped:
            text = self.status_text()
            if text != last and verdict.status_complete(text):
                parsed = verdict.lenient_json(text)
                if parsed is not None:
                    last = text
                    self.status_snapshots.append((time.monotonic(), parsed))
            time.sleep(0.1)

    def status_after_training(self, pair_count):
        """The first status snapshot written after a training stage that shows
        `pair_count` trained pairs (None if there is none yet)."""
        for _, status in self.status_snapshots:
            if status.get("last training") and len(status.get("mesh_pairs", [])) == pair_count:
                return status
        return None

    def status_pairs(self):
        status = self.status()
        return status.get("mesh_pairs", []) if status else []

    def radio_matches_status(self, status=None, check_rx=True):
        """Every node of every pair in a status snapshot (default: the file
        now) against its radio state: mismatch texts, empty when all agree."""
        status = self.status() if status is None else status
        return verdict.radio_vs_status(status, self.state, self.node_by_ip, check_rx)

    def wait_for(self, predicate, timeout, what="condition", interval=0.5):
        return wait_until(predicate, timeout, what, interval)


def main():
    parser = argparse.ArgumentParser(description="Run a simulated orvik mesh until interrupted.")
    parser.add_argument("--world", default=os.path.join(REPO, "sim", "worlds", "line3.json"))
    parser.add_argument("--coordinator-args", default="", help='e.g. "-e" or "-2 1 2"')
    parser.add_argument("--no-coordinator", action="store_true")
    parser.add_argument("--no-slaves", action="store_true", help="medium and network only")
    parser.add_argument("--keep", action="store_true", help="keep the run directory")
    args = parser.parse_args()
    bed = Testbed(args.world, coordinator_args=args.coordinator_args.split(),
                  start_coordinator=not (args.no_coordinator or args.no_slaves),
                  start_slaves=not args.no_slaves, keep=args.keep)
    with bed:
        print("run directory %s, medium at %s" % (bed.run_dir, bed.mount))
        for name in bed.nodes:
            print("  %s  %s  netns %s" % (name, bed.ip(name), bed.ns(name)))
        print("Ctrl-C ends the run and removes everything.", flush=True)
        while True:
            time.sleep(3600)


if __name__ == "__main__":
    main()
