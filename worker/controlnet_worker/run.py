"""python -m controlnet_worker run DIR: the folder's job now, or every frame of its shot."""

import os
import re
import signal
import sys

import controlnet_job

from .options import add_engine_arguments, make_engine

HELP = "run a render's generation job (every frame of a shot) now"


def add_arguments(parser):
    parser.add_argument("dir", help="the render's output folder (its manifest.json)")
    parser.add_argument("--frames", help="A-B: only these frames of a shot")
    parser.add_argument("--again", action="store_true", help="also frames already done")
    add_engine_arguments(parser)
    parser.add_argument("--chunk", metavar="N",
                        help="with --array-task: the frames of --frames split in chunks of N")
    parser.add_argument("--array-task", metavar="ID",
                        help="only chunk ID (from 0) of --frames: a farm's array task")


def _frames(text):
    """"A-B" or "N", negative frames as a shot may have them ("-5--1")."""
    match = re.fullmatch(r"(-?\d{1,10})(?:-(-?\d{1,10}))?", text or "")
    if not match:
        raise ValueError("--frames %s: not A-B" % text)
    a = int(match.group(1))
    b = int(match.group(2)) if match.group(2) is not None else a
    if b < a:
        raise ValueError("--frames %s: needs A <= B" % text)
    return a, b


def _task_frames(frames, chunk, task):
    """The frames of array task `task` when `frames` are split in chunks of `chunk`."""
    a, b = frames
    if not (re.fullmatch(r"[1-9]\d{0,9}", chunk or "") and re.fullmatch(r"0|[1-9]\d{0,9}", task or "")):
        raise ValueError("--chunk %r --array-task %r: need a whole number from 1 and one from 0"
                         % (chunk, task))
    first = a + int(task) * int(chunk)
    if first > b:
        raise ValueError("--array-task %s: frames %d-%d in chunks of %s have no such task"
                         % (task, a, b, chunk))
    return first, min(b, first + int(chunk) - 1)


def _done(folder, frame):
    """Done from the job as the folder holds it now; a frame rendered again is run again. A job
    that cannot be read is run, and its failure recorded with the reason."""
    try:
        job = controlnet_job.read_job(folder, frame)
    except controlnet_job.JobError:
        return False
    return (controlnet_job.current_result(folder, frame, job) or {}).get("state") == "done"


def main(args):

    def refuse(message):
        print("run: " + message, file=sys.stderr)
        return 2

    folder = args.dir
    if not os.path.isfile(os.path.join(folder, "manifest.json")):
        return refuse("%s: no manifest.json (not a render's output folder)" % folder)
    try:
        frames = controlnet_job.shot_frames(folder)
    except controlnet_job.JobError as e:
        return refuse(str(e))
    if (args.chunk is None) != (args.array_task is None) or (args.chunk and not args.frames):
        return refuse("--chunk and --array-task go together, with --frames")
    if args.frames:
        try:
            a, b = _frames(args.frames)
            if args.chunk is not None:
                a, b = _task_frames((a, b), args.chunk, args.array_task)
        except ValueError as e:
            return refuse(str(e))
        if not frames:
            return refuse("--frames %s: %s is a single render, not a shot" % (args.frames, folder))
        frames = [f for f in frames if a <= f <= b]
        if not frames:
            return refuse("--frames %s: the shot has none of these frames" % args.frames)
    jobs = frames or [None]
    if not args.again:
        jobs = [f for f in jobs if not _done(folder, f)]

    stop = {"signal": None}

    def on_signal(number, _frame):
        stop["signal"] = number

    previous = {s: signal.signal(s, on_signal) for s in (signal.SIGINT, signal.SIGTERM)}
    try:
        from .errors import Stopped

        try:
            engine = make_engine(args)
        except ValueError as e:
            return refuse(str(e))
        from tqdm import tqdm

        failed = 0
        for frame in jobs:
            label = "generate" if frame is None else "frame %d" % frame
            bar = tqdm(desc=label, unit="step", leave=True, file=sys.stderr)

            def progress(step, total, bar=bar):
                bar.total = total
                bar.n = step
                bar.refresh()

            try:
                record = engine.run_job(folder, frame, progress=progress,
                                        should_stop=lambda: stop["signal"] is not None)
            except Stopped:
                bar.close()
                name = "SIGINT" if stop["signal"] == signal.SIGINT else "SIGTERM"
                print("run: stopped by %s; %s left pending" % (name, label), file=sys.stderr)
                return 128 + stop["signal"]
            bar.close()
            if record["state"] == "done":
                print("%s: %s" % (label, os.path.join(folder, record["image"])))
                # Done all the same: a step left out (its weights missing) is said, not hidden.
                for warning in record.get("warnings") or []:
                    print("%s warning: %s" % (label, warning), file=sys.stderr)
            else:
                failed += 1
                print("%s failed: %s" % (label, record["reason"]), file=sys.stderr)
            if stop["signal"] is not None:
                return 128 + stop["signal"]
        return 1 if failed else 0
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)
        _fold(folder)


def _fold(folder):
    """The manifest lists what this run made (the shot's assembly does the same later)."""
    try:
        controlnet_job.fold_generation(folder)
    except (OSError, ValueError) as error:
        print("run: the manifest of %s does not list the results: %s" % (folder, error),
              file=sys.stderr)
