"""The service as a router runs it: the package's init script with OpenWrt's
rc.common and procd.sh, under procd, with uci, reload_config, validate_data,
jsonfilter and the package's own ARM programs (qemu-arm-static), in a router
of its own (package_router). Only the Wi-Fi tools are stand-ins.

Environment as package_router."""

import time
import unittest

import userland
from package_router import (COORDINATOR_CONF, COORDINATOR_START, DEFAULT_SLAVE_CONF, INIT, ROOT_NODE, SLAVE_CONF,
                            STATE_FILE, STATUS_FILE, PackageRouterCase, coordinator_conf, settings_file)

# procd's term timeout: SIGTERM, then SIGKILL this many seconds later.
TERM_TIMEOUT = 5
# How the slave puts the radio to its start-up patterns: 3 for reception and
# for default transmission.
RESET = ["cfg80211tool wifi2 set_sa_param 0 0 13 3", "cfg80211tool wifi2 set_sa_param 0 0 14 3"]


class ServiceTest(PackageRouterCase):
    def test_procd_runs_the_instances_the_settings_call_for(self):
        router = self.router
        cases = [
            # settings, instances, coordinator.conf
            ({}, ["slave"], None),
            (ROOT_NODE, ["slave", "coordinator"], coordinator_conf()),
        ]
        for options, names, coordinator in cases:
            with self.subTest(instances=names):
                router.write_config(options)
                router.service("start")
                router.settle(names)
                service = router.service_list(verbose=True)
                self.assertEqual(sorted(service["instances"]), sorted(names))
                for name in names:
                    instance = service["instances"][name]
                    conf = SLAVE_CONF if name == "slave" else COORDINATOR_CONF
                    self.assertEqual(instance["command"], [f"/usr/sbin/orvik_{name}"])
                    self.assertEqual(instance["env"], {"ORVIK_CONF": conf})
                    self.assertEqual(instance["respawn"], {"threshold": 3600, "timeout": 5, "retry": 5})
                # config.change of orvik reloads the service, a second later.
                self.assertEqual(service["triggers"], [
                    ["config.change", ["if", ["eq", "package", "orvik"], ["run_script", INIT, "reload"]], 1000]])
                # procd holds the rules the script validates with.
                validators = router.ubus("service", "validate", {"package": "orvik"})
                self.assertEqual(validators, {"orvik": {
                    section: {option: rule for option, (rule, _) in rules.items()}
                    for section, rules in userland.init_rules().items()}})
                self.assertEqual(router.read(SLAVE_CONF), DEFAULT_SLAVE_CONF)
                self.assertEqual(router.read(COORDINATOR_CONF), coordinator)
                # The programs themselves run: the coordinator writes its files.
                if coordinator:
                    router.wait_until(lambda: router.exists(STATE_FILE) and router.exists(STATUS_FILE),
                                      "the coordinator's state and status files")
                router.service("stop")

    def test_reload_restarts_exactly_the_instances_a_changed_key_concerns(self):
        router = self.router
        options = dict(ROOT_NODE)
        router.write_config(options)
        router.service("start")
        before = router.settle(["slave", "coordinator"])
        router.wait_until(lambda: router.exists(STATE_FILE), "the coordinator's state file")
        router.run("reload_config")   # as at boot: the first run only records
        slave = {"role": "0", "orvik_lan_ifname": "br-lan"}
        coordinator = {}
        cases = [
            # section, option, value, instances restarted, instances running after
            ("coordinator", "training_start_hour", "4", [], ["slave", "coordinator"]),
            ("coordinator", "training_frequency_minutes", "60", [], ["slave", "coordinator"]),
            ("coordinator", "training_confirm_windows", "3", [], ["slave", "coordinator"]),
            ("coordinator", "broadcast_address", "198.18.0.127", [], ["slave", "coordinator"]),
            ("coordinator", "broadcast_port", "12102", ["coordinator"], ["slave", "coordinator"]),
            ("slave", "role", "1", ["slave"], ["slave", "coordinator"]),
            ("slave", "orvik_lan_ifname", "br-mesh", ["slave"], ["slave", "coordinator"]),
            ("coordinator", "root", "0", [], ["slave"]),
        ]
        for section, option, value, restarted, running in cases:
            with self.subTest(option=option):
                options[(section, option)] = value
                (slave if section == "slave" else coordinator)[option] = value
                router.write_config(options)
                router.run("reload_config")
                expected_slave = settings_file(**slave)
                expected_coordinator = None if option == "root" else coordinator_conf(**coordinator)
                # procd runs the reload itself, a second after the event.
                router.wait_until(lambda: router.read(SLAVE_CONF) == expected_slave and
                                  router.read(COORDINATOR_CONF) == expected_coordinator, "the reload's files")
                # A restart is waited for (the old process may take a while to
                # exit); anything else settles.
                router.restarted(before, restarted)
                after = router.settle(running)
                changed = sorted(name for name in after if after[name] != before.get(name))
                self.assertEqual(changed, sorted(restarted))
                before = after
        # root=0: once the coordinator is gone, so are the files it wrote.
        self.assertFalse(router.exists(STATE_FILE))
        self.assertFalse(router.exists(STATUS_FILE))
        self.assertFalse(router.exists(COORDINATOR_START))

    def test_uci_commit_alone_reloads_nothing_and_reload_config_does(self):
        router = self.router
        router.service("start")
        before = router.settle(["slave"])
        router.run("reload_config")
        inode = router.run(f"ls -i {SLAVE_CONF}").stdout.split()[0]
        router.run("uci set orvik.slave.role=1 && uci commit orvik")
        self.assertIn("option role '1'", router.read("/etc/config/orvik"))
        # procd would run a reload a second after an event.
        time.sleep(2.5)
        self.assertEqual(router.run(f"ls -i {SLAVE_CONF}").stdout.split()[0], inode)
        self.assertEqual(router.settle(["slave"]), before)
        router.run("reload_config")
        router.wait_until(lambda: router.read(SLAVE_CONF) == settings_file(role=1, orvik_lan_ifname="br-lan"),
                          "the reload")
        router.restarted(before, ["slave"])

    def test_stop_resets_the_radio_after_the_old_slave_is_gone(self):
        router = self.router
        router.write_config(ROOT_NODE)
        cases = [
            # the old processes are stopped (SIGSTOP) before: procd must kill them
            (False,),
            (True,),
        ]
        for (hung,) in cases:
            with self.subTest(hung=hung):
                router.service("start")
                pids = router.settle(["slave", "coordinator"])
                router.wait_until(lambda: router.exists(STATE_FILE), "the coordinator's state file")
                # The slave has set its start-up patterns.
                router.wait_until(lambda: (RESET[-1], {pids["slave"]}) in router.wifi_calls(),
                                  "the slave's start-up patterns")
                if hung:
                    router.run(f"kill -STOP {pids['slave']} {pids['coordinator']}")
                log, mark = router.log_mark(), router.wifi_log_mark()
                started = time.monotonic()
                router.service("stop")
                seconds = time.monotonic() - started
                calls = router.wifi_calls(mark)
                # The reset: the start-up patterns set again, by one slave
                # program alone, once the old one is gone.
                for call in RESET:
                    self.assertIn(call, [call for call, _ in calls])
                for call, slaves in calls:
                    self.assertEqual(len(slaves), 1, call)
                    self.assertNotIn(pids["slave"], slaves, call)
                killed = any("not stopped on SIGTERM, sending SIGKILL" in line for line in router.log_since(log))
                self.assertEqual(killed, hung)
                if hung:
                    self.assertGreaterEqual(seconds, TERM_TIMEOUT)
                self.assertFalse(router.exists(STATE_FILE))
                self.assertFalse(router.exists(STATUS_FILE))
                self.assertEqual(router.service_list(), {})
                self.assertEqual(router.run("pidof qemu-arm-static", check=False).stdout, "")


if __name__ == "__main__":
    unittest.main()
