"""A router's user space, running in mount, network and PID namespaces of
its own: OpenWrt's ubusd, procd as the service manager (procd -S), rpcd and a
system log over a private copy (in RAM) of the root that userland.build()
lays out, with an empty LAN bridge br-lan (198.18.0.1/24).

    with Router() as router:
        router.install_package(ipk)            # as opkg installs it
        router.run("/etc/init.d/orvik start")  # /bin/sh -c inside the router
        router.read("/var/etc/orvik/slave.conf")

What runs inside is the platform's own code; stand-ins only for the Wi-Fi
tools (router/wifi-tool: there is no radio driver here). The package's ARM
programs run under qemu-arm-static.

Cleanup: `unshare --kill-child` starts the namespaces' first process and
dies with this one (PR_SET_PDEATHSIG), killing it; the kernel then kills
everything else in the PID namespace, and the mounts and the network go with
the namespaces. A killed test leaves nothing behind.

Run as `router.py pid1 ...` (by Router only) it is that first process."""

import ctypes
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import userland  # noqa: E402
from ipk import read_ipk  # noqa: E402

ROUTER_ENV = {"PATH": userland.ROUTER_PATH, "HOME": "/root", "LANG": "C"}
WIFI_TOOLS = ("cfg80211tool", "athdiag", "iw")
SYSTEM_LOG = "/var/log/messages"
WIFI_LOG = "/tmp/wifi-tools.log"
LAN_ADDRESS = "198.18.0.1/24"
LAN_BROADCAST = "198.18.0.255"

# The platform's daemons, started in the order a router's boot starts them,
# each waited for until it answers.
START = r"""
mkdir -p /var/run /var/lock /var/log /var/state /tmp/.uci
up() {
	i=0
	while ! eval "$1"; do
		i=$((i + 1))
		[ "$i" -lt 200 ] || { echo "not up: $1" >&2; exit 1; }
		sleep 0.05
	done
}
syslogd -n -S -O /var/log/messages &
up '[ -S /dev/log ]'
ubusd > /var/log/ubusd.log 2>&1 &
up '[ -S /var/run/ubus/ubus.sock ]'
procd -S > /var/log/procd.log 2>&1 &
ubus -t 20 wait_for service
rpcd > /var/log/rpcd.log 2>&1 &
ubus -t 20 wait_for session uci
"""

# Where the package's ARM programs are put; a wrapper in their place runs them.
ARM_DIR = "/usr/libexec/qemu-arm"
ARM_WRAPPER = """#!/bin/sh
# Test harness, not the package: the package's ARM program {name} under
# qemu-arm-static (this machine has no binfmt_misc entry for ARM, and adding
# one would change it for everyone).
exec /usr/bin/qemu-arm-static {program} "$@"
"""

PR_SET_PDEATHSIG = 1


def die_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def is_arm_elf(data):
    return data[:4] == b"\x7fELF" and data[4] == 1 and int.from_bytes(data[18:20], "little") == 40


class Router:
    def __init__(self, build_root=None):
        self.build_root = build_root
        self.process = self.pid = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *_):
        self.close()

    def start(self):
        base = userland.build(self.build_root)
        with tempfile.TemporaryFile() as errors:
            self.process = subprocess.Popen(
                ["unshare", "--mount", "--net", "--pid", "--fork", "--kill-child", "--propagation", "private",
                 sys.executable, os.path.abspath(__file__), "pid1", base, userland.mountpoint(self.build_root)],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=errors, text=True,
                preexec_fn=die_with_parent)
            line = self.process.stdout.readline()
            if not line.startswith("ready "):
                self.close()
                errors.seek(0)
                raise RuntimeError("the router did not start: " + line + errors.read().decode(errors="replace"))
        self.pid = int(line.split()[1])

    def close(self):
        if self.process is None:
            return
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()
        self.process = None
        # The namespace's first process goes with unshare, and with it all.
        deadline = time.monotonic() + 30
        while self.pid and os.path.exists(f"/proc/{self.pid}") and time.monotonic() < deadline:
            time.sleep(0.02)

    # ------------------------------------------------------------ inside

    def path(self, router_path):
        """The host's path to a file inside the router."""
        return f"/proc/{self.pid}/root{router_path}"

    def run(self, script, check=True, timeout=120, env=None, input=None):
        """/bin/sh -c SCRIPT inside the router, in its namespaces, with the
        router's environment (and `env`); the CompletedProcess (text)."""
        result = subprocess.run(
            ["nsenter", "--target", str(self.pid), "--mount", "--net", "--pid", "--root", "--wd", "--",
             "/bin/sh", "-c", script], env={**ROUTER_ENV, **(env or {})}, input=input, capture_output=True,
            text=True, timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError(f"{script!r} exited {result.returncode}:\n{result.stdout}{result.stderr}")
        return result

    def exists(self, router_path):
        return os.path.lexists(self.path(router_path))

    def read(self, router_path):
        """The file's text, or None when there is none."""
        try:
            with open(self.path(router_path)) as file:
                return file.read()
        except FileNotFoundError:
            return None

    def write(self, router_path, text, mode=0o644):
        path = self.path(router_path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as file:
            file.write(text)
        os.chmod(path, mode)

    def ubus(self, object_name, method, arguments=None, check=True):
        """ubus call OBJECT METHOD ARGUMENTS: the answer's JSON (None if empty
        or, unchecked, when the call fails)."""
        result = self.run(f'ubus call {object_name} {method} "$UBUS_ARGUMENTS"', check=check,
                          env={"UBUS_ARGUMENTS": json.dumps(arguments or {})})
        if result.returncode != 0:
            return None
        return json.loads(result.stdout) if result.stdout.strip() else None

    def wait_until(self, condition, what, timeout=60):
        """Polls `condition` until it holds; fails the test after `timeout` s."""
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what}")
            time.sleep(0.1)

    def log_mark(self):
        """Where the system log ends now."""
        return os.path.getsize(self.path(SYSTEM_LOG))

    def log_since(self, mark):
        """The system log's lines written since `mark`."""
        with open(self.path(SYSTEM_LOG)) as file:
            file.seek(mark)
            return file.read().splitlines()

    # ------------------------------------------------------------ packages

    def install_package(self, ipk_path, configure=True):
        """Installs the .ipk as opkg does on a running router: the files of
        its data archive (a configuration file the router already has is kept
        and the package's is put beside it as FILE-opkg, as opkg does with
        one the user changed), its control files and file list under
        /usr/lib/opkg/info, then (configure) its postinst."""
        control, data = read_ipk(ipk_path)
        name = next(line.split(": ", 1)[1] for line in control["./control"][1].decode().splitlines()
                     if line.startswith("Package: "))
        conffiles = control.get("./conffiles", (None, b""))[1].decode().split()
        listed = []
        for member_name, (info, content) in sorted(data.items()):
            target = member_name[1:]
            if target in conffiles and self.exists(target):
                self.write_bytes(target + "-opkg", content, info.mode)
            elif is_arm_elf(content):
                program = f"{ARM_DIR}/{os.path.basename(target)}"
                self.write_bytes(program, content, 0o755)
                self.write(target, ARM_WRAPPER.format(name=os.path.basename(target), program=program), 0o755)
            else:
                self.write_bytes(target, content, info.mode)
            listed.append(target)
        info_dir = "/usr/lib/opkg/info"
        self.write(f"{info_dir}/{name}.list", "".join(path + "\n" for path in listed))
        for member_name, (info, content) in control.items():
            self.write_bytes(f"{info_dir}/{name}.{os.path.basename(member_name)}", content, info.mode)
        if configure and "./postinst" in control:
            self.run(f"{info_dir}/{name}.postinst configure")

    def write_bytes(self, router_path, content, mode):
        path = self.path(router_path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as file:
            file.write(content)
        os.chmod(path, mode & 0o7777)
        os.chown(path, 0, 0)


# ---------------------------------------------------------------- first process

def host_pid():
    """This process's id in the first PID namespace (/proc is still the host's)."""
    with open("/proc/self/status") as file:
        for line in file:
            if line.startswith("NSpid:"):
                return int(line.split()[1])
    raise RuntimeError("no NSpid")


def pid1(base, mountpoint):
    """Sets the router up in the fresh namespaces, starts its daemons, says
    "ready HOST-PID" and then reaps orphans until killed."""
    outside_pid = host_pid()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", mountpoint], check=True)
    subprocess.run(["cp", "-a", base + "/.", mountpoint + "/"], check=True)
    for tool in WIFI_TOOLS:
        subprocess.run(["cp", os.path.join(HERE, "router", "wifi-tool"), f"{mountpoint}/usr/sbin/{tool}"],
                       check=True)
    subprocess.run(["mount", "-t", "proc", "proc", f"{mountpoint}/proc"], check=True)
    for name, minor in (("null", 3), ("zero", 5), ("random", 8), ("urandom", 9)):
        os.mknod(f"{mountpoint}/dev/{name}", 0o666 | 0o020000, os.makedev(1, minor))
        os.chmod(f"{mountpoint}/dev/{name}", 0o666)
    for command in (["link", "set", "lo", "up"], ["link", "add", "br-lan", "type", "bridge"],
                    ["addr", "add", LAN_ADDRESS, "dev", "br-lan"], ["link", "set", "br-lan", "up"]):
        subprocess.run(["ip", *command], check=True)
    os.chroot(mountpoint)
    os.chdir("/")
    subprocess.run(["/bin/sh", "-c", START], env=ROUTER_ENV, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL)
    print("ready", outside_pid, flush=True)
    while True:
        try:
            os.waitpid(-1, 0)
        except ChildProcessError:
            time.sleep(0.05)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "pid1":
        pid1(*sys.argv[2:])
    else:
        sys.exit(__doc__)
