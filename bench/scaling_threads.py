#!/usr/bin/env python3
"""standin-render wall time against its number of render threads.

    scaling_threads.py STANDIN_RENDER SCENE [--runs N] [--threads 1,2,4,...]
                       [--resolution WxH] [--aa-samples N] [--baseline BINARY]
                       [--module-dir DIR] [--baseline-module-dir DIR] [--label NAME]
                       [--json OUT.json]
                       [-- EXTRA ARGS...]

Renders SCENE with --threads 1, 2, 4, ... up to all cores (or the given
list), each --runs times, and prints for each count the wall time and the
bucket phase (min and median), the speed-up over one thread, the share of
the bucket phase spent inside the write-bucket calls, which the renderer
makes one at a time under its lock, and that time per bucket. Those come
from standin-render's --stats line. --resolution and --aa-samples render a
variant of SCENE (e.g. 1920x1080 at 1 sample per pixel, a light render).
With --baseline, a second standin-render (for instance one built from an
earlier commit) renders the same runs, interleaved with the first, so that
both see the same machine; with --baseline-module-dir the baseline renders
with that callback module (an earlier checkout's python/, say), with the
same program unless --baseline is given too.

The wall time is the whole process, as a user waits for it (scene loading
and Python start included). The callback module is bench/python/noop (every
function does nothing) unless --module-dir says otherwise, so that what is
measured is the renderer and the driver, not the module's own work; with
another module, --label names it in the JSON results
(standin_render_SCENE_LABEL/N_threads).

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


def parse_fields(text):
    """Every number of the --stats line by name, or None."""
    line = STATS_LINE.search(text)
    if not line:
        return None
    return {k: float(v) for k, v in re.findall(r"(\w+)=([0-9.]+)", line.group(1))}


def summary(values):
    return (min(values), statistics.median(values)) if values else (None, None)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("binary")
    parser.add_argument("scene")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--threads", default="")
    parser.add_argument("--module-dir", default=os.path.join(here, "python", "noop"))
    parser.add_argument("--label", default="")
    parser.add_argument("--resolution", default="")
    parser.add_argument("--aa-samples", type=int, default=0)
    parser.add_argument("--baseline", default="")
    parser.add_argument("--baseline-module-dir", default="")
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
    scene_path = args.scene
    scene = os.path.splitext(os.path.basename(args.scene))[0]
    if args.resolution or args.aa_samples:
        with open(args.scene) as f:
            variant = json.load(f)
        if args.resolution:
            variant["resolution"] = [int(v) for v in args.resolution.lower().split("x")]
            scene += "_" + args.resolution
        if args.aa_samples:
            variant["aa_samples"] = args.aa_samples
            scene += "_%dspp" % args.aa_samples
        scene_path = os.path.join(out_dir, "scene.json")
        with open(scene_path, "w") as f:
            json.dump(variant, f)

    binaries = [("ours", args.binary, args.module_dir)]
    if args.baseline or args.baseline_module_dir:
        binaries.append(("baseline", args.baseline or args.binary,
                         args.baseline_module_dir or args.module_dir))
    samples = {(b[0], n): [] for b in binaries for n in counts}
    for run in range(args.runs):
        for n in counts:
            # Alternating which goes first, so that neither always meets a warm cache.
            order = binaries if run % 2 == 0 else list(reversed(binaries))
            for label, binary, module_dir in order:
                command = [binary, scene_path, "--threads", str(n), "--quiet",
                           "--python-path", module_dir, "--output", out_dir, "--stats"]
                command += args.extra
                start = time.monotonic()
                done = subprocess.run(command, capture_output=True, text=True)
                wall = time.monotonic() - start
                if done.returncode != 0:
                    sys.exit("scaling_threads: %s failed (%d):\n%s" %
                             (" ".join(command), done.returncode, done.stderr))
                samples[(label, n)].append((wall, parse_fields(done.stdout + done.stderr)))
    shutil.rmtree(out_dir, ignore_errors=True)

    rows = {}
    for label, _, _ in binaries:
        rows[label] = []
        for n in counts:
            runs = samples[(label, n)]
            stats = [f for _, f in runs if f]
            rows[label].append({
                "threads": n,
                "wall": summary([w for w, _ in runs]),
                "render": summary([f["render_s"] for f in stats]),
                "share": summary([f["write_bucket_s"] / f["render_s"] for f in stats
                                  if f["render_s"] > 0]),
                "lock_per_bucket": summary([f["write_bucket_s"] / f["write_bucket_calls"]
                                            for f in stats if f.get("write_bucket_calls")]),
            })

    def fmt(value, scale, unit):
        return "n/a" if value is None else "%.3g %s" % (value * scale, unit)

    for label, binary, module_dir in binaries:
        print("standin-render %s (%s: %s, module %s), %d runs, min / median" %
              (scene, label, binary, module_dir, args.runs))
        print("%-8s %-20s %-20s %-18s %-16s %s" % ("threads", "wall", "bucket phase",
                                                  "speed-up (median)", "lock share",
                                                  "in the lock per bucket"))
        first = rows[label][0]
        for r in rows[label]:
            speed = "%.2fx / %.2fx" % (first["wall"][1] / r["wall"][1],
                                       first["render"][1] / r["render"][1]) \
                if r["render"][1] else "n/a"
            print("%-8d %-20s %-20s %-18s %-16s %s" % (
                r["threads"],
                "%s / %s" % (fmt(r["wall"][0], 1, "s"), fmt(r["wall"][1], 1, "s")),
                "%s / %s" % (fmt(r["render"][0], 1, "s"), fmt(r["render"][1], 1, "s")),
                speed,
                "%s / %s" % (fmt(r["share"][0], 100, "%"), fmt(r["share"][1], 100, "%")),
                "%s / %s" % (fmt(r["lock_per_bucket"][0], 1e6, "us"),
                             fmt(r["lock_per_bucket"][1], 1e6, "us"))))
        print("(speed-up: of the wall time / of the bucket phase)")
        print()
    if args.json:
        benchmarks = []
        for label, _, _ in binaries:
            name = "standin_render_%s%s%s" % (scene, "_" + args.label if args.label else "",
                                              "" if label == "ours" else "_baseline")
            for r in rows[label]:
                run = {"name": "%s/%d_threads" % (name, r["threads"]),
                       "run_name": "%s/%d_threads" % (name, r["threads"]),
                       "run_type": "iteration", "iterations": args.runs,
                       "real_time": r["wall"][1] * 1e3, "cpu_time": 0.0, "time_unit": "ms",
                       "render_threads": r["threads"], "label": "render"}
                if r["share"][1] is not None:
                    run["write_share"] = r["share"][1]
                if r["lock_per_bucket"][1] is not None:
                    run["lock_per_bucket_s"] = r["lock_per_bucket"][1]
                if r["render"][1] is not None:
                    run["bucket_phase_s"] = r["render"][1]
                benchmarks.append(run)
        with open(args.json, "w") as f:
            json.dump({"context": {}, "benchmarks": benchmarks}, f, indent=1)


if __name__ == "__main__":
    main()
