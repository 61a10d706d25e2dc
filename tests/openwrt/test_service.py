"""The service as procd runs it: the init script under BusyBox ash with the
stand-ins for rc.common and procd.sh talking to a stand-in procd that starts,
restarts and stops real processes (small shell programs in place of the two
daemons), uci and reload_config as OpenWrt has them, and the settings checks.

Environment as test_package.py."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from test_package import FILES, INIT, STANDINS, STANDIN_PATH, busybox_ash, uci_file

# The stand-in daemons: each start is logged with its settings, SIGTERM is
# handled as $PROGRAM_DIR/NAME.on_term says ("ignore", or seconds to take
# before exiting, default 0). The coordinator writes its state and status
# files at start and once more while exiting, as one finishing a pass would.
PROGRAM = r"""#!/bin/sh
name=${0##*/}
log() { printf '%s\n' "$*" >> "$PROGRAM_DIR/programs.log"; }
if [ "$1" = -m ]; then
	old=$(cat "$PROGRAM_DIR/$name.pid" 2>/dev/null)
	alive=no
	[ -n "$old" ] && kill -0 "$old" 2>/dev/null && alive=yes
	log "$name -m $2 ORVIK_CONF=$ORVIK_CONF old_alive=$alive"
	exit 0
fi
write_files() {
	[ "$name" = orvik_coordinator ] || return 0
	printf '{"format_version":2}\n' > "$ORVIK_STATE_FILE"
	printf 'status\n' > "$ORVIK_STATUS_FILE"
}
echo $$ > "$PROGRAM_DIR/$name.pid"
log "$name start $$ $(tr '\n' ' ' < "$ORVIK_CONF")"
write_files
on_term=$(cat "$PROGRAM_DIR/$name.on_term" 2>/dev/null)
if [ "$on_term" = ignore ]; then
	trap '' TERM
else
	trap 'sleep ${on_term:-0}; write_files; log "$name exit $$"; exit 0' TERM
fi
while :; do sleep 1 & wait $!; done
"""

TRIGGER_DELAY = 0.3


def read_text(path):
    if not os.path.exists(path):
        return ""
    with open(path) as file:
        return file.read()


class ServiceTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="orvik-service-")
        self.addCleanup(shutil.rmtree, self.work)
        self.var_dir = os.path.join(self.work, "var", "etc", "orvik")
        self.uci_dir = os.path.join(self.work, "config")
        initd, sbin = os.path.join(self.work, "init.d"), os.path.join(self.work, "sbin")
        script_dir = os.path.join(self.work, "script")
        for directory in (self.uci_dir, initd, sbin, script_dir):
            os.makedirs(directory)
        self.state_file = os.path.join(self.work, "orvik-state.json")
        self.status_file = os.path.join(self.work, "orvik-sa.log")
        self.events = os.path.join(self.work, "procd.events")
        self.programs = os.path.join(self.work, "programs.log")
        self.system_log = os.path.join(self.work, "system.log")
        self.env = {"PATH": STANDIN_PATH, "UBUS_SOCKET": os.path.join(self.work, "ubus.sock"),
                    "UCI_CONFIG_DIR": self.uci_dir, "UCI_SAVE_DIR": os.path.join(self.work, "uci-save"),
                    "RELOAD_CONFIG_DIR": os.path.join(self.work, "run"), "ORVIK_VAR_DIR": self.var_dir,
                    "ORVIK_SBIN": sbin, "ORVIK_STATE_FILE": self.state_file,
                    "ORVIK_STATUS_FILE": self.status_file, "LOGGER_LOG": self.system_log,
                    "PROGRAM_DIR": self.work}
        for name in ("orvik_slave", "orvik_coordinator"):
            with open(os.path.join(sbin, name), "w") as file:
                file.write(PROGRAM)
            os.chmod(os.path.join(sbin, name), 0o755)
        # /etc/init.d/orvik: the package's script run by rc.common.
        self.script = os.path.join(script_dir, "orvik")
        shutil.copy(INIT, self.script)
        self.initd_script = os.path.join(initd, "orvik")
        with open(self.initd_script, "w") as file:
            file.write(f'#!/bin/sh\nexec {" ".join(busybox_ash())} {STANDINS}/rc.common {self.script} "$@"\n')
        os.chmod(self.initd_script, 0o755)
        self.write_config({})
        self.procd = subprocess.Popen(
            ["python3", os.path.join(STANDINS, "openwrt_standin.py"), "procd", "--events", self.events,
             "--initd", initd, "--trigger-delay", str(TRIGGER_DELAY)],
            env=self.env, stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.stop_procd)
        self.assertEqual(self.procd.stdout.readline(), "ready\n")

    def stop_procd(self):
        self.procd.send_signal(signal.SIGTERM)
        self.procd.wait(timeout=30)
        self.procd.stdout.close()

    def write_config(self, options):
        with open(os.path.join(self.uci_dir, "orvik"), "w") as file:
            file.write(uci_file(options))

    def sh(self, *command):
        result = subprocess.run(list(command), env=self.env, capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result

    def service(self, action):
        started = time.monotonic()
        self.sh(self.initd_script, action)
        return time.monotonic() - started

    def read_events(self):
        if not os.path.exists(self.events):
            return []
        with open(self.events) as file:
            return [json.loads(line) for line in file]

    def read(self, path):
        return read_text(path)

    def running(self):
        """{instance: pid} of what procd reports running."""
        answer = json.loads(self.sh("ubus", "call", "service", "list", '{"name":"orvik"}').stdout or "{}")
        instances = answer.get("orvik", {}).get("instances", {})
        return {name: instance["pid"] for name, instance in instances.items() if instance["running"]}

    def settle(self, expected_names):
        """Waits until procd runs exactly these instances and no stopped
        process is still exiting; returns {instance: pid}."""
        deadline = time.monotonic() + 30
        while True:
            running = self.running()
            events = self.read_events()
            exited = {e["pid"] for e in events if e["event"] == "exit"}
            signalled = {e["pid"] for e in events if e["event"] == "signal"}
            if set(running) == set(expected_names) and signalled <= exited:
                return running
            self.assertLess(time.monotonic(), deadline, (running, events))
            time.sleep(0.1)

    def wait_for_triggers(self, count):
        deadline = time.monotonic() + 30
        while sum(e["event"] == "trigger_done" for e in self.read_events()) < count:
            self.assertLess(time.monotonic(), deadline, self.read_events())
            time.sleep(0.1)

    def test_reload_restarts_exactly_the_instances_a_changed_key_concerns(self):
        options = {("coordinator", "root"): "1"}
        self.write_config(options)
        self.service("start")
        before = self.settle(["slave", "coordinator"])
        self.sh("reload_config")   # as at boot: the first run only records
        cases = [
            # section, option, value, instances restarted, instances running after
            ("coordinator", "training_start_hour", "4", [], ["slave", "coordinator"]),
            ("coordinator", "training_frequency_minutes", "60", [], ["slave", "coordinator"]),
            ("coordinator", "training_confirm_windows", "0", [], ["slave", "coordinator"]),
            ("coordinator", "broadcast_address", "198.18.0.255", [], ["slave", "coordinator"]),
            ("coordinator", "broadcast_port", "12102", ["coordinator"], ["slave", "coordinator"]),
            ("slave", "role", "1", ["slave"], ["slave", "coordinator"]),
            ("slave", "orvik_lan_ifname", "br-mesh", ["slave"], ["slave", "coordinator"]),
            ("coordinator", "root", "0", [], ["slave"]),
        ]
        for number, (section, option, value, restarted, running) in enumerate(cases, start=1):
            with self.subTest(option=option):
                options[(section, option)] = value
                self.write_config(options)
                self.sh("reload_config")
                self.wait_for_triggers(number)
                after = self.settle(running)
                changed = sorted(name for name in after if after[name] != before.get(name))
                self.assertEqual(changed, sorted(restarted))
                conf = "slave.conf" if section == "slave" else "coordinator.conf"
                if option != "root":
                    self.assertIn(f"{option}={value}\n", self.read(os.path.join(self.var_dir, conf)))
                for name in restarted:
                    # The new process read the new settings.
                    started = self.read(self.programs).split(f"orvik_{name} start {after[name]} ")
                    self.assertEqual(len(started), 2)
                    self.assertIn(f"{option}={value} ", started[1].split("\n")[0])
                before = after
        # root=0: the coordinator is gone and so are the files it wrote,
        # although it wrote them once more while exiting.
        self.assertFalse(os.path.exists(self.state_file))
        self.assertFalse(os.path.exists(self.status_file))
        self.assertFalse(os.path.exists(os.path.join(self.var_dir, "coordinator.conf")))

    def test_uci_commit_alone_reloads_nothing_and_reload_config_does(self):
        self.service("start")
        before = self.settle(["slave"])
        self.sh("reload_config")
        self.sh("uci", "set", "orvik.slave.role=1")
        self.sh("uci", "commit", "orvik")
        self.assertIn("option role '1'", self.read(os.path.join(self.uci_dir, "orvik")))
        time.sleep(TRIGGER_DELAY * 4)
        self.assertEqual([e for e in self.read_events() if e["event"] == "trigger"], [])
        self.assertEqual(self.settle(["slave"]), before)
        self.assertEqual(self.read(os.path.join(self.var_dir, "slave.conf")), "role=0\norvik_lan_ifname=br-lan\n")
        self.sh("reload_config")
        self.wait_for_triggers(1)
        after = self.settle(["slave"])
        self.assertNotEqual(after["slave"], before["slave"])
        self.assertEqual(self.read(os.path.join(self.var_dir, "slave.conf")), "role=1\norvik_lan_ifname=br-lan\n")

    def test_stop_resets_the_radio_after_the_old_slave_is_gone(self):
        term_timeout = 5
        cases = [
            # how the old processes take SIGTERM, whether procd has to kill them
            ("1", False),
            ("ignore", True),
        ]
        self.write_config({("coordinator", "root"): "1"})
        for on_term, killed in cases:
            with self.subTest(on_term=on_term):
                for name in ("orvik_slave", "orvik_coordinator"):
                    with open(os.path.join(self.work, f"{name}.on_term"), "w") as file:
                        file.write(on_term)
                open(self.programs, "w").close()
                self.service("start")
                pids = self.settle(["slave", "coordinator"])
                self.assertTrue(os.path.exists(self.state_file))
                seconds = self.service("stop")
                lines = self.read(self.programs).splitlines()
                reset = f"orvik_slave -m 3 ORVIK_CONF={self.var_dir}/slave.conf old_alive=no"
                self.assertEqual(lines[-1], reset)
                kills = {e["pid"] for e in self.read_events() if e.get("signal") == "KILL"}
                if killed:
                    self.assertLessEqual({pids["slave"], pids["coordinator"]}, kills)
                else:
                    self.assertIn(f"orvik_slave exit {pids['slave']}", lines[:-1])
                    self.assertFalse(kills & set(pids.values()))
                    self.assertLess(seconds, term_timeout)
                self.assertLess(seconds, term_timeout + 3)
                self.assertFalse(os.path.exists(self.state_file))
                self.assertFalse(os.path.exists(self.status_file))
                self.assertEqual(self.running(), {})


class SettingsValidationTest(unittest.TestCase):
    """Bad values are refused with a log line; the programs keep the settings
    in force, or do not start when there are none."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="orvik-validate-")
        self.addCleanup(shutil.rmtree, self.work)
        self.var_dir = os.path.join(self.work, "var")
        self.uci_dir = os.path.join(self.work, "config")
        os.makedirs(self.uci_dir)
        os.makedirs(os.path.join(self.work, "init.d"))
        self.init = os.path.join(self.work, "init.d", "orvik")
        shutil.copy(INIT, self.init)
        self.log = os.path.join(self.work, "system.log")

    def run_action(self, action, options):
        with open(os.path.join(self.uci_dir, "orvik"), "w") as file:
            file.write(uci_file(options))
        calls = os.path.join(self.work, "procd.log")
        for path in (calls, self.log):
            if os.path.exists(path):
                os.remove(path)
        env = {"PATH": STANDIN_PATH, "PROCD_LOG": calls, "UCI_CONFIG_DIR": self.uci_dir,
               "UCI_SAVE_DIR": os.path.join(self.work, "uci-save"), "ORVIK_VAR_DIR": self.var_dir,
               "ORVIK_SBIN": "/nonexistent", "LOGGER_LOG": self.log,
               "ORVIK_STATE_FILE": os.path.join(self.work, "state.json"),
               "ORVIK_STATUS_FILE": os.path.join(self.work, "sa.log")}
        result = subprocess.run(busybox_ash() + [os.path.join(STANDINS, "rc.common"), self.init, action],
                                env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(calls) as file:
            opened = [line.split()[1] for line in file if line.startswith("procd_open_instance")]
        return opened, read_text(self.log)

    def settings(self):
        return {name: read_text(os.path.join(self.var_dir, name))
                for name in ("slave.conf", "coordinator.conf", "coordinator.start")}

    def test_bad_values_are_refused_and_the_settings_in_force_kept(self):
        long_tail = " " * 99
        cases = [
            ("coordinator", "root", "2"),
            ("coordinator", "broadcast_address", "10.9.9.256"),
            ("coordinator", "broadcast_address", "198.18.0.255 x"),
            ("coordinator", "broadcast_address", "1" * 200),
            ("coordinator", "broadcast_port", "65536"),
            ("coordinator", "broadcast_port", "12101x"),
            ("coordinator", "training_start_hour", "24"),
            ("coordinator", "training_start_hour", "-1"),
            ("coordinator", "training_frequency_minutes", "0" + long_tail + "broadcast_address=10.9.9.255"),
            ("coordinator", "training_frequency_minutes", "-5"),
            ("coordinator", "training_frequency_minutes", "3"),
            ("coordinator", "training_frequency_minutes", "2000"),
            ("coordinator", "broadcast_port", "0"),
            ("coordinator", "training_confirm_windows", "17"),
            ("slave", "role", "2"),
            ("slave", "orvik_lan_ifname", "br-lan" + " " * 130 + "role=1"),
            ("slave", "orvik_lan_ifname", "a" * 16),
            ("slave", "orvik_lan_ifname", "br lan"),
            ("slave", "orvik_lan_ifname", "br/lan"),
        ]
        good = {("coordinator", "root"): "1"}
        self.run_action("start", good)
        in_force = self.settings()
        for section, option, value in cases:
            with self.subTest(option=option, value=value[:20]):
                opened, log = self.run_action("reload", {**good, (section, option): value})
                # procd is handed both instances unchanged: neither restarts.
                self.assertEqual(opened, ["slave", "coordinator"])
                self.assertEqual(self.settings(), in_force)
                self.assertIn(f"orvik: refused: orvik.{section}.{option}={value} validates as", log)
                program = "slave" if section == "slave" else "coordinator"
                self.assertIn(f"orvik: {program} settings refused: the {program} keeps the settings in force", log)

    def test_without_settings_in_force_a_refused_program_is_not_started(self):
        cases = [
            ({("slave", "role"): "x"}, ["coordinator"], "slave"),
            ({("coordinator", "broadcast_port"): "-1"}, ["slave"], "coordinator"),
        ]
        for options, opened_expected, refused in cases:
            with self.subTest(refused=refused):
                shutil.rmtree(self.var_dir, ignore_errors=True)
                opened, log = self.run_action("start", {("coordinator", "root"): "1", **options})
                self.assertEqual(opened, opened_expected)
                self.assertIn(f"orvik: {refused} settings refused and none in force: the {refused} is not started",
                              log)
                self.assertFalse(os.path.exists(os.path.join(self.var_dir, f"{refused}.conf")))

    def test_a_good_root_of_0_stops_the_coordinator_even_beside_a_bad_value(self):
        self.run_action("start", {("coordinator", "root"): "1"})
        opened, log = self.run_action("reload", {("coordinator", "root"): "0",
                                                 ("coordinator", "broadcast_port"): "x"})
        self.assertEqual(opened, ["slave"])
        self.assertIn("orvik: refused: orvik.coordinator.broadcast_port=x validates as and(port,range(1,65535))", log)
        self.assertFalse(os.path.exists(os.path.join(self.var_dir, "coordinator.conf")))


if __name__ == "__main__":
    unittest.main()
