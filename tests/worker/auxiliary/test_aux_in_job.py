"""The auxiliary steps inside a generation job, on the tiny model set and the small models."""

import json
import os
import shutil
import subprocess

import numpy as np
import pytest
import torch
from PIL import Image

from aux_scenes import demo_render
from job_helpers import SOURCE_DIR, pixels

STANDIN = os.environ.get("STANDIN_RENDER", os.path.join(SOURCE_DIR, "build", "standin-render"))


@pytest.fixture
def models_env(models, gfpgan_folder, tiny_dpt, monkeypatch):
    monkeypatch.setenv("CONTROLNET_MODELS", os.pathsep.join([str(models), str(gfpgan_folder)]))
    return models


@pytest.fixture
def job_with_beauty(make_job):
    """make_job, the render's beauty an RGBA sphere over black that the manifest names."""
    def make(change=None):
        def with_beauty(job):
            job["color_space"] = "sRGB"  # the kept pixels are then the file's own bytes
            if change:
                change(job)
        folder = make_job(with_beauty)
        Image.fromarray(demo_render(64, 64), "RGBA").save(os.path.join(folder, "beauty.png"))
        path = os.path.join(folder, "manifest.json")
        manifest = json.load(open(path))
        manifest["images"] = {"beauty": {"frame": "beauty.png"}}
        json.dump(manifest, open(path, "w"))
        return folder
    return make


def _upscale(upscaler, model, steps=2, seed=0):
    return lambda j: j.update(upscale={"upscaler": upscaler, "model": model, "steps": steps,
                                       "seed": seed})


def _done(engine, folder):
    record = engine.run_job(folder)
    assert record["state"] == "done", record["reason"]
    return record


def test_latent2x_doubles_the_first_pass_latents_without_decoding(tiny, make_job, engine,
                                                                  monkeypatch):
    from diffusers import StableDiffusionLatentUpscalePipeline
    from safetensors.torch import load_file

    taken = []
    call = StableDiffusionLatentUpscalePipeline.__call__

    def spy(self, *args, **kwargs):
        taken.append(kwargs["image"].detach().clone())
        return call(self, *args, **kwargs)

    monkeypatch.setattr(StableDiffusionLatentUpscalePipeline, "__call__", spy)

    def job(seed):
        def change(j):
            _upscale("latent2x", tiny["latent_upscaler"], seed=seed)(j)
            j["save"]["latents"] = True
        return make_job(change)

    folder = job(3)
    record = _done(engine, folder)
    assert pixels(folder, record).shape == (128, 128, 3)
    # The upscaler took the first pass's latents themselves, as saved: never a decoded picture.
    saved = load_file(os.path.join(folder, "generation/latents.safetensors"))["latents"]
    assert len(taken) == 1 and taken[0].shape == (1, 4, 8, 8)
    assert torch.equal(taken[0].float().cpu(), saved)
    r = record["reproduce"]
    assert r["call"]["output_type"] == "latent"
    step = r["steps"][-1]
    assert (step["step"], step["pipeline"]) == ("latent_upscale", "StableDiffusionLatentUpscalePipeline")
    assert step["generator"] == {"device": "cpu", "seed": 3}
    assert step["call"]["num_inference_steps"] == 2
    # Its own seed: another gives another picture from the same latents.
    other = job(4)
    assert not np.array_equal(pixels(other, _done(engine, other)), pixels(folder, record))
    assert torch.equal(taken[1], taken[0])


@pytest.mark.parametrize("name, scale", [("RealESRGAN_x2plus", 2), ("RealESRGAN_x4plus", 4)])
def test_realesrgan_scales_the_decoded_picture_by_its_factor(models_env, make_job, engine, name,
                                                             scale):
    from controlnet_worker.auxiliary import load_upscaler

    plain = make_job()
    expected = load_upscaler(name, [models_env], device="cpu").upscale(
        pixels(plain, _done(engine, plain)))
    folder = make_job(_upscale("RealESRGAN", name))
    record = _done(engine, folder)
    assert expected.shape == (64 * scale, 64 * scale, 3)
    assert np.array_equal(pixels(folder, record), expected)
    assert record["reproduce"]["steps"][-1]["scale"] == scale


def test_inpainting_keeps_the_renders_pixels_and_generates_the_background(tiny, job_with_beauty,
                                                                          engine):
    def inpaint(factor=1.0):
        def change(j):
            j.update(alpha={"mode": "fromRGBA", "model": None}, inpainting_model=tiny["inpainting"])
            j["conditioning"][0]["factor"] = factor
        return job_with_beauty(change)

    _done(engine, job_with_beauty())  # the base set loaded
    folder = inpaint()
    loads = engine.loads
    record = _done(engine, folder)
    out = pixels(folder, record)
    render = demo_render(64, 64)
    alpha = render[:, :, 3]
    # The render's file divides colour by alpha: the kept side is the file's bytes.
    with Image.open(os.path.join(folder, "beauty.png")) as im:
        beauty = np.asarray(im.convert("RGB"))
    assert np.array_equal(out[alpha == 255], beauty[alpha == 255])
    assert not np.array_equal(out[alpha == 0], beauty[alpha == 0])
    r = record["reproduce"]
    assert r["pipeline"] == "StableDiffusionControlNetInpaintPipeline"
    assert r["inpainting_model"]["component"] == "unet"
    assert (r["call"]["image"], r["call"]["mask_image"], r["call"]["control_image"]) == (
        "generation/inpaint_image.png", "generation/inpaint_mask.png", ["canny.png"])
    with Image.open(os.path.join(folder, r["call"]["mask_image"])) as im:
        mask = np.asarray(im)
    assert np.all(mask[alpha == 255] == 0) and np.all(mask[alpha == 0] == 255)
    # Only the inpainting UNet was loaded beyond the base set; a second job loads nothing.
    assert engine.loads - loads <= 1
    loads = engine.loads
    no_net = inpaint(0.0)
    unconditioned = pixels(no_net, _done(engine, no_net))
    assert engine.loads == loads
    # The ControlNet still conditions the background.
    assert not np.array_equal(unconditioned[alpha == 0], out[alpha == 0])
    assert np.array_equal(unconditioned[alpha == 255], out[alpha == 255])


def test_the_segmentation_and_the_alpha_select_the_same_object_in_the_demo_scene(
        tiny, models_env, engine, tmp_path):
    import cv2

    if not os.path.exists(STANDIN):
        pytest.skip("no standin-render (make build)")
    render = tmp_path / "render"
    subprocess.run([STANDIN, os.path.join(SOURCE_DIR, "examples", "humanoid.json"), "-o",
                    str(render), "--set", "alphaMode=fromRGBA", "--set", "multipleConditioning=false",
                    "--set", "inputPass=canny"], check=True, capture_output=True, timeout=120)
    masks = {}
    for mode, model in (("fromRGBA", None), ("dichotomousImageSeg", "isnet")):
        folder = tmp_path / mode
        shutil.copytree(render, folder)
        manifest = json.loads((folder / "manifest.json").read_text())
        manifest["job"].update(model=tiny["base"], inpainting_model=tiny["inpainting"], steps=1,
                               alpha={"mode": mode, "model": model})
        manifest["job"]["conditioning"][0]["model"] = tiny["controlnet"]
        (folder / "manifest.json").write_text(json.dumps(manifest))
        record = _done(engine, str(folder))
        assert not [w for w in record["warnings"] if "left out" in w], record["warnings"]
        with Image.open(folder / "generation" / "object_mask.png") as im:
            masks[mode] = np.asarray(im).astype(np.float32) / 255.0
    alpha, seg = masks["fromRGBA"], masks["dichotomousImageSeg"]
    # Wherever the 3x3 neighbourhood is all object or all background: the model's 1024 pixels
    # and back (bilinear) blur the edge, antialiased or not, by one pixel.
    ring = np.ones((3, 3), np.uint8)
    sure = ((cv2.dilate((alpha > 0).astype(np.uint8), ring) == 0)
            | (cv2.erode((alpha == 1).astype(np.uint8), ring) == 1))
    assert np.array_equal(seg[sure] >= 0.5, alpha[sure] >= 0.5)
    assert 0.05 * sure.size < np.count_nonzero(alpha[sure] == 1.0) < 0.95 * sure.size


def test_estimated_maps_are_written_and_condition_their_nets(tiny, models_env, job_with_beauty,
                                                             engine):
    from controlnet_worker.auxiliary import load_depth_estimator, load_normals_estimator

    def change(j):
        j["conditioning"][0].update({"pass": "depth", "image": "canny.png"})
        j["conditioning"].append({"pass": "normals", "image": "openpose.png",
                                  "model": tiny["extra_controlnet"], "factor": 1.0})
        j.update(depth_model="tiny/dpt", normals_model="deepbump256")

    folder = job_with_beauty(change)
    record = _done(engine, folder)
    assert record["reproduce"]["call"]["image"] == ["generation/depth_estimated.png",
                                                    "generation/normals_estimated.png"]
    with Image.open(os.path.join(folder, "beauty.png")) as im:
        beauty = np.asarray(im.convert("RGB"))
    for name, estimator in (("depth", load_depth_estimator("tiny/dpt", [models_env], "cpu", True)),
                            ("normals", load_normals_estimator("deepbump256", [models_env]))):
        with Image.open(os.path.join(folder, "generation", name + "_estimated.png")) as im:
            assert np.array_equal(np.asarray(im), estimator.control_image(beauty))
    # The rendered passes would have given another picture.
    rendered = job_with_beauty(lambda j: (change(j), j.update(depth_model=None,
                                                               normals_model=None)))
    assert not np.array_equal(pixels(rendered, _done(engine, rendered)), pixels(folder, record))


def test_a_restored_face_changes_only_its_box(models_env, make_job, engine, monkeypatch):
    from controlnet_worker.auxiliary import faces

    monkeypatch.setattr(faces, "detect_faces", lambda image: [(20, 16, 24, 24)])
    plain = make_job()
    before = pixels(plain, _done(engine, plain))
    folder = make_job(lambda j: j.update(face_model="GFPGANv1.3"))
    record = _done(engine, folder)
    after = pixels(folder, record)
    (x, y, w, h), = record["reproduce"]["steps"][-1]["boxes"]
    outside = np.ones(before.shape[:2], bool)
    outside[y:y + h, x:x + w] = False
    assert np.array_equal(after[outside], before[outside])
    assert not np.array_equal(after[~outside], before[~outside])
    assert x <= 20 and y <= 16 and x + w >= 44 and y + h >= 40


# (job change, the parameter and the name the warning names)
MISSING = [
    (_upscale("latent2x", "/no/such/upscaler"), "latentUpscalerModelId", "/no/such/upscaler"),
    (_upscale("RealESRGAN", "not-there"), "ESRGanModelId", "not-there"),
    (_upscale("RealESRGAN", "unknown-arch"), "ESRGanModelId", "unknown-arch"),
    (lambda j: j.update(face_model="not-there"), "GPFGanModelId", "not-there"),
    (lambda j: j.update(face_model="RealESRGAN_x2plus"), "GPFGanModelId", "RealESRGAN_x2plus"),
    (lambda j: j.update(alpha={"mode": "dichotomousImageSeg", "model": "not-there"}),
     "imageSegModelId", "not-there"),
    (lambda j: j.update(alpha={"mode": "dichotomousImageSeg", "model": "deepbump256"}),
     "imageSegModelId", "deepbump256"),
    (lambda j: j.update(alpha={"mode": "fromRGBA", "model": None},
                        inpainting_model="/no/inpainting"), "inpaintingModelId", "/no/inpainting"),
    (lambda j: j.update(depth_model="/no/dpt"), "depthModelId", "/no/dpt"),
    (lambda j: j.update(normals_model="not-there"), "normalsModelId", "not-there"),
    (lambda j: j.update(normals_model="isnet"), "normalsModelId", "isnet"),
]


@pytest.mark.parametrize("change, parameter, name", MISSING,
                         ids=["%s=%s" % (p, n) for _, p, n in MISSING])
def test_missing_weights_leave_the_step_out_with_one_warning(models_env, job_with_beauty, engine,
                                                             change, parameter, name):
    plain = job_with_beauty()
    folder = job_with_beauty(change)
    record = _done(engine, folder)
    warning, = record["warnings"]
    assert warning.startswith("%s '%s': " % (parameter, name)) and "\n" not in warning
    assert "left out" in warning
    if not parameter.endswith(("latentUpscalerModelId", "inpaintingModelId")):
        assert "folders searched: " + str(models_env) in warning
    assert np.array_equal(pixels(folder, record), pixels(plain, _done(engine, plain)))


def test_the_inpainting_model_must_take_the_masked_picture(tiny, job_with_beauty, engine):
    folder = job_with_beauty(lambda j: j.update(alpha={"mode": "fromRGBA", "model": None},
                                                inpainting_model=tiny["base"]))
    warning, = _done(engine, folder)["warnings"]
    assert warning.startswith("inpaintingModelId '%s'" % tiny["base"])
    assert "not the 9 of an inpainting model" in warning and tiny["base"] in warning


def test_the_inpainting_unet_takes_the_loras_and_diffusers_makes_the_same_picture(
        tiny, job_with_beauty, engine):
    import diffusers

    def inpaint(weight):
        return job_with_beauty(lambda j: j.update(
            alpha={"mode": "fromRGBA", "model": None}, inpainting_model=tiny["inpainting"],
            loras=[{"model": tiny["lora"], "weight": weight}]))

    folder = inpaint(0.75)
    record = _done(engine, folder)
    assert record["warnings"] == []
    r = record["reproduce"]
    (lora,) = r["loras"]

    # From the record with diffusers alone: the inpainting pipeline loads the LoRA whole.
    base = diffusers.StableDiffusionPipeline.from_pretrained(r["model"]["source"])
    pipe = diffusers.StableDiffusionControlNetInpaintPipeline(
        **dict(base.components, unet=diffusers.UNet2DConditionModel.from_pretrained(
            r["inpainting_model"]["source"], subfolder="unet")),
        controlnet=diffusers.ControlNetModel.from_pretrained(r["controlnet"][0]["source"]))
    pipe.load_lora_weights(lora["source"], adapter_name=lora["adapter_name"])
    pipe.set_adapters([lora["adapter_name"]], adapter_weights=[lora["weight"]])
    pipe.scheduler = getattr(diffusers, r["scheduler"]["class"]).from_config(r["scheduler"]["config"])
    call = dict(r["call"])
    for key in ("image", "mask_image"):
        call[key] = Image.open(os.path.join(folder, call[key]))
    call["control_image"] = [Image.open(os.path.join(folder, n)) for n in call["control_image"]]
    image = pipe(**call, generator=torch.Generator("cpu").manual_seed(r["generator"]["seed"]))
    generated = demo_render(64, 64)[:, :, 3] == 0  # the side the mask repaints whole
    assert np.array_equal(np.asarray(image.images[0])[generated], pixels(folder, record)[generated])

    # Another weight: the same adapter weighted anew, nothing loaded.
    loads = engine.loads
    other = inpaint(0.25)
    assert not np.array_equal(pixels(other, _done(engine, other))[generated],
                              pixels(folder, record)[generated])
    assert engine.loads == loads


def test_a_single_file_inpainting_model_gives_what_its_folder_gives(tiny, job_with_beauty, engine):
    def inpaint(model):
        return job_with_beauty(lambda j: j.update(alpha={"mode": "fromRGBA", "model": None},
                                                  inpainting_model=model))

    folder = inpaint(tiny["inpainting"])
    engine.single_file_config = tiny["base"]  # no hub: the base's configs, 9 channels in
    single = inpaint(tiny["inpainting_single_file"])
    record = _done(engine, single)
    assert record["warnings"] == []
    assert np.array_equal(pixels(single, record), pixels(folder, _done(engine, folder)))
    entry = record["reproduce"]["inpainting_model"]
    assert entry["kind"] == "file" and entry["single_file"]["in_channels"] == 9
