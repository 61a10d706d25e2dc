#!/usr/bin/env python3
"""The LuCI app's views as a browser renders them.

Each scenario opens Status > Orvik or Services > Orvik in headless Chromium on
the project's stand-in of LuCI's client API (tests/luci/standin), with a
stand-in router behind it (tests/luci/fake_router.js: the answers of
`ubus call orvik status`, the orvik UCI config, LuCI's apply). Virtual time
lets the poller run for minutes in a moment. The rendered DOM is checked
against values written down for each fixture; the requests the page made are
read back from the page. Screenshots go to the build's logs.

    test_luci_views.py --logs DIR
Exit 77 (skipped) when no Chromium is installed.
"""

import argparse
import copy
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from browser_page import Tree, chromium_command, find_chromium  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
APP_RESOURCES = os.path.join(SOURCE, "openwrt", "luci-app-orvik", "htdocs", "luci-static", "resources")
STANDIN = os.path.join(HERE, "standin", "luci-static")
FIXTURES = os.path.join(SOURCE, "tests", "tools", "fixtures")
LOGS = None

UCI_ORVIK = {
    "coordinator": {".name": "coordinator", ".type": "coordinator", ".anonymous": False, "root": "1",
                    "broadcast_address": "192.168.1.255", "broadcast_port": "12101",
                    "training_start_hour": "3", "training_frequency_minutes": "0",
                    "training_confirm_windows": "0"},
    "slave": {".name": "slave", ".type": "slave", ".anonymous": False, "role": "0", "orvik_lan_ifname": "br-lan"},
}


class Browser:
    """A throw-away site (stand-in, the app's files, the fake router) and
    headless Chromium in a network namespace of its own."""

    def __init__(self, chromium):
        self.chromium = chromium
        self.work = tempfile.mkdtemp(prefix="orvik-luci-test-")
        resources = os.path.join(self.work, "resources")
        shutil.copytree(os.path.join(STANDIN, "resources"), resources)
        shutil.copytree(APP_RESOURCES, resources, dirs_exist_ok=True)
        shutil.copytree(STANDIN, os.path.join(self.work, "standin", "luci-static"),
                        ignore=shutil.ignore_patterns("resources"))
        shutil.copy(os.path.join(HERE, "fake_router.js"), self.work)
        with open(os.path.join(HERE, "page.html")) as f:
            self.template = f.read()
        self.pages = 0

    def close(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def command(self, *args):
        profile = os.path.join(self.work, "profile-%d" % self.pages)
        return chromium_command(self.chromium, profile, "--allow-file-access-from-files", *args)

    def write_page(self, scenario):
        self.pages += 1
        scenario = dict(scenario, base_url="resources")
        text = json.dumps(scenario).replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
        name = "page-%d.html" % self.pages
        with open(os.path.join(self.work, name), "w") as f:
            f.write(self.template.replace("@SCENARIO@", text))
        return name

    def open_frames(self, scenarios, seconds):
        """Runs every scenario (name -> scenario with "snapshots": [seconds,
        ...]) in a frame of one page, for one browser start; returns
        {(name, moment): DOM tree}."""
        frames = ['<iframe src="%s" width="1200" height="900"></iframe>' % self.write_page(dict(s, frame=name))
                  for name, s in scenarios.items()]
        with open(os.path.join(HERE, "frames.html")) as f:
            page = os.path.join(self.work, "frames.html")
            with open(page, "w") as out:
                out.write(f.read().replace("@FRAMES@", "\n".join(frames)))
        dom = subprocess.run(self.command("--virtual-time-budget=%d" % (seconds * 1000), "--dump-dom",
                                          "file://" + page), capture_output=True, text=True, timeout=180)
        if "</html>" not in dom.stdout:
            raise AssertionError("no page from Chromium: " + dom.stderr[-2000:])
        return {(pre.attrs["data-frame"], int(pre.attrs["data-at"])): Tree(pre.text()).root
                for pre in Tree(dom.stdout).root.all("pre", cls="snapshot")}

    def open(self, scenario, seconds, screenshot=None, window="1280,1800"):
        """Renders the scenario's view, lets `seconds` of virtual time pass,
        returns the DOM as a tree; optionally also a screenshot."""
        page = os.path.join(self.work, self.write_page(scenario))
        options = ["--virtual-time-budget=%d" % (seconds * 1000), "--dump-dom"]
        if screenshot:
            # One browser run gives both the DOM and the picture.
            path = os.path.join(LOGS, screenshot)
            if os.path.exists(path):
                os.unlink(path)
            options += ["--screenshot=" + path, "--window-size=" + window, "--hide-scrollbars"]
        dom = subprocess.run(self.command(*options, "file://" + page), capture_output=True, text=True, timeout=180)
        if "</html>" not in dom.stdout:
            raise AssertionError("no page from Chromium: " + dom.stderr[-2000:])
        return Tree(dom.stdout).root


def fixture(name):
    with open(os.path.join(FIXTURES, name)) as f:
        return json.load(f)


def calls(tree):
    out = tree.find("pre", id="standin-calls")
    return json.loads(out.text()) if out is not None else None


class ViewTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.browser = Browser(find_chromium())
        # Runs also when a subclass's setUpClass fails after this.
        cls.addClassCleanup(cls.browser.close)

    def view_error(self, tree):
        error = tree.find("div", data_error="view")
        return error.text() if error is not None else None


# Two-way sums (Mbit/s) as the heatmap cells of the trained fixture must
# show them, by table index, and the index of the chosen cell.
PAIR_A = "02:0a:00:00:01:22-02:0a:00:00:02:22"
PAIR_B = "02:0a:00:00:02:22-02:0a:00:00:03:22"
TRAINED_CELLS = {
    PAIR_A: (["3143.0", "1297.0", "1297.0", "2229.6", "1907.5", "254.3", "260.7", "945.3",
              "1896.9", "260.7", "258.5", "953.8", "2882.4", "946.0", "936.8", "2161.8"], 0),
    PAIR_B: (["0.0", "0.0", "671.9", "587.1", "0.0", "0.0", "678.3", "593.5",
              "667.8", "659.2", "2117.3", "1610.7", "595.6", "588.6", "1692.9", "1297.0"], 10),
}
# The mid-training fixture: pair A's sweep has measured entries 0..6, the
# stage has trained one of its two pairs; written at this local time.
TRAINING_PAIR = PAIR_A
TRAINING_WRITTEN = "2026-12-17T05:58:17+0005"


def heat_cells(tree, pair):
    table = tree.find("table", cls="orvik-heat", data_pair=pair)
    if table is None:
        return None
    return {int(td.attrs["data-index"]): td for td in table.all("td", cls="orvik-cell")}


def notice(tree):
    """(kind, text) of the status page's notice, or None."""
    node = tree.find("div", cls="orvik-notice")
    return (node.attrs.get("data-notice"), " ".join(node.text().split())) if node is not None else None


HOSTILE_MARK = "<img src=x onerror=\"document.body.setAttribute('data-pwned','error')\">"


def training_documents():
    """The mid-training fixture and the same training one measurement on."""
    running = fixture("training-filling.json")
    further = copy.deepcopy(running)
    further["training"]["steps_done"] = 8
    further["written"]["uptime_ms"] += 7000
    further["training"]["table"][7] = [480000, 30000, 480, 470000, 30100, 481]
    return [{"data": running}, {"data": further}]


class StatusView(ViewTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Scenarios that need no screenshot share one browser start.
        training = training_documents()
        cls.frames = cls.browser.open_frames({
            "training": {"view": "orvik/status", "status": training, "snapshots": [130]},
            "training-writing": {"view": "orvik/status", "status": training, "advance_written": True,
                                 "snapshots": [130]},
            "stopped": {"view": "orvik/status", "snapshots": [8],
                        "status": [{"data": fixture("trained.json")}, {"data": {"error": "no state file"}}]},
            "denied": {"view": "orvik/status", "status": [{"code": 6}], "snapshots": [8]},
            "format1": {"view": "orvik/status", "snapshots": [8],
                        "status": [{"data": dict(fixture("trained.json"), format_version=1)}]},
            "empty": {"view": "orvik/status", "status": [{"data": fixture("empty.json")}], "snapshots": [8]},
            "hostile": {"view": "orvik/status", "status": [{"data": fixture("hostile.json")}], "snapshots": [3]},
            "hostile-error": {"view": "orvik/status", "status": [{"data": {"error": HOSTILE_MARK}}], "snapshots": [3]},
        }, 132)

    def frame(self, name, at):
        tree = self.frames.get((name, at))
        self.assertIsNotNone(tree, "no page of scenario %s at %d s" % (name, at))
        self.assertIsNone(self.view_error(tree))
        return tree

    def test_trained_mesh_shows_every_sum_and_the_chosen_and_omni_cells(self):
        tree = self.browser.open({"view": "orvik/status", "status": [{"data": fixture("trained.json")}],
                                  "advance_written": True}, 8, screenshot="luci-orvik-status.png")
        self.assertIsNone(self.view_error(tree))
        self.assertIsNone(notice(tree))
        for pair, (sums, chosen) in TRAINED_CELLS.items():
            cells = heat_cells(tree, pair)
            self.assertIsNotNone(cells, pair)
            self.assertEqual(sorted(cells), list(range(16)), pair)
            self.assertEqual([" ".join(cells[i].find("div", cls="orvik-sum").text().split()) for i in range(16)],
                             sums, pair)
            self.assertEqual([i for i in range(16) if "orvik-chosen" in cells[i].classes()], [chosen], pair)
            self.assertEqual([i for i in range(16) if "orvik-omni" in cells[i].classes()], [15], pair)
        self.assertIsNone(tree.find("progress"))

    def test_poller_follows_a_running_training(self):
        # One poll after the page opened, the sweep has eight measurements done.
        tree = self.browser.open({"view": "orvik/status", "status": training_documents()}, 12,
                                 screenshot="luci-orvik-training.png")
        self.assertIsNone(self.view_error(tree))
        pair = tree.find("progress", cls="orvik-pair-progress")
        self.assertEqual((pair.attrs.get("value"), pair.attrs.get("max")), ("8", "16"))
        stage = tree.find("progress", cls="orvik-stage-progress")
        self.assertEqual((stage.attrs.get("value"), stage.attrs.get("max")), ("1", "2"))
        cells = heat_cells(tree, TRAINING_PAIR)
        self.assertEqual([i for i in range(16) if "orvik-pending" in cells[i].classes()], list(range(8, 16)))
        self.assertEqual([cells[i].find("div", cls="orvik-sum").text().strip() for i in range(8)],
                         ["3140.3", "1297.0", "1297.0", "2230.5", "1909.6", "252.6", "262.8", "950.0"])
        self.assertIsNone(notice(tree))

    def test_a_document_that_stands_still_is_reported_stale(self):
        tree = self.frame("training", 130)
        kind, text = notice(tree)
        self.assertEqual(kind, "stale")
        self.assertIn("not changed for over two minutes", text)
        self.assertIn(TRAINING_WRITTEN, text)
        # The last state stays on the page below the notice.
        self.assertEqual(tree.find("progress", cls="orvik-pair-progress").attrs.get("value"), "8")
        # A coordinator that keeps writing is never stale.
        self.assertIsNone(notice(self.frame("training-writing", 130)))

    def test_says_plainly_when_there_is_no_state_to_show(self):
        cases = [
            # (scenario, notice kind, words it must hold)
            ("stopped", "not_running", ["not running on this node", "no state file"]),
            ("denied", "unavailable", ["not available on this router"]),
            ("format1", "unknown_format", ["format version 1"]),
        ]
        for name, kind, words in cases:
            with self.subTest(scenario=name):
                tree = self.frame(name, 8)
                self.assertEqual(notice(tree)[0], kind)
                for word in words:
                    self.assertIn(word, notice(tree)[1])
                self.assertIsNone(tree.find("div", cls="orvik-view"))
                self.assertIsNone(tree.find("td", cls="orvik-cell"))

    def test_an_empty_mesh_is_drawn_without_a_notice(self):
        tree = self.frame("empty", 8)
        self.assertIsNone(notice(tree))
        self.assertIsNotNone(tree.find("div", cls="orvik-view"))
        self.assertEqual(tree.all("table", cls="orvik-heat"), [])

    def test_markup_in_the_document_stays_text(self):
        hostile = fixture("hostile.json")
        for name, shown in (("hostile", hostile["trained_pairs"][0]["key"]), ("hostile-error", HOSTILE_MARK)):
            with self.subTest(scenario=name):
                tree = self.frame(name, 3)
                view = tree.find(id="view")
                self.assertEqual([n.tag for n in view.walk() if n.tag in ("img", "script", "iframe")], [])
                self.assertNotIn("data-pwned", tree.find("body").attrs)
                self.assertIn(shown, view.text())
        self.assertEqual(len(heat_cells(self.frame("hostile", 3), hostile["trained_pairs"][0]["key"])), 16)
        self.assertIn(HOSTILE_MARK, notice(self.frame("hostile-error", 3))[1])


ORVIK_FIELDS = "cbid.orvik.coordinator.%s"
SLAVE_FIELDS = "cbid.orvik.slave.%s"

# (field, value, accepted): the datatypes the init script validates.
VALIDATION_CASES = [
    (ORVIK_FIELDS % "broadcast_address", "10.1.255.255", True),
    (ORVIK_FIELDS % "broadcast_address", "192.168.1.300", False),
    (ORVIK_FIELDS % "broadcast_address", "10.0.0.0/8", False),
    (ORVIK_FIELDS % "broadcast_address", "lan", False),
    (ORVIK_FIELDS % "broadcast_port", "65535", True),
    (ORVIK_FIELDS % "broadcast_port", "65536", False),
    (ORVIK_FIELDS % "broadcast_port", "-1", False),
    (ORVIK_FIELDS % "broadcast_port", "12101x", False),
    (ORVIK_FIELDS % "broadcast_port", "0", False),
    (ORVIK_FIELDS % "training_start_hour", "23", True),
    (ORVIK_FIELDS % "training_start_hour", "24", False),
    (ORVIK_FIELDS % "training_start_hour", "-1", False),
    (ORVIK_FIELDS % "training_start_hour", "3.5", False),
    (ORVIK_FIELDS % "broadcast_port", "12101.5", False),
    (ORVIK_FIELDS % "training_frequency_minutes", "1380", True),
    (ORVIK_FIELDS % "training_frequency_minutes", "0", True),
    (ORVIK_FIELDS % "training_frequency_minutes", "5", True),
    (ORVIK_FIELDS % "training_frequency_minutes", "3", False),
    (ORVIK_FIELDS % "training_frequency_minutes", "1381", False),
    (ORVIK_FIELDS % "training_frequency_minutes", "-5", False),
    (ORVIK_FIELDS % "training_frequency_minutes", "1.5", False),
    (ORVIK_FIELDS % "training_frequency_minutes", "", False),
    (ORVIK_FIELDS % "training_confirm_windows", "16", True),
    (ORVIK_FIELDS % "training_confirm_windows", "17", False),
    (SLAVE_FIELDS % "orvik_lan_ifname", "br-lan.10_x", True),
    (SLAVE_FIELDS % "orvik_lan_ifname", "abcdefghijklmno", True),
    (SLAVE_FIELDS % "orvik_lan_ifname", "abcdefghijklmnop", False),
    (SLAVE_FIELDS % "orvik_lan_ifname", "br lan", False),
    (SLAVE_FIELDS % "orvik_lan_ifname", "br/lan", False),
    (SLAVE_FIELDS % "orvik_lan_ifname", "br-län", False),
    (SLAVE_FIELDS % "orvik_lan_ifname", "-x", False),
    (SLAVE_FIELDS % "orvik_lan_ifname", "br-lan-", False),
]


class FormAndServiceAgree(unittest.TestCase):
    """Every value the form accepts the init script accepts too, and the
    other way round: saving in LuCI must never end in a refusal in the log."""

    def test_each_form_case_meets_the_init_scripts_rule(self):
        sys.path.insert(0, os.path.join(SOURCE, "tests", "openwrt", "standins"))
        import openwrt_standin  # procd's datatypes as its validator reads them
        with open(os.path.join(SOURCE, "openwrt", "orvik", "files", "orvik.init")) as f:
            rules = dict(line.split(":")[:2] for line in
                         re.findall(r"^(\w+:[^\s']+:[^\s']*)'?$", f.read(), re.M))
        for cbid, value, accepted in VALIDATION_CASES:
            option = cbid.rsplit(".", 1)[1]
            if value == "":
                continue  # an empty UCI option is the default, never validated
            with self.subTest(option=option, value=value):
                self.assertEqual(openwrt_standin.dt_check(rules[option], value), accepted)


class SettingsView(ViewTest):
    def field(self, tree, cbid):
        return tree.find(id="widget." + cbid)

    def test_form_shows_the_config(self):
        tree = self.browser.open({"view": "orvik/settings", "uci": {"orvik": UCI_ORVIK}}, 3,
                                 screenshot="luci-orvik-settings.png", window="1280,820")
        self.assertIsNone(self.view_error(tree))
        values = {name: self.field(tree, ORVIK_FIELDS % name).attrs.get("value")
                  for name in ("broadcast_address", "broadcast_port", "training_start_hour",
                               "training_frequency_minutes", "training_confirm_windows")}
        self.assertEqual(values, {"broadcast_address": "192.168.1.255", "broadcast_port": "12101",
                                  "training_start_hour": "3", "training_frequency_minutes": "0",
                                  "training_confirm_windows": "0"})
        self.assertEqual(self.field(tree, SLAVE_FIELDS % "orvik_lan_ifname").attrs.get("value"), "br-lan")
        role = self.field(tree, SLAVE_FIELDS % "role")
        self.assertEqual([(o.attrs["value"], "selected" in o.attrs) for o in role.all("option")],
                         [("0", True), ("1", False)])
        root = tree.find(id=ORVIK_FIELDS % "root").find("input")
        self.assertIn("checked", root.attrs)
        self.assertEqual([b.text() for b in tree.find("div", cls="cbi-page-actions").all("button")],
                         ["Save & Apply", "Save", "Reset"])

    def test_invalid_input_is_marked_and_never_saved(self):
        actions = []
        for cbid, value, _ in VALIDATION_CASES:
            actions += [{"set": cbid, "value": value}, {"check": cbid}]
        # The last case stays in the form: saving must fail.
        actions += [{"press": "save"}, {"wait": 500}]
        tree = self.browser.open({"view": "orvik/settings", "uci": {"orvik": UCI_ORVIK}, "actions": actions}, 5,
                                 screenshot="luci-orvik-settings-invalid.png", window="1280,820")
        self.assertIsNone(self.view_error(tree))
        requests = calls(tree)
        checks = [(c["check"], c["value"], not c["invalid"]) for c in requests if "check" in c]
        self.assertEqual(checks, VALIDATION_CASES)
        for c in requests:
            if "check" in c and c["invalid"]:
                self.assertTrue(c["error"], c)
        self.assertEqual([c for c in requests if c.get("ubus") in ("uci.set", "uci.delete") or "url" in c], [])
        dialog = tree.find("div", cls="modal")
        self.assertIn("Save error", dialog.text())
        # Several fields hold an invalid value; LuCI names the first.
        self.assertIn('Option "Broadcast address" contains an invalid input value. Expecting: valid IPv4 address',
                      dialog.text())

    def test_save_and_apply_writes_the_changes_and_applies_them(self):
        actions = [{"set": ORVIK_FIELDS % "broadcast_address", "value": "10.1.255.255"},
                   {"set": ORVIK_FIELDS % "training_frequency_minutes", "value": "60"},
                   {"set": SLAVE_FIELDS % "role", "value": "1"},
                   {"toggle": ORVIK_FIELDS % "root"},
                   {"press": "apply"}, {"wait": 2000}]
        tree = self.browser.open({"view": "orvik/settings", "uci": {"orvik": UCI_ORVIK}, "actions": actions}, 6)
        self.assertIsNone(self.view_error(tree))
        requests = [c for c in calls(tree) if c.get("ubus") != "uci.get"]
        sets = {c["params"]["section"]: c["params"]["values"] for c in requests if c.get("ubus") == "uci.set"}
        self.assertEqual(sets, {"coordinator": {"root": "0", "broadcast_address": "10.1.255.255",
                                                "training_frequency_minutes": "60"},
                                "slave": {"role": "1"}})
        self.assertEqual([c["url"] for c in requests if "url" in c], ["admin/uci/apply_rollback", "admin/uci/confirm"])
        self.assertIn("Configuration changes applied.", tree.find(id="maincontent").text())
        # The form is drawn again from what the router holds now.
        self.assertEqual(self.field(tree, ORVIK_FIELDS % "broadcast_address").attrs.get("value"), "10.1.255.255")


def main():
    global LOGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--logs", required=True)
    args, rest = parser.parse_known_args()
    LOGS = os.path.abspath(args.logs)
    os.makedirs(LOGS, exist_ok=True)
    if find_chromium() is None:
        print("no Chromium: skipped")
        return 77
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
