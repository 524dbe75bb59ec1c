"""Writing the render's files: images encoded to bytes in memory, then each file written
atomically (a temporary beside it, synced, renamed over the final name), each failure kept.

No reader ever sees a partial file under a final name, whatever ends the process: until the
rename the final name holds what it held before (or nothing), after it the whole new file. On a
failure the temporary is removed and the final name left as it was. Encoding and writing are
separate steps so that encoding can move elsewhere (other threads, another compression) without
touching how files reach the disk."""
import io
import json
import math
import os
import secrets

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


def encode_png(image):
    """The PNG file of a PIL image, as bytes."""
    out = io.BytesIO()
    image.save(out, format="PNG")
    return out.getvalue()


def encode_json(document, indent=2):
    """The document as strict JSON (what every reader takes: no NaN or Infinity), as bytes. A
    number that is not finite is written as null, with a warning naming where it was: the
    settings are checked where they are read, so this is the last guard, not the rule."""
    try:
        text = json.dumps(document, indent=indent, allow_nan=False)
    except ValueError:
        replaced = []
        text = json.dumps(_finite(document, "", replaced), indent=indent, allow_nan=False)
        from .settings import renderer_warning  # settings imports this module
        for where, value in replaced:
            renderer_warning("%s is %s, not a finite number: written as null" % (where, value))
    return (text + "\n").encode("utf-8")


def _finite(value, where, replaced):
    """`value` with each float that is not finite replaced by None, and (path, value) of each
    in `replaced`."""
    if isinstance(value, float):
        if math.isfinite(value):
            return value
        replaced.append((where or "the document", value))
        return None
    if isinstance(value, dict):
        return {key: _finite(item, "%s.%s" % (where, key) if where else str(key), replaced)
                for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_finite(item, "%s[%d]" % (where, index), replaced)
                for index, item in enumerate(value)]
    return value


def write_atomic(path, data):
    """Writes `data` to `path` so that the name holds the old file or the whole new one, never
    a part. The temporary's name is unique to this process and this write (several processes of
    a farm write into one folder), and hidden (a leading dot) so that folder listings skip it."""
    folder, name = os.path.split(path)
    if folder:
        os.makedirs(folder, exist_ok=True)
    temporary = os.path.join(folder, ".%s.%d.%s.tmp" % (name, os.getpid(), secrets.token_hex(4)))
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.fsync(fd)  # the bytes on disk before the name points at them
        finally:
            os.close(fd)
        # The folder itself is not synced: after a power cut the name may hold the old file,
        # which is whole too.
        os.replace(temporary, path)
    except BaseException:  # KeyboardInterrupt too: cleaned up, then raised on
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


class Writer:
    """Writes the render's files into its folder; keeps what was written and what failed."""

    def __init__(self, folder):
        self.folder = folder
        self.files = []
        self.sizes = {}  # name -> bytes written
        self.failures = []  # one text per failure, each naming its file(s)
        self.unwritable = []  # files not even tried: the folder could not be made
        try:
            os.makedirs(folder, exist_ok=True)
            self.folder_error = None
        except OSError as error:
            self.folder_error = error

    def write(self, name, encode):
        """Writes the bytes `encode()` returns as `name`; False, with the failure kept, when
        encoding or writing fails."""
        path = os.path.join(self.folder, name)
        if self.folder_error is not None:
            self.unwritable.append(name)
            return False
        try:
            data = encode()
            write_atomic(path, data)
        except Exception as error:  # one failed file must not cost the others
            self.failures.append("cannot write %s: %s" % (path, reason(error)))
            return False
        self.files.append(name)
        self.sizes[name] = len(data)
        return True

    def errors(self):
        errors = list(self.failures)
        if self.unwritable:
            errors.insert(0, "cannot write %s in %s: cannot make the folder: %s"
                          % (", ".join(self.unwritable), self.folder, reason(self.folder_error)))
        return errors


def reason(error):
    return error.strerror if isinstance(error, OSError) and error.strerror else str(error)
