#!/usr/bin/env python3
"""Peak memory of a worker that uses both the ControlNet pipeline and the inpainting one,
against the larger of the two alone, on the project's tiny models.

    .generate-env/bin/python bench/generation_memory.py [--size 512x384] [--steps 2]
        [--standin build/standin-render] [--json FILE]

Renders examples/humanoid.json twice (a plain ControlNet job, and one with alphaMode fromRGBA,
whose first pass is the inpainting pipeline built from the plain one's components), then runs,
each in a process of its own so that its peak resident memory (VmHWM) is its own: the plain job
alone, the inpainting job alone, and both in one Engine (plain, inpainting, plain again). The
target: both / the larger alone at most 1.20 (the text encoder, VAE and ControlNets held once).
Run by `make bench-generation` after generation_bench.py.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
for folder in ("python", "worker"):
    sys.path.insert(0, os.path.join(SOURCE, folder))

LIMIT = 1.20


def child(folders):
    import torch
    torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", "2")))
    from controlnet_worker import Engine
    engine = Engine(device="cpu")
    for folder in folders:
        record = engine.run_job(folder)
        if record["state"] != "done":
            raise SystemExit("generation_memory: %s failed: %s" % (folder, record["reason"]))
    with open("/proc/self/status") as f:
        print(next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")))


def peak_of(*folders):
    run = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", *folders],
                         capture_output=True, text=True, timeout=3600)
    if run.returncode != 0:
        raise SystemExit(run.stderr[-2000:])
    return int(run.stdout.split()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--size", default="512x384")
    parser.add_argument("--steps", type=int, default=2)
    parser.add_argument("--standin", default=os.path.join(SOURCE, "build", "standin-render"))
    parser.add_argument("--json")
    parser.add_argument("--child", nargs="+")
    args = parser.parse_args()
    if args.child:
        return child(args.child)
    from controlnet_worker import tiny as tiny_set
    width, height = (int(v) for v in args.size.lower().split("x"))
    with tempfile.TemporaryDirectory(prefix="generation-memory-") as work:
        subprocess.run([sys.executable, "-m", "controlnet_worker", "tiny-models",
                        os.path.join(work, "tiny")], check=True, capture_output=True)
        tiny = tiny_set.load_paths(os.path.join(work, "tiny"))
        with open(os.path.join(SOURCE, "examples", "humanoid.json")) as f:
            scene = dict(json.load(f), resolution=[width, height], aa_samples=1)
        scene_path = os.path.join(work, "scene.json")
        with open(scene_path, "w") as f:
            json.dump(scene, f)
        folders = {}
        for name, extra in (("plain", []), ("inpainting", ["--set", "alphaMode=fromRGBA"])):
            folders[name] = os.path.join(work, name)
            subprocess.run(
                [args.standin, scene_path, "-o", folders[name], "--quiet",
                 "--set", "modelId=" + tiny["base"], "--set", "controlNetModelId=" + tiny["controlnet"],
                 "--set", "extraControlNetModelId=" + tiny["extra_controlnet"],
                 "--set", "inpaintingModelId=" + tiny["inpainting"],
                 "--set", "inferenceSteps=%d" % args.steps] + extra,
                check=True, env=dict(os.environ, CONTROLNET_SPOOL="off"), capture_output=True)
        plain = peak_of(folders["plain"])
        inpainting = peak_of(folders["inpainting"])
        both = peak_of(folders["plain"], folders["inpainting"], folders["plain"])
    ratio = both / max(plain, inpainting)
    result = {"size": args.size, "peak_kib": {"plain": plain, "inpainting": inpainting,
                                              "both": both},
              "both / larger alone": round(ratio, 3), "limit": LIMIT}
    print("peak resident memory at %s: plain %.0f MB, inpainting %.0f MB, both in one worker "
          "%.0f MB: %.2fx the larger alone (target <= %.2f) %s" % (
              args.size, plain / 1024, inpainting / 1024, both / 1024, ratio, LIMIT,
              "met" if ratio <= LIMIT else "NOT MET"))
    if args.json:
        os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
        with open(args.json, "w") as f:
            json.dump(result, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
