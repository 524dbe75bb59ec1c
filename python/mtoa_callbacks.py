"""Reference callback module of the controlNet driver.

During a render the controlNet output driver hands its images to the Python module named
``mtoa_callbacks`` in the host's interpreter. This one assembles them and writes them to disk:

* one PNG per pass and control image received: beauty.png, normals.png, depth.png (streamed
  bucket by bucket) and canny.png, sobel.png, hough.png, openpose.png (whole frames at close);
  four-channel images are written as RGBA with straight alpha (colour divided by alpha where
  alpha is not 0);
* for a crop render, also each image cut to the data window: beauty_crop.png, ...;
* contact_sheet.png, every pass image of the folder side by side with a label under each;
* manifest.json: the render's size, region, camera, channels, the buckets received per pass,
  the files written and which image each is, the driver node's settings, and ``job``: what a
  generation job needs (models, prompt, seeds, and each conditioning image beside the ControlNet
  model and factor that take it).

A shot rendered frame by frame (``CONTROLNET_FRAMES`` set to its range ``A-B``, as
standin-render's ``--frames`` and ``--frame`` do) is written as sequences instead: each pass to
numbered files (canny/canny.0001.png, ...; the frame number from the options node's ``frame``),
one manifest.json listing the shot's frames and their files, and after its last frame an
animated preview per pass (canny.webp, ..., at the options' ``fps``) and contact_strip.png.

The folder is ``CONTROLNET_OUTPUT_DIR`` (standin-render's ``-o DIR`` sets it), by default
``controlnet_output`` in the working directory. When a file cannot be written, render_finished
writes what it can, logs one error line per failure to the renderer's log and raises OSError
naming the files, so that the render ends with errors.

The node's settings are read through the renderer's Python API, ``arnold`` (the renderer's own
package in Maya, the stand-in's in standin-render), by walking the parameters of the node's
type: this module holds no copy of the parameter list.

Writing your own
----------------
Put a module named ``mtoa_callbacks`` on Python's path ahead of this one (standin-render:
``--python-path DIR``) with three functions, called with positional arguments:

``render_setup(node_name, camera_name, xres, yres, channels, is_region, bucket_count,
min_x, min_y, max_x, max_y)``
    Once per render, at driver open. ``channels`` is 3, or 4 with an alpha mode; the last four
    are the data window, bounds inclusive; ``is_region`` says whether its size differs from
    xres by yres.
``receive_bucket(bucket_serial, x, y, width, height, channels, pass_kind, buffer_address)``
    Once per pass of every bucket (pass kinds 1 beauty, 2 normals, 3 depth) and once per
    control image at close (4 Canny, 5 Sobel, 6 Hough, 7 OpenPose; then x = y = 0 and the
    size is the frame's). The buffer is ``height`` rows of ``width`` pixels of ``channels``
    bytes, top row first, and is valid only during the call: copy what you keep.
``render_finished()``
    Once per render, last.

The driver never looks at what these return; what they raise it prints, and goes on. Calls
come from the renderer's threads one at a time, each under the interpreter lock. The module is
imported once per process: a changed file is picked up only by a new process, or by reloading
it yourself. The generation settings (prompt, model, steps, ...) are parameters of the node
named ``node_name`` (``_read_settings``).
"""
import ctypes
import functools
import json
import os
import re
import sys
import threading
import time
import traceback

import numpy as np
from PIL import Image, ImageDraw

PASS_NAMES = {1: "beauty", 2: "normals", 3: "depth", 4: "canny", 5: "sobel", 6: "hough", 7: "openpose"}
CONTACT_SHEET = "contact_sheet.png"
MANIFEST = "manifest.json"
DEFAULT_OUTPUT_DIR = "controlnet_output"
CROP_SUFFIX = "_crop"

# The renderer's Python API (an object with AiNodeLookUpByName, AiNodeGetStr, ...). None
# imports ``arnold``.
RENDERER_API = None

_PNG_MODES = {1: "L", 2: "LA", 3: "RGB", 4: "RGBA"}
_MAX_BUFFER_BYTES = 1 << 31  # refuses sizes no real bucket or frame has

_lock = threading.Lock()
_render = None  # the render between render_setup and render_finished
_orphans = 0  # buckets since the last render_setup failed or finished: only the first is logged


def _log(message):
    print("[mtoa_callbacks] " + message, file=sys.stderr, flush=True)


class OutputError(OSError):
    """Files of the render could not be written; raised out of render_finished."""


def _guarded(function):
    """Runs an entry point under the module's lock. What it raises is logged and dropped,
    except OutputError, which reaches the driver (and so the renderer's log)."""

    @functools.wraps(function)
    def entry(*args):
        try:
            with _lock:
                return function(*args)
        except OutputError:
            raise
        except BaseException as error:  # the driver must not see the module's own faults
            where = traceback.extract_tb(error.__traceback__)[-1]
            _log("%s: %s: %s (%s:%d)" % (function.__name__, type(error).__name__, error,
                                         os.path.basename(where.filename), where.lineno))
        return None

    return entry


def _renderer_api():
    if RENDERER_API is not None:
        return RENDERER_API
    try:
        import arnold
        return arnold
    except ImportError:
        return None


def _renderer_error(text):
    """One error line in the renderer's log (standard error without a renderer API)."""
    api = _renderer_api()
    try:
        api.AiMsgError("[mtoa_callbacks] " + text.replace("%", "%%"))
    except Exception:  # no API, or one that fails: the line must still be seen
        _log(text)


def _float32(value):
    # Shortest text that gives back the single-precision value: 0.6, not 0.6000000238. str,
    # not repr: numpy 2 writes the type into a scalar's repr.
    return float(str(np.float32(value)))


def _readers(api, indices):
    """Parameter type code -> how its value is read and kept in the manifest. Enumerations
    also leave their index in `indices`."""

    def enum_text(node, param, name):
        # Kept as its text; as its index when that is outside the list.
        index = indices[name] = int(api.AiNodeGetInt(node, name))
        text = api.AiEnumGetString(api.AiParamGetEnum(param), index)
        return text if text else index

    def rgb(node, param, name):
        color = api.AiNodeGetRGB(node, name)
        return [_float32(color.r), _float32(color.g), _float32(color.b)]

    return {
        api.AI_TYPE_BOOLEAN: lambda node, param, name: bool(api.AiNodeGetBool(node, name)),
        api.AI_TYPE_INT: lambda node, param, name: int(api.AiNodeGetInt(node, name)),
        api.AI_TYPE_FLOAT: lambda node, param, name: _float32(api.AiNodeGetFlt(node, name)),
        api.AI_TYPE_STRING: lambda node, param, name: str(api.AiNodeGetStr(node, name)),
        api.AI_TYPE_RGB: rgb,
        api.AI_TYPE_ENUM: enum_text,
    }


def _read_settings(node_name, indices):
    """Every parameter of the node's type, in declaration order, as a dict; or (None, why not).
    The node's "name" and parameters of other types (arrays, nodes, ...) are left out."""
    api = _renderer_api()
    if api is None:
        return None, "no renderer Python API (the arnold module)"
    node = api.AiNodeLookUpByName(None, node_name)
    if not node:
        return None, "no node named %r" % node_name
    readers = _readers(api, indices)
    settings = {}
    iterator = api.AiNodeEntryGetParamIterator(api.AiNodeGetNodeEntry(node))
    try:
        while not api.AiParamIteratorFinished(iterator):
            param = api.AiParamIteratorGetNext(iterator)
            name = api.AiParamGetName(param)
            read = readers.get(api.AiParamGetType(param))
            if read is not None and name != "name":
                settings[name] = read(node, param, name)
    finally:
        api.AiParamIteratorDestroy(iterator)
    return settings, None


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
        self.buckets = {}  # pass kind -> buckets received
        self.pixels_clipped = 0
        self.calls_refused = 0
        self.output_dir = os.environ.get("CONTROLNET_OUTPUT_DIR") or DEFAULT_OUTPUT_DIR
        self.started = time.monotonic()
        self.enum_indices = {}  # enumeration name -> index, as read with the settings
        try:
            self.settings, self.settings_error = _read_settings(node_name, self.enum_indices)
        except Exception as error:  # a renderer API that fails must not lose the render
            self.settings, self.settings_error = None, "%s: %s" % (type(error).__name__, error)
        if self.settings_error:
            _log("render_setup: cannot read the node's settings: " + self.settings_error)


@_guarded
def render_setup(node_name, camera_name, xres, yres, channels, is_region, bucket_count,
                 min_x, min_y, max_x, max_y):
    """Starts a render's state."""
    global _render, _orphans
    _orphans = 0
    if _render is not None:
        _log("render_setup: the render of node %r never finished; its images are dropped"
             % _render.node_name)
        _render = None
    _int_args(("xres", "yres", "channels", "bucket_count", "min_x", "min_y", "max_x", "max_y"),
              (xres, yres, channels, bucket_count, min_x, min_y, max_x, max_y))
    if xres <= 0 or yres <= 0 or xres * yres * 4 > _MAX_BUFFER_BYTES:
        raise ValueError("cannot keep a frame of %d x %d pixels" % (xres, yres))
    if channels not in _PNG_MODES:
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
        if width <= 0 or height <= 0 or channels not in _PNG_MODES:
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
    render.pixels_clipped += width * height - kept
    render.buckets[pass_kind] = render.buckets.get(pass_kind, 0) + 1


def _straight_alpha(frame):
    """RGBA bytes with the colour divided by alpha where alpha is not 0, rounded and at most
    255. The driver's colour is composited over bgColor (with the default black, colour times
    alpha), which a PNG's straight alpha would otherwise count twice."""
    colour = frame[:, :, :3].astype(np.uint32)
    alpha = frame[:, :, 3:4].astype(np.uint32)
    divided = np.minimum((colour * 255 + alpha // 2) // np.maximum(alpha, 1), 255)
    straight = frame.copy()
    straight[:, :, :3] = np.where(alpha > 0, divided, colour).astype(np.uint8)
    return straight


def _to_image(frame):
    channels = frame.shape[2]
    if channels == 1:
        pixels = frame[:, :, 0]
    elif channels == 4:
        pixels = _straight_alpha(frame)
    else:
        pixels = frame
    return Image.fromarray(np.ascontiguousarray(pixels), _PNG_MODES[channels])


def _contact_sheet(render, path):
    """Every pass image of the folder, in pass order, each labelled. Images another render left
    there (of the same size) are included and marked, so that two renders with different control
    passes into one folder give one sheet of all of them."""
    tiles = []
    for kind, name in PASS_NAMES.items():
        label = name
        if kind in render.images:
            image = _to_image(render.images[kind])
        else:
            earlier = os.path.join(render.output_dir, name + ".png")
            if not os.path.isfile(earlier):
                continue
            try:
                with Image.open(earlier) as opened:
                    image = opened.copy()
            except OSError:
                continue
            if image.size != (render.xres, render.yres):
                continue
            label = name + " (earlier render)"
        tiles.append((label, image.convert("RGBA")))
    if not tiles:
        return []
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
    sheet.convert("RGB").save(path)
    return [label for label, _ in tiles]


def _render_description(render):
    """What every manifest says first of the render: node, camera, frame and data window."""
    min_x, min_y, max_x, max_y = render.window
    return {
        "node": render.node_name,
        "camera": render.camera_name,
        "resolution": [render.xres, render.yres],
        "channels": render.channels,
        "region": {"is_region": render.is_region, "min_x": min_x, "min_y": min_y,
                   "max_x": max_x, "max_y": max_y},
    }


def _crop_box(render):
    """The data window within the frame as (x0, y0, x1, y1), end exclusive; None when the
    render covers the whole frame (or nothing of it)."""
    min_x, min_y, max_x, max_y = render.window
    x0, y0 = max(min_x, 0), max(min_y, 0)
    x1, y1 = min(max_x + 1, render.xres), min(max_y + 1, render.yres)
    if x0 >= x1 or y0 >= y1 or (x0, y0, x1, y1) == (0, 0, render.xres, render.yres):
        return None
    return x0, y0, x1, y1


def _job(render, images):
    """The settings of one generation job, each conditioning image beside the ControlNet model
    and factor that take it; images is the manifest's pass name -> written files."""
    if render.settings is None:
        return None
    get = render.settings.get

    def conditioning(pass_setting, model_setting, factor_setting):
        # An inputPass value is the pass kind less one.
        index = render.enum_indices.get(pass_setting)
        written = images.get(PASS_NAMES.get(index + 1 if index is not None else None), {})
        entry = {"pass": get(pass_setting),
                 "image": written.get("data_window", written.get("frame")),
                 "model": get(model_setting), "factor": get(factor_setting)}
        if "data_window" in written:
            entry["frame_image"] = written.get("frame")
        return entry

    conditionings = []
    if get("use3DRenderAsInput"):
        conditionings.append(conditioning("inputPass", "controlNetModelId", "controlNetFactor"))
        if get("multipleConditioning"):
            conditionings.append(conditioning("extraInputPass", "extraControlNetModelId",
                                              "extraControlNetFactor"))
    loras = [{"model": get(model), "weight": get(weight)}
             for switch, model, weight in (("useLora", "loraModelId", "loraWeight"),
                                           ("useExtraLora", "extraLoraModelId", "extraLoraWeight"))
             if get(switch)]
    upscaler = get("upscaler")
    upscale = None
    if upscaler not in (None, "none"):
        upscale = {"upscaler": upscaler,
                   "model": get("latentUpscalerModelId") if upscaler == "latent2x"
                   else get("ESRGanModelId"),
                   "steps": get("upscaleInferenceSteps"), "seed": get("upscaleSeed")}
    alpha_mode = get("alphaMode")
    return {
        "enabled": get("enableInference"),
        "model": get("modelId"),
        "inpainting_model": get("inpaintingModelId"),
        "prompt": get("prompt"),
        "negative_prompt": get("negativePrompt"),
        "steps": get("inferenceSteps"),
        "guidance": get("guidance"),
        "eta": get("eta"),
        "seed": get("seed"),
        "color_space": get("color_space"),
        "loras": loras,
        "textual_inversion": get("textualInversionModelId") if get("useTextualInversion") else None,
        "conditioning": conditionings,
        "upscale": upscale,
        "alpha": {"mode": alpha_mode,
                  "model": get("imageSegModelId") if alpha_mode == "dichotomousImageSeg" else None},
        "normals_model": get("normalsModelId") if get("generateNormals") else None,
        "depth_model": get("depthModelId") if get("generateDepth") else None,
        "face_model": get("GPFGanModelId") if get("enhanceFaces") else None,
        "save": {"extension": get("extension"), "output_image": get("saveOutputImage"),
                 "latents": get("saveLatents"), "passes": get("savePasses"),
                 "settings": get("saveSettings")},
    }


class _Writer:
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
            self.failures.append("cannot write %s: %s" % (path, _reason(error)))
            return False
        self.files.append(name)
        return True

    def errors(self):
        errors = list(self.failures)
        if self.unwritable:
            errors.insert(0, "cannot write %s in %s: cannot make the folder: %s"
                          % (", ".join(self.unwritable), self.folder, _reason(self.folder_error)))
        return errors


def _reason(error):
    return error.strerror if isinstance(error, OSError) and error.strerror else str(error)


def _write_manifest(manifest, path):
    with open(path + ".tmp", "w") as out:
        json.dump(manifest, out, indent=2)
        out.write("\n")
    os.replace(path + ".tmp", path)


@_guarded
def render_finished():
    """Writes every image received (and its crop), the contact sheet and the manifest."""
    global _render
    render, _render = _render, None
    if render is None:
        raise RuntimeError("render_finished without render_setup; nothing to write")
    frames = _sequence_range()
    if frames is not None:
        _finish_sequence_frame(render, frames)
        return
    writer = _Writer(render.output_dir)
    crop = _crop_box(render)
    images = {}
    for kind in sorted(render.images):
        name = PASS_NAMES[kind]
        frame = render.images[kind]
        written = images.setdefault(name, {})
        if writer.write(name + ".png", lambda path: _to_image(frame).save(path)):
            written["frame"] = name + ".png"
        if crop is not None:
            x0, y0, x1, y1 = crop
            cropped = name + CROP_SUFFIX + ".png"
            if writer.write(cropped, lambda path: _to_image(frame[y0:y1, x0:x1]).save(path)):
                written["data_window"] = cropped
    sheet = []
    if writer.write(CONTACT_SHEET, lambda path: sheet.extend(_contact_sheet(render, path))):
        if not sheet:  # nothing to show: no file was made
            writer.files.remove(CONTACT_SHEET)

    manifest = {
        **_render_description(render),
        "bucket_count": render.bucket_count,
        "buckets_received": {PASS_NAMES[k]: render.buckets[k] for k in sorted(render.buckets)},
        "pixels_clipped": render.pixels_clipped,
        "calls_refused": render.calls_refused,
        "files": list(writer.files),
        "images": {name: written for name, written in images.items() if written},
        "contact_sheet": sheet,
        "job": _job(render, images),
        "settings": render.settings,
        "settings_error": render.settings_error,
        "seconds": round(time.monotonic() - render.started, 3),
    }
    writer.write(MANIFEST, lambda path: _write_manifest(manifest, path))

    errors = writer.errors()
    if errors:
        for text in errors:
            _renderer_error("render_finished: " + text)
        raise OutputError("; ".join(errors))


# ---- sequences: a shot rendered frame by frame ------------------------------------------------

FRAMES_VARIABLE = "CONTROLNET_FRAMES"
FRAME_PADDING = 4
PREVIEW_WIDTH = 320  # the animated previews' largest width; the numbered files keep full size
STRIP_FRAMES = 6
CONTACT_STRIP = "contact_strip.png"

_sequence = None  # the sequence being written: its range, folder and the frames so far


def _sequence_range():
    """(first, last) of the shot being rendered, or None for a single render.

    standin-render's --frames A-B and --frame N set CONTROLNET_FRAMES to "A-B"; each render's own
    frame number comes from the options node. Inside Maya the shot's range is the render settings'
    (defaultRenderGlobals startFrame and endFrame); how the module would learn it there is not
    known here, so set the variable in the render's environment (a pre-render script)."""
    text = os.environ.get(FRAMES_VARIABLE, "").strip()
    if not text:
        return None
    match = re.fullmatch(r"(-?\d+)(?:-(-?\d+))?", text)
    first = int(match.group(1)) if match else 1
    last = int(match.group(2) or match.group(1)) if match else 0
    if first > last:
        _log("%s=%r is not a frame range A-B; writing a single render" % (FRAMES_VARIABLE, text))
        return None
    return first, last


def _options_frame():
    """The frame number and fps of the current render, read from the options node."""
    api = _renderer_api()
    if api is None:
        raise OutputError("cannot name the frame's files: no renderer Python API (the arnold "
                          "module) to read the frame from the options node")
    options = api.AiNodeLookUpByName(None, "options")
    if not options:
        raise OutputError("cannot name the frame's files: no options node to read the frame from")
    frame = float(api.AiNodeGetFlt(options, "frame"))
    fps = float(api.AiNodeGetFlt(options, "fps"))
    return int(round(frame)), (fps if fps > 0 else 24.0)


def _frame_file(name, number, suffix=""):
    return "%s/%s%s.%0*d.png" % (name, name, suffix, FRAME_PADDING, number)


def _save_png(image, path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    image.save(path)


def _finish_sequence_frame(render, frames):
    """Writes one frame of a shot: each pass to its numbered file (canny/canny.0001.png, ...;
    for a crop render also canny/canny_crop.0001.png) and the shot's manifest; after its last
    frame an animated preview per pass and one contact strip. Files that cannot be written are
    reported as render_finished reports them."""
    global _sequence
    try:
        number, fps = _options_frame()
    except OutputError as error:
        _renderer_error("render_finished: %s" % error)
        raise
    first, last = frames
    state = _sequence
    if (state is None or number == first or state["range"] != frames
            or state["output_dir"] != render.output_dir):
        state = {"range": frames, "output_dir": render.output_dir, "frames": {}, "passes": [],
                 "cropped": False}
        _sequence = state
    state["fps"] = fps
    state["render"] = render
    writer = _Writer(render.output_dir)
    crop = _crop_box(render)
    state["cropped"] = crop is not None
    files = []
    for kind in sorted(render.images):
        name = PASS_NAMES[kind]
        frame = render.images[kind]
        outputs = [(_frame_file(name, number), frame)]
        if crop is not None:
            x0, y0, x1, y1 = crop
            outputs.append((_frame_file(name, number, CROP_SUFFIX), frame[y0:y1, x0:x1]))
        for relative, pixels in outputs:
            if writer.write(relative, lambda path, pixels=pixels: _save_png(_to_image(pixels), path)):
                files.append(relative)
        if name not in state["passes"]:
            state["passes"].append(name)
    render.images = {}  # on disk now; the shot keeps only what its manifest needs
    state["frames"][number] = {
        "frame": number,
        "files": files,
        "buckets_received": {PASS_NAMES[k]: render.buckets[k] for k in sorted(render.buckets)},
        "pixels_clipped": render.pixels_clipped,
        "calls_refused": render.calls_refused,
        "seconds": round(time.monotonic() - render.started, 3),
    }
    state["previews"], state["contact_strip"] = [], None
    if number == last:
        for name in state["passes"]:
            preview = name + ".webp"
            if writer.write(preview, lambda path, name=name: _write_preview(state, name, path)):
                state["previews"].append(preview)
        made = []
        if writer.write(CONTACT_STRIP, lambda path: made.append(_contact_strip(state, path))):
            if made == [True]:
                state["contact_strip"] = CONTACT_STRIP
            else:  # nothing to show: no file was made
                writer.files.remove(CONTACT_STRIP)
    writer.write(MANIFEST, lambda path: _write_manifest(_sequence_manifest(state), path))

    errors = writer.errors()
    if errors:
        for text in errors:
            _renderer_error("render_finished: " + text)
        raise OutputError("; ".join(errors))


def _sequence_frames(state, name):
    """Paths of every frame of the shot that has a file of this pass, in frame order."""
    found = []
    for number in sorted(state["frames"]):
        relative = _frame_file(name, number)
        if relative in state["frames"][number]["files"]:
            found.append(os.path.join(state["output_dir"], relative))
    return found


def _preview_frame(path):
    with Image.open(path) as opened:
        image = opened.convert("RGBA" if opened.mode in ("RGBA", "LA") else "RGB")
    if image.width > PREVIEW_WIDTH:
        height = max(1, round(image.height * PREVIEW_WIDTH / image.width))
        image = image.resize((PREVIEW_WIDTH, height), Image.BILINEAR)
    return image


def _write_preview(state, name, path):
    """The pass's frames as one looping animated WebP at the shot's fps. Lossy: a preview to
    look at, four times quicker to write and a tenth of the size of a lossless one; the numbered
    PNGs are the sequence."""
    images = [_preview_frame(frame) for frame in _sequence_frames(state, name)]
    if not images:
        raise OSError("no frame of %s was written" % name)
    images[0].save(path, format="WEBP", save_all=True, append_images=images[1:],
                   duration=max(1, round(1000.0 / state["fps"])), loop=0, quality=80)


def _contact_strip(state, path):
    """A row per pass of a few frames spread over the shot, each labelled with its frame."""
    numbers = sorted(state["frames"])
    if not numbers or not state["passes"]:
        return False
    count = min(STRIP_FRAMES, len(numbers))
    picked = sorted({numbers[round(i * (len(numbers) - 1) / max(1, count - 1))] for i in range(count)})
    render = state["render"]
    scale = min(1.0, 160.0 / render.xres)
    tile_w, tile_h = max(1, round(render.xres * scale)), max(1, round(render.yres * scale))
    label_h, gap = 18, 6
    rows = state["passes"]
    strip = Image.new("RGB", (len(picked) * (tile_w + gap) + gap,
                              len(rows) * (tile_h + label_h + gap) + gap), (32, 32, 32))
    draw = ImageDraw.Draw(strip)
    for row, name in enumerate(rows):
        for column, number in enumerate(picked):
            relative = _frame_file(name, number)
            if relative not in state["frames"][number]["files"]:
                continue
            left = gap + column * (tile_w + gap)
            top = gap + row * (tile_h + label_h + gap)
            with Image.open(os.path.join(state["output_dir"], relative)) as opened:
                tile = opened.convert("RGBA").resize((tile_w, tile_h), Image.BILINEAR)
            backdrop = Image.new("RGBA", (tile_w, tile_h), (64, 64, 64, 255))
            strip.paste(Image.alpha_composite(backdrop, tile).convert("RGB"), (left, top))
            label = "%s %0*d" % (name, FRAME_PADDING, number)
            draw.text((left + (tile_w - draw.textlength(label)) / 2, top + tile_h + 3), label,
                      fill=(230, 230, 230))
    strip.save(path)
    return True


def _sequence_manifest(state):
    """manifest.json of the shot: its frames and their files, rewritten after every frame so
    that a shot stopped half-way still has one."""
    render = state["render"]
    first, last = state["range"]
    pattern = lambda name, suffix="": "%s/%s%s.%%0%dd.png" % (name, name, suffix, FRAME_PADDING)
    images = {}
    for name in state["passes"]:
        images[name] = {"frame": pattern(name)}
        if state["cropped"]:
            images[name]["data_window"] = pattern(name, CROP_SUFFIX)
    return {
        **_render_description(render),
        "sequence": {"first": first, "last": last, "fps": state["fps"],
                     "padding": FRAME_PADDING,
                     "complete": sorted(state["frames"]) == list(range(first, last + 1))},
        "images": images,
        "frames": [state["frames"][number] for number in sorted(state["frames"])],
        "previews": state["previews"],
        "contact_strip": state["contact_strip"],
        "job": _job(render, images),
        "settings": render.settings,
        "settings_error": render.settings_error,
    }
