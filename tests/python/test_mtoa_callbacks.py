"""The reference callback module, driven as the driver drives it, with a fake renderer API."""
import ctypes
import gc
import json
import pathlib
import sys
import weakref

import numpy as np
import pytest
from PIL import Image

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))
import mtoa_callbacks  # noqa: E402
from controlnet_callbacks import frames, renderer, writer  # noqa: E402

PASSES = ["current_image", "normals", "depth", "canny", "sobel", "hough", "openpose"]


class FakeApi:
    """The renderer's Python API (the arnold package's names and results) over one node named
    "driver", whose type declares PARAMS: (name, type code, value[, enumeration texts])."""

    AI_TYPE_INT, AI_TYPE_BOOLEAN, AI_TYPE_FLOAT, AI_TYPE_RGB = 0x01, 0x03, 0x04, 0x05
    AI_TYPE_STRING, AI_TYPE_ARRAY, AI_TYPE_ENUM = 0x0A, 0x0D, 0x0F

    PARAMS = [
        ("name", 0x0A, "driver"),  # the renderer's own parameter of every node
        ("enableInference", 0x03, True), ("modelId", 0x0A, "sd-1.5"),
        ("prompt", 0x0A, "a cat"), ("negativePrompt", 0x0A, ""),
        ("inferenceSteps", 0x01, 30), ("guidance", 0x04, np.float32(7.5).item()),
        ("eta", 0x04, 0.0), ("seed", 0x01, 7),
        ("useLora", 0x03, True), ("loraModelId", 0x0A, "lora-a"),
        ("loraWeight", 0x04, np.float32(0.75).item()),
        ("useExtraLora", 0x03, False), ("extraLoraModelId", 0x0A, "lora-b"),
        ("extraLoraWeight", 0x04, 0.25),
        ("useTextualInversion", 0x03, False), ("textualInversionModelId", 0x0A, ""),
        ("color_space", 0x0A, "linear"), ("inpaintingModelId", 0x0A, "sd-inpaint"),
        ("upscaler", 0x0F, 1, ["none", "latent2x", "RealESRGAN"]),
        ("upscaleInferenceSteps", 0x01, 50), ("upscaleSeed", 0x01, 3),
        ("latentUpscalerModelId", 0x0A, "latent-up"), ("ESRGanModelId", 0x0A, "esrgan"),
        ("use3DRenderAsInput", 0x03, True), ("controlNetModelId", 0x0A, "cn-canny"),
        ("controlNetFactor", 0x04, 1.0), ("inputPass", 0x0F, 3, PASSES),
        ("multipleConditioning", 0x03, True), ("extraControlNetModelId", 0x0A, "cn-pose"),
        ("extraInputPass", 0x0F, 6, PASSES), ("extraControlNetFactor", 0x04, 0.5),
        ("jointOpacity", 0x04, np.float32(0.6).item()),
        ("bgColor", 0x05, (np.float32(0.1).item(), 0.5, 1.0)),
        ("samples", 0x0D, None),  # a type the module does not read
        ("alphaMode", 0x0F, 9, ["none", "fromRGBA", "dichotomousImageSeg"]),
        ("imageSegModelId", 0x0A, "isnet"), ("generateNormals", 0x03, False),
        ("normalsModelId", 0x0A, "deepbump"), ("generateDepth", 0x03, True),
        ("depthModelId", 0x0A, "dpt"), ("enhanceFaces", 0x03, False),
        ("GPFGanModelId", 0x0A, "gfpgan"),
        ("extension", 0x0F, 0, ["png", "tga", "jpeg", "tiff", "sgi"]),
        ("saveOutputImage", 0x03, False), ("saveLatents", 0x03, False),
        ("savePasses", 0x03, True), ("saveSettings", 0x03, False),
    ]

    def __init__(self, fail=False, **values):
        self.params = {p[0]: p for p in self.PARAMS}
        self.values = {p[0]: p[2] for p in self.PARAMS}
        self.values.update(values)
        self.fail = fail
        self.errors = []
        self.warnings = []
        self.iterators = 0  # made and not destroyed

    def AiNodeLookUpByName(self, universe, name, parent=None):
        if self.fail:
            raise RuntimeError("renderer API broke")
        return "node" if name == "driver" else None

    def AiNodeGetNodeEntry(self, node):
        assert node == "node"
        return "entry"

    def AiNodeEntryGetParamIterator(self, entry):
        assert entry == "entry"
        self.iterators += 1
        return {"next": 0}

    def AiParamIteratorFinished(self, iterator):
        return iterator["next"] >= len(self.PARAMS)

    def AiParamIteratorGetNext(self, iterator):
        iterator["next"] += 1
        return self.PARAMS[iterator["next"] - 1]

    def AiParamIteratorDestroy(self, iterator):
        self.iterators -= 1

    def AiParamGetName(self, param):
        return param[0]

    def AiParamGetType(self, param):
        return param[1]

    def AiParamGetEnum(self, param):
        return param[3] if len(param) > 3 else None

    def AiEnumGetString(self, enum, index):
        return enum[index] if enum is not None and 0 <= index < len(enum) else ""

    def _get(self, node, name, *types):
        assert node == "node" and self.params[name][1] in types, name
        return self.values[name]

    def AiNodeGetBool(self, node, name):
        return self._get(node, name, self.AI_TYPE_BOOLEAN)

    def AiNodeGetStr(self, node, name):
        return self._get(node, name, self.AI_TYPE_STRING)

    def AiNodeGetInt(self, node, name):
        return self._get(node, name, self.AI_TYPE_INT, self.AI_TYPE_ENUM)

    def AiNodeGetFlt(self, node, name):
        return self._get(node, name, self.AI_TYPE_FLOAT)

    def AiNodeGetRGB(self, node, name):
        r, g, b = self._get(node, name, self.AI_TYPE_RGB)
        return type("AtRGB", (), {"r": r, "g": g, "b": b})()

    def AiMsgError(self, format, *params):
        self.errors.append(format % params)

    def AiMsgWarning(self, format, *params):
        self.warnings.append(format % params)


@pytest.fixture
def api():
    return FakeApi()


@pytest.fixture
def module(tmp_path, monkeypatch, api):
    monkeypatch.setenv("CONTROLNET_OUTPUT_DIR", str(tmp_path / "out"))
    monkeypatch.setattr(renderer, "RENDERER_API", api)
    monkeypatch.setattr(frames, "_render", None)
    monkeypatch.setattr(frames, "_orphans", 0)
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
    send(module, big, 2, 3, 2, 1, 1)  # the window's last pixels: a whole frame is written
    module.render_finished()

    expected = np.zeros((4, 5, 3), dtype=np.uint8)
    expected[1:3, 2:5] = big[1:3, 2:5]
    expected[2:4, 4:5] = big[2:4, 4:5]
    expected[3, 2:4] = big[3, 2:4]
    expected[0, 0] = 77
    np.testing.assert_array_equal(read(tmp_path, "beauty.png"), expected)
    # The crop: the data window, cut where it leaves the frame.
    np.testing.assert_array_equal(read(tmp_path, "beauty_crop.png"), expected[1:4, 2:5])
    m = manifest(tmp_path)
    assert m["pixels_clipped"] == (6 - 2) + (4 - 1)
    assert m["region"] == {"is_region": True, "min_x": 2, "min_y": 1, "max_x": 6, "max_y": 3}
    assert m["files"] == ["beauty.png", "beauty_crop.png", "contact_sheet.png"]
    assert m["images"] == {"beauty": {"frame": "beauty.png", "data_window": "beauty_crop.png"}}


def straight(frame):
    """Per pixel: each colour byte times 255 over alpha, rounded half up, at most 255; kept
    where alpha is 0."""
    out = frame.copy()
    for y, x in np.ndindex(frame.shape[:2]):
        a = int(frame[y, x, 3])
        if a:
            out[y, x, :3] = [min(255, (2 * int(c) * 255 + a) // (2 * a)) for c in frame[y, x, :3]]
    return out


# Colour, alpha -> stored colour (alpha unchanged).
STRAIGHT = [((64, 0, 255), 128, (128, 0, 255)),   # halves double; 255 saturates
            ((1, 2, 3), 3, (85, 170, 255)),       # exact thirds
            ((1, 0, 0), 2, (128, 0, 0)),          # 127.5 rounds up
            ((30, 40, 50), 0, (30, 40, 50)),      # no alpha: kept
            ((9, 8, 7), 255, (9, 8, 7))]          # opaque: kept


def test_four_channel_images_are_rgba_pngs_with_straight_alpha(module, tmp_path):
    beauty = np.array([[list(c) + [a] for c, a, _ in STRAIGHT]], dtype=np.uint8)
    rng = np.random.default_rng(2)
    canny = rng.integers(0, 256, (3, 5, 4), dtype=np.uint8)
    module.render_setup("driver", "", 5, 3, 4, False, 1, 0, 0, 4, 2)
    send(module, canny, 0, 0, 5, 3, 1)  # a control image comes after its render's buckets
    send(module, canny, 0, 0, 5, 3, 4)
    module.render_finished()
    module.render_setup("driver", "", 5, 1, 4, False, 1, 0, 0, 4, 0)
    send(module, beauty, 0, 0, 5, 1, 1)
    module.render_finished()

    with Image.open(tmp_path / "out" / "beauty.png") as image:
        assert image.mode == "RGBA"
    stored = read(tmp_path, "beauty.png")
    assert [tuple(p[:3]) for p in stored[0]] == [want for _, _, want in STRAIGHT]
    assert list(stored[0, :, 3]) == [a for _, a, _ in STRAIGHT]
    np.testing.assert_array_equal(read(tmp_path, "canny.png"), straight(canny))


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
    # Every parameter the node's type declares, in its order, but the node's name and the
    # types there is no getter for here.
    assert list(s) == [p[0] for p in FakeApi.PARAMS if p[0] not in ("name", "samples")]
    assert (s["prompt"], s["inferenceSteps"], s["useLora"]) == ("a cat", 30, True)
    # Single-precision values as written, enumerations as their text when known.
    assert (s["guidance"], s["jointOpacity"], s["bgColor"]) == (7.5, 0.6, [0.1, 0.5, 1.0])
    assert (s["inputPass"], s["upscaler"], s["alphaMode"]) == ("canny", "latent2x", 9)
    assert renderer.RENDERER_API.iterators == 0, "the iterator is destroyed"


def test_the_job_names_each_conditioning_image_beside_its_controlnet_model(module, tmp_path):
    frame = np.zeros((2, 4, 3), dtype=np.uint8)
    module.render_setup("driver", "persp", 4, 2, 3, True, 1, 1, 0, 2, 1)  # a crop render
    for kind in (1, 3, 2):
        send(module, frame, 0, 0, 4, 2, kind)
    send(module, frame, 0, 0, 4, 2, 4)  # canny
    send(module, frame, 0, 0, 4, 2, 7)  # openpose
    module.render_finished()
    job = manifest(tmp_path)["job"]
    assert job["conditioning"] == [
        {"pass": "canny", "image": "canny_crop.png", "frame_image": "canny.png",
         "model": "cn-canny", "factor": 1.0},
        {"pass": "openpose", "image": "openpose_crop.png", "frame_image": "openpose.png",
         "model": "cn-pose", "factor": 0.5}]
    assert job == dict(job, **{
        "enabled": True, "model": "sd-1.5", "inpainting_model": "sd-inpaint",
        "prompt": "a cat", "negative_prompt": "", "steps": 30, "guidance": 7.5, "eta": 0.0,
        "seed": 7, "color_space": "linear", "loras": [{"model": "lora-a", "weight": 0.75}],
        "textual_inversion": None,
        "upscale": {"upscaler": "latent2x", "model": "latent-up", "steps": 50, "seed": 3},
        "alpha": {"mode": 9, "model": None}, "normals_model": None, "depth_model": "dpt",
        "face_model": None,
        "save": {"extension": "png", "output_image": False, "latents": False, "passes": True,
                 "settings": False}})


@pytest.mark.parametrize("values,conditioning", [
    ({"use3DRenderAsInput": False}, []),
    ({"multipleConditioning": False, "inputPass": 2},
     [{"pass": "depth", "image": "depth.png", "model": "cn-canny", "factor": 1.0}]),
    ({"multipleConditioning": False, "inputPass": 0},
     [{"pass": "current_image", "image": "beauty.png", "model": "cn-canny", "factor": 1.0}]),
    ({"multipleConditioning": False, "inputPass": 5},  # chosen, but not sent: no file
     [{"pass": "hough", "image": None, "model": "cn-canny", "factor": 1.0}]),
], ids=["no_3d_render", "depth", "beauty", "not_sent"])
def test_the_job_takes_the_passes_the_node_chooses(tmp_path, monkeypatch, values, conditioning):
    monkeypatch.setenv("CONTROLNET_OUTPUT_DIR", str(tmp_path / "out"))
    monkeypatch.setattr(renderer, "RENDERER_API", FakeApi(**values))
    frame = np.zeros((2, 2, 3), dtype=np.uint8)
    mtoa_callbacks.render_setup("driver", "persp", 2, 2, 3, False, 1, 0, 0, 1, 1)
    for kind in (1, 3, 2):
        send(mtoa_callbacks, frame, 0, 0, 2, 2, kind)
    mtoa_callbacks.render_finished()
    assert manifest(tmp_path)["job"]["conditioning"] == conditioning


def test_contact_sheet_takes_in_passes_an_earlier_render_left(module, tmp_path):
    frame = np.full((8, 8, 3), 200, dtype=np.uint8)
    module.render_setup("driver", "persp", 8, 8, 3, False, 1, 0, 0, 7, 7)
    send(module, frame, 0, 0, 8, 8, 1)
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
        ("receive_bucket", (0, 0, 0, 4, 4, 3, 1, good.address)),   # good: the whole frame
        ("receive_bucket", (0, 0, 0, 2, 2, 4, 1, good.address)),   # channels change
        ("receive_bucket", (0, 0.0, 0, 2, 2, 3, 1, good.address)),  # not an int, frame made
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
    assert m["calls_refused"] == 7  # all but the call with too few arguments


@pytest.mark.parametrize("raised", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_or_an_exit_is_never_swallowed(module, monkeypatch, raised):
    module.render_setup("driver", "persp", 2, 2, 3, False, 1, 0, 0, 1, 1)

    def interrupted(*args):
        raise raised()

    monkeypatch.setattr(frames, "_bucket", interrupted)
    with pytest.raises(raised):
        send(module, np.zeros((2, 2, 3), np.uint8), 0, 0, 2, 2, 1)


def test_a_failing_renderer_api_or_missing_node_costs_only_the_settings(module, tmp_path,
                                                                        monkeypatch):
    monkeypatch.setattr(renderer, "RENDERER_API", FakeApi(fail=True))
    module.render_setup("driver", "persp", 2, 2, 3, False, 1, 0, 0, 1, 1)
    module.render_finished()
    m = manifest(tmp_path)
    assert m["settings"] is None
    assert m["settings_error"] == "RuntimeError: renderer API broke"

    monkeypatch.setattr(renderer, "RENDERER_API", FakeApi())
    module.render_setup("nobody", "persp", 2, 2, 3, False, 1, 0, 0, 1, 1)
    module.render_finished()
    assert manifest(tmp_path)["settings_error"] == "no node named 'nobody'"

    # The next render reads them again.
    module.render_setup("driver", "persp", 2, 2, 3, False, 1, 0, 0, 1, 1)
    module.render_finished()
    assert manifest(tmp_path)["settings_error"] is None


def test_files_that_cannot_be_written_raise_naming_them_after_the_rest_is_written(
        module, api, tmp_path, monkeypatch):
    frame = np.zeros((2, 2, 3), dtype=np.uint8)

    def render():
        module.render_setup("driver", "persp", 2, 2, 3, False, 1, 0, 0, 1, 1)
        send(module, frame, 0, 0, 2, 2, 1)
        send(module, frame, 0, 0, 2, 2, 3)
        with pytest.raises(mtoa_callbacks.OutputError) as raised:
            module.render_finished()
        return str(raised.value)

    # One file: a folder stands where depth.png would go.
    (tmp_path / "out" / "depth.png").mkdir(parents=True)
    message = render()
    assert message == "cannot write %s: Is a directory" % (tmp_path / "out" / "depth.png")
    assert api.errors == ["[mtoa_callbacks] render_finished: " + message]
    assert manifest(tmp_path)["files"] == ["beauty.png", "contact_sheet.png"]

    # The sheet, when none of its images can be read.
    (tmp_path / "out" / "depth.png").rmdir()
    thumbnail = frames._thumbnail
    monkeypatch.setattr(frames, "_thumbnail", lambda *args: None)
    message = render()
    assert message == ("cannot write %s: the images for it could not be read"
                       % (tmp_path / "out" / "contact_sheet.png"))
    assert api.errors[-1] == "[mtoa_callbacks] render_finished: " + message
    m = manifest(tmp_path)
    assert m["files"] == ["beauty.png", "depth.png"] and m["contact_sheet"] == []
    monkeypatch.setattr(frames, "_thumbnail", thumbnail)

    # No folder: a file stands where it would go.
    blocked = tmp_path / "a_file"
    blocked.write_text("")
    monkeypatch.setenv("CONTROLNET_OUTPUT_DIR", str(blocked))
    assert render() == ("cannot write beauty.png, depth.png, contact_sheet.png, manifest.json "
                        "in %s: cannot make the folder: File exists" % blocked)
    assert len(api.errors) == 3


def test_without_any_renderer_api_the_manifest_says_so(module, tmp_path, monkeypatch):
    monkeypatch.setattr(renderer, "RENDERER_API", None)
    # A plain interpreter: no stand-in library loaded, no arnold module.
    monkeypatch.setitem(sys.modules, "arnold", None)
    module.render_setup("driver", "persp", 2, 2, 3, False, 1, 0, 0, 1, 1)
    module.render_finished()
    m = manifest(tmp_path)
    assert m["settings"] is None
    assert m["settings_error"].startswith("no renderer Python API")


def test_png_files_hold_the_frame_at_every_compression_level(module, tmp_path, monkeypatch,
                                                             capsys):
    # Small pieces and bands: each piece its own deflate stream, joined into one.
    monkeypatch.setattr(writer, "_PIECE_BYTES", 500)
    monkeypatch.setattr(writer, "_BAND_BYTES", 200)
    monkeypatch.setattr(writer, "_REPORTED", set())
    rng = np.random.default_rng(5)
    ramp = np.add.outer(np.arange(37), np.arange(23))[:, :, None]
    images = {channels: (ramp * 3 + rng.integers(0, 4, (37, 23, channels))).astype(np.uint8)
              for channels in (1, 2, 3, 4)}
    sizes = {}
    for variable in ("0", "1", "9", "", "fast"):
        monkeypatch.setenv("CONTROLNET_PNG_COMPRESSION", variable)
        for channels, frame in images.items():
            module.render_setup("driver", "persp", 23, 37, channels, False, 1, 0, 0, 22, 36)
            send(module, frame, 0, 0, 23, 37, 1)
            module.render_finished()
            stored = read(tmp_path, "beauty.png")
            with Image.open(tmp_path / "out" / "beauty.png") as image:
                assert image.mode == frames.PNG_MODES[channels]
            expected = straight(frame) if channels == 4 else frame
            np.testing.assert_array_equal(stored.reshape(expected.shape), expected)
        sizes[variable] = (tmp_path / "out" / "beauty.png").stat().st_size
    # Level 1 looks for runs only, 9 searches: which is smaller depends on the picture.
    assert sizes["0"] > max(sizes["1"], sizes["9"]) and sizes["1"] != sizes["9"]
    assert sizes[""] == sizes["fast"] == sizes["1"]  # the default, level 1
    logged = capsys.readouterr().err
    assert logged.count("CONTROLNET_PNG_COMPRESSION='fast' is not a compression level 0 to 9; "
                        "writing PNG files at 1") == 1


def test_a_finished_render_holds_none_of_its_frames(module, tmp_path, monkeypatch):
    """Gone when render_finished returns, not when the cycle collector next runs: a session's
    next render would otherwise meet the last one's frames still in memory."""
    monkeypatch.setattr(writer, "_PIECE_BYTES", 500)  # many pieces to each file
    rng = np.random.default_rng(8)
    image = rng.integers(0, 256, (30, 40, 4), dtype=np.uint8)
    gc.collect()
    gc.disable()
    try:
        module.render_setup("driver", "persp", 40, 30, 4, True, 1, 0, 0, 29, 19)
        for kind in (1, 2, 3, 4, 7):  # streamed passes and control images, with crops
            send(module, image, 0, 0, 40, 30, kind)
        held = [weakref.ref(frame) for frame in frames._render.images.values()]
        module.render_finished()
        assert [ref() is None for ref in held] == [True] * 5
    finally:
        gc.enable()
    written = manifest(tmp_path)["images"]
    assert sorted(written) == ["beauty", "canny", "depth", "normals", "openpose"]
    assert all(sorted(files) == ["data_window", "frame"] for files in written.values())


def test_downscaled_copies_average_whole_blocks_and_keep_thin_lines():
    line = np.zeros((20, 31, 3), np.uint8)
    line[7] = 255  # one pixel high: a third of a block of 3 rows
    small = writer.downscaled(line, 10, 6)  # factor 3; the last column is left out
    assert small.shape == (6, 10, 3)
    assert set(small[2].ravel()) == {85} and not small[[0, 1, 3, 4, 5]].any()
    rng = np.random.default_rng(6)
    pixels = rng.integers(0, 256, (24, 16, 4), dtype=np.uint8)
    blocks = pixels.reshape(6, 4, 4, 4, 4).astype(int).sum(axis=(1, 3))
    np.testing.assert_array_equal(writer.downscaled(pixels, 4, 6), (blocks + 8) // 16)
    np.testing.assert_array_equal(writer.downscaled(pixels, 16, 24), pixels)


class PassApi(FakeApi):
    """The fake renderer API with an options node whose type declares OPTIONS (integers)."""

    def __init__(self, options):
        super().__init__()
        self.options = options
        self.infos = []

    def AiNodeLookUpByName(self, universe, name, parent=None):
        return "options" if name == "options" else super().AiNodeLookUpByName(universe, name)

    def AiNodeGetNodeEntry(self, node):
        return "options entry" if node == "options" else super().AiNodeGetNodeEntry(node)

    def AiNodeEntryGetParamIterator(self, entry):
        if entry != "options entry":
            return super().AiNodeEntryGetParamIterator(entry)
        self.iterators += 1
        return {"next": 0, "params": [(name, 0x01, value) for name, value in self.options.items()]}

    def AiParamIteratorFinished(self, iterator):
        return iterator["next"] >= len(iterator.get("params", self.PARAMS))

    def AiParamIteratorGetNext(self, iterator):
        iterator["next"] += 1
        return iterator.get("params", self.PARAMS)[iterator["next"] - 1]

    def AiNodeGetInt(self, node, name):
        return self.options[name] if node == "options" else super().AiNodeGetInt(node, name)

    def AiMsgInfo(self, format, *params):
        self.infos.append(format % params)


@pytest.mark.parametrize("options,every_pass,written", [
    ({"pass_index": 0, "total_passes": 3}, "", False),
    ({"pass_index": 1, "total_passes": 3}, "", False),
    ({"pass_index": 2, "total_passes": 3}, "", True),
    ({"pass_index": 0, "total_passes": 3}, "1", True),
    ({"pass_index": 0, "total_passes": 1}, "", True),
    ({}, "", True),                                      # a host that does not say
    ({"pass_index": 0}, "", True),
    ({"pass_index": 3, "total_passes": 3}, "", True),    # values that say nothing
], ids=["first", "second", "last", "every_pass", "single", "not_said", "no_count", "outside"])
def test_only_the_last_pass_of_a_progressive_render_is_written(tmp_path, monkeypatch, options,
                                                               every_pass, written):
    monkeypatch.setenv("CONTROLNET_OUTPUT_DIR", str(tmp_path / "out"))
    monkeypatch.setenv("CONTROLNET_WRITE_EVERY_PASS", every_pass)
    api = PassApi(options)
    monkeypatch.setattr(renderer, "RENDERER_API", api)
    monkeypatch.setattr(frames, "_render", None)
    mtoa_callbacks.render_setup("driver", "persp", 4, 2, 3, False, 1, 0, 0, 3, 1)
    send(mtoa_callbacks, np.full((2, 4, 3), 9, np.uint8), 0, 0, 4, 2, 1)
    mtoa_callbacks.render_finished()
    assert (tmp_path / "out" / "manifest.json").exists() == written
    assert (tmp_path / "out" / "beauty.png").exists() == written
    assert api.infos == ([] if written else [
        "[mtoa_callbacks] render_finished: pass %d of 3 refines the render; nothing is written "
        "until its last (CONTROLNET_WRITE_EVERY_PASS=1 writes every pass)"
        % (options["pass_index"] + 1)])
    assert api.iterators == 0
