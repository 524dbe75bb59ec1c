"""Writing the render's files: images as PNG, the manifest as JSON, each failure kept."""
import json
import os

import numpy as np
from PIL import Image

PNG_MODES = {1: "L", 2: "LA", 3: "RGB", 4: "RGBA"}


class OutputError(OSError):
    """Files of the render could not be written; raised out of render_finished."""


def straight_alpha(frame):
    """RGBA bytes with the colour divided by alpha where alpha is not 0, rounded and at most
    255. The driver's colour is composited over bgColor (with the default black, colour times
    alpha), which a PNG's straight alpha would otherwise count twice."""
    colour = frame[:, :, :3].astype(np.uint32)
    alpha = frame[:, :, 3:4].astype(np.uint32)
    divided = np.minimum((colour * 255 + alpha // 2) // np.maximum(alpha, 1), 255)
    straight = frame.copy()
    straight[:, :, :3] = np.where(alpha > 0, divided, colour).astype(np.uint8)
    return straight


def to_image(frame):
    channels = frame.shape[2]
    if channels == 1:
        pixels = frame[:, :, 0]
    elif channels == 4:
        pixels = straight_alpha(frame)
    else:
        pixels = frame
    return Image.fromarray(np.ascontiguousarray(pixels), PNG_MODES[channels])


def save_png(image, path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    image.save(path)


class Writer:
    """Writes the render's files into its folder; keeps what was written and what failed."""

    def __init__(self, folder):
        self.folder = folder
        self.files = []
        self.failures = []  # one text per failure, each naming its file(s)
        self.unwritable = []  # files not even tried: the folder could not be made
        try:
            os.makedirs(folder, exist_ok=True)
            self.folder_error = None
        except OSError as error:
            self.folder_error = error

    def write(self, name, save):
        path = os.path.join(self.folder, name)
        if self.folder_error is not None:
            self.unwritable.append(name)
            return False
        try:
            save(path)
        except Exception as error:  # one failed file must not cost the others
            self.failures.append("cannot write %s: %s" % (path, reason(error)))
            return False
        self.files.append(name)
        return True

    def errors(self):
        errors = list(self.failures)
        if self.unwritable:
            errors.insert(0, "cannot write %s in %s: cannot make the folder: %s"
                          % (", ".join(self.unwritable), self.folder, reason(self.folder_error)))
        return errors


def reason(error):
    return error.strerror if isinstance(error, OSError) and error.strerror else str(error)


def write_manifest(manifest, path):
    with open(path + ".tmp", "w") as out:
        json.dump(manifest, out, indent=2)
        out.write("\n")
    os.replace(path + ".tmp", path)
