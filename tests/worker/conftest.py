"""The tiny model set, built once, and job folders written the way a render writes them."""

import copy
import json
import os

import numpy as np
import pytest
from PIL import Image

# No test reaches a model hub, and no test's render hands a job to the user's own spool.
os.environ["HF_HUB_OFFLINE"] = "1"
os.environ.setdefault("CONTROLNET_SPOOL", "off")
os.environ.setdefault("OMP_NUM_THREADS", "2")

import torch  # noqa: E402

torch.set_num_threads(int(os.environ["OMP_NUM_THREADS"]))

from job_helpers import SOURCE_DIR, pixels  # noqa: E402,F401


@pytest.fixture(scope="session")
def tiny(tmp_path_factory):
    from controlnet_worker import tiny as tiny_set
    return tiny_set.build(str(tmp_path_factory.mktemp("tiny")))


def _image(path, seed, size=(64, 64)):
    rng = np.random.RandomState(seed)
    Image.fromarray((rng.rand(size[1], size[0], 3) * 255).astype(np.uint8)).save(path)


def base_job(tiny):
    return {
        "version": 1, "enabled": True, "model": tiny["base"], "inpainting_model": None,
        "prompt": "a wooden mannequin",
        "negative_prompt": "", "steps": 2, "guidance": 7.5, "eta": 0.0, "seed": 42,
        "color_space": "linear", "loras": [], "textual_inversion": None,
        "conditioning": [{"pass": "canny", "image": "canny.png", "model": tiny["controlnet"],
                          "factor": 1.0}],
        "warnings": [], "upscale": None, "alpha": {"mode": "none", "model": None},
        "normals_model": None, "depth_model": None, "face_model": None,
        "save": {"extension": "png", "output_image": False, "latents": False, "passes": False,
                 "settings": False},
    }


@pytest.fixture
def make_job(tiny, tmp_path):
    """make_job(change) -> a job folder whose job is the base job after change(job)."""
    count = [0]

    def make(change=None):
        count[0] += 1
        folder = tmp_path / ("job%d" % count[0])
        folder.mkdir()
        for name, seed in (("canny.png", 1), ("openpose.png", 2), ("beauty.png", 3)):
            _image(str(folder / name), seed)
        job = copy.deepcopy(base_job(tiny))
        if change:
            change(job)
        (folder / "manifest.json").write_text(json.dumps({"resolution": [64, 64], "job": job}))
        return str(folder)

    return make


@pytest.fixture(scope="session")
def engine():
    from controlnet_worker import Engine
    return Engine(device="cpu")
