"""A shot rendered frame by frame, in one process or split over many (a farm's chunks, in any
order, with retries): each frame's passes go to numbered files and the frame's record
(frames/0007.json) is written when the frame is done; the shot's manifest, animated previews and
contact strip are assembled from the records on disk, never from one process's memory.

Which renders are frames of a shot (``frame_plan``):

* ``CONTROLNET_FRAMES=A-B``: a frame of the shot A-B (standin-render's ``--shot``, or its
  ``--frames``/``--frame`` range). ``CONTROLNET_CHUNK=A-B`` names the frames this process
  renders (standin-render's ``--frames``); without it the chunk is the whole shot.
* ``CONTROLNET_FRAMES=none``: a single render. Any other text, or a range of more than
  MAX_FRAMES frames: warned of, a single render. A range below frame 0: refused (files are
  numbered from 0).
* Unset or empty: the options node's ``frame`` decides. Set to anything but its default, 0, the
  render is a frame of a shot whose range is not known (the records on disk give what is
  there); 0, or no options node, a single render. So a batch render in the 3D package writes
  numbered files without any variable, as long as its shot does not start at frame 0.

The frame number is the options' ``frame``, rounded to the nearest whole frame (0 and up).

A frame's record: ``frame``, ``shot`` (the range the process was given, or null), ``complete``
(every pass received has its files, no error), ``passes`` (received), ``files`` (name -> bytes),
``errors``, ``render`` (node, camera, resolution, channels, region), ``scene`` (scene_identity),
``fps``, the buckets, the node's ``settings`` and ``seconds``. A frame of the shot is complete
when its record says so, its files are on disk with the sizes it gives, it has every pass the
shot has (any frame's) and was rendered at the shot's size, from the scene and camera of the
shot's first complete frame. Retrying a frame replaces that frame's files and record only;
a render stopped part-way (an abort, a signal: buckets missing) writes nothing of its frame, so
what an earlier render left of it stays. To start a shot afresh, use a new folder.
"""
import collections
import contextlib
import errno
import hashlib
import io
import json
import math
import os
import re
import time
import types

from controlnet_job import (CROP_SUFFIX, FRAME_PADDING, GENERATED, MANIFEST, PASS_NAMES, RECORDS,
                            frame_file, generation_summary, record_file)

from . import conventions, forms, generation, kinds, pose
from .documents import encode_json
from .manifest import crop_box, job, render_description
from .renderer import OutputError, renderer_error, renderer_info, renderer_warning
from .scene import keypoints_scene, named_images
from .settings import options_frame
from .writer import Writer, downscaled, encode_png, frame_png, to_image

try:
    import fcntl
except ImportError:  # no advisory locks on this system: assemblies are not serialised
    fcntl = None

FRAMES_VARIABLE = "CONTROLNET_FRAMES"
CHUNK_VARIABLE = "CONTROLNET_CHUNK"
LOCK = ".assemble.lock"
# A longer range is a typing error (the manifest lists every missing frame): standin-render's
# bound, for ranges given here, in records and to assemble.
MAX_FRAMES = 100000
SCENE_VARIABLE = "CONTROLNET_SCENE"
PREVIEW_WIDTH = 320  # the animated previews' largest width; the numbered files keep full size
PREVIEW_COPIES = ".previews"  # each frame's passes at the previews' size, which they are made of
STRIP_FRAMES = 6
CONTACT_STRIP = "contact_strip.png"

# The images of a frame in the order they are written and listed: the driver's passes, then the
# ones in the preprocessors' conventions the module makes from the scene data.
_IMAGE_ORDER = {name: index for index, name in enumerate(
    list(PASS_NAMES.values()) + [conventions.OPENPOSE_STANDARD, conventions.DEPTH_NORMALIZED,
                                   conventions.NORMALS_STANDARD])}

FramePlan = collections.namedtuple("FramePlan", "number fps shot chunk_last")
FramePlan.__doc__ = """One render as a frame of a shot: its number and fps (from the options
node), the shot's (first, last) or None when not known, and the last frame of this process's
chunk (None: not known)."""


_BELOW_ZERO = ("a frame is below 0, and the numbered files (canny.0007.png) and their patterns "
               "take frames 0 and up")


def range_fault(first, last):
    """Why frames first-last are no shot's range, or None."""
    if first > last:
        return "its first frame is after its last"
    if first < 0:
        return _BELOW_ZERO
    if last - first >= MAX_FRAMES:
        return "it has %d frames, more than %d" % (last - first + 1, MAX_FRAMES)
    return None


def _parse_range(variable):
    """(first, last) from the variable's "A-B" (or "N"); None when unset or empty; the text
    that says why, when it is no range."""
    text = os.environ.get(variable, "").strip()
    if not text:
        return None
    match = re.fullmatch(r"(-?\d+)(?:-(-?\d+))?", text)
    if not match:
        return "it is not a frame range A-B"
    first, last = int(match.group(1)), int(match.group(2) or match.group(1))
    return range_fault(first, last) or (first, last)


def frame_plan():
    """The render as a frame of a shot, or None for a single render (the rule is in the
    module's docstring). Raises OutputError when CONTROLNET_FRAMES names a shot and the frame
    cannot be read."""
    if os.environ.get(FRAMES_VARIABLE, "").strip().lower() == "none":
        return None
    shot = _parse_range(FRAMES_VARIABLE)
    if shot == _BELOW_ZERO:
        raise OutputError("cannot name the frame's files: %s=%r: %s"
                          % (FRAMES_VARIABLE, os.environ.get(FRAMES_VARIABLE), shot))
    if isinstance(shot, str):
        renderer_warning("render_finished: %s=%r: %s; writing a single render"
                         % (FRAMES_VARIABLE, os.environ.get(FRAMES_VARIABLE), shot))
        return None
    if shot is None:
        try:
            frame, fps = options_frame()
        except Exception:  # no renderer API or no options node: nothing says it is a shot
            return None
        if frame == 0.0 or not math.isfinite(frame):
            return None
        return FramePlan(_frame_number(frame), fps, None, None)
    frame, fps = options_frame()
    if not math.isfinite(frame):
        raise OutputError("cannot name the frame's files: the options node's frame is %r" % frame)
    number = _frame_number(frame)
    chunk = _parse_range(CHUNK_VARIABLE)
    chunk_last = chunk[1] if isinstance(chunk, tuple) else shot[1]
    return FramePlan(number, fps, shot, chunk_last)


def _frame_number(frame):
    """The nearest whole frame (a frame held as 7.9999995 is frame 8); OutputError for one the
    files cannot be numbered with."""
    number = int(round(frame))
    if number < 0:
        raise OutputError("cannot name the frame's files: it is frame %d: %s"
                          % (number, _BELOW_ZERO))
    return number


def scene_identity():
    """What tells this render's scene from another's: the SHA-256 of the scene file that
    CONTROLNET_SCENE names (standin-render sets it), None when it is unset or unreadable. Read
    once per file and change, not once per frame."""
    path = os.environ.get(SCENE_VARIABLE, "").strip()
    if not path:
        return None
    try:
        status = os.stat(path)
        key = (os.path.abspath(path), status.st_size, status.st_mtime_ns)
        if key not in _scene_hashes:
            with open(path, "rb") as opened:
                _scene_hashes.clear()
                _scene_hashes[key] = "sha256:" + hashlib.sha256(opened.read()).hexdigest()
        return _scene_hashes[key]
    except OSError as error:
        renderer_warning("render_finished: %s=%r cannot be read (%s): the frame's scene is not "
                         "recorded" % (SCENE_VARIABLE, path, error.strerror))
        return None


_scene_hashes = {}


def keypoints_file(number):
    return frame_file(conventions.KEYPOINTS, number, extension="json")


def preview_copy_file(name, number):
    return "%s/%s.%0*d.png" % (PREVIEW_COPIES, name, FRAME_PADDING, number)


def _frame_files(passes, number, cropped):
    files = []
    for name in passes:
        files.append(frame_file(name, number))
        if cropped:
            files.append(frame_file(name, number, CROP_SUFFIX))
    return files


# ---- one frame --------------------------------------------------------------------------------

def finish_frame(render, plan):
    """Writes one frame of a shot: each pass to its numbered file (canny/canny.0001.png, ...;
    for a crop render also canny/canny_crop.0001.png), then its record, then the shot's manifest
    from the records; the previews and the strip too when the shot is whole and this is the end
    of the process's chunk (or this frame made the shot whole). Files that cannot be written are
    reported as render_finished reports them."""
    number = plan.number
    writer = Writer(render.output_dir)
    unfinished = render.unfinished()
    if unfinished is not None:
        # Nothing of it is written: a partial image under the frame's name would pass for
        # the frame. An earlier render's files and record of it stay.
        renderer_error("render_finished: frame %d is abandoned, nothing of it written: %s "
                       "(the render stopped before the frame was whole)" % (number, unfinished))
    else:
        frame_job = _write_frame(render, plan, writer)
    render.images, render.scene = {}, None
    if writer.folder_error is not None:
        writer.unwritable.append(MANIFEST)
    else:
        _after_frame(writer, plan)
    errors = writer.errors()
    if errors:
        for text in errors:
            renderer_error("render_finished: " + text)
        raise OutputError("; ".join(errors))
    if unfinished is None and frame_job and frame_job.get("enabled"):
        generation.hand_over(writer.folder, number, renderer_info)


def _write_frame(render, plan, writer):
    number = plan.number
    crop = crop_box(render)
    level = writer.png_level
    passes, outputs, copies, per_pass = [], [], [], []
    named = named_images(render)  # before any encoding starts: see there

    def made():  # each pass's files as its image is made, so the first encode meanwhile
        for name, frame in named:
            passes.append(name)
            mine = [(frame_file(name, number), frame_png(frame, level))]
            if crop is not None:
                x0, y0, x1, y1 = crop
                mine.append((frame_file(name, number, CROP_SUFFIX),
                             frame_png(frame[y0:y1, x0:x1], level)))
            outputs.extend(mine)
            per_pass.append((name, [relative for relative, _ in mine]))
            if render.xres > PREVIEW_WIDTH:
                copies.append((preview_copy_file(name, number),
                               lambda frame=frame: encode_png(_preview_size(frame), level)))
            yield from mine

    writer.write_all(made())
    files = {relative: writer.sizes[relative] for relative, _ in outputs
             if relative in writer.sizes}
    whole = [name for name, relatives in per_pass
             if all(relative in writer.sizes for relative in relatives)]
    scene = keypoints_scene(render)
    if scene is not None:
        relative = keypoints_file(number)
        if writer.write(relative, lambda: pose.encode_keypoints(scene)):
            files[relative] = writer.sizes[relative]
    # The frame's forms name its own images; only passes whose files were all written now,
    # so that a form never takes an image an earlier render left.
    frame_job = job(render, sequence_images(whole, crop is not None))
    own_job = _frame_job(frame_job, number)
    kinds.warn_about_job(frame_job, once=render.output_dir)  # once a shot, not a frame
    for relative in forms.write_forms(writer, frame_job, (render.xres, render.yres), number):
        files[relative] = writer.sizes[relative]
    # The previews' copies save the assembly reading every frame back at full size; one that
    # is not written is no fault of the frame's (the assembly reads the frame instead).
    spare = Writer(writer.folder)
    spare.write_all(copies)
    errors = writer.errors()
    record = {
        "frame": number,
        "shot": list(plan.shot) if plan.shot else None,
        "complete": not errors and len(whole) == len(passes),
        "passes": passes,
        "files": files,
        "preview_copies": dict(spare.sizes),
        "errors": errors,
        "render": render_description(render),
        "scene": scene_identity(),
        "fps": plan.fps,
        "bucket_count": render.bucket_count,
        "buckets_received": {PASS_NAMES[k]: render.buckets[k] for k in sorted(render.buckets)},
        "pixels_clipped": render.pixels_clipped,
        "calls_refused": render.calls_refused,
        "settings": render.settings,
        "settings_error": render.settings_error,
        "enum_indices": render.enum_indices,
        "job": own_job,
        "seconds": round(time.monotonic() - render.started, 3),
    }
    writer.write(record_file(number), lambda: encode_json(record))
    return own_job


def _frame_job(frame_job, number):
    """The shot's job for frame `number`: its conditioning names the frame's own files, so the
    generation reads the record alone."""
    if frame_job is None:
        return None
    own = dict(frame_job, conditioning=[dict(entry) for entry in frame_job["conditioning"]])
    for entry in own["conditioning"]:
        for key in ("image", "frame_image", "replaces"):
            if key in entry:
                entry[key] = forms.frame_path(entry[key], number)
    return own


def _after_frame(writer, plan):
    """The shot's files after a frame, under the folder's lock (so that the last process to
    assemble has seen every record written before it, and no stale manifest replaces a newer
    one). The previews cost a read of every frame: they are made when the shot is whole at the
    end of the process's chunk, or when this frame made it whole; in between, the manifest keeps
    listing the previews an earlier assembly made of the whole shot. Without a known range they
    wait for the assemble command."""
    with _assembly_lock(writer) as locked:
        if not locked:
            return
        shot = read_shot(writer.folder, plan.shot)
        carried = _carried_previews(writer.folder, shot)
        full = (plan.shot is not None and shot.whole
                and (plan.number == plan.chunk_last or carried is None))
        result = _write_shot(writer, shot, previews=full, carried=carried)
    if plan.shot is not None and plan.number == plan.chunk_last:
        renderer_info("chunk done: %s" % result.summary())


@contextlib.contextmanager
def _assembly_lock(writer):
    """The folder's lock file, held exclusively (fcntl.flock: on Linux also over NFS, as a
    whole-file lock). A process killed while holding it loses it with its descriptors."""
    if fcntl is None:
        yield True
        return
    path = os.path.join(writer.folder, LOCK)
    try:
        # Never through a symbolic link: the lock file would be made wherever it points.
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666)
    except OSError as error:
        why = ("it is a symbolic link; remove it" if error.errno == errno.ELOOP
               else error.strerror)
        writer.failures.append("cannot lock %s to assemble the shot: %s" % (path, why))
        yield False
        return
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield True
    finally:
        os.close(fd)


def _carried_previews(folder, shot):
    """The previews and strip the manifest on disk lists, when they are of this shot (same
    range, whole then and now) and still there; else None."""
    if not shot.whole:
        return None
    try:
        with open(os.path.join(folder, MANIFEST), "rb") as opened:
            previous = json.load(opened)
        sequence = previous["sequence"]
        same = (sequence["complete"] and (sequence["first"], sequence["last"]) == shot.range)
        previews, strip = list(previous["previews"]), previous["contact_strip"]
    except (OSError, ValueError, KeyError, TypeError):
        return None
    files = previews + ([strip] if strip else [])
    if not same or not previews or not all(
            isinstance(f, str) and os.path.isfile(os.path.join(folder, f)) for f in files):
        return None
    return previews, strip


# ---- the shot from its records ----------------------------------------------------------------

class Shot:
    """What the records in a folder say of its shot: its range, every frame's state, the passes
    it has, and the frame whose render the manifest describes."""

    def __init__(self, folder, first, last, records, problems, passes, reference):
        self.folder = folder
        self.range = (first, last)
        self.records = records  # frame -> record (None: unreadable)
        self.problems = problems  # frame -> why it is not complete ([] when it is)
        self.passes = passes
        self.reference = reference  # a record, or None
        self.missing = [n for n in range(first, last + 1) if n not in records]
        self.failed = [n for n in sorted(records) if problems[n]]
        self.complete = [n for n in sorted(records) if not problems[n]]
        self.whole = not self.missing and not self.failed and bool(records)
        self.other_scene = []  # frames rendered from another scene than the reference's


def _read_records(folder):
    records, unreadable = {}, {}
    try:
        names = os.listdir(os.path.join(folder, RECORDS))
    except FileNotFoundError:
        names = []
    for entry in names:
        match = re.fullmatch(r"(-?\d+)\.json", entry)
        if not match:
            continue  # temporaries (dot names) and anything else
        number = int(match.group(1))
        try:
            with open(os.path.join(folder, RECORDS, entry), "rb") as opened:
                record = json.load(opened)
            if not isinstance(record, dict) or record.get("frame") != number:
                raise ValueError("it is not the record of frame %d" % number)
            for key, kind in (("passes", list), ("files", dict), ("errors", list),
                              ("render", dict)):
                if not isinstance(record.get(key), kind):
                    raise ValueError("its %s is missing" % key)
            if not (all(isinstance(p, str) for p in record["passes"] + record["errors"])
                    and all(isinstance(size, int) for size in record["files"].values())):
                raise ValueError("its passes, files or errors are not what a record holds")
            records[number] = record
        except (OSError, ValueError) as error:
            records[number] = None
            unreadable[number] = "its record %s cannot be read: %s" % (
                record_file(number), getattr(error, "strerror", None) or error)
    return records, unreadable


def _own_problems(folder, number, record, passes):
    """Why a frame's record does not make it complete, apart from the shot's size: its errors,
    a pass of the shot it lacks, and every file it should have (its passes') or lists (its
    forms, ...) that is not on disk with the size it gives."""
    problems = list(record["errors"])
    if not record.get("complete"):
        problems = problems or ["its record says it is not complete"]
    for name in passes:
        if name not in record["passes"]:
            problems.append("it has no %s image" % name)
    expected = _frame_files([p for p in passes if p in record["passes"]], number,
                            _cropped(record))
    for relative in expected + [f for f in record["files"] if f not in expected]:
        size = record["files"].get(relative)
        try:
            on_disk = os.stat(os.path.join(folder, relative)).st_size
        except OSError:
            on_disk = None
        if size is None:
            problems.append("%s is not in its record" % relative)
        elif on_disk is None:
            problems.append("%s is missing" % relative)
        elif on_disk != size:
            problems.append("%s has %d bytes, its record says %d" % (relative, on_disk, size))
    return problems


def _as_render(record):
    """What the manifest's helpers read of a render, from a record."""
    description = record["render"]
    region = description.get("region", {})
    xres, yres = description.get("resolution", [0, 0])
    return types.SimpleNamespace(
        node_name=description.get("node"), camera_name=description.get("camera"),
        xres=xres, yres=yres, channels=description.get("channels"),
        is_region=region.get("is_region"),
        window=(region.get("min_x", 0), region.get("min_y", 0), region.get("max_x", xres - 1),
                region.get("max_y", yres - 1)),
        settings=record.get("settings"), settings_error=record.get("settings_error"),
        enum_indices=record.get("enum_indices") or {})


def _cropped(record):
    try:
        return crop_box(_as_render(record)) is not None
    except (TypeError, ValueError):
        return False


def read_shot(folder, shot=None):
    """The shot in `folder` as its records say, its range the union of `shot` (first, last),
    each record's own range and frame: so retries and chunks of any split add up."""
    records, unreadable = _read_records(folder)
    bounds = [n for n in records] + (list(shot) if shot else [])
    bad_ranges = {}
    for number, record in records.items():
        if record and isinstance(record.get("shot"), list) and len(record["shot"]) == 2 and all(
                isinstance(n, int) for n in record["shot"]):
            fault = range_fault(*record["shot"])
            if fault is None:
                bounds.extend(record["shot"])
            else:
                bad_ranges[number] = "its record's shot %d-%d is no shot's range: %s" % (
                    record["shot"][0], record["shot"][1], fault)
    first, last = (min(bounds), max(bounds)) if bounds else (0, -1)
    if last - first >= MAX_FRAMES:
        raise OutputError("cannot assemble %s: its records and range span frames %d-%d, more "
                          "than %d" % (folder, first, last, MAX_FRAMES))
    readable = {n: r for n, r in records.items() if r is not None}
    passes = sorted({p for r in readable.values() for p in r["passes"] if p in _IMAGE_ORDER},
                    key=_IMAGE_ORDER.get)
    problems = {n: [why] for n, why in unreadable.items()}
    for number in sorted(readable):
        problems[number] = _own_problems(folder, number, readable[number], passes)
        if number in bad_ranges:
            problems[number].append(bad_ranges[number])
    # The first complete frame's render is the shot's; every frame must match its size.
    reference = next((readable[n] for n in sorted(readable) if not problems[n]),
                     readable[min(readable)] if readable else None)
    other_scene = []
    if reference is not None:
        # Frames of another scene (or camera) would splice two shots into one.
        scene = lambda r: (r.get("scene"), r["render"].get("camera"))
        for number, record in sorted(readable.items()):
            if scene(record) != scene(reference):
                other_scene.append(number)
                problems[number].append(
                    "it was rendered from another scene than frame %d (scene %s, camera %s; "
                    "frame %d: scene %s, camera %s)" % (
                        reference["frame"], scene(record)[0], scene(record)[1],
                        reference["frame"], scene(reference)[0], scene(reference)[1]))
        size = lambda r: (r["render"].get("resolution"), r["render"].get("channels"),
                          r["render"].get("region"))
        for number, record in readable.items():
            if size(record) != size(reference):
                problems[number].append(
                    "it was rendered at %s x %s channels (region %s), the shot at %s x %s (region "
                    "%s)" % (size(record)[0], size(record)[1], size(record)[2],
                             size(reference)[0], size(reference)[1], size(reference)[2]))
    found = Shot(folder, first, last, records, problems, passes, reference)
    found.other_scene = other_scene
    return found


class Assembly:
    """What an assembly wrote: the shot as read, the previews and the strip made or kept."""

    def __init__(self, shot, previews, contact_strip):
        self.shot = shot
        self.previews = previews
        self.contact_strip = contact_strip

    def summary(self):
        shot = self.shot
        first, last = shot.range
        text = "shot %d-%d: %d of %d frames complete" % (first, last, len(shot.complete),
                                                           last - first + 1)
        if shot.missing:
            text += "; missing %s" % _frame_list(shot.missing)
        if shot.failed:
            text += "; failed %s" % _frame_list(shot.failed)
        if shot.other_scene:
            text += " (%s of another scene than frame %d)" % (_frame_list(shot.other_scene),
                                                              shot.reference["frame"])
        if self.previews:
            text += "; previews %s" % ", ".join(self.previews)
        return text


def _frame_list(numbers):
    """1-3, 7, 9-12"""
    runs = []
    for n in numbers:
        if runs and runs[-1][1] == n - 1:
            runs[-1][1] = n
        else:
            runs.append([n, n])
    return ", ".join("%d" % a if a == b else "%d-%d" % (a, b) for a, b in runs)


def _write_shot(writer, shot, previews, carried=None):
    """The manifest (and with `previews` the previews and the strip, of the complete frames)
    of `shot`; a manifest without previews keeps `carried` (the previews, strip) listed."""
    made, strip = [], None
    if previews and shot.complete:
        files = [(name + ".webp", lambda name=name: _preview(shot, name)) for name in shot.passes]
        files.append((CONTACT_STRIP, lambda: _contact_strip(shot)))
        written = writer.write_all(files)
        made = [preview for (preview, _), done in zip(files[:-1], written) if done]
        strip = CONTACT_STRIP if written[-1] else None
    elif carried is not None:
        made, strip = carried
    if shot.reference is not None:
        writer.write(MANIFEST, lambda: encode_json(_manifest(shot, made, strip)))
    return Assembly(shot, made, strip)


def _preview_size(frame):
    """A pass's frame at the previews' size, as a PIL image (RGB or RGBA)."""
    from PIL import Image
    height = max(1, round(frame.shape[0] * PREVIEW_WIDTH / frame.shape[1]))
    image = to_image(downscaled(frame, PREVIEW_WIDTH, height))
    image = image.convert("RGBA" if image.mode in ("RGBA", "LA") else "RGB")
    return image.resize((PREVIEW_WIDTH, height), Image.BILINEAR)


def _preview_frame(shot, name, number):
    """Frame `number` of pass `name` at the previews' size: its copy at that size when its
    record lists it as it is on disk, else the frame itself, scaled."""
    from PIL import Image
    record = shot.records.get(number) or {}
    copy = preview_copy_file(name, number)
    size = (record.get("preview_copies") or {}).get(copy)
    path = os.path.join(shot.folder, copy)
    try:
        fresh = size is not None and os.stat(path).st_size == size
    except OSError:
        fresh = False
    if not fresh:
        path = os.path.join(shot.folder, frame_file(name, number))
    with Image.open(path) as opened:
        image = opened.convert("RGBA" if opened.mode in ("RGBA", "LA") else "RGB")
    if image.width > PREVIEW_WIDTH:
        height = max(1, round(image.height * PREVIEW_WIDTH / image.width))
        image = image.resize((PREVIEW_WIDTH, height), Image.BILINEAR)
    return image


def _preview(shot, name):
    """The pass's complete frames as one looping animated WebP at the shot's fps. Lossy: a
    preview to look at, four times quicker to write and a tenth of the size of a lossless one;
    the numbered PNGs are the sequence. The encoder's effort 2 of 6 (its default is 4) takes
    half the time for files about a tenth larger."""
    images = [_preview_frame(shot, name, n) for n in shot.complete]
    out = io.BytesIO()
    images[0].save(out, format="WEBP", save_all=True, append_images=images[1:],
                   duration=max(1, round(1000.0 / _fps(shot))), loop=0, quality=80, method=2)
    return out.getvalue()


def _fps(shot):
    fps = shot.reference.get("fps")
    return float(fps) if isinstance(fps, (int, float)) and fps > 0 else 24.0


def _contact_strip(shot):
    """A row per pass of a few complete frames spread over the shot, each labelled with its
    frame."""
    from PIL import Image, ImageDraw
    numbers = shot.complete
    count = min(STRIP_FRAMES, len(numbers))
    picked = sorted({numbers[round(i * (len(numbers) - 1) / max(1, count - 1))] for i in range(count)})
    xres, yres = shot.reference["render"]["resolution"]
    scale = min(1.0, 160.0 / xres)
    tile_w, tile_h = max(1, round(xres * scale)), max(1, round(yres * scale))
    label_h, gap = 18, 6
    rows = shot.passes
    strip = Image.new("RGB", (len(picked) * (tile_w + gap) + gap,
                              len(rows) * (tile_h + label_h + gap) + gap), (32, 32, 32))
    draw = ImageDraw.Draw(strip)
    for row, name in enumerate(rows):
        for column, number in enumerate(picked):
            left = gap + column * (tile_w + gap)
            top = gap + row * (tile_h + label_h + gap)
            tile = _preview_frame(shot, name, number).convert("RGBA").resize(
                (tile_w, tile_h), Image.BILINEAR)
            backdrop = Image.new("RGBA", (tile_w, tile_h), (64, 64, 64, 255))
            strip.paste(Image.alpha_composite(backdrop, tile).convert("RGB"), (left, top))
            label = "%s %0*d" % (name, FRAME_PADDING, number)
            draw.text((left + (tile_w - draw.textlength(label)) / 2, top + tile_h + 3), label,
                      fill=(230, 230, 230))
    return encode_png(strip)


def sequence_images(passes, cropped):
    """The manifest's images of a shot: per pass, the patterns of its numbered files."""
    pattern = lambda name, suffix="": "%s/%s%s.%%0%dd.png" % (name, name, suffix, FRAME_PADDING)
    images = {}
    for name in passes:
        images[name] = {"frame": pattern(name)}
        if cropped:
            images[name]["data_window"] = pattern(name, CROP_SUFFIX)
    return images


def _manifest(shot, previews, strip):
    """manifest.json of the shot, from its records: its frames and their files, which frames
    are missing or failed, what the first complete frame's render and settings were, and the
    images submit generated for frames (kept in their records)."""
    reference = shot.reference
    render = _as_render(reference)
    first, last = shot.range
    images = sequence_images(shot.passes, _cropped(reference))
    if any(r is not None and keypoints_file(n) in r["files"] for n, r in shot.records.items()):
        images[conventions.KEYPOINTS] = {"frame": "%s/%s.%%0%dd.json" % (
            conventions.KEYPOINTS, conventions.KEYPOINTS, FRAME_PADDING)}
    frames = []
    for number in sorted(shot.records):
        record = shot.records[number] or {}
        frames.append({
            "frame": number,
            "complete": not shot.problems[number],
            "files": list(record.get("files", {})),
            "errors": shot.problems[number],
            "buckets_received": record.get("buckets_received"),
            "pixels_clipped": record.get("pixels_clipped"),
            "calls_refused": record.get("calls_refused"),
            "seconds": record.get("seconds"),
        })
    manifest = {
        **render_description(render),
        "sequence": {"first": first, "last": last, "fps": _fps(shot), "padding": FRAME_PADDING,
                     "complete": shot.whole},
        "missing": shot.missing,
        "failed": shot.failed,
        "images": images,
        "frames": frames,
        "frames_with_other_settings": [
            n for n in sorted(shot.records) if shot.records[n] is not None
            and shot.records[n].get("settings") != reference.get("settings")],
        "previews": previews,
        "contact_strip": strip,
        "job": job(render, images),
        "settings": reference.get("settings"),
        "settings_error": reference.get("settings_error"),
    }
    generated = [{"frame": number, **record[GENERATED]}
                 for number, record in sorted(shot.records.items())
                 if record is not None and isinstance(record.get(GENERATED), dict)]
    if generated:
        manifest[GENERATED] = {"frames": generated}
    if manifest["job"] and manifest["job"].get("enabled"):
        manifest["generation"] = generation_summary(shot.folder, sorted(shot.records), {
            number: (record or {}).get("job") for number, record in shot.records.items()})
    return manifest


def assemble(folder, shot=None):
    """Assembles the shot in `folder` from its frame records, as any process may at any time:
    manifest.json, and of the complete frames an animated preview per pass and the contact
    strip. `shot` (first, last) widens the range to frames no record names yet. The same records
    give the same files, however the frames were split, ordered or retried. Returns an Assembly
    (its ``shot.whole`` says whether every frame is complete); raises OutputError when there is
    nothing to assemble or a file cannot be written."""
    if not os.path.isdir(folder):
        raise OutputError("cannot assemble %s: no such folder" % folder)
    if shot is not None and range_fault(*shot):
        raise OutputError("cannot assemble %s: frames %d-%d are no shot's range: %s"
                          % (folder, shot[0], shot[1], range_fault(*shot)))
    writer = Writer(folder)
    with _assembly_lock(writer) as locked:
        result = None
        if locked:
            found = read_shot(folder, shot)
            if found.reference is None:
                why = "no readable frame record in %s" % os.path.join(folder, RECORDS)
                raise OutputError("cannot assemble %s: %s%s" % (folder, why,
                                                                _disown(writer, why)))
            result = _write_shot(writer, found, previews=True)
    errors = writer.errors()
    if errors:
        raise OutputError("; ".join(errors))
    return result


def _disown(writer, why):
    """The shot's manifest no longer says complete when no record is left to say so (the
    frames folder deleted, say); what to add to the error about it."""
    path = os.path.join(writer.folder, MANIFEST)
    try:
        with open(path, "rb") as opened:
            manifest = json.load(opened)
        sequence = manifest["sequence"]
        if not sequence.get("complete"):
            return ""
    except (OSError, ValueError, KeyError, TypeError, AttributeError):
        return ""  # no shot's manifest, or one that says nothing complete
    sequence["complete"] = False
    manifest.update(frames=[], previews=[], contact_strip=None, errors=[why])
    if writer.write(MANIFEST, lambda: encode_json(manifest)):
        return "; %s no longer says the shot is complete" % path
    return ""


def record_generated(folder, number, seen, generated):
    """Keeps what submit generated from frame `number`'s form in the frame's record, then
    writes the shot's manifest from the records again (previews carried), under the folder's
    lock: so every later assembly lists it. A retried frame's new record has none: the images
    were made from the frame's earlier images. `seen` is the record the form was read with; when
    the frame was rendered again since, nothing is recorded. Raises OutputError."""
    writer = Writer(folder)
    path = os.path.join(folder, record_file(number))
    with _assembly_lock(writer) as locked:
        if locked:
            try:
                with open(path, "rb") as opened:
                    record = json.load(opened)
            except (OSError, ValueError) as error:
                raise OutputError("cannot record the generated images in %s: %s"
                                  % (path, getattr(error, "strerror", None) or error)) from None
            own = lambda r: {k: v for k, v in r.items() if k != GENERATED}
            if not isinstance(record, dict) or own(record) != own(seen):
                raise OutputError("frame %d was rendered again while it was submitted: the "
                                  "images made from its earlier form are not recorded" % number)
            record[GENERATED] = generated
            if writer.write(record_file(number), lambda: encode_json(record)):
                found = read_shot(folder)
                _write_shot(writer, found, previews=False,
                            carried=_carried_previews(folder, found))
    errors = writer.errors()
    if errors:
        raise OutputError("; ".join(errors))
