#!/usr/bin/env python3
"""Submits a shot to Slurm: a job array of standin-render chunks, a job that assembles and,
when the job asks for generation, a job array that generates.

    farm/slurm_submit.py SCENE --frames 1-24 --chunk 6 -o DIR [options] [-- standin-render options]

One array task per chunk of --chunk frames (farm/slurm_chunk.sh: the task's frames from
SLURM_ARRAY_TASK_ID), all writing into DIR, then one job that runs only when every task
succeeded (--dependency=afterok) and assembles the shot's manifest, previews and contact strip
(farm/slurm_assemble.sh). When the node's enableInference is on (the scene's driver settings and
the -- --set options say; on by default), a generation array runs after the render array too
(farm/slurm_generate.sh: the worker's `run` on the task's frames), with the GPU request of --gres.
Prints the job ids. Paths go to the jobs as they are: on a real farm SCENE, DIR, the renderer,
the worker's environment and this repository must be on storage every node sees.

Every value reaches sbatch as one argument of its own, never through a shell.
"""
import argparse
import json
import math
import os
import re
import shlex
import subprocess
import sys

FARM = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(FARM)
WHOLE = r"(?:0|-?[1-9][0-9]{0,9})"


def frame_range(text):
    """"A-B" with A <= B (negative frames as standin-render takes them, "-5--1"), or "N"."""
    match = re.fullmatch(r"(%s)(?:-(%s))?" % (WHOLE, WHOLE), text)
    if not match:
        raise argparse.ArgumentTypeError("%r: needs A-B or N" % text)
    first = int(match.group(1))
    last = int(match.group(2)) if match.group(2) is not None else first
    if first > last:
        raise argparse.ArgumentTypeError("%r: needs A <= B" % text)
    return first, last


def positive(text):
    if not re.fullmatch(r"[1-9][0-9]{0,9}", text):
        raise argparse.ArgumentTypeError("%r: needs a whole number from 1" % text)
    return int(text)


def parse(argv):
    # What follows "--" goes to standin-render untouched.
    render_args = []
    if "--" in argv:
        at = argv.index("--")
        argv, render_args = argv[:at], argv[at + 1:]
    parser = argparse.ArgumentParser(
        prog="slurm_submit.py", description=__doc__.split("\n\n")[0],
        epilog="Options after -- go to every chunk's standin-render (e.g. -- --threads 8).")
    parser.add_argument("scene", help="the scene file (JSON) of the shot")
    parser.add_argument("--frames", type=frame_range, required=True, metavar="A-B",
                        help="the shot's frames")
    parser.add_argument("--chunk", type=positive, required=True, metavar="N",
                        help="frames per array task")
    parser.add_argument("-o", "--output", required=True, metavar="DIR",
                        help="the shot's output folder, shared by every task")
    parser.add_argument("--standin", default=os.path.join(REPO, "build", "standin-render"),
                        metavar="PATH", help="the renderer (default: build/standin-render)")
    parser.add_argument("--python-dir", default=os.path.join(REPO, "python"), metavar="DIR",
                        help="the folder holding controlnet_callbacks, for the assemble job "
                             "(default: python/ of this repository)")
    parser.add_argument("--python", metavar="PATH",
                        help="the interpreter of the assemble job, with numpy and Pillow "
                             "(default: the build's, python3 beside the renderer)")
    parser.add_argument("--log-dir", metavar="DIR",
                        help="the jobs' output files (default: DIR/slurm-logs)")
    parser.add_argument("--tasks", metavar="LIST",
                        help="only these chunks, by task index from 0 (e.g. 1 or 0,2-3): to "
                             "render again what failed, with -- --skip-existing")
    parser.add_argument("--max-running", type=positive, metavar="N",
                        help="at most N chunks at a time (--array=...%%N)")
    parser.add_argument("--sbatch-arg", action="append", default=[], metavar="ARG",
                        help="one more argument for every sbatch call, e.g. "
                             "--sbatch-arg=--partition=render (repeatable)")
    parser.add_argument("--generate", choices=("auto", "on", "off"), default="auto",
                        help="the generation array: auto (default) when the node's "
                             "enableInference is on, or always, or never")
    parser.add_argument("--worker-python", default=os.path.join(REPO, ".generate-env", "bin",
                                                                "python"), metavar="PATH",
                        help="the generation worker's interpreter (default: .generate-env of "
                             "this repository, made by make generate-env)")
    parser.add_argument("--generate-chunk", type=positive, metavar="N",
                        help="frames per generation task (default: --chunk)")
    parser.add_argument("--gres", metavar="GRES",
                        help="the generation tasks' generic resources, e.g. gpu:1 (sbatch "
                             "--gres)")
    parser.add_argument("--generate-sbatch-arg", action="append", default=[], metavar="ARG",
                        help="one more argument for the generation array's sbatch only, e.g. "
                             "--generate-sbatch-arg=--partition=gpu (repeatable)")
    parser.add_argument("--run-arg", action="append", default=[], metavar="ARG",
                        help="one more argument for the worker's run, e.g. --run-arg=--device=cuda "
                             "(repeatable)")
    parser.add_argument("--dry-run", action="store_true",
                        help="print the sbatch command lines instead of running them")
    args = parser.parse_args(argv)
    args.render_args = render_args
    if args.python is None:
        args.python = build_python(args.standin)
    return parser, args


def build_python(standin):
    """The interpreter the renderer's build found (the build writes it as python3 beside
    standin-render): the one the callback package was built and tested with. PATH's python3
    on a farm node is whatever the node has, often without numpy. A renderer that is no
    build's falls back to this repository's build, then to the interpreter running this."""
    for folder in (os.path.dirname(os.path.abspath(standin)), os.path.join(REPO, "build")):
        candidate = os.path.join(folder, "python3")
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    return sys.executable


def asks_for_generation(scene, render_args):
    """Whether the shot's node has enableInference on: its default (on), then the scene's
    driver settings, then the renderer's --set options, as standin-render reads them."""
    value = True
    try:
        with open(scene, "rb") as opened:
            params = (json.load(opened).get("driver") or {}).get("params") or {}
        if isinstance(params.get("enableInference"), bool):
            value = params["enableInference"]
    except (OSError, ValueError, AttributeError):
        pass  # the render tasks report a scene they cannot read
    settings = [b for a, b in zip(render_args, render_args[1:]) if a == "--set"] + [
        a[len("--set="):] for a in render_args if a.startswith("--set=")]
    for setting in settings:
        name, _, text = setting.partition("=")
        if name == "enableInference":
            value = text.strip().lower() in ("1", "true", "on", "yes")
    return value


def task_list(text, tasks):
    """--tasks as sbatch's --array takes it, each index within the shot's chunks."""
    if not re.fullmatch(r"[0-9]{1,6}(-[0-9]{1,6})?(,[0-9]{1,6}(-[0-9]{1,6})?)*", text):
        raise ValueError("--tasks %s: needs indexes and ranges like 1 or 0,2-3" % text)
    for item in text.split(","):
        a, _, b = item.partition("-")
        if int(a) > int(b or a) or int(b or a) >= tasks:
            raise ValueError("--tasks %s: the shot has tasks 0-%d" % (text, tasks - 1))
    return text


def log_pattern(folder, name):
    # sbatch expands %-sequences in --output; a % of the folder's own name stays itself.
    return os.path.join(folder.replace("%", "%%"), name)


def commands(args):
    """The two sbatch command lines; the second's "{render_job}" is the first's job id."""
    first, last = args.frames
    tasks = math.ceil((last - first + 1) / args.chunk)
    output = os.path.abspath(args.output)
    logs = os.path.abspath(args.log_dir or os.path.join(output, "slurm-logs"))
    name = os.path.splitext(os.path.basename(args.scene))[0] or "shot"
    array = (task_list(args.tasks, tasks) if args.tasks else "0-%d" % (tasks - 1)) + (
        "%%%d" % args.max_running if args.max_running else "")
    render = (["sbatch", "--parsable", "--job-name=%s-render" % name, "--array=" + array,
               "--output=" + log_pattern(logs, "render_%A_%a.log")] + args.sbatch_arg +
              [os.path.join(FARM, "slurm_chunk.sh"), os.path.abspath(args.standin),
               os.path.abspath(args.scene), str(first), str(last), str(args.chunk), output] +
              args.render_args)
    # A failed chunk can never satisfy afterok: the job is then cancelled rather than left
    # pending for ever; the chunk's retry assembles the shot itself once it is whole.
    assemble = (["sbatch", "--parsable", "--job-name=%s-assemble" % name,
                 "--dependency=afterok:{render_job}", "--kill-on-invalid-dep=yes",
                 "--output=" + log_pattern(logs, "assemble_%j.log")] + args.sbatch_arg +
                [os.path.join(FARM, "slurm_assemble.sh"), os.path.abspath(args.python)
                 if os.sep in args.python else args.python,
                 os.path.abspath(args.python_dir), output, "%d-%d" % (first, last)])
    generate = None
    if args.generate == "on" or args.generate == "auto" and asks_for_generation(
            args.scene, args.render_args):
        chunk = args.generate_chunk or args.chunk
        generate = (["sbatch", "--parsable", "--job-name=%s-generate" % name,
                     "--array=0-%d" % (math.ceil((last - first + 1) / chunk) - 1),
                     "--dependency=afterok:{render_job}", "--kill-on-invalid-dep=yes",
                     "--output=" + log_pattern(logs, "generate_%A_%a.log")] + args.sbatch_arg +
                    (["--gres=" + args.gres] if args.gres else []) + args.generate_sbatch_arg +
                    [os.path.join(FARM, "slurm_generate.sh"), os.path.abspath(args.worker_python),
                     output, "%d-%d" % (first, last), str(chunk)] + args.run_arg)
    return tasks, array, logs, render, assemble, generate


def submit(command):
    """The job id sbatch printed ("ID" or "ID;CLUSTER"), or None with its error shown."""
    try:
        result = subprocess.run(command, capture_output=True, text=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired) as error:
        print("slurm_submit: %s: %s" % (command[0], error), file=sys.stderr)
        return None
    job = result.stdout.strip().split(";")[0]
    if result.returncode != 0 or not re.fullmatch(r"[0-9]+", job):
        print("slurm_submit: sbatch failed (status %d): %s" % (
            result.returncode, (result.stderr or result.stdout).strip()), file=sys.stderr)
        return None
    return job


def main(argv):
    parser, args = parse(argv)
    for path, what in ((args.scene, "scene"), (args.standin, "renderer")):
        if not os.path.isfile(path):
            parser.error("%s %s: no such file" % (what, path))
    if not os.access(args.standin, os.X_OK):
        parser.error("renderer %s: not executable" % args.standin)
    try:
        tasks, array, logs, render, assemble, generate = commands(args)
    except ValueError as error:
        parser.error(str(error))
    first, last = args.frames
    plan = "frames %d-%d in %d chunk%s of %d (array %s)" % (
        first, last, tasks, "" if tasks == 1 else "s", args.chunk, array)
    if args.dry_run:
        # As a shell script that would do the same.
        print("# " + plan)
        print("mkdir -p " + shlex.quote(logs))
        print("render_job=$(%s)" % shlex.join(render))
        for command in [assemble] + ([generate] if generate else []):
            print(" ".join('--dependency=afterok:"${render_job%%;*}"' if "{render_job}" in a
                           else shlex.quote(a) for a in command))
        return 0
    os.makedirs(logs, exist_ok=True)
    render_job = submit(render)
    if render_job is None:
        return 1
    print("slurm_submit: render job %s: %s; logs in %s" % (render_job, plan, logs))
    assemble_job = submit([a.replace("{render_job}", render_job) for a in assemble])
    if assemble_job is None:
        print("slurm_submit: the chunks run without it; assemble by hand afterwards: "
              "PYTHONPATH=%s %s -m controlnet_callbacks assemble %s --shot=%d-%d" % (
                  shlex.quote(os.path.abspath(args.python_dir)), shlex.quote(args.python),
                  shlex.quote(os.path.abspath(args.output)), first, last), file=sys.stderr)
        return 1
    print("slurm_submit: assemble job %s: after every task of job %s succeeded" % (
        assemble_job, render_job))
    if generate is None:
        return 0
    generate_job = submit([a.replace("{render_job}", render_job) for a in generate])
    if generate_job is None:
        print("slurm_submit: the shot renders without its generation; generate by hand "
              "afterwards: %s -m controlnet_worker run %s" % (
                  shlex.quote(os.path.abspath(args.worker_python)),
                  shlex.quote(os.path.abspath(args.output))), file=sys.stderr)
        return 1
    print("slurm_submit: generate job %s: after every task of job %s succeeded" % (
        generate_job, render_job))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
