"""What the worker's tests share besides fixtures: a module of its own, since the auxiliary
steps' folder has a conftest too and `conftest` names only one of them."""

import os

import numpy as np
from PIL import Image

SOURCE_DIR = os.environ.get("CONTROLNET_SOURCE_DIR",
                            os.path.dirname(os.path.dirname(os.path.dirname(__file__))))


def pixels(folder, record):
    with Image.open(os.path.join(folder, record["image"])) as im:
        return np.asarray(im.convert("RGB"))
