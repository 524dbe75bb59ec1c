"""What the worker's test modules share beside their fixtures (a module of its own: both
tests/worker and tests/worker/auxiliary have a conftest, so neither can be imported by name)."""
import os

import numpy as np
from PIL import Image

SOURCE_DIR = os.environ.get("CONTROLNET_SOURCE_DIR",
                            os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(
                                __file__)))))


def pixels(folder, record):
    with Image.open(os.path.join(folder, record["image"])) as im:
        return np.asarray(im.convert("RGB"))
