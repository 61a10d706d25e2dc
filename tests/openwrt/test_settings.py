"""The settings' validation as a router does it: the init script's rules
under OpenWrt's validate_data (userland.validate_many), and what the service
does with a refused value (package_router).

Environment as package_router."""

import unittest

import userland
from package_router import (COORDINATOR_CONF, COORDINATOR_START, ROOT_NODE, SLAVE_CONF, PackageRouterCase,
                            coordinator_conf)

ACCEPTED, REFUSED = True, False

# section -> option -> [(value, accepted)]. A number is decimal digits with
# no sign and no leading zero, within the table's range.
CASES = {
    "coordinator": {
        "root": [(word, ACCEPTED) for word in ("0", "1", "off", "on", "false", "true", "no", "yes", "disabled",
                                                "enabled", "OFF", "On", "TRUE", "No", "Enabled")]
                + [(word, REFUSED) for word in ("2", "-1", "y", "true ", "oui")],
        "broadcast_address": [("198.18.0.255", ACCEPTED), ("192.168.1.255", ACCEPTED),
                              ("192.168.001.255", REFUSED), ("198.18.0.256", REFUSED), ("198.18.0.255 x", REFUSED),
                              ("198.18.0.0/24", REFUSED), ("0x7f.0.0.1", REFUSED), ("1" * 200, REFUSED)],
        "broadcast_port": [(value, ACCEPTED) for value in ("1", "9", "10", "99", "100", "12101", "65535")]
                          + [(value, REFUSED) for value in ("0", "65536", "012101", "0x2f45", "+12101", " 12101",
                                                            "12101x", "-1", "1e4", "0" * 30 + "1")],
        "training_start_hour": [(value, ACCEPTED) for value in ("0", "9", "10", "23")]
                               + [(value, REFUSED) for value in ("24", "00", "08", "020", "0x17", "-1", "1.5",
                                                                 "4 ")],
        "training_frequency_minutes": [(value, ACCEPTED) for value in ("0", "5", "9", "10", "60", "999", "1000",
                                                                       "1380")]
                                      + [(value, REFUSED) for value in ("1", "4", "1381", "2000", "0x3c", "060",
                                                                        "00", "-5", "5.0")],
        "training_confirm_windows": [(value, ACCEPTED) for value in ("0", "8", "9", "10", "16")]
                                    + [(value, REFUSED) for value in ("17", "08", "020", "0x8", "00", "-0")],
    },
    "slave": {
        "role": [("0", ACCEPTED), ("1", ACCEPTED)]
                + [(value, REFUSED) for value in ("2", "0x1", "01", "00", "-1", "1 ")],
        "orvik_lan_ifname": [(value, ACCEPTED) for value in ("br-lan", "br-mesh", "eth0.1", "a" * 15)]
                            + [(value, REFUSED) for value in ("a" * 16, "br lan", "br/lan", "br-lan" + " " * 130)],
    },
}


class RulesTest(unittest.TestCase):
    """Every rule of the init script against its cases, as validate_data
    judges them; a good value is handed on exactly as written (that is what
    the programs read), an empty one is the default."""

    def test_each_value_is_judged_as_the_table_says(self):
        rules = userland.init_rules()
        self.assertEqual({section: set(options) for section, options in rules.items()},
                         {section: set(options) for section, options in CASES.items()})
        for section, options in CASES.items():
            for option, cases in options.items():
                rule, default = rules[section][option]
                values = [value for value, _ in cases] + [""]
                verdicts = userland.validate_many(rule, values, default)
                for (value, accepted), verdict in zip(cases, verdicts):
                    with self.subTest(option=option, value=value[:20]):
                        self.assertEqual(verdict.accepted, accepted)
                        if accepted and option != "root":
                            self.assertEqual(verdict.exported, value)
                with self.subTest(option=option, value=""):
                    self.assertEqual(verdicts[-1], userland.Validation(True, default))


class RefusedSettingsTest(PackageRouterCase):
    """What the service does with what validate_data refuses: the program
    keeps the settings in force (or is not started when there are none), one
    log line names each refused value, and nothing else is called refused."""

    def reload(self, options):
        """Writes the settings and reloads; the system log's new lines."""
        router = self.router
        router.write_config(options)
        mark = router.log_mark()
        router.service("reload")
        return router.log_since(mark)

    def settings(self):
        return {name: self.router.read(name) for name in (SLAVE_CONF, COORDINATOR_CONF, COORDINATOR_START)}

    def test_a_refused_value_is_logged_alone_and_the_settings_in_force_kept(self):
        router = self.router
        router.write_config(ROOT_NODE)
        router.service("start")
        before = router.settle(["slave", "coordinator"])
        in_force = self.settings()
        # One refused value per option: RulesTest has them all.
        cases = [(section, option, next(value for value, accepted in values if not accepted))
                 for section, options in CASES.items() for option, values in options.items()]
        for section, option, value in cases:
            with self.subTest(option=option, value=value[:20]):
                log = self.reload({**ROOT_NODE, (section, option): value})
                self.assertEqual(self.settings(), in_force)
                refused = [line for line in log if "orvik: refused: " in line]
                self.assertEqual(len(refused), 1, log)
                self.assertIn(f"orvik: refused: orvik.{section}.{option}={value} validates as ", refused[0])
                self.assertTrue(refused[0].endswith(" with false"), refused[0])
                program = "slave" if section == "slave" else "coordinator"
                self.assertIn(f"orvik: {program} settings refused: the {program} keeps the settings in force",
                              "\n".join(log))
        # procd was handed the same instances each time: it restarted nothing.
        self.assertEqual(router.settle(["slave", "coordinator"]), before)

    def test_the_coordinator_runs_only_for_a_true_word_in_any_case(self):
        router = self.router
        router.write_config(ROOT_NODE)
        router.service("start")
        router.settle(["slave", "coordinator"])
        cases = [
            # root, whether the coordinator runs
            ("OFF", False), ("TRUE", True), ("No", False), ("Yes", True), ("False", False), ("on", True),
            ("disabled", False),
        ]
        for value, runs in cases:
            with self.subTest(root=value):
                log = self.reload({**ROOT_NODE, ("coordinator", "root"): value})
                self.assertEqual([line for line in log if "refused" in line], [])
                names = ["slave", "coordinator"] if runs else ["slave"]
                router.settle(names)
                self.assertEqual(router.read(COORDINATOR_CONF), coordinator_conf() if runs else None)

    def test_without_settings_in_force_a_refused_program_is_not_started(self):
        router = self.router
        cases = [
            ({("slave", "role"): "0x1"}, ["coordinator"], "slave"),
            ({("coordinator", "training_start_hour"): "08"}, ["slave"], "coordinator"),
        ]
        for options, running, refused in cases:
            with self.subTest(refused=refused):
                router.run("rm -rf /var/etc/orvik")
                router.write_config({**ROOT_NODE, **options})
                mark = router.log_mark()
                router.service("start")
                router.settle(running)
                self.assertIn(f"orvik: {refused} settings refused and none in force: the {refused} is not started",
                              "\n".join(router.log_since(mark)))
                self.assertIsNone(router.read(SLAVE_CONF if refused == "slave" else COORDINATOR_CONF))
                router.service("stop")

    def test_a_good_root_of_0_stops_the_coordinator_even_beside_a_bad_value(self):
        router = self.router
        router.write_config(ROOT_NODE)
        router.service("start")
        router.settle(["slave", "coordinator"])
        log = self.reload({**ROOT_NODE, ("coordinator", "root"): "0", ("coordinator", "broadcast_port"): "x"})
        router.settle(["slave"])
        self.assertIsNone(router.read(COORDINATOR_CONF))
        self.assertEqual([line.split("orvik: refused: ")[1] for line in log if "orvik: refused: " in line],
                         [f"orvik.coordinator.broadcast_port=x validates as "
                          f"{userland.init_rules()['coordinator']['broadcast_port'][0]} with false"])


if __name__ == "__main__":
    unittest.main()
