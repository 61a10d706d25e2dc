"""Checks of the LuCI app's package, luci-app-orvik, as `./run package`
assembles it beside orvik's: its control data, its files where LuCI looks
for them, valid JSON in the menu and ACL files that name each other and the
views, and JavaScript that parses and requires only what exists.

Environment: ORVIK_SOURCE_DIR (the repository), ORVIK_BUILD_ROOT (builds;
the .ipk is in package/)."""

import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

from ipk import ar_members
from test_package import strict_json

SOURCE = os.environ.get("ORVIK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "tools"))
from browser_page import chromium_command, find_chromium  # noqa: E402

BUILD_ROOT = os.environ.get("ORVIK_BUILD_ROOT", os.path.join(SOURCE, "build"))
APP = os.path.join(SOURCE, "openwrt", "luci-app-orvik")
RESOURCES = "./www/luci-static/resources/"

# The classes luci-base provides to a view's 'require' lines.
LUCI_BASE_CLASSES = {"baseclass", "dom", "poll", "request", "session", "view", "rpc", "uci", "form", "ui",
                     "validation", "fs", "network", "firewall", "tools.widgets", "tools.views"}


def requires(source):
    """The names of a LuCI class file's leading 'require x [as y]' lines."""
    names = []
    for match in re.finditer(r"^'(require [^']*|use strict)';\s*$", source, re.M):
        if match.group(1).startswith("require "):
            names.append(match.group(1).split()[1])
    return names


def syntax_errors(sources):
    """{name: error} for the class files that do not parse as the body of a
    function (which is how LuCI's loader runs them): node --check when
    there is node, else Chromium's parser."""
    work = tempfile.mkdtemp(prefix="orvik-luci-js-")
    try:
        node = shutil.which("node") or shutil.which("nodejs")
        errors = {}
        if node:
            for name, text in sources.items():
                path = os.path.join(work, name.replace("/", "_") + ".js")
                with open(path, "w") as file:
                    file.write("(function(window, document, L) {\n" + text + "\n});\n")
                result = subprocess.run([node, "--check", path], capture_output=True, text=True)
                if result.returncode != 0:
                    errors[name] = result.stderr
            return errors
        chromium = find_chromium()
        if chromium is None:
            raise unittest.SkipTest("neither node nor Chromium to parse JavaScript")
        page = os.path.join(work, "parse.html")
        with open(page, "w") as file:
            file.write("<script>var sources = " + json.dumps(sources).replace("<", "\\u003c") + ";\n"
                       "var errors = {};\nfor (var name in sources) {\n"
                       "  try { new Function('window', 'document', 'L', sources[name]); }\n"
                       "  catch (e) { errors[name] = String(e); }\n}\n"
                       "document.write('<pre id=result>' + JSON.stringify(errors).replace(/</g, '') + '</pre>');\n"
                       "</script>")
        result = subprocess.run(chromium_command(chromium, os.path.join(work, "profile"), "--dump-dom", "file://" + page),
                                capture_output=True, text=True, timeout=120)
        found = re.search(r"<pre id=\"result\">(.*?)</pre>", result.stdout, re.S)
        if not found:
            raise AssertionError("no answer from Chromium: " + result.stderr[-1000:])
        return json.loads(found.group(1).replace("&quot;", '"').replace("&amp;", "&"))
    finally:
        shutil.rmtree(work, ignore_errors=True)


class LuciAppIpkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(SOURCE, "VERSION")) as file:
            cls.version = file.read().strip() + "-1"
        path = os.path.join(BUILD_ROOT, "package", f"luci-app-orvik_{cls.version}_all.ipk")
        with open(path, "rb") as file:
            cls.members = ar_members(file.read())
        with tarfile.open(fileobj=io.BytesIO(cls.members["data.tar.gz"]), mode="r:gz") as data:
            cls.files = {m.name: (m, data.extractfile(m).read()) for m in data.getmembers() if m.isfile()}
        with tarfile.open(fileobj=io.BytesIO(cls.members["control.tar.gz"]), mode="r:gz") as control:
            cls.control = {m.name: (m, control.extractfile(m).read()) for m in control.getmembers() if m.isfile()}

    def test_archive_and_control(self):
        self.assertEqual(list(self.members), ["debian-binary", "control.tar.gz", "data.tar.gz"])
        self.assertEqual(self.members["debian-binary"], b"2.0\n")
        self.assertEqual(sorted(self.control), ["./control", "./postinst"])
        text = self.control["./control"][1].decode()
        fields = dict(line.split(": ", 1) for line in text.splitlines() if not line.startswith(" "))
        self.assertEqual(fields["Package"], "luci-app-orvik")
        self.assertEqual(fields["Version"], self.version)
        self.assertEqual(fields["Depends"], "libc, luci-base, orvik")
        self.assertEqual(fields["Architecture"], "all")
        self.assertEqual(int(fields["Installed-Size"]), sum(m.size for m, _ in self.files.values()))
        self.assertTrue(fields["Description"])
        member, script = self.control["./postinst"]
        self.assertEqual(member.mode & 0o777, 0o755)
        # On a running router the new ACL must reach rpcd.
        self.assertIn("killall -HUP rpcd", script.decode())

    def test_files_where_luci_expects_them(self):
        # The views, the renderer's modules and stylesheet, menu and ACL: every file of the app's htdocs
        # and root, nothing else (the translation template is not installed).
        expected = [prefix + "/" + os.path.relpath(os.path.join(directory, name), os.path.join(APP, tree))
                    for tree, prefix in (("htdocs", "./www"), ("root", "."))
                    for directory, _, names in os.walk(os.path.join(APP, tree)) for name in names]
        self.assertIn(RESOURCES + "orvik/render.js", expected)
        self.assertIn(RESOURCES + "orvik/orvik.css", expected)
        self.assertEqual(sorted(self.files), sorted(expected))
        for name, (member, data) in self.files.items():
            self.assertEqual(member.mode & 0o777, 0o644, name)
            self.assertEqual((member.uid, member.gid), (0, 0), name)
            source = name[len("./www/"):] if name.startswith("./www/") else name[2:]
            tree = "htdocs" if name.startswith("./www/") else "root"
            with open(os.path.join(APP, tree, source), "rb") as file:
                self.assertEqual(data, file.read(), name)

    def test_menu_and_acl_name_each_other_and_the_views(self):
        menu = strict_json(self.files["./usr/share/luci/menu.d/luci-app-orvik.json"][1])
        acl = strict_json(self.files["./usr/share/rpcd/acl.d/luci-app-orvik.json"][1])
        self.assertEqual(sorted(menu), ["admin/services/orvik", "admin/status/orvik"])
        for entry, view in (("admin/status/orvik", "orvik/status"), ("admin/services/orvik", "orvik/settings")):
            item = menu[entry]
            self.assertEqual(item["action"], {"type": "view", "path": view})
            self.assertIn(RESOURCES + "view/" + view + ".js", self.files)
            for group in item["depends"]["acl"]:
                self.assertIn(group, acl)
        # Status: the status call alone, read only. Settings: the orvik
        # config alone, and the list of network devices its device selector offers.
        self.assertEqual(acl["luci-app-orvik"], {"description": acl["luci-app-orvik"]["description"],
                                                 "read": {"ubus": {"orvik": ["status"]}}})
        settings = acl["luci-app-orvik-settings"]
        self.assertEqual((settings["read"], settings["write"]),
                         ({"ubus": {"luci-rpc": ["getNetworkDevices"]}, "uci": ["orvik"]}, {"uci": ["orvik"]}))

    def test_javascript_parses_and_requires_what_exists(self):
        sources = {name[len(RESOURCES):]: data.decode("utf-8") for name, (_, data) in self.files.items()
                   if name.endswith(".js")}
        self.assertEqual(syntax_errors(sources), {})
        for name, text in sources.items():
            self.assertTrue(text.startswith("'use strict';\n"), name)
            for required in requires(text):
                self.assertTrue(required in LUCI_BASE_CLASSES or required.replace(".", "/") + ".js" in sources,
                                f"{name} requires {required}")

    def test_parse_check_finds_a_broken_view(self):
        self.assertEqual(list(syntax_errors({"view/broken.js": "'use strict';\nreturn view.extend({ x: });\n"})),
                         ["view/broken.js"])


class LuciAppMakefileTest(unittest.TestCase):
    def test_builds_on_luci_mk_from_the_luci_feed(self):
        with open(os.path.join(APP, "Makefile")) as file:
            makefile = file.read()
        self.assertRegex(makefile, r"(?m)^include \$\(TOPDIR\)/feeds/luci/luci\.mk$")
        self.assertRegex(makefile, r"(?m)^LUCI_DEPENDS:=\+luci-base \+orvik$")
        self.assertRegex(makefile, r"(?m)^LUCI_TITLE:=\S")


if __name__ == "__main__":
    unittest.main()
