#!/usr/bin/env python3
"""The operator's page as a browser renders it.

Writes the page of each state document the coordinator wrote for the tests
(tests/tools/fixtures/README.md: made at every build) with tools/orvik_view.py, loads it in headless Chromium (in a network namespace
of its own, so it cannot reach anything) and checks the DOM the page's
renderer built against what the fixtures' fake nodes reported: the heatmap
cells, the chosen and omni cells, a running training's progress bars and
pending cells, links with zero or negative rates, and a hostile file whose
every string is markup. Chromium's console must stay silent: no script
error and no Content-Security-Policy violation. Screenshots go into the
build's logs. The text rendering is checked against the same values.

    test_view_browser.py --logs DIR --fixtures DIR
Exit 77 (skipped) when no Chromium is installed.
"""

import argparse
import base64
import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from browser_page import Node, Tree, chromium_command, find_chromium, run_chromium

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
VIEW = os.path.join(SOURCE, "tools", "orvik_view.py")
sys.path.insert(0, os.path.join(HERE, "fixtures"))
import hostile  # noqa: E402  (the fixture's own markup)
from line import PAIR_A, PAIR_B, cell_text  # noqa: E402  (the fixtures' mesh)
LOGS = None
FIXTURES = None  # where the build wrote the state documents


def words(text):
    return " ".join(text.split())


class Rendered:
    """A state file's page written by the view tool and rendered by Chromium."""

    def __init__(self, work, chromium, state, name, screenshot=None, truth=None, strip_policy=False):
        self.state_path = os.path.join(work, name + ".json")
        with open(self.state_path, "w") as f:
            json.dump(state, f)
        self.page = os.path.join(work, name + ".html")
        command = [sys.executable, VIEW, self.state_path, "-o", self.page]
        if truth is not None:
            truth_path = os.path.join(work, name + "-truth.json")
            with open(truth_path, "w") as f:
                json.dump(truth, f)
            command += ["--truth", truth_path]
        subprocess.run(command, check=True, timeout=60, capture_output=True)
        with open(self.page, encoding="utf-8") as f:
            self.source = f.read()
        if strip_policy:
            self.source = re.sub(r"<meta http-equiv='Content-Security-Policy'[^>]*>", "", self.source)
            with open(self.page, "w", encoding="utf-8") as f:
                f.write(self.source)
        profile = tempfile.mkdtemp(prefix="profile-", dir=work)
        shot = []
        if screenshot:
            path = os.path.join(LOGS, screenshot)
            if os.path.exists(path):
                os.unlink(path)
            shot = ["--screenshot=" + path, "--window-size=1320,2200", "--hide-scrollbars"]
        self.dom, log = run_chromium(chromium_command(chromium, profile, *shot, "--dump-dom", "file://" + self.page),
                                     120)
        # What the page logged; Chromium's own pages (source chrome://...)
        # log too, e.g. "Slow network is detected" on a loaded machine.
        self.console = [line for line in log.splitlines()
                        if ":CONSOLE" in line and "source: chrome://" not in line]
        self.tree = Tree(self.dom).root
        main = self.tree.all("main", id="orvik-page")
        self.view = main[0].one("div", "orvik-view") if main and main[0].all("div", "orvik-view") else None
        shutil.rmtree(profile, ignore_errors=True)

    def cells(self, key):
        """The heatmap of a pair: index -> (sum text, classes, whole text)."""
        heat = self.view.one("table", "orvik-heat", data_pair=key)
        return {int(c.attrs["data-index"]): (words(c.one("div", "orvik-sum").text()), c.classes(), words(c.text()))
                for c in heat.all("td", "orvik-cell")}

    def link(self, key):
        """A link of the mesh drawing: (its rate colour, or what kind of link it is, its label)."""
        line = self.view.one("line", "orvik-link", data_pair=key)
        label = self.view.one("text", "orvik-link-label", data_pair=key)
        kind = next(c[len("orvik-link-"):] for c in line.classes() if c.startswith("orvik-link-"))
        return line.attrs.get("stroke", kind), words(label.text())


def receive_row(page, ip):
    """The receive-selection row of the node at `ip`, as texts."""
    rows = [[words(td.text()) for td in tr.all("td")] for tr in page.view.one("table", "orvik-receive").all("tr")[1:]]
    return next(row for row in rows if row[0] == ip)


def kv_rows(node):
    """A table of labels and values (table.orvik-kv) as label -> text."""
    return {words(tr.all("td")[0].text()): words(tr.all("td")[1].text())
            for tr in node.one("table", "orvik-kv").all("tr")}


def progress(node, name):
    """A progress bar: (value, max, its label)."""
    bar = node.one("div", name)
    return bar.attrs["data-value"], bar.attrs["data-max"], bar.attrs["title"]


def load_fixture(name):
    with open(os.path.join(FIXTURES, name)) as f:
        return json.load(f)


def moment(value):
    """A document's moment as the page writes it."""
    return value["local"].replace("T", " ")


# trained.json: each pair's two-way sums in Mbit/s as the page must show them,
# one row per left pattern (0..3), one column per right pattern (0..3), from
# what the fake nodes reported; the chosen cell.
TRAINED_SUMS = {pair: [[cell_text(pair, left + 4 * right) for right in range(4)] for left in range(4)]
                for pair in (PAIR_A, PAIR_B)}
TRAINED_CHOSEN = {PAIR_A: (0, 0), PAIR_B: (2, 2)}  # (left, right)
FASTEST = "rgb(40,150,60)"  # the top of the link scale
NO_RATE = "norate"  # a trained link with a zero, negative or no rate, drawn in the theme's grey


def grid(cells):
    """index -> value as [left][right] rows."""
    return [[cells[left + 4 * right] for right in range(4)] for left in range(4)]


def with_chosen(state, key, kbps):
    """The pair's chosen entry (and so its link) at this two-way rate."""
    for pair in state["trained_pairs"]:
        if pair["key"] == key:
            pair["chosen"]["sum_ma_kbps"] = kbps
            row = pair["table"][pair["chosen"]["index"]]
            row[0], row[3] = kbps, 0
    return state


def retraining(state):
    """Pair A swept again: listed with the whole table of its last training."""
    previous = next(p for p in load_fixture("trained.json")["trained_pairs"] if p["key"] == PAIR_A)
    state["trained_pairs"].insert(0, previous)
    return state


def all_zero(state):
    for pair in state["trained_pairs"]:
        pair["table"] = [[0] * 6 for row in pair["table"]]
        pair["chosen"]["sum_ma_kbps"] = 0
        pair["omni"]["sum_ma_kbps"] = 0
    return state


# name, change of trained.json, link A (colour, label), link B, legend, pair B's chosen cell
RATE_CASES = [
    ("zero", all_zero, (NO_RATE, "0.0 Mbit/s"), (NO_RATE, "0.0 Mbit/s"), "fast (no link has a positive rate)", "0.0"),
    ("negative", lambda s: with_chosen(s, PAIR_B, -180000.0), (FASTEST, "3540.0 Mbit/s"),
     (NO_RATE, "-180.0 Mbit/s"), "fast (3540.0 Mbit/s)", "-180.0"),
    ("all-negative", lambda s: with_chosen(with_chosen(s, PAIR_A, -2500.0), PAIR_B, -180000.0),
     (NO_RATE, "-2.5 Mbit/s"), (NO_RATE, "-180.0 Mbit/s"), "fast (no link has a positive rate)", "-180.0"),
]

# confirmed.json: pair A's combinations measured again, as the page lists them
# beside the heatmap: combination -> (window texts, windows counted, mean). The
# sweep's window comes first; the confirmation window A gave no statistics for
# is shown with its mark but, as the coordinator does, left out of the mean.
# (Rates: the model's, scaled window by window by make_fixtures.cpp's FADING.)
CONFIRMED_ROWS = {0: (["3540.0", "3646.2"], "2", "3593.1"),
                  12: (["3210.0", "1577.8*", "3210.0"], "2", "3210.0")}
JUNK_WINDOW = ["<img src=x onerror=alert(1)>", 0, "<b>", None, 1, 1]


def with_junk_window(state):
    """A row of junk among pair A's windows: it must show nothing."""
    for pair in state["trained_pairs"]:
        if pair["key"] == PAIR_A:
            pair["windows"].append(JUNK_WINDOW)
    return state


ORACLE = {"pairs": {PAIR_A: {"best": {"left": 0, "right": 0, "kbps": 3150000}, "chosen_kbps": 3150000},
                    PAIR_B: {"best": {"left": 2, "right": 3, "kbps": 2254000}, "chosen_kbps": 2101000}},
          "nodes": {"198.18.0.11": {"rx_best": 1}}, "totals_kbps": {"best_per_pair": 5404500}}


def page_specs():
    """Every page the tests look at: name -> (state, options of Rendered)."""
    specs = {
        "trained": (load_fixture("trained.json"), {"screenshot": "orvik-view.png"}),
        "training": (load_fixture("training.json"), {"screenshot": "orvik-view-training.png"}),
        "retraining": (retraining(load_fixture("training.json")), {}),
        "failures": (load_fixture("failures.json"), {}),
        "empty": (load_fixture("empty.json"), {}),
        "hostile": (load_fixture("hostile.json"), {"screenshot": "orvik-view-hostile.png"}),
        "hostile-no-policy": (load_fixture("hostile.json"), {"strip_policy": True}),
        "oracle": (load_fixture("trained.json"), {"truth": ORACLE}),
        "confirmed": (with_junk_window(load_fixture("confirmed.json")), {"screenshot": "orvik-view-confirmed.png"}),
        "confirming": (load_fixture("confirming.json"), {}),
        "history": (load_fixture("history.json"), {"screenshot": "orvik-view-history.png"}),
    }
    for name, change, *_ in RATE_CASES:
        specs["rates-" + name] = (change(load_fixture("trained.json")), {})
    return specs


class Pages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.chromium = find_chromium()
        cls.work = tempfile.mkdtemp(prefix="orvik-view-test-")
        specs = page_specs()
        # Chromium mostly waits while it starts: a few at once keep the test short.
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            futures = {name: pool.submit(Rendered, cls.work, cls.chromium, state, name, **options)
                       for name, (state, options) in specs.items()}
        cls.pages = {name: future.result() for name, future in futures.items()}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def page(self, name):
        page = self.pages[name]
        self.assertIsNotNone(page.view, "nothing rendered; console: %s" % page.console)
        self.assertEqual(page.console, [], "the page logged to the console")
        return page

    def test_trained_mesh_shows_every_sum_and_the_chosen_cell(self):
        page = self.page("trained")
        for key, sums in TRAINED_SUMS.items():
            cells = page.cells(key)
            self.assertEqual(sorted(cells), list(range(16)), key)
            self.assertEqual(grid({i: c[0] for i, c in cells.items()}), sums, key)
            chosen = [i for i, c in cells.items() if "orvik-chosen" in c[1]]
            left, right = TRAINED_CHOSEN[key]
            self.assertEqual(chosen, [left + 4 * right], key)
            self.assertIn("chosen", cells[chosen[0]][2].lower(), key)
            self.assertEqual([i for i, c in cells.items() if "omni" in c[2].lower()], [15], key)
            self.assertEqual([i for i, c in cells.items() if "orvik-pending" in c[1]], [], key)
        self.assertEqual(page.link(PAIR_A), (FASTEST, "3540.0 Mbit/s"))
        self.assertEqual(page.link(PAIR_B)[1], "2730.0 Mbit/s")
        self.assertEqual(words(page.view.one("span", "orvik-legend-top").text()), "fast (3540.0 Mbit/s)")
        # B has two neighbours: each receive pattern's score is what its peers delivered with it minus
        # what they delivered all-omni, summed over both pairs (kbit/s in the file, Mbit/s here).
        self.assertEqual(receive_row(page, "198.18.0.11")[:8], ["198.18.0.11", "02:0a:00:00:02:22", "best total score",
                                                                "320.0", "-350.0", "150.0", "450.0", "3 (omni)"])
        self.assertEqual(page.view.all("div", "cbi-progressbar"), [])
        # The start hour 0 is midnight.
        self.assertIn("broadcast 198.18.0.255:12101 · retraining daily at 00:00",
                      words(page.view.one("p", "orvik-sub").text()))
        self.assertEqual(words(page.tree.one("head").one("title").text()), "orvik: 3 nodes answering, 2 pairs trained")
        with open(os.path.join(LOGS, "orvik-view.png"), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_a_running_training_shows_its_progress_and_the_cells_measured_so_far(self):
        page = self.page("training")
        training = page.view.one("div", "orvik-training")
        self.assertEqual(progress(training, "orvik-pair-progress"), ("7", "16", "7 of 16 measured"))
        self.assertEqual(progress(training, "orvik-stage-progress"), ("1", "2", "1 of 2 pairs trained"))
        rows = kv_rows(training)
        self.assertEqual(rows["measuring"], "combination 8 of 16: left pattern 3 (omni), right pattern 1 (sector 1)")
        # Pair B, swept first in this stage, has no choice until the stage ends: its record still
        # holds the patterns set before, measured in the new sweep; the link says so.
        self.assertEqual(page.link(PAIR_B), ("pending", "choice pending"))
        # The coordinator lists pair A once its sweep is done; until then the link says so.
        self.assertEqual(page.link(PAIR_A), ("untrained", "not trained"))
        # The running sweep's cells fill in, in its first sweep and when it is swept again (then the
        # cells are the new measurements, not those of its last training).
        for name in ("training", "retraining"):
            with self.subTest(name):
                page = self.page(name)
                cells = page.cells(PAIR_A)
                self.assertEqual([cells[i][0] for i in range(7)], [cell_text(PAIR_A, i) for i in range(7)])
                self.assertEqual(sorted(i for i, c in cells.items() if "orvik-pending" in c[1]), list(range(7, 16)))
                self.assertEqual([i for i, c in cells.items() if "orvik-measuring" in c[1]], [7])
                self.assertEqual([i for i, c in cells.items() if "orvik-chosen" in c[1]], [])
                card = page.view.one("div", "orvik-pair", data_pair=PAIR_A)
                self.assertEqual(words(card.one("h4").text()), PAIR_A + " 7 of 16 measured, training now")
                self.assertEqual(kv_rows(card)["left end"].split(" · ")[:2], ["198.18.0.10", "02:0a:00:00:01:22"])
                # A pair swept again keeps the choice of its last training until this one ends.
                self.assertEqual(kv_rows(card)["chosen"], "left 0 (sector 0), right 0 (sector 0): 3540.0 Mbit/s"
                                 if name == "retraining" else
                                 "pending: the coordinator chooses when this training stage ends")
                self.assertEqual(words(page.tree.one("head").one("title").text()),
                                 "orvik: 3 nodes answering, 1 pair trained, training %s: 7 of 16" % PAIR_A)

    def windows(self, page, key):
        """The windows beside a pair's heatmap: combination -> (window texts, count, mean, chosen)."""
        table = page.view.one("table", "orvik-windows", data_pair=key)
        return {int(tr.attrs["data-index"]): ([words(w.text()) for w in tr.all("span", "orvik-window")],
                                              words(tr.one("td", "orvik-window-count").text()),
                                              words(tr.one("td", "orvik-window-mean").text()),
                                              "orvik-chosen" in tr.classes())
                for tr in table.all("tr", "orvik-window-row")}

    def test_confirmation_windows_sit_beside_the_table(self):
        page = self.page("confirmed")
        rows = self.windows(page, PAIR_A)
        self.assertEqual({k: v[:3] for k, v in rows.items()}, CONFIRMED_ROWS)
        self.assertEqual([k for k, v in rows.items() if v[3]], [0])
        spans = page.view.one("tr", "orvik-window-row", data_index="12").all("span", "orvik-window")
        self.assertEqual([("orvik-confirmation" in s.classes(), "orvik-incomplete" in s.classes(),
                           "orvik-not-counted" in s.classes()) for s in spans],
                         [(False, False, False), (True, True, True), (True, False, False)])
        self.assertEqual(page.tree.all("img"), [])
        # The table holds the sweep's window; the mean the choice was made on
        # is the one beside it.
        self.assertEqual(page.cells(PAIR_A)[0][0], "3540.0")
        self.assertEqual(self.page("trained").view.all("table", "orvik-windows"), [])

        page = self.page("confirming")
        training = page.view.one("div", "orvik-training")
        self.assertEqual(progress(training, "orvik-pair-progress"), ("18", "20", "18 of 20 measured"))
        self.assertEqual(kv_rows(training)["measuring"], "confirmation window 3 of 4 (the leading combinations again)")
        self.assertEqual(self.windows(page, PAIR_A), {0: (["3540.0", "3646.2"], "2", "3593.1", False),
                                                       12: (["3210.0", "1577.8*"], "1", "3210.0", False)})
        self.assertEqual([i for i, c in page.cells(PAIR_A).items() if "orvik-pending" in c[1]], [])

    def test_each_pair_has_its_trend_beside_its_table(self):
        page = self.page("history")
        for pair in load_fixture("history.json")["trained_pairs"]:
            with self.subTest(pair=pair["key"]):
                trend = page.view.one("svg", "orvik-trend", data_pair=pair["key"])
                self.assertEqual([(p.attrs["data-combination"], p.attrs["data-sum-kbps"])
                                  for p in trend.all("circle", "orvik-trend-point")],
                                 [(str(r[1]), str(r[2])) for r in pair["history"]])
        trend = page.view.one("svg", "orvik-trend", data_pair=PAIR_A)
        self.assertEqual([c.attrs["data-index"] for c in trend.all("circle", "orvik-trend-change")], ["3", "6"])
        # The mesh of trained.json has one training per pair; an empty history says so.
        self.assertEqual(len(self.page("trained").view.one("svg", "orvik-trend", data_pair=PAIR_A)
                             .all("circle", "orvik-trend-point")), 1)
        card = self.page("training").view.one("div", "orvik-pair", data_pair=PAIR_A)
        self.assertEqual(words(card.one("p", "orvik-trend-none").text()),
                         "No training of this pair has ended in a choice yet.")

    def test_failures_the_gone_node_and_the_address_in_use_are_shown(self):
        page = self.page("failures")
        failures = [[words(td.text()) for td in tr.all("td")]
                    for tr in page.view.one("table", "orvik-failures").all("tr")[1:]]
        recent = load_fixture("failures.json")["failures"]["recent"]
        # Newest first.
        self.assertEqual([row[1:] for row in failures], [
            ["node gone", "198.18.0.12", "node 198.18.0.12 no longer answers discovery"],
            # Its first unanswered command skips the node for the rest of the pass.
            ["command failed", "198.18.0.12",
             "command 2 (ORVIK_SET_PATTERN) to 198.18.0.12: no ack after 21 tries, node skipped for the rest of the pass"],
            ["training cut short", "–", "pair %s: 14 of 16 measurements complete" % PAIR_B],
            ["node tool failure", "198.18.0.12", "node 198.18.0.12 reported no statistics for 02:0a:00:00:02:22"],
            ["node tool failure", "198.18.0.12", "node 198.18.0.12 reported no statistics for 02:0a:00:00:02:22"]])
        self.assertEqual([row[0] for row in failures], [moment(f["at"]) for f in reversed(recent)])
        nodes = {words(tr.all("td")[0].text()): [words(td.text()) for td in tr.all("td")[1:]]
                 for tr in page.view.all("tr", "orvik-node")}
        gone = next(n for n in load_fixture("failures.json")["nodes"] if n["ip"] == "198.18.0.12")
        self.assertEqual(nodes["198.18.0.12"], ["not answering", "–", moment(gone["last_seen"]), "1",
                                                moment(gone["last_failed_command"])])
        self.assertIn("broadcast 10.0.0.300 (in use: 255.255.255.255):12101",
                      words(page.view.one("p", "orvik-sub").text()))
        card = page.view.one("div", "orvik-pair", data_pair=PAIR_B)
        self.assertIn("14 of 16 measured", words(card.one("h4").text()))
        self.assertIn("retraining daily at 03:00, then every 60 min", words(page.view.one("p", "orvik-sub").text()))

    def test_empty_mesh_says_so(self):
        page = self.page("empty")
        text = words(page.view.text())
        for expected in ("No node has answered discovery yet.", "No pair trained yet.",
                         "No receive selection yet.", "No node known yet.", "no failures since the coordinator started."):
            self.assertIn(expected, text)
        self.assertEqual(page.view.all("table", "orvik-heat"), [])
        self.assertEqual(words(page.tree.one("head").one("title").text()), "orvik: 0 nodes answering, 0 pairs trained")

    def test_markup_in_the_state_file_shows_as_text_and_runs_nothing(self):
        markup = hostile.MARKUP
        trained = self.page("trained")
        # With the page's policy, and without it: escaping alone must hold.
        for name in ("hostile", "hostile-no-policy"):
            with self.subTest(name):
                page = self.page(name)
                body = page.tree.one("body")
                self.assertNotIn("data-pwned", body.attrs)
                self.assertEqual(page.tree.all("img"), [])
                self.assertEqual([s.attrs.get("type") for s in page.tree.all("script")],
                                 ["application/json", "application/json", None])
                # The same elements as the page of the file without the markup: none came from the data.
                self.assertEqual([n.tag for n in page.view.walk()], [n.tag for n in trained.view.walk()])
                nodes = [words(tr.all("td")[0].text()) for tr in page.view.all("tr", "orvik-node")]
                self.assertEqual(nodes, [words(markup + n["ip"]) for n in load_fixture("trained.json")["nodes"]])
                key = markup + PAIR_A
                heat = page.view.one("table", "orvik-heat", data_pair=key)
                self.assertEqual(len(heat.all("td", "orvik-cell")), 16)
                self.assertEqual(grid({i: c[0] for i, c in page.cells(key).items()}), TRAINED_SUMS[PAIR_A])
                self.assertIn(words(markup + moment(load_fixture("trained.json")["written"])), words(page.view.text()))
                self.assertIn(words(markup + "2.11 (B251017.0000)"), words(page.view.text()))

    def test_zero_and_negative_rates_show_as_they_are(self):
        for name, _, link_a, link_b, legend, chosen_b in RATE_CASES:
            with self.subTest(name):
                page = self.page("rates-" + name)
                self.assertEqual(page.link(PAIR_A), link_a)
                self.assertEqual(page.link(PAIR_B), link_b)
                self.assertEqual(words(page.view.one("span", "orvik-legend-top").text()), legend)
                self.assertEqual(page.cells(PAIR_B)[10][0], chosen_b)

    def test_the_oracle_sits_beside_what_was_measured(self):
        page = self.page("oracle")
        cells = page.cells(PAIR_B)
        self.assertEqual([i for i, c in cells.items() if "orvik-truth" in c[1]], [2 + 4 * 3])
        card = page.view.one("div", "orvik-pair", data_pair=PAIR_B)
        self.assertEqual(kv_rows(card)["what was true"], "best left 2 (sector 2), right 3 (omni): 2254.0 Mbit/s "
                         "noise-free; the chosen cell is worth 2101.0 Mbit/s noise-free")
        stats = [tuple(words(d.text()) for d in stat.all("div")) for stat in page.view.all("div", "orvik-stat")]
        self.assertIn(("5404.5 Mbit/s", "true best (noise-free)"), stats)
        self.assertEqual(receive_row(page, "198.18.0.11")[8], "1 (sector 1)")

    def test_page_runs_only_its_own_script_and_loads_nothing(self):
        page = self.page("trained")
        policy = page.tree.one("meta", http_equiv="Content-Security-Policy").attrs["content"]
        script = page.tree.all("script")[-1].text()
        digest = base64.b64encode(hashlib.sha256(script.encode("utf-8")).digest()).decode()
        self.assertEqual(policy, "default-src 'none'; style-src 'unsafe-inline'; script-src 'sha256-%s'" % digest)
        # Every module of the renderer, as the router's LuCI app has it.
        modules = os.path.join(SOURCE, "openwrt", "luci-app-orvik", "htdocs", "luci-static", "resources", "orvik")
        for name in sorted(os.listdir(modules)):
            if name.endswith(".js"):
                with open(os.path.join(modules, name)) as f:
                    self.assertIn(f.read(), script, name)
        self.assertEqual([n.tag for n in page.tree.walk() if n.attrs.get("src") or n.attrs.get("href")], [])
        # The SVG namespace name is not fetched; nothing else may name a host.
        self.assertEqual(re.findall(r"(?:https?:)?//[\w.-]+", page.source.replace("http://www.w3.org/2000/svg", "")),
                         [])


class Generator(unittest.TestCase):
    def run_view(self, *args):
        return subprocess.run([sys.executable, VIEW] + list(args), capture_output=True, text=True, timeout=60)

    def test_text_shows_every_sum_and_marks(self):
        out = self.run_view(os.path.join(FIXTURES, "trained.json"), "--text")
        self.assertEqual(out.returncode, 0, out.stderr)
        for key, sums in TRAINED_SUMS.items():
            block = out.stdout[out.stdout.index("Pair " + key):]
            rows = [re.findall(r"(-?\d+\.\d)([*o]*)", line) for line in block.splitlines()[5:9]]
            self.assertEqual([[value for value, _ in row] for row in rows], sums, key)
            marks = {(left, right): m for left, row in enumerate(rows) for right, (_, m) in enumerate(row) if m}
            self.assertEqual(marks, {TRAINED_CHOSEN[key]: "*", (3, 3): "o"}, key)

    def test_text_lists_the_combinations_measured_again(self):
        out = self.run_view(os.path.join(FIXTURES, "confirmed.json"), "--text")
        self.assertEqual(out.returncode, 0, out.stderr)
        block = out.stdout[out.stdout.index("Pair " + PAIR_A):out.stdout.index("Pair " + PAIR_B)]
        self.assertEqual([line.strip() for line in block.splitlines() if line.startswith("    left ")],
                         ["left 0, right 0: 3540.0 3646.2  (2 windows, mean 3593.1) *",
                          "left 0, right 3: 3210.0 1577.8?- 3210.0  (2 windows, mean 3210.0)"])
        out = self.run_view(os.path.join(FIXTURES, "trained.json"), "--text")
        self.assertNotIn("measured again", out.stdout)

    def test_a_file_it_cannot_render_leaves_the_page_alone(self):
        work = tempfile.mkdtemp(prefix="orvik-view-test-")
        try:
            trained = load_fixture("trained.json")
            cases = [("not JSON", "{\"format\":", "Expecting value"),
                     ("NaN", json.dumps(trained).replace("3540000", "NaN", 1), "NaN is not JSON"),
                     ("format 1", json.dumps(dict(trained, format_version=1)), "state format 1, this view reads format 3")]
            for name, content, message in cases:
                with self.subTest(name):
                    state, page = os.path.join(work, "state.json"), os.path.join(work, "page.html")
                    with open(state, "w") as f:
                        f.write(content)
                    with open(page, "w") as f:
                        f.write("the page before")
                    out = self.run_view(state, "-o", page)
                    self.assertEqual(out.returncode, 1)
                    self.assertIn(message, out.stderr)
                    with open(page) as f:
                        self.assertEqual(f.read(), "the page before")
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def test_a_renderer_it_cannot_embed_leaves_the_page_alone(self):
        sys.path.insert(0, os.path.dirname(VIEW))
        import orvik_view
        cases = [
            # (what is wrong, the renderer's modules)
            ("a module ends the page's script early", {
                "render": "'use strict';\n'require orvik.dom as dom';\nreturn 1;\n",
                "dom": "'use strict';\n// </script>\nreturn 2;\n"}),
            ("a module requires itself through another", {
                "render": "'use strict';\n'require orvik.dom as dom';\n",
                "dom": "'use strict';\n'require orvik.render as render';\n"}),
            ("a required module is missing", {"render": "'use strict';\n'require orvik.gone as gone';\n"}),
        ]
        for name, modules in cases:
            with self.subTest(name):
                work = tempfile.mkdtemp(prefix="orvik-view-test-")
                try:
                    os.makedirs(os.path.join(work, "orvik"))
                    for module, text in modules.items():
                        with open(os.path.join(work, "orvik", module + ".js"), "w") as f:
                            f.write(text)
                    shutil.copy(os.path.join(orvik_view.RESOURCES, "orvik", "orvik.css"), os.path.join(work, "orvik"))
                    page = os.path.join(work, "page.html")
                    with open(page, "w") as f:
                        f.write("the page before")
                    saved, orvik_view.RESOURCES = orvik_view.RESOURCES, work
                    try:
                        self.assertEqual(orvik_view.main([os.path.join(FIXTURES, "trained.json"), "-o", page]), 1)
                    finally:
                        orvik_view.RESOURCES = saved
                    with open(page) as f:
                        self.assertEqual(f.read(), "the page before")
                finally:
                    shutil.rmtree(work, ignore_errors=True)

    def test_text_shows_each_pairs_last_trainings_and_receive_choices(self):
        out = self.run_view(os.path.join(FIXTURES, "history.json"), "--text")
        self.assertEqual(out.returncode, 0, out.stderr)
        history = load_fixture("history.json")
        for pair in history["trained_pairs"]:
            block = out.stdout[out.stdout.index("Pair " + pair["key"]):]
            lines = block[block.index("  last 8 trainings"):].splitlines()[1:9]
            self.assertEqual([re.findall(r"(\d-\d\^?)\s+(-?\d+\.\d) / (-?\d+\.\d)", line)[0] for line in lines],
                             [("%d-%d" % (r[1] % 4, r[1] // 4) + ("^" if i and r[1] != pair["history"][i - 1][1] else ""),
                               "%.1f" % (r[2] / 1000), "%.1f" % (r[3] / 1000)) for i, r in enumerate(pair["history"])])
        self.assertIn("02:0a:00:00:01:22  chosen 0 (sector 0)  one neighbour: receives as it transmits  "
                      "last choices: 0 0 0 3 3 3 0 0", out.stdout)


def main():
    global LOGS, FIXTURES
    parser = argparse.ArgumentParser()
    parser.add_argument("--logs", required=True, help="where the screenshots go")
    parser.add_argument("--fixtures", required=True, help="the state documents the build wrote")
    args, rest = parser.parse_known_args()
    LOGS = args.logs
    FIXTURES = os.path.abspath(args.fixtures)
    os.makedirs(LOGS, exist_ok=True)
    if find_chromium() is None:
        print("no Chromium installed (Debian package chromium): skipped")
        return 77
    result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
