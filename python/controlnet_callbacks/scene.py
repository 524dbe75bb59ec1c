"""What receive_scene_data hands over (the rig's keypoints, the frame's raw depth and normals),
checked and kept, and the images a render makes of it in the preprocessors' conventions."""
import math

import numpy as np

from controlnet_job import PASS_NAMES

from .conventions import DEPTH_NORMALIZED, NORMALS_STANDARD, OPENPOSE_STANDARD
from .depth import normalized_depth
from .normals import normal_map
from .pose import draw_openpose
from .renderer import renderer_error

BODY_KEYPOINTS = 18
HAND_KEYPOINTS = 21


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


def keypoints_scene(render):
    """The scene data whose keypoints the render writes: None without scene data or without
    a skeleton root in it."""
    scene = getattr(render, "scene", None)
    return scene if scene is not None and scene.people else None
