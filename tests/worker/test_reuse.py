"""What the engine keeps between jobs: the prompt's encoding (the picture the same as from the
prompt, encoded again whenever what it depends on changes) and the LoRAs as adapters whose
weights change without a reload or a fuse; and the VAE's tiling, named in the record so that
the picture still reproduces."""

import json
import os

import numpy as np
import pytest

from job_helpers import pixels


def _lora(tiny, weight, key="lora"):
    return [{"model": tiny[key], "weight": weight}]


@pytest.fixture
def from_prompt():
    """An engine that hands the pipeline the prompt itself, as a user reproducing the record."""
    from controlnet_worker import Engine

    engine = Engine(device="cpu")
    engine.prompts = None
    return engine


def _bytes(folder, record):
    with open(os.path.join(folder, record["image"]), "rb") as f:
        return f.read()


_TOKEN_PROMPT = "a <tiny-style> mannequin"

# (case, the first job's change of the base job, the second's, encoded again for the second?)
CHANGES = [
    ("same prompt and models", None, None, False),
    ("other seed", None, lambda t, j: j.update(seed=9), False),
    ("other prompt", None, lambda t, j: j.update(prompt="blocks"), True),
    ("other negative prompt", None, lambda t, j: j.update(negative_prompt="blur"), True),
    ("guidance 1 has no negative", None, lambda t, j: j.update(guidance=1.0), True),
    ("lora", None, lambda t, j: j.update(loras=_lora(t, 0.75)), True),
    ("lora weight", lambda t, j: j.update(loras=_lora(t, 0.75)),
     lambda t, j: j.update(loras=_lora(t, 0.25)), True),
    ("textual inversion", lambda t, j: j.update(prompt=_TOKEN_PROMPT),
     lambda t, j: j.update(textual_inversion=t["textual_inversion"], prompt=_TOKEN_PROMPT), True),
]


@pytest.mark.parametrize("case,before,after,again", CHANGES, ids=[c[0] for c in CHANGES])
def test_kept_encoding_gives_the_prompts_picture(tiny, make_job, from_prompt, case, before,
                                                 after, again):
    from controlnet_worker import Engine

    engine = Engine(device="cpu")
    assert engine.run_job(make_job(before and (lambda j: before(tiny, j))))["state"] == "done"
    encodes = engine.prompts.encodes
    second = make_job(after and (lambda j: after(tiny, j)))
    record = engine.run_job(second)
    assert record["state"] == "done", record["reason"]
    assert engine.prompts.encodes == encodes + again
    reference = make_job(after and (lambda j: after(tiny, j)))
    assert _bytes(second, record) == _bytes(reference, from_prompt.run_job(reference))
    # The record reproduces from the prompt, not from tensors.
    assert record["reproduce"]["call"]["prompt"] and "prompt_embeds" not in \
        record["reproduce"]["call"]


def _shot(folder, frames):
    """The job folder as a shot of `frames` frames, each with the folder's job."""
    with open(os.path.join(folder, "manifest.json")) as f:
        manifest = json.load(f)
    os.makedirs(os.path.join(folder, "frames"))
    for frame in frames:
        with open(os.path.join(folder, "frames", "%04d.json" % frame), "w") as f:
            json.dump({"frame": frame, "job": manifest["job"]}, f)
    manifest["sequence"] = {"frames": list(frames)}
    with open(os.path.join(folder, "manifest.json"), "w") as f:
        json.dump(manifest, f)
    return folder


def test_a_shot_encodes_its_prompt_once(make_job, from_prompt):
    from controlnet_worker import Engine

    engine = Engine(device="cpu")
    shot = _shot(make_job(), [1, 2, 3])
    records = [engine.run_job(shot, frame) for frame in (1, 2, 3)]
    assert [r["state"] for r in records] == ["done"] * 3
    assert engine.prompts.encodes == 1
    alone = _shot(make_job(), [3])
    assert _bytes(shot, records[2]) == _bytes(alone, from_prompt.run_job(alone, 3))
    engine.release()
    engine.run_job(shot, 1)
    assert engine.prompts.encodes == 2  # freed models take their encodings with them


def test_lora_weight_changes_swap_no_model(tiny, make_job):
    from controlnet_worker import Engine

    engine = Engine(device="cpu")
    folders = [make_job(lambda j, w=w: j.update(loras=_lora(tiny, w))) for w in (0.75, 0.25, 0.75)]
    first = engine.run_job(folders[0])
    loads, (base,) = engine.loads, engine._bases.values()
    pipe, unet, text_encoder = base["pipe"], base["pipe"].unet, base["pipe"].text_encoder
    records = [first] + [engine.run_job(f) for f in folders[1:]]
    assert [r["state"] for r in records] == ["done"] * 3
    assert engine.loads == loads
    assert base["pipe"] is pipe and pipe.unet is unet and pipe.text_encoder is text_encoder
    # Adapters weighted, never merged into the base weights.
    assert not any(getattr(m, "merged", False) for m in list(unet.modules()) +
                   list(text_encoder.modules()))
    picture = [pixels(f, r) for f, r in zip(folders, records)]
    assert not np.array_equal(picture[0], picture[1])
    assert _bytes(folders[0], records[0]) == _bytes(folders[2], records[2])


def test_tiled_vae_is_in_the_record_and_reproduces(make_job):
    import diffusers
    import torch
    from PIL import Image

    from controlnet_worker import Engine

    def wide(job):
        job["conditioning"][0]["image"] = "wide.png"

    tiled, whole = make_job(wide), make_job(wide)
    for folder in (tiled, whole):
        # Latents 80 wide: more than a 512-pixel tile's 64, so the decoder tiles.
        Image.open(os.path.join(folder, "canny.png")).resize((640, 64)).save(
            os.path.join(folder, "wide.png"))
    record = Engine(device="cpu", vae_tiling="on").run_job(tiled)
    untiled = Engine(device="cpu", vae_tiling="auto").run_job(whole)
    assert untiled["reproduce"]["vae_tiling"] is None
    tiling = record["reproduce"]["vae_tiling"]
    assert tiling["tile_sample_min_size"] == 512 and tiling["tile_latent_min_size"] == 64
    assert not np.array_equal(pixels(tiled, record), pixels(whole, untiled))

    r = record["reproduce"]
    nets = [diffusers.ControlNetModel.from_pretrained(n["source"]) for n in r["controlnet"]]
    pipe = getattr(diffusers, r["pipeline"]).from_pretrained(
        r["model"]["source"], controlnet=nets[0], safety_checker=None,
        requires_safety_checker=False)
    pipe.vae.enable_tiling()
    for key, value in tiling.items():
        setattr(pipe.vae, key, value)
    call = dict(r["call"], image=Image.open(os.path.join(tiled, r["call"]["image"][0])))
    image = pipe(**call, generator=torch.Generator("cpu").manual_seed(r["generator"]["seed"]))
    assert np.array_equal(np.asarray(image.images[0]), pixels(tiled, record))


def test_an_unknown_tiling_is_refused():
    from controlnet_worker import Engine

    with pytest.raises(ValueError, match="--vae-tiling sometimes"):
        Engine(device="cpu", vae_tiling="sometimes")


def test_control_images_are_embedded_once_a_call_and_the_picture_is_the_same(
        tiny, make_job, monkeypatch):
    import contextlib

    from controlnet_worker import Engine, hints

    def two_nets(job):
        job["steps"] = 3
        job["conditioning"].append({"pass": "openpose", "image": "openpose.png",
                                    "model": tiny["extra_controlnet"], "factor": 0.5})

    engine = Engine(device="cpu")
    kept = make_job(two_nets)
    record = engine.run_job(kept)
    assert record["state"] == "done", record["reason"]
    assert engine.embeds.computed == 2  # one per net, not one per net and step
    assert len(engine._controlnets) == 2 and all(  # nothing of the call left on the nets
        "forward" not in n.controlnet_cond_embedding.__dict__ for n in engine._controlnets.values())

    monkeypatch.setattr(hints, "embedded_once", lambda nets, count: contextlib.nullcontext())
    each_step = make_job(two_nets)
    assert _bytes(kept, record) == _bytes(each_step, engine.run_job(each_step))
