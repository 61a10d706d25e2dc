#!/usr/bin/env python3
"""The operator's page as a browser renders it.

Renders tests/tools/known-state.json with tools/orvik_view.py, loads the page
in headless Chromium (in a network namespace of its own, so it cannot reach
anything) and checks the rendered DOM: every trained pair's 16 cells carry
the two-way sums of the state file in Mbit/s, exactly one cell per pair is
marked chosen and it is the combination in use, the omni cell is labelled,
and the page refers to nothing outside itself. A screenshot goes into the
build's logs. The text rendering is checked against the same values.

    test_view_browser.py --logs DIR
Exit 77 (skipped) when no Chromium is installed.
"""

import argparse
import html.parser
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
VIEW = os.path.join(SOURCE, "tools", "orvik_view.py")
STATE = os.path.join(HERE, "known-state.json")
LOGS = None


def find_chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


def chromium_command(chromium, profile, *args):
    command = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--user-data-dir=" + profile] + list(args)
    # A network namespace of its own: the browser cannot reach any host.
    if os.geteuid() == 0 and shutil.which("unshare"):
        command = ["unshare", "--net"] + command
    return command


class Cells(html.parser.HTMLParser):
    """Per heatmap (table.heat data-pair): its cells with index, classes and text."""

    def __init__(self):
        super().__init__()
        self.maps = {}
        self.pair = None
        self.cell = None
        self.sum_depth = None
        self.depth = 0
        self.external = []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        self.depth += 1
        if tag in ("script", "link", "img", "iframe") and (a.get("src") or a.get("href")):
            self.external.append((tag, a.get("src") or a.get("href")))
        if tag == "table" and "heat" in a.get("class", "").split():
            self.pair = a.get("data-pair")
            self.maps[self.pair] = []
        elif tag == "td" and self.pair is not None and "cell" in a.get("class", "").split():
            self.cell = {"index": int(a["data-index"]), "classes": a.get("class", "").split(), "sum": "",
                         "text": ""}
            self.maps[self.pair].append(self.cell)
        elif tag == "div" and self.cell is not None and a.get("class") == "sum":
            self.sum_depth = self.depth

    def handle_endtag(self, tag):
        if tag == "div" and self.sum_depth == self.depth:
            self.sum_depth = None
        elif tag == "td":
            self.cell = None
        elif tag == "table":
            self.pair = None
        self.depth -= 1

    def handle_data(self, data):
        if self.cell is not None:
            self.cell["text"] += data
            if self.sum_depth is not None:
                self.cell["sum"] += data


def expected_pairs(state):
    """key -> (16 texts in Mbit/s computed from both directions, index of the patterns in use)."""
    pairs = {}
    for pair in state["trained_pairs"]:
        texts = ["%.1f" % ((row["left"]["bitrate_ma_kbps"] + row["right"]["bitrate_ma_kbps"]) / 1000.0)
                 for row in pair["table"]]
        in_use = [i for i, row in enumerate(pair["table"])
                  if row["left_pattern"] == pair["left"]["tx_pattern"]
                  and row["right_pattern"] == pair["right"]["tx_pattern"]]
        pairs[pair["key"]] = (texts, in_use[0] if in_use else None)
    return pairs


class RenderedPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.chromium = find_chromium()
        cls.work = tempfile.mkdtemp(prefix="orvik-view-test-")
        cls.page = os.path.join(cls.work, "page.html")
        with open(STATE) as f:
            cls.state = json.load(f)
        subprocess.run([sys.executable, VIEW, STATE, "-o", cls.page], check=True, timeout=60)
        profile = os.path.join(cls.work, "profile")
        os.mkdir(profile)
        dom = subprocess.run(chromium_command(cls.chromium, profile, "--dump-dom", "file://" + cls.page),
                             capture_output=True, text=True, timeout=180)
        cls.dom = dom.stdout
        cls.dom_error = dom.stderr[-2000:]
        shot = os.path.join(LOGS, "orvik-view.png")
        if os.path.exists(shot):
            os.unlink(shot)
        subprocess.run(chromium_command(cls.chromium, profile, "--screenshot=" + shot, "--window-size=1320,2000",
                                        "--hide-scrollbars", "file://" + cls.page),
                       capture_output=True, timeout=180)
        cls.shot = shot

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def cells(self):
        parser = Cells()
        parser.feed(self.dom)
        return parser

    def test_every_pair_shows_its_sixteen_sums(self):
        self.assertIn("</html>", self.dom, self.dom_error)
        maps = self.cells().maps
        expected = expected_pairs(self.state)
        self.assertEqual(sorted(maps), sorted(expected))
        for key, (texts, _) in expected.items():
            cells = sorted(maps[key], key=lambda c: c["index"])
            self.assertEqual([c["index"] for c in cells], list(range(16)), key)
            self.assertEqual([c["sum"].strip() for c in cells], texts, key)

    def test_the_combination_in_use_is_the_one_marked_chosen(self):
        maps = self.cells().maps
        for key, (_, in_use) in expected_pairs(self.state).items():
            chosen = [c for c in maps[key] if "chosen" in c["classes"]]
            self.assertEqual(len(chosen), 1, key)
            self.assertEqual(chosen[0]["index"], in_use, key)
            self.assertIn("chosen", chosen[0]["text"].lower(), key)

    def test_the_omni_cell_is_labelled(self):
        for key, cells in self.cells().maps.items():
            labelled = [c["index"] for c in cells if "omni" in c["text"].lower()]
            self.assertEqual(labelled, [15], key)

    def test_failures_and_gone_node_are_shown(self):
        text = re.sub(r"<[^>]+>", " ", self.dom)
        for failure in self.state["failures"]["recent"]:
            self.assertIn(failure["detail"], text)
        self.assertIn("not answering", text)

    def test_page_needs_nothing_from_outside(self):
        with open(self.page) as f:
            source = f.read()
        self.assertEqual(self.cells().external, [])
        # The SVG namespace name is not fetched; nothing else may name a host.
        self.assertEqual(re.findall(r"(?:https?:)?//[\w.-]+", source.replace("http://www.w3.org/2000/svg", "")), [])

    def test_screenshot_is_stored_in_the_logs(self):
        with open(self.shot, "rb") as f:
            head = f.read(8)
        self.assertEqual(head, b"\x89PNG\r\n\x1a\n")
        self.assertGreater(os.path.getsize(self.shot), 20000)


class TextRendering(unittest.TestCase):
    def test_text_shows_every_sum_and_marks(self):
        out = subprocess.run([sys.executable, VIEW, STATE, "--text"], capture_output=True, text=True, timeout=60,
                             check=True).stdout
        with open(STATE) as f:
            state = json.load(f)
        for key, (texts, in_use) in expected_pairs(state).items():
            block = out[out.index("Pair " + key):]
            rows = [line for line in block.splitlines()[5:9]]
            cells = [re.findall(r"(\d+\.\d)([*o]*)", row) for row in rows]
            for left in range(4):
                for right in range(4):
                    value, marks = cells[left][right]
                    index = left + 4 * right
                    self.assertEqual(value, texts[index], (key, index))
                    self.assertEqual("*" in marks, index == in_use, (key, index))
                    self.assertEqual("o" in marks, index == 15, (key, index))


def main():
    global LOGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--logs", required=True, help="where the screenshot goes")
    args, rest = parser.parse_known_args()
    LOGS = args.logs
    os.makedirs(LOGS, exist_ok=True)
    if find_chromium() is None:
        print("no Chromium installed (Debian package chromium): skipped")
        return 77
    result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
