"""Whole renders through the plug-in and the reference module: the images in the
preprocessors' conventions made from what the driver hands over in receive_scene_data, and
the demo's renders, each in a folder of its own, whose every model fits its image."""
import json
import os
import pathlib
import subprocess

import numpy as np
from PIL import Image

import preprocessor_drawing
from test_end_to_end import HUMANOID, RENDER, SOURCE, render, skeleton_points


def scene_data_images(tmp_path, name, params):
    out, manifest, scene = render(tmp_path, name, params)
    assert (out / "openpose_keypoints.json").exists(), "no keypoints after a render"
    return out, manifest, scene


def test_a_render_gives_the_keypoints_the_standard_figure_and_normalised_depth(tmp_path):
    out, manifest, scene = scene_data_images(
        tmp_path, "pose", {"inputPass": "depth", "extraInputPass": "openpose"})
    document = json.loads((out / "openpose_keypoints.json").read_text())
    width, height = scene["resolution"]
    assert (document["canvas_width"], document["canvas_height"]) == (width, height)

    # Each keypoint there lies within a pixel of the joint the name rule picks, projected here.
    figures = skeleton_points(scene)
    assert len(document["people"]) == len(figures)
    for person, projected in zip(document["people"], figures):
        body = person["pose_keypoints_2d"]
        present = 0
        for k in range(18):
            x, y, c = body[3 * k:3 * k + 3]
            if c == 0:
                assert (x, y) == (0, 0)
                continue
            assert c == 1.0 and projected[k] is not None, "keypoint %d" % k
            assert np.hypot(x - projected[k][0], y - projected[k][1]) <= 1.0, "keypoint %d" % k
            present += 1
        assert present >= 14, "the example's joints carry the recognised names"

    standard = np.asarray(Image.open(out / "openpose_standard.png"))
    np.testing.assert_array_equal(standard, preprocessor_drawing.draw_people(
        width, height, preprocessor_drawing.people_from_json(document)))

    depth = np.asarray(Image.open(out / "depth_normalized.png"))[:, :, 0]
    assert (depth[0] == 0).all(), "the sky has no surface: black"
    assert depth[-1].min() > 128, "the ground at the camera's feet is near: bright"
    assert len(np.unique(depth)) > 64

    # The ground in camera space, from the scene's camera: its up and toward-the-camera parts.
    cam = scene["camera"]
    forward = np.array(cam["look_at"], float) - np.array(cam["position"], float)
    forward /= np.linalg.norm(forward)
    right = np.cross(forward, [0, 1, 0])
    right /= np.linalg.norm(right)
    up = np.cross(right, forward)
    n = np.array([-right[1], up[1], -forward[1]])  # ScanNet's axes: red is left
    ground = np.asarray(Image.open(out / "normals_standard.png"))[-1].astype(int)
    assert np.abs(ground - ((n + 1) / 2 * 255).astype(int)).max() <= 1
    assert ground[0, 2] > 135, "the tilted camera sees the ground's normal partly toward it"

    job = manifest["job"]
    assert [(c["image"], c.get("replaces")) for c in job["conditioning"]] == [
        ("depth_normalized.png", "depth.png"), ("openpose_standard.png", "openpose.png")]
    assert {"depth", "openpose", "depth_normalized", "openpose_standard"} <= set(manifest["images"])


def sheet_tiles(sheet, count, tile=(256, 192)):
    """The tiles of a contact sheet of `count` tiles, as _ContactSheet lays them out: four to a
    row, 6 pixels apart, an 18-pixel label under each."""
    width, height = tile
    return [np.asarray(sheet.crop((left, top, left + width, top + height)), dtype=int)
            for index in range(count)
            for left, top in [(6 + index % 4 * (width + 6), 6 + index // 4 * (height + 24))]]


# Each folder of `make demo`: the passes its job sends, and what else only its render made.
DEMO = [("", ["canny", "openpose"], ("canny.png", "openpose_standard.png"),
         ["canny", "openpose"]),
        ("lines", ["hough", "sobel"], ("hough.png", "sobel.png"), ["sobel", "hough"])]
SENT = ["openpose_standard", "depth_normalized", "normals_standard"]


def test_the_demo_writes_one_render_per_folder_each_sheet_showing_what_its_job_sends(tmp_path):
    build = pathlib.Path(RENDER).resolve().parent
    out = tmp_path / "demo"
    (out / "walk").mkdir(parents=True)  # another demo's folder beside it
    (out / "walk" / "manifest.json").write_text("{}")
    (out / "generated.png").write_bytes(b"an earlier demo's file")
    result = subprocess.run([str(SOURCE / "scripts" / "demo.sh"), str(build), str(out)],
                            cwd=SOURCE, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    assert "[mtoa_callbacks] job:" not in result.stdout + result.stderr
    assert (out / "walk" / "manifest.json").read_text() == "{}"
    assert not (out / "generated.png").exists()
    for folder, passes, images, control in DEMO:
        where = out / folder
        manifest = json.loads((where / "manifest.json").read_text())
        job = manifest["job"]
        assert manifest["job"]["warnings"] == []
        assert [(c["pass"], c["image"]) for c in job["conditioning"]] == list(zip(passes, images))
        # Only this render's images: no other render's control image left in the folder.
        pngs = sorted(p.name for p in where.glob("*.png"))
        assert pngs == sorted(["beauty.png", "normals.png", "depth.png", "contact_sheet.png"]
                              + [name + ".png" for name in control + SENT])
        labels = ["beauty", "normals", "depth"] + control + SENT
        assert manifest["contact_sheet"] == labels
        with Image.open(where / "contact_sheet.png") as sheet:
            tiles = sheet_tiles(sheet.convert("RGB"), len(labels))
        for label, tile in zip(labels, tiles):
            with Image.open(where / (label + ".png")) as image:
                small = np.asarray(image.convert("RGB").reduce(2), dtype=int)
            assert np.abs(tile - small).mean() < 1.5, label


def test_a_centimetre_scene_warns_of_its_depth_range_and_still_gets_a_normalised_depth(tmp_path):
    scene = json.loads((SOURCE / "examples" / "humanoid_cm.json").read_text())
    scene["resolution"] = [160, 120]
    scene_path = tmp_path / "cm.json"
    scene_path.write_text(json.dumps(scene))
    out = tmp_path / "cm"
    result = subprocess.run([RENDER, str(scene_path), "-o", str(out), "--quiet"],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "of the hit pixels lie outside the depth range" in result.stderr
    assert "job:" not in result.stderr  # its models fit their images
    driver = np.asarray(Image.open(out / "depth.png"))
    normalised = np.asarray(Image.open(out / "depth_normalized.png"))
    assert len(np.unique(driver)) == 1  # the driver's range misses the scene
    assert normalised.max() == 255 and len(np.unique(normalised)) > 50
