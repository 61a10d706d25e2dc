"""The simulated medium itself (sim/bench_medium.py): journal appends and datagrams counted."""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import testbed  # noqa: E402
from benchmarks.common import (Figure)  # noqa: E402


def bench_medium(seconds, figures):
    out = subprocess.run([sys.executable, os.path.join(testbed.REPO, "sim", "bench_medium.py"),
                          "--seconds", str(seconds)], capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise RuntimeError("bench_medium failed: " + out.stderr[-2000:])
    print(out.stdout, end="")
    for line in out.stdout.splitlines():
        words = line.split()
        if line.strip().startswith("append one journal line"):
            fig = Figure("medium: journal appends per second", "ops/s", None, None)
            fig.add(round(1e6 / float(words[-2]), 0))
            figures.append(fig)
        flat_out = re.match(r"\s*flat-out\s+sent\s+(\d+).*counted\s+(\d+)", line)
        if flat_out:
            sent, counted = int(flat_out.group(1)), int(flat_out.group(2))
            counted_per_s = counted / seconds
            fig = Figure("medium: datagrams counted per second", "dgrams/s", None, None,
                         note="counted %d of %d sent flat out" % (counted, sent))
            fig.add(round(counted_per_s, 0))
            # A 32-node training stage measures one pair at a time: two senders of at
            # most 100 datagrams per 10 ms each.
            fig.note += "; a training measurement needs at most 20000/s: margin %.1fx" % (counted_per_s / 20000)
            figures.append(fig)
