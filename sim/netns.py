"""The testbed's network and its clean-up.

One network namespace per node, each with a veth interface named `br-lan`
carrying 198.18.0.x/24, all joined by a bridge in a namespace of the
testbed itself: nothing touches the host's own network. Names carry the
testbed's process id and a random tag, so runs side by side do not meet and
what a dead run left can be told from what a live one holds.

Clean-up: every live testbed is stopped on exit and on SIGINT/SIGTERM/SIGHUP
(`track`); `sweep_stale` removes the processes, namespaces, mounts and run
directories of testbeds whose process is gone (killed outright, so their own
teardown never ran).
"""

import atexit
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

SUBNET_PREFIX = "198.18.0."
BROADCAST = "198.18.0.255"
FIRST_HOST = 10
NAME_RE = re.compile(r"^orv(\d+)x[0-9a-f]{6}-")

_live = []  # testbeds to stop on exit or signal


def run(*args, check=True):
    return subprocess.run(list(args), check=check, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def node_ip(index):
    """The address of the node at `index` of the world."""
    return SUBNET_PREFIX + str(FIRST_HOST + index)


def ns_name(tag, node):
    """The namespace of node `node` in the testbed tagged `tag`."""
    return "%s-%s" % (tag, node)


def make_network(tag, bridge_ns, nodes, namespaces):
    """The bridge namespace `bridge_ns` and one namespace "<tag>-<name>" per
    node (a world's node records with "name" and "ip"). Every namespace made
    is appended to `namespaces` as soon as it exists, so a failure half-way
    leaves nothing that `remove_namespaces` would miss."""
    run("ip", "netns", "add", bridge_ns)
    namespaces.append(bridge_ns)
    run("ip", "-n", bridge_ns, "link", "set", "lo", "up")
    run("ip", "-n", bridge_ns, "link", "add", "br0", "type", "bridge")
    run("ip", "-n", bridge_ns, "link", "set", "br0", "up")
    for i, node in enumerate(nodes):
        ns = ns_name(tag, node["name"])
        run("ip", "netns", "add", ns)
        namespaces.append(ns)
        run("ip", "-n", ns, "link", "set", "lo", "up")
        port = "v%d" % i
        run("ip", "-n", bridge_ns, "link", "add", port, "type", "veth",
            "peer", "name", "br-lan", "netns", ns)
        run("ip", "-n", bridge_ns, "link", "set", port, "master", "br0", "up")
        run("ip", "-n", ns, "addr", "add", node["ip"] + "/24", "broadcast", BROADCAST,
            "dev", "br-lan")
        run("ip", "-n", ns, "link", "set", "br-lan", "up")


def add_host(tag, bridge_ns, name, addresses, namespaces):
    """One more host on the testbed's bridge, not a node of the world: the
    namespace "<tag>-<name>" (appended to `namespaces`) with `addresses` on
    its `br-lan`, the first its primary one. Returns the namespace."""
    ns = ns_name(tag, name)
    run("ip", "netns", "add", ns)
    namespaces.append(ns)
    run("ip", "-n", ns, "link", "set", "lo", "up")
    port = "v" + name
    run("ip", "-n", bridge_ns, "link", "add", port, "type", "veth", "peer", "name", "br-lan", "netns", ns)
    run("ip", "-n", bridge_ns, "link", "set", port, "master", "br0", "up")
    for address in addresses:
        run("ip", "-n", ns, "addr", "add", address + "/24", "broadcast", BROADCAST, "dev", "br-lan")
    run("ip", "-n", ns, "link", "set", "br-lan", "up")
    return ns


def remove_namespaces(namespaces):
    """Deletes the namespaces, the last made first, and empties the list."""
    for ns in reversed(namespaces):
        run("ip", "netns", "del", ns, check=False)
    del namespaces[:]


def unmount(path):
    if path and os.path.ismount(path):
        run("fusermount3", "-u", "-z", path, check=False)


def _stale_processes():
    """Daemons and media started by testbeds whose process is gone: their
    environment or command line names a run directory of such a testbed."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                text = f.read()
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                text += b"\0" + f.read()
        except OSError:
            continue
        for m in re.finditer(rb"/orvik-sim-orv(\d+)x[0-9a-f]{6}-", text):
            if not pid_alive(int(m.group(1))):
                found.append(int(pid))
                break
    return found


def sweep_stale():
    """Removes processes, namespaces and mounts left by testbeds whose
    process is gone (killed outright, so its own teardown never ran)."""
    for pid in _stale_processes():
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    listing = run("ip", "netns", "list", check=False).stdout
    for line in listing.splitlines():
        name = line.split()[0] if line.split() else ""
        m = NAME_RE.match(name)
        if m and not pid_alive(int(m.group(1))):
            run("ip", "netns", "del", name, check=False)
    with open("/proc/self/mounts") as mounts:
        for line in mounts:
            fields = line.split()
            if len(fields) > 1 and fields[0] == "orvik-sim":
                m = re.search(r"/orvik-sim-orv(\d+)x", fields[1])
                if m and not pid_alive(int(m.group(1))):
                    run("fusermount3", "-u", "-z", fields[1], check=False)
    tmp = tempfile.gettempdir()
    for entry in os.listdir(tmp):
        m = re.match(r"^orvik-sim-orv(\d+)x[0-9a-f]{6}-", entry)
        path = os.path.join(tmp, entry)
        if m and not pid_alive(int(m.group(1))) and not os.path.ismount(os.path.join(path, "mnt")):
            shutil.rmtree(path, ignore_errors=True)


def track(bed):
    """Stops `bed` on exit or on a signal unless it is stopped before."""
    _live.append(bed)


def untrack(bed):
    if bed in _live:
        _live.remove(bed)


def _stop_all(signum=None, frame=None):
    for bed in list(_live):
        bed.stop()
    if signum is not None:
        sys.exit(128 + signum)


atexit.register(_stop_all)
for _sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    if signal.getsignal(_sig) in (signal.SIG_DFL, signal.default_int_handler):
        signal.signal(_sig, _stop_all)
