"""A whole render through the real plug-in, the embedded interpreter and the
reference module, checked against what the same frame must give.

Oracles, all independent of the driver's code: the full-frame copy the
OpenPose image starts from (with opacity 0 it is the driver's beauty frame,
byte for byte), OpenCV's own Python binding run on the assembled beauty with
the driver's settings, and the camera's projection worked out here from the
scene file.
"""
import json
import math
import os
import pathlib
import subprocess

import cv2  # Debian python3-opencv: the same OpenCV library the driver links
import numpy as np
import pytest
from PIL import Image

RENDER = os.environ.get("STANDIN_RENDER", "standin-render")
SOURCE = pathlib.Path(os.environ.get("CONTROLNET_SOURCE_DIR",
                                     pathlib.Path(__file__).resolve().parents[2]))
HUMANOID = json.loads((SOURCE / "examples" / "humanoid.json").read_text())

JOINT_ENDINGS = ["head", "spine3", "rightarm", "rightforearm", "righthand", "leftarm",
                 "leftforearm", "lefthand", "rightupleg", "rightleg", "rightfoot", "leftupleg",
                 "leftleg", "leftfoot", "righteye", "lefteye", "rightear", "leftear"]
LIMBS = [(1, 2), (1, 5), (2, 3), (3, 4), (5, 6), (6, 7), (1, 8), (8, 9), (9, 10), (1, 11),
         (11, 12), (12, 13), (1, 0), (0, 14), (0, 15), (14, 16), (15, 17)]


def render(tmp_path, name, params, region=None, extra=("--threads", "4"), aa_samples=2):
    scene = json.loads(json.dumps(HUMANOID))
    scene.setdefault("driver", {}).setdefault("params", {})
    scene["driver"]["params"].update(params)
    scene["aa_samples"] = aa_samples
    if region is not None:
        scene["region"] = region
    scene_path = tmp_path / (name + ".json")
    scene_path.write_text(json.dumps(scene))
    out = tmp_path / name
    result = subprocess.run([RENDER, str(scene_path), "-o", str(out), "--quiet",
                             *extra], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    manifest = json.loads((out / "manifest.json").read_text())
    return out, manifest, scene


def image(folder, name):
    return np.asarray(Image.open(folder / (name + ".png")))


def settings(scene):
    p = {"cannyThreshold1": 100.0, "cannyThreshold2": 200.0, "sobelKernelSize": "3x3",
         "houghRho": 1.0, "houghTheta": 0.017453292, "houghThreshold": 50,
         "houghMinLineLen": 50.0, "houghMaxLineGap": 10.0, "jointRadius": 5.0,
         "jointOpacity": 0.6}
    p.update(scene["driver"]["params"])
    p["kernel"] = {"3x3": 3, "5x5": 5, "7x7": 7}[p["sobelKernelSize"]]
    as_f32 = lambda v: float(np.float32(v))  # the node stores single precision
    for key in ("cannyThreshold1", "cannyThreshold2", "houghRho", "houghTheta",
                "houghMinLineLen", "houghMaxLineGap", "jointRadius", "jointOpacity"):
        p[key] = as_f32(p[key])
    return p


def grey(frame):
    # The bytes as stored are read with the library's blue-first codes.
    code = cv2.COLOR_BGR2GRAY if frame.shape[2] == 3 else cv2.COLOR_BGRA2GRAY
    return cv2.cvtColor(np.ascontiguousarray(frame), code)


def back_to_colour(single, channels):
    code = cv2.COLOR_GRAY2BGR if channels == 3 else cv2.COLOR_GRAY2BGRA
    return cv2.cvtColor(single, code)


def expected_canny(frame, p):
    edges = cv2.Canny(grey(frame), p["cannyThreshold1"], p["cannyThreshold2"],
                      apertureSize=p["kernel"], L2gradient=True)
    return back_to_colour(edges, frame.shape[2])


def expected_sobel(frame, p):
    d = cv2.Sobel(grey(frame), cv2.CV_8U, 1, 1, ksize=p["kernel"], scale=1.0, delta=0.0,
                  borderType=cv2.BORDER_DEFAULT)
    return back_to_colour(d, frame.shape[2])


def expected_hough(frame, p):
    edges = cv2.Canny(grey(frame), p["cannyThreshold1"], p["cannyThreshold2"],
                      apertureSize=p["kernel"], L2gradient=True)
    lines = cv2.HoughLinesP(edges, p["houghRho"], p["houghTheta"], p["houghThreshold"],
                            minLineLength=p["houghMinLineLen"], maxLineGap=p["houghMaxLineGap"])
    channels = frame.shape[2]
    out = np.zeros(frame.shape, np.uint8)
    if channels == 4:
        out[:, :, 3] = 255  # opaque black background
    colour = (255, 255, 255, 0) if channels == 3 else (255, 255, 255, 255)
    for x1, y1, x2, y2 in ([] if lines is None else lines[:, 0]):
        cv2.line(out, (int(x1), int(y1)), (int(x2), int(y2)), colour, 1, cv2.LINE_8, 0)
    return out, 0 if lines is None else len(lines)


def project(scene, point):
    """Pixel position of a world point for the scene's pinhole camera."""
    cam = scene["camera"]
    w, h = scene["resolution"]
    eye = np.array(cam["position"], float)
    forward = np.array(cam["look_at"], float) - eye
    forward /= np.linalg.norm(forward)
    right = np.cross(forward, np.array(cam.get("up", [0, 1, 0]), float))
    right /= np.linalg.norm(right)
    up = np.cross(right, forward)
    d = np.array(point, float) - eye
    depth = d @ forward
    half_h = math.tan(math.radians(cam.get("fov", 40.0)) / 2.0)
    sx = (d @ right) / (depth * half_h * (w / h))
    sy = (d @ up) / (depth * half_h)
    return (sx + 1.0) * 0.5 * w, h - (sy + 1.0) * 0.5 * h


def skeleton_points(scene):
    """Keypoint positions per root, found by the name rule over each figure's joints."""
    def matches(name, ending):
        lower = name.lower()
        return lower.find(ending) == len(lower) - len(ending) and lower.find(ending) >= 0

    figures = []
    for figure in scene["figures"]:
        nodes = figure["nodes"]
        children = {}
        for n in nodes:
            children.setdefault(n.get("parent"), []).append(n)

        def walk(node):
            yield node
            for child in children.get(node["name"], []):
                yield from walk(child)

        for root in nodes:
            if root.get("joint", True) and matches(root["name"], "hips"):
                slots = [None] * 18
                for node in walk(root):
                    if not node.get("joint", True):
                        continue
                    for k, ending in enumerate(JOINT_ENDINGS):
                        if matches(node["name"], ending):
                            slots[k] = project(scene, node["position"])
                figures.append(slots)
    return figures


def distance_to_segment(px, py, a, b):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy
    t = 0.0 if length2 == 0 else np.clip(((px - ax) * dx + (py - ay) * dy) / length2, 0.0, 1.0)
    return np.hypot(px - (ax + t * dx), py - (ay + t * dy))


@pytest.fixture(scope="module")
def tmp(tmp_path_factory):
    return tmp_path_factory.mktemp("e2e")


@pytest.mark.parametrize("case,region,extra", [
    ("whole_frame", None, ("--threads", "4")),
    ("crop_parallel_write", [96, 64, 415, 319], ("--parallel-write", "--threads", "8")),
])
def test_streamed_beauty_is_the_frame_and_control_images_are_the_generators(tmp, case, region,
                                                                           extra):
    # Opacity 0 leaves the OpenPose image the exact copy of the driver's frame.
    out, manifest, scene = render(tmp, case + "_frame",
                                  {"inputPass": "openpose", "jointOpacity": 0.0,
                                   "multipleConditioning": True, "extraInputPass": "canny"},
                                  region, extra)
    beauty = image(out, "beauty")
    frame = image(out, "openpose")
    np.testing.assert_array_equal(beauty, frame)
    assert beauty.shape == (scene["resolution"][1], scene["resolution"][0], 3)
    if region is not None:
        x0, y0, x1, y1 = region
        inside = np.zeros(beauty.shape[:2], bool)
        inside[y0:y1 + 1, x0:x1 + 1] = True
        assert not beauty[~inside].any(), "pixels outside the crop stay black"
        assert beauty[inside].any()
        assert manifest["region"] is not None
    np.testing.assert_array_equal(image(out, "canny"), expected_canny(frame, settings(scene)))

    out, manifest, scene = render(tmp, case + "_lines",
                                  {"inputPass": "hough", "multipleConditioning": True,
                                   "extraInputPass": "sobel", "sobelKernelSize": "5x5"},
                                  region, extra)
    frame = image(out, "beauty")
    p = settings(scene)
    hough, segments = expected_hough(frame, p)
    assert segments > 0, "the scene's box edges give straight segments"
    np.testing.assert_array_equal(image(out, "hough"), hough)
    np.testing.assert_array_equal(image(out, "sobel"), expected_sobel(frame, p))


def test_four_channel_frame_keeps_the_beauty_alpha(tmp):
    # The reference module, plus the beauty bytes as the driver sent them.
    raw_beauty = SOURCE / "tests" / "fixtures" / "python" / "raw_beauty"
    out, manifest, scene = render(tmp, "alpha", {"alphaMode": "fromRGBA", "inputPass": "canny"},
                                  extra=("--threads", "4", "--python-path", str(raw_beauty)))
    sent = np.load(out / "beauty_raw.npy")
    assert sent.shape[2] == 4
    assert manifest["channels"] == 4
    assert (sent[0, :, 3] == 0).all(), "the sky is background: alpha 0"
    assert (sent[-1, :, 3] == 255).all(), "the ground covers the bottom row"
    partly = (sent[:, :, 3] > 0) & (sent[:, :, 3] < 255)
    assert partly.any(), "edges are partly covered"
    np.testing.assert_array_equal(image(out, "canny"), expected_canny(sent, settings(scene)))

    # The PNG keeps alpha and divides the colour by it (the default bgColor is black).
    png = image(out, "beauty").astype(int)
    np.testing.assert_array_equal(png[:, :, 3], sent[:, :, 3])
    colour, alpha = sent[:, :, :3].astype(float), sent[:, :, 3:].astype(float)
    with np.errstate(divide="ignore", invalid="ignore"):
        divided = np.where(alpha > 0, np.minimum(255, np.floor(colour * 255 / alpha + 0.5)), colour)
    np.testing.assert_array_equal(png[:, :, :3], divided)


def joints_and_reach(figures, shape, disc_radius, limb_half_width):
    """The pixel of every projected joint (rounded half to even, as the driver), and the mask of
    the pixels a joint's disc or a limb between two of them may touch."""
    h, w = shape
    near = np.zeros((h, w), bool)
    ys, xs = np.mgrid[0:h, 0:w]
    centres = []
    for slots in figures:
        for point in slots:
            if point is None:
                continue
            cx, cy = round(point[0]), round(point[1])
            centres.append((cx, cy))
            near |= np.hypot(xs - cx, ys - cy) <= disc_radius + 1.0
        for a, b in LIMBS:
            if slots[a] is not None and slots[b] is not None:
                near |= distance_to_segment(xs, ys, slots[a], slots[b]) <= limb_half_width + 1.5
    return centres, near


def test_openpose_discs_sit_at_the_projected_joints(tmp):
    out, manifest, scene = render(tmp, "pose", {"inputPass": "openpose"})
    beauty = image(out, "beauty").astype(int)
    pose = image(out, "openpose").astype(int)
    p = settings(scene)
    h, w = beauty.shape[:2]
    figures = skeleton_points(scene)
    assert figures, "the example has a skeleton root"

    assert (pose >= beauty).all(), "a positive opacity only brightens"
    changed = (pose != beauty).any(axis=2)
    centres, near = joints_and_reach(figures, (h, w), int(p["jointRadius"]), p["jointRadius"] / 2)
    for cx, cy in centres:
        if 0 <= cx < w and 0 <= cy < h:
            assert changed[cy, cx], "a disc at the projected joint (%d, %d)" % (cx, cy)
    assert len(centres) >= 14, "the example's joints carry the recognised names"
    assert not (changed & ~near).any(), "nothing is drawn away from the joints and limbs"
