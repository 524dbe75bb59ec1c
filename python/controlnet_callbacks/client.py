"""Submitting a render's generation forms to a server, saving what it makes beside the render and
recording it (for a shot in the frames' records too); only the command line does
(``python3 -m controlnet_callbacks submit DIR --to URL``). The HTTP stack is imported where
submission uses it: importing this module does not load it."""
import base64
import json
import os
import time

from controlnet_job import FRAME_PADDING, GENERATED, MANIFEST, write_atomic

from . import shot as shots
from .documents import encode_json
from .forms import COMFYUI_PROMPT, TXT2IMG_REQUEST, numbered
from .renderer import OutputError


class SubmitError(Exception):
    """The submission failed; the text says why."""


def _json_file(path, failure="cannot read %s"):
    """The JSON document in `path`; SubmitError (failure % path, and why) when it cannot be
    read."""
    try:
        with open(path, encoding="utf-8") as opened:
            return json.load(opened)
    except (OSError, ValueError) as error:
        raise SubmitError("%s: %s" % (failure % path, getattr(error, "strerror", None)
                                      or error)) from None


_MAX_ANSWER = 1 << 29  # a bound on what is read of one answer
_IMAGE_TYPES = ((b"\x89PNG\r\n\x1a\n", ".png"), (b"\xff\xd8\xff", ".jpg"))


def _image_extension(data):
    for magic, extension in _IMAGE_TYPES:
        if data.startswith(magic):
            return extension
    if data[:4] == b"RIFF" and data[8:12] == b"WEBP":
        return ".webp"
    return None


class _Server:
    """HTTP to one server; every wait bounded by what is left of the deadline."""

    def __init__(self, url, deadline):
        import urllib.parse

        try:
            parts = urllib.parse.urlsplit(url)
            parts.port  # a port that is no number raises here  # noqa: B018
        except ValueError as error:  # "Invalid IPv6 URL", a port out of range
            raise SubmitError("--to is not a URL, %r: %s" % (url, error)) from None
        if parts.scheme not in ("http", "https") or not parts.hostname:
            raise SubmitError("--to must be an http:// or https:// URL, not %r" % url)
        if "@" in parts.netloc:  # would be kept in the manifest and shown in messages
            raise SubmitError("--to must not hold a user name or password")
        self.url = url
        self.base = urllib.parse.urlunsplit((parts.scheme, parts.netloc, parts.path.rstrip("/"),
                                             "", ""))
        self.deadline = deadline

    def remaining(self):
        return self.deadline - time.monotonic()

    def _opener(self, sockets):
        """urllib's opener whose connections land in `sockets` as they connect: a socket's
        timeout bounds each read alone, so a server that sends a byte at a time would keep a
        call going far past the deadline; call() shuts them down when it passes."""
        import http.client
        import socket
        import urllib.request

        def watched(base):
            class Connection(base):
                def connect(self):
                    super().connect()
                    sockets.append(self.sock)
                    if sockets[0]:  # the deadline passed while it connected
                        self.sock.shutdown(socket.SHUT_RDWR)
            return Connection

        class Http(urllib.request.HTTPHandler):
            def http_open(self, request):
                return self.do_open(watched(http.client.HTTPConnection), request)

        class Https(urllib.request.HTTPSHandler):
            def https_open(self, request):  # as urllib's own, on every version it has
                options = {"context": self._context}
                if hasattr(self, "_check_hostname"):
                    options["check_hostname"] = self._check_hostname
                return self.do_open(watched(http.client.HTTPSConnection), request, **options)

        return urllib.request.build_opener(Http, Https)

    def call(self, method, path, body=None, content_type=None, query=None):
        """The answer's bytes; SubmitError for an unreachable server, an error answer or the
        deadline passed (however the server paces what it sends)."""
        import http.client
        import socket
        import threading
        import urllib.error
        import urllib.parse
        import urllib.request

        what = "%s %s" % (method, path)
        if self.remaining() <= 0:
            raise SubmitError("the timeout ran out before %s" % what)
        url = self.base + path + ("?" + urllib.parse.urlencode(query) if query else "")
        request = urllib.request.Request(url, data=body, method=method)
        if content_type:
            request.add_header("Content-Type", content_type)
        sockets = [False]  # whether the deadline passed, then each connection's socket

        def expire():
            sockets[0] = True
            for sock in sockets[1:]:
                try:
                    sock.shutdown(socket.SHUT_RDWR)  # wakes a read blocked in it
                except OSError:
                    pass

        timer = threading.Timer(max(self.remaining(), 0.001), expire)
        timer.daemon = True
        timer.start()
        failure = None
        try:
            with self._opener(sockets).open(request,
                                            timeout=max(self.remaining(), 0.001)) as answer:
                data = answer.read(_MAX_ANSWER + 1)
        except urllib.error.HTTPError as error:
            failure = "the server at %s answered %s to %s: %s" % (self.url, error.code, what,
                                                                 _error_text(error))
        except urllib.error.URLError as error:
            failure = "cannot reach the server at %s (%s): %s" % (
                self.url, what, getattr(error.reason, "strerror", None) or error.reason)
        except (OSError, http.client.HTTPException) as error:  # timed out, reset, cut short
            failure = "no answer from the server at %s to %s: %s" % (
                self.url, what, getattr(error, "strerror", None) or error
                or type(error).__name__)
        finally:
            timer.cancel()
        if sockets[0]:  # what the deadline cut short is no answer, whatever came of it
            raise SubmitError("no answer from the server at %s to %s within the timeout"
                              % (self.url, what))
        if failure is not None:
            raise SubmitError(failure)
        if len(data) > _MAX_ANSWER:
            raise SubmitError("the answer to %s is larger than %d bytes" % (what, _MAX_ANSWER))
        return data

    def call_json(self, method, path, data=None, body=None, content_type=None):
        """The answer as JSON; data, when given, is sent as JSON."""
        if data is not None:
            try:  # strict, as the servers read it: a form edited to hold NaN is refused here
                body = json.dumps(data, allow_nan=False).encode("utf-8")
            except ValueError:
                raise SubmitError("the body of %s %s holds a number that is not finite (NaN "
                                  "or infinity)" % (method, path)) from None
            content_type = "application/json"
        answer = self.call(method, path, body=body, content_type=content_type)
        try:
            return json.loads(answer.decode("utf-8"))
        except ValueError:
            raise SubmitError("the answer to %s %s is not JSON: %r"
                              % (method, path, answer[:200])) from None


def _error_text(error):
    """The error answer's message: the server's own when its body says one."""
    try:
        body = error.read(1 << 16).decode("utf-8", "replace")
    except Exception:
        body = ""
    try:
        data = json.loads(body)
    except ValueError:
        return (body.strip()[:500] or error.reason or "no message")
    parts = []
    if isinstance(data, dict):
        message = data.get("error", data.get("detail", data))
        if isinstance(message, dict):
            message = ": ".join(str(message[k]) for k in ("message", "details")
                                if message.get(k))
        parts.append(str(message))
        for node, errors in (data.get("node_errors") or {}).items():
            if isinstance(errors, dict):
                texts = [": ".join(str(e[k]) for k in ("message", "details") if e.get(k))
                         if isinstance(e, dict) else str(e) for e in errors.get("errors") or []]
                parts.append("node %s (%s): %s" % (node, errors.get("class_type"),
                                                   "; ".join(texts)))
    else:
        parts.append(str(data))
    return "; ".join(parts)


def _inside(folder, relative):
    """The path of a file the form names, refused when it lies outside the folder."""
    root = os.path.realpath(folder)
    path = os.path.realpath(os.path.join(root, str(relative)))
    if os.path.commonpath([root, path]) != root:
        raise SubmitError("the form names %r, which is outside %s" % (relative, folder))
    return path


def _multipart(fields, file_field, file_name, data):
    import uuid

    boundary = "controlnet-" + uuid.uuid4().hex
    safe_name = file_name.replace("\\", "_").replace('"', "_").replace("\r", "_").replace("\n", "_")
    chunks = []
    for key, value in fields:
        chunks.append(('--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n'
                       % (boundary, key, value)).encode("utf-8"))
    chunks.append(('--%s\r\nContent-Disposition: form-data; name="%s"; filename="%s"\r\n'
                   "Content-Type: image/png\r\n\r\n" % (boundary, file_field, safe_name))
                  .encode("utf-8"))
    chunks.append(data)
    chunks.append(("\r\n--%s--\r\n" % boundary).encode("ascii"))
    return b"".join(chunks), "multipart/form-data; boundary=" + boundary


def _run_comfyui(server, folder, form):
    """Uploads the form's images once each, queues the prompt with the uploaded names, waits
    for its history entry and fetches what its save nodes made."""
    import copy
    import urllib.parse
    import uuid

    prompt = form.get("prompt") if isinstance(form, dict) else None
    if not isinstance(prompt, dict):
        raise SubmitError("the form has no prompt")
    prompt = copy.deepcopy(prompt)
    uploaded = {}
    for node in prompt.values():
        if not isinstance(node, dict) or node.get("class_type") != "LoadImage":
            continue
        image = node.get("inputs", {}).get("image")
        if not isinstance(image, str):
            raise SubmitError("a LoadImage node of the form names no image file")
        path = _inside(folder, image)
        if path not in uploaded:
            try:
                with open(path, "rb") as opened:
                    data = opened.read()
            except OSError as error:
                raise SubmitError("cannot read %s: %s" % (path, error.strerror)) from None
            body, content_type = _multipart([("type", "input"), ("overwrite", "false")], "image",
                                            os.path.basename(path), data)
            answer = server.call_json("POST", "/upload/image", body=body,
                                      content_type=content_type)
            name = answer.get("name") if isinstance(answer, dict) else None
            if not isinstance(name, str) or not name:
                raise SubmitError("the upload of %s was answered without a name" % image)
            subfolder = answer.get("subfolder") or ""
            uploaded[path] = "%s/%s" % (subfolder, name) if subfolder else name
        node["inputs"]["image"] = uploaded[path]

    answer = server.call_json("POST", "/prompt", {"prompt": prompt,
                                                  "client_id": uuid.uuid4().hex})
    prompt_id = answer.get("prompt_id") if isinstance(answer, dict) else None
    if not isinstance(prompt_id, str) or not prompt_id:
        raise SubmitError("the prompt was answered without a prompt_id: %s" % answer)
    if answer.get("node_errors"):
        raise SubmitError("the server refused the prompt: %s" % answer["node_errors"])

    # Polled (no websocket): the history has the prompt once it has run.
    pause = 0.05
    while True:
        history = server.call_json("GET", "/history/" + urllib.parse.quote(prompt_id, safe=""))
        entry = history.get(prompt_id) if isinstance(history, dict) else None
        if isinstance(entry, dict):
            status = entry.get("status") if isinstance(entry.get("status"), dict) else {}
            if status.get("status_str") == "error":
                raise SubmitError("the server failed to run prompt %s: %s"
                                  % (prompt_id, _execution_error(status)))
            break
        if server.remaining() <= pause:
            raise SubmitError("no result from the server at %s within the timeout (prompt %s "
                              "queued or running)" % (server.url, prompt_id))
        time.sleep(pause)
        pause = min(pause * 2, 1.0)

    outputs = entry.get("outputs") or {}
    images = []
    for node_id, node in prompt.items():
        if node.get("class_type") != "SaveImage":
            continue
        for image in (outputs.get(node_id) or {}).get("images") or []:
            if not isinstance(image, dict) or not isinstance(image.get("filename"), str):
                raise SubmitError("the history of prompt %s names an image without a file name"
                                  % prompt_id)
            query = {"filename": image["filename"], "subfolder": image.get("subfolder") or "",
                     "type": image.get("type") or "output"}
            images.append(server.call("GET", "/view", query=query))
    return {"prompt_id": prompt_id}, images


def _execution_error(status):
    for message in status.get("messages") or []:
        if isinstance(message, list) and len(message) == 2 and message[0] == "execution_error":
            data = message[1] if isinstance(message[1], dict) else {}
            return "%s in node %s (%s)" % (data.get("exception_message", "an error"),
                                           data.get("node_id"), data.get("node_type"))
    return "status error"


def _run_webui(server, folder, form):
    answer = server.call_json("POST", "/sdapi/v1/txt2img", form)
    encoded = answer.get("images") if isinstance(answer, dict) else None
    if not isinstance(encoded, list):
        raise SubmitError("the answer to POST /sdapi/v1/txt2img has no images")
    images = []
    for index, text in enumerate(encoded, 1):
        if not isinstance(text, str):
            raise SubmitError("image %d of the answer is not base64 text" % index)
        try:
            # The image, or a data URL of it.
            images.append(base64.b64decode(text.split(",", 1)[-1], validate=True))
        except ValueError:  # binascii.Error is one
            raise SubmitError("image %d of the answer is not base64" % index) from None
    return {}, images


_RUNS = {"comfyui": (COMFYUI_PROMPT, _run_comfyui), "webui": (TXT2IMG_REQUEST, _run_webui)}


def _forms(folder, manifest, name, report):
    """The (frame or None, form file, frame record or None) of what to submit: the render's
    form, or for a shot the form of every complete frame whose record lists one (read from the
    records, as an assembly would; a frame that is not complete is skipped, and said so)."""
    if not isinstance(manifest.get("sequence"), dict):
        _check_render(folder, manifest)
        path = os.path.join(folder, name)
        return [(None, path, None)] if os.path.isfile(path) else []
    found = shots.read_shot(folder)
    forms = []
    for number in sorted(found.records):
        record = found.records[number]
        form = numbered(name, number)
        if record is None or form not in record["files"]:
            continue
        if found.problems[number]:
            report("skipped frame %d, not complete: %s" % (number,
                                                          "; ".join(found.problems[number])))
            continue
        forms.append((number, os.path.join(folder, form), record))
    return forms


def _check_render(folder, manifest):
    """A single render's manifest that says it is not complete, or lists files the folder no
    longer holds as it gives them, is not submitted: the form or its images could be another
    render's."""
    path = os.path.join(folder, MANIFEST)
    if manifest.get("complete") is False:
        raise SubmitError("%s says its render is not complete (%s): nothing is submitted"
                          % (path, manifest.get("incomplete") or "files failed"))
    sizes = manifest.get("sizes")
    for relative, size in (sizes.items() if isinstance(sizes, dict) else ()):
        try:
            on_disk = os.stat(os.path.join(folder, str(relative))).st_size
        except OSError:
            on_disk = None
        if on_disk != size:
            raise SubmitError("%s lists %s of %s bytes, the folder %s: the files are not all of "
                              "its render; nothing is submitted" % (
                                  path, relative, size, "has none" if on_disk is None
                                  else "one of %d" % on_disk))


def _record(folder, frame, record, seen):
    """Records what one submission made: a render's in its manifest (replaced whole); a
    frame's in the frame's record, from which the shot's manifest is assembled again, so that
    the images stay listed through every later assembly."""
    if frame is not None:
        try:
            shots.record_generated(folder, frame, seen, record)
        except OutputError as error:
            raise SubmitError(str(error)) from None
        return
    path = os.path.join(folder, MANIFEST)
    manifest = _json_file(path, "cannot record the images in %s")
    manifest[GENERATED] = record
    write_atomic(path, encode_json(manifest))


_RESULT_EXTENSIONS = (".png", ".jpg", ".webp")


def _result_name(folder, shot):
    """The name of this submission's results: generated for the first, generated-2,
    generated-3, ... for each later one, so that a later submission never replaces what an
    earlier one saved (a render's files, or a shot's folder of them)."""
    run = 1
    while True:
        base = GENERATED if run == 1 else "%s-%d" % (GENERATED, run)
        taken = os.path.exists(os.path.join(folder, base)) if shot else any(
            os.path.exists(os.path.join(folder, base + extension))
            for extension in _RESULT_EXTENSIONS)
        if not taken:
            return base
        run += 1


def submit(folder, url, server="comfyui", timeout=600.0, report=print):
    """Submits the render's form (every frame's of a shot, in order) to the server at url and
    saves what it makes beside the render: generated.png (generated_2.png, ... for a batch), or
    generated/generated.0001.png per frame; a later submission's as generated-2.png,
    generated-2/generated-2.0001.png, ..., keeping the earlier ones; each frame's images are
    recorded as they arrive (in manifest.json; for a shot in the frame's record and the manifest
    assembled from the records).
    Raises SubmitError; what a failed frame got is not kept."""
    if server not in _RUNS:
        raise SubmitError("unknown server kind %r (comfyui or webui)" % server)
    if not timeout > 0:
        raise SubmitError("--timeout must be more than 0 seconds")
    connection = _Server(url, time.monotonic() + timeout)
    manifest_path = os.path.join(folder, MANIFEST)
    manifest = _json_file(manifest_path)
    name, run = _RUNS[server]
    forms = _forms(folder, manifest, name, report)
    if not forms:
        raise SubmitError("no %s in %s (they are written at render end when enableInference is "
                          "on and every conditioning image was written)" % (name, folder))
    base = _result_name(folder, shot=forms[0][0] is not None)
    if base != GENERATED:
        report("earlier results kept: this submission's are named %s" % base)
    saved_all = []
    for frame, path, seen in forms:
        form = _json_file(path)
        details, images = run(connection, folder, form)
        if not images:
            raise SubmitError("the server at %s made no image for %s" % (url, path))
        names = []
        for index, data in enumerate(images, 1):
            extension = _image_extension(data)
            if extension is None:
                raise SubmitError("image %d the server returned for %s is not a PNG, JPEG or "
                                  "WebP file" % (index, os.path.basename(path)))
            stem = base if index == 1 else "%s_%d" % (base, index)
            names.append(stem + extension if frame is None else
                         "%s/%s.%0*d%s" % (base, stem, FRAME_PADDING, frame,
                                           extension))
        for relative, data in zip(names, images):
            write_atomic(os.path.join(folder, relative), data)
        _record(folder, frame, {"server": server, "url": url, **details, "images": names}, seen)
        for relative in names:
            report("saved %s" % os.path.join(folder, relative))
        saved_all.extend(names)
    return saved_all
