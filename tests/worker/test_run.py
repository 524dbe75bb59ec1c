"""python -m controlnet_worker run on rendered job folders."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
from PIL import Image

from job_helpers import SOURCE_DIR

STANDIN = os.environ.get("STANDIN_RENDER", os.path.join(SOURCE_DIR, "build", "standin-render"))


def _run(*args, **kwargs):
    return subprocess.run([sys.executable, "-m", "controlnet_worker", "run", *args],
                          capture_output=True, text=True, timeout=300, **kwargs)


@pytest.fixture
def rendered(tiny, tmp_path):
    """The demo scene rendered by the stand-in, its job's models pointed at the tiny set."""
    if not os.path.exists(STANDIN):
        pytest.skip("no standin-render (make build)")

    def render(*settings, steps=2):
        folder = tmp_path / "render"
        shutil.rmtree(folder, ignore_errors=True)
        command = [STANDIN, os.path.join(SOURCE_DIR, "examples", "humanoid.json"),
                   "-o", str(folder), "--set", "multipleConditioning=true",
                   "--set", "extraInputPass=openpose"]
        for setting in settings:
            command += ["--set", setting]
        subprocess.run(command, check=True, capture_output=True, timeout=120)
        manifest = json.loads((folder / "manifest.json").read_text())
        job = manifest["job"]
        job.update(model=tiny["base"], steps=steps)
        for entry, key in zip(job["conditioning"], ("controlnet", "extra_controlnet")):
            entry["model"] = tiny[key]
        (folder / "manifest.json").write_text(json.dumps(manifest))
        return str(folder)

    return render


def test_run_makes_what_diffusers_makes_from_the_record(rendered):
    import diffusers
    import torch

    folder = rendered("inputPass=current_image")
    result = _run(folder)
    assert result.returncode == 0, result.stderr
    record = json.load(open(os.path.join(folder, "generation", "generated.json")))
    assert result.stdout.strip().endswith(os.path.join(folder, record["image"]))

    # Only the record and diffusers' own API from here on.
    r = record["reproduce"]
    nets = [diffusers.ControlNetModel.from_pretrained(n["source"]) for n in r["controlnet"]]
    pipe = getattr(diffusers, r["pipeline"]).from_pretrained(
        r["model"]["source"], controlnet=nets, safety_checker=None, requires_safety_checker=False)
    pipe.scheduler = getattr(diffusers, r["scheduler"]["class"]).from_config(r["scheduler"]["config"])
    call = dict(r["call"])
    call["image"] = [Image.open(os.path.join(folder, name)) for name in call["image"]]
    generator = torch.Generator(r["generator"]["device"]).manual_seed(r["generator"]["seed"])
    image = pipe(**call, generator=generator).images[0]
    with Image.open(os.path.join(folder, record["image"])) as written:
        assert np.array_equal(np.asarray(image), np.asarray(written.convert("RGB")))
    assert call["image"][0].filename.endswith("srgb.png")  # the linear beauty, encoded

    # Done already: run leaves it.
    before = os.stat(os.path.join(folder, record["image"])).st_mtime_ns
    assert _run(folder).returncode == 0
    assert os.stat(os.path.join(folder, record["image"])).st_mtime_ns == before
    # Rendered again to the same bytes: still done. To other bytes: run makes it anew.
    conditioning = os.path.join(folder, json.load(open(os.path.join(folder, "manifest.json")))
                                ["job"]["conditioning"][0]["image"])
    os.utime(conditioning, ns=(before + 10**9, before + 10**9))
    assert _run(folder).returncode == 0
    assert os.stat(os.path.join(folder, record["image"])).st_mtime_ns == before
    with Image.open(conditioning) as im:
        changed = np.asarray(im).copy()
    changed[0, 0] = 255 - changed[0, 0]
    Image.fromarray(changed).save(conditioning)
    assert _run(folder).returncode == 0
    assert os.stat(os.path.join(folder, record["image"])).st_mtime_ns != before


def test_run_exit_statuses(rendered, tmp_path):
    folder = rendered()
    job_path = os.path.join(folder, "manifest.json")
    manifest = json.load(open(job_path))
    manifest["job"]["conditioning"][1]["model"] = "/no/such/net"
    json.dump(manifest, open(job_path, "w"))
    failed = _run(folder)
    assert failed.returncode == 1
    assert "extraControlNetModelId=/no/such/net" in failed.stderr.splitlines()[-1]
    assert _run(str(tmp_path / "nothing")).returncode == 2
    assert _run(folder, "--frames", "1-2").returncode == 2
    assert _run(folder, "--precision", "fp16", "--device", "cpu").returncode == 2


def test_run_says_which_step_it_left_out_and_is_done(rendered, tmp_path):
    folder = rendered("upscaler=RealESRGAN", "ESRGanModelId=not-there", "enhanceFaces=true")
    result = _run(folder, env=dict(os.environ, CONTROLNET_MODELS=str(tmp_path)))
    assert result.returncode == 0, result.stderr
    said = [line for line in result.stderr.splitlines() if line.startswith("generate warning: ")]
    assert [line.split(":")[1].strip() for line in said] == [
        "ESRGanModelId 'not-there'", "GPFGanModelId 'GFPGANv1.3'"]
    assert str(tmp_path) in said[0]
    record = json.load(open(os.path.join(folder, "generation", "generated.json")))
    assert record["state"] == "done" and record["warnings"] == [
        line[len("generate warning: "):] for line in said]


def test_sigterm_stops_at_the_next_step_writing_nothing(rendered):
    folder = rendered(steps=500)
    process = subprocess.Popen([sys.executable, "-m", "controlnet_worker", "run", folder],
                               stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
    try:
        seen = b""
        deadline = time.monotonic() + 120
        while b"/50" not in seen and time.monotonic() < deadline:  # the bar's total is out
            chunk = os.read(process.stderr.fileno(), 4096)
            if not chunk:
                break
            seen += chunk
        assert b"/50" in seen, seen[-2000:]
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=60) == 143
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert not os.path.exists(os.path.join(folder, "generation"))
