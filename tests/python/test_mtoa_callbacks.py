"""The reference callback module, driven as the driver drives it, with a fake renderer API."""
import ctypes
import json
import pathlib
import sys

import numpy as np
import pytest
from PIL import Image

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))
import mtoa_callbacks  # noqa: E402


class FakeApi:
    """The renderer's Python API over one node named "driver"."""

    def __init__(self, values=None, fail=False):
        self.values = values or {}
        self.fail = fail

    def AiNodeLookUpByName(self, universe, name):
        if self.fail:
            raise RuntimeError("renderer API broke")
        return "node" if name == "driver" else None

    def _get(self, node, name, default):
        assert node == "node"
        return self.values.get(name, default)

    def AiNodeGetBool(self, node, name):
        return self._get(node, name, False)

    def AiNodeGetStr(self, node, name):
        return self._get(node, name, "")

    def AiNodeGetInt(self, node, name):
        return self._get(node, name, 0)

    def AiNodeGetFlt(self, node, name):
        return self._get(node, name, 0.0)

    def AiNodeGetRGB(self, node, name):
        r, g, b = self._get(node, name, (0.0, 0.0, 0.0))
        return type("AtRGB", (), {"r": r, "g": g, "b": b})()


@pytest.fixture
def module(tmp_path, monkeypatch):
    monkeypatch.setenv("CONTROLNET_OUTPUT_DIR", str(tmp_path / "out"))
    monkeypatch.setattr(mtoa_callbacks, "RENDERER_API", FakeApi({
        "prompt": "a cat", "inferenceSteps": 30, "guidance": np.float32(7.5).item(),
        "jointOpacity": np.float32(0.6).item(), "useLora": True, "inputPass": 3,
        "bgColor": (np.float32(0.1).item(), 0.5, 1.0), "alphaMode": 9}))
    monkeypatch.setattr(mtoa_callbacks, "_render", None)
    monkeypatch.setattr(mtoa_callbacks, "_orphans", 0)
    return mtoa_callbacks


class Buffer:
    """A bucket's bytes at a fixed address, as the driver hands them over."""

    def __init__(self, array):
        self.array = np.ascontiguousarray(array, dtype=np.uint8)
        self.memory = ctypes.create_string_buffer(self.array.tobytes(), self.array.nbytes)
        self.address = ctypes.addressof(self.memory)


def send(m, frame, x, y, w, h, kind, serial=0):
    channels = frame.shape[2]
    buffer = Buffer(frame[y:y + h, x:x + w])
    m.receive_bucket(serial, x, y, w, h, channels, kind, buffer.address)
    buffer.memory[:] = b"\xff" * len(buffer.memory)  # the driver reuses the buffer at once


def read(tmp_path, name):
    return np.asarray(Image.open(tmp_path / "out" / name))


def manifest(tmp_path):
    return json.loads((tmp_path / "out" / "manifest.json").read_text())


def test_buckets_assemble_into_full_frames_per_pass(module, tmp_path):
    rng = np.random.default_rng(1)
    frames = {kind: rng.integers(0, 256, (7, 9, 3), dtype=np.uint8) for kind in (1, 2, 3)}
    module.render_setup("driver", "persp", 9, 7, 3, False, 6, 0, 0, 8, 6)
    serial = 0
    for y in range(0, 7, 4):
        for x in range(0, 9, 4):
            w, h = min(4, 9 - x), min(4, 7 - y)
            for kind in (1, 3, 2):
                send(module, frames[kind], x, y, w, h, kind, serial)
            serial += 1
    module.render_finished()

    for kind, name in ((1, "beauty.png"), (2, "normals.png"), (3, "depth.png")):
        np.testing.assert_array_equal(read(tmp_path, name), frames[kind])
    m = manifest(tmp_path)
    assert m["buckets_received"] == {"beauty": 6, "normals": 6, "depth": 6}
    assert m["files"] == ["beauty.png", "normals.png", "depth.png", "contact_sheet.png"]
    assert m["contact_sheet"] == ["beauty", "normals", "depth"]
    assert m["pixels_clipped"] == 0
    assert m["calls_refused"] == 0


def test_region_buckets_land_at_image_coordinates_and_outside_pixels_are_dropped(module, tmp_path):
    module.render_setup("driver", "persp", 5, 4, 3, True, 2, 2, 1, 6, 3)
    big = np.arange(8 * 6 * 3, dtype=np.uint8).reshape(6, 8, 3)  # image-coordinate source
    send(module, big, 2, 1, 3, 2, 1)   # fully inside
    send(module, big, 4, 2, 3, 2, 1)   # hangs over the right and bottom edges
    bucket = np.full((2, 2, 3), 77, dtype=np.uint8)
    buffer = Buffer(bucket)
    module.receive_bucket(0, -1, -1, 2, 2, 3, 1, buffer.address)  # over the top-left corner
    module.render_finished()

    expected = np.zeros((4, 5, 3), dtype=np.uint8)
    expected[1:3, 2:5] = big[1:3, 2:5]
    expected[2:4, 4:5] = big[2:4, 4:5]
    expected[0, 0] = 77
    np.testing.assert_array_equal(read(tmp_path, "beauty.png"), expected)
    m = manifest(tmp_path)
    assert m["pixels_clipped"] == (6 - 2) + (4 - 1)
    assert m["region"] == {"is_region": True, "min_x": 2, "min_y": 1, "max_x": 6, "max_y": 3}


def test_whole_frame_control_images_with_alpha_are_rgba_pngs(module, tmp_path):
    rng = np.random.default_rng(2)
    canny = rng.integers(0, 256, (3, 4, 4), dtype=np.uint8)
    pose = rng.integers(0, 256, (3, 4, 4), dtype=np.uint8)
    module.render_setup("driver", "", 4, 3, 4, False, 1, 0, 0, 3, 2)
    send(module, canny, 0, 0, 4, 3, 4)
    send(module, pose, 0, 0, 4, 3, 7)
    module.render_finished()

    for name, frame in (("canny.png", canny), ("openpose.png", pose)):
        with Image.open(tmp_path / "out" / name) as image:
            assert image.mode == "RGBA"
        np.testing.assert_array_equal(read(tmp_path, name), frame)
    assert manifest(tmp_path)["buckets_received"] == {"canny": 1, "openpose": 1}


def test_manifest_describes_the_render_and_the_node_settings(module, tmp_path):
    module.render_setup("driver", "persp", 4, 2, 3, False, 3, 0, 0, 3, 1)
    module.render_finished()
    m = manifest(tmp_path)
    assert m["node"] == "driver"
    assert m["camera"] == "persp"
    assert m["resolution"] == [4, 2]
    assert m["channels"] == 3
    assert m["bucket_count"] == 3
    assert m["buckets_received"] == {}
    assert m["files"] == []
    assert m["settings_error"] is None
    s = m["settings"]
    assert [name for name in s] == [name for name, _ in mtoa_callbacks.SETTINGS]
    assert len(s) == 57
    assert (s["prompt"], s["inferenceSteps"], s["useLora"]) == ("a cat", 30, True)
    # Single-precision values as written, enumerations as their text when known.
    assert (s["guidance"], s["jointOpacity"], s["bgColor"]) == (7.5, 0.6, [0.1, 0.5, 1.0])
    assert (s["inputPass"], s["upscaler"], s["alphaMode"]) == ("canny", "none", 9)


def test_contact_sheet_takes_in_passes_an_earlier_render_left(module, tmp_path):
    frame = np.full((8, 8, 3), 200, dtype=np.uint8)
    module.render_setup("driver", "persp", 8, 8, 3, False, 1, 0, 0, 7, 7)
    send(module, frame, 0, 0, 8, 8, 6)  # hough
    module.render_finished()
    module.render_setup("driver", "persp", 8, 8, 3, False, 1, 0, 0, 7, 7)
    send(module, frame, 0, 0, 8, 8, 1)
    send(module, frame, 0, 0, 8, 8, 5)  # sobel
    module.render_finished()

    m = manifest(tmp_path)
    assert m["files"] == ["beauty.png", "sobel.png", "contact_sheet.png"]
    assert m["contact_sheet"] == ["beauty", "sobel", "hough (earlier render)"]
    with Image.open(tmp_path / "out" / "contact_sheet.png") as sheet:
        assert sheet.size == (3 * (8 + 6) + 6, 8 + 18 + 2 * 6)  # three tiles with labels


def test_bad_calls_are_logged_and_never_raise(module, tmp_path, capsys):
    good = Buffer(np.zeros((2, 2, 3)))
    bad_calls = [
        ("render_finished", ()),                                   # nothing set up
        ("receive_bucket", (0, 0, 0, 2, 2, 3, 1, good.address)),   # nothing set up
        ("render_setup", ("driver", "persp", 0, 4, 3, False, 1, 0, 0, 3, 3)),
        ("render_setup", ("driver", "persp", 4, 4, 5, False, 1, 0, 0, 3, 3)),
        ("render_setup", ("driver",)),                             # too few arguments
        ("render_setup", ("driver", "persp", 4, 4, 3, False, 1, 0, 0, 3, 3)),  # good
        ("receive_bucket", (0, 0, 0, 2, 2, 3, 9, good.address)),   # unknown kind
        ("receive_bucket", (0, 0, 0, 0, 2, 3, 1, good.address)),   # empty
        ("receive_bucket", (0, 0, 0, 2, 2, 3, 1, 0)),              # null address
        ("receive_bucket", (0, 0, 0, 2, 2, 3, 1, "address")),      # not an int
        ("receive_bucket", (0, 0, 0, 2, 2, 3, 1)),                 # too few arguments
        ("receive_bucket", (0, 0, 0, 1 << 20, 1 << 20, 4, 1, good.address)),  # absurd size
        ("receive_bucket", (0, 0, 0, 2, 2, 3, 1, good.address)),   # good
        ("receive_bucket", (0, 0, 0, 2, 2, 4, 1, good.address)),   # channels change
    ]
    for name, args in bad_calls:
        assert getattr(module, name)(*args) is None
    module.render_finished()
    logged = capsys.readouterr().err.strip().splitlines()
    assert len(logged) == len(bad_calls) - 2
    assert all(line.startswith("[mtoa_callbacks] ") for line in logged)
    assert "unknown pass kind 9" in logged[5]
    m = manifest(tmp_path)
    assert m["buckets_received"] == {"beauty": 1}
    assert m["calls_refused"] == 6  # all but the call with too few arguments


def test_a_failing_renderer_api_or_output_folder_costs_only_what_it_must(module, tmp_path, capsys,
                                                                         monkeypatch):
    monkeypatch.setattr(mtoa_callbacks, "RENDERER_API", FakeApi(fail=True))
    module.render_setup("driver", "persp", 2, 2, 3, False, 1, 0, 0, 1, 1)
    module.render_finished()
    m = manifest(tmp_path)
    assert m["settings"] is None
    assert m["settings_error"] == "RuntimeError: renderer API broke"

    monkeypatch.setattr(mtoa_callbacks, "RENDERER_API", FakeApi())
    module.render_setup("nobody", "persp", 2, 2, 3, False, 1, 0, 0, 1, 1)
    module.render_finished()
    assert manifest(tmp_path)["settings_error"] == "no node named 'nobody'"

    blocked = tmp_path / "a_file"
    blocked.write_text("")
    monkeypatch.setenv("CONTROLNET_OUTPUT_DIR", str(blocked))
    module.render_setup("driver", "persp", 2, 2, 3, False, 1, 0, 0, 1, 1)
    assert module.render_finished() is None
    assert "render_finished: FileExistsError" in capsys.readouterr().err
    # The next render starts clean.
    monkeypatch.setenv("CONTROLNET_OUTPUT_DIR", str(tmp_path / "out"))
    module.render_setup("driver", "persp", 2, 2, 3, False, 1, 0, 0, 1, 1)
    module.render_finished()
    assert manifest(tmp_path)["settings_error"] is None


def test_without_any_renderer_api_the_manifest_says_so(module, tmp_path, monkeypatch):
    monkeypatch.setattr(mtoa_callbacks, "RENDERER_API", None)
    # A plain interpreter: no stand-in library loaded, no arnold module.
    monkeypatch.setitem(sys.modules, "arnold", None)
    module.render_setup("driver", "persp", 2, 2, 3, False, 1, 0, 0, 1, 1)
    module.render_finished()
    m = manifest(tmp_path)
    assert m["settings"] is None
    assert m["settings_error"].startswith("no renderer Python API")
