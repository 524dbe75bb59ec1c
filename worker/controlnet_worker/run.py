"""python -m controlnet_worker run DIR: the folder's job now, or every frame of its shot."""

import os
import signal
import sys

HELP = "run a render's generation job (every frame of a shot) now"


def add_arguments(parser):
    parser.add_argument("dir", help="the render's output folder (its manifest.json)")
    parser.add_argument("--frames", help="A-B: only these frames of a shot")
    parser.add_argument("--again", action="store_true", help="also frames already done")
    parser.add_argument("--device", default="auto", choices=("auto", "cpu", "cuda", "mps"))
    parser.add_argument("--precision", default="auto", choices=("auto", "fp32", "fp16"))
    parser.add_argument("--cpu-offload", action="store_true")
    parser.add_argument("--single-file-config", metavar="FOLDER",
                        help="diffusers folder with the configs a single-file modelId lacks")
    parser.add_argument("--vae-tiling", default="auto", choices=("auto", "on", "off"),
                        help="decode in tiles (auto: pictures larger than 1920 x 1080)")


def _frames(text):
    first, sep, last = (text or "").partition("-")
    try:
        a, b = int(first), int(last if sep else first)
    except ValueError:
        raise ValueError("--frames %s: not A-B" % text) from None
    if b < a:
        raise ValueError("--frames %s: needs A <= B" % text)
    return a, b


def _done(folder, frame):
    import json

    from . import jobformat
    try:
        with open(os.path.join(folder, jobformat.result_file(frame))) as f:
            return json.load(f).get("state") == "done"
    except (OSError, ValueError):
        return False


def main(args):
    from . import jobformat

    def refuse(message):
        print("run: " + message, file=sys.stderr)
        return 2

    folder = args.dir
    if not os.path.isfile(os.path.join(folder, "manifest.json")):
        return refuse("%s: no manifest.json (not a render's output folder)" % folder)
    try:
        frames = jobformat.shot_frames(folder)
    except jobformat.JobError as e:
        return refuse(str(e))
    if args.frames:
        try:
            a, b = _frames(args.frames)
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
        from .engine import Engine
        from .errors import Stopped

        try:
            engine = Engine(device=args.device, precision=args.precision,
                            cpu_offload=args.cpu_offload,
                            single_file_config=args.single_file_config,
                            vae_tiling=args.vae_tiling)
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
    import controlnet_job
    try:
        controlnet_job.fold_generation(folder)
    except (OSError, ValueError) as error:
        print("run: the manifest of %s does not list the results: %s" % (folder, error),
              file=sys.stderr)
