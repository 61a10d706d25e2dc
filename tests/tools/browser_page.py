"""Headless Chromium for the page tests, and a page's DOM as it serialises
it (--dump-dom), parsed into a tree the tests query by tag, class and
attributes."""

import html.parser
import os
import shutil
import signal
import subprocess
import sys

VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}


def find_chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


def chromium_command(chromium, profile, *args, own_network=True):
    """Headless Chromium. With `own_network`, in a network namespace of its
    own, where it cannot reach any host (pages from files); without, in the
    caller's (see `private_network`)."""
    command = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--enable-logging=stderr", "--log-level=0", "--user-data-dir=" + profile] + list(args)
    if own_network and os.geteuid() == 0 and shutil.which("unshare"):
        command = ["unshare", "--net"] + command
    return command


def run_chromium(command, timeout):
    """(stdout, stderr) of a Chromium `command`. Headless Chromium now and
    then hangs on start-up on a loaded machine, whatever the page: the whole
    process group (its renderers too) is killed after `timeout` seconds and
    the command run once more; a page that hangs the browser hangs it twice."""
    for attempt in (1, 2):
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            return proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            print("Chromium gave no page within %d s (try %d of 2)" % (timeout, attempt), file=sys.stderr)
    raise AssertionError("Chromium hung twice on %s" % command[-1])


PRIVATE_NETWORK = "ORVIK_TEST_PRIVATE_NETWORK"


def private_network(argv):
    """Runs this program again in a network namespace of its own with only
    its loopback up (as root; otherwise it goes on where it is): its servers
    and the browser it starts reach each other and nothing else. The
    namespace goes when the program ends, however it ends."""
    if os.environ.get(PRIVATE_NETWORK) or os.geteuid() != 0 or not shutil.which("unshare"):
        return
    os.environ[PRIVATE_NETWORK] = "1"
    os.execvp("unshare", ["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$0" "$@"',
                          sys.executable] + argv)


class Node:
    def __init__(self, tag, attrs, parent):
        self.tag, self.attrs, self.parent, self.children = tag, attrs, parent, []

    def classes(self):
        return (self.attrs.get("class") or "").split()

    def text(self):
        return "".join(c if isinstance(c, str) else c.text() for c in self.children)

    def walk(self):
        for c in self.children:
            if isinstance(c, Node):
                yield c
                yield from c.walk()

    def all(self, tag=None, cls=None, **attrs):
        """Every element below this one with the tag, the class and the
        attribute values given (an attribute name's "_" stands for "-")."""
        return [n for n in self.walk() if (tag is None or n.tag == tag) and (cls is None or cls in n.classes())
                and all(n.attrs.get(k.replace("_", "-")) == v for k, v in attrs.items())]

    def one(self, tag=None, cls=None, **attrs):
        """The only such element; fails when there are none or several."""
        found = self.all(tag, cls, **attrs)
        assert len(found) == 1, "%d elements %s.%s %s" % (len(found), tag, cls, attrs)
        return found[0]

    def find(self, tag=None, cls=None, **attrs):
        """The first such element, or None."""
        found = self.all(tag, cls, **attrs)
        return found[0] if found else None


class Tree(html.parser.HTMLParser):
    def __init__(self, dom):
        super().__init__(convert_charrefs=True)
        self.root = Node("#document", {}, None)
        self.at = self.root
        self.feed(dom)
        self.close()

    def attributes(self, attrs):
        # A boolean attribute (checked, selected) has no value: "".
        return {k: (v if v is not None else "") for k, v in attrs}

    def handle_starttag(self, tag, attrs):
        node = Node(tag, self.attributes(attrs), self.at)
        self.at.children.append(node)
        if tag not in VOID:
            self.at = node

    def handle_startendtag(self, tag, attrs):
        self.at.children.append(Node(tag, self.attributes(attrs), self.at))

    def handle_endtag(self, tag):
        node = self.at
        while node is not self.root and node.tag != tag:
            node = node.parent
        if node is not self.root:
            self.at = node.parent

    def handle_data(self, data):
        self.at.children.append(data)
