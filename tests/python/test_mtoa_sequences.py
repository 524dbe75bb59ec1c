"""The reference module writing a shot frame by frame: numbered files per pass, the sequence
manifest, and after the last frame the animated previews and the contact strip."""
import json

import numpy as np
import pytest
from PIL import Image

from test_mtoa_callbacks import FakeApi, mtoa_callbacks, send
from controlnet_callbacks import frames, settings, shot as shot_module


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
    monkeypatch.setattr(settings, "RENDERER_API", api)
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


SINGLE = ["beauty.png", "canny.png", "contact_sheet.png", "manifest.json"]


# CONTROLNET_FRAMES (None: unset), the options' frame -> numbered files, whether it is logged.
FRAME_RULE = [
    (None, 0.0, False, False),     # the options' default frame: a single render
    (None, 3.0, True, False),      # the frame is set: a frame of a shot, no variable needed
    ("", 3.0, True, False),
    ("none", 3.0, False, False),   # said to be a single render
    ("9-1", 3.0, False, True),     # no range: logged, a single render
    ("frames", 3.0, False, True),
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
    assert ("is not a frame range A-B" in capsys.readouterr().err) == logged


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
