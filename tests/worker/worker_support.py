"""Helpers the worker's tests import by a name of their own: "conftest" is also the
auxiliary tests' module, and whichever pytest imported last would answer to it."""

import os

import numpy as np
from PIL import Image

SOURCE_DIR = os.environ.get("CONTROLNET_SOURCE_DIR",
                            os.path.dirname(os.path.dirname(os.path.dirname(__file__))))


def pixels(folder, record):
    with Image.open(os.path.join(folder, record["image"])) as im:
        return np.asarray(im.convert("RGB"))
