"""The orvik package on a running router (router.Router), and what the tests
ask of it: its settings, its service as procd holds it, its files.

Environment: ORVIK_SOURCE_DIR (the repository), ORVIK_BUILD_ROOT (builds;
the .ipk files are in package/)."""

import os
import re
import time
import unittest

from router import LAN_BROADCAST, Router, WIFI_LOG
import userland

SOURCE, BUILD_ROOT = userland.SOURCE, userland.BUILD_ROOT
FILES = os.path.join(SOURCE, "openwrt", "orvik", "files")
with open(os.path.join(SOURCE, "VERSION")) as _file:
    VERSION = _file.read().strip() + "-1"
IPK = os.path.join(BUILD_ROOT, "package", f"orvik_{VERSION}_arm_cortex-a7_neon-vfpv4.ipk")
LUCI_IPK = os.path.join(BUILD_ROOT, "package", f"luci-app-orvik_{VERSION}_all.ipk")

CONFIG = "/etc/config/orvik"
VAR_DIR = "/var/etc/orvik"
SLAVE_CONF, COORDINATOR_CONF = f"{VAR_DIR}/slave.conf", f"{VAR_DIR}/coordinator.conf"
COORDINATOR_START = f"{VAR_DIR}/coordinator.start"
STATE_FILE, STATUS_FILE = "/tmp/orvik-state.json", "/tmp/orvik-sa.log"
INIT = "/etc/init.d/orvik"

# A root node of the tests: its discovery queries go to the router's own LAN.
ROOT_NODE = {("coordinator", "root"): "1", ("coordinator", "broadcast_address"): LAN_BROADCAST}


def uci_file(options):
    """/etc/config/orvik: the package's file with `options` ({(section,
    option): value}) changed; a value of None removes the option."""
    with open(os.path.join(FILES, "orvik.config")) as file:
        text = file.read()
    for (section, option), value in options.items():
        pattern = re.compile(r"(config \w+ '" + section + r"'\n(?:[^\n]*\n)*?)(\toption " + option + r" )'[^']*'\n")
        replacement = (lambda m: m.group(1)) if value is None else (
            lambda m: m.group(1) + m.group(2) + "'" + value.replace("'", "'\\''") + "'\n")
        text, count = pattern.subn(replacement, text)
        assert count == 1, (section, option)
    return text


def settings_file(**values):
    """A generated settings file: key=value lines in the given order."""
    return "".join(f"{key}={value}\n" for key, value in values.items())


DEFAULT_SLAVE_CONF = settings_file(role=0, orvik_lan_ifname="br-lan")


def coordinator_conf(**changes):
    """coordinator.conf of a root node of the tests with `changes`; the
    defaults are those of the package's config file."""
    values = {"root": "true", "broadcast_address": LAN_BROADCAST, "broadcast_port": "12101",
              "training_start_hour": "0", "training_frequency_minutes": "0",
              "training_confirm_windows": package_default("coordinator", "training_confirm_windows")}
    values.update(changes)
    return settings_file(**values)


def package_default(section, option):
    """The option's value in the package's /etc/config/orvik."""
    with open(os.path.join(FILES, "orvik.config")) as file:
        text = file.read()
    block = text[text.index(f"config {section} '{section}'"):]
    return re.search(r"\toption " + option + r" '([^']*)'", block).group(1)


class PackageRouter(Router):
    """A router with the package's files installed (not yet configured:
    the tests start the service themselves, or run the postinst)."""

    def __init__(self, install=True, build_root=None):
        super().__init__(build_root)
        self.install = install

    def start(self):
        if not os.path.exists(IPK):
            raise unittest.SkipTest(f"no package at {IPK}: ./run package builds it")
        super().start()
        if self.install:
            self.install_package(IPK, configure=False)

    def write_config(self, options):
        self.write(CONFIG, uci_file(options), 0o600)

    def service(self, action):
        """/etc/init.d/orvik ACTION; its CompletedProcess."""
        return self.run(f"{INIT} {action}")

    def service_list(self, verbose=False):
        answer = self.ubus("service", "list", {"name": "orvik", "verbose": verbose}) or {}
        return answer.get("orvik", {})

    def instances(self):
        """{instance: pid} of what procd runs for the service."""
        instances = self.service_list().get("instances", {})
        return {name: item["pid"] for name, item in instances.items() if item.get("running")}

    def script_running(self):
        """Whether any /etc/init.d/orvik action is running (one procd's
        trigger started, for instance)."""
        for entry in os.listdir(self.path("/proc")):
            if entry.isdigit():
                try:
                    with open(self.path(f"/proc/{entry}/cmdline"), "rb") as file:
                        if INIT.encode() in file.read():
                            return True
                except OSError:
                    pass
        return False

    def settle(self, names, timeout=60):
        """Waits until no init script runs and procd runs exactly the
        instances `names`, the same processes for half a second; {name: pid}."""
        deadline = time.monotonic() + timeout
        steady_since, previous = None, None
        while True:
            current = None if self.script_running() else self.instances()
            if current is not None and set(current) == set(names) and current == previous:
                if time.monotonic() - steady_since >= 0.5:
                    return current
            else:
                steady_since, previous = time.monotonic(), current
            if time.monotonic() > deadline:
                raise AssertionError(f"instances {current}, expected {sorted(names)} and steady")
            time.sleep(0.2)

    def restarted(self, before, names, timeout=60):
        """Waits until procd runs each instance of `names` as a process other
        than the one in `before` ({name: pid})."""
        self.wait_until(lambda: all(self.instances().get(name) not in (None, before.get(name)) for name in names),
                        f"a new process for {sorted(names)}", timeout)

    def wifi_log_mark(self):
        return len(self.read(WIFI_LOG) or "")

    def wifi_calls(self, mark=0):
        """[(call, {slave pids alive then})] of the Wi-Fi tool calls since `mark`."""
        calls = []
        for line in (self.read(WIFI_LOG) or "")[mark:].splitlines():
            call, _, slaves = line.partition(" | slaves=")
            calls.append((call, {int(pid) for pid in slaves.split()}))
        return calls


class PackageRouterCase(unittest.TestCase):
    """One router with the package for the whole class; each test starts
    from the package's settings with the service stopped."""

    router = None

    @classmethod
    def setUpClass(cls):
        cls.router = PackageRouter()
        cls.router.start()

    @classmethod
    def tearDownClass(cls):
        cls.router.close()

    def setUp(self):
        self.addCleanup(self.reset)

    def reset(self):
        router = self.router
        if router.service_list():
            router.service("stop")
        # As after a reboot: nothing in RAM from the test before.
        router.run(f"rm -rf {VAR_DIR} {STATE_FILE} {STATUS_FILE} /tmp/.uci/orvik {WIFI_LOG} /var/run/config.md5")
        router.write_config({})
