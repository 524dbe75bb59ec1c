"""Assembling frames from buckets: the render's state between render_setup and render_finished,
one full frame per pass, and what render_finished writes of a single render."""
import ctypes
import functools
import os
import threading
import time
import traceback

import numpy as np
from PIL import Image, ImageDraw

from . import conventions, handoff, shot
from .manifest import CROP_SUFFIX, MANIFEST, PASS_NAMES, crop_box, job, render_description
from .settings import log, read_settings, renderer_error
from .writer import PNG_MODES, OutputError, Writer, encode_json, encode_png, to_image

CONTACT_SHEET = "contact_sheet.png"
DEFAULT_OUTPUT_DIR = "controlnet_output"
_MAX_BUFFER_BYTES = 1 << 31  # refuses sizes no real bucket or frame has
_STREAMED = (1, 2, 3)  # pass kinds that come bucket by bucket; the others come whole at close

_lock = threading.Lock()
_render = None  # the render between render_setup and render_finished
_orphans = 0  # buckets since the last render_setup failed or finished: only the first is logged


def _guarded(function):
    """Runs an entry point under the module's lock. What it raises is logged and dropped,
    except OutputError, which reaches the driver (and so the renderer's log), and what is no
    fault of the module's (KeyboardInterrupt, SystemExit), which is never swallowed here."""

    @functools.wraps(function)
    def entry(*args):
        try:
            with _lock:
                return function(*args)
        except OutputError:
            raise
        except Exception as error:  # the driver must not see the module's own faults
            where = traceback.extract_tb(error.__traceback__)[-1]
            log("%s: %s: %s (%s:%d)" % (function.__name__, type(error).__name__, error,
                                         os.path.basename(where.filename), where.lineno))
        return None

    return entry


def _int_args(names, values):
    for name, value in zip(names, values):
        if not isinstance(value, int):
            raise TypeError("%s must be an int, not %s" % (name, type(value).__name__))


class _Render:
    def __init__(self, node_name, camera_name, xres, yres, channels, is_region, bucket_count,
                 window):
        self.node_name = node_name
        self.camera_name = camera_name
        self.xres = xres
        self.yres = yres
        self.channels = channels
        self.is_region = bool(is_region)
        self.bucket_count = bucket_count
        self.window = window  # min_x, min_y, max_x, max_y, inclusive
        self.images = {}  # pass kind -> yres x xres x channels uint8 frame
        self.covered = {}  # streamed pass kind -> yres x xres bool, the pixels buckets brought
        self.buckets = {}  # pass kind -> buckets received
        self.pixels_clipped = 0
        self.calls_refused = 0
        self.output_dir = os.environ.get("CONTROLNET_OUTPUT_DIR") or DEFAULT_OUTPUT_DIR
        self.started = time.monotonic()
        self.enum_indices = {}  # enumeration name -> index, as read with the settings
        self.scene = None  # what receive_scene_data handed over, if it was called
        try:
            self.settings, self.settings_error = read_settings(node_name, self.enum_indices)
        except Exception as error:  # a renderer API that fails must not lose the render
            self.settings, self.settings_error = None, "%s: %s" % (type(error).__name__, error)
        if self.settings_error:
            log("render_setup: cannot read the node's settings: " + self.settings_error)

    def unfinished(self):
        """Why the frame is not whole, or None: a streamed pass whose buckets left pixels of
        the data window (within the frame) out, or control images without any streamed pass. So
        a render stopped part-way (an abort, a signal) is told from a finished one; a render
        that received nothing at all (no output routed) is whole."""
        min_x, min_y, max_x, max_y = self.window
        x0, y0 = max(min_x, 0), max(min_y, 0)
        x1, y1 = min(max_x + 1, self.xres), min(max_y + 1, self.yres)
        streamed = [kind for kind in _STREAMED if kind in self.images]
        if self.images and not streamed:
            return "no bucket arrived"
        if x0 >= x1 or y0 >= y1:
            return None  # no pixel of the window lies in the frame
        for kind in streamed:
            covered = self.covered.get(kind)
            arrived = 0 if covered is None else int(covered[y0:y1, x0:x1].sum())
            if arrived < (x1 - x0) * (y1 - y0):
                return "%d of %d %s pixels arrived" % (arrived, (x1 - x0) * (y1 - y0),
                                                       PASS_NAMES[kind])
        return None


@_guarded
def render_setup(node_name, camera_name, xres, yres, channels, is_region, bucket_count,
                 min_x, min_y, max_x, max_y):
    """Starts a render's state."""
    global _render, _orphans
    _orphans = 0
    if _render is not None:
        log("render_setup: the render of node %r never finished; its images are dropped"
             % _render.node_name)
        _render = None
    _int_args(("xres", "yres", "channels", "bucket_count", "min_x", "min_y", "max_x", "max_y"),
              (xres, yres, channels, bucket_count, min_x, min_y, max_x, max_y))
    if xres <= 0 or yres <= 0 or xres * yres * 4 > _MAX_BUFFER_BYTES:
        raise ValueError("cannot keep a frame of %d x %d pixels" % (xres, yres))
    if channels not in PNG_MODES:
        raise ValueError("channels must be 1 to 4, not %d" % channels)
    _render = _Render(str(node_name), str(camera_name), xres, yres, channels, is_region,
                      bucket_count, (min_x, min_y, max_x, max_y))


@_guarded
def receive_bucket(bucket_serial, x, y, width, height, channels, pass_kind, buffer_address):
    """Copies one bucket (or one whole control image) into its pass's full frame."""
    global _orphans
    render = _render
    if render is None:
        _orphans += 1
        if _orphans == 1:
            raise RuntimeError("no render set up (render_setup failed or was not called); "
                               "buckets are ignored until the next render_setup")
        return
    try:
        _int_args(("bucket_serial", "x", "y", "width", "height", "channels", "pass_kind",
                   "buffer_address"),
                  (bucket_serial, x, y, width, height, channels, pass_kind, buffer_address))
        if pass_kind not in PASS_NAMES:
            raise ValueError("unknown pass kind %d" % pass_kind)
        if width <= 0 or height <= 0 or channels not in PNG_MODES:
            raise ValueError("bad bucket shape %d x %d x %d" % (width, height, channels))
        if width * height * channels > _MAX_BUFFER_BYTES:
            raise ValueError("bucket of %d x %d x %d bytes is too large" % (width, height, channels))
        if not buffer_address:
            raise ValueError("null buffer address")
        frame = render.images.get(pass_kind)
        if frame is not None and frame.shape[2] != channels:
            raise ValueError("%s bucket has %d channels, its frame %d"
                             % (PASS_NAMES[pass_kind], channels, frame.shape[2]))
    except (TypeError, ValueError):
        render.calls_refused += 1
        raise

    # The buffer lives only during this call: copy it out before anything else.
    data = ctypes.string_at(buffer_address, width * height * channels)
    tile = np.frombuffer(data, dtype=np.uint8).reshape(height, width, channels)
    if frame is None:
        frame = np.zeros((render.yres, render.xres, channels), dtype=np.uint8)
        render.images[pass_kind] = frame
    # Placed at image coordinates; what falls outside the frame is dropped.
    x0, y0 = max(x, 0), max(y, 0)
    x1, y1 = min(x + width, render.xres), min(y + height, render.yres)
    kept = 0
    if x0 < x1 and y0 < y1:
        frame[y0:y1, x0:x1] = tile[y0 - y:y1 - y, x0 - x:x1 - x]
        kept = (x1 - x0) * (y1 - y0)
        if pass_kind in _STREAMED:
            covered = render.covered.get(pass_kind)
            if covered is None:
                covered = render.covered[pass_kind] = np.zeros((render.yres, render.xres), bool)
            covered[y0:y1, x0:x1] = True
    render.pixels_clipped += width * height - kept
    render.buckets[pass_kind] = render.buckets.get(pass_kind, 0) + 1


@_guarded
def receive_scene_data(data):
    """Keeps the rig's keypoints and a copy of the frame's raw depth for render_finished."""
    render = _render
    if render is None:
        raise RuntimeError("no render set up (render_setup failed or was not called); "
                           "the scene data is ignored")
    render.scene = conventions.scene_data(data, render.xres, render.yres)


def _sheet_tiles(render):
    """Every pass image of the folder, in pass order, each labelled. Images another render left
    there (of the same size) are included and marked, so that two renders with different control
    passes into one folder give one sheet of all of them."""
    tiles = []
    for kind, name in PASS_NAMES.items():
        label = name
        if kind in render.images:
            image = to_image(render.images[kind])
        else:
            earlier = os.path.join(render.output_dir, name + ".png")
            if not os.path.isfile(earlier):
                continue
            try:
                with Image.open(earlier) as opened:
                    image = opened.copy()
            except Exception:  # not an image of ours: left off the sheet
                continue
            if image.size != (render.xres, render.yres):
                continue
            label = name + " (earlier render)"
        tiles.append((label, image.convert("RGBA")))
    return tiles


def _contact_sheet(render, tiles):
    """The sheet of `tiles`, as PNG bytes."""
    scale = min(1.0, 256.0 / render.xres)
    tile_w = max(1, round(render.xres * scale))
    tile_h = max(1, round(render.yres * scale))
    label_h, gap = 18, 6
    columns = min(4, len(tiles))
    rows = (len(tiles) + columns - 1) // columns
    sheet = Image.new("RGBA", (columns * (tile_w + gap) + gap, rows * (tile_h + label_h + gap) + gap),
                      (32, 32, 32, 255))
    draw = ImageDraw.Draw(sheet)
    for index, (label, image) in enumerate(tiles):
        left = gap + (index % columns) * (tile_w + gap)
        top = gap + (index // columns) * (tile_h + label_h + gap)
        thumb = image.resize((tile_w, tile_h), Image.BILINEAR)
        backdrop = Image.new("RGBA", (tile_w, tile_h), (64, 64, 64, 255))
        sheet.paste(Image.alpha_composite(backdrop, thumb), (left, top))
        text_w = draw.textlength(label)
        draw.text((left + (tile_w - text_w) / 2, top + tile_h + 3), label, fill=(230, 230, 230, 255))
    return encode_png(sheet.convert("RGB"))


@_guarded
def render_finished():
    """Writes every image received (and its crop), the contact sheet and the manifest."""
    global _render
    render, _render = _render, None
    if render is None:
        raise RuntimeError("render_finished without render_setup; nothing to write")
    try:
        plan = shot.frame_plan()
    except OutputError as error:
        renderer_error("render_finished: %s" % error)
        raise
    if plan is not None:
        shot.finish_frame(render, plan)
        return
    writer = Writer(render.output_dir)
    crop = crop_box(render)
    images = {}
    for name, frame in conventions.named_images(render):
        written = images.setdefault(name, {})
        if writer.write(name + ".png", lambda: encode_png(to_image(frame))):
            written["frame"] = name + ".png"
        if crop is not None:
            x0, y0, x1, y1 = crop
            cropped = name + CROP_SUFFIX + ".png"
            if writer.write(cropped, lambda: encode_png(to_image(frame[y0:y1, x0:x1]))):
                written["data_window"] = cropped
    scene = conventions.keypoints_scene(render)
    if scene is not None:
        keypoints = conventions.KEYPOINTS + ".json"
        if writer.write(keypoints, lambda: conventions.encode_keypoints(scene)):
            images[conventions.KEYPOINTS] = {"frame": keypoints}
    tiles = _sheet_tiles(render)
    sheet = []
    if tiles and writer.write(CONTACT_SHEET, lambda: _contact_sheet(render, tiles)):
        sheet = [label for label, _ in tiles]

    generation = job(render, images)
    handoff.write_forms(writer, generation, (render.xres, render.yres))
    manifest = {
        **render_description(render),
        "bucket_count": render.bucket_count,
        "buckets_received": {PASS_NAMES[k]: render.buckets[k] for k in sorted(render.buckets)},
        "pixels_clipped": render.pixels_clipped,
        "calls_refused": render.calls_refused,
        "files": list(writer.files),
        "images": {name: written for name, written in images.items() if written},
        "contact_sheet": sheet,
        "job": generation,
        "settings": render.settings,
        "settings_error": render.settings_error,
        "seconds": round(time.monotonic() - render.started, 3),
    }
    conventions.warn_about_job(manifest["job"])
    writer.write(MANIFEST, lambda: encode_json(manifest))

    errors = writer.errors()
    if errors:
        for text in errors:
            renderer_error("render_finished: " + text)
        raise OutputError("; ".join(errors))
