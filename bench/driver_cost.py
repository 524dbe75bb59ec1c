#!/usr/bin/env python3
"""A render through the driver against the same render through the null driver.

    driver_cost.py STANDIN_RENDER NULL_DRIVER SCENE [--module-dir DIR] [--label NAME]
                   [--runs N] [--threads N] [--sizes 1920x1080,3840x2160]
                   [--aa-samples N] [--session N] [--handover] [--json OUT.json]
                   [-- EXTRA ARGS...]

Renders SCENE at each size (at --aa-samples per pixel, default 1) with
standin-render, once with the controlNet plug-in next to it (ours) and once
with --plugin NULL_DRIVER (bench/null_driver.cpp: the same node type, every
bucket accepted, nothing done with it), --runs times each, the two
interleaved and alternating which goes first, so that both see the same
machine. The callback module is the mtoa_callbacks of --module-dir
(default bench/python/noop, where every function does nothing); the null
driver never calls it, so with a module that does work the difference is
the driver and the module together. --label names the module in the
results (default: the folder's name).

Per size it prints, min and median over the runs: the wall time of the
whole process (scene, plug-in, Python start, render, close, exit) and the
ratio ours / null driver; the bucket phase and its ratio; the driver's
close (standin-render --stats: close_s); the peak resident memory of each
process.

With --session N (N >= 2) each size is also rendered --runs more times per
driver in processes that render the scene N times (standin-render --renders
N), as a session in the host re-renders: the interpreter, numpy and the
module are loaded by the first render, so renders 2 to N show what each
further render costs. Their time per render (--stats: pass_s, from the
driver's open to the end of its close) is printed, min and median over all
of them, with the ratio ours / null driver, and each process's peak
resident memory.

Every render runs with CONTROLNET_SPOOL=off: a module that hands the job over to the
generation worker hands nothing over. With --handover each size is also rendered --runs more
times with the plug-in alone, interleaved: once so, once handing the job over to a spool in a
temporary folder (a ticket written, fsync and rename, and the spool's workers looked up), and
the driver's close (close_s) of the two is compared.

With --json the wall times are also written as Google Benchmark-style JSON
(median and min aggregates), which bench/report.py shows as pairs
render_vs_null_driver/LABEL/SIZE/{ours,baseline}, with the close as the
part .../close, and the renders of a session as
render_vs_null_driver_session/LABEL/SIZE/{ours,baseline}, and the closes of --handover as
render_close_handover/LABEL/SIZE/{ours,baseline} (ours: handed over).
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
    """Every number of each --stats line (one per render) by name, in order."""
    return [{k: float(v) for k, v in re.findall(r"(\w+)=([0-9.]+)", line)}
            for line in STATS_LINE.findall(text)]


def run_once(command, spool="off"):
    """(wall seconds, stats of its last render, peak resident KiB, stats of every render) of
    one process, handing generation jobs over to `spool` ("off": none)."""
    env = dict(os.environ, CONTROLNET_SPOOL=spool)
    with tempfile.TemporaryFile() as out:
        start = time.monotonic()
        child = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT, env=env)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.monotonic() - start
        child.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        text = out.read().decode(errors="replace")
    if child.returncode != 0:
        sys.exit("driver_cost: %s failed (%d):\n%s" % (" ".join(command), child.returncode, text))
    stats = parse_stats(text)
    if not stats:
        sys.exit("driver_cost: no --stats line from %s:\n%s" % (" ".join(command), text))
    return wall, stats[-1], usage.ru_maxrss, stats


def summary(values):
    return min(values), statistics.median(values)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("binary")
    parser.add_argument("null_driver")
    parser.add_argument("scene")
    parser.add_argument("--module-dir", default=os.path.join(here, "python", "noop"))
    parser.add_argument("--label", default="")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--threads", type=int, default=0)
    parser.add_argument("--sizes", default="1920x1080,3840x2160")
    parser.add_argument("--aa-samples", type=int, default=1)
    parser.add_argument("--session", type=int, default=0)
    parser.add_argument("--handover", action="store_true")
    parser.add_argument("--json", default="")
    parser.add_argument("extra", nargs="*")
    args = parser.parse_args()
    if args.session == 1 or args.session < 0:
        parser.error("--session needs 2 renders or more (the first loads the module)")
    label = args.label or os.path.basename(os.path.normpath(args.module_dir))

    work = tempfile.mkdtemp(prefix="controlnet_driver_cost_")
    with open(args.scene) as f:
        base = json.load(f)
    sizes = [s.strip().lower() for s in args.sizes.split(",") if s.strip()]
    drivers = [("ours", []), ("null driver", ["--plugin", os.path.abspath(args.null_driver)])]
    results = {}
    sessions = {}
    handovers = {}  # size -> {"handed over": [close_s], "off": [close_s]}
    spool = os.path.join(work, "spool")
    for size in sizes:
        scene = dict(base, resolution=[int(v) for v in size.split("x")],
                     aa_samples=args.aa_samples)
        scene_path = os.path.join(work, "scene_%s.json" % size)
        with open(scene_path, "w") as f:
            json.dump(scene, f)
        runs = {name: [] for name, _ in drivers}
        session = {name: [] for name, _ in drivers}  # per render 2 to N: its stats
        session_rss = {name: [] for name, _ in drivers}  # per process
        renders = [1] + ([args.session] if args.session else [])
        for run in range(args.runs):
            order = drivers if run % 2 == 0 else list(reversed(drivers))
            for count in renders:
                for name, plugin in order:
                    command = [args.binary, scene_path, "--quiet", "--stats",
                               "--python-path", args.module_dir,
                               "--output", os.path.join(work, "out")] + plugin
                    if args.threads:
                        command += ["--threads", str(args.threads)]
                    if count > 1:
                        command += ["--renders", str(count)]
                    result = run_once(command + args.extra)
                    if count > 1:
                        _, _, peak_kib, every_render = result
                        session[name].extend(every_render[1:])  # the first loads the module
                        session_rss[name].append(peak_kib)
                    else:
                        runs[name].append(result)
        if args.handover:
            closes = handovers[size] = {"handed over": [], "off": []}
            for run in range(args.runs):
                sides = [("off", "off"), ("handed over", spool)]
                for name, where in (sides if run % 2 == 0 else reversed(sides)):
                    command = [args.binary, scene_path, "--quiet", "--stats",
                               "--python-path", args.module_dir,
                               "--output", os.path.join(work, "out")]
                    if args.threads:
                        command += ["--threads", str(args.threads)]
                    closes[name].append(run_once(command + args.extra, where)[1]["close_s"])
            if not os.listdir(os.path.join(spool, "pending")):
                sys.exit("driver_cost: --handover: the module handed no job over (is "
                         "enableInference on, and does the module hand jobs over?)")
        results[size] = runs
        sessions[size] = session, session_rss
    shutil.rmtree(work, ignore_errors=True)

    print("render through the driver (module %s: %s) against the null driver, %d runs, "
          "%d sample(s) per pixel, min / median" % (label, args.module_dir, args.runs,
                                                   args.aa_samples))
    header = ("size", "driver", "wall", "bucket phase", "close", "peak RSS")
    rows = [header]
    ratios = []
    for size in sizes:
        runs = results[size]
        for name, _ in drivers:
            r = runs[name]
            wall = summary([w for w, _, _, _ in r])
            phase = summary([s["render_s"] for _, s, _, _ in r])
            close = summary([s["close_s"] for _, s, _, _ in r])
            rss = summary([k for _, _, k, _ in r])
            rows.append((size, name, "%.3f / %.3f s" % wall, "%.3f / %.3f s" % phase,
                         "%.1f / %.1f ms" % (close[0] * 1e3, close[1] * 1e3),
                         "%.1f / %.1f MB" % (rss[0] * 1.024e-3, rss[1] * 1.024e-3)))
        ours, null = runs["ours"], runs["null driver"]
        ratios.append((size,
                       min(w for w, _, _, _ in ours) / min(w for w, _, _, _ in null),
                       statistics.median(w for w, _, _, _ in ours) /
                       statistics.median(w for w, _, _, _ in null),
                       min(s["render_s"] for _, s, _, _ in ours) /
                       min(s["render_s"] for _, s, _, _ in null),
                       statistics.median(s["render_s"] for _, s, _, _ in ours) /
                       statistics.median(s["render_s"] for _, s, _, _ in null)))
    widths = [max(len(r[i]) for r in rows) for i in range(len(header))]
    for r in rows:
        print("  ".join(v.ljust(w) for v, w in zip(r, widths)).rstrip())
    for size, wall_min, wall_median, phase_min, phase_median in ratios:
        print("%s: ours / null driver: wall %.2fx / %.2fx, bucket phase %.2fx / %.2fx "
              "(min / median)" % (size, wall_min, wall_median, phase_min, phase_median))

    if args.session:
        print("in a session: renders 2 to %d of each process, %d per driver and size, "
              "min / median" % (args.session, args.runs * (args.session - 1)))
        rows = [("size", "driver", "per render", "bucket phase", "close", "peak RSS")]
        for size in sizes:
            for name, _ in drivers:
                measured = sessions[size][0][name]
                per = summary([s["pass_s"] for s in measured])
                phase = summary([s["render_s"] for s in measured])
                close = summary([s["close_s"] for s in measured])
                rss = summary(sessions[size][1][name])
                rows.append((size, name, "%.3f / %.3f s" % per, "%.3f / %.3f s" % phase,
                             "%.1f / %.1f ms" % (close[0] * 1e3, close[1] * 1e3),
                             "%.1f / %.1f MB" % (rss[0] * 1.024e-3, rss[1] * 1.024e-3)))
        widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
        for r in rows:
            print("  ".join(v.ljust(w) for v, w in zip(r, widths)).rstrip())
        for size in sizes:
            ours, null = ([s["pass_s"] for s in sessions[size][0][name]]
                          for name in ("ours", "null driver"))
            print("%s, in a session: ours / null driver: per render %.2fx / %.2fx (min / median)"
                  % (size, min(ours) / min(null),
                     statistics.median(ours) / statistics.median(null)))

    if args.handover:
        print("the close with the job handed over to a spool against CONTROLNET_SPOOL=off, "
              "%d runs each, min / median" % args.runs)
        for size in sizes:
            on, off = handovers[size]["handed over"], handovers[size]["off"]
            print("%s: %.1f / %.1f ms against %.1f / %.1f ms: %.3fx / %.3fx"
                  % (size, min(on) * 1e3, statistics.median(on) * 1e3, min(off) * 1e3,
                     statistics.median(off) * 1e3, min(on) / min(off),
                     statistics.median(on) / statistics.median(off)))

    if args.json:
        benchmarks = []

        def aggregate(name, seconds, which, run_label):
            benchmarks.append({"name": "%s_%s" % (name, which), "run_name": name,
                               "run_type": "aggregate", "aggregate_name": which,
                               "iterations": args.runs, "real_time": seconds * 1e3,
                               "cpu_time": 0.0, "time_unit": "ms", "label": run_label})

        for size in sizes:
            case = "render_vs_null_driver/%s/%s_%dspp" % (label, size, args.aa_samples)
            for side, name in (("ours", "ours"), ("baseline", "null driver")):
                walls = [w for w, _, _, _ in results[size][name]]
                aggregate("%s/%s" % (case, side), statistics.median(walls), "median", "render")
                aggregate("%s/%s" % (case, side), min(walls), "min", "render")
                if args.session:
                    per = [s["pass_s"] for s in sessions[size][0][name]]
                    session_case = "render_vs_null_driver_session/%s/%s_%dspp/%s" % (
                        label, size, args.aa_samples, side)
                    aggregate(session_case, statistics.median(per), "median", "render")
                    aggregate(session_case, min(per), "min", "render")
            closes = [s["close_s"] for _, s, _, _ in results[size]["ours"]]
            aggregate(case + "/close", statistics.median(closes), "median", "close")
            if args.handover:
                handover = "render_close_handover/%s/%s_%dspp" % (label, size, args.aa_samples)
                for side, name in (("ours", "handed over"), ("baseline", "off")):
                    closes = handovers[size][name]
                    aggregate("%s/%s" % (handover, side), statistics.median(closes), "median",
                              "close")
                    aggregate("%s/%s" % (handover, side), min(closes), "min", "close")
        with open(args.json, "w") as f:
            json.dump({"context": {}, "benchmarks": benchmarks}, f, indent=1)


if __name__ == "__main__":
    main()
