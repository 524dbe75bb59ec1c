"""Images in the ControlNet preprocessors' conventions, from what the driver hands over in
receive_scene_data (the rig's keypoints and the frame's raw depth), and the check that each
ControlNet model of the job is paired with an image of its kind.

* openpose_keypoints.json: the keypoints in the format the ControlNet extensions and pose
  editors read;
* openpose_standard.png: the figures drawn on black as the common OpenPose preprocessor draws
  them, which is what the openpose models were trained on;
* depth_normalized.png: inverse depth normalised per image, near white, as the MiDaS-style
  depth preprocessors make it, whatever the node's depth range says;
* normals_standard.png: the render's normals in camera space, as the normal models (normal_bae)
  were trained on: blue toward the camera, red to the left, green up.

The preprocessor draws with OpenCV; only numpy and Pillow are at hand here, so OpenCV's
polygon, line and disc rasterisation is reproduced below, pixel for pixel."""
import math

import numpy as np

from .settings import renderer_error, renderer_warning
from .writer import encode_json

KEYPOINTS = "openpose_keypoints"
OPENPOSE_STANDARD = "openpose_standard"
DEPTH_NORMALIZED = "depth_normalized"
NORMALS_STANDARD = "normals_standard"

# The job pairs a pass with its image in the preprocessors' convention when the render made one;
# a module that wants the driver's own images in the job sets this to False.
PREFER_STANDARD = True
STANDARD_FOR_PASS = {"openpose": OPENPOSE_STANDARD, "depth": DEPTH_NORMALIZED,
                     "normals": NORMALS_STANDARD}

BODY_KEYPOINTS = 18
HAND_KEYPOINTS = 21


# --- what receive_scene_data hands over -----------------------------------------------------

class SceneData:
    """What a render keeps of receive_scene_data: per skeleton the pixel positions of its
    visible keypoints (None for a keypoint with no joint, outside the frame or hidden), and a
    copy of the raw depth (None when the driver sent none)."""

    def __init__(self, width, height, people, depth, normals=None):
        self.width = width
        self.height = height
        self.people = people  # [{"name", "body", "left_hand", "right_hand"}]
        self.depth = depth  # height x width float32, or None (none sent, or its image made)
        self.normals = normals  # height x width x 3 float32 in camera space, or None


def _keypoints(values, count, what):
    if values is None:
        return None
    values = list(values)
    if len(values) != count:
        raise ValueError("%s has %d keypoints, not %d" % (what, len(values), count))
    kept = []
    for index, keypoint in enumerate(values):
        if keypoint is None:
            kept.append(None)
            continue
        try:
            x, y, _distance, visible = keypoint
            x, y = float(x), float(y)
        except (TypeError, ValueError):
            raise ValueError("%s keypoint %d is not (x, y, distance, visible): %r"
                             % (what, index, keypoint)) from None
        # Hidden, outside the frame or not a position: missing, as a detector would report it.
        kept.append((x, y) if visible and math.isfinite(x) and math.isfinite(y) else None)
    return kept


def scene_data(data, width, height):
    """Checks and copies receive_scene_data's dict for a render of width x height. The depth
    memoryview is valid only during the call, so it is copied here, unless it is a view of a
    bytes object: the driver hands the depth over in one, which an array over it keeps alive
    and nobody can change (at 4K a copy would be 33 MB more)."""
    if not isinstance(data, dict):
        raise TypeError("scene data must be a dict, not %s" % type(data).__name__)
    if (data.get("width"), data.get("height")) != (width, height):
        raise ValueError("scene data of %r x %r for a render of %d x %d"
                         % (data.get("width"), data.get("height"), width, height))
    people = []
    for index, skeleton in enumerate(data.get("skeletons") or []):
        if not isinstance(skeleton, dict):
            raise TypeError("skeleton %d is not a dict" % index)
        name = str(skeleton.get("name", ""))
        what = "skeleton %d %r" % (index, name)
        body = _keypoints(skeleton.get("body"), BODY_KEYPOINTS, what + " body")
        people.append({
            "name": name,
            "body": body if body is not None else [None] * BODY_KEYPOINTS,
            "left_hand": _keypoints(skeleton.get("left_hand"), HAND_KEYPOINTS, what + " left hand"),
            "right_hand": _keypoints(skeleton.get("right_hand"), HAND_KEYPOINTS,
                                     what + " right hand"),
        })
    depth = data.get("depth")
    if depth is not None:
        if isinstance(depth, memoryview) and depth.format not in ("f", "<f", "=f"):
            raise ValueError("depth of format %r, not float32 ('f')" % depth.format)
        raw = np.frombuffer(depth, dtype=np.float32)
        if raw.size != width * height:
            raise ValueError("depth of %d values for a frame of %d x %d" % (raw.size, width, height))
        owner = depth.obj if isinstance(depth, memoryview) else None
        if isinstance(owner, bytes) and len(owner) == raw.nbytes:
            depth = np.frombuffer(owner, np.float32).reshape(height, width)  # keeps it alive
        else:
            depth = raw.reshape(height, width).copy()
    return SceneData(width, height, people, depth, _float_frame(data.get("normals"), width,
                                                                height, 3, "normals"))


def _float_frame(values, width, height, channels, what):
    """A float32 frame of height x width x channels handed over as a memoryview (or any
    buffer), as an array that owns its values or None."""
    if values is None:
        return None
    if isinstance(values, memoryview) and values.format not in ("f", "<f", "=f"):
        raise ValueError("%s of format %r, not float32 ('f')" % (what, values.format))
    raw = np.frombuffer(values, dtype=np.float32)
    if raw.size != width * height * channels:
        raise ValueError("%s of %d values for a frame of %d x %d x %d"
                         % (what, raw.size, width, height, channels))
    owner = values.obj if isinstance(values, memoryview) else None
    if isinstance(owner, bytes) and len(owner) == raw.nbytes:
        return np.frombuffer(owner, np.float32).reshape(height, width, channels)
    return raw.reshape(height, width, channels).copy()


def named_images(render):
    """The render's images by name, in the order they are written: the driver's passes, then
    the ones in the preprocessors' conventions when the driver sent scene data. One that
    cannot be made is logged and left out; the others are still written.

    An iterator, each image handed over as soon as it is there, for a caller that encodes the
    first while the later are made. The figure is drawn here, before any is handed over: it is
    plain Python, and while it ran every numpy or zlib call of the encoding threads would wait
    for the interpreter lock. The depth's image, numpy's work, is made after the driver's
    passes are handed over."""
    scene = getattr(render, "scene", None)
    figure = None
    if scene is not None and scene.people:  # a scene without a skeleton root: no empty figure
        figure = _made(OPENPOSE_STANDARD,
                       lambda: draw_openpose(scene.width, scene.height, scene.people))
    return _images(render, scene, figure)


def _images(render, scene, figure):
    from .manifest import PASS_NAMES

    for kind in sorted(render.images):
        yield PASS_NAMES[kind], render.images[kind]
    if figure is not None:
        yield OPENPOSE_STANDARD, figure
    if scene is not None and scene.depth is not None:
        grey = _made(DEPTH_NORMALIZED, lambda: normalized_depth(_handed_over(scene)))
        if grey is not None:
            yield DEPTH_NORMALIZED, grey
    if scene is not None and scene.normals is not None:
        normals, scene.normals = scene.normals, None
        colours = _made(NORMALS_STANDARD, lambda: normal_map(normals))
        if colours is not None:
            yield NORMALS_STANDARD, colours


def _made(name, make):
    """make()'s image, or None when it fails: logged, and the render's other files are still
    written (the module's own fault must not cost them)."""
    try:
        return make()
    except Exception as error:
        renderer_error("render_finished: cannot make %s.png: %s: %s"
                       % (name, type(error).__name__, error))
        return None


def _handed_over(scene):
    """The scene's raw depth, which it no longer keeps: nothing reads it after its image, and
    a 4K frame's is 33 MB that the close would otherwise hold while encoding its files."""
    depth, scene.depth = scene.depth, None
    return depth


def keypoints_document(scene):
    """The OpenPose JSON of the frame: x, y, 1.0 for a keypoint that is there, 0, 0, 0 for one
    that is missing or hidden (the extensions' reader takes a confidence below 1 as missing);
    an empty list for a hand the rig does not have."""

    def flat(keypoints):
        if keypoints is None:
            return []
        values = []
        for keypoint in keypoints:
            values.extend((keypoint[0], keypoint[1], 1.0) if keypoint is not None else (0, 0, 0))
        return values

    return {
        "people": [{"pose_keypoints_2d": flat(person["body"]),
                    "hand_left_keypoints_2d": flat(person["left_hand"]),
                    "hand_right_keypoints_2d": flat(person["right_hand"]),
                    "face_keypoints_2d": []} for person in scene.people],
        "canvas_width": scene.width,
        "canvas_height": scene.height,
    }


def keypoints_scene(render):
    """The scene data whose keypoints the render writes: None without scene data or without
    a skeleton root in it."""
    scene = getattr(render, "scene", None)
    return scene if scene is not None and scene.people else None


def encode_keypoints(scene):
    """openpose_keypoints.json's bytes: compact, as the OpenPose tools write it (a number a
    line would make a body 54 lines long)."""
    return encode_json(keypoints_document(scene), indent=None)


def standard_image(pass_name, images):
    """The manifest entry of the image in the preprocessors' convention that the job takes for
    this pass instead of the driver's, or None."""
    standard = images.get(STANDARD_FOR_PASS.get(pass_name)) if PREFER_STANDARD else None
    return standard or None


# --- does each model get an image of its kind -------------------------------------------------

# The kinds of conditioning a ControlNet model id can name, each with the words that name it,
# as the start of a word of the id ("control_v11p_sd15_lineart_anime", "sd-controlnet-openpose").
# "lineart" and "openpose" are looked for before the shorter words they contain.
MODEL_KINDS = [("lineart", ("lineart",)), ("openpose", ("openpose", "pose")),
               ("depth", ("depth",)), ("canny", ("canny",)), ("normal", ("normal",)),
               ("mlsd", ("mlsd", "line")), ("seg", ("seg",)), ("scribble", ("scribble",)),
               ("softedge", ("softedge",)), ("tile", ("tile",))]
# What each image is, as a model kind: the beauty is the picture itself (what a tile model
# takes); the Sobel derivative's faint edges are soft edges; Hough's segments straight lines.
IMAGE_KINDS = {"beauty": "tile", "normals": "normal", "depth": "depth", "canny": "canny",
               "sobel": "softedge", "hough": "mlsd", "openpose": "openpose"}


def model_kinds(model_id):
    """The kinds of conditioning a model id names, in MODEL_KINDS order; none for an id that
    names no kind (a union model, a base model, ...)."""
    words = [w for w in "".join(ch if ch.isalpha() else " " for ch in str(model_id).lower()).split()]
    kinds = []
    for word in words:
        for kind, starts in MODEL_KINDS:
            if word.startswith(starts):
                if kind not in kinds:
                    kinds.append(kind)
                break
    return [kind for kind, _ in MODEL_KINDS if kind in kinds]


def kind_warning(setting, model_id, pass_name, image):
    """The warning for a model that names kinds of conditioning, none of them the image's; None
    when they fit, or when either side has no known kind."""
    image_kind = IMAGE_KINDS.get(pass_name)
    kinds = model_kinds(model_id)
    if image is None or image_kind is None or not kinds:
        return None
    if image_kind == "normal" and "normal" in kinds and \
            not str(image).split("/")[-1].startswith(NORMALS_STANDARD):
        return ("job: %s %r is a normal model but is paired with %s (pass %s), screen-space "
                "normals; the normal models were trained on camera-space maps: pair it with "
                "%s.png (written with scene data)" % (setting, model_id, image, pass_name,
                                                       NORMALS_STANDARD))
    if image_kind in kinds:
        return None
    return ("job: %s %r names %s conditioning but is paired with %s (pass %s, %s conditioning); "
            "choose a pass of its kind, or a model for %s"
            % (setting, model_id, " or ".join(kinds), image, pass_name, image_kind, image_kind))


_warned = set()  # (folder, text) already logged for the frames of a shot


def warn_about_job(job, once=None):
    """Each of the job's warnings in the renderer's log; with `once` (a shot's folder), each
    only the first time this process meets it there, not at every frame."""
    for text in (job or {}).get("warnings", []):
        if once is not None:
            if (once, text) in _warned:
                continue
            _warned.add((once, text))
        renderer_warning(text)


# --- normals ----------------------------------------------------------------------------------

def normal_map(normals):
    """Camera-space unit normals (x right, y up, z toward the camera) as the normal_bae
    preprocessor's map: ((n + 1) / 2) * 255 per channel, truncated, in ScanNet's axes, so red
    is (1 - x) / 2 (red is left), green (y + 1) / 2, blue (z + 1) / 2 (a face toward the camera
    is blue 255). Pixels without a surface (a zero normal) are black."""
    height, width = normals.shape[:2]
    out = np.zeros((height, width, 3), dtype=np.uint8)
    surface = np.any(normals != 0, axis=2)
    n = normals[surface].astype(np.float64)
    n[:, 0] = -n[:, 0]
    out[surface] = np.clip((n + 1.0) / 2.0 * 255.0, 0, 255).astype(np.uint8)
    return out


# --- depth ----------------------------------------------------------------------------------

# A band's float64 scratch is 2 MB, not a frame's: it stays in the cache between the steps.
# The bands run on the calling thread: the close makes this image while its files compress on
# every other core, and helper threads here made a render's close slower (4K: 255 / 326 ms
# against 299 / 349, min / median of 12) and its peak 6 MB higher.
_DEPTH_BAND_PIXELS = 1 << 18


def _surfaces(depth):
    with np.errstate(invalid="ignore"):
        return (depth > 0) & (depth < 1e30)  # NaN compares false: no surface


def _scratch(scratch, name, shape, dtype):
    """A buffer of that shape, made at the first band and reused by the others (fresh memory
    costs more than the arithmetic: numpy asks for huge pages, which the system clears)."""
    buffer = scratch.get(name)
    if buffer is None or buffer.shape != shape:
        buffer = scratch[name] = np.empty(shape, dtype)
    return buffer


def _depth_extent(band, scratch):
    """(nearest, farthest) surface of a band of rows, or None when it has none."""
    hit = _surfaces(band)
    if not hit.any():
        return None
    miss = np.logical_not(hit, out=hit)
    values = _scratch(scratch, "values", band.shape, band.dtype)
    np.copyto(values, band)
    np.copyto(values, np.inf, where=miss)
    nearest = values.min()
    np.copyto(values, -np.inf, where=miss)
    return nearest, values.max()


def normalized_depth(depth):
    """Inverse depth min-max normalised over the pixels with a surface, near 255, the farthest
    surface 0, truncated to bytes as the MiDaS preprocessor does; pixels without a surface
    (infinity, not a number, or not in front of the camera) are 0. A frame whose surfaces
    are all at one distance is white there. Three channels, like the preprocessors' output:
    a read-only view that shows its one grey channel three times.

    Made a band of rows at a time, with the arithmetic of the whole-frame
    formula per pixel (float64, the same operations in the same order): rounding keeps 1 / x
    monotonic, so the inverse's extremes over the surfaces are 1 / the farthest and 1 / the
    nearest depth."""
    height, width = depth.shape
    rows = max(1, _DEPTH_BAND_PIXELS // max(1, width))
    tops = range(0, height, rows)
    scratch = {}
    extents = [e for e in (_depth_extent(depth[top:top + rows], scratch) for top in tops)
               if e is not None]
    grey = np.empty((height, width, 1), dtype=np.uint8)
    three = np.broadcast_to(grey, (height, width, 3))  # one channel kept, read as three
    if not extents:
        grey.fill(0)
        return three
    far = np.float64(max(e[1] for e in extents))
    low, high = 1.0 / far, 1.0 / np.float64(min(e[0] for e in extents))

    for top in tops:
        band = depth[top:top + rows]
        miss = np.logical_not(_surfaces(band))
        out = _scratch(scratch, "out", band.shape, np.uint8)
        if high > low:
            inverse = _scratch(scratch, "inverse", band.shape, np.float64)
            np.copyto(inverse, band)
            np.copyto(inverse, far, where=miss)  # becomes low, so 0: no surface
            np.divide(1.0, inverse, out=inverse)
            inverse -= low
            inverse /= high - low
            inverse *= 255.0
            np.copyto(out, inverse, casting="unsafe")  # truncated, as astype does
        else:
            out.fill(255)
            out[miss] = 0
        grey[top:top + rows, :, 0] = out
    return three


# --- the OpenPose figure, as the common preprocessor draws it ----------------------------------

# Keypoint pairs (0-based) in drawing order; limb i and keypoint i take colour i.
LIMBS = [(1, 2), (1, 5), (2, 3), (3, 4), (5, 6), (6, 7), (1, 8), (8, 9), (9, 10), (1, 11),
         (11, 12), (12, 13), (1, 0), (0, 14), (14, 16), (0, 15), (15, 17)]
COLOURS = [(255, 0, 0), (255, 85, 0), (255, 170, 0), (255, 255, 0), (170, 255, 0), (85, 255, 0),
           (0, 255, 0), (0, 255, 85), (0, 255, 170), (0, 255, 255), (0, 170, 255), (0, 85, 255),
           (0, 0, 255), (85, 0, 255), (170, 0, 255), (255, 0, 255), (255, 0, 170), (255, 0, 85)]
STICK_WIDTH = 4
JOINT_RADIUS = 4
HAND_EDGES = [(0, 1), (1, 2), (2, 3), (3, 4), (0, 5), (5, 6), (6, 7), (7, 8), (0, 9), (9, 10),
              (10, 11), (11, 12), (0, 13), (13, 14), (14, 15), (15, 16), (0, 17), (17, 18),
              (18, 19), (19, 20)]
HAND_POINT_COLOUR = (0, 0, 255)


def _hsv_colour(hue):
    """HSV(hue, 1, 1) x 255 in floating point, computed step by step as the preprocessor's
    colour conversion does (its rounding by OpenCV then sees the same values)."""
    sector = int(hue * 6.0)
    f = hue * 6.0 - sector
    p, q, t = 1.0 * (1.0 - 1.0), 1.0 * (1.0 - 1.0 * f), 1.0 * (1.0 - 1.0 * (1.0 - f))
    rgb = [(1.0, t, p), (q, 1.0, p), (p, 1.0, t), (p, q, 1.0), (t, p, 1.0), (1.0, p, q)][sector % 6]
    return tuple(value * 255 for value in rgb)


def _opencv_colour(values):
    # OpenCV turns a floating-point colour into bytes by rounding, halves to even.
    return tuple(min(255, max(0, round(value))) for value in values)


HAND_EDGE_COLOURS = [_opencv_colour(_hsv_colour(i / float(len(HAND_EDGES))))
                     for i in range(len(HAND_EDGES))]


def draw_openpose(width, height, people):
    """The figures on a black RGB canvas: per person its limbs, then its keypoints, then its
    left and right hand. Every position is truncated to an integer first."""
    canvas = np.zeros((height, width, 3), dtype=np.uint8)
    for person in people:
        _draw_body(canvas, person["body"])
        for hand in (person["left_hand"], person["right_hand"]):
            if hand is not None:
                _draw_hand(canvas, hand)
    return canvas


def _draw_body(canvas, body):
    for (a, b), colour in zip(LIMBS, COLOURS):
        if body[a] is None or body[b] is None:
            continue
        (x1, y1), (x2, y2) = body[a], body[b]
        length = ((y1 - y2) ** 2 + (x1 - x2) ** 2) ** 0.5
        angle = math.degrees(math.atan2(y1 - y2, x1 - x2))  # from the limb's second point
        polygon = ellipse_polygon((int((x1 + x2) / 2), int((y1 + y2) / 2)),
                                  (int(length / 2), STICK_WIDTH), int(angle))
        fill_convex_polygon(canvas, polygon, [int(float(c) * 0.6) for c in colour])
    for keypoint, colour in zip(body, COLOURS):
        if keypoint is not None:
            fill_circle(canvas, int(keypoint[0]), int(keypoint[1]), JOINT_RADIUS, colour)


def _draw_hand(canvas, hand):
    points = [(int(k[0]), int(k[1])) if k is not None else None for k in hand]
    # A point in column 0 or row 0 is taken as not detected.
    drawn = [p is not None and p[0] > 0 and p[1] > 0 for p in points]
    for (a, b), colour in zip(HAND_EDGES, HAND_EDGE_COLOURS):
        if drawn[a] and drawn[b]:
            thick_line(canvas, points[a], points[b], colour)
    for point, shown in zip(points, drawn):
        if shown:
            fill_circle(canvas, point[0], point[1], JOINT_RADIUS, HAND_POINT_COLOUR)


# --- OpenCV's rasterisation (8-connected, no anti-aliasing) ------------------------------------

XY_SHIFT = 16  # the fixed-point fraction bits of OpenCV's polygon filler
XY_ONE = 1 << XY_SHIFT


def _sin_table():
    # OpenCV's single-precision table of sin(d) for whole degrees 0 to 450, 7 decimals.
    return np.array([round(math.sin(math.radians(d)), 7) for d in range(451)],
                    dtype=np.float32).astype(np.float64)


_SIN = _sin_table()


def ellipse_polygon(centre, axes, angle):
    """cv2.ellipse2Poly(centre, axes, angle, 0, 360, 1): the whole ellipse as integer vertices
    one degree apart, consecutive repeats dropped."""
    while angle < 0:
        angle += 360
    while angle > 360:
        angle -= 360
    cos, sin = _SIN[450 - angle], _SIN[angle]
    degrees = np.arange(361)
    x = float(axes[0]) * _SIN[450 - degrees]
    y = float(axes[1]) * _SIN[degrees]
    px = np.rint(float(centre[0]) + x * cos - y * sin).astype(np.int64)
    py = np.rint(float(centre[1]) + x * sin + y * cos).astype(np.int64)
    keep = np.ones(len(px), dtype=bool)
    keep[1:] = (px[1:] != px[:-1]) | (py[1:] != py[:-1])
    points = list(zip(px[keep].tolist(), py[keep].tolist()))
    if len(points) == 1:
        points = [tuple(centre)] * 2
    return points


def _clip_line(width, height, x1, y1, x2, y2):
    """OpenCV's clipLine: the segment cut to [0, width) x [0, height), or None when none of it
    is inside. The cut points come from double-precision arithmetic truncated to integers."""
    if width <= 0 or height <= 0:
        return None
    right, bottom = width - 1, height - 1

    def code(x, y):
        return (x < 0) + (x > right) * 2 + (y < 0) * 4 + (y > bottom) * 8

    c1, c2 = code(x1, y1), code(x2, y2)
    if (c1 & c2) == 0 and (c1 | c2) != 0:
        if c1 & 12:
            a = 0 if c1 < 8 else bottom
            x1 += int(float(a - y1) * (x2 - x1) / (y2 - y1))
            y1 = a
            c1 = (x1 < 0) + (x1 > right) * 2
        if c2 & 12:
            a = 0 if c2 < 8 else bottom
            x2 += int(float(a - y2) * (x2 - x1) / (y2 - y1))
            y2 = a
            c2 = (x2 < 0) + (x2 > right) * 2
        if (c1 & c2) == 0 and (c1 | c2) != 0:
            if c1:
                a = 0 if c1 == 1 else right
                y1 += int(float(a - x1) * (y2 - y1) / (x2 - x1))
                x1 = a
                c1 = 0
            if c2:
                a = 0 if c2 == 1 else right
                y2 += int(float(a - x2) * (y2 - y1) / (x2 - x1))
                x2 = a
                c2 = 0
    if c1 | c2:
        return None
    return x1, y1, x2, y2


def _line(width, height, x1, y1, x2, y2, xs, ys):
    """The pixels of an 8-connected line between integer points, walked left to right
    (Bresenham, as OpenCV's line iterator steps), appended to xs and ys."""
    if not (0 <= x1 < width and 0 <= x2 < width and 0 <= y1 < height and 0 <= y2 < height):
        clipped = _clip_line(width, height, x1, y1, x2, y2)
        if clipped is None:
            return
        x1, y1, x2, y2 = clipped
    elif -1 <= x2 - x1 <= 1 and -1 <= y2 - y1 <= 1:
        xs += (x1, x2)  # a step of one pixel (most of an ellipse's outline): its two ends
        ys += (y1, y2)
        return
    if x2 < x1:
        x1, y1, x2, y2 = x2, y2, x1, y1
    dx, dy = x2 - x1, y2 - y1
    step_y = 1
    if dy < 0:
        dy, step_y = -dy, -1
    steep = dy > dx
    if steep:
        dx, dy = dy, dx
    err = dx - 2 * dy
    x, y = x1, y1
    for _ in range(dx + 1):
        xs.append(x)
        ys.append(y)
        minor = err < 0
        err += -2 * dy + (2 * dx if minor else 0)
        if steep:
            y += step_y
            x += minor
        else:
            x += 1
            y += step_y if minor else 0


def _line_fixed(canvas, x1, y1, x2, y2, colour):
    """A line between 16.16 fixed-point points, one pixel per step of its longer axis."""
    height, width = canvas.shape[:2]
    clipped = _clip_line(width << XY_SHIFT, height << XY_SHIFT, x1, y1, x2, y2)
    if clipped is None:
        return
    x1, y1, x2, y2 = clipped
    dx, dy = x2 - x1, y2 - y1
    half = XY_ONE >> 1

    def put(x, y):
        if 0 <= x < width and 0 <= y < height:
            canvas[y, x] = colour

    if abs(dx) > abs(dy):
        if dx < 0:
            dy = -dy
            x1, y1, x2, y2 = x2, y2, x1, y1
        y_step = _cdiv(dy << XY_SHIFT, abs(dx) | 1)
        count = (x2 - x1) >> XY_SHIFT
        put((x2 + half) >> XY_SHIFT, (y2 + half) >> XY_SHIFT)
        x, y = (x1 + half) >> XY_SHIFT, y1 + half
        for _ in range(count + 1):
            put(x, y >> XY_SHIFT)
            x += 1
            y += y_step
    else:
        if dy < 0:
            dx = -dx
            x1, y1, x2, y2 = x2, y2, x1, y1
        x_step = _cdiv(dx << XY_SHIFT, abs(dy) | 1)
        count = (y2 - y1) >> XY_SHIFT
        put((x2 + half) >> XY_SHIFT, (y2 + half) >> XY_SHIFT)
        x, y = x1 + half, (y1 + half) >> XY_SHIFT
        for _ in range(count + 1):
            put(x >> XY_SHIFT, y)
            x += x_step
            y += 1


def _cdiv(a, b):
    # Integer division truncated toward zero, as in C.
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def fill_convex_polygon(canvas, points, colour, shift=0):
    """cv2.fillConvexPoly with 8-connected edges: the outline, then one span per row between
    the two edges walked from the topmost vertex, in fixed point with `shift` fraction bits.
    Every pixel takes the one colour, so the outline's pixels and the spans are gathered and
    coloured at once at the end."""
    height, width = canvas.shape[:2]
    count = len(points)
    delta = (1 << shift) >> 1
    up = XY_SHIFT - shift
    outline_xs, outline_ys = [], []
    px, py = points[-1]
    for x, y in points:
        if shift == 0:
            _line(width, height, px, py, x, y, outline_xs, outline_ys)
        else:
            _line_fixed(canvas, px << up, py << up, x << up, y << up, colour)
        px, py = x, y
    if outline_xs:
        canvas[outline_ys, outline_xs] = colour

    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    top = ys.index(min(ys))
    x_min, x_max = (min(xs) + delta) >> shift, (max(xs) + delta) >> shift
    y_min, y_max = (min(ys) + delta) >> shift, (max(ys) + delta) >> shift
    if count < 3 or x_max < 0 or y_max < 0 or x_min >= width or y_min >= height:
        return
    y_max = min(y_max, height - 1)
    # Per edge: vertex index, direction, x and its step per row (16.16), the row it ends at.
    edges = [[top, 1, -XY_ONE, 0, y_min], [top, count - 1, -XY_ONE, 0, y_min]]
    left_over = count
    y = y_min
    half = XY_ONE >> 1
    ends = [(p[1] + delta) >> shift for p in points]
    rows, firsts, lasts = [], [], []  # the spans, drawn together below
    while True:
        for edge in edges:
            if y < edge[4]:
                continue
            start, step = edge[0], edge[1]
            end = (start + step) % count
            while True:
                left_over -= 1
                if left_over < 0:
                    break
                end_y = ends[end]
                if end_y > y:
                    x0, x1 = points[start][0] << up, points[end][0] << up
                    edge[4] = end_y
                    edge[3] = _cdiv((x1 - x0) * 2 + (end_y - y), 2 * (end_y - y))
                    edge[2] = x0
                    edge[0] = end
                    break
                start, end = end, (end + step) % count
        if left_over < 0:
            break
        first, second = edges
        if y >= 0:
            left, right = (second[2], first[2]) if first[2] > second[2] else (first[2], second[2])
            x1 = (left + half) >> XY_SHIFT
            x2 = (right + half) >> XY_SHIFT
            if x2 >= 0 and x1 < width:
                rows.append(y)
                firsts.append(max(x1, 0))
                lasts.append(min(x2, width - 1))
        first[2] += first[3]
        second[2] += second[3]
        y += 1
        if y > y_max:
            break
    if rows:
        _fill_spans(canvas, rows, firsts, lasts, colour)


def _fill_spans(canvas, rows, firsts, lasts, colour):
    """Colours columns firsts[i] to lasts[i] (inclusive, within the canvas) of each of the
    rows at once, by the index of every pixel of the spans."""
    firsts = np.array(firsts)
    lengths = np.array(lasts) - firsts + 1
    starts = np.cumsum(lengths) - lengths  # where each span's pixels begin in the list
    columns = np.arange(int(lengths.sum())) + np.repeat(firsts - starts, lengths)
    canvas[np.repeat(rows, lengths), columns] = colour


_DISC_SPANS = {}


def _disc_spans(radius):
    """(row offset, first column offset, last column offset) of OpenCV's filled circle (the
    midpoint circle, four spans per step)."""
    spans = _DISC_SPANS.get(radius)
    if spans is None:
        spans = []
        err, dx, dy, plus, minus = 0, radius, 0, 1, (radius << 1) - 1
        while dx >= dy:
            spans += [(-dy, -dx, dx), (dy, -dx, dx), (-dx, -dy, dy), (dx, -dy, dy)]
            dy += 1
            err += plus
            plus += 2
            if err > 0:
                err -= minus
                dx -= 1
                minus -= 2
        _DISC_SPANS[radius] = spans
    return spans


def fill_circle(canvas, cx, cy, radius, colour):
    """cv2.circle(canvas, (cx, cy), radius, colour, -1): a filled disc, cut to the canvas."""
    height, width = canvas.shape[:2]
    for row, first, last in _disc_spans(radius):
        y = cy + row
        if 0 <= y < height:
            x1, x2 = max(cx + first, 0), min(cx + last, width - 1)
            if x1 <= x2:
                canvas[y, x1:x2 + 1] = colour


def thick_line(canvas, p0, p1, colour, thickness=2):
    """cv2.line(canvas, p0, p1, colour, thickness) for an even thickness above 1: a
    fixed-point quadrilateral along the segment and a disc at each end."""
    x0, y0 = p0[0] << XY_SHIFT, p0[1] << XY_SHIFT
    x1, y1 = p1[0] << XY_SHIFT, p1[1] << XY_SHIFT
    dx = (x0 - x1) * (1.0 / XY_ONE)
    dy = (y1 - y0) * (1.0 / XY_ONE)
    r = dx * dx + dy * dy
    half = thickness << (XY_SHIFT - 1)
    odd = thickness & 1
    if abs(r) > np.finfo(np.float64).eps:
        r = (half + odd * XY_ONE * 0.5) / math.sqrt(r)
        ox, oy = round(dy * r), round(dx * r)
        fill_convex_polygon(canvas, [(x0 + ox, y0 + oy), (x0 - ox, y0 - oy),
                                     (x1 - ox, y1 - oy), (x1 + ox, y1 + oy)],
                            colour, XY_SHIFT)
    radius = (half + (XY_ONE >> 1)) >> XY_SHIFT
    for x, y in ((x0, y0), (x1, y1)):
        fill_circle(canvas, (x + (XY_ONE >> 1)) >> XY_SHIFT, (y + (XY_ONE >> 1)) >> XY_SHIFT,
                    radius, colour)
