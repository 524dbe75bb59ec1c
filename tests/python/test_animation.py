"""standin-render --frames: a shot rendered frame by frame through one driver node, and the
reference module's sequences, checked against the scene's keys interpolated here."""
import copy
import json
import os
import re

import numpy as np
import pytest
from PIL import Image

import preprocessor_drawing
from test_end_to_end import LIMBS, SOURCE, distance_to_segment, joints_and_reach, project, \
    skeleton_points
from test_standin_render_cli import SMALL, run, scene_file, trace_lines

PASSES = ("beauty", "normals", "depth", "canny", "openpose")
# What the module adds when the driver hands it the scene data (receive_scene_data).
SCENE_DATA_IMAGES = ("openpose_standard", "depth_normalized", "normals_standard")


def scene_data_images(out):
    """The images the module made from the scene data in this folder, if the driver sent any:
    its keypoint files tell."""
    made = (out / "openpose_keypoints").is_dir() or (out / "openpose_keypoints.json").is_file()
    return SCENE_DATA_IMAGES if made else ()


def animated(**animation):
    scene = copy.deepcopy(SMALL)
    scene["animation"] = dict({"frames": [1, 3], "fps": 12, "channels": {
        "camera.position": [{"frame": 1, "value": [0, 1, 4]}, {"frame": 3, "value": [1, 1, 4]}]}},
        **animation)
    return scene


# ---- the keys, interpolated independently of the renderer ------------------------------------

def key_value(keys, frame):
    if frame <= keys[0]["frame"]:
        return keys[0]["value"]
    if frame >= keys[-1]["frame"]:
        return keys[-1]["value"]
    a, b = next((a, b) for a, b in zip(keys, keys[1:]) if a["frame"] <= frame < b["frame"])
    t = (frame - a["frame"]) / (b["frame"] - a["frame"])
    start = a.get("ease") in ("out", "in_out")
    end = b.get("ease") in ("in", "in_out")
    s = {(False, False): t, (True, False): t * t, (False, True): 1 - (1 - t) ** 2,
         (True, True): t * t * (3 - 2 * t)}[(start, end)]
    if isinstance(a["value"], list):
        return [va + (vb - va) * s for va, vb in zip(a["value"], b["value"])]
    return a["value"] + (b["value"] - a["value"]) * s


def scene_at(scene, frame):
    """The scene file with every animated field at its value for `frame`."""
    out = copy.deepcopy(scene)
    for path, keys in scene["animation"]["channels"].items():
        steps = [int(s) if s.isdigit() else s for s in re.findall(r"[A-Za-z_0-9]+", path)]
        holder = out
        for step in steps[:-1]:
            holder = holder[step]
        holder[steps[-1]] = key_value(keys, frame)
    return out


# ---- refused before anything renders ----------------------------------------------------------

REFUSED = [
    ("bad path", animated(channels={"camera.pos": [{"frame": 1, "value": [0, 0, 0]}]}), [],
     r'animation\.channels\["camera\.pos"\]: the scene has no field "camera\.pos"'),
    ("keys out of order", animated(channels={"objects[0].radius": [
        {"frame": 3, "value": 0.5}, {"frame": 2, "value": 0.6}]}), [],
     r'animation\.channels\["objects\[0\]\.radius"\]\[1\]\.frame: must come after the previous '
     r"key's frame \(3\)"),
    ("wrong shape", animated(channels={"objects[0].center": [{"frame": 1, "value": 2}]}), [],
     r'animation\.channels\["objects\[0\]\.center"\]\[0\]\.value: must be an array of 3 numbers'),
    # Good keys, but on frame 2 the camera stands where it looks.
    ("a bad frame", animated(channels={"camera.position": [
        {"frame": 1, "value": [0, 1, -4]}, {"frame": 3, "value": [0, 1, 4]}]}), ["--frames", "1-3"],
     r"scene\.json \(frame 2\): camera\.look_at: must differ from camera\.position"),
    ("bad --frames", animated(), ["--frames", "3-1"], r"--frames 3-1: needs A-B"),
    ("--frame and --frames", animated(), ["--frames", "1-2", "--frame", "1"], r"excludes"),
    ("bad --shot", animated(), ["--shot", "1"], r"--shot 1: needs A-B"),
    ("--shot without the frames", animated(), ["--frames", "1-3", "--shot", "2-3"],
     r"--shot 2-3 does not hold the frames rendered, 1-3"),
]


@pytest.mark.parametrize("what,scene,args,message", REFUSED, ids=[c[0] for c in REFUSED])
def test_a_bad_animation_is_refused_with_its_path_before_rendering(tmp_path, monkeypatch, what,
                                                                   scene, args, message):
    monkeypatch.chdir(tmp_path)
    result = run([scene_file(tmp_path, scene), "--trace"] + args)
    assert result.returncode == 2, result.stderr
    assert re.search(message, result.stderr), result.stderr
    assert "[trace]" not in result.stderr


# ---- one node through the frames of a shot ----------------------------------------------------

FRAME_MODULE = '''
import json, os, sys, types
import arnold as ai
_self = sys.modules[__name__]
def _write(entry):
    with open(os.environ["RECORD_TO"], "a") as f:
        f.write(json.dumps(entry) + "\\n")
def render_setup(*args):
    options = ai.AiNodeLookUpByName(None, "options")
    frame = ai.AiNodeGetFlt(options, "frame")
    _write(["render_setup", frame, ai.AiNodeGetFlt(options, "fps")])
    if frame == float(os.environ.get("BREAK_FRAME", "nan")):
        # This frame's hand-overs find no receive_bucket: the driver logs an error for each.
        broken = types.ModuleType(__name__)
        def render_finished():
            sys.modules[__name__] = _self
            _write(["render_finished"])
        broken.render_finished = render_finished
        sys.modules[__name__] = broken
def receive_bucket(*args):
    pass
def render_finished():
    _write(["render_finished"])
'''


def frame_module(tmp_path):
    folder = tmp_path / "module"
    folder.mkdir()
    (folder / "mtoa_callbacks.py").write_text(FRAME_MODULE)
    return str(folder)


def test_every_frame_is_one_render_of_the_one_node_with_the_options_frame_set(tmp_path):
    log = tmp_path / "calls.jsonl"
    result = run([scene_file(tmp_path, animated()), "--frames", "1-3", "--trace", "--threads", "2", "--bucket-size", "16",
                  "--python-path", frame_module(tmp_path), "-o", str(tmp_path / "out")],
                 env={"RECORD_TO": str(log)})
    assert result.returncode == 0, result.stderr
    methods = [line.split()[0] for line in trace_lines(result.stderr)]
    assert methods.count("node_initialize") == methods.count("node_finish") == 1
    assert methods.count("node_update") == methods.count("driver_open") == 3
    assert methods.count("driver_close") == 3
    calls = [json.loads(line) for line in log.read_text().splitlines()]
    assert [c for c in calls if c[0] == "render_setup"] == [
        ["render_setup", 1.0, 12.0], ["render_setup", 2.0, 12.0], ["render_setup", 3.0, 12.0]]
    # Off a terminal one line per frame; one summary with the rate.
    assert re.findall(r"frame (\d) \((\d)/3\): 6 buckets", result.stderr) == [
        ("1", "1"), ("2", "2"), ("3", "3")]
    assert re.match(r"standin-render: 40x24, 3 frames \(1-3\) of 6 buckets of 16 px .* in "
                    r"[0-9.]+ s, [0-9.]+ frames/s; output folder ", result.stdout), result.stdout


def test_a_frame_with_errors_does_not_stop_the_shot_and_sets_the_exit_status(tmp_path):
    log = tmp_path / "calls.jsonl"
    result = run([scene_file(tmp_path, animated()), "--frames", "1-3", "--bucket-size", "16",
                  "--python-path", frame_module(tmp_path), "-o", str(tmp_path / "out")],
                 env={"RECORD_TO": str(log), "BREAK_FRAME": "2"})
    assert result.returncode == 1, result.stderr
    assert "Could not find function" in result.stderr
    assert re.search(r"frame 2 \(2/3\): 6 buckets .*, \d+ error line\(s\) logged", result.stderr)
    assert "frames with errors: 2 (1 of 3)" in result.stderr
    calls = [json.loads(line)[0] for line in log.read_text().splitlines()]
    assert calls == ["render_setup", "render_finished"] * 3, "frame 3 still rendered"


# ---- the walk, end to end ---------------------------------------------------------------------

def render_shot(tmp, name, frames):
    """An example shot, smaller and with one sample a pixel, rendered over `frames`."""
    scene = json.loads((SOURCE / "examples" / (name + ".json")).read_text())
    scene["resolution"] = [256, 192]
    scene["aa_samples"] = 1
    path = tmp / (name + ".json")
    path.write_text(json.dumps(scene))
    out = tmp / name
    result = run([str(path), "--frames", frames, "-o", str(out), "--quiet", "--threads", "4"])
    assert result.returncode == 0, result.stderr
    return scene, out


@pytest.fixture(scope="module")
def walk(tmp_path_factory):
    return render_shot(tmp_path_factory.mktemp("walk"), "walk", "1-24")


@pytest.fixture(scope="module")
def crossing(tmp_path_factory):
    """The frames where one figure passes in front of the other."""
    return render_shot(tmp_path_factory.mktemp("crossing"), "two_figures_pass", "12-14")


def test_the_walk_writes_numbered_files_per_pass_a_manifest_and_previews(walk):
    scene, out = walk
    manifest = json.loads((out / "manifest.json").read_text())
    assert manifest["sequence"] == {"first": 1, "last": 24, "fps": 24.0, "padding": 4,
                                    "complete": True}
    assert [f["frame"] for f in manifest["frames"]] == list(range(1, 25))
    passes = PASSES + scene_data_images(out)
    for name in passes:
        numbered = sorted(p.name for p in (out / name).iterdir())
        assert numbered == ["%s.%04d.png" % (name, k) for k in range(1, 25)], name
        with Image.open(out / (name + ".webp")) as preview:
            assert preview.n_frames == 24
    assert sorted(manifest["previews"]) == sorted(name + ".webp" for name in passes)
    assert manifest["contact_strip"] == "contact_strip.png"
    assert (out / "contact_strip.png").is_file()
    assert not (out / "beauty.png").exists(), "no single-render files in a shot's folder"


@pytest.mark.parametrize("shot,frame", [("walk", 1), ("walk", 6), ("walk", 13), ("walk", 24),
                                        ("crossing", 13)])
def test_the_openpose_discs_of_each_frame_sit_at_that_frames_projected_joints(request, shot,
                                                                              frame):
    scene, out = request.getfixturevalue(shot)
    at_frame = scene_at(scene, frame)
    beauty = np.asarray(Image.open(out / "beauty" / ("beauty.%04d.png" % frame))).astype(int)
    pose = np.asarray(Image.open(out / "openpose" / ("openpose.%04d.png" % frame))).astype(int)
    h, w = beauty.shape[:2]
    radius = float(np.float32(scene["driver"]["params"]["jointRadius"]))
    changed = (pose != beauty).any(axis=2)
    figures = skeleton_points(at_frame)
    # Both figures of the crossing, the one behind included: the pose comes from the rig.
    assert len(figures) == len(scene["figures"])
    centres, near = joints_and_reach(figures, (h, w), radius, radius / 2)
    for cx, cy in centres:
        assert 0 <= cx < w and 0 <= cy < h, "the camera keeps the walker in frame"
        assert changed[cy, cx], "frame %d: a disc at the projected joint (%d, %d)" % (
            frame, cx, cy)
    assert len(centres) == 18 * len(figures)
    assert not (changed & ~near).any(), "frame %d: nothing drawn away from its joints" % frame
    if frame > 1:
        # The oracle tells the frames apart: the first frame's joints are not this one's.
        first = skeleton_points(scene_at(scene, 1))[0]
        moved = max(np.hypot(p[0] - q[0], p[1] - q[1]) for p, q in zip(first, figures[0]))
        assert moved > 2 * radius


def test_an_animated_scene_without_frames_renders_its_first_frame_as_a_single_render(tmp_path,
                                                                                       walk):
    scene, out = walk
    path = tmp_path / "walk.json"
    path.write_text(json.dumps(scene))
    single = tmp_path / "single"
    result = run([str(path), "-o", str(single), "--quiet", "--threads", "4"])
    assert result.returncode == 0, result.stderr
    standard = scene_data_images(single)
    assert sorted(p.name for p in single.iterdir()) == sorted(
        [name + ".png" for name in PASSES + standard]
        + ["contact_sheet.png", "manifest.json", "comfyui_prompt.json", "txt2img_request.json"]
        + (["openpose_keypoints.json"] if standard else []))
    for name in PASSES:
        assert (single / (name + ".png")).read_bytes() == \
            (out / name / (name + ".0001.png")).read_bytes(), name


def frame_people(out, frame):
    """The people of a frame's openpose_keypoints file, as the oracle drawing takes them."""
    path = out / "openpose_keypoints" / ("openpose_keypoints.%04d.json" % frame)
    return preprocessor_drawing.people_from_json(json.loads(path.read_text()))


def test_the_walks_pose_shows_every_joint_in_frame_and_the_job_sends_that_figure(walk):
    """Nothing but the walker's own body is ever between the camera and its joints (the box and
    the ball stand behind it): every joint inside the frame is shown in every frame, the neck
    and the shoulders included, and the image the job sends is that figure."""
    scene, out = walk
    w, h = scene["resolution"]
    shown_in = []
    for frame in range(1, 25):
        people = frame_people(out, frame)
        assert len(people) == 1
        body = people[0][0]
        oracle = skeleton_points(scene_at(scene, frame))[0]
        inside = [p is not None and 0 <= p[0] < w and 0 <= p[1] < h for p in oracle]
        shown = [k is not None for k in body]
        assert shown == inside, "frame %d" % frame
        assert shown[1] and shown[2] and shown[5], "frame %d: the neck and the shoulders" % frame
        shown_in.append(shown)
        standard = np.asarray(Image.open(
            out / "openpose_standard" / ("openpose_standard.%04d.png" % frame)))
        np.testing.assert_array_equal(standard, preprocessor_drawing.draw_people(w, h, people))
    for k in range(18):
        runs = [len(run) for run in "".join(".1"[s[k]] for s in shown_in).split(".") if run]
        assert min(runs, default=2) > 1, "keypoint %d shown for a single frame" % k
    job = json.loads((out / "manifest.json").read_text())["job"]
    assert "openpose_standard/openpose_standard.%04d.png" in [
        c["image"] for c in job["conditioning"]]


def test_a_figure_passing_in_front_hides_only_the_joints_it_covers(crossing):
    """The walker in front is whole in every frame; the one behind loses the joints its body
    covers in the image (within a torso's width of its limbs), and only those."""
    scene, out = crossing
    w, h = scene["resolution"]
    hidden_at = {}
    for frame in (12, 13, 14):
        people = frame_people(out, frame)
        front, behind = skeleton_points(scene_at(scene, frame))
        assert people[0][0] == [None if p is None else pytest.approx(p, abs=1e-3)
                                for p in front]
        for k, (shown, at) in enumerate(zip(people[1][0], behind)):
            if shown is not None or at is None or not (0 <= at[0] < w and 0 <= at[1] < h):
                continue
            hidden_at.setdefault(frame, []).append(k)
            reach = min(distance_to_segment(np.float64(at[0]), np.float64(at[1]),
                                            front[a], front[b])
                        for a, b in LIMBS if front[a] is not None and front[b] is not None)
            assert reach < 20, "frame %d: keypoint %d hidden %.0f px from the front figure" % (
                frame, k, reach)
    assert len(hidden_at.get(13, [])) >= 3, hidden_at
