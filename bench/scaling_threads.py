#!/usr/bin/env python3
"""standin-render wall time against its number of render threads.

    scaling_threads.py STANDIN_RENDER SCENE [--runs N] [--threads 1,2,4,...]
                       [--module-dir DIR] [--json OUT.json] [-- EXTRA ARGS...]

Renders SCENE with --threads 1, 2, 4, ... up to all cores (or the given
list), each --runs times, and prints the median wall time of each count, the
speed-up over one thread and the share of the render spent inside the
write-bucket calls, which the renderer makes one at a time under its lock.
That share comes from standin-render's --stats line.

The wall time is the whole process, as a user waits for it (scene loading
and Python start included). The callback module is bench/python/noop (every
function does nothing) unless --module-dir says otherwise, so that what is
measured is the renderer and the driver, not the module's own work.

With --json the results are also written as Google Benchmark-style JSON that
bench/report.py shows as its render-threads table.
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

STATS_LINE = re.compile(r"^standin-render: stats:(.*)$", re.M)


def parse_stats(text):
    """(write_bucket seconds, render seconds) from the --stats line, or None."""
    line = STATS_LINE.search(text)
    if not line:
        return None
    fields = dict(re.findall(r"(\w+)=([0-9.]+)", line.group(1)))
    try:
        return float(fields["write_bucket_s"]), float(fields["render_s"])
    except KeyError:
        return None


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("binary")
    parser.add_argument("scene")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--threads", default="")
    parser.add_argument("--module-dir", default=os.path.join(here, "python", "noop"))
    parser.add_argument("--json", default="")
    parser.add_argument("extra", nargs="*")
    args = parser.parse_args()

    cores = os.cpu_count() or 1
    if args.threads:
        counts = [int(t) for t in args.threads.split(",")]
    else:
        counts, t = [], 1
        while t < cores:
            counts.append(t)
            t *= 2
        counts.append(cores)

    out_dir = tempfile.mkdtemp(prefix="controlnet_scaling_")
    rows = []
    for n in counts:
        walls, shares = [], []
        for _ in range(args.runs):
            command = [args.binary, args.scene, "--threads", str(n), "--quiet",
                       "--python-path", args.module_dir, "--output", out_dir, "--stats"]
            command += args.extra
            start = time.monotonic()
            done = subprocess.run(command, capture_output=True, text=True)
            walls.append(time.monotonic() - start)
            if done.returncode != 0:
                sys.exit("scaling_threads: %s failed (%d):\n%s" %
                         (" ".join(command), done.returncode, done.stderr))
            stats = parse_stats(done.stdout + done.stderr)
            if stats:
                write_s, render_s = stats
                shares.append(write_s / render_s if render_s > 0 else 0.0)
        rows.append((n, statistics.median(walls), statistics.median(shares) if shares else None))
    shutil.rmtree(out_dir, ignore_errors=True)

    scene = os.path.splitext(os.path.basename(args.scene))[0]
    print("standin-render %s, median of %d runs" % (scene, args.runs))
    print("%-8s %-10s %-9s %s" % ("threads", "wall", "speed-up", "share of the render in write-bucket"))
    for n, wall, share in rows:
        print("%-8d %-10s %-9s %s" % (n, "%.3f s" % wall, "%.2fx" % (rows[0][1] / wall),
                                      "%.0f%%" % (100 * share) if share is not None else "n/a"))
    if args.json:
        benchmarks = []
        for n, wall, share in rows:
            run = {"name": "standin_render_%s/%d_threads" % (scene, n),
                   "run_name": "standin_render_%s/%d_threads" % (scene, n),
                   "run_type": "iteration", "iterations": args.runs,
                   "real_time": wall * 1e3, "cpu_time": 0.0, "time_unit": "ms",
                   "render_threads": n, "label": "render"}
            if share is not None:
                run["write_share"] = share
            benchmarks.append(run)
        with open(args.json, "w") as f:
            json.dump({"context": {}, "benchmarks": benchmarks}, f, indent=1)


if __name__ == "__main__":
    main()
