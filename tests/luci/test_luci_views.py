#!/usr/bin/env python3
"""The LuCI app's views as a browser renders them on LuCI's own code.

Each scenario is a router (router.py): uhttpd's ubus endpoint, rpcd's
sessions, ACLs, uci and the orvik plugin, and LuCI's dispatcher, serving
LuCI's client framework (third_party/luci) with the app's files over it.
Headless Chromium logs in and opens Status > Orvik or Services > Orvik; a
driver script takes the scenario's steps on the page. The page as the
browser rendered it and what reached the router are checked. The plugin
answers with the state documents the coordinator wrote at this build
(tests/tools/fixtures/README.md). Virtual time lets the poller run for
minutes in a moment; the browser and the routers share a network namespace
of their own. Screenshots go to the build's logs.

    test_luci_views.py --logs DIR --fixtures DIR
Exit 77 (skipped) when no Chromium is installed.
"""

import argparse
import concurrent.futures
import copy
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "tools"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "tools", "fixtures"))
from browser_page import Tree, chromium_command, find_chromium, private_network  # noqa: E402
from line import PAIR_A, PAIR_B, cell_text  # noqa: E402  (what the fixtures' fake nodes reported)
import router  # noqa: E402

LOGS = None
FIXTURES = None
APP_ACL = os.path.join(SOURCE, "openwrt", "luci-app-orvik", "root", "usr", "share", "rpcd", "acl.d",
                       "luci-app-orvik.json")
INIT_SCRIPT = os.path.join(SOURCE, "openwrt", "orvik", "files", "orvik.init")

STATUS_PAGE = "admin/status/orvik"
SETTINGS_PAGE = "admin/services/orvik"

# Logins as /etc/config/rpcd would hold them, by the ACL groups they grant:
# what the app's own groups need beside LuCI's base group, and no more.
STATUS_USER = {"username": "viewer", "password": "v", "read": ["unauthenticated", "luci-base", "luci-app-orvik"],
               "write": []}
SETTINGS_USER = {"username": "operator", "password": "o", "read": ["unauthenticated"],
                 "write": ["luci-base", "luci-app-orvik-settings"]}

# /etc/config/orvik of the settings scenarios.
UCI_ORVIK = """
config coordinator 'coordinator'
	option root '1'
	option broadcast_address '192.168.1.255'
	option broadcast_port '12101'
	option training_start_hour '3'
	option training_frequency_minutes '0'
	option training_confirm_windows '0'

config slave 'slave'
	option role '0'
	option orvik_lan_ifname 'br-lan'
"""


# The same file as an older package left it, before training_confirm_windows.
UCI_UPGRADED = UCI_ORVIK.replace("\toption training_confirm_windows '0'\n", "")


def fixture(name):
    with open(os.path.join(FIXTURES, name)) as f:
        return json.load(f)


def words(text):
    return " ".join(text.split())


def status(*documents, live=False):
    """The plugin's answers in turn: a document, {"ubus": CODE} or {"drop": True}."""
    return {"replies": [d if ("ubus" in d or "drop" in d) else {"data": d} for d in documents], "live": live}


class Browser:
    """Routers on this namespace's loopback and headless Chromium opening
    their pages, each router under a host name of its own (its cookies are
    its own) within one site."""

    def __init__(self, chromium):
        self.chromium = chromium
        self.work = tempfile.mkdtemp(prefix="orvik-luci-test-")
        self.routers = []

    def close(self):
        for r in self.routers:
            r.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def router(self, scenario):
        r = router.Router(scenario)
        self.routers.append(r)
        return r

    @staticmethod
    def url(r, path):
        return "http://r%d.orvik.test:%d%s" % (r.port, r.port, path)

    def run(self, url, seconds, *options):
        profile = tempfile.mkdtemp(prefix="profile-", dir=self.work)
        command = chromium_command(self.chromium, profile, "--host-resolver-rules=MAP *.orvik.test 127.0.0.1",
                                   "--virtual-time-budget=%d" % (seconds * 1000), "--dump-dom", *options, url,
                                   own_network=False)
        dom = subprocess.run(command, capture_output=True, text=True, timeout=300)
        if "</html>" not in dom.stdout:
            raise AssertionError("no page from Chromium: " + dom.stderr[-2000:])
        return dom.stdout

    def open(self, r, page, seconds, screenshot=None, window="1280,1800"):
        """The page after `seconds` of virtual time, as a tree; optionally a screenshot too."""
        options = []
        if screenshot:
            path = os.path.join(LOGS, screenshot)
            if os.path.exists(path):
                os.unlink(path)
            options = ["--screenshot=" + path, "--window-size=" + window, "--hide-scrollbars"]
        return Tree(self.run(self.url(r, r.login_path(page)), seconds, *options)).root

    def open_frames(self, frames, seconds):
        """Every (router, page) of `frames` (name -> ...) in a frame of one
        page, for one browser start: {(name, moment): DOM tree}."""
        with open(os.path.join(HERE, "frames.html")) as f:
            page = f.read().replace("@FRAMES@", "\n".join(
                '<iframe src="%s" width="1200" height="900"></iframe>' % self.url(r, r.login_path(path))
                for r, path in frames.values()))
        hub = self.router({"status": None, "frames_page": page})
        dom = self.run(self.url(hub, "/test/frames"), seconds)
        return {(pre.attrs["data-frame"], pre.attrs["data-at"]): Tree(pre.text()).root
                for pre in Tree(dom).root.all("pre", cls="snapshot")}


def driver(frame=None, snapshots=(), steps=()):
    return {"frame": frame, "snapshots": list(snapshots), "steps": list(steps)}


def notes(tree):
    out = tree.find("pre", id="orvik-test-notes")
    return json.loads(out.text()) if out is not None else None


def view_error(tree):
    """What LuCI reported when the view failed (L.error: a "danger"
    notification, or the page replaced by the error), or None."""
    errors = [n for n in tree.all(cls="alert-message") if {"danger", "error"} & set(n.classes())]
    return " / ".join(words(n.text()) for n in errors) or None


def notice(tree):
    """(kind, text) of the status page's notice, or None."""
    node = tree.find("div", cls="orvik-notice")
    return (node.attrs.get("data-notice"), words(node.text())) if node is not None else None


def heat_cells(tree, pair):
    table = tree.find("table", cls="orvik-heat", data_pair=pair)
    if table is None:
        return None
    return {int(td.attrs["data-index"]): td for td in table.all("td", cls="orvik-cell")}


def cell_texts(tree, pair):
    return {i: words(td.find("div", cls="orvik-sum").text()) for i, td in heat_cells(tree, pair).items()}


def modal(tree):
    node = tree.find("div", cls="modal")
    return words(node.text()) if node is not None else ""


def status_replies(r):
    """What the router answered each `orvik status` call: 0, a ubus code, or a JSON-RPC error."""
    return [c.get("error", c.get("status")) for c in r.ubus_calls("orvik", "status")]


HOSTILE_MARK = "<img src=x onerror=\"document.body.setAttribute('data-pwned','error')\">"

# Every state document the coordinator wrote for the tests, and what its
# page must show: the heatmaps drawn, then a check of its own.
DRAWN = {
    "trained.json": ([PAIR_A, PAIR_B], lambda t: cell_texts(t, PAIR_A)[0] == cell_text(PAIR_A, 0)),
    "training.json": ([PAIR_A, PAIR_B],
                      lambda t: t.find("progress", cls="orvik-pair-progress").attrs.get("value") == "7"),
    "training-next.json": ([PAIR_A, PAIR_B],
                           lambda t: t.find("progress", cls="orvik-pair-progress").attrs.get("value") == "8"),
    "confirmed.json": ([PAIR_A, PAIR_B], lambda t: t.find("table", cls="orvik-windows", data_pair=PAIR_A) is not None),
    "confirming.json": ([PAIR_A, PAIR_B],
                        lambda t: t.find("progress", cls="orvik-pair-progress").attrs.get("max") == "20"),
    "failures.json": ([PAIR_A, PAIR_B], lambda t: len(t.find("table", cls="orvik-failures").all("tr")) == 6),
    "empty.json": ([], lambda t: "No node has answered discovery yet." in t.find("div", cls="orvik-view").text()),
    "hostile.json": (None, lambda t: t.find("body").attrs.get("data-pwned") is None),
}


def without_status_grant(acl):
    """The app's ACL as a router holding another acl.d file has it: the page's
    group without the `orvik status` call."""
    acl = copy.deepcopy(acl)
    acl["luci-app-orvik"]["read"] = {"ubus": {"luci": ["getFeatures"]}}
    return acl


ORVIK_FIELD = "cbid.orvik.coordinator.%s"
SLAVE_FIELD = "cbid.orvik.slave.%s"

# (field, value, accepted): what the form must accept, by the datatypes the
# service validates.
VALIDATION_CASES = [
    (ORVIK_FIELD % "broadcast_address", "10.1.255.255", True),
    (ORVIK_FIELD % "broadcast_address", "192.168.1.300", False),
    (ORVIK_FIELD % "broadcast_address", "10.0.0.0/8", False),
    (ORVIK_FIELD % "broadcast_address", "lan", False),
    (ORVIK_FIELD % "broadcast_port", "65535", True),
    (ORVIK_FIELD % "broadcast_port", "65536", False),
    (ORVIK_FIELD % "broadcast_port", "-1", False),
    (ORVIK_FIELD % "broadcast_port", "12101x", False),
    (ORVIK_FIELD % "broadcast_port", "0", False),
    (ORVIK_FIELD % "broadcast_port", "12101.5", False),
    (ORVIK_FIELD % "training_start_hour", "23", True),
    (ORVIK_FIELD % "training_start_hour", "24", False),
    (ORVIK_FIELD % "training_start_hour", "-1", False),
    (ORVIK_FIELD % "training_start_hour", "3.5", False),
    (ORVIK_FIELD % "training_start_hour", "0x17", False),
    (ORVIK_FIELD % "training_frequency_minutes", "1380", True),
    (ORVIK_FIELD % "training_frequency_minutes", "0", True),
    (ORVIK_FIELD % "training_frequency_minutes", "5", True),
    (ORVIK_FIELD % "training_frequency_minutes", "3", False),
    (ORVIK_FIELD % "training_frequency_minutes", "1381", False),
    (ORVIK_FIELD % "training_frequency_minutes", "-5", False),
    (ORVIK_FIELD % "training_frequency_minutes", "1.5", False),
    (ORVIK_FIELD % "training_frequency_minutes", "0x3c", False),
    (ORVIK_FIELD % "training_frequency_minutes", "", False),
    (ORVIK_FIELD % "training_confirm_windows", "16", True),
    (ORVIK_FIELD % "training_confirm_windows", "17", False),
    (SLAVE_FIELD % "orvik_lan_ifname", "br-lan.10_x", True),
    (SLAVE_FIELD % "orvik_lan_ifname", "abcdefghijklmno", True),
    (SLAVE_FIELD % "orvik_lan_ifname", "abcdefghijklmnop", False),
    (SLAVE_FIELD % "orvik_lan_ifname", "br lan", False),
    (SLAVE_FIELD % "orvik_lan_ifname", "br/lan", False),
    (SLAVE_FIELD % "orvik_lan_ifname", "br-län", False),
    (SLAVE_FIELD % "orvik_lan_ifname", "-x", False),
    (SLAVE_FIELD % "orvik_lan_ifname", "br-lan-", False),
]
# Values whose verdict is for the form and the service to agree on, whatever
# it is: decimal digits with leading zeros, and an address written with them.
AGREEMENT_CASES = [
    (ORVIK_FIELD % "training_start_hour", "08"),
    (ORVIK_FIELD % "training_confirm_windows", "020"),
    (ORVIK_FIELD % "broadcast_address", "192.168.001.255"),
]


def validation_steps():
    """Every value typed and checked; the last (refused) one stays in the form."""
    steps = []
    for cbid, value in [(c, v) for c, v in AGREEMENT_CASES] + [(c, v) for c, v, _ in VALIDATION_CASES]:
        steps += [{"set": cbid, "value": value}, {"check": cbid}]
    return steps


def service_accepts(rule, value):
    """Whether the service takes `value` for an option of `rule` (the init
    script's procd datatype), as OpenWrt's validate_data decides it."""
    raise unittest.SkipTest("the real validate_data (ubox) is built by tests/openwrt, not merged yet; "
                            "the next change runs these cases through it")


def init_script_rules():
    """option -> datatype, from the init script's rules."""
    with open(INIT_SCRIPT) as f:
        return dict(line.split(":")[:2] for line in re.findall(r"^(\w+:[^\s']+:[^\s']*)'?$", f.read(), re.M))


# Save & Apply: the changes the user makes and what the router must hold after.
APPLY_CHANGES = [{"set": ORVIK_FIELD % "broadcast_address", "value": "10.1.255.255"},
                 {"set": ORVIK_FIELD % "training_frequency_minutes", "value": "60"},
                 {"set": SLAVE_FIELD % "role", "value": "1"},
                 {"toggle": ORVIK_FIELD % "root"}]
APPLIED = {"coordinator": {"root": "0", "broadcast_address": "10.1.255.255", "training_frequency_minutes": "60"},
           "slave": {"role": "1"}}

RUNS = {}  # name -> what its browser run gave
ROUTERS = {}  # scenario name -> router


def after_answers(first, labels):
    """Moments a second after the router's answers `first`, `first` + 1, ... to
    `orvik status`, one per label: the page polls every 5 s."""
    return [{"after": first + i, "wait": 1, "label": label} for i, label in enumerate(labels)]


def apply_steps(*changes):
    """Changes typed into the form, then Save & Apply, and the page LuCI loads again."""
    return list(changes) + [{"press": "apply"}, {"wait": 15000}, {"snapshot": "after"}]


def setUpModule():
    chromium = find_chromium()
    browser = Browser(chromium)
    unittest.addModuleCleanup(browser.close)
    trained, training = fixture("trained.json"), fixture("training.json")
    documents = list(DRAWN)

    def frames(page, scenarios):
        """(name -> scenario with its driver's moments and steps) -> frames."""
        out = {}
        for name, scenario in scenarios.items():
            scenario = dict(scenario)
            scenario["driver"] = driver(name, scenario.pop("snapshots", ()), scenario.pop("steps", ()))
            ROUTERS[name] = browser.router(scenario)
            out[name] = (ROUTERS[name], scenario.pop("page", page))
        return out

    def single(name, **scenario):
        ROUTERS[name] = browser.router(dict(scenario, driver=driver(steps=scenario.pop("steps", ()))))
        return ROUTERS[name]

    # Moments are counted from the view's first drawing: a frame among many
    # takes a few virtual seconds to load.
    long_frames = frames(STATUS_PAGE, {
        # A coordinator that stopped writing, and one that keeps writing: two minutes on.
        "stale": dict(status=status(training), snapshots=[130]),
        "live": dict(status=status(training, live=True), snapshots=[130]),
        # A page that follows the coordinator through every document it wrote for the tests:
        # the load and the poll at once get the first, each poll after it the next.
        "documents": dict(status=status(*[fixture(name) for name in documents[:1] + documents]),
                          snapshots=after_answers(2, documents)),
    })
    short_frames = frames(STATUS_PAGE, {
        "stopped": dict(status=status(trained, {"error": "no state file"}), snapshots=[8]),
        "format1": dict(status=status(dict(trained, format_version=1)), snapshots=[8]),
        "hostile-error": dict(status=status({"error": HOSTILE_MARK}), snapshots=[3]),
        "missing": dict(status=None, snapshots=[8]),
        "denied": dict(status=status(trained), app_acl=without_status_grant(router.read_json(APP_ACL)),
                       snapshots=[8]),
        # The third poll fails, the fourth is good.
        "poll-ubus": dict(status=status(trained, trained, {"ubus": router.NO_DATA}, trained, live=True),
                          snapshots=after_answers(3, ["failed", "recovered"])),
        "poll-dropped": dict(status=status(trained, trained, {"drop": True}, trained, live=True),
                             snapshots=after_answers(3, ["failed", "recovered"])),
        "status-user": dict(status=status(trained), user=STATUS_USER, snapshots=[8]),
        # Pages a login without the page's ACL group asks for.
        "settings-user-status": dict(status=status(trained), user=SETTINGS_USER),
        "status-user-settings": dict(status=None, user=STATUS_USER, page=SETTINGS_PAGE),
        # Services > Orvik: Save & Apply reloads the page.
        "apply": dict(status=None, uci={"orvik": UCI_ORVIK}, page=SETTINGS_PAGE, steps=apply_steps(*APPLY_CHANGES)),
        "settings-user": dict(status=None, uci={"orvik": UCI_ORVIK}, user=SETTINGS_USER, page=SETTINGS_PAGE,
                              steps=apply_steps({"set": ORVIK_FIELD % "training_start_hour", "value": "4"})),
        # A router upgraded from a package without training_confirm_windows keeps its file.
        "upgrade": dict(status=None, uci={"orvik": UCI_UPGRADED}, page=SETTINGS_PAGE,
                        steps=apply_steps({"set": ORVIK_FIELD % "broadcast_port", "value": "12102"})),
    })

    runs = {
        "long-frames": lambda: browser.open_frames(long_frames, 140),
        "short-frames": lambda: browser.open_frames(short_frames, 25),
        "trained": lambda: browser.open(single("trained", status=status(trained, live=True)), STATUS_PAGE, 8,
                                        screenshot="luci-orvik-status.png"),
        # One poll after the page opened, the sweep has one more measurement.
        "training": lambda: browser.open(
            single("training", status=status(training, training, fixture("training-next.json"))), STATUS_PAGE, 8,
            screenshot="luci-orvik-training.png"),
        "settings": lambda: browser.open(single("settings", status=None, uci={"orvik": UCI_ORVIK}), SETTINGS_PAGE, 3,
                                         screenshot="luci-orvik-settings.png", window="1280,900"),
        "invalid": lambda: browser.open(
            single("invalid", status=None, uci={"orvik": UCI_ORVIK},
                   steps=validation_steps() + [{"press": "save"}, {"wait": 500}]),
            SETTINGS_PAGE, 6, screenshot="luci-orvik-settings-invalid.png", window="1280,900"),
    }
    # Chromium mostly waits (for itself, for virtual time): a few at once.
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        futures = {name: pool.submit(run) for name, run in runs.items()}
    for name, future in futures.items():
        RUNS[name] = future.result()


def frame(name, at):
    """The page of frame `name` at moment `at`."""
    tree = next((RUNS[run][(name, str(at))] for run in ("long-frames", "short-frames")
                 if (name, str(at)) in RUNS[run]), None)
    if tree is None:
        raise AssertionError("no page of scenario %s at %s s" % (name, at))
    return tree


class StatusView(unittest.TestCase):
    def test_every_document_the_coordinator_writes_is_drawn(self):
        for name, (pairs, check) in DRAWN.items():
            with self.subTest(fixture=name):
                tree = frame("documents", name)
                self.assertIsNone(view_error(tree))
                self.assertIsNone(notice(tree))
                self.assertIsNotNone(tree.find("div", cls="orvik-view"))
                if pairs is not None:
                    self.assertEqual(sorted(t.attrs["data-pair"] for t in tree.all("table", cls="orvik-heat")),
                                     pairs)
                self.assertTrue(check(tree))

    def test_trained_mesh_shows_every_sum_and_the_chosen_and_omni_cells(self):
        tree = RUNS["trained"]
        self.assertIsNone(view_error(tree))
        self.assertIsNone(notice(tree))
        for pair, chosen in ((PAIR_A, 0), (PAIR_B, 10)):
            cells = heat_cells(tree, pair)
            self.assertEqual(sorted(cells), list(range(16)), pair)
            self.assertEqual(cell_texts(tree, pair), {i: cell_text(pair, i) for i in range(16)}, pair)
            self.assertEqual([i for i in range(16) if "orvik-chosen" in cells[i].classes()], [chosen], pair)
            self.assertEqual([i for i in range(16) if "orvik-omni" in cells[i].classes()], [15], pair)
        self.assertIsNone(tree.find("progress"))
        # LuCI's own page around the view: the theme's menu, from the router's menu and ACLs.
        self.assertIn("Orvik", [words(a.text()) for a in tree.find(id="topmenu").all("a")])

    def test_poller_follows_a_running_training(self):
        tree = RUNS["training"]
        self.assertIsNone(view_error(tree))
        pair = tree.find("progress", cls="orvik-pair-progress")
        self.assertEqual((pair.attrs.get("value"), pair.attrs.get("max")), ("8", "16"))
        stage = tree.find("progress", cls="orvik-stage-progress")
        self.assertEqual((stage.attrs.get("value"), stage.attrs.get("max")), ("1", "2"))
        cells = heat_cells(tree, PAIR_A)
        self.assertEqual([i for i in range(16) if "orvik-pending" in cells[i].classes()], list(range(8, 16)))
        self.assertEqual([cell_texts(tree, PAIR_A)[i] for i in range(8)], [cell_text(PAIR_A, i) for i in range(8)])
        self.assertIsNone(notice(tree))
        # The page was drawn once and followed the polls: load, then polls.
        self.assertGreaterEqual(len(status_replies(ROUTERS["training"])), 3)
        self.assertEqual(notes(tree)["loads"], 1)

    def test_a_document_that_stands_still_is_reported_stale(self):
        tree = frame("stale", 130)
        kind, text = notice(tree)
        self.assertEqual(kind, "stale")
        self.assertIn("not changed for over two minutes", text)
        self.assertIn(fixture("training.json")["written"]["local"], text)
        # The last state stays on the page below the notice.
        self.assertEqual(tree.find("progress", cls="orvik-pair-progress").attrs.get("value"), "7")
        # A coordinator that keeps writing is never stale.
        self.assertIsNone(notice(frame("live", 130)))
        self.assertGreater(len(status_replies(ROUTERS["live"])), 10)

    def test_says_plainly_when_the_coordinator_is_not_there(self):
        cases = [
            # (scenario, notice kind, words it must hold)
            ("stopped", "not_running", ["not running on this node", "no state file"]),
            ("format1", "unknown_format", ["format version 1"]),
        ]
        for name, kind, expected in cases:
            with self.subTest(scenario=name):
                tree = frame(name, 8)
                self.assertEqual(notice(tree)[0], kind)
                for word in expected:
                    self.assertIn(word, notice(tree)[1])
                self.assertIsNone(tree.find("div", cls="orvik-view"))
                self.assertIsNone(tree.find("td", cls="orvik-cell"))

    def test_no_plugin_and_no_grant_draw_nothing(self):
        # The router answers as uhttpd does; the page draws no state from it.
        cases = [("missing", -32000), ("denied", -32002)]
        for name, code in cases:
            with self.subTest(scenario=name):
                replies = status_replies(ROUTERS[name])
                self.assertGreaterEqual(len(replies), 2)
                self.assertEqual(set(replies), {code})
                tree = frame(name, 8)
                self.assertIsNone(view_error(tree))
                self.assertIsNone(tree.find("div", cls="orvik-view"))
                self.assertIsNotNone(notice(tree))
                # LuCI took the refusal for what it is, not for an expired login.
                self.assertNotIn("Session expired", modal(tree))

    @unittest.expectedFailure  # issue 30: the page calls both "The router did not answer the status request."
    def test_no_plugin_and_no_grant_say_the_status_is_not_available(self):
        for name in ("missing", "denied"):
            with self.subTest(scenario=name):
                kind, text = notice(frame(name, 8))
                self.assertEqual(kind, "unavailable")
                self.assertIn("not available on this router", text)

    def test_a_good_poll_after_a_failed_one_draws_again(self):
        for name in ("poll-ubus", "poll-dropped"):
            with self.subTest(scenario=name):
                self.assertEqual(len([c for c in ROUTERS[name].requests if c[2] is None]),
                                 1 if name == "poll-dropped" else 0)
                tree = frame(name, "recovered")
                self.assertIsNone(notice(tree))
                self.assertEqual(len(tree.all("table", cls="orvik-heat")), 2)
        self.assertIn(router.NO_DATA, status_replies(ROUTERS["poll-ubus"]))

    @unittest.expectedFailure  # issue 30: a single failed poll blanks the page until the next good one
    def test_one_failed_poll_keeps_the_drawing(self):
        for name in ("poll-ubus", "poll-dropped"):
            with self.subTest(scenario=name):
                tree = frame(name, "failed")
                self.assertEqual(len(tree.all("table", cls="orvik-heat")), 2)

    def test_markup_in_the_document_stays_text(self):
        hostile = fixture("hostile.json")
        for name, at, shown in (("documents", "hostile.json", hostile["trained_pairs"][0]["key"]),
                                ("hostile-error", 3, HOSTILE_MARK)):
            with self.subTest(scenario=name):
                tree = frame(name, at)
                view = tree.find(id="view")
                self.assertEqual([n.tag for n in view.walk() if n.tag in ("img", "script", "iframe")], [])
                self.assertNotIn("data-pwned", tree.find("body").attrs)
                self.assertIn(shown, view.text())
        self.assertEqual(len(heat_cells(frame("documents", "hostile.json"), hostile["trained_pairs"][0]["key"])), 16)
        self.assertIn(HOSTILE_MARK, notice(frame("hostile-error", 3))[1])


class Access(unittest.TestCase):
    """The app's ACL groups on LuCI's and rpcd's rules: each page needs its
    own group (with LuCI's base group) and nothing else."""

    def test_each_page_opens_with_its_own_group_only(self):
        tree = frame("status-user", 8)
        self.assertIsNone(notice(tree))
        self.assertEqual(len(tree.all("table", cls="orvik-heat")), 2)
        # The settings form saved and applied with the settings group alone.
        self.assertEqual(ROUTERS["settings-user"].committed("orvik")["coordinator"]["training_start_hour"], "4")

    def test_a_page_without_its_group_is_refused(self):
        for name, page in (("status-user-settings", SETTINGS_PAGE), ("settings-user-status", STATUS_PAGE)):
            with self.subTest(scenario=name):
                answers = [s for m, p, s in ROUTERS[name].requests if p == "/cgi-bin/luci/" + page]
                self.assertEqual(answers[-1], 403)
                self.assertEqual(ROUTERS[name].calls, [])


class SettingsView(unittest.TestCase):
    @staticmethod
    def field(tree, cbid):
        return tree.find(id="widget." + cbid) or tree.find(data_widget_id="widget." + cbid)

    def test_form_shows_the_config(self):
        tree = RUNS["settings"]
        self.assertIsNone(view_error(tree))
        values = {name: self.field(tree, ORVIK_FIELD % name).attrs.get("value")
                  for name in ("broadcast_address", "broadcast_port", "training_start_hour",
                               "training_frequency_minutes", "training_confirm_windows")}
        self.assertEqual(values, {"broadcast_address": "192.168.1.255", "broadcast_port": "12101",
                                  "training_start_hour": "3", "training_frequency_minutes": "0",
                                  "training_confirm_windows": "0"})
        self.assertEqual(self.field(tree, SLAVE_FIELD % "orvik_lan_ifname").attrs.get("value"), "br-lan")
        role = self.field(tree, SLAVE_FIELD % "role")
        self.assertEqual([(o.attrs["value"], "selected" in o.attrs) for o in role.all("option")],
                         [("0", True), ("1", False)])
        self.assertIn("checked", self.field(tree, ORVIK_FIELD % "root").attrs)
        actions = tree.find("div", cls="cbi-page-actions")
        self.assertEqual([words(li.text()) for li in actions.find("div", cls="cbi-button-apply").all("li")],
                         ["Save & Apply", "Apply unchecked"])
        self.assertEqual([words(b.text()) for b in actions.all("button")], ["Save", "Reset"])
        self.assertEqual([b for b in actions.all("button") if "disabled" in b.attrs], [])
        self.assertEqual(ROUTERS["settings"].ubus_calls("uci", "set"), [])

    def test_each_value_is_accepted_or_refused_as_the_service_would(self):
        checks = [(n["check"], n["value"], not n["invalid"]) for n in notes(RUNS["invalid"])["notes"]]
        self.assertEqual(checks[len(AGREEMENT_CASES):], VALIDATION_CASES)

    def test_invalid_input_is_never_saved(self):
        tree = RUNS["invalid"]
        self.assertIsNone(view_error(tree))
        r = ROUTERS["invalid"]
        self.assertEqual(r.ubus_calls("uci", "set") + r.ubus_calls("uci", "delete") + r.ubus_calls("uci", "apply"),
                         [])
        self.assertEqual(r.committed("orvik"), router.parse_uci_options(UCI_ORVIK))
        # LuCI's error dialog names the first field whose value is refused.
        self.assertIn("Save error", modal(tree))
        self.assertIn('Option "Broadcast address" contains an invalid input value.', modal(tree))

    def test_the_form_accepts_exactly_what_the_service_accepts(self):
        rules = init_script_rules()
        # An empty UCI option is the default, never validated.
        form = [(n["check"].rsplit(".", 1)[1], n["value"], not n["invalid"])
                for n in notes(RUNS["invalid"])["notes"] if n["value"] != ""]
        service = [service_accepts(rules[option], value) for option, value, _ in form]
        for (option, value, accepted), taken in zip(form, service):
            with self.subTest(option=option, value=value):
                self.assertEqual(taken, accepted)

    def test_save_and_apply_writes_exactly_the_changes_and_applies_them(self):
        r = ROUTERS["apply"]
        sets = {c["args"]["section"]: c["args"]["values"] for c in r.ubus_calls("uci", "set")}
        self.assertEqual(sets, APPLIED)
        self.assertEqual(r.ubus_calls("uci", "delete"), [])
        expected = router.parse_uci_options(UCI_ORVIK)
        for section, values in APPLIED.items():
            expected[section].update(values)
        self.assertEqual(r.committed("orvik"), expected)
        # Applied with rollback and confirmed: the service hears of it once.
        self.assertEqual([(c["method"], c["status"]) for c in r.calls if c.get("from")],
                         [("apply", router.OK), ("confirm", router.OK)])
        self.assertEqual(r.rpcd.events, [("config.change", {"package": "orvik"})])
        self.assertIsNone(r.rpcd.apply_sid)
        # LuCI reloads the page, which shows what the router holds now.
        tree = frame("apply", "after")
        self.assertEqual(notes(tree)["loads"], 2)
        self.assertEqual(self.field(tree, ORVIK_FIELD % "broadcast_address").attrs.get("value"), "10.1.255.255")
        self.assertNotIn("checked", self.field(tree, ORVIK_FIELD % "root").attrs)

    @unittest.expectedFailure  # issue 30: the empty Confirmation windows field is refused, nothing is saved
    def test_save_and_apply_on_an_upgraded_config_writes_only_the_change(self):
        r = ROUTERS["upgrade"]
        self.assertEqual({c["args"]["section"]: c["args"]["values"] for c in r.ubus_calls("uci", "set")},
                         {"coordinator": {"broadcast_port": "12102"}})
        expected = router.parse_uci_options(UCI_UPGRADED)
        expected["coordinator"]["broadcast_port"] = "12102"
        self.assertEqual(r.committed("orvik"), expected)
        self.assertEqual(r.rpcd.events, [("config.change", {"package": "orvik"})])


def main():
    global LOGS, FIXTURES
    parser = argparse.ArgumentParser()
    parser.add_argument("--logs", required=True)
    parser.add_argument("--fixtures", required=True, help="the state documents the build wrote")
    args, rest = parser.parse_known_args()
    LOGS = os.path.abspath(args.logs)
    FIXTURES = os.path.abspath(args.fixtures)
    os.makedirs(LOGS, exist_ok=True)
    if find_chromium() is None:
        print("no Chromium: skipped")
        return 77
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    private_network([os.path.abspath(__file__)] + sys.argv[1:])
    sys.exit(main())
