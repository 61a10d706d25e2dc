"""Runs the test classes of tests/openwrt, ORVIK_JOBS at a time, each in a
process of its own (`python3 -m unittest -v MODULE.CLASS`): most of their
time is spent waiting on a router's daemons, so two run side by side in
about the time of one. Prints each class's output as it ends, then "Ran N
tests" and "OK" or "FAILED" with the classes that failed; exits 1 when any
did.

    python3 run_tests.py [PATTERN]     (default test_*.py)"""

import concurrent.futures
import os
import re
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def test_classes(pattern):
    """MODULE.CLASS of every test class discovery finds, in its order."""
    names = []

    def walk(suite):
        for item in suite:
            if isinstance(item, unittest.TestSuite):
                walk(item)
            else:
                name = f"{type(item).__module__}.{type(item).__name__}"
                if isinstance(item, unittest.loader._FailedTest):
                    # A module that did not import: run on its own, it says why.
                    name = item.id().rsplit(".", 1)[1]
                if name not in names:
                    names.append(name)
    walk(unittest.defaultTestLoader.discover(HERE, pattern=pattern))
    return names


def run(name):
    result = subprocess.run([sys.executable, "-m", "unittest", "-v", name], cwd=HERE, capture_output=True,
                            text=True)
    return name, result.returncode, result.stderr + result.stdout


def main():
    pattern = sys.argv[1] if len(sys.argv) > 1 else "test_*.py"
    started = time.monotonic()
    total, failed = 0, []
    jobs = int(os.environ.get("ORVIK_JOBS", "2"))
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for name, status, output in pool.map(run, test_classes(pattern)):
            print(f"==== {name}\n{output}", flush=True)
            ran = re.search(r"^Ran (\d+) tests?", output, re.M)
            total += int(ran.group(1)) if ran else 0
            if status != 0:
                failed.append(name)
    print(f"Ran {total} tests in {time.monotonic() - started:.1f}s")
    print(f"FAILED ({', '.join(failed)})" if failed else f"OK ({total} tests)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
