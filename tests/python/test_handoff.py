"""The generation forms written at render end (the node-graph prompt and the web UI's txt2img
body), checked against the servers' published node and field definitions; and the submit
command against small servers on 127.0.0.1 that answer as the published APIs do."""
import base64
import email.parser
import email.policy
import http.server
import io
import json
import os
import pathlib
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

import pytest
from PIL import Image

SOURCE = pathlib.Path(os.environ.get("CONTROLNET_SOURCE_DIR",
                                     pathlib.Path(__file__).resolve().parents[2]))
RENDER = os.environ.get("STANDIN_RENDER", "standin-render")
PYTHON_DIR = SOURCE / "python"
sys.path.insert(0, str(PYTHON_DIR))
from controlnet_callbacks import forms, frames, renderer, shot as shots  # noqa: E402
from controlnet_callbacks.writer import Writer  # noqa: E402

import test_end_to_end as end_to_end  # noqa: E402

MODEL_NAMES = json.loads((PYTHON_DIR / "controlnet_callbacks" / "model_names.json").read_text())

# The node-graph server's classes: each input with the type of the output it links to (a name
# in capitals) or the kind of value it holds; the types of the outputs, by index.
CLASSES = {
    "CheckpointLoaderSimple": ({"ckpt_name": str}, ["MODEL", "CLIP", "VAE"]),
    "CLIPTextEncode": ({"text": str, "clip": "CLIP"}, ["CONDITIONING"]),
    "ControlNetLoader": ({"control_net_name": str}, ["CONTROL_NET"]),
    "ControlNetApplyAdvanced": (
        {"positive": "CONDITIONING", "negative": "CONDITIONING", "control_net": "CONTROL_NET",
         "image": "IMAGE", "strength": float, "start_percent": float, "end_percent": float},
        ["CONDITIONING", "CONDITIONING"]),
    "LoadImage": ({"image": str}, ["IMAGE", "MASK"]),
    "EmptyLatentImage": ({"width": int, "height": int, "batch_size": int}, ["LATENT"]),
    "KSampler": ({"model": "MODEL", "seed": int, "steps": int, "cfg": float, "sampler_name": str,
                  "scheduler": str, "positive": "CONDITIONING", "negative": "CONDITIONING",
                  "latent_image": "LATENT", "denoise": float}, ["LATENT"]),
    "VAEDecode": ({"samples": "LATENT", "vae": "VAE"}, ["IMAGE"]),
    "SaveImage": ({"images": "IMAGE", "filename_prefix": str}, []),
}


def multiple_of_8(value):
    return max(8, 8 * round(value / 8 + 1e-9))


def check_prompt(out, form, job, size):
    """Every link names a node and an output its class has, of the type the input takes; every
    input is there under its name; every node feeds the saved image; the chain of ControlNets is
    the job's conditioning images in order, with their models and factors."""
    assert set(form) == {"prompt"}
    nodes = form["prompt"]
    for node_id, node in nodes.items():
        inputs, _ = CLASSES[node["class_type"]]
        assert set(node["inputs"]) == set(inputs), (node_id, node)
        for name, value in node["inputs"].items():
            wanted = inputs[name]
            if isinstance(wanted, str):
                assert isinstance(value, list) and len(value) == 2, (node_id, name, value)
                source, index = value
                assert source in nodes, (node_id, name, value)
                outputs = CLASSES[nodes[source]["class_type"]][1]
                assert isinstance(index, int) and 0 <= index < len(outputs), (node_id, name)
                assert outputs[index] == wanted, (node_id, name, value)
            else:
                assert isinstance(value, wanted) and not isinstance(value, bool), (name, value)

    def by_class(name):
        return [i for i, n in nodes.items() if n["class_type"] == name]

    (save,) = by_class("SaveImage")
    reached, todo = set(), [save]
    while todo:
        node_id = todo.pop()
        reached.add(node_id)
        todo += [v[0] for v in nodes[node_id]["inputs"].values()
                 if isinstance(v, list) and v[0] not in reached]
    assert reached == set(nodes)

    (sampler,) = by_class("KSampler")
    k = nodes[sampler]["inputs"]
    assert (k["seed"], k["steps"], k["cfg"]) == (job["seed"], job["steps"], job["guidance"])
    chain, positive, negative = [], k["positive"], k["negative"]
    while nodes[positive[0]]["class_type"] == "ControlNetApplyAdvanced":
        assert negative == [positive[0], 1] and positive[1] == 0
        apply = nodes[positive[0]]["inputs"]
        chain.append((nodes[apply["image"][0]]["inputs"]["image"],
                      nodes[apply["control_net"][0]]["inputs"]["control_net_name"],
                      apply["strength"]))
        positive, negative = apply["positive"], apply["negative"]
    assert nodes[positive[0]]["inputs"]["text"] == job["prompt"]
    assert nodes[negative[0]]["inputs"]["text"] == job["negative_prompt"]
    models = MODEL_NAMES["comfyui"]["models"]
    assert chain[::-1] == [(c["image"], models.get(c["model"], c["model"]), c["factor"])
                           for c in job["conditioning"]]
    for image, _, _ in chain:
        assert (out / image).is_file(), image
    latent = nodes[k["latent_image"][0]]["inputs"]
    assert (latent["width"], latent["height"]) == tuple(multiple_of_8(v) for v in size)


def check_request(out, body, job, size):
    """The web UI's body: the job's settings, and one ControlNet unit per conditioning image, in
    order, its image that file's bytes."""
    assert (body["prompt"], body["negative_prompt"], body["steps"], body["cfg_scale"],
            body["seed"], body["eta"]) == (job["prompt"], job["negative_prompt"], job["steps"],
                                           job["guidance"], job["seed"], job["eta"])
    assert (body["width"], body["height"]) == tuple(multiple_of_8(v) for v in size)
    units = body.get("alwayson_scripts", {}).get("controlnet", {}).get("args", [])
    assert len(units) == len(job["conditioning"])
    models = MODEL_NAMES["webui"]["models"]
    for unit, entry in zip(units, job["conditioning"]):
        assert base64.b64decode(unit["image"]) == (out / entry["image"]).read_bytes()
        assert (unit["enabled"], unit["module"], unit["model"], unit["weight"]) == \
            (True, "none", models.get(entry["model"], entry["model"]), entry["factor"])
        assert unit["resize_mode"] in ("Just Resize", "Crop and Resize", "Resize and Fill")
        assert unit["control_mode"] in ("Balanced", "My prompt is more important",
                                        "ControlNet is more important")
        assert isinstance(unit["pixel_perfect"], bool)


def check_forms(out, job, prompt_file, request_file, frame=None, resolution=None):
    job = dict(job, conditioning=[dict(c, image=forms.frame_path(c["image"], frame))
                                  for c in job["conditioning"]])
    size = resolution
    if job["conditioning"]:
        with Image.open(out / job["conditioning"][0]["image"]) as first:
            size = first.size
    check_prompt(out, json.loads((out / prompt_file).read_text()), job, size)
    check_request(out, json.loads((out / request_file).read_text()), job, size)


def run_render(tmp_path, name, params, region=None, extra=()):
    return end_to_end.render(tmp_path, name, params, region, extra, aa_samples=1)[0]

RENDERS = [
    ("the demo", None, None),
    ("depth and openpose of a crop", {"inputPass": "depth", "extraInputPass": "openpose"},
     [10, 20, 310, 220]),
    ("one conditioning image", {"multipleConditioning": False}, None),
    ("no conditioning image", {"use3DRenderAsInput": False}, None),
]


@pytest.mark.parametrize("case,params,region", RENDERS, ids=[r[0] for r in RENDERS])
def test_a_render_writes_both_forms_of_its_job(tmp_path, case, params, region):
    if params is None:  # as `make demo` renders it: the job's render, and its lines/ render
        demo = tmp_path / "demo"
        result = subprocess.run(["bash", str(SOURCE / "scripts" / "demo.sh"),
                                 str(pathlib.Path(RENDER).parent), str(demo)],
                                cwd=SOURCE, capture_output=True, text=True, timeout=240)
        assert result.returncode == 0, result.stderr
        folders = [demo, demo / "lines"]
    else:
        folders = [run_render(tmp_path, "render", params, region)]
    for out in folders:
        manifest = json.loads((out / "manifest.json").read_text())
        job = manifest["job"]
        assert len(job["conditioning"]) == {"one conditioning image": 1,
                                            "no conditioning image": 0}.get(case, 2)
        assert {"comfyui_prompt.json", "txt2img_request.json"} <= set(manifest["files"])
        check_forms(out, job, "comfyui_prompt.json", "txt2img_request.json",
                    resolution=manifest["resolution"])
        if region is not None:
            assert all(c["image"].endswith("_crop.png") for c in job["conditioning"])


def test_each_frame_of_a_shot_gets_forms_of_its_own_images(tmp_path):
    out = run_render(tmp_path, "shot", {}, extra=("--frames", "1-2"))
    manifest = json.loads((out / "manifest.json").read_text())
    for record in manifest["frames"]:
        frame = record["frame"]
        prompt = "comfyui_prompt/comfyui_prompt.%04d.json" % frame
        request = "txt2img_request/txt2img_request.%04d.json" % frame
        assert {prompt, request} <= set(record["files"])
        check_forms(out, manifest["job"], prompt, request, frame, manifest["resolution"])


# ---- the forms' edges, on a folder made here ------------------------------------------------

class Log:
    """The renderer API's message calls, recorded."""

    def __init__(self):
        self.warnings = []

    def AiMsgWarning(self, format, *params):
        self.warnings.append(format % params)

    def AiMsgError(self, format, *params):
        raise AssertionError(format % params)


def small_png(path, colour):
    path.parent.mkdir(parents=True, exist_ok=True)
    Image.new("RGB", (41, 23), colour).save(path)


def make_job(images, models=("cn-a", "cn-b")):
    return {"enabled": True, "model": "ckpt-id", "prompt": "a cat", "negative_prompt": "blur",
            "steps": 20, "guidance": 6.5, "eta": 0.0, "seed": 7, "loras": [],
            "textual_inversion": None, "upscale": None,
            "conditioning": [{"pass": "canny", "image": image, "model": model, "factor": 0.5}
                             for image, model in zip(images, models)]}


@pytest.fixture
def log(monkeypatch):
    recorder = Log()
    monkeypatch.setattr(renderer, "RENDERER_API", recorder)
    return recorder


def test_model_ids_go_through_the_map_and_one_without_a_name_is_kept_with_a_warning(
        tmp_path, monkeypatch, log):
    model_map = tmp_path / "map.json"
    model_map.write_text(json.dumps({
        "comfyui": {"models": {"ckpt-id": "ckpt.safetensors", "cn-a": "a.pth"},
                    "settings": {"sampler_name": "dpmpp_2m", "scheduler": "karras"}},
        "webui": {"models": {"cn-a": "control_a [12345678]"}}}))
    monkeypatch.setenv(forms.MODEL_MAP_VARIABLE, str(model_map))
    small_png(tmp_path / "canny.png", (255, 0, 0))
    small_png(tmp_path / "openpose.png", (0, 255, 0))
    written = forms.write_forms(Writer(str(tmp_path)), make_job(["canny.png", "openpose.png"]),
                                  (41, 23))
    assert written == ["comfyui_prompt.json", "txt2img_request.json"]

    nodes = json.loads((tmp_path / "comfyui_prompt.json").read_text())["prompt"].values()
    inputs = lambda name: [n["inputs"] for n in nodes if n["class_type"] == name]
    assert [i["ckpt_name"] for i in inputs("CheckpointLoaderSimple")] == ["ckpt.safetensors"]
    assert [i["control_net_name"] for i in inputs("ControlNetLoader")] == ["a.pth", "cn-b"]
    assert [(i["sampler_name"], i["scheduler"]) for i in inputs("KSampler")] == \
        [("dpmpp_2m", "karras")]
    assert [(i["width"], i["height"]) for i in inputs("EmptyLatentImage")] == [(40, 24)]
    body = json.loads((tmp_path / "txt2img_request.json").read_text())
    assert [u["model"] for u in body["alwayson_scripts"]["controlnet"]["args"]] == \
        ["control_a [12345678]", "cn-b"]
    assert body["override_settings"] == {"sd_model_checkpoint": "ckpt-id"}
    unnamed = sorted((server, model) for server in ("comfyui", "webui")
                     for model in ("ckpt-id", "cn-a", "cn-b")
                     if any("%r" % model in w and server in w for w in log.warnings))
    assert unnamed == [("comfyui", "cn-b"), ("webui", "ckpt-id"), ("webui", "cn-b")]


NO_FORMS = [
    ("inference off", dict(make_job(["canny.png"]), enabled=False), None),
    ("an image not written", make_job([None]), "canny conditioning image (none)"),
    ("an image gone", make_job(["gone.png"]), "canny conditioning image gone.png"),
]


@pytest.mark.parametrize("case,job,warning", NO_FORMS, ids=[c[0] for c in NO_FORMS])
def test_no_forms_when_inference_is_off_or_an_image_is_missing(tmp_path, log, case, job,
                                                                warning):
    small_png(tmp_path / "canny.png", (255, 0, 0))
    assert forms.write_forms(Writer(str(tmp_path)), job, (41, 23)) == []
    assert sorted(p.name for p in tmp_path.iterdir()) == ["canny.png"]
    assert [w for w in log.warnings if warning and warning in w] == \
        ([] if warning is None else log.warnings)


def test_a_conditioning_image_that_cannot_be_read_fails_both_forms_as_a_file_would(tmp_path,
                                                                                   log):
    (tmp_path / "canny.png").write_bytes(b"not a PNG")
    writer = Writer(str(tmp_path))
    assert forms.write_forms(writer, make_job(["canny.png"]), (41, 23)) == []
    (error,) = writer.errors()
    assert "comfyui_prompt.json and " in error and "txt2img_request.json" in error


def test_an_unreadable_map_writes_the_ids_as_they_are_and_says_so(tmp_path, monkeypatch, log):
    monkeypatch.setenv(forms.MODEL_MAP_VARIABLE, str(tmp_path / "missing.json"))
    small_png(tmp_path / "canny.png", (255, 0, 0))
    forms.write_forms(Writer(str(tmp_path)), make_job(["canny.png"]), (41, 23))
    nodes = json.loads((tmp_path / "comfyui_prompt.json").read_text())["prompt"].values()
    assert {n["inputs"].get("control_net_name") for n in nodes} == {None, "cn-a"}
    assert any("missing.json" in w for w in log.warnings)


def test_importing_the_package_loads_neither_the_http_stack_nor_pillow():
    # Submission alone needs the first, render_finished the second: neither at every start.
    loaded = subprocess.run(
        [sys.executable, "-c", "import sys, controlnet_callbacks; print(sorted(m for m in ("
         "'http.client', 'urllib.request', 'urllib.error', 'uuid', 'email', 'PIL.Image') "
         "if m in sys.modules))"],
        capture_output=True, text=True, timeout=60,
        env=dict(os.environ, PYTHONPATH=str(PYTHON_DIR)))
    assert (loaded.returncode, loaded.stdout.strip()) == (0, "[]"), loaded.stderr


# ---- submit, against servers on 127.0.0.1 ---------------------------------------------------

def png_bytes(colour):
    buffer = io.BytesIO()
    Image.new("RGB", (8, 8), colour).save(buffer, format="PNG")
    return buffer.getvalue()


class FakeServer:
    """A node-graph server or a web UI on 127.0.0.1 (port 0), answering as the published API
    does and recording what it gets. `behaviour`: "good", "refuse" (the prompt fails
    validation), "fail" (it fails to run), "never" (it never finishes)."""

    def __init__(self, behaviour="good"):
        self.behaviour = behaviour
        self.uploads, self.prompts, self.views, self.bodies = [], [], [], []
        self.polls = 0
        self.served = {}  # file name asked of /view -> bytes
        self.lock = threading.Lock()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self, status, data, content_type="application/json"):
                body = data if isinstance(data, bytes) else json.dumps(data).encode()
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                with owner.lock:
                    self.answer(*owner.post(self.path, self.headers["Content-Type"], body))

            def do_GET(self):
                with owner.lock:
                    self.answer(*owner.get(self.path))

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(10)

    def post(self, path, content_type, body):
        if path == "/upload/image":
            message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
                b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
            fields, upload = {}, None
            for part in message.iter_parts():
                name = part.get_param("name", header="content-disposition")
                if part.get_filename():
                    upload = (part.get_filename(), part.get_payload(decode=True))
                else:
                    fields[name] = part.get_content().strip()
            name = "up%d_%s" % (len(self.uploads) + 1, upload[0])
            self.uploads.append({"fields": fields, "filename": upload[0], "data": upload[1],
                                 "name": name})
            return 200, {"name": name, "subfolder": "", "type": "input"}
        if path == "/prompt":
            posted = json.loads(body)
            self.prompts.append(posted)
            if self.behaviour == "refuse":
                return 400, {"error": {"type": "prompt_outputs_failed_validation",
                                       "message": "Prompt outputs failed validation",
                                       "details": ""},
                             "node_errors": {"5": {"errors": [{
                                 "message": "Value not in list",
                                 "details": "control_net_name: 'cn-b' not in []"}],
                                 "class_type": "ControlNetLoader"}}}
            return 200, {"prompt_id": "p-%d" % len(self.prompts), "number": len(self.prompts),
                         "node_errors": {}}
        if path == "/sdapi/v1/txt2img":
            self.bodies.append(json.loads(body))
            images = [png_bytes((len(self.bodies), 1, 1)), png_bytes((len(self.bodies), 2, 2))]
            self.served.update({"webui-%d-%d" % (len(self.bodies), i): data
                                for i, data in enumerate(images)})
            return 200, {"images": [base64.b64encode(i).decode() for i in images],
                         "parameters": {}, "info": "{}"}
        return 404, {"error": "no such endpoint"}

    def get(self, path):
        url = urllib.parse.urlsplit(path)
        if url.path.startswith("/history/"):
            prompt_id = urllib.parse.unquote(url.path[len("/history/"):])
            self.polls += 1
            if self.behaviour == "never" or self.polls % 2:  # queued at the first poll
                return 200, {}
            number = int(prompt_id.split("-")[1])
            if self.behaviour == "fail":
                return 200, {prompt_id: {"outputs": {}, "status": {
                    "status_str": "error", "completed": False, "messages": [
                        ["execution_start", {"prompt_id": prompt_id}],
                        ["execution_error", {"prompt_id": prompt_id, "node_id": "5",
                                             "node_type": "ControlNetLoader",
                                             "exception_message": "cn-b is not a file"}]]}}}
            prompt = self.prompts[number - 1]["prompt"]
            (save,) = [i for i, n in prompt.items() if n["class_type"] == "SaveImage"]
            # A file name that would climb out of any folder it is joined to.
            image = {"filename": "../../escaped_%05d_.png" % number, "subfolder": "../..",
                     "type": "output"}
            return 200, {prompt_id: {"prompt": [number, prompt_id, prompt, {}, [save]],
                                     "outputs": {save: {"images": [image]}},
                                     "status": {"status_str": "success", "completed": True,
                                                "messages": []}}}
        if url.path == "/view":
            query = dict(urllib.parse.parse_qsl(url.query))
            self.views.append(query)
            data = png_bytes((len(self.views), 9, 9))
            self.served[query["filename"]] = data
            return 200, data, "image/png"
        return 404, {"error": "no such endpoint"}


class RawServer:
    """A server on 127.0.0.1 that answers every request with bytes no HTTP library would send:
    "trickle", a whole header then a byte every 0.2 s; "hostile", an error whose text holds
    NUL, CR/LF and a terminal escape. Each connection ends within 60 s."""

    def __init__(self, behaviour):
        self.behaviour = behaviour
        self.uploads = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.2)
        self.url = "http://127.0.0.1:%d" % self.listener.getsockname()[1]
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stopping.is_set():
            try:
                connection, _ = self.listener.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self.answer, args=(connection,), daemon=True).start()

    def answer(self, connection):
        with connection:
            connection.settimeout(5)
            request = b""
            while b"\r\n\r\n" not in request:
                request += connection.recv(65536)
            if self.behaviour == "hostile":
                body = b"evil\x00\r\nline two\x1b[31m"
                connection.sendall(b"HTTP/1.1 500 Broken\r\nContent-Type: text/plain\r\n"
                                   b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
                return
            connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                               b"Content-Length: 100000\r\n\r\n")
            ends = time.monotonic() + 60
            while time.monotonic() < ends and not self.stopping.is_set():
                try:
                    connection.sendall(b" ")
                except OSError:
                    return  # the client gave up
                time.sleep(0.2)

    def stop(self):
        self.stopping.set()
        self.thread.join(10)
        self.listener.close()


@pytest.fixture
def server(request):
    started = FakeServer(getattr(request, "param", "good"))
    yield started
    started.stop()


def submit(folder, url, *args, timeout=60):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env["PYTHONPATH"] = str(PYTHON_DIR)
    return subprocess.run([sys.executable, "-m", "controlnet_callbacks", "submit", str(folder),
                           "--to", url, *args], capture_output=True, text=True, env=env,
                          timeout=timeout)


def render_folder(tmp_path, frames=None):
    """A render folder with its manifest and forms, as render_finished leaves it; the same
    image twice in the job, which is uploaded once. A shot's frames get their records (as a
    frame's render writes them, listing the forms) and the manifest assembled from them."""
    out = tmp_path / "render"
    if frames is None:
        images = ["canny.png", "openpose.png", "canny.png"]
        for name, colour in (("canny.png", (255, 0, 0)), ("openpose.png", (0, 255, 0))):
            small_png(out / name, colour)
    else:
        images = ["canny/canny.%04d.png", "openpose/openpose.%04d.png", "canny/canny.%04d.png"]
        for frame in frames:
            small_png(out / ("canny/canny.%04d.png" % frame), (255, frame, 0))
            small_png(out / ("openpose/openpose.%04d.png" % frame), (0, 255, frame))
    job = make_job(images, models=("cn-a", "cn-b", "cn-a"))
    for frame in frames or [None]:
        written = forms.write_forms(Writer(str(out)), job, (41, 23), frame)
        assert len(written) == 2
        if frame is not None:
            files = ["canny/canny.%04d.png" % frame, "openpose/openpose.%04d.png" % frame]
            record = {"frame": frame, "shot": [frames[0], frames[-1]], "complete": True,
                      "passes": ["canny", "openpose"], "errors": [],
                      "files": {f: (out / f).stat().st_size for f in files + written},
                      "render": {"node": "driver", "camera": "persp", "resolution": [41, 23],
                                 "channels": 3, "region": {"is_region": False, "min_x": 0,
                                                           "min_y": 0, "max_x": 40,
                                                           "max_y": 22}}}
            (out / "frames").mkdir(exist_ok=True)
            (out / "frames" / ("%04d.json" % frame)).write_text(json.dumps(record))
    if frames is None:
        manifest = {"resolution": [41, 23], "job": job}
        (out / "manifest.json").write_text(json.dumps(manifest, indent=2))
    else:
        shots.assemble(str(out))
        manifest = json.loads((out / "manifest.json").read_text())
    return out, manifest


def listing(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file())


@pytest.mark.parametrize("frames", [None, [1, 2]], ids=["a render", "a shot"])
def test_submit_uploads_each_image_once_posts_the_uploaded_names_and_saves_the_result(
        tmp_path, server, frames):
    out, manifest = render_folder(tmp_path, frames)
    before = listing(tmp_path)
    result = submit(out, server.url)
    assert result.returncode == 0, result.stderr

    forms = (["comfyui_prompt.json"] if frames is None else
             ["comfyui_prompt/comfyui_prompt.%04d.json" % f for f in frames])
    assert len(server.prompts) == len(forms)
    assert len(server.uploads) == 2 * len(forms)  # canny and openpose, once each per frame
    uploaded = {u["name"]: u for u in server.uploads}
    assert all(u["fields"] == {"type": "input", "overwrite": "false"} for u in server.uploads)
    for form, posted in zip(forms, server.prompts):
        written = json.loads((out / form).read_text())["prompt"]
        assert set(posted) == {"prompt", "client_id"}
        for node_id, node in written.items():
            sent = posted["prompt"][node_id]
            if node["class_type"] == "LoadImage":
                upload = uploaded[sent["inputs"]["image"]]
                assert upload["data"] == (out / node["inputs"]["image"]).read_bytes()
                assert upload["filename"] == os.path.basename(node["inputs"]["image"])
                sent = dict(sent, inputs=dict(sent["inputs"], image=node["inputs"]["image"]))
            assert sent == node
    assert [v["filename"] for v in server.views] == \
        ["../../escaped_%05d_.png" % (i + 1) for i in range(len(forms))]

    saved = (["generated.png"] if frames is None else
             ["generated/generated.%04d.png" % f for f in frames])
    assert listing(tmp_path) == sorted(before + ["render/" + s for s in saved])
    for name, view in zip(saved, server.views):
        assert (out / name).read_bytes() == server.served[view["filename"]]
    # Readable as the render's own files are, not private as a temporary file is made.
    modes = {(out / name).stat().st_mode & 0o777 for name in saved + ["manifest.json"]}
    assert modes == {next(out.rglob("canny*.png")).stat().st_mode & 0o777}
    recorded = json.loads((out / "manifest.json").read_text())
    generated = recorded.pop("generated")
    assert recorded == manifest
    if frames is None:
        assert generated == {"server": "comfyui", "url": server.url, "prompt_id": "p-1",
                             "images": saved}
        return
    made = [{"server": "comfyui", "url": server.url, "prompt_id": "p-%d" % (i + 1),
             "images": [saved[i]]} for i in range(len(frames))]
    assert generated == {"frames": [dict(m, frame=f) for f, m in zip(frames, made)]}
    # Kept in the frames' records, so every later assembly lists them; a frame rendered again
    # (a new record) no longer has the images made from its earlier form.
    records = [out / "frames" / ("%04d.json" % f) for f in frames]
    assert [json.loads(r.read_text())["generated"] for r in records] == made
    assert {r.stat().st_mode & 0o777 for r in records} == modes
    assert shots.assemble(str(out)).shot.whole
    assert json.loads((out / "manifest.json").read_text())["generated"] == generated
    retried = json.loads(records[0].read_text())
    del retried["generated"]
    records[0].write_text(json.dumps(retried))
    shots.assemble(str(out))
    assert json.loads((out / "manifest.json").read_text())["generated"] == {
        "frames": [dict(made[1], frame=frames[1])]}
    # Nor is a submission recorded over a record that changed while it ran.
    seen = dict(json.loads(records[1].read_text()), seconds=0.5)
    with pytest.raises(OSError, match="frame %d was rendered again" % frames[1]):
        shots.record_generated(str(out), frames[1], seen, made[1])


def test_submit_skips_a_frame_of_a_shot_that_is_not_complete(tmp_path, server):
    out, _ = render_folder(tmp_path, [1, 2])
    (out / "openpose" / "openpose.0001.png").unlink()
    result = submit(out, server.url)
    assert result.returncode == 0, result.stderr
    assert "skipped frame 1, not complete: openpose/openpose.0001.png is missing" in result.stdout
    assert len(server.prompts) == 1 and not (out / "generated" / "generated.0001.png").exists()
    assert [f["frame"] for f in json.loads((out / "manifest.json").read_text())["generated"][
        "frames"]] == [2]


def test_submit_to_the_web_ui_posts_the_body_and_saves_every_image_it_returns(tmp_path, server):
    out, manifest = render_folder(tmp_path)
    result = submit(out, server.url + "/", "--server", "webui")
    assert result.returncode == 0, result.stderr
    assert server.bodies == [json.loads((out / "txt2img_request.json").read_text())]
    assert server.uploads == [] and server.prompts == []
    assert (out / "generated.png").read_bytes() == server.served["webui-1-0"]
    assert (out / "generated_2.png").read_bytes() == server.served["webui-1-1"]
    generated = json.loads((out / "manifest.json").read_text())["generated"]
    assert generated == {"server": "webui", "url": server.url + "/",
                         "images": ["generated.png", "generated_2.png"]}


LATER = [("a render", None, "comfyui"), ("a shot", [1, 2], "comfyui"),
         ("a web UI batch", None, "webui")]


@pytest.mark.parametrize("case,frames,kind", LATER, ids=[c[0] for c in LATER])
def test_a_later_submit_keeps_the_earlier_results_numbers_its_own_and_says_so(
        tmp_path, server, case, frames, kind):
    out, _ = render_folder(tmp_path, frames)
    args = ["--server", kind]

    def results():
        return {name: (out / name).read_bytes() for name in listing(out)
                if name.startswith("generated")}

    def named(base):
        if frames is not None:
            return ["%s/%s.%04d.png" % (base, base, f) for f in frames]
        return [base + ".png"] + ([base + "_2.png"] if kind == "webui" else [])

    first = submit(out, server.url, *args)
    assert first.returncode == 0, first.stderr
    assert "earlier results kept" not in first.stdout
    assert sorted(results()) == sorted(named("generated"))
    for run in (2, 3):
        kept = results()
        later = submit(out, server.url, *args)
        assert later.returncode == 0, later.stderr
        base = "generated-%d" % run
        assert later.stdout.splitlines()[0] == \
            "earlier results kept: this submission's are named %s" % base
        now = results()
        assert {name: now[name] for name in kept} == kept  # untouched, byte for byte
        assert sorted(set(now) - set(kept)) == sorted(named(base))
        for name in named(base):
            assert "saved %s" % (out / name) in later.stdout
        generated = json.loads((out / "manifest.json").read_text())["generated"]
        listed = ([i for f in generated["frames"] for i in f["images"]] if frames is not None
                  else generated["images"])
        assert listed == named(base)
    if kind == "webui":  # each body answered with images of its own
        assert results()["generated-3.png"] == server.served["webui-3-0"]
    else:
        assert [results()[n] for n in named("generated-3")] == \
            [server.served[v["filename"]] for v in server.views[-len(named("generated-3")):]]


def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return "http://127.0.0.1:%d" % probe.getsockname()[1]


def name_a_file_outside(out):
    (out.parent / "secret.png").write_bytes(png_bytes((1, 2, 3)))
    form = json.loads((out / "comfyui_prompt.json").read_text())
    next(n for n in form["prompt"].values() if n["class_type"] == "LoadImage")["inputs"][
        "image"] = "../secret.png"
    (out / "comfyui_prompt.json").write_text(json.dumps(form))


def edit_in_a_nan(out):
    form = json.loads((out / "comfyui_prompt.json").read_text())
    next(n for n in form["prompt"].values() if n["class_type"] == "KSampler")["inputs"][
        "cfg"] = float("nan")
    (out / "comfyui_prompt.json").write_text(json.dumps(form))


FAILURES = [
    ("a file outside the folder", "good", [], "the form names '../secret.png', which is outside"),
    ("a form edited to hold NaN", "good", [], "the body of POST /prompt holds a number that is "
     "not finite"),
    ("refused prompt", "refuse", [], "answered 400 to POST /prompt: Prompt outputs failed "
     "validation; node 5 (ControlNetLoader): Value not in list: control_net_name: 'cn-b'"),
    ("failed run", "fail", [], "failed to run prompt p-1: cn-b is not a file in node 5 "
     "(ControlNetLoader)"),
    ("never done", "never", ["--timeout", "1.5"], "no result from the server at "
     "http://127.0.0.1:"),
    ("closed port", None, ["--timeout", "5"], "cannot reach the server at http://127.0.0.1:"),
    ("a render cut short", "good", [], "says its render is not complete (its render's files "
     "were being written"),
    ("a file of another render", "good", [], "lists canny.png of 1 bytes, the folder one of"),
    ("a server that paces its answer", "trickle", ["--timeout", "2"], "no answer from the "
     "server at http://127.0.0.1:"),  # ended at the deadline, not when the server stops
    ("a server's raw bytes", "hostile", [], "answered 500 to POST /upload/image: evil\\x00"
     "\\r\\nline two\\x1b[31m"),
    ("not a URL", "http://[::1", [], "--to is not a URL, 'http://[::1': Invalid IPv6 URL"),
    ("not http", "file:///etc/passwd", [], "--to must be an http:// or https:// URL"),
    ("no scheme", "127.0.0.1:8188", [], "--to must be an http:// or https:// URL"),
    ("a password", "http://me:secret@127.0.0.1:8188", [], "must not hold a user name or password"),
]


@pytest.mark.parametrize("case,behaviour,args,message", FAILURES, ids=[f[0] for f in FAILURES])
def test_a_failed_submission_says_why_and_changes_nothing(tmp_path, case, behaviour, args,
                                                          message):
    out, _ = render_folder(tmp_path)
    if case == "a file outside the folder":
        name_a_file_outside(out)
    elif case == "a form edited to hold NaN":
        edit_in_a_nan(out)
    elif case in ("a render cut short", "a file of another render"):
        manifest = json.loads((out / "manifest.json").read_text())
        if case == "a render cut short":  # as render_finished leaves it while it writes
            manifest.update(complete=False, incomplete=frames.INCOMPLETE)
        else:
            manifest.update(complete=True, sizes={"canny.png": 1})
        (out / "manifest.json").write_text(json.dumps(manifest))
    before = {name: (tmp_path / name).read_bytes() for name in listing(tmp_path)}
    started = None
    if behaviour in ("good", "refuse", "fail", "never"):
        started = FakeServer(behaviour)
        url = started.url
    elif behaviour in ("trickle", "hostile"):
        started = RawServer(behaviour)
        url = started.url
    else:
        url = behaviour or closed_port()
    try:
        result = submit(out, url, *args, timeout=30)
    finally:
        if started is not None:
            started.stop()
            assert started.uploads == [] or case != "a file outside the folder"
    assert result.returncode == 1
    assert result.stderr.startswith("submit: error: ") and message in result.stderr, \
        result.stderr
    assert result.stderr.count("\n") == 1 and result.stderr.isprintable() is False and \
        result.stderr[:-1].isprintable(), "one line, nothing a terminal would act on"
    assert {name: (tmp_path / name).read_bytes() for name in listing(tmp_path)} == before
