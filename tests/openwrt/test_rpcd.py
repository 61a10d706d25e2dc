"""The rpcd side of the packages under OpenWrt's rpcd and ubusd: the
`ubus call orvik status` plugin, the ACLs of orvik and luci-app-orvik as
rpcd grants them to a session at login, and a settings change committed
through rpcd as LuCI's Save & Apply does it (package_router).

Environment as package_router."""

import json
import unittest

from package_router import LUCI_IPK, SLAVE_CONF, STATE_FILE, PackageRouterCase, settings_file

# Logins of the tests, each granted ACL groups as rpcd's config names them.
PASSWORD = "orvik"
LOGINS = {"reader": ["orvik"], "luci-status": ["luci-app-orvik"], "luci-settings": ["luci-app-orvik-settings"]}


class RpcdTest(PackageRouterCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.router.install_package(LUCI_IPK, configure=False)
        password = cls.router.run(f"mkpasswd -m md5 {PASSWORD}").stdout.strip()
        logins = "".join(f"\nconfig login\n\toption username '{name}'\n\toption password '{password}'\n"
                         + "".join(f"\tlist read '{group}'\n\tlist write '{group}'\n" for group in groups)
                         for name, groups in LOGINS.items())
        with open(cls.router.path("/etc/config/rpcd"), "a") as file:
            file.write(logins)
        # As the postinst does: rpcd starts again and finds the plugin.
        cls.router.run("killall -HUP rpcd && ubus -t 20 wait_for orvik")

    def login(self, name):
        answer = self.router.ubus("session", "login", {"username": name, "password": PASSWORD})
        return answer["ubus_rpc_session"]

    def access(self, session, scope, object_name, function):
        return self.router.ubus("session", "access", {"ubus_rpc_session": session, "scope": scope,
                                                      "object": object_name, "function": function})["access"]

    def status(self):
        return self.router.ubus("orvik", "status")

    def test_status_serves_only_a_root_owned_regular_file_holding_an_object(self):
        router = self.router
        # The plugin's one method, as rpcd registered it from `orvik list`.
        self.assertEqual([line.strip() for line in router.run("ubus -v list orvik").stdout.splitlines()[1:]],
                         ['"status":{}'])
        sample = {"format_version": 2, "nodes": [{"mac": "00:11:22:33:44:55", "rx_pattern": 2}]}
        text = json.dumps(sample, separators=(",", ":"))
        router.write(STATE_FILE, text + "\n")
        self.assertEqual(self.status(), sample)
        cases = [
            # name, shell commands making the state file, error
            ("missing", "", "no state file"),
            ("link", f"echo '{text}' > /tmp/good.json && ln -s /tmp/good.json {STATE_FILE}",
             "state file is not a regular file"),
            ("directory", f"mkdir {STATE_FILE}", "state file is not a regular file"),
            ("foreign", f"echo '{text}' > {STATE_FILE} && chown 65534 {STATE_FILE}", "state file is not owned by root"),
            ("empty", f": > {STATE_FILE}", "state file is not a JSON object"),
            ("truncated", f"printf %s '{text[:len(text) // 2]}' > {STATE_FILE}", "state file is not a JSON object"),
            ("array", f"echo '[1,2]' > {STATE_FILE}", "state file is not a JSON object"),
        ]
        for name, make, error in cases:
            with self.subTest(state=name):
                router.run(f"rm -rf {STATE_FILE} /tmp/good.json; {make or 'true'}")
                self.assertEqual(self.status(), {"error": error})

    def test_each_acl_grants_its_sessions_exactly_their_calls(self):
        cases = [
            # login, scope, object, function, granted
            ("reader", "ubus", "orvik", "status", True),
            ("reader", "ubus", "orvik", "other", False),
            ("reader", "uci", "orvik", "read", False),
            ("reader", "uci", "orvik", "write", False),
            ("luci-status", "ubus", "orvik", "status", True),
            ("luci-status", "uci", "orvik", "read", False),
            ("luci-settings", "uci", "orvik", "read", True),
            ("luci-settings", "uci", "orvik", "write", True),
            ("luci-settings", "uci", "network", "write", False),
            ("luci-settings", "ubus", "orvik", "status", False),
        ]
        sessions = {name: self.login(name) for name in LOGINS}
        for login, scope, object_name, function, granted in cases:
            with self.subTest(login=login, object=object_name, function=function):
                self.assertIs(self.access(sessions[login], scope, object_name, function), granted)

    def test_save_and_apply_through_rpcd_reloads_the_service(self):
        router = self.router
        router.service("start")
        before = router.settle(["slave"])
        session = self.login("luci-settings")
        # What LuCI's Save & Apply sends: the change, then apply with
        # rollback and the confirmation.
        router.ubus("uci", "set", {"ubus_rpc_session": session, "config": "orvik", "section": "slave",
                                   "values": {"role": "1"}})
        router.ubus("uci", "apply", {"ubus_rpc_session": session, "rollback": True, "timeout": 30})
        router.ubus("uci", "confirm", {"ubus_rpc_session": session})
        self.assertIn("option role '1'", router.read("/etc/config/orvik"))
        router.wait_until(lambda: router.read(SLAVE_CONF) == settings_file(role=1, orvik_lan_ifname="br-lan"),
                          "the reload rpcd's config change starts")
        router.restarted(before, ["slave"])


if __name__ == "__main__":
    unittest.main()
