"""A job's values, checked, each failure named by the node parameter a user sets."""

import json
import numbers
import os

from .errors import JobFailed

EXTENSIONS = ("png", "tga", "jpeg", "tiff", "sgi")
_SLOTS = (("controlNetModelId", "controlNetFactor", "inputPass"),
          ("extraControlNetModelId", "extraControlNetFactor", "extraInputPass"))
_LORA_SLOTS = (("loraModelId", "loraWeight"), ("extraLoraModelId", "extraLoraWeight"))


def _number(parameter, value, low=None, integer=False):
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or value != value:
        raise JobFailed(parameter, value, "not a number")
    if value in (float("inf"), float("-inf")):
        raise JobFailed(parameter, value, "not a finite number")
    if integer and int(value) != value:
        raise JobFailed(parameter, value, "not a whole number")
    if low is not None and value < low:
        raise JobFailed(parameter, value, "must be at least %s" % low)
    return int(value) if integer else float(value)


def check_seed(parameter, seed):
    if seed >= 2 ** 63:
        raise JobFailed(parameter, seed, "too large for a generator seed")


class Conditioning:
    def __init__(self, entry, slot):
        self.model_parameter, self.factor_parameter, self.pass_parameter = _SLOTS[slot]
        if not isinstance(entry, dict):
            raise JobFailed(self.pass_parameter, entry, "not a conditioning entry")
        self.pass_name = entry.get("pass")
        self.image = entry.get("image")
        self.model = entry.get("model")
        self.factor = _number(self.factor_parameter, entry.get("factor"), low=0.0)


class Lora:
    def __init__(self, entry, slot):
        self.parameter, weight_parameter = _LORA_SLOTS[entry.get("slot", slot)
                                                       if isinstance(entry, dict) else slot]
        if not isinstance(entry, dict):
            raise JobFailed(self.parameter, entry, "not a LoRA entry")
        from .models import resolve
        self.model = resolve(self.parameter, entry.get("model"))
        self.weight = _number(weight_parameter, entry.get("weight"))


class Settings:
    def __init__(self, job):
        if not isinstance(job, dict):
            raise JobFailed(None, None, "the job is not a JSON object")
        self.raw = job
        if job.get("enabled") is False:
            raise JobFailed("enableInference", False, "the job asks for no generation")
        self.model = job.get("model")
        self.prompt = job.get("prompt")
        if not isinstance(self.prompt, str):
            raise JobFailed("prompt", self.prompt, "not text")
        self.negative_prompt = job.get("negative_prompt") or ""
        if not isinstance(self.negative_prompt, str):
            raise JobFailed("negativePrompt", self.negative_prompt, "not text")
        self.steps = _number("inferenceSteps", job.get("steps"), low=1, integer=True)
        self.guidance = _number("guidance", job.get("guidance"), low=0.0)
        self.eta = _number("eta", job.get("eta", 0.0), low=0.0)
        if self.eta > 1:
            raise JobFailed("eta", self.eta, "must lie between 0 and 1")
        self.seed = _number("seed", job.get("seed"), low=0, integer=True)
        check_seed("seed", self.seed)
        self.color_space = job.get("color_space", "sRGB")
        loras = job.get("loras") or []
        if len(loras) > 2:
            raise JobFailed("useExtraLora", len(loras), "at most two LoRAs")
        self.loras = [Lora(entry, i) for i, entry in enumerate(loras)]
        self.textual_inversion = job.get("textual_inversion") or None
        entries = job.get("conditioning") or []
        if len(entries) > 2:
            raise JobFailed("multipleConditioning", len(entries), "at most two conditionings")
        self.conditioning = [Conditioning(entry, i) for i, entry in enumerate(entries)]
        self.save = job.get("save") or {}
        self.extension = self.save.get("extension", "png")
        if self.extension not in EXTENSIONS:
            raise JobFailed("extension", self.extension, "not one of " + ", ".join(EXTENSIONS))

    def get(self, key, default=None):
        return self.raw.get(key, default)

    def size(self, folder, images):
        """The picture's width and height: the first conditioning image's (the render's, or
        its region's), else the render's resolution; rounded down to a multiple of 8, as the
        model's latents are an eighth of the picture."""
        if images:
            width, height = images[0].image.size
        else:
            width, height = self._resolution(folder)
        if width < 8 or height < 8:
            raise JobFailed("resolution", "%dx%d" % (width, height),
                            "smaller than the model's 8 pixels")
        return width // 8 * 8, height // 8 * 8

    def _resolution(self, folder):
        size = self.raw.get("resolution")
        if size is None:
            try:
                with open(os.path.join(folder, "manifest.json")) as f:
                    size = json.load(f).get("resolution")
            except (OSError, ValueError):
                size = None
        if not (isinstance(size, list) and len(size) == 2 and all(isinstance(v, int) for v in size)):
            raise JobFailed("resolution", size, "the render's size is not in its manifest")
        return size
