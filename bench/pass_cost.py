#!/usr/bin/env python3
"""What each pass of a progressive render costs with the reference callback module.

    pass_cost.py STANDIN_RENDER SCENE [--runs N] [--threads N] [--resolution WxH]
                 [--aa-samples N] [--module-dir DIR] [--json OUT.json]

Renders SCENE with standin-render --progressive (passes of 1, 2, then
--aa-samples samples per pixel side, default 3; the options node's pass_index
and total_passes say which pass each is), --runs times in each of two ways,
interleaved: as the module does by default, writing the last pass only, and
with CONTROLNET_WRITE_EVERY_PASS=1, writing every pass. Per pass it prints,
min and median over the runs, the bucket phase, the driver's close (which
holds render_finished) and the whole pass (standin-render --stats:
render_s, close_s, pass_s). The callback module is the reference one
(python/ of this checkout) unless --module-dir says otherwise. With --json
the closes are also written as Google Benchmark-style JSON, which
bench/report.py shows as the parts progressive_pass/MODE/passI_of_N/close.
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

STATS = re.compile(r"^standin-render: stats:(.*)$", re.M)
MODES = (("last_pass_only", {}), ("every_pass", {"CONTROLNET_WRITE_EVERY_PASS": "1"}))


def run(command, env):
    done = subprocess.run(command, capture_output=True, text=True, env=dict(os.environ, **env))
    if done.returncode != 0:
        sys.exit("pass_cost: %s failed (%d):\n%s" % (" ".join(command), done.returncode,
                                                     done.stderr))
    return [{k: float(v) for k, v in re.findall(r"(\w+)=([0-9.]+)", line)}
            for line in STATS.findall(done.stdout + done.stderr)]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("binary")
    parser.add_argument("scene")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--threads", type=int, default=0)
    parser.add_argument("--resolution", default="1920x1080")
    parser.add_argument("--aa-samples", type=int, default=3)
    parser.add_argument("--module-dir", default=os.path.join(here, "..", "python"))
    parser.add_argument("--json", default="")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="controlnet_pass_cost_")
    with open(args.scene) as f:
        scene = json.load(f)
    scene["resolution"] = [int(v) for v in args.resolution.lower().split("x")]
    scene["aa_samples"] = args.aa_samples
    scene_path = os.path.join(work, "scene.json")
    with open(scene_path, "w") as f:
        json.dump(scene, f)
    command = [args.binary, scene_path, "--progressive", "--quiet", "--stats",
               "--python-path", os.path.abspath(args.module_dir),
               "--output", os.path.join(work, "out")]
    if args.threads:
        command += ["--threads", str(args.threads)]
    passes = {name: [] for name, _ in MODES}  # mode -> runs -> passes -> stats
    for index in range(args.runs):
        for name, env in (MODES if index % 2 == 0 else tuple(reversed(MODES))):
            passes[name].append(run(command, env))
    shutil.rmtree(work, ignore_errors=True)

    count = len(passes[MODES[0][0]][0])
    print("standin-render --progressive, %s, %d passes, %d runs, min / median"
          % (args.resolution, count, args.runs))
    print("%-16s %-6s %-22s %-22s %s" % ("mode", "pass", "bucket phase", "close", "whole pass"))
    benchmarks = []
    for name, _ in MODES:
        for i in range(count):
            cells = []
            for key in ("render_s", "close_s", "pass_s"):
                values = [run_passes[i][key] for run_passes in passes[name]]
                cells.append("%.3f / %.3f s" % (min(values), statistics.median(values)))
            print("%-16s %-6s %-22s %-22s %s" % (name, "%d/%d" % (i + 1, count), *cells))
            closes = [run_passes[i]["close_s"] for run_passes in passes[name]]
            case = "progressive_pass/%s/pass%d_of_%d/close" % (name, i + 1, count)
            benchmarks.append({"name": case, "run_name": case, "run_type": "aggregate",
                               "aggregate_name": "median", "iterations": args.runs,
                               "real_time": statistics.median(closes) * 1e3, "cpu_time": 0.0,
                               "time_unit": "ms", "label": "pass"})
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"context": {}, "benchmarks": benchmarks}, f, indent=1)


if __name__ == "__main__":
    main()
