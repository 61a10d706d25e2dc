#!/usr/bin/env python3
"""The LuCI app's views as a browser renders them on LuCI's own code.

Each scenario is a router (router.py): uhttpd's ubus endpoint, rpcd's
sessions, ACLs, uci and the orvik plugin, and LuCI's dispatcher, serving
LuCI's client framework (third_party/luci) with the app's files over it.
Headless Chromium logs in and opens Status > Orvik or Services > Orvik; a
driver script takes the scenario's steps on the page and notes how the
browser laid it out. The page as the browser rendered it and what reached
the router are checked. The plugin answers with the state documents the
coordinator wrote at this build (tests/tools/fixtures/README.md). Virtual
time lets the poller run for minutes in a moment; the browser and the
routers share a network namespace of their own. The scenarios that share a
page of frames run with every translated text marked (marks.js), so that a
word that skipped LuCI's _() shows. Screenshots go to the build's logs.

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
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "tools"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "tools", "fixtures"))
sys.path.insert(0, os.path.join(SOURCE, "tools"))
from browser_page import Tree, chromium_command, find_chromium, private_network, run_chromium  # noqa: E402
from line import PAIR_A, PAIR_B, cell_text  # noqa: E402  (what the fixtures' fake nodes reported)
import luci_pot  # noqa: E402
import router  # noqa: E402
import rpcd  # noqa: E402
sys.path.append(os.path.join(SOURCE, "tests", "openwrt"))
import userland  # noqa: E402  (OpenWrt's validate_data, as the package tests build it)

LOGS = None
FIXTURES = None
APP = os.path.join(SOURCE, "openwrt", "luci-app-orvik")
APP_ACL = os.path.join(APP, "root", "usr", "share", "rpcd", "acl.d", "luci-app-orvik.json")
RESOURCES = os.path.join(APP, "htdocs", "luci-static", "resources")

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


def uci_luci(**main):
    """LuCI's /etc/config/luci with options of its main section set (the
    theme's mediaurlbase, the pollinterval)."""
    with open(router.LUCI_CONFIG) as f:
        text = f.read()
    for name in main:
        text = re.sub(r"(?m)^\toption %s .*\n" % name, "", text)
    options = "".join("\toption %s '%s'\n" % item for item in main.items())
    return text.replace("config core main\n", "config core main\n" + options, 1)


DARK = {"luci": uci_luci(mediaurlbase="/luci-static/bootstrap-dark")}

# A translated text as marks.js marks it.
MARK_OPEN, MARK_CLOSE = "\u27e6", "\u27e7"


def fixture(name):
    with open(os.path.join(FIXTURES, name)) as f:
        return json.load(f)


def words(text):
    """Text as a reader sees it: the translation marks gone, white space folded."""
    return " ".join(text.replace(MARK_OPEN, "").replace(MARK_CLOSE, "").split())


def moment(value):
    """A document's moment as the page writes every time."""
    return value["local"].replace("T", " ")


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

    def run(self, url, seconds, window, *options):
        """The DOM after `seconds` of virtual time in a window (and on a
        screen, which LuCI's mobile styles ask for) of `window` pixels."""
        profile = tempfile.mkdtemp(prefix="profile-", dir=self.work)
        command = chromium_command(self.chromium, profile, "--host-resolver-rules=MAP *.orvik.test 127.0.0.1",
                                   "--virtual-time-budget=%d" % (seconds * 1000), "--dump-dom",
                                   "--window-size=" + window, "--screen-info={%s}" % window.replace(",", "x"),
                                   *options, url, own_network=False)
        dom, log = run_chromium(command, 150)
        if "</html>" not in dom:
            raise AssertionError("no page from Chromium: " + log[-2000:])
        return dom

    def open(self, r, page, seconds, screenshot=None, window="1280,1800"):
        """The page after `seconds` of virtual time, as a tree; optionally a screenshot too."""
        options = []
        if screenshot:
            path = os.path.join(LOGS, screenshot)
            if os.path.exists(path):
                os.unlink(path)
            options = ["--screenshot=" + path, "--hide-scrollbars"]
        return Tree(self.run(self.url(r, r.login_path(page)), seconds, window, *options)).root

    def open_frames(self, frames, seconds):
        """Every (router, page) of `frames` (name -> ...) in a frame of one
        page, for one browser start: {(name, moment): DOM tree}."""
        with open(os.path.join(HERE, "frames.html")) as f:
            page = f.read().replace("@FRAMES@", "\n".join(
                '<iframe src="%s" width="1200" height="900"></iframe>' % self.url(r, r.login_path(path))
                for r, path in frames.values()))
        hub = self.router({"status": None, "frames_page": page})
        dom = self.run(self.url(hub, "/test/frames"), seconds, "1280,900")
        return {(pre.attrs["data-frame"], pre.attrs["data-at"]): Tree(pre.text()).root
                for pre in Tree(dom).root.all("pre", cls="snapshot")}


def driver(frame=None, snapshots=(), steps=(), measure=False):
    return {"frame": frame, "snapshots": list(snapshots), "steps": list(steps), "measure": measure}


def notes(tree):
    out = tree.find("pre", id="orvik-test-notes")
    return json.loads(out.text()) if out is not None else None


def view_error(tree):
    """What LuCI reported when the view failed (L.error: a "danger"
    notification, or the page replaced by the error), or None."""
    errors = [n for n in tree.all(cls="alert-message") if {"danger", "error"} & set(n.classes())]
    return " / ".join(words(n.text()) for n in errors) or None


def notices(tree):
    """[(kind, text)] of the status page's notices, in their order."""
    return [(node.attrs.get("data-notice"), words(node.text())) for node in tree.all("div", cls="orvik-notice")]


def notice(tree):
    """(kind, text) of the status page's first notice, or None."""
    found = notices(tree)
    return found[0] if found else None


def heat_cells(tree, pair):
    table = tree.find("table", cls="orvik-heat", data_pair=pair)
    if table is None:
        return None
    return {int(td.attrs["data-index"]): td for td in table.all("td", cls="orvik-cell")}


def cell_texts(tree, pair):
    return {i: words(td.find("div", cls="orvik-sum").text()) for i, td in heat_cells(tree, pair).items()}


def kv_rows(node):
    """A table of labels and values (table.orvik-kv) as label -> text."""
    return {words(tr.all("td")[0].text()): words(tr.all("td")[1].text())
            for tr in node.find("table", cls="orvik-kv").all("tr")}


def stat_cards(tree):
    """The summary figures: label -> value."""
    return {words(s.find("div", cls="orvik-k").text()): words(s.find("div", cls="orvik-v").text())
            for s in tree.all("div", cls="orvik-stat")}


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
                      lambda t: t.find("div", cls="orvik-pair-progress").attrs.get("data-value") == "7"),
    "training-next.json": ([PAIR_A, PAIR_B],
                           lambda t: t.find("div", cls="orvik-pair-progress").attrs.get("data-value") == "8"),
    "confirmed.json": ([PAIR_A, PAIR_B], lambda t: t.find("table", cls="orvik-windows", data_pair=PAIR_A) is not None),
    "confirming.json": ([PAIR_A, PAIR_B],
                        lambda t: t.find("div", cls="orvik-pair-progress").attrs.get("data-max") == "20"),
    "failures.json": ([PAIR_A, PAIR_B], lambda t: len(t.find("table", cls="orvik-failures").all("tr")) == 6),
    "history.json": ([PAIR_A, PAIR_B], lambda t: len(t.all("svg", cls="orvik-trend")) == 2),
    "empty.json": ([], lambda t: "No node has answered discovery yet." in words(t.find("div", cls="orvik-view").text())),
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

# (field, value, accepted): what the form must accept, by the rules the
# service validates with (orvik.init, under OpenWrt's validate_data): numbers
# in plain decimal digits, an IPv4 address as inet_pton reads one, a device
# name as the `hostname` rule reads one; an empty option is the default.
VALIDATION_CASES = [
    (ORVIK_FIELD % "broadcast_address", "10.1.255.255", True),
    (ORVIK_FIELD % "broadcast_address", "0.0.0.0", True),
    (ORVIK_FIELD % "broadcast_address", "192.168.001.255", False),
    (ORVIK_FIELD % "broadcast_address", "1.2.3", False),
    (ORVIK_FIELD % "broadcast_address", "192.168.1.300", False),
    (ORVIK_FIELD % "broadcast_address", "10.0.0.0/8", False),
    (ORVIK_FIELD % "broadcast_address", "lan", False),
    (ORVIK_FIELD % "broadcast_port", "65535", True),
    (ORVIK_FIELD % "broadcast_port", "65536", False),
    (ORVIK_FIELD % "broadcast_port", "-1", False),
    (ORVIK_FIELD % "broadcast_port", "12101x", False),
    (ORVIK_FIELD % "broadcast_port", "0", False),
    (ORVIK_FIELD % "broadcast_port", "012101", False),
    (ORVIK_FIELD % "broadcast_port", "+80", False),
    (ORVIK_FIELD % "broadcast_port", "12101.5", False),
    (ORVIK_FIELD % "training_start_hour", "23", True),
    (ORVIK_FIELD % "training_start_hour", "0", True),
    (ORVIK_FIELD % "training_start_hour", "24", False),
    (ORVIK_FIELD % "training_start_hour", "-1", False),
    (ORVIK_FIELD % "training_start_hour", "08", False),
    (ORVIK_FIELD % "training_start_hour", "3.5", False),
    (ORVIK_FIELD % "training_start_hour", "0x17", False),
    (ORVIK_FIELD % "training_frequency_minutes", "1380", True),
    (ORVIK_FIELD % "training_frequency_minutes", "0", True),
    (ORVIK_FIELD % "training_frequency_minutes", "5", True),
    (ORVIK_FIELD % "training_frequency_minutes", "", True),
    (ORVIK_FIELD % "training_frequency_minutes", "3", False),
    (ORVIK_FIELD % "training_frequency_minutes", "1381", False),
    (ORVIK_FIELD % "training_frequency_minutes", "-5", False),
    (ORVIK_FIELD % "training_frequency_minutes", "1.5", False),
    (ORVIK_FIELD % "training_frequency_minutes", "060", False),
    (ORVIK_FIELD % "training_frequency_minutes", "0x3c", False),
    (ORVIK_FIELD % "training_confirm_windows", "16", True),
    (ORVIK_FIELD % "training_confirm_windows", "17", False),
    (ORVIK_FIELD % "training_confirm_windows", "020", False),
    (SLAVE_FIELD % "orvik_lan_ifname", "br-lan.10_x", True),
    (SLAVE_FIELD % "orvik_lan_ifname", "abcdefghijklmno", True),
    (SLAVE_FIELD % "orvik_lan_ifname", "-x", True),
    (SLAVE_FIELD % "orvik_lan_ifname", "br-lan-", True),
    (SLAVE_FIELD % "orvik_lan_ifname", "abcdefghijklmnop", False),
    (SLAVE_FIELD % "orvik_lan_ifname", "br lan", False),
    (SLAVE_FIELD % "orvik_lan_ifname", "br/lan", False),
    (SLAVE_FIELD % "orvik_lan_ifname", "br..lan", False),
    (SLAVE_FIELD % "orvik_lan_ifname", "br-län", False),
]
# The message of a refused period: what it accepts.
PERIOD_REFUSED = "Expecting: 0, or 5 to 1380"


def validation_steps():
    """Every value typed and checked; the last (refused) one stays in the form."""
    steps = []
    for cbid, value, _ in VALIDATION_CASES:
        steps += [{"set": cbid, "value": value}, {"check": cbid}]
    return steps


def service_verdicts(values):
    """{(option, value): accepted} for each (option, value): whether the
    service takes the value, as OpenWrt's validate_data judges it under the
    init script's rule of the option (the package tests' build of OpenWrt's
    user space, made on first use)."""
    if not os.path.exists(userland.BUSYBOX):
        raise unittest.SkipTest("no BusyBox to run OpenWrt's validate_data with (Debian package busybox)")
    rules = {option: rule for section in userland.init_rules().values() for option, (rule, _) in section.items()}
    by_rule = {}
    for option, value in values:
        by_rule.setdefault(rules[option], []).append((option, value))
    verdicts = {}
    for rule, cases in by_rule.items():
        for case, verdict in zip(cases, userland.validate_many(rule, [value for _, value in cases])):
            verdicts[case] = verdict.accepted
    return verdicts


# Save & Apply: the changes the user makes and what the router must hold after.
APPLY_CHANGES = [{"set": ORVIK_FIELD % "broadcast_address", "value": "10.1.255.255"},
                 {"set": ORVIK_FIELD % "training_frequency_minutes", "value": "60"},
                 {"set": SLAVE_FIELD % "role", "value": "1"},
                 {"set": SLAVE_FIELD % "orvik_lan_ifname", "value": "br-guest"},
                 {"toggle": ORVIK_FIELD % "root"}]
APPLIED = {"coordinator": {"root": "0", "broadcast_address": "10.1.255.255", "training_frequency_minutes": "60"},
           "slave": {"role": "1", "orvik_lan_ifname": "br-guest"}}

RUNS = {}  # name -> what its browser run gave
ROUTERS = {}  # scenario name -> router


def after_answers(first, labels):
    """Moments a second after the router's answers `first`, `first` + 1, ... to
    `orvik status`, one per label: the page polls every 5 s."""
    return [{"after": first + i, "wait": 1, "label": label} for i, label in enumerate(labels)]


def apply_steps(*changes):
    """Changes typed into the form, then Save & Apply, and the page LuCI loads again."""
    return list(changes) + [{"press": "apply"}, {"wait": 15000}, {"snapshot": "after"}]


# A page drawn, then looked at: how the browser laid it out.
MEASURED = [{"wait": 1500}, {"snapshot": "measured"}]


def setUpModule():
    chromium = find_chromium()
    browser = Browser(chromium)
    unittest.addModuleCleanup(browser.close)
    trained, training, history = fixture("trained.json"), fixture("training.json"), fixture("history.json")
    documents = list(DRAWN)

    def frames(page, scenarios):
        """(name -> scenario with its driver's moments and steps) -> frames, their texts marked."""
        out = {}
        for name, scenario in scenarios.items():
            scenario = dict(scenario, mark_translations=True)
            scenario["driver"] = driver(name, scenario.pop("snapshots", ()), scenario.pop("steps", ()))
            ROUTERS[name] = browser.router(scenario)
            out[name] = (ROUTERS[name], scenario.pop("page", page))
        return out

    def single(name, measure=False, **scenario):
        steps = scenario.pop("steps", MEASURED if measure else ())
        ROUTERS[name] = browser.router(dict(scenario, driver=driver(steps=steps, measure=measure)))
        return ROUTERS[name]

    # Moments are counted from the view's first drawing: a frame among many
    # takes a few virtual seconds to load.
    long_frames = frames(STATUS_PAGE, {
        # A coordinator that stopped writing, and one that keeps writing: two minutes on.
        "stale": dict(status=status(training), snapshots=[130]),
        "live": dict(status=status(training, live=True), snapshots=[130]),
        # One good answer, then no answer at all for two minutes.
        "stale-failing": dict(status=status(training, {"drop": True}), snapshots=[130]),
        # LuCI's poll interval set to 30 s (luci.main.pollinterval).
        "slow-poll": dict(status=status(training, live=True), uci={"luci": uci_luci(pollinterval="30")},
                          snapshots=[130]),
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
        "denied": dict(status=status(trained), app_acl=without_status_grant(rpcd.read_json(APP_ACL)),
                       snapshots=[8]),
        # The third poll fails, the fourth is good.
        "poll-ubus": dict(status=status(trained, trained, {"ubus": rpcd.NO_DATA}, trained, live=True),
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
        # The form with a refused value in it, as the operator sees it.
        "settings-refused": dict(status=None, uci={"orvik": UCI_ORVIK}, page=SETTINGS_PAGE,
                                 steps=[{"set": ORVIK_FIELD % "training_frequency_minutes", "value": "3"},
                                        {"wait": 300}, {"snapshot": "refused"}]),
    })

    runs = {
        "long-frames": lambda: browser.open_frames(long_frames, 140),
        "short-frames": lambda: browser.open_frames(short_frames, 25),
        "trained": lambda: browser.open(single("trained", measure=True, status=status(trained, live=True)),
                                        STATUS_PAGE, 8, screenshot="luci-orvik-status.png"),
        # A week of trainings, in the theme's dark mode and on a narrow screen.
        "history-dark": lambda: browser.open(single("history-dark", measure=True, status=status(history), uci=DARK),
                                             STATUS_PAGE, 8, screenshot="luci-orvik-status-dark.png"),
        "narrow": lambda: browser.open(single("narrow", measure=True, status=status(history)), STATUS_PAGE, 8,
                                       screenshot="luci-orvik-status-narrow.png", window="600,2400"),
        # One poll after the page opened, the sweep has one more measurement.
        "training": lambda: browser.open(
            single("training", status=status(training, training, fixture("training-next.json"))), STATUS_PAGE, 8,
            screenshot="luci-orvik-training.png"),
        "settings": lambda: browser.open(single("settings", status=None, uci={"orvik": UCI_ORVIK}), SETTINGS_PAGE, 3,
                                         screenshot="luci-orvik-settings.png", window="1280,1000"),
        "invalid": lambda: browser.open(
            single("invalid", status=None, uci={"orvik": UCI_ORVIK},
                   steps=validation_steps() + [{"press": "save"}, {"wait": 500}]),
            SETTINGS_PAGE, 6, screenshot="luci-orvik-settings-invalid.png", window="1280,1000"),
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


def layout(name):
    """How the browser laid out the page of a measured run (driver.js, measure())."""
    found = notes(RUNS[name])
    if not found or not found.get("layout"):
        raise AssertionError("the page of %s was not measured" % name)
    return found["layout"]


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
        self.assertIsNone(tree.find("div", cls="cbi-progressbar"))
        # LuCI's own page around the view: the theme's menu, from the router's menu and ACLs.
        self.assertIn("Orvik", [words(a.text()) for a in tree.find(id="topmenu").all("a")])

    def test_drawn_with_lucis_classes_and_the_apps_stylesheet(self):
        tree = RUNS["trained"]
        view = tree.find(id="view")
        self.assertEqual(view.all("style"), [])
        self.assertEqual([p for m, p, s in ROUTERS["trained"].requests if p.startswith("/luci-static/resources/orvik/")
                          and p.endswith(".css") and s == 200], ["/luci-static/resources/orvik/orvik.css"])
        # Every table of data is LuCI's: its rows and cells carry LuCI's classes, each cell its heading.
        tables = [t for t in view.all("table") if "orvik-heat" not in t.classes()]
        self.assertLessEqual({"orvik-kv", "orvik-receive", "orvik-nodes"}, {c for t in tables for c in t.classes()})
        for table in tables:
            self.assertIn("table", table.classes())
            self.assertTrue(all("tr" in tr.classes() for tr in table.all("tr")))
            self.assertTrue(all("td" in td.classes() for td in table.all("td")))
        for td in view.find("table", cls="orvik-nodes").all("td"):
            self.assertTrue(td.attrs.get("data-title"))
        # The mesh, the pairs and each pair, the receive choices, the nodes, the failures.
        self.assertEqual(len(view.all("div", cls="cbi-section")), 7)

    def test_poller_follows_a_running_training(self):
        tree = RUNS["training"]
        self.assertIsNone(view_error(tree))
        pair = tree.find("div", cls="orvik-pair-progress")
        self.assertEqual((pair.attrs.get("data-value"), pair.attrs.get("data-max")), ("8", "16"))
        self.assertIn("cbi-progressbar", pair.classes())
        stage = tree.find("div", cls="orvik-stage-progress")
        self.assertEqual((stage.attrs.get("data-value"), stage.attrs.get("data-max")), ("1", "2"))
        cells = heat_cells(tree, PAIR_A)
        self.assertEqual([i for i in range(16) if "orvik-pending" in cells[i].classes()], list(range(8, 16)))
        self.assertEqual([cell_texts(tree, PAIR_A)[i] for i in range(8)], [cell_text(PAIR_A, i) for i in range(8)])
        self.assertIsNone(notice(tree))
        # The page was drawn once and followed the polls: load, then polls.
        self.assertGreaterEqual(len(status_replies(ROUTERS["training"])), 3)
        self.assertEqual(notes(tree)["loads"], 1)

    def test_a_choice_is_pending_until_its_stage_ends(self):
        # B-C was swept first in this stage: the coordinator chooses for both pairs when the stage ends.
        tree = RUNS["training"]
        cards = stat_cards(tree)
        self.assertEqual(cards["sum of chosen two-way rates"], "pending until the stage ends")
        self.assertEqual(cards["against all omni"], "pending until the stage ends")
        self.assertEqual([i for i, td in heat_cells(tree, PAIR_B).items() if "orvik-chosen" in td.classes()], [])
        card = tree.find("div", cls="orvik-pair", data_pair=PAIR_B)
        self.assertEqual(kv_rows(card)["chosen"], "pending: the coordinator chooses when this training stage ends")
        self.assertNotIn("all omni", kv_rows(card))
        self.assertEqual(words(tree.find("text", cls="orvik-link-label", data_pair=PAIR_B).text()), "choice pending")
        # After the stage, the sums are there.
        self.assertEqual(stat_cards(RUNS["trained"])["sum of chosen two-way rates"], "6270.0 Mbit/s")

    def test_the_pair_being_swept_shows_its_ends_without_patterns(self):
        card = RUNS["training"].find("div", cls="orvik-pair", data_pair=PAIR_A)
        rows = kv_rows(card)
        self.assertEqual((rows["left end"], rows["right end"]),
                         ("198.18.0.10 · 02:0a:00:00:01:22", "198.18.0.11 · 02:0a:00:00:02:22"))

    def test_the_header_says_when_the_mesh_is_retrained(self):
        # The start hour is a time of day: 0 is midnight.
        for tree, expected in ((RUNS["trained"], "retraining daily at 00:00"),
                               (frame("documents", "failures.json"), "retraining daily at 03:00, then every 60 min")):
            with self.subTest(expected=expected):
                self.assertIn(expected, words(tree.find("p", cls="orvik-sub").text()))

    def test_a_document_that_stands_still_is_reported_stale(self):
        tree = frame("stale", 130)
        kind, text = notice(tree)
        self.assertEqual(kind, "stale")
        self.assertIn("not changed for over two minutes", text)
        # Its time as the page writes every time.
        self.assertIn("(last written %s)" % moment(fixture("training.json")["written"]), text)
        # The last state stays on the page below the notice.
        self.assertEqual(tree.find("div", cls="orvik-pair-progress").attrs.get("data-value"), "7")
        # A coordinator that keeps writing is never stale.
        self.assertIsNone(notice(frame("live", 130)))
        self.assertGreater(len(status_replies(ROUTERS["live"])), 10)

    def test_polls_at_lucis_interval(self):
        # luci.main.pollinterval 30: over 130 s, the load, the poll at once and one every 30 s.
        self.assertLessEqual(len(status_replies(ROUTERS["slow-poll"])), 7)
        self.assertGreaterEqual(len(status_replies(ROUTERS["slow-poll"])), 4)
        self.assertIn("Refreshed every 30 seconds.", words(frame("slow-poll", 130).find("div", cls="cbi-map-descr").text()))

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

    def test_each_failure_is_named_and_shows_no_script(self):
        cases = [
            # (scenario, moment, notice kind, words it must hold)
            ("missing", 8, "not_installed", "status plugin is missing. Is the orvik package installed?"),
            ("denied", 8, "no_permission", "it needs the access group luci-app-orvik"),
            ("poll-dropped", "failed", "no_answer", "The router did not answer the status request."),
            ("poll-ubus", "failed", "no_answer", "ubus status 5: No data received"),
        ]
        for name, at, kind, expected in cases:
            with self.subTest(scenario=name):
                found = notice(frame(name, at))
                self.assertEqual(found[0], kind)
                self.assertIn(expected, found[1])
                self.assertNotRegex(found[1], r"RPCError|Error:|\.js\b|\bat \S+ \(")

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
                # LuCI took the refusal for what it is, not for an expired login.
                self.assertNotIn("Session expired", modal(tree))

    def test_a_good_poll_after_a_failed_one_draws_again(self):
        for name in ("poll-ubus", "poll-dropped"):
            with self.subTest(scenario=name):
                self.assertEqual(len([c for c in ROUTERS[name].requests if c[2] is None]),
                                 1 if name == "poll-dropped" else 0)
                tree = frame(name, "recovered")
                self.assertIsNone(notice(tree))
                self.assertEqual(len(tree.all("table", cls="orvik-heat")), 2)
        self.assertIn(rpcd.NO_DATA, status_replies(ROUTERS["poll-ubus"]))

    def test_one_failed_poll_keeps_the_drawing(self):
        for name in ("poll-ubus", "poll-dropped"):
            with self.subTest(scenario=name):
                tree = frame(name, "failed")
                self.assertEqual(len(tree.all("table", cls="orvik-heat")), 2)
                self.assertIn("Below: the state from its last answer.", notice(tree)[1])

    def test_failed_polls_count_towards_staleness(self):
        tree = frame("stale-failing", 130)
        self.assertEqual([kind for kind, _ in notices(tree)], ["no_answer", "stale"])
        self.assertEqual(tree.find("div", cls="orvik-pair-progress").attrs.get("data-value"), "7")
        self.assertGreater(len([c for c in ROUTERS["stale-failing"].requests if c[2] is None]), 10)

    def test_markup_in_the_document_stays_text(self):
        hostile = fixture("hostile.json")
        for name, at, shown in (("documents", "hostile.json", hostile["trained_pairs"][0]["key"]),
                                ("hostile-error", 3, HOSTILE_MARK)):
            with self.subTest(scenario=name):
                tree = frame(name, at)
                view = tree.find(id="view")
                self.assertEqual([n.tag for n in view.walk() if n.tag in ("img", "script", "iframe")], [])
                self.assertNotIn("data-pwned", tree.find("body").attrs)
                self.assertIn(words(shown), words(view.text()))
        self.assertEqual(len(heat_cells(frame("documents", "hostile.json"), hostile["trained_pairs"][0]["key"])), 16)
        self.assertIn(HOSTILE_MARK, notice(frame("hostile-error", 3))[1])

    def test_a_week_of_trainings_beside_each_table(self):
        history = fixture("history.json")
        tree = RUNS["history-dark"]
        for pair in history["trained_pairs"]:
            with self.subTest(pair=pair["key"]):
                rows = pair["history"]
                svg = tree.find("svg", cls="orvik-trend", data_pair=pair["key"])
                points = svg.all("circle", cls="orvik-trend-point")
                self.assertEqual([(p.attrs["data-combination"], p.attrs["data-sum-kbps"], p.attrs["data-omni-kbps"])
                                  for p in points], [(str(r[1]), str(r[2]), str(r[3])) for r in rows])
                changes = [int(c.attrs["data-index"]) for c in svg.all("circle", cls="orvik-trend-change")]
                self.assertEqual(changes, [i for i in range(1, len(rows)) if rows[i][1] != rows[i - 1][1]])
        # A-B moved to 3-0 while A's sector 0 was blocked, and back.
        svg = tree.find("svg", cls="orvik-trend", data_pair=PAIR_A)
        self.assertEqual([int(c.attrs["data-index"]) for c in svg.all("circle", cls="orvik-trend-change")], [3, 6])
        self.assertEqual([words(t.text()) for t in svg.all("text", cls="orvik-trend-combination")], ["0-0", "3-0", "0-0"])
        # A's receive choices followed.
        row = next(tr for tr in tree.find("table", cls="orvik-receive").all("tr")[1:]
                   if words(tr.all("td")[0].text()) == "198.18.0.10")
        choices = row.all("span", cls="orvik-rx-choice")
        self.assertEqual([words(c.text()) for c in choices], ["0", "0", "0", "3", "3", "3", "0", "0"])
        self.assertEqual([i for i, c in enumerate(choices) if "orvik-changed" in c.classes()], [3, 6])


class Layout(unittest.TestCase):
    """The pages as the browser laid them out (driver.js measures them)."""

    maxDiff = None

    def test_addresses_macs_times_and_badges_never_wrap(self):
        for name in ("trained", "history-dark", "narrow"):
            with self.subTest(run=name):
                self.assertEqual(layout(name)["wrapped"], [])

    def test_narrow_screens_get_lucis_responsive_tables(self):
        measured = layout("narrow")
        self.assertEqual(measured["width"], 600)
        self.assertLessEqual(measured["scrollWidth"], measured["width"])
        self.assertLessEqual({"orvik-kv", "orvik-receive", "orvik-nodes"},
                             {c for cell in measured["cells"] for c in cell["class"].split()})
        for cell in measured["cells"]:
            with self.subTest(table=cell["class"]):
                self.assertNotEqual(cell["display"], "table-cell")
                # A table with headings names each cell's (a table of labels and values has none).
                self.assertTrue(cell["title"] or "orvik-kv" in cell["class"])
        self.assertEqual({c["display"] for c in layout("trained")["cells"]}, {"table-cell"})

    def test_text_reads_in_the_light_and_the_dark_mode(self):
        self.assertEqual(RUNS["trained"].find("html").attrs.get("data-darkmode"), "false")
        self.assertEqual(RUNS["history-dark"].find("html").attrs.get("data-darkmode"), "true")
        for name in ("trained", "history-dark"):
            with self.subTest(run=name):
                measured = layout(name)
                self.assertGreater(measured["texts"], 150)
                self.assertEqual(["%s %r: %s on %s, %.2f" % (t["class"], t["text"], t["color"], t["background"], t["ratio"])
                                  for t in measured["low_contrast"]], [])


def data_words(value, out):
    """The words of every string of a document."""
    if isinstance(value, str):
        out.update(WORD.findall(value))
    elif isinstance(value, list):
        for v in value:
            data_words(v, out)
    elif isinstance(value, dict):
        for v in value.values():
            data_words(v, out)
    return out


WORD = re.compile(r"[^\W\d_]{2,}")
# What else reaches the pages as data: the plugin's error, the router's devices.
PAGE_DATA = "no state file " + " ".join(rpcd.NETWORK_DEVICES)


def unmarked(text):
    """The parts of a text outside every translation mark."""
    out, depth = [], 0
    for c in text:
        if c == MARK_OPEN:
            depth += 1
        elif c == MARK_CLOSE:
            depth = max(depth - 1, 0)
        elif depth == 0:
            out.append(c)
    return "".join(out)


def visible_texts(node):
    """Every text of an element and its descendants a reader may see: text
    nodes, titles, labels and placeholders (and LuCI's tooltips)."""
    for name in ("title", "aria-label", "placeholder", "data-tooltip", "data-title", "alt"):
        if node.attrs.get(name):
            yield node.attrs[name]
    for child in node.children:
        if isinstance(child, str):
            yield child
        elif child.tag not in ("script", "style"):
            yield from visible_texts(child)


class Translations(unittest.TestCase):
    def test_every_visible_word_went_through_translation(self):
        allowed = data_words(PAGE_DATA, set())
        for name in DRAWN:
            if name != "hostile.json":
                data_words(fixture(name), allowed)
        data_words(UCI_ORVIK, allowed)
        pages = {key: tree for run in ("long-frames", "short-frames") for key, tree in RUNS[run].items()
                 if key[0] != "hostile-error" and key != ("documents", "hostile.json")}
        self.assertGreater(len(pages), 20)
        for (name, at), tree in sorted(pages.items()):
            container = tree.find("div", cls="orvik-status-page") or tree.find("div", cls="cbi-map")
            if container is None:
                continue  # a page the login may not open
            with self.subTest(scenario=name, at=at):
                texts = list(visible_texts(container))
                self.assertTrue(any(MARK_OPEN in t for t in texts))
                untranslated = sorted({w for t in texts for w in WORD.findall(unmarked(t)) if w not in allowed})
                self.assertEqual(untranslated, [])

    def test_the_template_holds_every_text_as_made_now(self):
        with open(luci_pot.template_path(APP), encoding="utf-8") as f:
            self.assertEqual(f.read(), luci_pot.pot_text(APP), "run tools/luci_pot.py")

    def test_the_template_scanner_finds_calls_and_refuses_a_text_it_cannot_read(self):
        source = ("// _('not a call')\nvar a = _('one') + _(\"two \\\"x\\\"\", 'ctx'),\n"
                  "    b = x.replace(/'/g, ''), c = N_(n, 'a file', '%d files');\n")
        self.assertEqual(luci_pot.Scanner(source, "x.js").calls(),
                         [(2, None, "one", None), (2, "ctx", 'two "x"', None), (3, None, "a file", "%d files")])
        with self.assertRaisesRegex(luci_pot.ScanError, "x.js:2: a translated text must be a string literal"):
            luci_pot.Scanner("\n_(name);\n", "x.js").calls()


def requires(source):
    """The names of a LuCI class file's leading 'require NAME [as ARG]' lines."""
    return re.findall(r"^'require[ \t]+(\S+)(?:[ \t]+as[ \t]+\S+)?';[ \t]*$", source, re.M)


class Modules(unittest.TestCase):
    def app_sources(self):
        sources = {}
        for directory, _, names in os.walk(RESOURCES):
            for file in names:
                if file.endswith(".js"):
                    path = os.path.join(directory, file)
                    with open(path) as f:
                        sources[os.path.relpath(path, RESOURCES)[:-3].replace(os.sep, ".")] = f.read()
        return sources

    def test_the_renderers_modules_are_each_required_and_require_what_exists(self):
        # (That they require no circle, tests/layout/test_module_circles.py checks.)
        sources = self.app_sources()
        own = sorted(n for n in sources if n.startswith("orvik."))
        self.assertGreater(len(own), 4)
        required = {r for text in sources.values() for r in requires(text)}
        self.assertEqual([n for n in own if n not in required], [])
        self.assertEqual(sorted(r for r in required if r.startswith("orvik.") and r not in sources), [])

    def test_makefile_names_no_license_file_the_app_has_not(self):
        with open(os.path.join(APP, "Makefile")) as f:
            found = re.search(r"(?m)^PKG_LICENSE_FILES:=(.*)$", f.read())
        for name in (found.group(1).split() if found else []):
            self.assertTrue(os.path.exists(os.path.join(APP, name)), name)


class Access(unittest.TestCase):
    """The app's ACL groups on LuCI's and rpcd's rules: each page needs its
    own group (with LuCI's base group) and nothing else."""

    def test_each_page_opens_with_its_own_group_only(self):
        tree = frame("status-user", 8)
        self.assertIsNone(notice(tree))
        self.assertEqual(len(tree.all("table", cls="orvik-heat")), 2)
        # The settings form saved and applied with the settings group alone.
        self.assertEqual(ROUTERS["settings-user"].committed("orvik")["coordinator"]["training_start_hour"], "4")
        # Its device selector listed the router's devices with that group alone.
        self.assertEqual([c.get("error", c.get("status")) for c in ROUTERS["settings-user"].ubus_calls(
            "luci-rpc", "getNetworkDevices")][:1], [rpcd.OK])

    def test_a_page_without_its_group_is_refused(self):
        for name, page in (("status-user-settings", SETTINGS_PAGE), ("settings-user-status", STATUS_PAGE)):
            with self.subTest(scenario=name):
                answers = [s for m, p, s in ROUTERS[name].requests if p == "/cgi-bin/luci/" + page]
                self.assertEqual(answers[-1], 403)
                self.assertEqual(ROUTERS[name].calls, [])


class SettingsView(unittest.TestCase):
    @staticmethod
    def field(tree, cbid):
        return tree.find(id="widget." + cbid) or tree.find(data_widget_id="widget." + cbid) or tree.find(id=cbid)

    def test_form_shows_the_config(self):
        tree = RUNS["settings"]
        self.assertIsNone(view_error(tree))
        values = {name: self.field(tree, ORVIK_FIELD % name).attrs.get("value")
                  for name in ("broadcast_address", "broadcast_port", "training_start_hour",
                               "training_frequency_minutes", "training_confirm_windows")}
        self.assertEqual(values, {"broadcast_address": "192.168.1.255", "broadcast_port": "12101",
                                  "training_start_hour": "3", "training_frequency_minutes": "0",
                                  "training_confirm_windows": "0"})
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

    def test_the_lan_interface_is_chosen_among_the_routers_devices(self):
        selector = self.field(RUNS["settings"], SLAVE_FIELD % "orvik_lan_ifname")
        self.assertIn("cbi-dropdown", selector.classes())
        offered = [li.attrs["data-value"] for li in selector.all("li")
                   if li.attrs.get("data-value") not in (None, "", "-")]
        self.assertEqual(sorted(offered), sorted(d for d in rpcd.NETWORK_DEVICES if d != "lo"))
        self.assertEqual([li.attrs.get("data-value") for li in selector.all("li") if "selected" in li.attrs], ["br-lan"])

    def test_each_value_is_accepted_or_refused_as_the_service_would(self):
        checks = [(n["check"], n["value"], not n["invalid"]) for n in notes(RUNS["invalid"])["notes"]]
        self.assertEqual(checks, VALIDATION_CASES)

    def test_a_refused_value_says_what_is_accepted(self):
        refused = {(n["check"], n["value"]): n["tooltip"] for n in notes(RUNS["invalid"])["notes"] if n["invalid"]}
        self.assertEqual(refused[(ORVIK_FIELD % "training_frequency_minutes", "3")], PERIOD_REFUSED)
        self.assertEqual(refused[(ORVIK_FIELD % "training_start_hour", "08")], "Expecting: 0 to 23")
        field = self.field(frame("settings-refused", "refused"), ORVIK_FIELD % "training_frequency_minutes")
        self.assertEqual(words(field.attrs.get("data-tooltip", "")), PERIOD_REFUSED)
        # The hour is a time of day; 0 is midnight, as the status page says.
        description = next(d for d in RUNS["settings"].all("div", cls="cbi-value-description")
                           if "retrained every day" in words(d.text()))
        self.assertIn("0 is midnight", words(description.text()))

    def test_invalid_input_is_never_saved(self):
        tree = RUNS["invalid"]
        self.assertIsNone(view_error(tree))
        r = ROUTERS["invalid"]
        self.assertEqual(r.ubus_calls("uci", "set") + r.ubus_calls("uci", "delete") + r.ubus_calls("uci", "apply"),
                         [])
        self.assertEqual(r.committed("orvik"), rpcd.parse_uci_options(UCI_ORVIK))
        # LuCI's error dialog names the first field whose value is refused.
        self.assertIn("Save error", modal(tree))
        self.assertIn('Option "Broadcast address" contains an invalid input value.', modal(tree))

    def test_the_form_accepts_exactly_what_the_service_accepts(self):
        # An empty UCI option is the default, never validated.
        form = {(n["check"].rsplit(".", 1)[1], n["value"]): not n["invalid"]
                for n in notes(RUNS["invalid"])["notes"] if n["value"] != ""}
        service = service_verdicts(form)
        # Only the disagreements, each said plainly: the table of cases is long.
        self.assertEqual({case: "the form %s, the service %s" % (("refuses", "accepts")[taken],
                                                                  ("refuses", "accepts")[service[case]])
                          for case, taken in form.items() if service[case] != taken}, {})

    def test_save_and_apply_writes_exactly_the_changes_and_applies_them(self):
        r = ROUTERS["apply"]
        sets = {c["args"]["section"]: c["args"]["values"] for c in r.ubus_calls("uci", "set")}
        self.assertEqual(sets, APPLIED)
        self.assertEqual(r.ubus_calls("uci", "delete"), [])
        expected = rpcd.parse_uci_options(UCI_ORVIK)
        for section, values in APPLIED.items():
            expected[section].update(values)
        self.assertEqual(r.committed("orvik"), expected)
        # Applied with rollback and confirmed: the service hears of it once.
        self.assertEqual([(c["method"], c["status"]) for c in r.calls if c.get("from")],
                         [("apply", rpcd.OK), ("confirm", rpcd.OK)])
        self.assertEqual(r.rpcd.events, [("config.change", {"package": "orvik"})])
        self.assertIsNone(r.rpcd.apply_sid)
        # LuCI reloads the page, which shows what the router holds now.
        tree = frame("apply", "after")
        self.assertEqual(notes(tree)["loads"], 2)
        self.assertEqual(self.field(tree, ORVIK_FIELD % "broadcast_address").attrs.get("value"), "10.1.255.255")
        self.assertNotIn("checked", self.field(tree, ORVIK_FIELD % "root").attrs)

    def test_save_and_apply_on_an_upgraded_config_writes_only_the_change(self):
        r = ROUTERS["upgrade"]
        before = rpcd.parse_uci_options(UCI_UPGRADED)
        # LuCI sends its flags whatever they hold; rpcd stages a value only where it differs.
        changed = {(c["args"]["section"], option, value) for c in r.ubus_calls("uci", "set")
                   for option, value in c["args"]["values"].items()
                   if before[c["args"]["section"]].get(option) != value}
        self.assertEqual(changed, {("coordinator", "broadcast_port", "12102")})
        self.assertEqual(r.ubus_calls("uci", "delete"), [])
        expected = rpcd.parse_uci_options(UCI_UPGRADED)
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
