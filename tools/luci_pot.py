#!/usr/bin/env python3
"""The translation template of the LuCI app, made as LuCI makes its own.

    luci_pot.py [--check] [APP_DIR]

Collects every text of the app that LuCI translates: the literal arguments
of _() and N_() in the app's JavaScript (htdocs/), the menu entries' titles
(root/usr/share/luci/menu.d/) and the ACL groups' descriptions
(root/usr/share/rpcd/acl.d/), and writes them to APP_DIR/po/templates/<app>.pot
in the layout of LuCI's templates (build/i18n-scan.pl, build/mkbasepot.sh):
the header, then one entry per text sorted by msgid, each with a `#: FILE:LINE`
line for every place it is used, plural forms from N_(). --check writes
nothing and exits 1 (with a diff) when the file is not what it would write.
A call of _() or N_() whose texts are not string literals is an error: its
text could not be translated. Default APP_DIR: openwrt/luci-app-orvik.
"""

import argparse
import difflib
import json
import os
import re
import sys

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_APP = os.path.join(SOURCE, "openwrt", "luci-app-orvik")
HEADER = 'msgid ""\nmsgstr "Content-Type: text/plain; charset=UTF-8"\n'

IDENTIFIER = re.compile(r"[A-Za-z0-9_$]")
# After these a "/" starts a regular expression, not a division.
REGEX_BEFORE = set("(,=:[!&|?{};+-*%<>~^") | {""}
ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "b": "\b", "f": "\f", "v": "\v", "0": "\0"}


class ScanError(Exception):
    pass


class Scanner:
    """JavaScript source, read token by token as far as finding the
    translation calls needs: comments, strings, template and regular
    expression literals skipped; a string literal decoded."""

    def __init__(self, text, name):
        self.text, self.name, self.pos = text, name, 0

    def line(self, pos=None):
        return self.text.count("\n", 0, self.pos if pos is None else pos) + 1

    def error(self, message):
        return ScanError("%s:%d: %s" % (self.name, self.line(), message))

    def skip_space(self):
        while self.pos < len(self.text):
            if self.text.startswith("//", self.pos):
                end = self.text.find("\n", self.pos)
                self.pos = len(self.text) if end < 0 else end
            elif self.text.startswith("/*", self.pos):
                end = self.text.find("*/", self.pos + 2)
                if end < 0:
                    raise self.error("comment not closed")
                self.pos = end + 2
            elif self.text[self.pos].isspace():
                self.pos += 1
            else:
                return

    def string(self):
        """The string literal at pos, decoded."""
        quote = self.text[self.pos]
        out, i = [], self.pos + 1
        while i < len(self.text) and self.text[i] != quote:
            c = self.text[i]
            if c == "\n":
                raise self.error("string not closed")
            if c == "\\":
                e = self.text[i + 1]
                if e == "u":
                    out.append(chr(int(self.text[i + 2:i + 6], 16)))
                    i += 6
                    continue
                if e == "x":
                    out.append(chr(int(self.text[i + 2:i + 4], 16)))
                    i += 4
                    continue
                if e == "\n":
                    i += 2
                    continue
                out.append(ESCAPES.get(e, e))
                i += 2
                continue
            out.append(c)
            i += 1
        if i >= len(self.text):
            raise self.error("string not closed")
        self.pos = i + 1
        return "".join(out)

    def skip_literal(self, previous):
        """Skips a string, template or regular expression literal at pos; False when there is none."""
        c = self.text[self.pos]
        if c in "'\"":
            self.string()
        elif c == "`":
            end = self.pos + 1
            while self.text[end] != "`":
                end += 2 if self.text[end] == "\\" else 1
            self.pos = end + 1
        elif c == "/" and previous in REGEX_BEFORE and not self.text.startswith(("//", "/*"), self.pos):
            i, in_class = self.pos + 1, False
            while in_class or self.text[i] != "/":
                if self.text[i] == "\\":
                    i += 1
                elif self.text[i] == "[":
                    in_class = True
                elif self.text[i] == "]":
                    in_class = False
                elif self.text[i] == "\n":
                    raise self.error("regular expression not closed")
                i += 1
            self.pos = i + 1
        else:
            return False
        return True

    def literal_text(self):
        """A string literal argument, or literals joined by +."""
        parts = []
        while True:
            self.skip_space()
            if self.pos >= len(self.text) or self.text[self.pos] not in "'\"":
                raise self.error("a translated text must be a string literal")
            parts.append(self.string())
            self.skip_space()
            if self.text[self.pos] != "+":
                return "".join(parts)
            self.pos += 1

    def skip_argument(self):
        """Skips one argument expression, up to the comma after it."""
        depth, previous = 0, ""
        while self.pos < len(self.text):
            self.skip_space()
            c = self.text[self.pos]
            if depth == 0 and c == ",":
                self.pos += 1
                return
            if self.skip_literal(previous):
                previous = "a"
                continue
            if c in "([{":
                depth += 1
            elif c in ")]}":
                depth -= 1
                if depth < 0:
                    raise self.error("N_() needs a count and two texts")
            previous = c
            self.pos += 1
        raise self.error("call not closed")

    def after_argument(self):
        """',' then another argument follows (True), or ')' ends the call (False)."""
        self.skip_space()
        c = self.text[self.pos]
        self.pos += 1
        if c == ",":
            self.skip_space()
            if self.text[self.pos] == ")":
                self.pos += 1
                return False
            return True
        if c == ")":
            return False
        raise self.error("unexpected %r in a translation call" % c)

    def calls(self):
        """(line, context, msgid, plural or None) of every _() and N_() call."""
        found, previous = [], ""
        while True:
            self.skip_space()
            if self.pos >= len(self.text):
                return found
            if self.skip_literal(previous):
                previous = "a"
                continue
            match = re.compile(r"(N_|_)\s*\(").match(self.text, self.pos)
            before = self.text[self.pos - 1] if self.pos else ""
            if match and not IDENTIFIER.match(before) and before != ".":
                line = self.line()
                self.pos = match.end()
                plural = None
                if match.group(1) == "N_":
                    self.skip_argument()
                    msgid = self.literal_text()
                    if not self.after_argument():
                        raise self.error("N_() needs a count and two texts")
                    plural = self.literal_text()
                else:
                    msgid = self.literal_text()
                context = self.literal_text() if self.after_argument() else None
                if context is not None and self.after_argument():
                    raise self.error("too many arguments to a translation call")
                found.append((line, context, msgid, plural))
                previous = ")"
                continue
            word = re.compile(r"[A-Za-z0-9_$]+").match(self.text, self.pos)
            if word:
                previous = "a" if word.group(0) not in ("return", "typeof", "case", "in", "of") else ""
                self.pos = word.end()
            else:
                previous = self.text[self.pos]
                self.pos += 1


def json_texts(path, relative):
    """(line, msgid) of the menu titles or ACL descriptions of a JSON file."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    key = "title" if "/menu.d/" in "/" + relative else "description"
    out, start = [], 0
    for entry in json.loads(text).values():
        if isinstance(entry, dict) and isinstance(entry.get(key), str):
            quoted = json.dumps(entry[key], ensure_ascii=False)
            at = re.compile(r'"%s"\s*:\s*%s' % (key, re.escape(quoted))).search(text, start)
            start = at.end() if at else start
            out.append((text.count("\n", 0, at.start()) + 1 if at else 0, entry[key]))
    return out


def collect(app_dir):
    """{(msgid, context): (plural, [references])} of the app."""
    entries = {}

    def add(reference, context, msgid, plural):
        entry = entries.setdefault((msgid, context), [plural, []])
        if entry[0] is None:
            entry[0] = plural
        entry[1].append(reference)

    for tree in ("htdocs", "root"):
        for directory, dirs, names in os.walk(os.path.join(app_dir, tree)):
            dirs.sort()
            for name in sorted(names):
                path = os.path.join(directory, name)
                relative = os.path.relpath(path, app_dir)
                if name.endswith(".js"):
                    with open(path, encoding="utf-8") as f:
                        for line, context, msgid, plural in Scanner(f.read(), relative).calls():
                            add((relative, line), context, msgid, plural)
                elif name.endswith(".json") and ("/menu.d/" in path or "/acl.d/" in path):
                    for line, msgid in json_texts(path, relative):
                        add((relative, line), None, msgid, None)
    return entries


def po_string(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n").replace("\t", "\\t")


def pot_text(app_dir):
    out = [HEADER]
    for (msgid, context), (plural, references) in entries_sorted(collect(app_dir)):
        lines = ["#: %s:%d" % reference for reference in sorted(set(references))]
        if context is not None:
            lines.append("msgctxt " + po_string(context))
        lines.append("msgid " + po_string(msgid))
        if plural is not None:
            lines += ["msgid_plural " + po_string(plural), 'msgstr[0] ""', 'msgstr[1] ""']
        else:
            lines.append('msgstr ""')
        out.append("\n".join(lines) + "\n")
    return "\n".join(out)


def entries_sorted(entries):
    return [((msgid, context), value) for (msgid, context), value in
            sorted(entries.items(), key=lambda item: (item[0][0], item[0][1] or ""))]


def template_path(app_dir):
    name = os.path.basename(os.path.normpath(app_dir))
    return os.path.join(app_dir, "po", "templates", (name[len("luci-app-"):] if name.startswith("luci-app-") else name)
                        + ".pot")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true", help="only compare with the file there")
    parser.add_argument("app", nargs="?", default=DEFAULT_APP, help="the app's folder")
    args = parser.parse_args(argv)
    try:
        text = pot_text(args.app)
    except (ScanError, OSError, ValueError) as e:
        print("luci_pot: %s" % e, file=sys.stderr)
        return 2
    path = template_path(args.app)
    if args.check:
        try:
            with open(path, encoding="utf-8") as f:
                current = f.read()
        except OSError:
            current = ""
        if current != text:
            sys.stdout.writelines(difflib.unified_diff(current.splitlines(True), text.splitlines(True), path,
                                                       "as made now"))
            return 1
        return 0
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    print("luci_pot: wrote %s" % path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
