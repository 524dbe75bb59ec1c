"""Each generation parameter does what its name says, on the tiny model set."""

import json
import os

import numpy as np
import pytest
from PIL import Image

from job_helpers import pixels


def _lora(tiny, key, weight):
    return {"model": tiny[key], "weight": weight}


def _extra_net(tiny, factor):
    return {"pass": "openpose", "image": "openpose.png", "model": tiny["extra_controlnet"],
            "factor": factor}


# (case, change of the base job, the change it is compared with, same picture?)
CASES = [
    ("same seed", lambda t, j: None, lambda t, j: None, True),
    ("other seed", lambda t, j: j.update(seed=7), lambda t, j: None, False),
    ("other prompt", lambda t, j: j.update(prompt="blocks"), lambda t, j: None, False),
    ("negative prompt", lambda t, j: j.update(negative_prompt="blur"), lambda t, j: None, False),
    ("guidance", lambda t, j: j.update(guidance=2.0), lambda t, j: None, False),
    ("steps", lambda t, j: j.update(steps=3), lambda t, j: None, False),
    ("eta through DDIM", lambda t, j: j.update(eta=0.5), lambda t, j: None, False),
    ("lora", lambda t, j: j.update(loras=[_lora(t, "lora", 0.75)]), lambda t, j: None, False),
    ("extra lora file", lambda t, j: j.update(loras=[_lora(t, "extra_lora", 0.75)]),
     lambda t, j: None, False),
    ("lora weight 0 is none", lambda t, j: j.update(loras=[_lora(t, "lora", 0.0)]),
     lambda t, j: None, True),
    ("two loras against one", lambda t, j: j.update(loras=[_lora(t, "lora", 0.75),
                                                             _lora(t, "extra_lora", 0.25)]),
     lambda t, j: j.update(loras=[_lora(t, "lora", 0.75)]), False),
    ("second lora at 0 is the first alone",
     lambda t, j: j.update(loras=[_lora(t, "lora", 0.75), _lora(t, "extra_lora", 0.0)]),
     lambda t, j: j.update(loras=[_lora(t, "lora", 0.75)]), True),
    ("controlnet against none", lambda t, j: None, lambda t, j: j.update(conditioning=[]), False),
    ("controlnet factor 0 is none", lambda t, j: j["conditioning"][0].update(factor=0.0),
     lambda t, j: j.update(conditioning=[]), True),
    ("extra controlnet", lambda t, j: j["conditioning"].append(_extra_net(t, 1.0)),
     lambda t, j: None, False),
    ("extra controlnet factor 0 is one net",
     lambda t, j: j["conditioning"].append(_extra_net(t, 0.0)), lambda t, j: None, True),
    ("conditioning image", lambda t, j: j["conditioning"][0].update(image="openpose.png"),
     lambda t, j: None, False),
    ("beauty as input is encoded to sRGB",
     lambda t, j: j["conditioning"][0].update({"pass": "current_image", "image": "beauty.png"}),
     lambda t, j: (j.update(color_space="sRGB"),
                   j["conditioning"][0].update(**{"pass": "current_image",
                                                  "image": "beauty.png"})), False),
    ("textual inversion token", lambda t, j: j.update(textual_inversion=t["textual_inversion"],
                                                      prompt="a <tiny-style> mannequin"),
     lambda t, j: j.update(prompt="a <tiny-style> mannequin"), False),
    ("single file is its folder", lambda t, j: j.update(model=t["single_file"]),
     lambda t, j: None, True),
]


@pytest.mark.parametrize("case,change,other,same", CASES, ids=[c[0] for c in CASES])
def test_parameter_changes_the_picture(tiny, make_job, engine, case, change, other, same):
    engine.single_file_config = tiny["base"]
    first, second = make_job(lambda j: change(tiny, j)), make_job(lambda j: other(tiny, j))
    a, b = engine.run_job(first), engine.run_job(second)
    assert a["state"] == b["state"] == "done", (a["reason"], b["reason"])
    if case == "same seed":
        with open(os.path.join(first, a["image"]), "rb") as f, \
                open(os.path.join(second, b["image"]), "rb") as g:
            assert f.read() == g.read()
    assert np.array_equal(pixels(first, a), pixels(second, b)) == same
    if case == "eta through DDIM":
        assert a["reproduce"]["scheduler"]["class"] == "DDIMScheduler"
        assert b["reproduce"]["scheduler"]["class"] == "PNDMScheduler"
    if case == "textual inversion token":
        assert a["reproduce"]["textual_inversion"]["tokens"] == ["<tiny-style>"]


def test_models_stay_loaded_and_adapters_follow_the_job(tiny, make_job):
    from controlnet_worker import Engine

    engine = Engine(device="cpu")
    plain = make_job()
    first = engine.run_job(plain)
    loads = engine.loads
    assert engine.run_job(make_job())["state"] == "done" and engine.loads == loads
    with_lora = engine.run_job(make_job(lambda j: j.update(loras=[_lora(tiny, "lora", 1.0)])))
    assert engine.loads == loads + 1 and with_lora["state"] == "done"
    # The LoRA of the job before is not carried into one that names none.
    again = make_job()
    record = engine.run_job(again)
    assert np.array_equal(pixels(again, record), pixels(plain, first))
    assert engine.loads == loads + 1


@pytest.mark.parametrize("extension", ["png", "tga", "jpeg", "tiff", "sgi"])
def test_each_extension_reads_back(make_job, engine, extension):
    folder = make_job(lambda j: j["save"].update(extension=extension))
    record = engine.run_job(folder)
    assert record["image"] == "generation/generated.%s" % extension
    with Image.open(os.path.join(folder, record["image"])) as im:
        assert im.size == (64, 64) and im.mode == "RGB"
        read = np.asarray(im)
    reference = make_job()
    expected = pixels(reference, engine.run_job(reference))
    if extension == "jpeg":
        # Lossy: the same pixels through the same encoder.
        import io
        buffer = io.BytesIO()
        Image.fromarray(expected).save(buffer, "JPEG", quality=95)
        expected = np.asarray(Image.open(buffer))
    assert np.array_equal(read, expected)


def test_save_switches_keep_their_files(make_job, engine):
    from safetensors.torch import load_file

    folder = make_job(lambda j: j["save"].update(output_image=True, latents=True, passes=True,
                                                 settings=True))
    record = engine.run_job(folder)
    assert sorted(record["files"]) == sorted([
        "generation/generated.png", "generation/generated.seed42.png",
        "generation/latents.safetensors", "generation/conditioning.0.canny.png",
        "generation/settings.json", "generation/generated.json"])
    assert load_file(os.path.join(folder, "generation/latents.safetensors"))["latents"].shape == \
        (1, 4, 8, 8)
    assert sorted(os.listdir(os.path.join(folder, "generation"))) == sorted(
        os.path.basename(f) for f in record["files"])


def test_size_is_rounded_down_to_eight(make_job, engine):
    def odd(job):
        job["conditioning"][0]["image"] = "odd.png"

    folder = make_job(odd)
    Image.new("RGB", (70, 45), (200, 10, 10)).save(os.path.join(folder, "odd.png"))
    record = engine.run_job(folder)
    with Image.open(os.path.join(folder, record["image"])) as im:
        assert im.size == (64, 40)


def test_steps_whose_models_are_not_here_are_warned_of(make_job, engine, tmp_path, monkeypatch):
    # The node's defaults: a hub id the offline cache lacks, a weights file no folder holds.
    monkeypatch.setenv("CONTROLNET_MODELS", str(tmp_path))
    folder = make_job(lambda j: j.update(upscale={"upscaler": "latent2x", "steps": 2, "seed": 0,
                                                  "model": "stabilityai/sd-x2-latent-upscaler"},
                                         face_model="GFPGANv1.3"))
    record = engine.run_job(folder)
    assert record["state"] == "done"
    assert [w.split(":")[0] for w in record["warnings"]] == [
        "latentUpscalerModelId 'stabilityai/sd-x2-latent-upscaler'", "GPFGanModelId 'GFPGANv1.3'"]
    assert pixels(folder, record).shape == (64, 64, 3)


# (job change, the words the one-line reason must hold)
FAILURES = [
    (lambda t, j: j.update(model="/no/such/model"), "modelId=/no/such/model"),
    (lambda t, j: j.update(model=t["lora"]), "modelId=" ),
    (lambda t, j: j["conditioning"][0].update(model="/no/net"), "controlNetModelId=/no/net"),
    (lambda t, j: j["conditioning"][0].update(model="not a hub id"), "controlNetModelId=not a"),
    (lambda t, j: j["conditioning"][0].update(image="gone.png"), "inputPass=canny"),
    (lambda t, j: j["conditioning"][0].update(image="../job1/canny.png"),
     "job.conditioning[0].image is '../job1/canny.png', not a file of the job's folder"),
    (lambda t, j: j["conditioning"][0].update(image="/etc/hostname"),
     "job.conditioning[0].image is '/etc/hostname', not a file of the job's folder"),
    (lambda t, j: j["conditioning"][0].update(factor=-1.0), "controlNetFactor=-1.0"),
    (lambda t, j: j["conditioning"][0].update(factor=float("inf")),
     "controlNetFactor=inf: not a finite number"),
    (lambda t, j: j.update(loras=[{"model": t["textual_inversion"], "weight": 1.0}]),
     "loraModelId="),
    (lambda t, j: j.update(textual_inversion="/no/embedding.pt"),
     "textualInversionModelId=/no/embedding.pt"),
    (lambda t, j: j.update(steps=0), "inferenceSteps=0"),
    (lambda t, j: j.update(guidance="much"), "guidance"),
    (lambda t, j: j["save"].update(extension="bmp"), "extension=bmp"),
    (lambda t, j: j.update(seed=-3), "seed=-3"),
    (lambda t, j: j.update(upscale={"upscaler": "latent2x", "model": "m", "steps": 0, "seed": 0}),
     "upscaleInferenceSteps=0"),
    (lambda t, j: j.update(upscale={"upscaler": "latent2x", "model": "m", "steps": 2, "seed": -1}),
     "upscaleSeed=-1"),
    (lambda t, j: j.update(upscale={"upscaler": "latent2x", "model": "m", "steps": 2,
                                    "seed": 2 ** 70}), "upscaleSeed=%d: too large" % 2 ** 70),
    (lambda t, j: j.update(alpha={"mode": "chroma", "model": None}), "alphaMode=chroma"),
]


@pytest.mark.parametrize("change,words", FAILURES, ids=[w for _, w in FAILURES])
def test_failure_is_one_line_naming_the_parameter(tiny, make_job, engine, change, words):
    folder = make_job(lambda j: change(tiny, j))
    record = engine.run_job(folder)
    assert record["state"] == "failed" and record["image"] is None
    assert words in record["reason"] and "\n" not in record["reason"]
    with open(os.path.join(folder, "generation", "generated.json")) as f:
        assert json.load(f) == record
    assert os.listdir(os.path.join(folder, "generation")) == ["generated.json"]
    # The engine serves the next job.
    assert engine.run_job(make_job())["state"] == "done"


@pytest.mark.parametrize("job_fails", [False, True], ids=["done job", "failed job"])
def test_a_result_that_cannot_be_written_is_a_failure_returned(make_job, engine, job_fails):
    folder = make_job((lambda j: j.update(steps=0)) if job_fails else None)
    with open(os.path.join(folder, "generation"), "w") as f:
        f.write("a file where the results folder goes")
    record = engine.run_job(folder)
    assert record["state"] == "failed" and "\n" not in record["reason"]
    assert "cannot be written in %s" % folder in record["reason"]
    assert record["reason"].startswith("inferenceSteps=0" if job_fails else "its files cannot")
    assert engine.run_job(make_job())["state"] == "done"


def test_a_deleted_render_folder_is_never_made_again(make_job, engine, tmp_path):
    import shutil

    gone = str(tmp_path / "deleted")
    record = engine.run_job(gone)
    assert record["state"] == "failed" and "is not a folder" in record["reason"]
    assert not os.path.exists(gone)

    folder = make_job()
    record = engine.run_job(folder, progress=lambda step, total: shutil.rmtree(folder, True))
    assert record["state"] == "failed" and "not there" in record["reason"]
    assert not os.path.exists(folder)
