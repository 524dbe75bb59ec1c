"""A shot rendered frame by frame: each pass to numbered files, one manifest of the shot's
frames, and after its last frame an animated preview per pass and a contact strip."""
import os
import re
import time

from PIL import Image, ImageDraw

from . import conventions
from .manifest import CROP_SUFFIX, MANIFEST, PASS_NAMES, crop_box, job, render_description
from .settings import log, options_frame, renderer_error
from .writer import OutputError, Writer, save_png, to_image, write_manifest

FRAMES_VARIABLE = "CONTROLNET_FRAMES"
FRAME_PADDING = 4
PREVIEW_WIDTH = 320  # the animated previews' largest width; the numbered files keep full size
STRIP_FRAMES = 6
CONTACT_STRIP = "contact_strip.png"

_sequence = None  # the sequence being written: its range, folder and the frames so far


def sequence_range():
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
        log("%s=%r is not a frame range A-B; writing a single render" % (FRAMES_VARIABLE, text))
        return None
    return first, last


def _frame_file(name, number, suffix="", extension="png"):
    return "%s/%s%s.%0*d.%s" % (name, name, suffix, FRAME_PADDING, number, extension)


def finish_frame(render, frames):
    """Writes one frame of a shot: each pass to its numbered file (canny/canny.0001.png, ...;
    for a crop render also canny/canny_crop.0001.png) and the shot's manifest; after its last
    frame an animated preview per pass and one contact strip. Files that cannot be written are
    reported as render_finished reports them."""
    global _sequence
    try:
        number, fps = options_frame()
    except OutputError as error:
        renderer_error("render_finished: %s" % error)
        raise
    first, last = frames
    state = _sequence
    if (state is None or number == first or state["range"] != frames
            or state["output_dir"] != render.output_dir):
        state = {"range": frames, "output_dir": render.output_dir, "frames": {}, "passes": [],
                 "cropped": False, "keypoints": False}
        _sequence = state
        fresh = True
    else:
        fresh = False
    state["fps"] = fps
    state["render"] = render
    writer = Writer(render.output_dir)
    crop = crop_box(render)
    state["cropped"] = crop is not None
    files = []
    for name, frame in conventions.named_images(render):
        outputs = [(_frame_file(name, number), frame)]
        if crop is not None:
            x0, y0, x1, y1 = crop
            outputs.append((_frame_file(name, number, CROP_SUFFIX), frame[y0:y1, x0:x1]))
        for relative, pixels in outputs:
            if writer.write(relative, lambda path, pixels=pixels: save_png(to_image(pixels), path)):
                files.append(relative)
        if name not in state["passes"]:
            state["passes"].append(name)
    scene = conventions.keypoints_scene(render)
    if scene is not None:
        relative = _frame_file(conventions.KEYPOINTS, number, extension="json")
        if writer.write(relative, lambda path: conventions.write_keypoints(scene, path)):
            files.append(relative)
            state["keypoints"] = True
    render.images, render.scene = {}, None  # on disk now; the shot keeps what its manifest needs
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
    manifest = _sequence_manifest(state)
    if fresh:  # once per shot, not at every frame
        conventions.warn_about_job(manifest["job"])
    writer.write(MANIFEST, lambda path: write_manifest(manifest, path))

    errors = writer.errors()
    if errors:
        for text in errors:
            renderer_error("render_finished: " + text)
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
    if state["keypoints"]:
        images[conventions.KEYPOINTS] = {
            "frame": "%s/%s.%%0%dd.json" % (conventions.KEYPOINTS, conventions.KEYPOINTS,
                                            FRAME_PADDING)}
    return {
        **render_description(render),
        "sequence": {"first": first, "last": last, "fps": state["fps"],
                     "padding": FRAME_PADDING,
                     "complete": sorted(state["frames"]) == list(range(first, last + 1))},
        "images": images,
        "frames": [state["frames"][number] for number in sorted(state["frames"])],
        "previews": state["previews"],
        "contact_strip": state["contact_strip"],
        "job": job(render, images),
        "settings": render.settings,
        "settings_error": render.settings_error,
    }
