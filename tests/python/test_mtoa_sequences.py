"""The reference module writing a shot frame by frame: numbered files per pass, a record per
frame, the shot's manifest, previews and contact strip assembled from the records; files written
whole or not at all; the assemble command."""
import errno
import functools
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
from PIL import Image

from test_mtoa_callbacks import FakeApi, mtoa_callbacks, send
from controlnet_callbacks import assemble, frames, renderer, shot as shots, writer


class ShotApi(FakeApi):
    """The fake renderer API with an options node whose frame the test moves on."""

    def __init__(self):
        super().__init__(prompt="walk")
        self.options = {"frame": 1.0, "fps": 12.0}

    def AiNodeLookUpByName(self, universe, name, parent=None):
        return "options" if name == "options" else super().AiNodeLookUpByName(universe, name)

    def AiNodeGetFlt(self, node, name):
        return self.options[name] if node == "options" else super().AiNodeGetFlt(node, name)


@pytest.fixture
def shot(tmp_path, monkeypatch):
    api = ShotApi()
    monkeypatch.setenv("CONTROLNET_OUTPUT_DIR", str(tmp_path / "out"))
    monkeypatch.setattr(renderer, "RENDERER_API", api)
    monkeypatch.setattr(frames, "_render", None)
    monkeypatch.delenv("CONTROLNET_CHUNK", raising=False)
    return api


def render_frame(api, frame, images):
    """One render of the shot as the driver hands it over: beauty by buckets, then the
    whole-frame control images."""
    api.options["frame"] = float(frame)
    m = mtoa_callbacks
    h, w, c = images[1].shape
    m.render_setup("driver", "persp", w, h, c, False, 2, 0, 0, w - 1, h - 1)
    send(m, images[1], 0, 0, w, h // 2, 1, 0)
    send(m, images[1], 0, h // 2, w, h - h // 2, 1, 1)
    for kind in sorted(images):
        if kind > 3:
            send(m, images[kind], 0, 0, w, h, kind)
    m.render_finished()


def frames_of(seed, count):
    """Random beauty frames; flat control images of another grey each frame, which the lossy
    previews keep within a few levels."""
    rng = np.random.default_rng(seed)
    return [{1: rng.integers(0, 256, (6, 8, 3), dtype=np.uint8),
             4: np.full((6, 8, 3), 60 + 50 * k, dtype=np.uint8)} for k in range(count)]


def test_a_shot_writes_numbered_files_a_manifest_and_at_its_end_previews(shot, tmp_path,
                                                                         monkeypatch):
    monkeypatch.setenv("CONTROLNET_FRAMES", "7-9")
    out = tmp_path / "out"
    frames = frames_of(3, 3)
    for number, images in zip((7, 8), frames):
        render_frame(shot, number, images)
    manifest = json.loads((out / "manifest.json").read_text())
    assert [f["frame"] for f in manifest["frames"]] == [7, 8]
    assert manifest["sequence"] == {"first": 7, "last": 9, "fps": 12.0, "padding": 4,
                                    "complete": False}
    assert manifest["previews"] == [] and manifest["contact_strip"] is None
    assert not (out / "canny.webp").exists(), "previews wait for the last frame"

    render_frame(shot, 9, frames[2])
    manifest = json.loads((out / "manifest.json").read_text())
    assert manifest["sequence"]["complete"]
    assert manifest["images"] == {"beauty": {"frame": "beauty/beauty.%04d.png"},
                                  "canny": {"frame": "canny/canny.%04d.png"}}
    # The job takes the Canny sequence; the extra pass (OpenPose) made no images.
    assert [(c["pass"], c["image"]) for c in manifest["job"]["conditioning"]] == [
        ("canny", "canny/canny.%04d.png"), ("openpose", None)]
    assert manifest["frames"][2]["files"] == ["beauty/beauty.0009.png", "canny/canny.0009.png"]
    assert manifest["frames"][2]["buckets_received"] == {"beauty": 2, "canny": 1}
    assert manifest["settings"]["prompt"] == "walk"
    for number, images in zip((7, 8, 9), frames):
        for kind, name in ((1, "beauty"), (4, "canny")):
            path = out / name / ("%s.%04d.png" % (name, number))
            np.testing.assert_array_equal(np.asarray(Image.open(path)), images[kind])
    assert not (out / "beauty.png").exists() and not (out / "contact_sheet.png").exists()

    assert manifest["previews"] == ["beauty.webp", "canny.webp"]
    with Image.open(out / "canny.webp") as preview:
        assert (preview.n_frames, preview.size) == (3, (8, 6))
        preview.seek(1)
        preview.load()
        assert preview.info["duration"] == round(1000 / 12)
        assert np.abs(np.asarray(preview.convert("RGB"), int) - frames[1][4]).max() <= 4
    assert manifest["contact_strip"] == "contact_strip.png"
    with Image.open(out / "contact_strip.png") as strip:
        assert strip.size == (3 * (8 + 6) + 6, 2 * (6 + 18 + 6) + 6)  # 3 frames, 2 passes


def test_previews_are_made_of_each_frames_copy_at_their_size_when_its_record_holds_it(
        shot, tmp_path, monkeypatch):
    monkeypatch.setenv("CONTROLNET_FRAMES", "1-2")
    out = tmp_path / "out"
    wide = [{1: np.full((5, 660, 3), 40 + 100 * k, np.uint8),
             4: np.full((5, 660, 3), 200 - 100 * k, np.uint8)} for k in range(2)]
    render_frame(shot, 1, wide[0])
    record = json.loads((out / "frames" / "0001.json").read_text())
    copies = {".previews/beauty.0001.png", ".previews/canny.0001.png"}
    assert set(record["preview_copies"]) == copies
    for copy in copies:
        with Image.open(out / copy) as image:
            assert image.size == (320, 2)  # 660 x 5 at the previews' width
    # A copy no longer as its record says (another render replaced it): the frame is read.
    Image.new("RGB", (320, 3)).save(out / ".previews/canny.0001.png")
    opened = []
    real_open = Image.open
    monkeypatch.setattr(Image, "open",
                        lambda path, *args: opened.append(str(path)) or real_open(path, *args))
    render_frame(shot, 2, wide[1])
    read = {os.path.relpath(path, out) for path in opened if path.endswith(".png")}
    assert read >= {".previews/beauty.0001.png", ".previews/beauty.0002.png",
                    ".previews/canny.0002.png", "canny/canny.0001.png"}
    assert ".previews/canny.0001.png" not in read and "beauty/beauty.0001.png" not in read
    with Image.open(out / "canny.webp") as preview:
        assert (preview.n_frames, preview.size) == (2, (320, 2))
        assert np.abs(np.asarray(preview.convert("RGB"), int) - 200).max() <= 4


def test_a_retried_frame_replaces_only_that_frame_and_the_number_is_the_nearest_whole_frame(
        shot, tmp_path, monkeypatch):
    monkeypatch.setenv("CONTROLNET_FRAMES", "1-2")
    out = tmp_path / "out"
    first, second = frames_of(5, 2)
    render_frame(shot, 1, first)
    render_frame(shot, 2, second)
    kept = (out / "canny" / "canny.0002.png").read_bytes()
    render_frame(shot, 1, second)  # frame 1 again: a retry adds, the shot stays
    manifest = json.loads((out / "manifest.json").read_text())
    assert [f["frame"] for f in manifest["frames"]] == [1, 2]
    assert manifest["sequence"]["complete"] and manifest["missing"] == manifest["failed"] == []
    np.testing.assert_array_equal(np.asarray(Image.open(out / "canny" / "canny.0001.png")),
                                  second[4])
    assert (out / "canny" / "canny.0002.png").read_bytes() == kept

    monkeypatch.setenv("CONTROLNET_FRAMES", "12-12")
    monkeypatch.setenv("CONTROLNET_OUTPUT_DIR", str(tmp_path / "twelve"))
    render_frame(shot, 12.0000004, first)  # single precision: the nearest whole frame
    assert (tmp_path / "twelve" / "canny" / "canny.0012.png").is_file()
    assert json.loads((tmp_path / "twelve" / "manifest.json").read_text())["previews"] == [
        "beauty.webp", "canny.webp"]
    render_frame(shot, 11.9999995, second)  # below it: frame 12 too, never frame 11
    assert sorted(p.name for p in (tmp_path / "twelve" / "canny").iterdir()) == ["canny.0012.png"]
    np.testing.assert_array_equal(
        np.asarray(Image.open(tmp_path / "twelve" / "canny" / "canny.0012.png")), second[4])


SINGLE = ["beauty.png", "canny.png", "contact_sheet.png", "manifest.json"]


# CONTROLNET_FRAMES (None: unset), the options' frame -> numbered files, what is logged.
FRAME_RULE = [
    (None, 0.0, False, None),      # the options' default frame: a single render
    (None, 3.0, True, None),       # the frame is set: a frame of a shot, no variable needed
    ("", 3.0, True, None),
    ("none", 3.0, False, None),    # said to be a single render
    ("9-1", 3.0, False, "its first frame is after its last"),  # logged, a single render
    ("frames", 3.0, False, "it is not a frame range A-B"),
    ("1-100001", 3.0, False, "it has 100001 frames, more than 100000"),
    ("0-2000000", 3.0, False, "it has 2000001 frames, more than 100000"),
]


@pytest.mark.parametrize("value,frame,numbered,logged", FRAME_RULE)
def test_a_render_is_a_frame_of_a_shot_when_the_variable_or_the_options_frame_says_so(
        shot, tmp_path, monkeypatch, capsys, value, frame, numbered, logged):
    if value is None:
        monkeypatch.delenv("CONTROLNET_FRAMES", raising=False)
    else:
        monkeypatch.setenv("CONTROLNET_FRAMES", value)
    render_frame(shot, frame, frames_of(7, 1)[0])
    out = tmp_path / "out"
    names = sorted(p.name for p in out.iterdir() if not p.name.startswith("."))
    if numbered:
        assert names == ["beauty", "canny", "frames", "manifest.json"]
        manifest = json.loads((out / "manifest.json").read_text())
        assert (out / "canny" / "canny.0003.png").is_file()
        # No range known: the previews wait for the assemble command.
        assert manifest["sequence"]["first"] == manifest["sequence"]["last"] == 3
        assert manifest["previews"] == []
    else:
        assert names == SINGLE
    said = [w for w in shot.warnings if "CONTROLNET_FRAMES" in w]
    assert said == ([] if logged is None else [
        "[mtoa_callbacks] render_finished: CONTROLNET_FRAMES=%r: %s; writing a single render"
        % (value, logged)])


def test_a_shot_without_an_options_node_ends_with_errors_and_writes_nothing(shot, tmp_path,
                                                                           monkeypatch):
    monkeypatch.setenv("CONTROLNET_FRAMES", "1-2")
    shot.AiNodeLookUpByName = lambda universe, name, parent=None: (
        None if name == "options" else "node")
    with pytest.raises(mtoa_callbacks.OutputError):
        render_frame(shot, 1, frames_of(9, 1)[0])
    assert shot.errors == ["[mtoa_callbacks] render_finished: cannot name the frame's files: "
                           "no options node to read the frame from"]
    assert not (tmp_path / "out").exists()


def test_a_crop_shot_writes_each_frame_cut_to_its_data_window_too(shot, tmp_path, monkeypatch):
    monkeypatch.setenv("CONTROLNET_FRAMES", "3-3")
    shot.options["frame"] = 3.0
    frame = np.random.default_rng(11).integers(0, 256, (6, 8, 3), dtype=np.uint8)
    m = mtoa_callbacks
    m.render_setup("driver", "persp", 8, 6, 3, True, 1, 2, 1, 5, 3)
    send(m, frame, 2, 1, 4, 3, 1)
    m.render_finished()
    out = tmp_path / "out"
    np.testing.assert_array_equal(np.asarray(Image.open(out / "beauty" / "beauty_crop.0003.png")),
                                  frame[1:4, 2:6])
    manifest = json.loads((out / "manifest.json").read_text())
    assert manifest["images"]["beauty"] == {"frame": "beauty/beauty.%04d.png",
                                            "data_window": "beauty/beauty_crop.%04d.png"}
    assert manifest["frames"][0]["files"] == ["beauty/beauty.0003.png", "beauty/beauty_crop.0003.png"]


def test_a_frame_whose_files_cannot_be_written_ends_with_errors(shot, tmp_path, monkeypatch):
    monkeypatch.setenv("CONTROLNET_FRAMES", "1-1")
    blocked = tmp_path / "a_file"
    blocked.write_text("")
    monkeypatch.setenv("CONTROLNET_OUTPUT_DIR", str(blocked))
    with pytest.raises(mtoa_callbacks.OutputError):
        render_frame(shot, 1, frames_of(13, 1)[0])
    assert len(shot.errors) == 1
    assert "beauty/beauty.0001.png, canny/canny.0001.png" in shot.errors[0]
    assert "cannot make the folder" in shot.errors[0]


# ---- a shot split over processes, from its records ---------------------------------------------

def shot_files(out):
    """Every file under a final name, by its path, and the manifest without its timings."""
    files = {str(p.relative_to(out)): p.read_bytes() for p in sorted(out.rglob("*"))
             if p.is_file() and not p.name.startswith(".") and p.suffix != ".json"}
    manifest = json.loads((out / "manifest.json").read_text())
    for frame in manifest["frames"]:
        frame.pop("seconds")
    return files, manifest


# The order in which renders of a 6-frame shot reach the folder (each its own chunk end).
ORDERS = {"in order": [1, 2, 3, 4, 5, 6], "reversed": [6, 5, 4, 3, 2, 1],
          "two chunks interleaved": [4, 1, 5, 2, 6, 3], "with retries": [1, 2, 3, 3, 6, 5, 4, 1]}


def test_any_split_order_or_retry_of_the_frames_assembles_the_same_shot(shot, tmp_path,
                                                                        monkeypatch):
    monkeypatch.setenv("CONTROLNET_FRAMES", "1-6")
    images = frames_of(17, 6)
    results = {}
    for case, order in ORDERS.items():
        out = tmp_path / case
        monkeypatch.setenv("CONTROLNET_OUTPUT_DIR", str(out))
        for number in order:
            monkeypatch.setenv("CONTROLNET_CHUNK", "%d-%d" % (number, number))
            render_frame(shot, number, images[number - 1])
        results[case] = shot_files(out)
        assert assemble(str(out)).shot.whole
        assert shot_files(out) == results[case], "assembling again changes nothing"
    expected = results.pop("in order")
    assert expected[1]["sequence"]["complete"]
    assert "canny.webp" in expected[0] and "contact_strip.png" in expected[0]
    for case, result in results.items():
        assert result == expected, case


def damage(out):
    """Each a change to a whole 3-frame shot that leaves frame 2 incomplete, and what the
    manifest then says of it."""
    record = out / "frames" / "0002.json"

    def edit(change):
        data = json.loads(record.read_text())
        change(data)
        record.write_text(json.dumps(data))

    return {
        "file gone": (lambda: (out / "canny" / "canny.0002.png").unlink(),
                      "canny/canny.0002.png is missing"),
        "file cut": (lambda: os.truncate(out / "beauty" / "beauty.0002.png", 10),
                     "beauty/beauty.0002.png has 10 bytes, its record says"),
        "write failed": (lambda: edit(lambda r: r.update(errors=["cannot write x: disk full"],
                                                         complete=False)),
                         "cannot write x: disk full"),
        "pass missing": (lambda: edit(lambda r: r["passes"].remove("canny")),
                         "it has no canny image"),
        "other size": (lambda: edit(lambda r: r["render"].update(resolution=[16, 12])),
                       "it was rendered at [16, 12] x 3 channels"),
        "record cut": (lambda: record.write_text('{"frame": 2,'), "its record frames/0002.json "
                       "cannot be read"),
    }


@pytest.mark.parametrize("case", list(damage(pathlib.Path())))
def test_a_frame_is_complete_only_when_its_record_and_its_files_say_so(shot, tmp_path,
                                                                       monkeypatch, case):
    monkeypatch.setenv("CONTROLNET_FRAMES", "1-3")
    out = tmp_path / "out"
    for number, images in zip((1, 2, 3), frames_of(19, 3)):
        render_frame(shot, number, images)
    change, why = damage(out)[case]
    change()
    result = assemble(str(out))
    assert (result.shot.whole, result.shot.failed, result.shot.missing) == (False, [2], [])
    manifest = json.loads((out / "manifest.json").read_text())
    assert (manifest["sequence"]["complete"], manifest["failed"]) == (False, [2])
    entry = manifest["frames"][1]
    assert not entry["complete"] and any(e.startswith(why) for e in entry["errors"]), entry
    with Image.open(out / "canny.webp") as preview:
        assert preview.n_frames == 2, "the previews show the complete frames"
    assert result.summary() == ("shot 1-3: 2 of 3 frames complete; failed 2; previews "
                                "beauty.webp, canny.webp")


@pytest.mark.parametrize("buckets,why", [
    ([(0, 0, 8, 3)], "24 of 48 beauty pixels arrived"),  # stopped after its first bucket
    ([], "no bucket arrived"),  # stopped before any; the control images came all the same
])
def test_a_render_stopped_part_way_writes_nothing_of_its_frame(shot, tmp_path, monkeypatch,
                                                               buckets, why):
    monkeypatch.setenv("CONTROLNET_FRAMES", "1-2")
    out = tmp_path / "out"
    first, second = frames_of(23, 2)
    render_frame(shot, 1, first)
    before = {p: p.read_bytes() for p in out.rglob("*") if p.is_file()}
    m = mtoa_callbacks
    m.render_setup("driver", "persp", 8, 6, 3, False, 2, 0, 0, 7, 5)
    for x, y, w, h in buckets:
        send(m, second[1], x, y, w, h, 1)
    send(m, second[4], 0, 0, 8, 6, 4)
    m.render_finished()  # the options' frame is still 1: the frame already there
    assert shot.errors == ["[mtoa_callbacks] render_finished: frame 1 is abandoned, nothing of "
                           "it written: %s (the render stopped before the frame was whole)" % why]
    assert {p: p.read_bytes() for p in out.rglob("*") if p.is_file()} == before


@pytest.mark.parametrize("changed", ["scene", "camera"])
def test_frames_of_another_scene_are_refused_by_name_and_left_out_of_the_previews(
        shot, tmp_path, monkeypatch, changed):
    monkeypatch.setenv("CONTROLNET_FRAMES", "1-4")
    out = tmp_path / "out"
    scenes = [tmp_path / "walk.json", tmp_path / "run.json"]
    scenes[0].write_text('{"camera": "walk"}')
    scenes[1].write_text('{"camera": "run"}')
    monkeypatch.setenv("CONTROLNET_SCENE", str(scenes[0]))
    images = frames_of(37, 4)
    for number in (1, 2):
        render_frame(shot, number, images[number - 1])
    if changed == "scene":
        monkeypatch.setenv("CONTROLNET_SCENE", str(scenes[1]))
    for number in (3, 4):
        shot.options["frame"] = float(number)
        m = mtoa_callbacks
        m.render_setup("driver", "persp" if changed == "scene" else "side", 8, 6, 3, False, 2,
                       0, 0, 7, 5)
        send(m, images[number - 1][1], 0, 0, 8, 6, 1)
        send(m, images[number - 1][4], 0, 0, 8, 6, 4)
        m.render_finished()
    result = assemble(str(out))
    assert (result.shot.whole, result.shot.failed) == (False, [3, 4])
    assert result.summary().startswith("shot 1-4: 2 of 4 frames complete; failed 3-4 (3-4 of "
                                       "another scene than frame 1)")
    errors = json.loads((out / "manifest.json").read_text())["frames"][2]["errors"]
    assert errors == ["it was rendered from another scene than frame 1 (scene %s, camera %s; "
                      "frame 1: scene %s, camera persp)" % (
                          frames_records(out)[3]["scene"], "persp" if changed == "scene"
                          else "side", frames_records(out)[1]["scene"])]
    assert frames_records(out)[1]["scene"].startswith("sha256:")
    with Image.open(out / "canny.webp") as preview:
        assert preview.n_frames == 2


def test_an_assembly_that_read_the_records_before_the_last_frame_landed_never_writes_last(
        shot, tmp_path, monkeypatch):
    """The folder's lock orders the assemblies: one that read the records before the last
    frame's record landed finishes before that frame's own assembly reads them."""
    monkeypatch.setenv("CONTROLNET_FRAMES", "1-2")
    out = tmp_path / "out"
    first, second = frames_of(59, 2)
    render_frame(shot, 1, first)
    read, last_done = threading.Event(), threading.Event()
    real = shots.read_shot

    def slow_read(*args):
        found = real(*args)
        if threading.current_thread().name == "stale":
            read.set()
            last_done.wait(2)  # the last frame's assembly ends meanwhile, unless it waits
        return found

    monkeypatch.setattr(shots, "read_shot", slow_read)
    stale = threading.Thread(target=assemble, args=(str(out),), name="stale")
    stale.start()
    assert read.wait(20)
    render_frame(shot, 2, second)
    last_done.set()
    stale.join(20)
    manifest = json.loads((out / "manifest.json").read_text())
    assert [f["frame"] for f in manifest["frames"]] == [1, 2]
    assert manifest["sequence"]["complete"]


def frames_records(out):
    return {int(p.stem): json.loads(p.read_text()) for p in (out / "frames").iterdir()}


def two_frames_rendered(shot, tmp_path, monkeypatch, seed):
    """Frames 1 and 2 of a two-frame shot rendered into tmp_path/out; the folder."""
    monkeypatch.setenv("CONTROLNET_FRAMES", "1-2")
    for number, images in zip((1, 2), frames_of(seed, 2)):
        render_frame(shot, number, images)
    return tmp_path / "out"


def test_shot_ranges_and_records_are_bounded_as_the_renderer_bounds_them(shot, tmp_path,
                                                                         monkeypatch):
    out = two_frames_rendered(shot, tmp_path, monkeypatch, 41)
    with pytest.raises(OSError, match=r"frames 1-99999999999 are no shot's range: it has "
                                      r"99999999999 frames, more than 100000"):
        assemble(str(out), (1, 99999999999))
    record = out / "frames" / "0002.json"
    edited = dict(json.loads(record.read_text()), shot=[1, 10 ** 12])
    record.write_text(json.dumps(edited))
    result = assemble(str(out))  # the edited range is that frame's fault, not the shot's
    assert (result.shot.range, result.shot.failed) == ((1, 2), [2])
    assert "its record's shot 1-1000000000000 is no shot's range: it has 1000000000000 " \
        "frames, more than 100000" in result.shot.problems[2]
    far = out / "frames" / "200001.json"
    far.write_text(json.dumps(dict(edited, frame=200001, shot=[1, 2])))
    before = (out / "manifest.json").read_bytes()
    with pytest.raises(OSError, match="its records and range span frames 1-200001, more than "
                                      "100000"):
        assemble(str(out))
    assert (out / "manifest.json").read_bytes() == before


def test_a_manifest_is_no_longer_complete_once_its_records_are_gone(shot, tmp_path,
                                                                    monkeypatch):
    out = two_frames_rendered(shot, tmp_path, monkeypatch, 43)
    assert json.loads((out / "manifest.json").read_text())["sequence"]["complete"]
    shutil.rmtree(out / "frames")
    with pytest.raises(OSError, match="no readable frame record in %s; %s no longer says the "
                                      "shot is complete" % (out / "frames", out / "manifest.json")):
        assemble(str(out))
    manifest = json.loads((out / "manifest.json").read_text())
    assert manifest["sequence"]["complete"] is False and manifest["frames"] == []


def test_the_lock_is_never_taken_through_a_symbolic_link(shot, tmp_path, monkeypatch):
    monkeypatch.setenv("CONTROLNET_FRAMES", "1-1")
    out = tmp_path / "out"
    render_frame(shot, 1, frames_of(47, 1)[0])
    (out / ".assemble.lock").unlink()
    (out / ".assemble.lock").symlink_to(tmp_path / "elsewhere")
    with pytest.raises(OSError, match="cannot lock %s to assemble the shot: it is a symbolic "
                                      "link; remove it" % (out / ".assemble.lock")):
        assemble(str(out))
    assert not (tmp_path / "elsewhere").exists()


@pytest.mark.parametrize("variable", [None, "-5--5"])
def test_a_frame_below_zero_is_refused_with_nothing_written(shot, tmp_path, monkeypatch,
                                                            variable):
    if variable is None:
        monkeypatch.delenv("CONTROLNET_FRAMES", raising=False)
    else:
        monkeypatch.setenv("CONTROLNET_FRAMES", variable)
    with pytest.raises(OSError, match="cannot name the frame's files: .*below 0"):
        render_frame(shot, -5, frames_of(53, 1)[0])
    out = tmp_path / "out"
    assert not out.exists() or not [p for p in out.rglob("*") if p.is_file()]
    assert shot.errors and "take frames 0 and up" in shot.errors[0]


def render_single(camera, images):
    """A single render of `images` (render_frame's, no shot) seen from `camera`."""
    m = mtoa_callbacks
    h, w, c = images[1].shape
    m.render_setup("driver", camera, w, h, c, False, 2, 0, 0, w - 1, h - 1)
    send(m, images[1], 0, 0, w, h, 1)
    send(m, images[4], 0, 0, w, h, 4)
    m.render_finished()


def folder_bytes(out):
    """Every file but the hidden temporaries a killed process may leave, which nothing reads."""
    return {str(p.relative_to(out)): p.read_bytes() for p in out.rglob("*")
            if p.is_file() and not p.name.endswith(".tmp")}


@pytest.mark.parametrize("buckets,why", [
    ([(0, 0, 8, 3)], "24 of 48 beauty pixels arrived"),
    ([], "no bucket arrived"),
])
def test_a_single_render_stopped_part_way_leaves_the_earlier_render_as_it_was(
        shot, tmp_path, monkeypatch, buckets, why):
    monkeypatch.setenv("CONTROLNET_FRAMES", "none")
    out = tmp_path / "out"
    first, second = frames_of(29, 2)
    render_single("first", first)
    before = folder_bytes(out)
    m = mtoa_callbacks
    m.render_setup("driver", "second", 8, 6, 3, False, 2, 0, 0, 7, 5)
    for x, y, w, h in buckets:
        send(m, second[1], x, y, w, h, 1)
    send(m, second[4], 0, 0, 8, 6, 4)
    m.render_finished()
    assert shot.errors == ["[mtoa_callbacks] render_finished: the render is abandoned, nothing "
                           "of it written: %s (it stopped before the frame was whole); %s keeps "
                           "what it held" % (why, out)]
    assert folder_bytes(out) == before


# The second render renames five files into the folder: the marked manifest, beauty.png,
# canny.png, contact_sheet.png and its own manifest.
@pytest.mark.parametrize("killed_at", [1, 2, 4, 5])
def test_a_single_render_killed_while_writing_leaves_no_manifest_vouching_for_a_mix(
        shot, tmp_path, monkeypatch, killed_at):
    """kill -9 after `killed_at` renames of the second render's files into the folder: the
    manifest is the first render's, whole and as it was, or says it is not complete; once a
    manifest says complete, every file it lists has the size it gives."""
    monkeypatch.setenv("CONTROLNET_FRAMES", "none")
    out = tmp_path / "out"
    first, second = frames_of(31, 2)
    render_single("first", first)
    earlier = json.loads((out / "manifest.json").read_text())
    assert earlier["complete"] and earlier["files"] == list(earlier["sizes"])
    before = folder_bytes(out)
    child = os.fork()
    if child == 0:  # the render to kill, in a copy of this process
        try:
            replaces = [0]
            real = os.replace

            def replace(*args):
                replaces[0] += 1
                if replaces[0] == killed_at:
                    os.kill(os.getpid(), signal.SIGKILL)
                return real(*args)

            os.replace = replace
            render_single("second", second)
        finally:
            os._exit(3)  # the render ended before the kill: the test fails below
    _, status = os.waitpid(child, 0)
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL
    manifest = json.loads((out / "manifest.json").read_text())
    if killed_at == 1:  # the manifest's own replacement: nothing of the second render landed
        assert folder_bytes(out) == before
        return
    assert manifest["complete"] is False and manifest["camera"] == "second"
    assert manifest["files"] == [] and "may be of this render or an earlier one" in \
        manifest["incomplete"]
    render_single("second", second)  # rendered again: whole, and the manifest says so
    manifest = json.loads((out / "manifest.json").read_text())
    assert manifest["complete"] and manifest["camera"] == "second"
    assert {name: (out / name).stat().st_size for name in manifest["files"]} == \
        manifest["sizes"]


def failing(name, error):
    def fail(*args, **kwargs):
        raise error
    return name, fail


# Where writing fails -> what the final name holds then: what it held before.
WRITE_FAILURES = [failing("write", OSError(errno.ENOSPC, "No space left on device")),
                  failing("fsync", OSError(errno.EIO, "Input/output error")),
                  failing("replace", OSError(errno.EACCES, "Permission denied")),
                  failing("write", KeyboardInterrupt())]


@pytest.mark.parametrize("where,fail", WRITE_FAILURES,
                         ids=["%s-%s" % (w, type(f.__closure__[0].cell_contents).__name__)
                              for w, f in WRITE_FAILURES])
def test_a_file_is_written_whole_or_not_at_all(tmp_path, monkeypatch, where, fail):
    (tmp_path / "canny.png").write_bytes(b"earlier")
    files = writer.Writer(str(tmp_path))
    monkeypatch.setattr(writer.os, where, fail)
    interrupted = False
    try:
        written = files.write("canny.png", lambda: b"new bytes")
    except KeyboardInterrupt:
        interrupted = True  # not the writer's to swallow
    monkeypatch.undo()
    assert (tmp_path / "canny.png").read_bytes() == b"earlier"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["canny.png"], "no temporary left"
    if not interrupted:
        assert not written and files.errors() == ["cannot write %s: %s" % (
            tmp_path / "canny.png", fail.__closure__[0].cell_contents.strerror)]
    assert interrupted == (where == "write" and files.errors() == [])


def test_files_are_encoded_as_they_come_and_kept_in_their_order(tmp_path):
    """write_all takes an iterable as it gives its files: the first is on its way before the
    next is made (as render_finished's images in the preprocessors' conventions are), and
    what was written and what failed is kept in the files' order."""
    started = threading.Event()

    def first():
        started.set()
        return b"first"

    def failing():
        raise ValueError("no bytes")

    def files():
        yield "a.bin", first
        assert started.wait(20), "the first file waited for the ones after it"
        yield "b.bin", failing
        yield "c.png", writer.Png(np.arange(20, dtype=np.uint8).reshape(5, 4))
        yield "d.bin", lambda: b"last"

    files_written = writer.Writer(str(tmp_path))
    assert files_written.write_all(files()) == [True, False, True, True]
    assert files_written.files == ["a.bin", "c.png", "d.bin"]
    assert files_written.errors() == ["cannot write %s: no bytes" % (tmp_path / "b.bin")]
    with Image.open(tmp_path / "c.png") as image:
        assert np.asarray(image).tolist() == np.arange(20).reshape(5, 4).tolist()


def test_a_file_in_pieces_reaches_the_disk_once_its_own_pieces_are_done(tmp_path):
    """Its join and write do not wait for the files after it; a failed piece fails its file."""

    class Pieced:
        def __init__(self, *parts):
            self.parts = parts

        def pieces(self):
            return [functools.partial(self.part, part) for part in self.parts]

        @staticmethod
        def part(part):
            if isinstance(part, Exception):
                raise part
            return part

        def join(self, results):
            return b"".join(results)

    def written(path):
        deadline = time.monotonic() + 20
        while not path.exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        return path.exists()

    def files():
        yield "a.bin", Pieced(b"a1", b"a2")
        assert written(tmp_path / "a.bin"), "a file waited for the ones after it"
        yield "b.bin", Pieced(b"b", ValueError("no piece"))
        yield "c.bin", Pieced(b"c")

    files_written = writer.Writer(str(tmp_path))
    assert files_written.write_all(files()) == [True, False, True]
    assert (tmp_path / "a.bin").read_bytes() == b"a1a2" and (tmp_path / "c.bin").read_bytes() == b"c"
    assert files_written.errors() == ["cannot write %s: no piece" % (tmp_path / "b.bin")]


def test_json_is_strict_and_a_number_that_is_not_finite_is_null_with_a_warning(shot):
    document = {"job": {"steps": 4, "conditioning": [{"factor": float("nan")}]},
                "range": (0.5, float("-inf"))}
    assert json.loads(writer.encode_json(document)) == {
        "job": {"steps": 4, "conditioning": [{"factor": None}]}, "range": [0.5, None]}
    assert shot.warnings == [
        "[mtoa_callbacks] job.conditioning[0].factor is nan, not a finite number: written as null",
        "[mtoa_callbacks] range[1] is -inf, not a finite number: written as null"]


def run_assemble(*args):
    return subprocess.run([sys.executable, "-m", "controlnet_callbacks", "assemble"] + list(args),
                          capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, PYTHONPATH=os.environ["CONTROLNET_PYTHON_DIR"]))


def test_the_assemble_command_says_what_it_assembled_and_fails_clearly(shot, tmp_path,
                                                                       monkeypatch):
    monkeypatch.setenv("CONTROLNET_FRAMES", "1-3")
    out = tmp_path / "out"
    images = frames_of(29, 3)
    for number in (1, 3):
        render_frame(shot, number, images[number - 1])
    (tmp_path / "empty").mkdir()
    cases = [
        ([str(out)], 1, "out: shot 1-3: 2 of 3 frames complete; missing 2; previews beauty.webp, "
                        "canny.webp"),
        ([str(out), "--shot", "1-5"], 1, "shot 1-5: 2 of 5 frames complete; missing 2, 4-5"),
        ([str(tmp_path / "none")], 2, "error: cannot assemble %s: no such folder"
                                      % (tmp_path / "none")),
        ([str(tmp_path / "empty")], 2, "error: cannot assemble %s: no readable frame record"
                                       % (tmp_path / "empty")),
        ([str(out), "--shot", "3-1"], 2, "--shot: needs A-B"),
        ([str(out), "--shot", "1-99999999999"], 2, "--shot: 1-99999999999: it has 99999999999 "
                                                    "frames, more than 100000"),
    ]
    for args, status, text in cases:
        done = run_assemble(*args)
        assert (done.returncode, text in done.stdout + done.stderr) == (status, True), (
            args, done.stdout, done.stderr)
    render_frame(shot, 2, images[1])
    done = run_assemble(str(out))
    assert done.returncode == 0 and "shot 1-3: 3 of 3 frames complete" in done.stdout
