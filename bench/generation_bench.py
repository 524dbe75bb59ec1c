#!/usr/bin/env python3
"""What the generation worker costs beyond the diffusers call, on the project's tiny models.

    .generate-env/bin/python bench/generation_bench.py [--repeats N] [--steps N]
        [--sizes 512x384,1920x1080] [--shot-frames 24] [--standin build/standin-render]
        [--json build-release/bench-results/generation.json] [--keep DIR]

Run by `make bench-generation`. It builds the tiny model set, renders examples/humanoid.json at
each size and the first --shot-frames frames of examples/walk.json with standin-render, points
their jobs at the tiny models with --steps steps (default 2: few, so that a default run stays
within about ten minutes on two cores; with real models the steps dominate far more), and times,
--repeats times each, the cases interleaved (their order rotates every round):

  bare/SIZE          the diffusers call alone: the pipeline built from the job's result record
                     ("reproduce") and loaded, the call's own arguments, the images open
  run/SIZE           Engine.run_job of the job, its models loaded by an earlier job
  serve_first/SIZE   the first job through a real `serve` process just started (its diffusers
                     import and model loads included)
  serve_second/SIZE  the same job again through that process: no load
  lora_changed/SIZE  run_job of the job with a LoRA whose weight no earlier job had
  lora_same/SIZE     the same job again, unchanged
  shot_bare          the --shot-frames calls of the shot's frames, one after the other
  shot_serve         the shot's frames through a `serve` process whose models are loaded, all
                     tickets handed over at once

A serve case is timed from the worker's claim of the ticket to its done ticket (the ticket's
folders are watched every 5 ms); the wait before the claim (serve looks at an empty queue every
serve.POLL_SECONDS) is printed apart as "pickup". Each case runs in a process of its own that holds only its
models, so its peak resident memory (VmHWM) is its own: the peak memory columns are per case
and size, read when the process ends. It prints min and median per case, the ratios of the
targets (medians) and writes everything as JSON. Last, since the tiny set's proportions are not a
real model's, it counts on SD 1.5's shapes (the meta device: no weights) what the savings that
the worker makes around the call (the control image embedded once a call, the prompt encoded
once a shot) weigh in a real call.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
for folder in ("python", "worker"):
    sys.path.insert(0, os.path.join(SOURCE, folder))

LORA_WEIGHT = 0.5  # the first; every lora_changed adds a step to it
TARGETS = [  # (name, numerator, denominator, limit)
    ("run / bare", "run", "bare", 1.05),
    ("serve second job / bare", "serve_second", "bare", 1.10),
    ("shot through serve / bare calls", "shot_serve", "shot_bare", 1.00),
    ("LoRA weights changed / unchanged", "lora_changed", "lora_same", 1.10),
]


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


# -- the children: one case each, driven over stdin/stdout --------------------------------------

def _threads():
    import torch
    torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", "2")))


def _bare_calls(folder, frames):
    """A pipeline built from the first record with diffusers alone, and per job its call."""
    import diffusers
    import torch
    from PIL import Image

    from controlnet_job import result_file

    calls = []
    pipe = None
    for frame in frames:
        with open(os.path.join(folder, result_file(frame))) as f:
            r = json.load(f)["reproduce"]
        if pipe is None:
            nets = [diffusers.ControlNetModel.from_pretrained(n["source"]) for n in r["controlnet"]]
            pipe = getattr(diffusers, r["pipeline"]).from_pretrained(
                r["model"]["source"], controlnet=nets if len(nets) > 1 else nets[0],
                safety_checker=None, requires_safety_checker=False)
            pipe.scheduler = getattr(diffusers, r["scheduler"]["class"]).from_config(
                r["scheduler"]["config"])
            pipe.set_progress_bar_config(disable=True)
            if r.get("vae_tiling"):
                pipe.vae.enable_tiling()
                for key, value in r["vae_tiling"].items():
                    setattr(pipe.vae, key, value)
        call = dict(r["call"])
        if "image" in call:
            images = [Image.open(os.path.join(folder, name)).convert("RGB")
                      for name in call["image"]]
            call["image"] = images if len(images) > 1 else images[0]
        calls.append((call, r["generator"]["seed"]))

    def go():
        start = time.perf_counter()
        with torch.inference_mode():
            for call, seed in calls:
                pipe(**call, generator=torch.Generator("cpu").manual_seed(seed))
        return time.perf_counter() - start
    return go


def child(kind, folder, frames):
    _threads()
    if kind == "bare":
        go = _bare_calls(folder, frames or [None])
        commands = {"go": go}
    else:
        from controlnet_worker import Engine
        engine = Engine(device="cpu")

        def run():
            start = time.perf_counter()
            record = engine.run_job(folder)
            seconds = time.perf_counter() - start
            if record["state"] != "done":
                raise SystemExit("generation_bench: %s failed: %s" % (folder, record["reason"]))
            return seconds
        weight = [LORA_WEIGHT]

        def changed():
            weight[0] += 0.01
            path = os.path.join(folder, "manifest.json")
            with open(path) as f:
                manifest = json.load(f)
            for lora in manifest["job"]["loras"]:
                lora["weight"] = round(weight[0], 4)
            with open(path, "w") as f:
                json.dump(manifest, f)
            loads = engine.loads
            seconds = run()
            if engine.loads != loads:
                raise SystemExit("generation_bench: a LoRA weight change loaded a model")
            return seconds
        commands = {"go": run, "changed": changed, "same": run}
        commands["go"]()  # the models loaded: what each case measures comes after
    if kind == "bare":
        go()
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        command = line.strip()
        if command == "quit":
            break
        print(json.dumps({"seconds": commands[command]()}), flush=True)
    print(json.dumps({"peak_kib": peak_kib(os.getpid())}), flush=True)


class Child:
    def __init__(self, kind, folder, frames=None):
        command = [sys.executable, os.path.abspath(__file__), "--child", kind, folder]
        if frames:
            command += ["--frames", ",".join(str(f) for f in frames)]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        self._read()

    def _read(self):
        line = self.process.stdout.readline()
        if not line:
            raise SystemExit("generation_bench: a case's process ended (status %s)"
                             % self.process.wait())
        return json.loads(line)

    def ask(self, command="go"):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return self._read()["seconds"]

    def finish(self):
        self.process.stdin.write("quit\n")
        self.process.stdin.flush()
        peak = self._read()["peak_kib"]
        self.process.wait(timeout=60)
        return peak


# -- serve ---------------------------------------------------------------------------------

class Serve:
    """A real `python -m controlnet_worker serve` on a spool of its own."""

    def __init__(self, spool, log):
        from controlnet_job import spool as spools

        self.queue = spools.Spool(spool)
        self.process = subprocess.Popen(
            [sys.executable, "-m", "controlnet_worker", "serve", "--spool", spool,
             "--device", "cpu", "--idle-free", "0"], stdout=log, stderr=log,
            stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 120
        while not self.queue.serving():
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("generation_bench: serve did not start (see %s)" % log.name)
            time.sleep(0.01)

    def jobs(self, tickets):
        """Hands the (folder, frame) tickets over at once; (submit to the first claim, the
        first claim to the last done) in seconds."""
        from controlnet_job.spool import ticket_key

        keys = [ticket_key(folder, frame) for folder, frame in tickets]
        done = os.path.join(self.queue.folder, "done")
        claimed = os.path.join(self.queue.folder, "claimed")
        for key in keys:
            try:
                os.unlink(os.path.join(done, key + ".json"))
            except FileNotFoundError:
                pass
        submitted = time.perf_counter()
        for folder, frame in tickets:
            self.queue.submit(folder, frame)
        first_claim, left = None, set(keys)
        deadline = time.monotonic() + 3600
        # A look costs the machine a few listings: every 5 ms takes well under 1% of a core
        # from the worker measured.
        while left:
            now = time.perf_counter()
            if first_claim is None and (os.listdir(claimed) or len(left) < len(keys)):
                first_claim = now
            left -= {name[:-5] for name in os.listdir(done)}
            if os.listdir(os.path.join(self.queue.folder, "failed")):
                raise SystemExit("generation_bench: a job failed in serve")
            if left and (self.process.poll() is not None or time.monotonic() > deadline):
                raise SystemExit("generation_bench: serve ended or hung")
            if left:
                time.sleep(0.005)
        end = time.perf_counter()
        first_claim = first_claim or end
        return first_claim - submitted, end - first_claim

    def finish(self):
        peak = peak_kib(self.process.pid)
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        return peak


# -- set-up ------------------------------------------------------------------------------------

def _render(standin, scene, out, *extra):
    env = dict(os.environ, CONTROLNET_SPOOL="off")
    subprocess.run([standin, scene, "-o", out, "--quiet", *extra], check=True, env=env,
                   stdout=subprocess.DEVNULL, timeout=600)


def _point_at(job, tiny, steps):
    job.update(model=tiny["base"], steps=steps)
    for entry, key in zip(job["conditioning"], ("controlnet", "extra_controlnet")):
        entry["model"] = tiny[key]


def _rewrite(path, change):
    with open(path) as f:
        document = json.load(f)
    change(document["job"])
    with open(path, "w") as f:
        json.dump(document, f)


def _worker_run(folder, *extra):
    subprocess.run([sys.executable, "-m", "controlnet_worker", "run", folder, "--again",
                    "--device", "cpu", *extra], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=3600)


def prepare(work, args):
    from controlnet_worker import tiny as tiny_set

    subprocess.run([sys.executable, "-m", "controlnet_worker", "tiny-models",
                    os.path.join(work, "tiny")], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    tiny = tiny_set.load_paths(os.path.join(work, "tiny"))
    with open(os.path.join(SOURCE, "examples", "humanoid.json")) as f:
        humanoid = json.load(f)
    folders = {}
    for size in args.sizes:
        scene = os.path.join(work, "humanoid_%s.json" % size)
        with open(scene, "w") as f:
            json.dump(dict(humanoid, resolution=list(_size(size)), aa_samples=1), f)
        folder = os.path.join(work, size)
        _render(args.standin, scene, folder)
        _rewrite(os.path.join(folder, "manifest.json"), lambda j: _point_at(j, tiny, args.steps))
        lora = folder + "_lora"
        shutil.copytree(folder, lora)
        _rewrite(os.path.join(lora, "manifest.json"),
                 lambda j: j.update(loras=[{"model": tiny["lora"], "weight": LORA_WEIGHT}]))
        _worker_run(folder)  # the record the bare call is built from
        folders[size] = (folder, lora)
    shot = os.path.join(work, "shot")
    _render(args.standin, os.path.join(SOURCE, "examples", "walk.json"), shot,
            "--frames", "1-%d" % args.shot_frames)
    for frame in range(1, args.shot_frames + 1):
        _rewrite(os.path.join(shot, "frames", "%04d.json" % frame),
                 lambda j: _point_at(j, tiny, args.steps))
    _worker_run(shot)
    return folders, shot


def _size(text):
    width, height = (int(v) for v in text.lower().split("x"))
    return width, height


# -- the run -----------------------------------------------------------------------------------

def summary(values):
    return {"min": min(values), "median": statistics.median(values), "runs": values}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--steps", type=int, default=2)
    parser.add_argument("--sizes", default="512x384,1920x1080")
    parser.add_argument("--shot-frames", type=int, default=24)
    parser.add_argument("--standin", default=os.path.join(SOURCE, "build", "standin-render"))
    parser.add_argument("--json", default=os.path.join(SOURCE, "build-release", "bench-results",
                                                       "generation.json"))
    parser.add_argument("--keep", metavar="DIR", help="work in DIR and leave it (else a temp)")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--frames", help=argparse.SUPPRESS)
    parser.add_argument("folder", nargs="?", help=argparse.SUPPRESS)
    args = parser.parse_args()
    os.environ.setdefault("OMP_NUM_THREADS", "2")
    os.environ["HF_HUB_OFFLINE"] = "1"
    if args.child:
        frames = [int(f) for f in args.frames.split(",")] if args.frames else None
        return child(args.child, args.folder, frames)
    if args.repeats < 1 or args.steps < 1 or args.shot_frames < 1:
        parser.error("--repeats, --steps and --shot-frames need 1 or more")
    args.sizes = [s.strip().lower() for s in args.sizes.split(",") if s.strip()]
    try:
        for size in args.sizes:
            _size(size)
    except ValueError:
        parser.error("--sizes %s: not WIDTHxHEIGHT,..." % ",".join(args.sizes))
    if not os.access(args.standin, os.X_OK):
        parser.error("--standin %s: not built (make build)" % args.standin)

    work = args.keep or tempfile.mkdtemp(prefix="controlnet_generation_bench_")
    os.makedirs(work, exist_ok=True)
    log = open(os.path.join(work, "serve.log"), "a")
    started = time.monotonic()
    print("generation_bench: preparing in %s (tiny models, renders, records) ..." % work,
          file=sys.stderr, flush=True)
    folders, shot = prepare(work, args)
    frames = list(range(1, args.shot_frames + 1))

    times = {}  # case -> [seconds]
    pickups = {}
    peaks = {}  # case -> [KiB]
    children = {}
    for size in args.sizes:
        folder, lora = folders[size]
        children["bare/" + size] = Child("bare", folder)
        children["run/" + size] = Child("run", folder)
        children["lora/" + size] = Child("lora", lora)
    children["shot_bare"] = Child("bare", shot, frames)
    shot_serve = Serve(os.path.join(work, "spool-shot"), log)
    shot_serve.jobs([(shot, 1)])  # its models loaded

    def note(case, seconds):
        times.setdefault(case, []).append(seconds)

    def serve_pair(size):
        serve = Serve(os.path.join(work, "spool-%s" % size), log)
        folder = folders[size][0]
        for case in ("serve_first/", "serve_second/"):
            pickup, seconds = serve.jobs([(folder, None)])
            note(case + size, seconds)
            pickups.setdefault(case + size, []).append(pickup)
        peaks.setdefault("serve/" + size, []).append(serve.finish())

    steps = []
    for size in args.sizes:
        steps += [(lambda s=size: note("bare/" + s, children["bare/" + s].ask())),
                  (lambda s=size: note("run/" + s, children["run/" + s].ask())),
                  (lambda s=size: serve_pair(s)),
                  (lambda s=size: (note("lora_changed/" + s, children["lora/" + s].ask("changed")),
                                   note("lora_same/" + s, children["lora/" + s].ask("same"))))]

    def shot_step():
        pickup, seconds = shot_serve.jobs([(shot, f) for f in frames])
        note("shot_serve", seconds)
        pickups.setdefault("shot_serve", []).append(pickup)
    steps += [lambda: note("shot_bare", children["shot_bare"].ask()), shot_step]

    for repeat in range(args.repeats):
        print("generation_bench: round %d of %d ..." % (repeat + 1, args.repeats),
              file=sys.stderr, flush=True)
        shift = repeat % len(steps)
        for step in steps[shift:] + steps[:shift]:
            step()
    for name, process in children.items():
        peaks.setdefault(name, []).append(process.finish())
    peaks.setdefault("shot_serve", []).append(shot_serve.finish())
    log.close()

    results = {"machine": {"cores": os.cpu_count(), "affinity": len(os.sched_getaffinity(0)),
                           "omp_threads": os.environ["OMP_NUM_THREADS"]},
               "settings": {"repeats": args.repeats, "steps": args.steps, "sizes": args.sizes,
                            "shot_frames": args.shot_frames},
               "seconds": {case: summary(v) for case, v in times.items()},
               "pickup_seconds": {case: summary(v) for case, v in pickups.items()},
               "peak_rss_mb": {case: max(v) / 1024.0 for case, v in peaks.items()},
               "ratios": {}, "wall_seconds": None}
    _print(results, args, times, pickups)
    results["sd15_flop_shares"] = shares = sd15_shares()
    print("on SD 1.5 at 512 x 512, %d steps (FLOPs): the control image's embedding is %.2f%% of "
          "a step, run once a call it saves %.2f%% of the call per ControlNet; the prompt's "
          "encoding is %.3f%% of a call" % (shares["steps"],
                                            100 * shares["control_embedding_per_step"],
                                            100 * shares["control_embedding_saved_per_call"],
                                            100 * shares["prompt_encoding_per_call"]))
    results["wall_seconds"] = round(time.monotonic() - started, 1)
    print("whole run: %.0f s" % results["wall_seconds"])
    if args.json:
        os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
        print("written: %s" % args.json)
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)


def sd15_shares(steps=25):
    """What the worker's savings weigh on real models, which the tiny set cannot show: FLOPs of
    SD 1.5's UNet, ControlNet, control-image embedding and text encoder (their published
    shapes, built on the meta device: no weights, no download) at 512 x 512 with guidance."""
    import diffusers
    import torch
    import transformers
    from torch.utils.flop_counter import FlopCounterMode

    def flops(call):
        counter = FlopCounterMode(display=False)
        with counter, torch.no_grad():
            call()
        return counter.get_total_flops()

    with torch.device("meta"):
        unet = diffusers.UNet2DConditionModel(cross_attention_dim=768)
        net = diffusers.ControlNetModel(cross_attention_dim=768)
        text = transformers.CLIPTextModel(transformers.CLIPTextConfig(
            hidden_size=768, intermediate_size=3072, num_attention_heads=12,
            num_hidden_layers=12, projection_dim=768))
        latents, t = torch.randn(2, 4, 64, 64), torch.tensor([1, 1])
        words, image = torch.randn(2, 77, 768), torch.randn(2, 3, 512, 512)
        tokens = torch.zeros(2, 77, dtype=torch.long)
        embed = flops(lambda: net.controlnet_cond_embedding(image))
        step = flops(lambda: net(latents, t, words, image, return_dict=False)) + \
            flops(lambda: unet(latents, t, words))
        encode = flops(lambda: text(tokens))
    return {"steps": steps,
            "control_embedding_per_step": embed / step,
            "control_embedding_saved_per_call": embed * (steps - 1) / (steps * step),
            "prompt_encoding_per_call": encode / (steps * step + encode)}


def _memory_key(case):
    kind, _, size = case.partition("/")
    if kind.startswith("serve_"):
        return "serve/" + size
    if kind.startswith("lora_"):
        return "lora/" + size
    return case


def _print(results, args, times, pickups):
    print("generation on the tiny models, %d steps, %d rounds interleaved, OMP_NUM_THREADS=%s, "
          "%d cores usable; min / median" % (args.steps, args.repeats,
                                            os.environ["OMP_NUM_THREADS"],
                                            len(os.sched_getaffinity(0))))
    rows = [("case", "time", "pickup wait", "peak RSS")]
    for case in sorted(times):
        t = results["seconds"][case]
        p = results["pickup_seconds"].get(case)
        rows.append((case, "%.3f / %.3f s" % (t["min"], t["median"]),
                     "%.3f / %.3f s" % (p["min"], p["median"]) if p else "",
                     "%.0f MB" % results["peak_rss_mb"][_memory_key(case)]))
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for r in rows:
        print("  ".join(v.ljust(w) for v, w in zip(r, widths)).rstrip())
    print("targets (medians):")
    for name, top, bottom, limit in TARGETS:
        for size in ([""] if top.startswith("shot") else ["/" + s for s in args.sizes]):
            a, b = times.get(top + size), times.get(bottom + size)
            if not a or not b:
                continue
            ratio = statistics.median(a) / statistics.median(b)
            low = min(a) / min(b)
            results["ratios"]["%s%s" % (name, size)] = {"median": ratio, "min": low,
                                                        "target": limit}
            print("  %-36s %5.3fx (min %5.3fx)  target <= %.2fx  %s"
                  % (name + size, ratio, low, limit, "met" if ratio <= limit else "NOT MET"))
    for size in args.sizes:
        first, bare = times.get("serve_first/" + size), times.get("bare/" + size)
        if first and bare:
            print("  %-36s %5.3fx (no target: imports and loads)"
                  % ("serve first job / bare/" + size,
                     statistics.median(first) / statistics.median(bare)))


if __name__ == "__main__":
    main()
