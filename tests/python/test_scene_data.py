"""receive_scene_data through standin-render: the keypoints and raw depth a
callback module that defines it gets at close, checked against the scene
file's own joints and camera worked out here, and what a module without it
and the renderer log see.
"""
import json
import math
import os
import pathlib
import pickle
import re
import subprocess

import numpy as np
import pytest

RENDER = os.environ.get("STANDIN_RENDER", "standin-render")
SOURCE = pathlib.Path(os.environ.get("CONTROLNET_SOURCE_DIR",
                                     pathlib.Path(__file__).resolve().parents[2]))

# Records what it is handed into CONTROLNET_OUTPUT_DIR/record.pickle at
# render_finished. SCENE_MODE: "plain" (no receive_scene_data), "view" (keeps
# the depth view past the call), "array" (keeps a numpy array over it),
# "raise" (raises inside it).
MODULE = r'''
import ctypes, hashlib, os, pickle
import numpy as np

MODE = os.environ["SCENE_MODE"]
calls, buckets, depth_bytes, kept = [], {}, set(), {}

def render_setup(*args):
    calls.append("render_setup")

def receive_bucket(serial, x, y, width, height, channels, kind, address):
    calls.append("receive_bucket")
    data = ctypes.string_at(address, width * height * channels)
    buckets["%d %d %d %d %d" % (kind, x, y, width, height)] = hashlib.sha1(data).hexdigest()
    if kind == 3:
        depth_bytes.update(data)

def render_finished():
    calls.append("render_finished")
    record = {"calls": calls, "buckets": buckets, "depth_bytes": sorted(depth_bytes)}
    record.update({k: v for k, v in kept.items() if k not in ("view", "array")})
    if "view" in kept:
        try:
            kept["view"].tobytes()
            record["view_released"] = False
        except ValueError:
            record["view_released"] = True
    if "array" in kept:
        record["array_still_holds_the_depth"] = bool(np.array_equal(kept["array"], kept["copy"]))
    with open(os.path.join(os.environ["CONTROLNET_OUTPUT_DIR"], "record.pickle"), "wb") as f:
        pickle.dump(record, f)

def receive_scene_data(scene):
    calls.append("receive_scene_data")
    if MODE == "raise":
        raise RuntimeError("the module's own fault")
    view = scene["depth"]
    kept["scene"] = {k: v for k, v in scene.items() if k not in ("depth", "normals")}
    normals = scene["normals"]
    kept["normals_info"] = (type(normals).__name__, normals.format, normals.shape,
                            normals.readonly)
    kept["normals"] = np.array(normals)
    kept["depth_info"] = (type(view).__name__, view.format, view.shape, view.readonly)
    kept["copy"] = np.array(view)
    if MODE == "view":
        kept["view"] = view
    else:
        kept["array"] = np.asarray(view)

if MODE == "plain":
    del receive_scene_data
'''


def render(tmp_path, name, mode, scene_file, sets=(), aa_samples=1):
    scene = json.loads((SOURCE / "examples" / scene_file).read_text())
    scene["aa_samples"] = aa_samples
    scene_path = tmp_path / (name + ".json")
    scene_path.write_text(json.dumps(scene))
    module = tmp_path / "module"
    module.mkdir(exist_ok=True)
    (module / "mtoa_callbacks.py").write_text(MODULE)
    out = tmp_path / name
    out.mkdir()
    args = [RENDER, str(scene_path), "-o", str(out), "--python-path", str(module), "-v",
            "--threads", "4"]
    for s in sets:
        args += ["--set", s]
    result = subprocess.run(args, capture_output=True, text=True, timeout=300,
                            env=dict(os.environ, SCENE_MODE=mode))
    record = pickle.loads((out / "record.pickle").read_bytes())
    log = [line for line in result.stderr.splitlines()
           if re.match(r"(INFO|WARNING|ERROR) +\| ", line) and "driver_write_bucket" not in line]
    return result, record, log, scene


# ---- the scene worked out here ----------------------------------------------------------

class Camera:
    def __init__(self, scene):
        cam = scene["camera"]
        self.w, self.h = scene["resolution"]
        self.eye = np.array(cam["position"], float)
        self.forward = np.array(cam["look_at"], float) - self.eye
        self.forward /= np.linalg.norm(self.forward)
        self.right = np.cross(self.forward, np.array(cam.get("up", [0, 1, 0]), float))
        self.right /= np.linalg.norm(self.right)
        self.up = np.cross(self.right, self.forward)
        self.half_h = math.tan(math.radians(cam.get("fov", 40.0)) / 2.0)

    def project(self, point):
        """Pixel position and view-axis distance of a world point."""
        d = np.array(point, float) - self.eye
        depth = d @ self.forward
        sx = (d @ self.right) / (depth * self.half_h * (self.w / self.h))
        sy = (d @ self.up) / (depth * self.half_h)
        return (sx + 1.0) * 0.5 * self.w, self.h - (sy + 1.0) * 0.5 * self.h, depth


def box_between(box, a, b):
    """Whether the segment a-b passes through a box of the scene (slab test
    in the box's own frame, turned by rotate_y about the world y axis)."""
    angle = math.radians(box.get("rotate_y", 0.0))
    c, s = math.cos(angle), math.sin(angle)
    centre = np.array(box["center"], float)
    half = np.array(box["size"], float) / 2.0

    def local(p):
        q = np.array(p, float) - centre
        return np.array([c * q[0] - s * q[2], q[1], s * q[0] + c * q[2]])

    start, direction = local(a), local(b) - local(a)
    t0, t1 = 0.0, 1.0
    for i in range(3):
        if abs(direction[i]) < 1e-12:
            if abs(start[i]) > half[i]:
                return False
            continue
        lo, hi = sorted(((-half[i] - start[i]) / direction[i], (half[i] - start[i]) / direction[i]))
        t0, t1 = max(t0, lo), min(t1, hi)
    return t0 < t1


BODY = ["head", "spine3", "rightarm", "rightforearm", "righthand", "leftarm", "leftforearm",
        "lefthand", "rightupleg", "rightleg", "rightfoot", "leftupleg", "leftleg", "leftfoot",
        "righteye", "lefteye", "rightear", "leftear"]
FINGERS = [f + str(k) for f in ("thumb", "index", "middle", "ring", "pinky") for k in range(1, 5)]


def ends_with(name, ending):
    lower = name.lower()
    return lower.find(ending) >= 0 and lower.find(ending) == len(lower) - len(ending)


def expected_points(figure):
    """World positions of the 18 body and 2 x 21 hand keypoints, by name."""
    def find(ending):
        found = [n["position"] for n in figure["nodes"]
                 if n.get("joint", True) and ends_with(n["name"], ending)]
        return found[-1] if found else None

    body = [find(e) for e in BODY]
    if body[1] is None:
        body[1] = find("neck")
    hands = {side: [body[BODY.index(side)]] + [find(side + f) for f in FINGERS]
             for side in ("lefthand", "righthand")}
    return body, hands["lefthand"], hands["righthand"]


# ---- the tests ---------------------------------------------------------------------------

def test_keypoints_are_the_joints_projected_and_hidden_ones_not_visible(tmp_path):
    result, record, _, scene = render(tmp_path, "hands", "view", "two_figures_hands.json")
    assert result.returncode == 0, result.stderr
    data = record["scene"]
    assert (data["node_name"], data["width"], data["height"]) == ("controlNetDriver", 512, 384)
    camera = Camera(scene)
    boxes = [o for o in scene["objects"] if o["type"] == "box"]
    assert [s["name"] for s in data["skeletons"]] == ["a:Hips", "b:Hips"]
    hidden = []
    for skeleton, figure in zip(data["skeletons"], scene["figures"]):
        body, left, right = expected_points(figure)
        assert body[1] is not None  # a by its Spine3, b (HumanIK names) by its Neck
        for got, want in ([(skeleton["body"], body), (skeleton["left_hand"], left),
                           (skeleton["right_hand"], right)]):
            assert len(got) == len(want)
            for k, (keypoint, point) in enumerate(zip(got, want)):
                assert point is not None and keypoint is not None, (skeleton["name"], k)
                x, y, distance, visible = keypoint
                ex, ey, edistance = camera.project(point)
                assert abs(x - ex) < 1.0 and abs(y - ey) < 1.0, (skeleton["name"], k)
                assert distance == pytest.approx(edistance, rel=1e-4)
                inside = 0 <= ex < camera.w and 0 <= ey < camera.h
                behind = any(box_between(b, camera.eye, point) for b in boxes)
                assert visible == (inside and not behind), (skeleton["name"], k, x, y)
                if not visible:
                    hidden.append((skeleton["name"], k))
    # b's knees and ankles stand behind the box
    assert sorted(hidden) == [("b:Hips", 9), ("b:Hips", 10), ("b:Hips", 12), ("b:Hips", 13)]


@pytest.mark.parametrize("mode", ["view", "array"])
def test_depth_is_a_read_only_float_view_valid_during_the_call(tmp_path, mode):
    result, record, _, scene = render(tmp_path, mode, mode, "two_figures_hands.json")
    assert result.returncode == 0, result.stderr
    assert record["depth_info"] == ("memoryview", "f", (384, 512), True)
    depth = record["copy"]
    assert np.isinf(depth[0]).all()  # sky above the ground plane's horizon
    hits = depth[np.isfinite(depth)]
    assert record["scene"]["depth_range"] == (float(hits.min()), float(hits.max()))
    # A ground pixel below the figures: the plane y = 0 along the pixel's ray.
    camera = Camera(scene)
    px, py = 256, 380
    sx = ((px + 0.5) / camera.w) * 2 - 1
    sy = 1 - ((py + 0.5) / camera.h) * 2
    ray = (camera.forward + sx * camera.half_h * camera.w / camera.h * camera.right
           + sy * camera.half_h * camera.up)
    t = -camera.eye[1] / ray[1]
    assert depth[py, px] == pytest.approx(t * (ray @ camera.forward), rel=0.01)
    if mode == "view":
        assert record["view_released"]
    else:  # an array made from it keeps its own copy alive
        assert record["array_still_holds_the_depth"]


def test_normals_are_the_renders_in_camera_space_as_a_read_only_view(tmp_path):
    result, record, _, scene = render(tmp_path, "normals", "view", "two_figures_hands.json")
    assert result.returncode == 0, result.stderr
    assert record["normals_info"] == ("memoryview", "f", (384, 512, 3), True)
    normals = record["normals"]
    depth = record["copy"]
    assert (normals[np.isinf(depth)] == 0).all(), "no surface: a zero normal"
    lengths = np.linalg.norm(normals[np.isfinite(depth)], axis=1)
    assert np.allclose(lengths, 1.0, atol=1e-5)
    # The ground's world up in the camera's frame: x right, y up, z toward the camera.
    camera = Camera(scene)
    up = np.array([0.0, 1.0, 0.0])
    expected = [up @ camera.right, up @ camera.up, -(up @ camera.forward)]
    np.testing.assert_allclose(normals[380, 256], expected, atol=1e-5)


def test_a_module_without_it_gets_the_same_calls_bytes_and_log(tmp_path):
    plain = render(tmp_path, "plain", "plain", "two_figures_hands.json")
    with_it = render(tmp_path, "with", "view", "two_figures_hands.json")
    for result, _, _, _ in (plain, with_it):
        assert result.returncode == 0, result.stderr
    plain_calls, with_calls = plain[1]["calls"], with_it[1]["calls"]
    assert "receive_scene_data" not in plain_calls
    assert with_calls == plain_calls[:-1] + ["receive_scene_data", "render_finished"]
    assert plain[1]["buckets"] == with_it[1]["buckets"]  # the depth and openpose images too
    assert plain[2] == with_it[2]


def test_a_raising_module_still_gets_render_finished(tmp_path):
    result, record, log, _ = render(tmp_path, "raise", "raise", "two_figures_hands.json")
    # The raise is counted: the render ends with the one close line, so with errors.
    assert result.returncode == 1, result.stderr
    assert "RuntimeError: the module's own fault" in result.stderr
    assert record["calls"][-2:] == ["receive_scene_data", "render_finished"]
    assert [line for line in log if line.startswith("ERROR")] == [
        "ERROR   | [controlNet] The callback module raised in 1 call during this render; the "
        "first: RuntimeError: the module's own fault"]


def depth_lines(log):
    info = [line for line in log if "[controlNet] Depth of the frame" in line]
    warning = [line for line in log if line.startswith("WARNING") and "[controlNet]" in line]
    return info, warning


def test_a_centimetre_scene_is_warned_with_a_range_that_works(tmp_path):
    result, record, log, _ = render(tmp_path, "cm", "view", "humanoid_cm.json")
    assert result.returncode == 0, result.stderr
    info, warning = depth_lines(log)
    nearest, farthest = record["scene"]["depth_range"]
    assert info == ["INFO    | [controlNet] Depth of the frame: nearest hit %g, farthest hit %g "
                    "(scene units)" % (nearest, farthest)]
    assert len(warning) == 1
    assert record["depth_bytes"] == [0]  # every hit beyond minDepth 10: black
    found = re.search(r"set minDepth to (\S+) and maxDepth to (\S+) ", warning[0])
    assert found, warning[0]

    result, record, log, _ = render(tmp_path, "cm_set", "view", "humanoid_cm.json",
                                    sets=["minDepth=" + found.group(1),
                                          "maxDepth=" + found.group(2)])
    assert result.returncode == 0, result.stderr
    assert len(depth_lines(log)[0]) == 1 and depth_lines(log)[1] == []
    assert len(record["depth_bytes"]) > 100  # the depth pass now shows the scene


def test_a_metre_scene_with_its_range_is_told_but_not_warned(tmp_path):
    result, record, log, _ = render(tmp_path, "m", "plain", "humanoid.json")
    assert result.returncode == 0, result.stderr
    info, warning = depth_lines(log)
    assert len(info) == 1 and warning == []
    assert re.fullmatch(r"INFO +\| \[controlNet\] Depth of the frame: nearest hit 2\.9\d+, "
                        r"farthest hit [\d.]+ \(scene units\)", info[0]), info[0]
