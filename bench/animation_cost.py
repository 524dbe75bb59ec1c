#!/usr/bin/env python3
"""What a frame costs inside a shot, against the same frame rendered on its own.

    animation_cost.py STANDIN_RENDER [--scene examples/walk.json] [--frames 100]
                      [--threads 8] [--singles 1,50,99] [--module-dir DIR] [--json OUT.json]

The walk is stretched to --frames frames (its keys spread over the longer shot, so the figure
moves on every frame) and rendered as one shot with --frames 1-N --stats: per frame, the time
from setting up its scene to the end of its close, and the process's resident memory after it.
Then each of the --singles frames is rendered with --frame K in a process of its own, timed from
start to exit (scene loading, the plug-in, Python and the callback module's imports included)
with its peak resident memory. The callback module is the reference one, writing the shot's
numbered PNGs (or the mtoa_callbacks of --module-dir: an earlier checkout's python/, say); its
last frame also writes the previews and the contact strip, shown apart.

Prints a table; --json also writes the figures.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STATS = re.compile(r"^standin-render: stats: (.*)$", re.M)
WARM_UP = 10  # frames


def stretched(scene, frames):
    """The scene's shot spread over `frames` frames."""
    first, last = scene["animation"]["frames"]
    scale = (frames - 1) / float(last - first)
    for keys in scene["animation"]["channels"].values():
        for key in keys:
            key["frame"] = 1 + (key["frame"] - first) * scale
    scene["animation"]["frames"] = [1, frames]
    return scene


def run_shot(binary, scene_path, frames, threads, out, module):
    done = subprocess.run([binary, scene_path, "--frames", "1-%d" % frames, "--stats", "-q",
                           "--threads", str(threads), "-o", out] + module,
                          capture_output=True, text=True, timeout=3600)
    if done.returncode != 0:
        sys.exit("animation_cost: the shot failed:\n" + done.stderr)
    rows = []
    for line in STATS.findall(done.stdout):
        fields = dict(item.split("=") for item in line.split())
        rows.append({"frame": int(fields["frame"]), "seconds": float(fields["pass_s"]),
                     "render_s": float(fields["render_s"]), "close_s": float(fields["close_s"]),
                     "rss_mb": int(fields["rss_kb"]) / 1024.0})
    return rows


def run_single(binary, scene_path, frame, threads, out, module):
    start = time.monotonic()
    process = subprocess.Popen([binary, scene_path, "--frame", str(frame), "-q", "--threads",
                                str(threads), "-o", out] + module,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.monotonic() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        sys.exit("animation_cost: --frame %d failed:\n%s" % (frame, process.stderr.read().decode()))
    return {"frame": frame, "seconds": seconds, "peak_rss_mb": usage.ru_maxrss / 1024.0}


def slope(rows, key):
    """Least-squares change of `key` per frame."""
    xs = [r["frame"] for r in rows]
    ys = [r[key] for r in rows]
    mx, my = statistics.mean(xs), statistics.mean(ys)
    den = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / den if den else 0.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("binary")
    parser.add_argument("--scene", default=os.path.join(HERE, "..", "examples", "walk.json"))
    parser.add_argument("--frames", type=int, default=100)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--singles", default="1,50,99")
    parser.add_argument("--module-dir", default="")
    parser.add_argument("--json", default="")
    args = parser.parse_args()
    module = ["--python-path", os.path.abspath(args.module_dir)] if args.module_dir else []

    with open(args.scene) as f:
        scene = stretched(json.load(f), args.frames)
    singles = [int(k) for k in args.singles.split(",") if k]
    with tempfile.TemporaryDirectory(prefix="animation_cost_") as tmp:
        scene_path = os.path.join(tmp, "shot.json")
        with open(scene_path, "w") as f:
            json.dump(scene, f)
        rows = run_shot(args.binary, scene_path, args.frames, args.threads,
                        os.path.join(tmp, "shot"), module)
        single = [run_single(args.binary, scene_path, k, args.threads,
                             os.path.join(tmp, "single%d" % k), module) for k in singles]

    # Frame 1 pays the callback module's imports; the first frames also warm up the allocators
    # and Python's caches; the last writes the previews. The frames between show the trend.
    warm = min(WARM_UP, max(1, args.frames // 4))
    steady = [r for r in rows if warm < r["frame"] < args.frames]
    tenth = max(1, len(steady) // 10)
    early, late = steady[:tenth], steady[-tenth:]
    median = lambda rs, key: statistics.median(r[key] for r in rs)
    by_frame = {r["frame"]: r for r in rows}
    summary = {
        "frames": args.frames, "threads": args.threads, "warm_up_frames": warm,
        "resolution": scene["resolution"], "aa_samples": scene.get("aa_samples", 3),
        "first_frame_s": rows[0]["seconds"],
        "last_frame_s": rows[-1]["seconds"], "rss_last_mb": rows[-1]["rss_mb"],
        "median_frame_s": median(steady, "seconds"),
        "early_median_s": median(early, "seconds"), "late_median_s": median(late, "seconds"),
        "time_slope_ms_per_frame": 1000.0 * slope(steady, "seconds"),
        "rss_first_mb": rows[0]["rss_mb"], "rss_early_mb": median(early, "rss_mb"),
        "rss_late_mb": median(late, "rss_mb"),
        "rss_min_mb": min(r["rss_mb"] for r in steady),
        "rss_max_mb": max(r["rss_mb"] for r in steady),
        "rss_slope_kb_per_frame": 1024.0 * slope(steady, "rss_mb"),
        "singles": single, "shot": rows,
    }

    print("Walk at %dx%d, %d samples a pixel side, %d frames, %d threads"
          % (scene["resolution"][0], scene["resolution"][1], summary["aa_samples"], args.frames,
             args.threads))
    print()
    print("| frame | in the shot (s) | on its own, whole process (s) | ratio | own peak RSS (MB) |")
    print("|---|---|---|---|---|")
    for s in single:
        shot = by_frame.get(s["frame"], {}).get("seconds", float("nan"))
        print("| %d | %.3f | %.3f | %.2f | %.1f |" % (s["frame"], shot, s["seconds"],
                                                     shot / s["seconds"], s["peak_rss_mb"]))
    print()
    print("| over the shot (frames %d to %d) | value |" % (warm + 1, args.frames - 1))
    print("|---|---|")
    print("| median time per frame | %.3f s |" % summary["median_frame_s"])
    print("| first / last tenth, median | %.3f s / %.3f s |"
          % (summary["early_median_s"], summary["late_median_s"]))
    print("| time trend | %+.3f ms per frame |" % summary["time_slope_ms_per_frame"])
    print("| RSS first / last tenth, median | %.1f MB / %.1f MB |"
          % (summary["rss_early_mb"], summary["rss_late_mb"]))
    print("| RSS lowest / highest | %.1f MB / %.1f MB |"
          % (summary["rss_min_mb"], summary["rss_max_mb"]))
    print("| RSS trend | %+.1f KB per frame |" % summary["rss_slope_kb_per_frame"])
    print("| frame 1 (the module's imports) | %.3f s, RSS %.1f MB |"
          % (summary["first_frame_s"], summary["rss_first_mb"]))
    print("| frame %d (with the previews and the strip) | %.3f s, RSS %.1f MB |"
          % (args.frames, summary["last_frame_s"], summary["rss_last_mb"]))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(summary, f, indent=2)


if __name__ == "__main__":
    main()
