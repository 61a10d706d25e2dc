"""Installing the package on a router and booting it: opkg's postinst with
OpenWrt's default_postinst, the uci-defaults script at first boot as
/etc/init.d/boot runs it, and an upgrade over an older /etc/config/orvik.
Each case on a router of its own (package_router).

Environment as package_router."""

import os
import unittest

from package_router import (CONFIG, COORDINATOR_CONF, FILES, IPK, ROOT_NODE, SLAVE_CONF, PackageRouter,
                            coordinator_conf, settings_file, uci_file)

UCI_DEFAULTS = "/etc/uci-defaults/90_orvik"
OLD_CONF = "/etc/orvik.conf"
# As /etc/init.d/boot runs it: each uci-defaults script once, removed when
# it succeeds, then one uci commit; then the enabled services start, and
# reload_config records the configs as they are.
FIRST_BOOT = ". /etc/init.d/boot && uci_apply_defaults && /etc/rc.d/S95orvik boot && reload_config"


class InstallTest(unittest.TestCase):
    def router(self, install):
        router = PackageRouter(install=install)
        router.start()
        self.addCleanup(router.close)
        return router

    def test_opkg_install_enables_and_starts_the_service(self):
        router = self.router(install=False)
        router.install_package(IPK)
        for link in ("/etc/rc.d/S95orvik", "/etc/rc.d/K10orvik"):
            self.assertEqual(os.readlink(router.path(link)), "../init.d/orvik")
        # The uci-defaults script ran (no old file to import) and is gone.
        self.assertFalse(router.exists(UCI_DEFAULTS))
        router.settle(["slave"])
        self.assertEqual(router.read(SLAVE_CONF), settings_file(role=0, orvik_lan_ifname="br-lan"))
        # rpcd, running before, serves the status plugin now.
        router.wait_until(lambda: router.ubus("orvik", "status", check=False) == {"error": "no state file"},
                          "`ubus call orvik status`", timeout=20)

    def test_first_boot_imports_an_old_orvik_conf_once_and_starts_with_it(self):
        router = self.router(install=True)
        router.run("/etc/init.d/orvik enable")
        router.write(OLD_CONF, "# old settings\nroot=true\nbroadcast_address=198.18.0.255\r\nbroadcast_port=12102\n"
                               "training_start_hour=3\ntraining_frequency_minutes=30\ntraining_confirm_windows=2\n"
                               "role=1\norvik_lan_ifname=br-x\nunknown=1\nno equals sign\nrole=0")
        router.run(FIRST_BOOT)
        # Each key once, the last line of a key winning; the file renamed.
        self.assertEqual(router.run("uci show orvik").stdout.splitlines(), [
            "orvik.coordinator=coordinator", "orvik.coordinator.root='1'",
            "orvik.coordinator.broadcast_address='198.18.0.255'", "orvik.coordinator.broadcast_port='12102'",
            "orvik.coordinator.training_start_hour='3'", "orvik.coordinator.training_frequency_minutes='30'",
            "orvik.coordinator.training_confirm_windows='2'", "orvik.slave=slave", "orvik.slave.role='0'",
            "orvik.slave.orvik_lan_ifname='br-x'"])
        self.assertFalse(router.exists(OLD_CONF))
        self.assertTrue(router.exists(OLD_CONF + ".imported"))
        self.assertFalse(router.exists(UCI_DEFAULTS))
        router.settle(["slave", "coordinator"])
        self.assertEqual(router.read(SLAVE_CONF), settings_file(role=0, orvik_lan_ifname="br-x"))
        self.assertEqual(router.read(COORDINATOR_CONF), coordinator_conf(
            broadcast_port=12102, training_start_hour=3, training_frequency_minutes=30, training_confirm_windows=2))

    def test_only_root_true_imports_as_the_root_node(self):
        router = self.router(install=True)
        with open(os.path.join(FILES, "orvik.uci-defaults")) as file:
            script = file.read()
        for old_root, root in (("true", "1"), ("True", "0"), ("true ", "0"), ("1", "0")):
            with self.subTest(root=old_root):
                router.write(OLD_CONF, f"root={old_root}\n")
                router.write(UCI_DEFAULTS, script, 0o755)
                router.run(". /etc/init.d/boot && uci_apply_defaults")
                self.assertEqual(router.run("uci get orvik.coordinator.root").stdout, root + "\n")

    def test_first_boot_without_an_old_file_changes_nothing(self):
        router = self.router(install=True)
        router.run(FIRST_BOOT.replace(" && /etc/rc.d/S95orvik boot", ""))
        self.assertEqual(router.read(CONFIG), uci_file({}))
        self.assertFalse(router.exists(UCI_DEFAULTS))

    def test_an_upgraded_router_gets_what_a_new_installation_gets(self):
        # opkg keeps a changed /etc/config/orvik; one from before an option
        # existed gets the option's default from the init script's rule.
        installed = {}
        for upgrade in (False, True):
            router = self.router(install=False)
            if upgrade:
                # The older package's file: no training_confirm_windows.
                router.write(CONFIG, uci_file({**ROOT_NODE, ("coordinator", "training_confirm_windows"): None}),
                             0o600)
            router.install_package(IPK)
            if not upgrade:
                router.write_config(ROOT_NODE)
                router.service("reload")
            router.settle(["slave", "coordinator"])
            installed[upgrade] = router.read(COORDINATOR_CONF)
            if upgrade:
                self.assertNotIn("training_confirm_windows", router.read(CONFIG))
                self.assertTrue(router.exists(CONFIG + "-opkg"))
            router.close()
        self.assertEqual(installed[True], installed[False])
        self.assertEqual(installed[False], coordinator_conf())


if __name__ == "__main__":
    unittest.main()
