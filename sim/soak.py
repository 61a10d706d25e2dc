#!/usr/bin/env python3
"""orvik soak: a small simulated mesh left running, its daemons watched for growth.

    sim/soak.py [--minutes N] [--world FILE] [--out DIR] [--interval SECONDS]

Runs the world (default: the two-node pair) in the testbed with the
coordinator in its normal loop: a discovery every pass and, after the first
training, a full retraining every 5 minutes. The retraining needs the start
hour to be entered after the first training has finished, so the daemons run
in a time zone whose next hour begins --first-retrain seconds after the start
(the start hour is that hour, the frequency 5 minutes).

Every --interval seconds it samples each daemon's resident memory, open
descriptors, threads and files left behind (the entries of its node directory,
where its /tmp paths point in the testbed, and descriptors it holds under
/tmp), and whether a training stage is running. It writes samples.json,
samples.csv and summary.txt to --out, prints the summary and exits 1 when:
  - a daemon ended or was replaced,
  - fewer than two training stages ran (the run proves nothing),
  - between the quiet samples after the first training (the baseline) and the
    last quiet samples, descriptors, threads or files grew at all, or resident
    memory grew by more than the allowance.
Quiet samples are the ones taken outside a training stage: during one, the
slaves run a traffic worker thread and the coordinator holds a command socket.
"""

import argparse
import csv
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import testbed  # noqa: E402

RETRAIN_MINUTES = 5
STAGE_START = "Training triggered for new mesh pair"
STAGE_END = "Training ends"
METRICS = ("rss_kb", "fds", "threads", "files")


def read_status_fields(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def sample_process(pid, node_dir):
    """One daemon's figures, or None when the process is gone."""
    try:
        status = read_status_fields(pid)
        fd_dir = "/proc/%d/fd" % pid
        fds = os.listdir(fd_dir)
        under_tmp = 0
        for fd in fds:
            try:
                if os.readlink(os.path.join(fd_dir, fd)).startswith("/tmp/"):
                    under_tmp += 1
            except OSError:
                pass  # closed between the listing and the look
        return {"rss_kb": int(status["VmRSS"].split()[0]),
                "fds": len(fds),
                "threads": int(status["Threads"]),
                "files": len(os.listdir(node_dir)) + under_tmp}
    except (OSError, KeyError, ValueError):
        return None


def time_zone_for_boundary(seconds_ahead):
    """A POSIX TZ text whose local hour changes `seconds_ahead` seconds from
    now, and that coming local hour."""
    now = int(time.time())
    target = now + seconds_ahead
    offset = (3600 - target % 3600) % 3600  # local = UTC + offset
    hour = ((target + offset) // 3600) % 24
    return testbed.posix_time_zone(offset), hour


class Soak:
    def __init__(self, args):
        self.args = args
        self.samples = []
        self.problems = []
        self.pids = {}

    def daemons(self, bed):
        found = {"coordinator": (bed.coordinator, bed.node_run_dir(bed.root))}
        for name in bed.nodes:
            found["slave-" + name] = (bed.slaves.get(name), bed.node_run_dir(name))
        return found

    def stage_counts(self, bed):
        log = bed.coordinator_log()
        return log.count(STAGE_START), log.count(STAGE_END)

    def take_sample(self, bed, t0):
        started, ended = self.stage_counts(bed)
        row = {"t_s": round(time.monotonic() - t0, 1), "time": time.strftime("%H:%M:%S", time.gmtime()),
               "stages_started": started, "stages_ended": ended,
               "quiet": started == ended, "daemons": {}}
        for name, (proc, node_dir) in self.daemons(bed).items():
            pid = proc.pid if proc is not None else None
            if pid is None or proc.poll() is not None:
                self.problem("%s is not running at %.0f s" % (name, row["t_s"]))
                continue
            if self.pids.setdefault(name, pid) != pid:
                self.problem("%s was replaced (pid %d, then %d)" % (name, self.pids[name], pid))
            figures = sample_process(pid, node_dir)
            if figures is None:
                self.problem("%s vanished while sampled at %.0f s" % (name, row["t_s"]))
                continue
            row["daemons"][name] = figures
        self.samples.append(row)
        print("[%6.0f s] stages %d/%d%s  %s" % (
            row["t_s"], ended, started, "" if row["quiet"] else " (training)",
            "  ".join("%s rss=%dK fd=%d thr=%d files=%d" % (n, d["rss_kb"], d["fds"], d["threads"], d["files"])
                      for n, d in row["daemons"].items())), flush=True)

    def problem(self, text):
        if text not in self.problems:
            self.problems.append(text)

    def run(self):
        args = self.args
        tz, hour = time_zone_for_boundary(args.first_retrain)
        root_conf = {"training_start_hour": str(hour), "training_frequency_minutes": str(RETRAIN_MINUTES)}
        bed = testbed.Testbed(args.world, root_conf=root_conf, tz=tz)
        print("soak: %s for %d min, sample every %d s; daemons' TZ %s, start hour %d, retraining every %d min"
              % (os.path.basename(args.world), args.minutes, args.interval, tz, hour, RETRAIN_MINUTES), flush=True)
        t0 = time.monotonic()
        end = t0 + args.minutes * 60
        with bed:
            print("soak: run directory %s" % bed.run_dir, flush=True)
            next_sample = time.monotonic()
            while True:
                now = time.monotonic()
                if now >= next_sample:
                    self.take_sample(bed, t0)
                    next_sample += args.interval
                    if now >= end:
                        break
                time.sleep(min(1.0, max(0.0, next_sample - time.monotonic())))
            self.coordinator_errors = [line for line in bed.coordinator_log().splitlines() if "ERROR" in line]
        self.judge()
        self.write()
        return 0 if not self.problems else 1

    def judge(self):
        args = self.args
        last = self.samples[-1] if self.samples else {"stages_ended": 0}
        if last["stages_ended"] < 2:
            self.problem("only %d training stage(s) finished: the run is too short to judge" % last["stages_ended"])
        # Baseline: quiet samples once the first training stage has ended.
        settled = [s for s in self.samples if s["quiet"] and s["stages_ended"] >= 1]
        window = args.window
        if len(settled) < 2 * window:
            self.problem("only %d quiet samples after the first training: need %d" % (len(settled), 2 * window))
            self.verdicts = {}
            return
        base, final = settled[:window], settled[-window:]
        self.verdicts = {}
        for name in base[0]["daemons"]:
            verdict = {}
            for metric in METRICS:
                before = [s["daemons"][name][metric] for s in base if name in s["daemons"]]
                after = [s["daemons"][name][metric] for s in final if name in s["daemons"]]
                if not before or not after:
                    continue
                # A leak raises the floor: the least of the last samples
                # against the most of the first ones.
                allowance = 0
                if metric == "rss_kb":
                    allowance = max(args.rss_allowance_kb, max(before) * args.rss_allowance_pct // 100)
                growth = min(after) - max(before)
                verdict[metric] = {"baseline_max": max(before), "final_min": min(after),
                                   "growth": growth, "allowance": allowance}
                if growth > allowance:
                    self.problem("%s: %s grew from %d to %d (allowance %d)"
                                 % (name, metric, max(before), min(after), allowance))
            self.verdicts[name] = verdict

    def write(self):
        out = self.args.out
        os.makedirs(out, exist_ok=True)
        with open(os.path.join(out, "samples.json"), "w") as f:
            json.dump({"world": self.args.world, "minutes": self.args.minutes,
                       "interval_s": self.args.interval, "samples": self.samples}, f, indent=1)
        with open(os.path.join(out, "samples.csv"), "w", newline="") as f:
            writer = csv.writer(f)
            writer.writerow(["t_s", "time", "stages_started", "stages_ended", "quiet", "daemon"] + list(METRICS))
            for s in self.samples:
                for name, d in s["daemons"].items():
                    writer.writerow([s["t_s"], s["time"], s["stages_started"], s["stages_ended"],
                                     int(s["quiet"]), name] + [d[m] for m in METRICS])
        lines = ["orvik soak: %s, %d min, %d samples, %d training stages finished"
                 % (os.path.basename(self.args.world), self.args.minutes, len(self.samples),
                    self.samples[-1]["stages_ended"] if self.samples else 0)]
        for name, verdict in getattr(self, "verdicts", {}).items():
            lines.append("  %s: %s" % (name, ", ".join(
                "%s %d -> %d (%+d, allowed %d)" % (m, v["baseline_max"], v["final_min"], v["growth"], v["allowance"])
                for m, v in verdict.items())))
        errors = getattr(self, "coordinator_errors", [])
        lines.append("  coordinator error lines: %d" % len(errors))
        lines += ["  PROBLEM: " + p for p in self.problems]
        lines.append("RESULT: " + ("PASS" if not self.problems else "FAIL"))
        text = "\n".join(lines) + "\n"
        with open(os.path.join(out, "summary.txt"), "w") as f:
            f.write(text)
        print(text, end="", flush=True)
        print("soak: samples and summary in %s" % out, flush=True)


def main():
    parser = argparse.ArgumentParser(description="Soak a small simulated mesh and check its daemons for growth.")
    parser.add_argument("--minutes", type=int, default=120)
    parser.add_argument("--world", default=os.path.join(testbed.REPO, "sim", "worlds", "pair.json"))
    parser.add_argument("--out", default=os.path.join(os.getcwd(), "soak-result"))
    parser.add_argument("--interval", type=int, default=60, help="seconds between samples")
    parser.add_argument("--first-retrain", type=int, default=240,
                        help="seconds from the start to the first scheduled retraining (after the first training)")
    parser.add_argument("--window", type=int, default=2, help="quiet samples compared at each end")
    parser.add_argument("--rss-allowance-kb", type=int, default=256)
    parser.add_argument("--rss-allowance-pct", type=int, default=5)
    args = parser.parse_args()
    if args.minutes < 1 or args.interval < 1 or args.window < 1:
        parser.error("minutes, interval and window must be positive")
    sys.exit(Soak(args).run())


if __name__ == "__main__":
    main()
