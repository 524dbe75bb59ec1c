"""The images a job conditions its ControlNets with, as the models were trained on them."""

import os

import numpy as np
from PIL import Image

from .errors import JobFailed


class Input:
    def __init__(self, entry, path, image, converted):
        self.entry, self.path, self.image, self.converted = entry, path, image, converted


def linear_to_srgb(values):
    """values: floats in [0, 1], linear light; the sRGB transfer curve's encoding."""
    values = np.clip(values, 0.0, 1.0)
    return np.where(values <= 0.0031308, values * 12.92, 1.055 * np.power(values, 1 / 2.4) - 0.055)


def load(folder, entry, job):
    """Opens entry's image (relative to the job folder) as RGB; the beauty of a linear render is
    encoded to sRGB, as the models saw photographs."""
    if not isinstance(entry.image, str) or not entry.image:
        raise JobFailed(entry.pass_parameter, entry.pass_name, "the render wrote no image for it")
    path = os.path.join(folder, entry.image)
    try:
        with Image.open(path) as opened:
            image = opened.convert("RGB")
    except FileNotFoundError:
        raise JobFailed(entry.pass_parameter, entry.pass_name,
                        "conditioning image %s is missing" % entry.image) from None
    except OSError as e:
        raise JobFailed(entry.pass_parameter, entry.pass_name,
                        "conditioning image %s cannot be read (%s)" % (entry.image, e)) from None
    converted = False
    if entry.pass_name == "current_image" and str(job.color_space).lower() == "linear":
        encoded = linear_to_srgb(np.asarray(image, dtype=np.float64) / 255.0)
        image = Image.fromarray(np.round(encoded * 255.0).astype(np.uint8), "RGB")
        converted = True
    return Input(entry, entry.image, image, converted)
