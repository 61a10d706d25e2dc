#!/usr/bin/env python3
"""No module stands above itself: the include graph of the C++ modules and
the import graph of the Python and LuCI modules have no circle.

A C++ module is a header with its source (`orvik_ath.h` + `orvik_ath.cpp`);
it uses every module whose header one of its files includes with quotes. A
Python module uses the project's modules it imports; a LuCI module the
modules its `'require …'` lines name. A circle means no module of it can be
read, built or tested without the others: the check names every circle found.

    test_module_circles.py            (run from anywhere; unittest)
"""

import os
import re
import sys
import tempfile
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CPP_DIRS = ["common", "protocol", "coordinator", "slave", "sim", "tests"]
PYTHON_DIRS = ["sim", "tools", "tests", "openwrt"]
LUCI_RESOURCES = os.path.join("openwrt", "luci-app-orvik", "htdocs", "luci-static", "resources")
SKIP_DIRS = {"build", "third_party", "node_modules", ".git", "__pycache__"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
PY_IMPORT = re.compile(r'^\s*(?:from\s+([\w.]+)\s+import|import\s+([\w., ]+))', re.M)
LUCI_REQUIRE = re.compile(r"""^\s*['"]require\s+([\w.]+)(?:\s+as\s+\w+)?['"]\s*;""", re.M)


def walk(root, dirs, suffixes):
    for top in dirs:
        for folder, subdirs, files in os.walk(os.path.join(root, top)):
            subdirs[:] = sorted(d for d in subdirs if d not in SKIP_DIRS)
            for name in sorted(files):
                if name.endswith(suffixes):
                    yield os.path.join(folder, name)


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def cpp_graph(root):
    """{module: {modules it includes}}, a module named by its path without
    the extension, relative to `root`."""
    files = list(walk(root, CPP_DIRS, (".h", ".hpp", ".cpp", ".inc")))
    by_name = {}
    for path in files:
        by_name.setdefault(os.path.basename(path), []).append(path)
    graph = {}
    for path in files:
        module = os.path.relpath(os.path.splitext(path)[0], root)
        uses = graph.setdefault(module, set())
        for included in INCLUDE.findall(read(path)):
            local = os.path.normpath(os.path.join(os.path.dirname(path), included))
            candidates = [local] if os.path.exists(local) else by_name.get(os.path.basename(included), [])
            if len(candidates) != 1:
                continue  # a system header, or a name the include paths disambiguate
            target = os.path.relpath(os.path.splitext(candidates[0])[0], root)
            if target != module:
                uses.add(target)
    return graph


def python_graph(root):
    files = list(walk(root, PYTHON_DIRS, (".py",)))
    # Scripts import their neighbours by bare name (the folder is on sys.path).
    by_folder = {}
    for path in files:
        by_folder.setdefault(os.path.dirname(path), {})[os.path.splitext(os.path.basename(path))[0]] = path
    graph = {}
    for path in files:
        module = os.path.relpath(os.path.splitext(path)[0], root)
        uses = graph.setdefault(module, set())
        for source_module, imported in PY_IMPORT.findall(read(path)):
            names = [source_module] if source_module else [n.strip().split()[0] for n in imported.split(",")]
            for name in names:
                first = name.split(".")[0]
                for folder, modules in by_folder.items():
                    # Its own folder first; otherwise a unique project module of that name.
                    if folder == os.path.dirname(path) and first in modules:
                        target = modules[first]
                        break
                else:
                    matches = [m[first] for m in by_folder.values() if first in m]
                    if len(matches) != 1:
                        continue
                    target = matches[0]
                target = os.path.relpath(os.path.splitext(target)[0], root)
                if target != module:
                    uses.add(target)
    return graph


def luci_graph(root):
    resources = os.path.join(root, LUCI_RESOURCES)
    graph = {}
    for path in walk(root, [LUCI_RESOURCES], (".js",)):
        module = os.path.relpath(os.path.splitext(path)[0], resources).replace(os.sep, ".")
        uses = graph.setdefault(module, set())
        for required in LUCI_REQUIRE.findall(read(path)):
            if os.path.exists(os.path.join(resources, *required.split(".")) + ".js") and required != module:
                uses.add(required)
    return graph


def circles(graph):
    """Every strongly connected set of two or more modules (Tarjan), each
    sorted, the list sorted."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(node):
        # Iterative, so deep include chains cannot exhaust Python's stack.
        work = [(node, iter(sorted(graph.get(node, ()))))]
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        while work:
            current, successors = work[-1]
            for succ in successors:
                if succ not in index:
                    index[succ] = low[succ] = counter[0]
                    counter[0] += 1
                    stack.append(succ)
                    on_stack.add(succ)
                    work.append((succ, iter(sorted(graph.get(succ, ())))))
                    break
                if succ in on_stack:
                    low[current] = min(low[current], index[succ])
            else:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[current])
                if low[current] == index[current]:
                    group = []
                    while True:
                        member = stack.pop()
                        on_stack.discard(member)
                        group.append(member)
                        if member == current:
                            break
                    if len(group) > 1:
                        found.append(sorted(group))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return sorted(found)


def describe(graph, group):
    """One line per module of the circle: what it uses inside the circle."""
    members = set(group)
    return "\n".join("  %s -> %s" % (m, ", ".join(sorted(graph[m] & members))) for m in group)


class ProjectHasNoCircle(unittest.TestCase):
    def check(self, graph):
        self.assertTrue(graph, "no modules found")
        found = circles(graph)
        self.assertEqual(found, [], "modules that stand above themselves:\n" +
                         "\n\n".join(describe(graph, g) for g in found))

    def test_cpp_includes(self):
        self.check(cpp_graph(SOURCE))

    def test_python_imports(self):
        self.check(python_graph(SOURCE))

    def test_luci_requires(self):
        self.check(luci_graph(SOURCE))


class CheckSeesACircle(unittest.TestCase):
    """The check on small trees: it finds the circles the project must not
    have, through headers, sources and bare-name imports alike."""

    def tree(self, files):
        root = tempfile.mkdtemp(prefix="orvik-circles-")
        self.addCleanup(lambda: __import__("shutil").rmtree(root, ignore_errors=True))
        for name, text in files.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        return root

    def test_cases(self):
        cases = [
            ("a source closes a circle of three headers",
             {"coordinator/a.h": "", "coordinator/a.cpp": '#include "b.h"\n',
              "coordinator/b.h": "", "coordinator/b.cpp": '#include "c.h"\n',
              "coordinator/c.h": "", "coordinator/c.cpp": '#include "a.h"\n#include <vector>\n'},
             cpp_graph, [["coordinator/a", "coordinator/b", "coordinator/c"]]),
            ("a header includes the header of a module that includes it",
             {"slave/u.h": '#include "s.h"\n', "slave/s.h": "", "slave/s.cpp": '#include "u.h"\n'},
             cpp_graph, [["slave/s", "slave/u"]]),
            ("a chain without circle",
             {"common/x.h": "", "common/y.h": '#include "x.h"\n', "common/y.cpp": '#include "y.h"\n'},
             cpp_graph, []),
            ("two scripts import each other by bare name",
             {"sim/p.py": "import os\nimport q\n", "sim/q.py": "from p import thing\n"},
             python_graph, [["sim/p", "sim/q"]]),
            ("an import inside a function counts too",
             {"sim/p.py": "def f():\n    import q\n", "sim/q.py": "import p\n"},
             python_graph, [["sim/p", "sim/q"]]),
            ("LuCI modules require each other",
             {LUCI_RESOURCES + "/orvik/a.js": "'use strict';\n'require orvik.b as b';\n",
              LUCI_RESOURCES + "/orvik/b.js": "'use strict';\n'require orvik.a';\n'require baseclass';\n"},
             luci_graph, [["orvik.a", "orvik.b"]]),
        ]
        for name, files, graph_of, expected in cases:
            with self.subTest(name):
                self.assertEqual(circles(graph_of(self.tree(files))), expected)


if __name__ == "__main__":
    unittest.main(verbosity=2)
