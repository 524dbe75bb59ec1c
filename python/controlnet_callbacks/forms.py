"""The job in the forms the generators take: a node-graph prompt for the node-graph server
(comfyui_prompt.json, the body of its POST /prompt) and a request body for the web UI's
POST /sdapi/v1/txt2img with its ControlNet extension (txt2img_request.json), and the mapping of
the node's model ids to each server's model names. Submitting them is client.py's, which only
the command line does."""
import base64
import io
import json
import os
import re
import struct

from controlnet_job import frame_file

from .documents import encode_json
from .renderer import renderer_warning

COMFYUI_PROMPT = "comfyui_prompt.json"
TXT2IMG_REQUEST = "txt2img_request.json"
MODEL_MAP_VARIABLE = "CONTROLNET_MODEL_MAP"
DEFAULT_MODEL_MAP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "model_names.json")
SERVERS = ("comfyui", "webui")

# What the node has no parameter for; the mapping file's "settings" override them. The web UI's
# "Just Resize" maps the image onto the latent without cropping: the conditioning images are
# already the frame's size, give or take the rounding to multiples of 8.
DEFAULT_SETTINGS = {
    "comfyui": {"sampler_name": "euler", "scheduler": "normal", "denoise": 1.0, "batch_size": 1,
                "filename_prefix": "controlnet"},
    "webui": {"resize_mode": "Just Resize", "control_mode": "Balanced", "pixel_perfect": False,
              "batch_size": 1},
}

_warned = set()  # (folder, text) already warned of during a shot: once per shot, not per frame


def model_map(path=None):
    """Per server, {"models": id -> name, "settings": ...} from the mapping file (the path in
    CONTROLNET_MODEL_MAP, else model_names.json beside this module); and a list of problems."""
    path = path or os.environ.get(MODEL_MAP_VARIABLE) or DEFAULT_MODEL_MAP
    problems = []
    try:
        with open(path, encoding="utf-8") as opened:
            data = json.load(opened)
        if not isinstance(data, dict):
            raise ValueError("not a JSON object")
    except (OSError, ValueError) as error:
        problems.append("cannot read the model map %s (%s): model ids are written as they are"
                        % (path, getattr(error, "strerror", None) or error))
        data = {}
    servers = {}
    for server in SERVERS:
        section = data.get(server) if isinstance(data.get(server), dict) else {}
        models = section.get("models") if isinstance(section.get("models"), dict) else {}
        settings = dict(DEFAULT_SETTINGS[server])
        given = section.get("settings") if isinstance(section.get("settings"), dict) else {}
        settings.update((key, value) for key, value in given.items() if key in settings)
        servers[server] = {"models": {str(k): str(v) for k, v in models.items()},
                           "settings": settings}
    return servers, problems


def round_to_8(value):
    """The nearest multiple of 8 (halves up), at least 8: latent sizes are an eighth of the
    image's."""
    return max(8, (int(value) + 4) // 8 * 8)


def frame_path(pattern, frame):
    """A sequence pattern of the manifest (canny/canny.%04d.png) for one frame."""
    if frame is None or pattern is None:
        return pattern
    return re.sub(r"%0(\d+)d", lambda match: "%0*d" % (int(match.group(1)), frame), pattern)


def numbered(name, frame):
    """comfyui_prompt.json, or for frame 7 of a shot comfyui_prompt/comfyui_prompt.0007.json:
    named as the shot's other numbered files."""
    if frame is None:
        return name
    stem, extension = os.path.splitext(name)
    return frame_file(stem, frame, extension=extension[1:])


def comfyui_prompt(job, images, size, models, settings):
    """The node-graph server's API prompt: checkpoint, the two prompts, per conditioning image
    a ControlNet applied after the one before, then sample, decode and save. images are the
    conditioning images' file names, in the job's order; models maps ids to file names."""
    nodes = {}

    def add(class_type, **inputs):
        node_id = str(len(nodes) + 1)
        nodes[node_id] = {"class_type": class_type, "inputs": inputs}
        return node_id

    checkpoint = add("CheckpointLoaderSimple", ckpt_name=models(job["model"]))
    positive = [add("CLIPTextEncode", text=job["prompt"] or "", clip=[checkpoint, 1]), 0]
    negative = [add("CLIPTextEncode", text=job["negative_prompt"] or "", clip=[checkpoint, 1]), 0]
    for image, entry in zip(images, job["conditioning"]):
        loaded = add("LoadImage", image=image)
        control = add("ControlNetLoader", control_net_name=models(entry["model"]))
        applied = add("ControlNetApplyAdvanced", positive=positive, negative=negative,
                      control_net=[control, 0], image=[loaded, 0], strength=entry["factor"],
                      start_percent=0.0, end_percent=1.0)
        positive, negative = [applied, 0], [applied, 1]
    latent = add("EmptyLatentImage", width=round_to_8(size[0]), height=round_to_8(size[1]),
                 batch_size=settings["batch_size"])
    sampled = add("KSampler", model=[checkpoint, 0], seed=job["seed"], steps=job["steps"],
                  cfg=job["guidance"], sampler_name=settings["sampler_name"],
                  scheduler=settings["scheduler"], positive=positive, negative=negative,
                  latent_image=[latent, 0], denoise=settings["denoise"])
    decoded = add("VAEDecode", samples=[sampled, 0], vae=[checkpoint, 2])
    add("SaveImage", images=[decoded, 0], filename_prefix=settings["filename_prefix"])
    return {"prompt": nodes}


def txt2img_request(job, encoded_images, size, models, settings):
    """The web UI's txt2img body, one ControlNet unit per conditioning image (base64 PNG, in
    the job's order). The checkpoint is chosen through override_settings."""
    body = {
        "prompt": job["prompt"] or "",
        "negative_prompt": job["negative_prompt"] or "",
        "steps": job["steps"],
        "cfg_scale": job["guidance"],
        "seed": job["seed"],
        "width": round_to_8(size[0]),
        "height": round_to_8(size[1]),
        "eta": job["eta"],
        "batch_size": settings["batch_size"],
        "override_settings": {"sd_model_checkpoint": models(job["model"])},
    }
    units = [{"enabled": True, "module": "none", "model": models(entry["model"]),
              "weight": entry["factor"], "image": image, "resize_mode": settings["resize_mode"],
              "control_mode": settings["control_mode"], "pixel_perfect": settings["pixel_perfect"],
              "guidance_start": 0.0, "guidance_end": 1.0}
             for image, entry in zip(encoded_images, job["conditioning"])]
    if units:  # a web UI without the extension refuses a script it does not have
        body["alwayson_scripts"] = {"controlnet": {"args": units}}
    return body


def _left_out(job):
    """What of the job the two forms do not carry."""
    parts = ["LoRA %s" % lora.get("model") for lora in job.get("loras") or []]
    if job.get("textual_inversion"):
        parts.append("textual inversion %s" % job["textual_inversion"])
    if job.get("upscale"):
        parts.append("upscaler %s" % job["upscale"].get("upscaler"))
    return parts


def write_forms(writer, job, resolution, frame=None):
    """Writes comfyui_prompt.json and txt2img_request.json of the job into the writer's folder
    (for a frame of a shot the numbered files, its images the job's patterns for that frame);
    returns the names written. Nothing when the job is off or a conditioning image is missing:
    a form without it would make another picture than the job's."""
    if not job or not job.get("enabled"):
        return []
    folder = writer.folder

    def warn(text):
        if frame is not None:
            if (folder, text) in _warned:
                return
            _warned.add((folder, text))
        renderer_warning("render_finished: " + text)

    images = []
    for entry in job.get("conditioning") or []:
        image = frame_path(entry.get("image"), frame)
        if image is None or not os.path.isfile(os.path.join(folder, image)):
            warn("no generation forms: the %s conditioning image %s was not written"
                 % (entry.get("pass"), image or "(none)"))
            return []
        images.append(image)
    servers, problems = model_map()
    for text in problems:
        warn(text)
    left_out = _left_out(job)
    if left_out:
        warn("the generation forms leave out the job's " + ", ".join(left_out))
    names = [numbered(name, frame) for name in (COMFYUI_PROMPT, TXT2IMG_REQUEST)]
    try:
        forms = _forms_of(job, folder, images, resolution, servers, warn)
    except Exception as error:  # an image that cannot be read: reported as the files are
        writer.failures.append("cannot write %s: %s" % (" and ".join(
            os.path.join(folder, name) for name in names), getattr(error, "strerror", None)
            or error))
        return []
    written = []
    for name, data in zip(names, forms):
        if writer.write(name, lambda data=data: encode_json(data)):
            written.append(name)
    return written


def _image_size(data):
    """(width, height) of an image file's bytes: a PNG's from its header, others through
    Pillow (which raises for what is not an image)."""
    if data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR" and len(data) >= 24:
        return struct.unpack(">II", data[16:24])
    from PIL import Image  # the module's images are PNG files: only for another image

    with Image.open(io.BytesIO(data)) as opened:
        return opened.size


def _forms_of(job, folder, images, resolution, servers, warn):

    def names(server):
        known = servers[server]["models"]

        def name(model_id):
            if model_id in known:
                return known[model_id]
            warn("model id %r has no %s name in the model map; written as it is"
                 % (model_id, server))
            return model_id
        return name

    size = resolution
    encoded = []
    for image in images:
        with open(os.path.join(folder, image), "rb") as opened:
            data = opened.read()
        if not encoded:
            size = _image_size(data)
        encoded.append(base64.b64encode(data).decode("ascii"))
    return (comfyui_prompt(job, images, size, names("comfyui"), servers["comfyui"]["settings"]),
            txt2img_request(job, encoded, size, names("webui"), servers["webui"]["settings"]))
