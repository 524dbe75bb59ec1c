"""The images in the ControlNet preprocessors' conventions that the reference module makes from
receive_scene_data, and the job's pairing of models with images, with a fake renderer API."""
import json
import random

import cv2  # Debian python3-opencv: the oracle for the module's own rasterisation
import numpy as np
import pytest

import preprocessor_drawing
from test_mtoa_callbacks import FakeApi, manifest, mtoa_callbacks, read, send
from test_mtoa_sequences import ShotApi
from controlnet_callbacks import conventions, frames, kinds, pose, raster, renderer
from controlnet_callbacks import depth as depth_module, scene as scenes, shot as shot_module

W, H = 96, 72
INF = float("inf")


class WarnApi(FakeApi):
    def __init__(self, **values):
        super().__init__(**values)
        self.warnings = []

    def AiMsgWarning(self, format, *params):
        self.warnings.append(format % params)


@pytest.fixture
def api(tmp_path, monkeypatch):
    api = WarnApi()
    monkeypatch.setenv("CONTROLNET_OUTPUT_DIR", str(tmp_path / "out"))
    monkeypatch.setattr(renderer, "RENDERER_API", api)
    monkeypatch.setattr(frames, "_render", None)
    return api


def job_warnings(api):
    """The kind checks' lines among the warnings (the generation forms have their own)."""
    return [text for text in api.warnings if text.startswith("[mtoa_callbacks] job: ")]


def keypoint(x, y, visible=True):
    return (x, y, 4.5, visible)


def fixture_people():
    """Two overlapping figures. The first has a hidden keypoint, a missing one, a wrist at the
    frame's edge (its limbs and disc reach outside) and both hands, one point of the left hand
    in column 0 and one missing; the second has no hands."""
    body = [keypoint(48.3, 10.9), keypoint(47.6, 22.2), keypoint(38.1, 23.0), keypoint(30.7, 35.5),
            keypoint(0.4, 47.9), keypoint(57.2, 21.8), keypoint(66.0, 33.1), keypoint(73.9, 44.4),
            keypoint(41.5, 46.0), keypoint(40.2, 60.7), keypoint(39.9, 71.6),
            keypoint(53.8, 45.5), keypoint(55.0, 60.1, visible=False), keypoint(56.1, 71.2),
            keypoint(46.2, 9.1), keypoint(50.4, 9.3), None, keypoint(52.9, 10.4)]
    left = [keypoint(74.0 + (i % 5) * 1.7, 45.0 + (i // 5) * 2.3) for i in range(21)]
    left[7] = None
    left[20] = keypoint(0.9, 50.0)  # truncates to column 0: not drawn, nor its edge
    right = [keypoint(1.5 + (i % 4) * 2.1, 48.0 + (i // 4) * 1.9) for i in range(21)]
    second = [keypoint(60.0 + dx, 30.0 + dy) for dx, dy in
              [(0, 0), (1, 9), (-6, 9), (-9, 20), (-10, 30), (8, 9), (11, 20), (12, 30),
               (-4, 30), (-5, 40), (-5, 41), (4, 30), (5, 40), (5, 41.5), (-2, -2), (2, -2),
               (-4, -1), (4, -1)]]
    return [{"name": "a:Hips", "body": body, "left_hand": left, "right_hand": right},
            {"name": "b:Hips", "body": second, "left_hand": None, "right_hand": None}]


def depth_fixture():
    depth = np.full((H, W), INF, dtype=np.float32)
    depth[H // 2:, :] = np.linspace(300.0, 900.0, H - H // 2, dtype=np.float32)[::-1, None]
    depth[10:30, 20:40] = 250.0  # centimetres: outside the node's default range
    return depth


def scene(people=None, depth=None, width=W, height=H):
    depth = depth_fixture() if depth is None else depth
    return {"node_name": "driver", "width": width, "height": height,
            "skeletons": fixture_people() if people is None else people,
            "depth": memoryview(depth.tobytes()).cast("f"), "depth_range": (250.0, 900.0)}


def render(data, passes=(1, 3, 2, 7), region=None):
    m = mtoa_callbacks
    x0, y0, x1, y1 = region or (0, 0, W - 1, H - 1)
    m.render_setup("driver", "persp", W, H, 3, region is not None, 1, x0, y0, x1, y1)
    frame = np.full((H, W, 3), 40, dtype=np.uint8)
    for kind in passes:
        send(m, frame, 0, 0, W, H, kind)
    if data is not None:
        m.receive_scene_data(data)
    m.render_finished()


def oracle_people(people):
    def points(values):
        if values is None:
            return None
        return [(k[0], k[1]) if k is not None and k[3] else None for k in values]

    return [(points(p["body"]), points(p["left_hand"]), points(p["right_hand"])) for p in people]


def test_openpose_standard_is_the_preprocessors_drawing_byte_for_byte(api, tmp_path):
    render(scene())
    expected = preprocessor_drawing.draw_people(W, H, oracle_people(fixture_people()))
    drawn = read(tmp_path, "openpose_standard.png")
    assert drawn.shape == (H, W, 3)
    np.testing.assert_array_equal(drawn, expected)
    assert (drawn[:, :, :] == (0, 0, 255)).all(axis=2).any(), "the hands' points are drawn"
    # The hidden knee and the hand point in column 0 are not drawn: the figure equals the one
    # without them (and not the one with them).
    shown = oracle_people(fixture_people())
    shown[0][0][12] = (55.0, 60.1)
    assert not np.array_equal(drawn, preprocessor_drawing.draw_people(W, H, shown))

    # Random figures and hands anywhere in and around a small frame, against the same oracle.
    rng = random.Random(19)
    for _ in range(40):
        w, h = rng.randint(8, 80), rng.randint(8, 80)

        def point():
            if rng.random() < 0.15:
                return None
            return (rng.uniform(-5, w + 5), rng.uniform(-5, h + 5))

        people = [(([point() for _ in range(18)]), [point() for _ in range(21)],
                   [point() for _ in range(21)] if rng.random() < 0.5 else None)
                  for _ in range(rng.randint(1, 3))]
        module_people = [{"body": b, "left_hand": l, "right_hand": r} for b, l, r in people]
        np.testing.assert_array_equal(pose.draw_openpose(w, h, module_people),
                                      preprocessor_drawing.draw_people(w, h, people))


def test_rasterisation_equals_opencvs_in_and_around_the_frame():
    """Ellipse polygons, filled convex polygons, discs and 2-pixel lines over a seeded table,
    including shapes cut by the frame's edges, degenerate ellipses and repeated vertices."""
    # OpenCV's sine table, read through ellipse2Poly with axes large enough to show every bit.
    big = cv2.ellipse2Poly((0, 0), (10 ** 9, 10 ** 9), 0, 0, 360, 1).reshape(-1, 2)
    assert raster.ellipse_polygon((0, 0), (10 ** 9, 10 ** 9), 0) == [tuple(p) for p in
                                                                        big.tolist()]
    rng = random.Random(4)
    for _ in range(1500):
        w, h = rng.randint(1, 70), rng.randint(1, 70)
        colour = (rng.randint(1, 255), rng.randint(1, 255), rng.randint(1, 255))
        centre = (rng.randint(-40, 110), rng.randint(-40, 110))
        axes, angle = (rng.randint(0, 80), rng.randint(0, 8)), rng.randint(-400, 760)
        polygon = cv2.ellipse2Poly(centre, axes, angle, 0, 360, 1).reshape(-1, 2)
        assert raster.ellipse_polygon(centre, axes, angle) == [tuple(p) for p in
                                                                   polygon.tolist()]
        corners = np.array([[rng.randint(-50, 120), rng.randint(-50, 120)] for _ in range(8)],
                           np.int32)
        hull = cv2.convexHull(corners).reshape(-1, 2)
        p0, p1 = (rng.randint(-60, 130), rng.randint(-60, 130)), (rng.randint(-60, 130),
                                                                  rng.randint(-60, 130))
        radius = rng.randint(0, 9)
        for shape in (polygon, hull):
            theirs, ours = np.zeros((h, w, 3), np.uint8), np.zeros((h, w, 3), np.uint8)
            cv2.fillConvexPoly(theirs, shape, colour)
            raster.fill_convex_polygon(ours, [tuple(p) for p in shape.tolist()], colour)
            np.testing.assert_array_equal(ours, theirs)
        theirs, ours = np.zeros((h, w, 3), np.uint8), np.zeros((h, w, 3), np.uint8)
        cv2.line(theirs, p0, p1, colour, thickness=2)
        cv2.circle(theirs, centre, radius, colour, thickness=-1)
        raster.thick_line(ours, p0, p1, colour)
        raster.fill_circle(ours, centre[0], centre[1], radius, colour)
        np.testing.assert_array_equal(ours, theirs)


def test_keypoints_json_marks_missing_and_hidden_keypoints_and_gives_the_canvas(api, tmp_path):
    render(scene())
    document = json.loads((tmp_path / "out" / "openpose_keypoints.json").read_text())
    assert (document["canvas_width"], document["canvas_height"]) == (W, H)
    first, second = document["people"]
    body = first["pose_keypoints_2d"]
    assert len(body) == 54 and len(second["pose_keypoints_2d"]) == 54
    assert body[0:3] == [48.3, 10.9, 1.0]
    assert body[12 * 3:13 * 3] == [0, 0, 0], "hidden"
    assert body[16 * 3:17 * 3] == [0, 0, 0], "no joint"
    left = first["hand_left_keypoints_2d"]
    assert len(left) == 63 and left[7 * 3:8 * 3] == [0, 0, 0] and left[20 * 3:] == [0.9, 50.0, 1.0]
    assert len(first["hand_right_keypoints_2d"]) == 63
    assert second["hand_left_keypoints_2d"] == [] == second["hand_right_keypoints_2d"]
    # What a reader of the JSON draws is the module's image.
    np.testing.assert_array_equal(
        preprocessor_drawing.draw_people(W, H, preprocessor_drawing.people_from_json(document)),
        read(tmp_path, "openpose_standard.png"))

    # A scene without a skeleton root: no empty figure, no empty JSON; the depth still comes.
    render(scene(people=[]))
    files = manifest(tmp_path)["files"]
    assert "depth_normalized.png" in files
    assert not any(name.startswith("openpose_") for name in files)


def test_depth_normalized_is_inverse_depth_near_white_and_no_surface_black(api, tmp_path):
    render(scene())
    grey = read(tmp_path, "depth_normalized.png")
    assert grey.shape == (H, W, 3) and (grey[:, :, 0:1] == grey).all()
    grey = grey[:, :, 0]
    depth = depth_fixture()
    assert (grey[~np.isfinite(depth)] == 0).all(), "no surface is black"
    assert (grey[10:30, 20:40] == 255).all(), "the nearest surface is white"
    assert grey[-1, 0] > grey[H // 2 + 1, 0] > grey[H // 2, 0] == 0, "the farthest is black"
    assert len(np.unique(grey[np.isfinite(depth)])) > 20, "a centimetre scene is not flat"

    # Exact values: inverse depth min-max normalised over the surfaces, truncated.
    exact = depth_module.normalized_depth(np.array([[1.0, 2.0, 4.0, INF, np.nan, -1.0, 0.0]],
                                                  dtype=np.float32))
    assert exact[0, :, 0].tolist() == [255, 85, 0, 0, 0, 0, 0]
    assert depth_module.normalized_depth(np.full((2, 2), 7.0, np.float32)).min() == 255
    assert depth_module.normalized_depth(np.full((2, 2), INF, np.float32)).max() == 0


@pytest.mark.parametrize("failing,kept", [("draw_openpose", "depth_normalized"),
                                          ("normalized_depth", "openpose_standard")])
def test_an_image_that_cannot_be_made_is_logged_and_the_others_are_written(
        api, tmp_path, monkeypatch, failing, kept):
    def broken(*args):
        raise RuntimeError("broken")

    monkeypatch.setattr(scenes, failing, broken)
    render(scene())
    lost = "openpose_standard" if kept == "depth_normalized" else "depth_normalized"
    assert api.errors == ["[mtoa_callbacks] render_finished: cannot make %s.png: "
                          "RuntimeError: broken" % lost]
    files = manifest(tmp_path)["files"]
    assert kept + ".png" in files and lost + ".png" not in files
    assert files[:4] == ["beauty.png", "normals.png", "depth.png", "openpose.png"]


@pytest.mark.parametrize("band_pixels", [1, 5 * 37 + 3, 1 << 18])
def test_depth_normalized_in_bands_is_the_whole_frame_formula(monkeypatch, band_pixels):
    """Bands of one row, of several rows and one band: every byte as the formula over the
    whole frame gives it, the extremes in bands of their own (the nearest surface in the last
    row, the farthest in the middle one)."""
    monkeypatch.setattr(depth_module, "_DEPTH_BAND_PIXELS", band_pixels)
    rng = np.random.default_rng(7)
    depth = (rng.random((61, 37)) * 40 + 0.05).astype(np.float32)
    marks = rng.random(depth.shape)
    depth[marks < 0.1] = INF
    depth[marks > 0.95] = np.nan
    depth[(marks > 0.5) & (marks < 0.53)] = -2.0
    depth[(marks > 0.6) & (marks < 0.62)] = 0.0
    depth[(marks > 0.7) & (marks < 0.72)] = 3e30
    depth[60, 36], depth[30, 5] = 0.01, 90.0
    with np.errstate(invalid="ignore"):
        hit = (depth > 0) & (depth < 1e30)
    inverse = 1.0 / depth[hit].astype(np.float64)
    expected = np.zeros(depth.shape, np.uint8)
    expected[hit] = ((inverse - inverse.min()) / (inverse.max() - inverse.min()) * 255.0).astype(
        np.uint8)
    grey = depth_module.normalized_depth(depth)
    np.testing.assert_array_equal(grey, np.stack((expected,) * 3, axis=2))

    flat = np.where(hit, np.float32(3.5), depth)  # one distance: white where there is a surface
    np.testing.assert_array_equal(depth_module.normalized_depth(flat)[:, :, 1], hit * 255)


def test_the_job_pairs_openpose_and_depth_with_the_standard_images_and_keeps_the_drivers(
        api, tmp_path, monkeypatch):
    monkeypatch.setattr(api, "values", dict(api.values, inputPass=2))  # depth, then openpose
    render(scene(), region=(10, 8, 80, 60))
    m = manifest(tmp_path)
    assert m["job"]["conditioning"] == [
        {"pass": "depth", "image": "depth_normalized_crop.png",
         "frame_image": "depth_normalized.png", "replaces": "depth_crop.png",
         "model": "cn-canny", "factor": 1.0},
        {"pass": "openpose", "image": "openpose_standard_crop.png",
         "frame_image": "openpose_standard.png", "replaces": "openpose_crop.png",
         "model": "cn-pose", "factor": 0.5}]
    assert m["images"]["openpose"] == {"frame": "openpose.png", "data_window": "openpose_crop.png"}
    assert m["images"]["depth"]["frame"] == "depth.png"
    assert m["images"]["openpose_keypoints"] == {"frame": "openpose_keypoints.json"}
    files = m["files"]
    assert files[files.index("openpose_crop.png") + 1:files.index("contact_sheet.png")] == [
        "openpose_standard.png", "openpose_standard_crop.png", "depth_normalized.png",
        "depth_normalized_crop.png", "openpose_keypoints.json"]
    np.testing.assert_array_equal(read(tmp_path, "openpose_standard_crop.png"),
                                  read(tmp_path, "openpose_standard.png")[8:61, 10:81])
    # "cn-canny" on the depth pass does not fit: told in the log and in the job.
    assert m["job"]["warnings"] == [
        "job: controlNetModelId 'cn-canny' names canny conditioning but is paired with "
        "depth_normalized_crop.png (pass depth, depth conditioning); choose a pass of its kind, "
        "or a model for depth"]
    assert job_warnings(api) == ["[mtoa_callbacks] " + m["job"]["warnings"][0]]

    monkeypatch.setattr(conventions, "PREFER_STANDARD", False)
    render(scene())
    assert [(c["image"], "replaces" in c) for c in manifest(tmp_path)["job"]["conditioning"]] == [
        ("depth.png", False), ("openpose.png", False)]


def test_the_kept_depth_is_the_callers_bytes_or_a_copy():
    """A view of bytes (what the driver hands over) is kept as it is, since nothing can change
    it and the array keeps it alive; a view of memory that can change is copied."""
    depth = depth_fixture()
    kept = scenes.scene_data(scene(depth=depth), W, H).depth
    assert np.array_equal(kept, depth, equal_nan=True) and not kept.flags.writeable
    assert isinstance(kept.base, bytes) or isinstance(getattr(kept.base, "base", None), bytes)

    changing = bytearray(depth.tobytes())
    data = dict(scene(depth=depth), depth=memoryview(changing).cast("f"))
    kept = scenes.scene_data(data, W, H).depth
    changing[:] = bytes(len(changing))
    assert np.array_equal(kept, depth, equal_nan=True)


@pytest.mark.parametrize("model,pass_index,warned", [
    ("lllyasviel/sd-controlnet-canny", 3, False),
    ("vostrel/sd-controlnet-depth", 5, True),  # hough with a depth model: the demo's old job
    ("lllyasviel/sd-controlnet-mlsd", 5, False),
    ("lllyasviel/control_v11p_sd15_lineart", 5, True),  # not the straight-line model
    ("thibaud/controlnet-sd21-openpose-diffusers", 6, False),
    ("control_v11p_sd15_pose", 3, True),
    # normals.png is screen space: not the convention normal models were trained on
    ("lllyasviel/control_v11p_sd15_normalbae", 1, True),
    ("lllyasviel/control_v11p_sd15_softedge", 4, False),
    ("lllyasviel/control_v11f1e_sd15_tile", 0, False),  # the beauty itself
    ("lllyasviel/control_v11p_sd15_scribble", 0, True),
    ("lllyasviel/control_v11p_sd15_seg", 2, True),
    ("xinsir/controlnet-union-sdxl-1.0", 5, False),  # names no kind: not checked
    ("my-canny-depth-model", 2, False),  # one of the kinds it names fits
], ids=lambda v: str(v))


def test_kind_checks_between_model_ids_and_images(api, tmp_path, monkeypatch, model, pass_index,
                                                   warned):
    monkeypatch.setattr(api, "values", dict(api.values, controlNetModelId=model,
                                            inputPass=pass_index, multipleConditioning=False))
    render(None, passes=(1, 3, 2, 4, 5, 6, 7))
    warnings = manifest(tmp_path)["job"]["warnings"]
    assert bool(warnings) == warned
    assert ["[mtoa_callbacks] " + text for text in warnings] == job_warnings(api)
    if warned:
        assert job_warnings(api)[0].startswith("[mtoa_callbacks] job: controlNetModelId %r" % model)


def test_without_scene_data_a_render_writes_what_it_wrote_before(api, tmp_path):
    render(None)
    m = manifest(tmp_path)
    assert m["files"] == ["beauty.png", "normals.png", "depth.png", "openpose.png",
                          "contact_sheet.png"]
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == sorted(m["files"] +
                                                                          ["manifest.json"])
    assert all("replaces" not in c for c in m["job"]["conditioning"])


@pytest.mark.parametrize("change,error", [
    (lambda d: "not a dict", "TypeError: scene data must be a dict"),
    (lambda d: dict(d, width=W + 1), "ValueError: scene data of 97 x 72 for a render of 96 x 72"),
    (lambda d: dict(d, depth=memoryview(b"\0" * 16).cast("f")), "ValueError: depth of 4 values"),
    (lambda d: dict(d, depth=memoryview(np.zeros(W * H // 2).tobytes()).cast("d")),
     "ValueError: depth of format 'd', not float32"),
    (lambda d: dict(d, skeletons=[{"name": "x", "body": [(1, 2)] * 18}]),
     "ValueError: skeleton 0 'x' body keypoint 0 is not (x, y, distance, visible)"),
    (lambda d: dict(d, skeletons=[{"name": "x", "body": [None] * 17}]),
     "ValueError: skeleton 0 'x' body has 17 keypoints, not 18"),
], ids=["not_a_dict", "size", "depth_length", "depth_format", "keypoint", "keypoint_count"])
def test_bad_scene_data_is_logged_and_the_render_still_writes_its_images(api, tmp_path, capsys,
                                                                          change, error):
    render(change(scene()))
    assert "receive_scene_data: " + error in capsys.readouterr().err
    assert manifest(tmp_path)["files"][:4] == ["beauty.png", "normals.png", "depth.png",
                                               "openpose.png"]
    assert not (tmp_path / "out" / "openpose_standard.png").exists()


def test_scene_data_without_a_render_is_logged(api, capsys):
    mtoa_callbacks.receive_scene_data(scene())
    assert "receive_scene_data: RuntimeError: no render set up" in capsys.readouterr().err


def test_a_shot_numbers_the_standard_images_and_warns_once(tmp_path, monkeypatch):
    api = type("ShotWarnApi", (ShotApi, WarnApi), {})()
    api.values.update(controlNetModelId="vostrel/sd-controlnet-depth", multipleConditioning=False,
                      inputPass=6)
    monkeypatch.setenv("CONTROLNET_OUTPUT_DIR", str(tmp_path / "out"))
    monkeypatch.setenv("CONTROLNET_FRAMES", "1-2")
    monkeypatch.setattr(renderer, "RENDERER_API", api)
    monkeypatch.setattr(frames, "_render", None)
    monkeypatch.setattr(kinds, "_warned", set())
    for number in (1, 2):
        api.options["frame"] = float(number)
        render(scene())
    out = tmp_path / "out"
    m = json.loads((out / "manifest.json").read_text())
    assert m["images"]["openpose_standard"] == {
        "frame": "openpose_standard/openpose_standard.%04d.png"}
    assert m["images"]["openpose_keypoints"] == {
        "frame": "openpose_keypoints/openpose_keypoints.%04d.json"}
    files = m["frames"][1]["files"]
    assert files[files.index("openpose/openpose.0002.png") + 1:][:3] == [
        "openpose_standard/openpose_standard.0002.png",
        "depth_normalized/depth_normalized.0002.png",
        "openpose_keypoints/openpose_keypoints.0002.json"]
    # The frame's record lists them, and the assembly checks them: one gone fails the frame.
    record = json.loads((out / "frames" / "0002.json").read_text())
    assert files == list(record["files"])
    assert (out / "openpose_standard.webp").exists() and (out / "depth_normalized.webp").exists()
    assert json.loads((out / "openpose_keypoints" / "openpose_keypoints.0001.json").read_text())[
        "canvas_width"] == W
    assert m["job"]["conditioning"][0]["image"] == "openpose_standard/openpose_standard.%04d.png"
    assert m["job"]["conditioning"][0]["replaces"] == "openpose/openpose.%04d.png"
    assert len(job_warnings(api)) == 1, "once per shot, not per frame"
    (out / "openpose_keypoints" / "openpose_keypoints.0002.json").unlink()
    assembled = shot_module.assemble(str(out))
    assert assembled.shot.failed == [2] and assembled.shot.problems[2] == [
        "openpose_keypoints/openpose_keypoints.0002.json is missing"]
    assert assembled.previews == [name + ".webp" for name in (
        "beauty", "normals", "depth", "openpose", "openpose_standard", "depth_normalized")]


def normals_fixture():
    """Camera-space unit normals: a face toward the camera, one turned left, one up, one
    right and down, and no surface (zero) in the top rows."""
    normals = np.zeros((H, W, 3), dtype=np.float32)
    s = 0.5 ** 0.5
    normals[8:, :24] = (0, 0, 1)
    normals[8:, 24:48] = (-1, 0, 0)
    normals[8:, 48:72] = (0, 1, 0)
    normals[8:, 72:] = (s, -0.5, 0.5)
    return normals


def test_normals_standard_is_the_camera_space_map_and_the_job_pairs_it_with_normal_models(
        api, tmp_path, monkeypatch):
    monkeypatch.setattr(api, "values", dict(
        api.values, controlNetModelId="lllyasviel/control_v11p_sd15_normalbae", inputPass=1,
        multipleConditioning=False))
    normals = normals_fixture()
    render(dict(scene(), normals=memoryview(normals.tobytes()).cast("f", (H, W, 3))))
    image = read(tmp_path, "normals_standard.png")
    # ScanNet's axes, ((n + 1) / 2) * 255 truncated: blue is front, red is left, green is up.
    expected = {(0, 0): (0, 0, 0), (10, 0): (127, 127, 255), (10, 30): (255, 127, 127),
                (10, 50): (127, 255, 127), (10, 80): (int(255 * (1 - 0.5 ** 0.5) / 2), 63, 191)}
    for (y, x), colour in expected.items():
        assert tuple(image[y, x]) == colour, (y, x)
    job = manifest(tmp_path)["job"]
    assert [(c["image"], c.get("replaces")) for c in job["conditioning"]] == [
        ("normals_standard.png", "normals.png")]
    assert job["warnings"] == [] and job_warnings(api) == []
    assert "normals_standard" in manifest(tmp_path)["images"]


def test_a_normal_model_on_the_drivers_screen_space_normals_is_warned_of(api, tmp_path,
                                                                          monkeypatch):
    monkeypatch.setattr(conventions, "PREFER_STANDARD", False)
    monkeypatch.setattr(api, "values", dict(
        api.values, controlNetModelId="lllyasviel/control_v11p_sd15_normalbae", inputPass=1,
        multipleConditioning=False))
    normals = normals_fixture()
    render(dict(scene(), normals=memoryview(normals.tobytes()).cast("f", (H, W, 3))))
    job = manifest(tmp_path)["job"]
    assert [c["image"] for c in job["conditioning"]] == ["normals.png"]
    assert len(job["warnings"]) == 1 and "camera-space" in job["warnings"][0]
    assert "normals_standard.png" in job["warnings"][0]
