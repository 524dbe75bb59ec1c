#!/usr/bin/env python3
"""Turns Google Benchmark JSON files into one side-by-side report.

Naming convention of the benchmarks:
  <case>/ours, <case>/baseline   a pair: both times and ours/baseline
  <case>/<part>                  a part of <case> (e.g. .../encoding), shown
                                 under the pair
  <case>/size:<label>            one size of a scaling series: time per item
                                 and the ratio to the series' first size
Benchmarks with the counters peak_bytes and need_bytes (and cv_peak_bytes,
cv_need_bytes) make the memory table; those with render_threads (and write_share)
make the render-threads table. Google Benchmark's own name suffixes
(min_time:, iterations:, real_time, ...) are ignored. With repetitions the
median is used.

    report.py OUT.json [OUT2.json ...] [--markdown] [--note TEXT]...
"""
import argparse
import json
import re
import sys

# Targets: (name prefix, limit of ours/baseline, description).
TARGETS = [
    ("encoder/", 1.30, "<= 1.3x"),
    ("encoder_inline/", 1.20, "<= 1.2x"),
    ("callcallback", 2.0, "<= 2x"),
    ("generator/", 1.05, "<= 1.05x"),
    ("canny+hough", 0.20, ">= 5x faster"),
    ("handover_render_thread", 1.30, "<= 1.3x"),
    ("locked_write", 0.35, "<= 0.35x"),
    ("close_cold_vs_warm", 1.50, "<= 1.5x"),
    ("close_canny+hough_vs_hough", 1.15, "<= 1.15x"),
    ("render_vs_null_driver/reference/", 1.50, "<= 1.5x"),
    # The same render as a session's second and later renders (the module loaded once).
    ("render_vs_null_driver_session/reference/", 1.50, "<= 1.5x"),
    # The close handing the generation job over to the worker's spool against handing nothing.
    ("render_close_handover/", 1.02, "<= 1.02x"),
]
# Render-threads targets: (series name prefix, threads, largest write-bucket share, smallest
# wall speed-up over the series' first count).
THREAD_TARGETS = [
    ("standin_render_humanoid_1920x1080_1spp_reference", 15, 0.08, 8.0),
]
SCALING_LIMIT = 1.20  # the largest size's time per item within 20% of the first's

GB_SUFFIX = re.compile(r"^(min_time|min_warmup_time|iterations|repeats|real_time|"
                       r"process_time|manual_time|threads)(:.*)?$")


def clean_name(name):
    return "/".join(p for p in name.split("/") if not GB_SUFFIX.match(p))


NS_PER_UNIT = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def real_ns(run):
    """The run's wall time per iteration in nanoseconds, whatever its unit."""
    return run["real_time"] * NS_PER_UNIT[run.get("time_unit", "ns")]


def per_item_ns(run):
    """Time per processed item when the benchmark counts items, else per iteration."""
    ips = run.get("items_per_second")
    if ips:
        return 1e9 / ips, run.get("label") or "item"
    return real_ns(run), run.get("label") or "run"


def fmt_ns(ns):
    if ns >= 1e9:
        return "%.2f s" % (ns / 1e9)
    if ns >= 1e6:
        return "%.2f ms" % (ns / 1e6)
    if ns >= 1e3:
        return "%.2f us" % (ns / 1e3)
    return "%.2f ns" % ns


def fmt_bytes(b):
    return "%.2f MB" % (b / 1e6)


def target_for(case):
    for prefix, limit, text in TARGETS:
        if case.startswith(prefix):
            return limit, text
    return None


class Table:
    def __init__(self, title, header):
        self.title = title
        self.rows = [header]

    def add(self, *cells):
        self.rows.append(tuple(str(c) for c in cells))

    def write(self, out, markdown):
        if len(self.rows) == 1:
            return
        out.write(("### " if markdown else "== ") + self.title + "\n\n")
        if markdown:
            out.write("| " + " | ".join(self.rows[0]) + " |\n")
            out.write("|" + "|".join("---" for _ in self.rows[0]) + "|\n")
            for r in self.rows[1:]:
                out.write("| " + " | ".join(r) + " |\n")
        else:
            widths = [max(len(r[i]) for r in self.rows) for i in range(len(self.rows[0]))]
            for r in self.rows:
                out.write("  ".join(v.ljust(w) for v, w in zip(r, widths)).rstrip() + "\n")
        out.write("\n")


def load(paths):
    """Runs by cleaned name (the median when there are repetitions), in the
    order the programs registered them (random interleaving shuffles the
    files), files in the order given."""
    runs = {}
    mins = {}
    rank = {}
    context = None
    for file_index, path in enumerate(paths):
        with open(path) as f:
            data = json.load(f)
        context = context or data.get("context")
        for position, run in enumerate(data.get("benchmarks", [])):
            if run.get("run_type") == "aggregate" and run.get("aggregate_name") == "min":
                mins[clean_name(run.get("run_name", run["name"]))] = run
                continue
            if run.get("run_type") == "aggregate" and run.get("aggregate_name") != "median":
                continue
            if run.get("error_occurred"):
                run = dict(run, error=run.get("error_message", "error"))
            name = clean_name(run.get("run_name", run["name"]))
            rank.setdefault(name, (file_index, run.get("family_index", position),
                                   run.get("per_family_instance_index", 0), position))
            runs[name] = run
    order = sorted(runs, key=lambda name: rank[name])
    return runs, mins, order, context


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("files", nargs="+")
    parser.add_argument("--markdown", action="store_true")
    parser.add_argument("--note", action="append", default=[],
                        help="a line to print above the tables (machine, compiler, build type)")
    args = parser.parse_args()
    runs, mins, order, context = load(args.files)

    pairs = Table("ours against the baseline measured in the same run",
                  ("case", "ours", "baseline", "ours/baseline", "min: ours/baseline", "per",
                   "target", "met"))
    parts = Table("parts", ("part", "time", "per"))
    scaling = Table("scaling", ("series", "size", "time", "per", "vs first size", "target", "met"))
    memory = Table("peak extra memory of the driver during a render",
                   ("render", "renderer allocator peak", "design needs", "met",
                    "OpenCV images peak", "OpenCV design needs"))
    threads = Table("render threads (write-bucket calls under one lock)",
                    ("render", "threads", "wall time", "speed-up", "write-bucket share",
                     "in the lock per bucket", "target", "met"))
    missed = []

    series_first = {}
    threads_first = {}
    for name in order:
        run = runs[name]
        head, _, last = name.rpartition("/")
        if "error" in run:
            pairs.add(name, "error: " + run["error"], "", "", "", "", "", "")
            continue
        if "peak_bytes" in run:
            peak, need = run["peak_bytes"], run["need_bytes"]
            ok = peak <= need
            if not ok:
                missed.append("%s: peak %s above the %s the design needs" %
                              (name, fmt_bytes(peak), fmt_bytes(need)))
            memory.add(name, fmt_bytes(peak), fmt_bytes(need), "yes" if ok else "NO",
                       fmt_bytes(run.get("cv_peak_bytes", 0)),
                       fmt_bytes(run["cv_need_bytes"]) if "cv_need_bytes" in run
                       else "the library's own")
            if "cv_need_bytes" in run and run.get("cv_peak_bytes", 0) > run["cv_need_bytes"]:
                missed.append("%s: OpenCV images peak %s above the %s the design needs" %
                              (name, fmt_bytes(run["cv_peak_bytes"]), fmt_bytes(run["cv_need_bytes"])))
            continue
        if "render_threads" in run:
            wall = real_ns(run)
            threads_first.setdefault(head, wall)
            count = int(run.get("render_threads", 0))
            speed_up = threads_first[head] / wall
            target, verdict = "", ""
            for prefix, at, share_limit, speed_limit in THREAD_TARGETS:
                if head.startswith(prefix) and count == at and "write_share" in run:
                    target = "share <= %.0f%%, speed-up >= %.0fx" % (100 * share_limit,
                                                                      speed_limit)
                    ok = run["write_share"] <= share_limit and speed_up >= speed_limit
                    verdict = "yes" if ok else "NO"
                    if not ok:
                        missed.append("%s at %d threads: share %.1f%%, speed-up %.2fx, target %s"
                                      % (head, count, 100 * run["write_share"], speed_up,
                                         target))
            threads.add(head, count, fmt_ns(wall), "%.2fx" % speed_up,
                        "%.1f%%" % (100 * run["write_share"]) if "write_share" in run else "n/a",
                        fmt_ns(run["lock_per_bucket_s"] * 1e9) if "lock_per_bucket_s" in run
                        else "n/a", target, verdict)
            continue
        if last.startswith("size:"):
            ns, per = per_item_ns(run)
            first = series_first.setdefault(head, ns)
            ratio = ns / first
            ok = ratio <= SCALING_LIMIT and ratio >= 1 / SCALING_LIMIT
            if not ok:
                missed.append("%s %s: %.2fx the first size's cost per %s" % (head, last[5:], ratio, per))
            scaling.add(head, last[5:], fmt_ns(ns), per, "%.2fx" % ratio, "within 20%",
                        "yes" if ok else "NO")
            continue
        if last in ("ours", "baseline"):
            if last == "baseline" and head + "/ours" in runs:
                continue  # shown with its pair
            ours = runs.get(head + "/ours")
            base = runs.get(head + "/baseline")
            o = per_item_ns(ours) if ours and "error" not in ours else None
            b = per_item_ns(base) if base and "error" not in base else None
            ratio = o[0] / b[0] if o and b and b[0] > 0 else None
            t = target_for(head)
            verdict = ""
            if t and ratio is not None:
                ok = ratio <= t[0]
                verdict = "yes" if ok else "NO"
                if not ok:
                    missed.append("%s: %.2fx, target %s" % (head, ratio, t[1]))
            shown = ""
            if ratio is not None:
                shown = "%.2fx" % ratio
                if t and t[0] < 1:
                    shown += " (%.1fx faster)" % (1 / ratio)
            min_o, min_b = mins.get(head + "/ours"), mins.get(head + "/baseline")
            min_shown = ""
            if min_o and min_b and per_item_ns(min_b)[0] > 0:
                min_shown = "%s / %s = %.2fx" % (fmt_ns(per_item_ns(min_o)[0]),
                                                 fmt_ns(per_item_ns(min_b)[0]),
                                                 per_item_ns(min_o)[0] / per_item_ns(min_b)[0])
            pairs.add(head, fmt_ns(o[0]) if o else "", fmt_ns(b[0]) if b else "", shown,
                      min_shown, (o or b)[1] if (o or b) else "", t[1] if t else "", verdict)
            continue
        ns, per = per_item_ns(run)
        parts.add(name, fmt_ns(ns), per)

    out = sys.stdout
    lines = list(args.note)
    if context:
        load_avg = context.get("load_avg")
        lines.append("%s cpus reported by the benchmark library%s; run %s" % (
            context.get("num_cpus", "?"),
            ", load average %s" % " ".join("%.2f" % l for l in load_avg) if load_avg else "",
            context.get("date", "")))
    for line in lines:
        out.write(("- " if args.markdown else "") + line + "\n")
    out.write("\n")
    for table in (pairs, parts, scaling, memory, threads):
        table.write(out, args.markdown)
    if missed:
        out.write(("**Missed targets**\n\n" if args.markdown else "Missed targets:\n"))
        for m in missed:
            out.write(("- " if args.markdown else "  ") + m + "\n")
    else:
        out.write("Every target met.\n")


if __name__ == "__main__":
    main()
