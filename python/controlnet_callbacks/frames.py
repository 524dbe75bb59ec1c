"""Assembling frames from buckets: the render's state between render_setup and render_finished,
one full frame per pass, and what render_finished writes of a single render.

receive_bucket runs under the renderer's lock, which every render thread waits for. A bucket of
a streamed pass that lies in the frame and the data window, as every bucket of a render does,
is one slice assignment into its pass's frame and two counts; the checks, the clipping and the
first bucket of a pass take the longer path. The streamed passes' frames are made, and their
memory touched, at render_setup: a page's first write costs the system several microseconds,
which under the lock every render thread would wait for. Everything else waits for
render_finished, whose files are encoded and written on a few threads at once (writer.py)."""
import concurrent.futures
import ctypes
import functools
import mmap
import os
import sys
import threading
import time
import traceback

import numpy as np

from controlnet_job import CROP_SUFFIX, MANIFEST, PASS_NAMES, generation_summary

from . import conventions, forms, generation, kinds, pose, shot
from .documents import encode_json
from .manifest import crop_box, job, render_description
from .renderer import OutputError, log, renderer_error, renderer_info
from .scene import keypoints_scene, named_images, scene_data
from .settings import options_pass, read_settings
from .writer import PNG_MODES, Png, Writer, downscaled, frame_png, to_image, write_atomic

CONTACT_SHEET = "contact_sheet.png"
DEFAULT_OUTPUT_DIR = "controlnet_output"
_MAX_BUFFER_BYTES = 1 << 31  # refuses sizes no real bucket or frame has
_STREAMED = (1, 2, 3)  # pass kinds that come bucket by bucket; the others come whole at close
EVERY_PASS_VARIABLE = "CONTROLNET_WRITE_EVERY_PASS"
SHEET_TILE_WIDTH = 256

_lock = threading.Lock()
_render = None  # the render between render_setup and render_finished
_orphans = 0  # buckets since the last render_setup failed or finished: only the first is logged


def _guarded(function, name=None):
    """Runs an entry point under the module's lock. What it raises is logged and dropped (under
    `name`, by default the function's), except OutputError, which reaches the driver (and so the
    renderer's log), and what is no fault of the module's (KeyboardInterrupt, SystemExit), which
    is never swallowed here."""
    name = name or function.__name__

    @functools.wraps(function)
    def entry(*args):
        try:
            with _lock:
                return function(*args)
        except OutputError:
            raise
        except Exception as error:  # the driver must not see the module's own faults
            _log_fault(name, error)
        return None

    return entry


def _log_fault(name, error):
    where = traceback.extract_tb(error.__traceback__)[-1]
    log("%s: %s: %s (%s:%d)" % (name, type(error).__name__, error,
                                 os.path.basename(where.filename), where.lineno))


def _int_args(names, values):
    for name, value in zip(names, values):
        if not isinstance(value, int):
            raise TypeError("%s must be an int, not %s" % (name, type(value).__name__))


_MAP_FLAGS = (mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS) if hasattr(mmap, "MAP_ANONYMOUS") else None
# Pages mapped in at once by the system (Linux), faster than faulting each in on a first write.
_MAP_POPULATE = getattr(mmap, "MAP_POPULATE", 0)


def _zeros(shape, touched=False):
    """A zeroed uint8 array in memory of its own, handed back to the system when it goes.
    Not numpy's own allocation: numpy asks the system for huge pages for large arrays, and on
    a machine that must compact memory to find one, the first write to each 2 MB stalls for
    milliseconds; here pages come 4 KB at a time, as the system's policy gives them. `touched`:
    every page in memory before this returns, so that no later write waits for one."""
    count = int(np.prod(shape))
    size = max(1, count)  # a map of 0 bytes is refused
    if _MAP_FLAGS is None:
        memory = mmap.mmap(-1, size)
    else:
        memory = mmap.mmap(-1, size, flags=_MAP_FLAGS | (_MAP_POPULATE if touched else 0))
    array = np.frombuffer(memory, np.uint8, count).reshape(shape)
    if touched and not _MAP_POPULATE:
        array.fill(0)
    return array


_MAX_VIEWS = 1024  # arrays over the driver's buffers a render keeps (see receive_bucket)


def _bucket(address, height, width, channels):
    """The driver's bucket in place, as a height x width x channels array over its memory: valid
    only until receive_bucket returns."""
    size = height * width * channels
    return np.frombuffer((ctypes.c_char * size).from_address(address), np.uint8).reshape(
        height, width, channels)


def _write_every_pass():
    return os.environ.get(EVERY_PASS_VARIABLE, "").strip().lower() in ("1", "true", "yes", "on")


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
        # The data window cut to the frame, end exclusive: where buckets take the short path.
        min_x, min_y, max_x, max_y = window
        self.inside = (max(min_x, 0), max(min_y, 0), min(max_x + 1, xres), min(max_y + 1, yres))
        self.images = {}  # pass kind -> yres x xres x channels uint8 frame, once a bucket came
        self.spare = {}  # streamed pass kind -> its frame, made before its first bucket
        self.counts = {}  # pass kind -> [buckets received, pixels of the data window they brought]
        # pass kind -> what receive_bucket's short path needs, once the pass's first bucket came:
        # (frame, channels, x0, y0, x1, y1 of `inside`, its counts, `views`)
        self.short = {}
        # (address, height, width, channels) -> the array over that buffer of the driver's,
        # which writes its buckets into a few buffers it reuses: an array is only a pointer and
        # a shape, read only during the call it is taken for.
        self.views = {}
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
        # A refinement pass of a progressive render (the host says which: settings.py) is
        # neither kept nor written, unless every pass is to be written.
        try:
            self.progressive_pass = options_pass()
        except Exception:  # no renderer API, no options node: a render of its own
            self.progressive_pass = None
        index_count = self.progressive_pass
        self.refinement = (index_count is not None and index_count[0] < index_count[1] - 1
                           and not _write_every_pass())
        # Which streamed passes will come is not known here: all three are made, and those
        # that get no bucket are dropped at render_finished. A node that declines buckets
        # gets none.
        if not self.refinement and (self.settings or {}).get("use3DRenderAsInput", True):
            for kind in _STREAMED:
                # Every page in memory now, not at a bucket's first write under the lock.
                self.spare[kind] = _zeros((yres, xres, channels), touched=True)

    @property
    def buckets(self):
        """Pass kind -> buckets received."""
        return {kind: counts[0] for kind, counts in self.counts.items()}

    @property
    def pixels(self):
        """Pass kind -> pixels of the data window its buckets brought."""
        return {kind: counts[1] for kind, counts in self.counts.items()}

    def unfinished(self):
        """Why the frame is not whole, or None: a streamed pass whose buckets left pixels of
        the data window (within the frame) out, or control images without any streamed pass. So
        a render stopped part-way (an abort, a signal) is told from a finished one; a render
        that received nothing at all (no output routed) is whole. Pixels are counted, not
        marked: a bucket sent twice counts twice."""
        x0, y0, x1, y1 = self.inside
        streamed = [kind for kind in _STREAMED if kind in self.images]
        if self.images and not streamed:
            return "no bucket arrived"
        if x0 >= x1 or y0 >= y1:
            return None  # no pixel of the window lies in the frame
        for kind in streamed:
            arrived = self.pixels.get(kind, 0)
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


def receive_bucket(*args):
    """Copies one bucket (or one whole control image) into its pass's full frame.
    (bucket_serial, x, y, width, height, channels, pass_kind, buffer_address): a bucket of a
    pass that has had its first, within the frame and the data window, takes the short path
    below, as few steps as it can be under the renderer's lock; any other call the checked one."""
    try:
        with _lock:
            render = _render
            if render is not None and len(args) == 8:
                _, x, y, width, height, channels, pass_kind, address = args
                short = render.short.get(pass_kind)
                if short is not None:
                    frame, frame_channels, x0, y0, x1, y1, counts, views = short
                    if (channels == frame_channels and address and x0 <= x and y0 <= y
                            and 0 < width <= x1 - x and 0 < height <= y1 - y):
                        key = (address, height, width, channels)
                        view = views.get(key)
                        if view is None:
                            if len(views) >= _MAX_VIEWS:
                                views.clear()
                            view = views[key] = _bucket(address, height, width, channels)
                        frame[y:y + height, x:x + width] = view
                        counts[0] += 1
                        counts[1] += width * height
                        return None
    except (TypeError, ValueError):  # not what the driver passes: checked below
        pass
    except Exception as error:  # as _guarded
        _log_fault("receive_bucket", error)
        return None
    return _receive_guarded(*args)


def _receive_long(bucket_serial, x, y, width, height, channels, pass_kind, buffer_address):
    render = _render
    if render is not None and render.refinement:
        return
    _receive_checked(render, bucket_serial, x, y, width, height, channels, pass_kind,
                     buffer_address)


_receive_guarded = _guarded(_receive_long, "receive_bucket")


def _receive_checked(render, bucket_serial, x, y, width, height, channels, pass_kind,
                     buffer_address):
    """receive_bucket's long path: every argument checked, the pass's frame taken (or made) at
    its first bucket, what falls outside the frame dropped."""
    global _orphans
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

    if frame is None:
        if pass_kind not in _STREAMED:
            _import_pillow_meanwhile()
        frame = render.spare.pop(pass_kind, None)
        if frame is None or frame.shape[2] != channels:
            frame = _zeros((render.yres, render.xres, channels))
        render.images[pass_kind] = frame
        counts = render.counts[pass_kind] = [0, 0]
        render.short[pass_kind] = (frame, channels) + render.inside + (counts, render.views)
    # Placed at image coordinates; what falls outside the frame is dropped.
    tile = _bucket(buffer_address, height, width, channels)
    fx0, fy0 = max(x, 0), max(y, 0)
    fx1, fy1 = min(x + width, render.xres), min(y + height, render.yres)
    kept = 0
    if fx0 < fx1 and fy0 < fy1:
        frame[fy0:fy1, fx0:fx1] = tile[fy0 - y:fy1 - y, fx0 - x:fx1 - x]
        kept = (fx1 - fx0) * (fy1 - fy0)
    wx0, wy0, wx1, wy1 = render.inside
    counts = render.counts[pass_kind]
    counts[0] += 1
    counts[1] += (max(0, min(x + width, wx1) - max(x, wx0))
                  * max(0, min(y + height, wy1) - max(y, wy0)))
    render.pixels_clipped += width * height - kept


_pillow = None  # the thread importing Pillow, once one was started


def _import_pillow_meanwhile():
    """Pillow takes about 20 ms to import and is wanted only at render_finished (the contact
    sheet, the previews). A control image means the driver is in its close, making the others
    without the interpreter lock: Pillow is imported then, on a thread of its own (whoever needs
    it first waits for that import to finish). Once per process."""
    global _pillow
    if _pillow is None and "PIL.ImageFont" not in sys.modules:
        _pillow = threading.Thread(target=_import_pillow, name="controlnet-pillow")
        _pillow.start()


def _import_pillow():
    try:
        import PIL.Image  # noqa: F401
        import PIL.ImageDraw  # noqa: F401
        _label_font()  # read once per process, as the sheet's labels would
    except Exception:  # where Pillow is used, the same error is said
        pass


@_guarded
def receive_scene_data(data):
    """Keeps the rig's keypoints and a copy of the frame's raw depth for render_finished."""
    render = _render
    if render is None:
        raise RuntimeError("no render set up (render_setup failed or was not called); "
                           "the scene data is ignored")
    render.scene = scene_data(data, render.xres, render.yres)


def _sheet_tiles(render):
    """Every pass image of the folder, in pass order, as (label, frame or file). Images another
    render left there (of the same size) are included and marked, so that two renders with
    different control passes into one folder give one sheet of all of them."""
    tiles = []
    for kind, name in PASS_NAMES.items():
        if kind in render.images:
            tiles.append((name, render.images[kind]))
            continue
        earlier = os.path.join(render.output_dir, name + ".png")
        if not os.path.isfile(earlier):
            continue
        try:
            from PIL import Image
            with Image.open(earlier) as opened:
                size = opened.size
        except Exception:  # not an image of ours: left off the sheet
            continue
        if size == (render.xres, render.yres):
            tiles.append((name + " (earlier render)", earlier))
    return tiles


def _thumbnail(source, width, height):
    """A tile of the sheet: a pass's frame or an earlier render's file, width x height, RGBA;
    None when the file is gone or no longer an image."""
    from PIL import Image
    if not isinstance(source, str):
        return to_image(downscaled(source, width, height)).convert("RGBA").resize(
            (width, height), Image.BILINEAR)
    try:
        with Image.open(source) as opened:
            image = opened.convert("RGBA")
    except Exception:
        return None
    factor = max(1, min(image.width // width, image.height // height))
    image = image.reduce(factor) if factor > 1 else image
    return image.resize((width, height), Image.BILINEAR)


@functools.lru_cache(maxsize=None)
def _label_font():
    """Pillow's default font, read once per process (about 10 ms each time otherwise)."""
    from PIL import ImageFont
    return ImageFont.load_default()


class _ContactSheet:
    """contact_sheet.png of `tiles` for Writer.write_all: the thumbnails are made and laid out
    with their labels (which go into `labels`), then the sheet's rows are compressed in pieces
    like any image's. The thumbnails start at once on `early` (an executor of one thread): the
    sheet is the render's last file, and made on the writer's threads it would wait for every
    other file's pieces, then compress on one thread. The images in the models' conventions,
    which the job sends in place of the driver's, are made while the files are written: each is
    added as it comes, and the sheet laid out once the last has."""

    def __init__(self, render, tiles, labels, level, early):
        scale = min(1.0, float(SHEET_TILE_WIDTH) / render.xres)
        self.tile_w = max(1, round(render.xres * scale))
        self.tile_h = max(1, round(render.yres * scale))
        self.early = early
        self.thumbnails = []  # (label, future of its thumbnail), in the sheet's order
        self.labels = labels
        self.level = level
        self.png = None
        self.laid_out = None
        for label, source in tiles:
            self.add(label, source)

    def add(self, label, source):
        """One more tile: a frame, or an earlier render's file."""
        self.thumbnails.append(
            (label, self.early.submit(_thumbnail, source, self.tile_w, self.tile_h)))

    def lay_out(self):
        """Starts the layout once every tile is added (after their thumbnails: one thread)."""
        self.laid_out = self.early.submit(self._lay_out)

    def _lay_out(self):
        """The sheet as an RGB image."""
        shown = [(label, thumb.result()) for label, thumb in self.thumbnails]
        shown = [(label, thumb) for label, thumb in shown if thumb]
        if not shown:
            raise OutputError("the images for it could not be read")
        from PIL import Image, ImageDraw
        tile_w, tile_h = self.tile_w, self.tile_h
        label_h, gap = 18, 6
        columns = min(4, len(shown))
        rows = (len(shown) + columns - 1) // columns
        sheet = Image.new("RGBA", (columns * (tile_w + gap) + gap,
                                   rows * (tile_h + label_h + gap) + gap), (32, 32, 32, 255))
        draw = ImageDraw.Draw(sheet)
        font = _label_font()
        for index, (label, thumb) in enumerate(shown):
            left = gap + (index % columns) * (tile_w + gap)
            top = gap + (index // columns) * (tile_h + label_h + gap)
            backdrop = Image.new("RGBA", (tile_w, tile_h), (64, 64, 64, 255))
            sheet.paste(Image.alpha_composite(backdrop, thumb), (left, top))
            text_w = draw.textlength(label, font=font)
            draw.text((left + (tile_w - text_w) / 2, top + tile_h + 3), label,
                      fill=(230, 230, 230, 255), font=font)
        self.labels.extend(label for label, _ in shown)
        return sheet.convert("RGB")

    def pieces(self):
        """The sheet's pieces once it is laid out (waited for here), or one piece that raises
        why it could not be: the failure is the file's, reported as its write's."""
        try:
            sheet = self.laid_out.result()
        except Exception as error:
            failure = error.with_traceback(None)  # its frames would hold the sheet's tiles

            def failed():
                raise failure

            return [failed]
        self.png = Png(sheet, self.level)
        return self.png.pieces()

    def join(self, pieces):  # of the Png pieces() made
        return self.png.join(pieces)

    def __call__(self):
        return self.join([piece() for piece in self.pieces()])


def _render_files(render, named, level, contact):
    """(file, encode, pass name, which image) of each file of the render but its manifest and
    forms, in order, each made as it is asked for: the images `named` (scene.named_images)
    and their crops, the keypoints, the contact sheet `contact` (a _ContactSheet, or None), which
    gets the images in the models' conventions as they come."""
    crop = crop_box(render)
    for name, frame in named:
        if contact is not None and name not in PASS_NAMES.values():
            contact.add(name, frame)  # an image in a model's convention
        yield name + ".png", frame_png(frame, level), name, "frame"
        if crop is not None:
            x0, y0, x1, y1 = crop
            yield (name + CROP_SUFFIX + ".png", frame_png(frame[y0:y1, x0:x1], level), name,
                   "data_window")
    scene = keypoints_scene(render)
    if scene is not None:
        yield (conventions.KEYPOINTS + ".json", lambda: pose.encode_keypoints(scene),
               conventions.KEYPOINTS, "frame")
    if contact is not None:
        contact.lay_out()
        yield CONTACT_SHEET, contact, None, None


INCOMPLETE = ("its render's files were being written when it stopped: until a manifest says "
              "complete, the folder's files may be of this render or an earlier one")


def _mark_incomplete(writer, render):
    """Before the first file of a render replaces an earlier render's, the folder's manifest
    says it is not complete: a process killed while writing leaves no manifest vouching for a
    mix of two renders' files. The render's own manifest, written last, gives every file's
    size. Without an earlier manifest there is nothing to mark."""
    path = os.path.join(writer.folder, MANIFEST)
    if writer.folder_error is not None or not os.path.lexists(path):
        return
    marker = {**render_description(render), "complete": False, "incomplete": INCOMPLETE,
              "files": [], "sizes": {}}
    try:
        write_atomic(path, encode_json(marker))
    except OSError:
        try:  # no manifest at all rather than one describing other files
            os.unlink(path)
        except OSError:
            pass


@_guarded
def render_finished():
    """Writes every image received (and its crop), the contact sheet and the manifest."""
    global _render
    render, _render = _render, None
    if render is None:
        raise RuntimeError("render_finished without render_setup; nothing to write")
    render.spare = {}  # the passes that got no bucket
    if render.refinement:
        index, count = render.progressive_pass
        renderer_info("render_finished: pass %d of %d refines the render; nothing is written "
                      "until its last (%s=1 writes every pass)"
                      % (index + 1, count, EVERY_PASS_VARIABLE))
        return
    try:
        plan = shot.frame_plan()
    except OutputError as error:
        renderer_error("render_finished: %s" % error)
        raise
    if plan is not None:
        shot.finish_frame(render, plan)
        return
    unfinished = render.unfinished()
    if unfinished is not None:
        # A cut frame under the render's names would pass for the render: the folder keeps
        # the earlier render whole, files and manifest.
        render.images, render.scene = {}, None
        renderer_error("render_finished: the render is abandoned, nothing of it written: %s "
                       "(it stopped before the frame was whole); %s keeps what it held"
                       % (unfinished, render.output_dir))
        return
    writer = Writer(render.output_dir)
    _mark_incomplete(writer, render)
    images = {}
    files = []  # (name, encode, pass name, which image): encoded and written together
    sheet = []
    tiles = _sheet_tiles(render)
    with concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="controlnet-sheet") as early:
        contact = _ContactSheet(render, tiles, sheet, writer.png_level, early) if tiles else None
        named = named_images(render)  # before any encoding starts: see there

        def listed():
            for entry in _render_files(render, named, writer.png_level, contact):
                files.append(entry)
                yield entry[:2]

        outcomes = writer.write_all(listed())  # the first files encode while the later are made
    for (file, _, name, which), done in zip(files, outcomes):
        if name is not None:
            entry = images.setdefault(name, {})
            if done:
                entry[which] = file
        elif not done:
            sheet = []

    render_job = job(render, images)
    forms.write_forms(writer, render_job, (render.xres, render.yres))
    manifest = {
        **render_description(render),
        "bucket_count": render.bucket_count,
        "buckets_received": {PASS_NAMES[k]: render.buckets[k] for k in sorted(render.buckets)},
        "pixels_clipped": render.pixels_clipped,
        "calls_refused": render.calls_refused,
        "complete": not writer.errors(),
        "files": list(writer.files),
        "sizes": dict(writer.sizes),
        "images": {name: written for name, written in images.items() if written},
        "contact_sheet": sheet,
        "job": render_job,
        "settings": render.settings,
        "settings_error": render.settings_error,
        "seconds": round(time.monotonic() - render.started, 3),
    }
    enabled = bool(render_job and render_job.get("enabled"))
    if enabled:
        # A picture the folder holds of an earlier render is not of this one: pending.
        manifest["generation"] = generation_summary(writer.folder, None, render_job)
    kinds.warn_about_job(manifest["job"])
    writer.write(MANIFEST, lambda: encode_json(manifest))

    errors = writer.errors()
    if errors:
        for text in errors:
            renderer_error("render_finished: " + text)
        raise OutputError("; ".join(errors))
    if enabled:
        generation.hand_over(writer.folder, None, renderer_info)
