"""The steps of a job around its diffusion call: maps estimated from the beauty, the object's
mask and the inpainting pass, the upscalers and the faces.

A step whose weights are missing or do not fit gives one warning line and is left out; the
picture is still made. The engine calls in at a few points of its own flow (Plan below) and
keeps the loaded models between jobs (Models)."""

import logging
import os

import numpy as np
from PIL import Image

import controlnet_job

from . import auxiliary, conditioning, output
from .auxiliary import faces
from .errors import JobFailed, Stopped, first_line
from .models import resolve, revision
from .settings import check_seed

log = logging.getLogger("controlnet_worker")

TILE, OVERLAP = 512, 32  # Real-ESRGAN's tiles, in input pixels


def _warning(error, skipped):
    return "%s; %s" % (error, skipped)


def _hub_folders():
    from huggingface_hub import constants

    return [constants.HF_HUB_CACHE]


class Models:
    """The auxiliary models of earlier jobs, each loaded once; a failed load is tried again by
    the next job that names it (its file may have been put in place since)."""

    def __init__(self, engine):
        self.engine = engine
        self._loaded = {}

    def clear(self):
        self._loaded.clear()

    def get(self, key, load):
        if key not in self._loaded:
            self._loaded[key] = load()
            self.engine.loads += 1
        return self._loaded[key]

    def _device(self):
        return None if self.engine.cpu_offload else self.engine.device

    def upscaler(self, name):
        return self.get(("esrgan", name, tuple(auxiliary.model_folders())),
                        lambda: auxiliary.load_upscaler(name, device=self._device()))

    def face_restorer(self, name):
        return self.get(("gfpgan", name, tuple(auxiliary.model_folders())),
                        lambda: auxiliary.load_face_restorer(name, device=self._device()))

    def segmenter(self, name):
        return self.get(("isnet", name, tuple(auxiliary.model_folders())),
                        lambda: auxiliary.load_segmenter(name))

    def normals(self, name):
        return self.get(("normals", name, tuple(auxiliary.model_folders())),
                        lambda: auxiliary.load_normals_estimator(name))

    def depth(self, name):
        return self.get(("depth", name, tuple(auxiliary.model_folders())),
                        lambda: auxiliary.load_depth_estimator(name, device=self._device()))

    def _pretrained(self, parameter, name, model, load):
        def attempt():
            try:
                return load()
            except Exception as e:
                folders = [model["source"]] if model["kind"] != "hub" else _hub_folders()
                raise auxiliary.WeightsError(parameter, name, folders,
                                             "cannot be loaded (%s)" % first_line(e)) from None
        return self.get((parameter, model["kind"], model["source"]), attempt)

    def latent_upscaler(self, name, model):
        from diffusers import StableDiffusionLatentUpscalePipeline

        def load():
            pipe = StableDiffusionLatentUpscalePipeline.from_pretrained(
                model["source"], local_files_only=model["kind"] != "hub", dtype=self.engine.dtype)
            if not self.engine.cpu_offload:
                pipe.to(self.engine.device)
            pipe.set_progress_bar_config(disable=True)
            return pipe
        return self._pretrained("latentUpscalerModelId", name, model, load)

    def inpainting_unet(self, name, model):
        """Only the inpainting model's UNet: its text encoder, VAE and tokenizer are those of
        SD 1.5, which the job's base pipeline already holds."""
        from diffusers import UNet2DConditionModel

        def load():
            if model["kind"] == "file":
                unet = UNet2DConditionModel.from_single_file(
                    model["source"], dtype=self.engine.dtype, **self.single_file_config())
            else:
                unet = UNet2DConditionModel.from_pretrained(
                    model["source"], subfolder="unet", local_files_only=model["kind"] != "hub",
                    dtype=self.engine.dtype)
            if unet.config.in_channels != 9:
                raise ValueError("its UNet takes %d channels, not the 9 of an inpainting model"
                                 % unet.config.in_channels)
            if not self.engine.cpu_offload:
                unet.to(self.engine.device)
            return unet
        return self._pretrained("inpaintingModelId", name, model, load)

    def single_file_config(self):
        """How a single-file inpainting checkpoint gets its UNet's config: from the base's
        configs folder (--single-file-config) with the 9 input channels of an inpainting model,
        with no hub; else diffusers fetches the config of the checkpoint's kind."""
        folder = self.engine.single_file_config
        if folder is None:
            return {}
        return {"config": folder, "subfolder": "unet", "in_channels": 9,
                "local_files_only": True}


def _number(parameter, value, low):
    if isinstance(value, bool) or not isinstance(value, int) or value < low:
        raise JobFailed(parameter, value, "must be a whole number, at least %d" % low)
    return value


def _beauty_file(folder, frame, job):
    """The render's beauty, as the render named it: its data window's crop first, as the
    conditioning images are."""
    if frame is None:
        try:
            images = controlnet_job.read_json(os.path.join(folder, "manifest.json"), "the manifest")
        except ValueError:
            images = {}
        entry = (images.get("images") or {}).get("beauty") if isinstance(images, dict) else None
        names = [entry.get("data_window"), entry.get("frame")] if isinstance(entry, dict) else []
    else:
        names = [controlnet_job.frame_file("beauty", frame, controlnet_job.CROP_SUFFIX),
                 controlnet_job.frame_file("beauty", frame)]
    names += [c.image for c in job.conditioning if c.pass_name == "current_image"]
    for name in names:
        if controlnet_job.inside_name(name) and os.path.isfile(os.path.join(folder, name)):
            return name
    return None


class Plan:
    """One job's auxiliary steps: made before the models load, called at the engine's hooks."""

    def __init__(self, engine, job, folder, frame, warnings):
        self.engine, self.job, self.folder, self.frame = engine, job, folder, frame
        self.models = engine.aux
        self.warnings = warnings
        self.steps = []  # what the record's reproduce lists, in order
        self.outputs = []  # (file name, PIL image) written with the picture
        self.object_mask = None  # HxW uint8, 255 = the render's, kept
        self.inpaint_image = None
        self.inpainting = None
        self.latent_upscaler = self.esrgan = self.restorer = None
        upscale = job.get("upscale")
        self.upscaler = upscale.get("upscaler") if isinstance(upscale, dict) else None
        if self.upscaler not in (None, "none", "latent2x", "RealESRGAN"):
            raise JobFailed("upscaler", self.upscaler, "not one of none, latent2x, RealESRGAN")
        if self.upscaler == "latent2x":
            self.upscale_steps = _number("upscaleInferenceSteps", upscale.get("steps"), 1)
            self.upscale_seed = _number("upscaleSeed", upscale.get("seed"), 0)
            check_seed("upscaleSeed", self.upscale_seed)
        alpha = job.get("alpha") or {}
        self.alpha_mode = alpha.get("mode") or "none"
        if self.alpha_mode not in ("none", "fromRGBA", "dichotomousImageSeg"):
            raise JobFailed("alphaMode", self.alpha_mode,
                            "not one of none, fromRGBA, dichotomousImageSeg")
        self.segmenter_name = alpha.get("model") or auxiliary.segmentation.DEFAULT_MODEL
        self._beauty = None
        self.beauty_name = None

    def _suffix(self):
        return "" if self.frame is None else ".%04d" % self.frame

    def _file(self, stem):
        return "generation/%s%s.png" % (stem, self._suffix())

    def _try(self, load, skipped):
        try:
            return load()
        except auxiliary.WeightsError as e:
            self.warnings.append(_warning(e, skipped))
            return None

    def beauty(self, why):
        """The beauty as RGB(A) uint8, its colour as the models see it (sRGB); None, warned
        of, when the render wrote none."""
        if self._beauty is None:
            name = _beauty_file(self.folder, self.frame, self.job)
            if name is None:
                self.warnings.append("%s: the render wrote no beauty image; left out" % why)
                return None
            with Image.open(os.path.join(self.folder, name)) as im:
                pixels = np.array(im.convert("RGBA" if "A" in im.getbands() else "RGB"))
            if str(self.job.color_space).lower() == "linear":
                rgb = conditioning.linear_to_srgb(pixels[:, :, :3] / 255.0)
                pixels[:, :, :3] = np.round(rgb * 255.0).astype(np.uint8)
            self._beauty, self.beauty_name = pixels, name
        return self._beauty

    # -- before the first pass -----------------------------------------------------------------

    def estimate(self, images):
        """Estimated depth and normals from the beauty, in place of the rendered passes of the
        conditioning that take them: the switch is the user's explicit request, and the estimate
        is what those ControlNets were trained on."""
        for key, parameter, stem, passes, load in (
                ("depth_model", "generateDepth", "depth_estimated", ("depth",), self.models.depth),
                ("normals_model", "generateNormals", "normals_estimated", ("normals",),
                 self.models.normals)):
            name = self.job.get(key)
            if not name:
                continue
            estimator = self._try(lambda: load(name), "%s left out" % parameter)
            beauty = self.beauty(parameter) if estimator is not None else None
            if beauty is None:
                continue
            picture = Image.fromarray(estimator.control_image(beauty[:, :, :3]), "RGB")
            file = self._file(stem)
            self.outputs.append((file, picture))
            replaced = []
            for i, im in enumerate(images):
                if im.entry.pass_name in passes:
                    images[i] = conditioning.Input(im.entry, file, picture, False)
                    replaced.append(i)
            self.steps.append({"step": stem, "model": str(getattr(estimator, "source", None)
                                                          or estimator.path),
                               "from": self.beauty_name, "file": file,
                               "conditioning": replaced})

    def prepare(self, size):
        """Loads what the steps after the first pass need, and the mask; before the first pass,
        which a latent upscaler changes (latents out, no decoding)."""
        if self.alpha_mode != "none":
            self._mask(size)
            if self.object_mask is not None:
                name = self.job.get("inpainting_model") or "runwayml/stable-diffusion-inpainting"
                model = self._try(lambda: self._resolved("inpaintingModelId", name),
                                  "inpainting left out")
                if model is not None:
                    self.inpainting = self._try(
                        lambda: (model, self.models.inpainting_unet(name, model)),
                        "inpainting left out")
                if self.inpainting is None:
                    self.object_mask = None
        if self.upscaler == "latent2x":
            name = self.job.get("upscale").get("model") or "stabilityai/sd-x2-latent-upscaler"
            model = self._try(lambda: self._resolved("latentUpscalerModelId", name),
                              "upscaling left out")
            if model is not None:
                self.latent_upscaler = self._try(
                    lambda: (model, self.models.latent_upscaler(name, model)), "upscaling left out")
        elif self.upscaler == "RealESRGAN":
            name = self.job.get("upscale").get("model") or auxiliary.upscale.DEFAULT_MODEL
            self.esrgan = self._try(lambda: self.models.upscaler(name), "upscaling left out")
        if self.job.get("face_model"):
            self.restorer = self._try(lambda: self.models.face_restorer(self.job.get("face_model")),
                                      "enhanceFaces left out")

    @staticmethod
    def _resolved(parameter, name):
        try:
            return resolve(parameter, name)
        except JobFailed as e:
            raise auxiliary.WeightsError(parameter, name, [os.path.expanduser(str(name))],
                                         str(e).split(": ", 1)[-1]) from None

    def _mask(self, size):
        why = "alphaMode=" + self.alpha_mode
        beauty = self.beauty(why)
        if beauty is None:
            return
        if self.alpha_mode == "fromRGBA":
            if beauty.shape[2] != 4:
                self.warnings.append("%s: the beauty %s has no alpha; inpainting left out"
                                     % (why, self.beauty_name))
                return
            mask = beauty[:, :, 3].copy()
            model = None
        else:
            segmenter = self._try(lambda: self.models.segmenter(self.segmenter_name),
                                  "inpainting left out")
            if segmenter is None:
                return
            mask = np.round(segmenter.mask(beauty[:, :, :3]) * 255.0).astype(np.uint8)
            model = str(segmenter.path)
        render = Image.fromarray(beauty[:, :, :3], "RGB")
        if render.size != tuple(size):
            # The picture's size is the render's rounded down to 8: the kept side follows it.
            render = render.resize(size, Image.BICUBIC)
            mask = np.asarray(Image.fromarray(mask, "L").resize(size, Image.BILINEAR))
        self.object_mask, self.inpaint_image = mask, render
        self.outputs += [(self._file("object_mask"), Image.fromarray(mask, "L")),
                         (self._file("inpaint_mask"),
                          Image.fromarray(auxiliary.repaint_mask(mask), "L")),
                         (self._file("inpaint_image"), render)]
        self.steps.append({"step": "mask", "alphaMode": self.alpha_mode, "from": self.beauty_name,
                           "model": model, "object_mask": self._file("object_mask")})

    def pipeline(self, pipe, loras):
        """The first pass's pipeline: with a mask, the inpainting one, holding the base's text
        encoder, VAE, tokenizer, scheduler and ControlNets with the inpainting model's UNet,
        which takes the job's LoRAs as the base's UNet does."""
        import diffusers

        if self.inpainting is None:
            return pipe
        model, unet = self.inpainting
        components = dict(pipe.components, unet=unet)
        cls = (diffusers.StableDiffusionControlNetInpaintPipeline if "controlnet" in components
               else diffusers.StableDiffusionInpaintPipeline)
        inpaint = cls(**components, requires_safety_checker=False)
        inpaint.set_progress_bar_config(disable=True)
        if self.engine.cpu_offload:
            inpaint.enable_model_cpu_offload(device=self.engine.device)
        for problem in self.engine.unet_loras(unet, loras):
            self.warnings.append("loraModelId: the inpainting model's UNet takes no LoRA %s; "
                                 "it reaches the inpainting pass through the text encoder only"
                                 % problem)
        return inpaint

    def arguments(self, kwargs):
        """The first pass's call with the steps': the render and its mask for inpainting (the
        conditioning images are then `control_image`), latents out for the latent upscaler."""
        if self.inpainting is not None:
            if "image" in kwargs:
                kwargs["control_image"] = kwargs.pop("image")
            kwargs.update(image=self.inpaint_image,
                          mask_image=Image.fromarray(auxiliary.repaint_mask(self.object_mask), "L"),
                          strength=1.0)
        if self.latent_upscaler is not None:
            kwargs["output_type"] = "latent"

    def record_call(self, call):
        """The record's call as arguments() made it, with file names for the pictures."""
        if self.inpainting is not None:
            if "image" in call:
                call["control_image"] = call.pop("image")
            call.update(image=self._file("inpaint_image"), mask_image=self._file("inpaint_mask"),
                        strength=1.0)
        if self.latent_upscaler is not None:
            call["output_type"] = "latent"

    # -- after the first pass ------------------------------------------------------------------

    def finish(self, images, progress, should_stop):
        """The first pass's output -> the job's picture (PIL RGB)."""
        import torch

        if self.latent_upscaler is not None:
            model, up = self.latent_upscaler
            total = self.upscale_steps

            def step(i, t, latents):
                if progress:
                    progress(i + 1, total)
                if should_stop():
                    raise Stopped()

            generator = torch.Generator("cpu").manual_seed(self.upscale_seed)
            call = {"prompt": self.job.prompt, "num_inference_steps": self.upscale_steps,
                    "guidance_scale": 0.0}
            with torch.inference_mode():
                picture = up(image=images, generator=generator, callback=step, callback_steps=1,
                             output_type="pil", **call).images[0]
            self.steps.append({
                "step": "latent_upscale", "pipeline": type(up).__name__,
                "model": dict(model, revision=revision(up.unet)),
                "generator": {"device": "cpu", "seed": self.upscale_seed},
                "call": dict(call, image="the first pass's latents (output_type='latent')")})
        else:
            picture = images[0]
        picture = picture.convert("RGB")
        scale = picture.size[0] / self.inpaint_image.size[0] if self.object_mask is not None else 1
        if self.object_mask is not None and scale == 1:
            picture = self._composite(picture)
        if self.esrgan is not None:
            picture = Image.fromarray(self.esrgan.upscale(np.asarray(picture), TILE, OVERLAP))
            self.steps.append({"step": "realesrgan", "weights": str(self.esrgan.path),
                               "scale": self.esrgan.scale, "tile": TILE, "overlap": OVERLAP})
        if self.object_mask is not None and scale != 1:
            picture = self._composite(picture)
        if self.restorer is not None:
            # The detector looked up at call time, so that a test can stand in for it.
            restored, boxes = auxiliary.restore_faces(np.asarray(picture), self.restorer,
                                                      detect=faces.detect_faces)
            picture = Image.fromarray(restored)
            self.steps.append({"step": "faces", "weights": str(self.restorer.path),
                               "boxes": [list(b) for b in boxes]})
        return picture

    def _composite(self, picture):
        """The render's own pixels back on the kept side. A latent upscaler's picture is born
        twice the render's size: the render and its mask are enlarged to it first."""
        render, mask = self.inpaint_image, self.object_mask
        if picture.size != render.size:
            render = render.resize(picture.size, Image.BICUBIC)
            mask = np.asarray(Image.fromarray(mask, "L").resize(picture.size, Image.BILINEAR))
        kept = auxiliary.composite_kept(np.asarray(picture), np.asarray(render), mask)
        self.steps.append({"step": "composite", "render": self._file("inpaint_image"),
                           "object_mask": self._file("object_mask"),
                           "size": list(picture.size)})
        return Image.fromarray(kept)

    def write(self, files):
        for name, picture in self.outputs:
            output._write(self.folder, name, output.encode(picture, "png"), files)

    def reproduce(self, reproduce):
        if self.inpainting is not None:
            model, unet = self.inpainting
            reproduce["inpainting_model"] = dict(
                model, revision=revision(unet), component="unet",
                single_file=self.models.single_file_config() if model["kind"] == "file" else None)
        reproduce["steps"] = self.steps
