"""Runs generation jobs, keeping the models of earlier jobs loaded."""

import gc
import hashlib
import logging
import os
import time

import controlnet_job

from . import conditioning, hints, output, prompts, steps, vae
from .errors import JobFailed, Stopped, first_line
from .models import resolve, revision
from .settings import Settings

log = logging.getLogger("controlnet_worker")


def pick_device(device):
    import torch

    if device == "auto":
        if torch.cuda.is_available():
            return "cuda"
        if getattr(torch.backends, "mps", None) and torch.backends.mps.is_available():
            return "mps"
        return "cpu"
    if device == "cuda" and not torch.cuda.is_available():
        raise ValueError("--device cuda: no CUDA device here")
    if device == "mps" and not (getattr(torch.backends, "mps", None)
                                and torch.backends.mps.is_available()):
        raise ValueError("--device mps: no MPS device here")
    if device not in ("cpu", "cuda", "mps"):
        raise ValueError("--device %s: not one of auto, cpu, cuda, mps" % device)
    return device


def pick_dtype(precision, device):
    import torch

    if precision == "auto":
        precision = "fp32" if device == "cpu" else "fp16"
    if precision not in ("fp32", "fp16"):
        raise ValueError("--precision %s: not one of auto, fp32, fp16" % precision)
    if precision == "fp16" and device == "cpu":
        # diffusers warns that half-precision pipelines fail on the CPU.
        raise ValueError("--precision fp16: half precision does not run on the CPU")
    return torch.float16 if precision == "fp16" else torch.float32


class Engine:
    def __init__(self, device="auto", precision="auto", cpu_offload=False,
                 single_file_config=None, vae_tiling="auto"):
        self.device = pick_device(device)
        self.dtype = pick_dtype(precision, self.device)
        if cpu_offload and self.device == "cpu":
            raise ValueError("--cpu-offload: needs a GPU to offload from")
        self.cpu_offload = cpu_offload
        self.vae_tiling = vae.check_mode(vae_tiling)
        # A diffusers folder with the configs and tokenizer a single-file checkpoint lacks;
        # None lets diffusers fetch them for the checkpoint's kind.
        self.single_file_config = single_file_config or os.environ.get("CONTROLNET_SINGLE_FILE_CONFIG")
        self.loads = 0
        self._bases = {}
        self._controlnets = {}
        self.aux = steps.Models(self)
        self.prompts = prompts.PromptCache()
        self.embeds = hints.EmbedCount()  # control images embedded, one a net and call

    # -- models, each loaded once ------------------------------------------------------------

    def release(self):
        """Frees every loaded model (serve calls it when idle); the next job loads again."""
        self._bases.clear()
        self._controlnets.clear()
        self.aux.clear()
        if self.prompts is not None:
            self.prompts.clear()
        self._return_cached()

    def _base(self, model):
        key = (model["kind"], model["source"])
        if key not in self._bases:
            from diffusers import StableDiffusionPipeline

            common = dict(safety_checker=None, requires_safety_checker=False, dtype=self.dtype)
            try:
                if model["kind"] == "file":
                    pipe = StableDiffusionPipeline.from_single_file(
                        model["source"], config=self.single_file_config,
                        local_files_only=self.single_file_config is not None, **common)
                else:
                    pipe = StableDiffusionPipeline.from_pretrained(
                        model["source"], local_files_only=model["kind"] == "folder", **common)
            except Exception as e:
                raise JobFailed("modelId", model["source"], "cannot be loaded (%s)" % first_line(e))
            if not self.cpu_offload:
                pipe.to(self.device)
            self.loads += 1
            self._bases[key] = {"pipe": pipe, "adapters": {}, "embedding": None, "tokens": []}
        return self._bases[key]

    def _controlnet(self, parameter, model):
        key = (model["kind"], model["source"])
        if key not in self._controlnets:
            from diffusers import ControlNetModel

            try:
                if model["kind"] == "file":
                    net = ControlNetModel.from_single_file(model["source"], dtype=self.dtype)
                else:
                    net = ControlNetModel.from_pretrained(
                        model["source"], local_files_only=model["kind"] == "folder",
                        dtype=self.dtype)
            except Exception as e:
                raise JobFailed(parameter, model["source"], "cannot be loaded (%s)" % first_line(e))
            if not self.cpu_offload:
                net.to(self.device)
            self.loads += 1
            self._controlnets[key] = net
        return self._controlnets[key]

    def _loras(self, base, pipe, loras):
        """Loads the job's LoRAs as adapters at their weights; drops the ones it does not name."""
        wanted = {}
        for lora in loras:
            name = "lora_" + hashlib.sha1(lora.model["source"].encode()).hexdigest()[:12]
            wanted.setdefault(name, [lora, 0.0])[1] += lora.weight
        for name in [n for n in base["adapters"] if n not in wanted]:
            pipe.delete_adapters(name)
            del base["adapters"][name]
        for name, (lora, _) in wanted.items():
            if name in base["adapters"]:
                continue
            try:
                pipe.load_lora_weights(lora.model["source"], adapter_name=name,
                                       local_files_only=lora.model["kind"] != "hub")
            except Exception as e:
                raise JobFailed(lora.parameter, lora.model["source"],
                                "cannot be loaded as a LoRA (%s)" % first_line(e))
            self.loads += 1
            base["adapters"][name] = lora.model["source"]
        if wanted:
            pipe.set_adapters(list(wanted), adapter_weights=[w for _, w in wanted.values()])
        return [{"source": lora.model["source"], "adapter_name": name, "weight": weight}
                for name, (lora, weight) in wanted.items()]

    def unet_loras(self, unet, loras):
        """The job's LoRAs (as _loras returns them) on a UNet of another model, the inpainting
        one: the same adapters at the same weights, its others dropped. A LoRA whose layers
        this UNet lacks is left out of it, the reason returned."""
        import diffusers

        have = set(getattr(unet, "peft_config", None) or {})
        names = [lora["adapter_name"] for lora in loras]
        stale = sorted(have - set(names))
        if stale:
            unet.delete_adapters(stale)
        problems, active = [], []
        for lora in loras:
            name = lora["adapter_name"]
            if name not in have:
                loader = diffusers.StableDiffusionPipeline
                try:
                    state, alphas, metadata = loader.lora_state_dict(
                        lora["source"], local_files_only=os.path.exists(lora["source"]),
                        return_lora_metadata=True)
                    loader.load_lora_into_unet(state, alphas, unet, adapter_name=name,
                                               metadata=metadata)
                except Exception as e:
                    problems.append("%s (%s)" % (lora["source"], first_line(e)))
                    if name in (getattr(unet, "peft_config", None) or {}):
                        unet.delete_adapters([name])
                    continue
                self.loads += 1
            active.append(lora)
        if active:
            unet.set_adapters([a["adapter_name"] for a in active],
                              weights=[a["weight"] for a in active])
        return problems

    def _embedding(self, base, pipe, embedding):
        source = embedding["source"] if embedding else None
        if base["embedding"] != source:
            if base["embedding"] is not None:
                pipe.unload_textual_inversion()
                base["embedding"], base["tokens"] = None, []
            if source is not None:
                before = set(pipe.tokenizer.get_vocab())
                try:
                    pipe.load_textual_inversion(source, local_files_only=embedding["kind"] != "hub")
                except Exception as e:
                    raise JobFailed("textualInversionModelId", source,
                                    "cannot be loaded as an embedding (%s)" % first_line(e))
                self.loads += 1
                base["embedding"] = source
                base["tokens"] = sorted(set(pipe.tokenizer.get_vocab()) - before)
        return {"source": source, "tokens": base["tokens"]} if source else None

    # -- one job ------------------------------------------------------------------------------

    def run_job(self, folder, frame=None, progress=None, should_stop=None):
        """Generates the job of folder (frame N of a shot), writes its picture and result
        record, and returns the record. Raises Stopped, having written nothing, when
        should_stop() turns true."""
        started = time.monotonic()
        if not os.path.isdir(folder):  # a render deleted since: nothing made, nothing written
            return self._failed("%s is not a folder (deleted since its render?)" % folder,
                                started)
        unwritable = False  # the folder already refused this job's files
        try:
            record = self._generate(folder, frame, progress, should_stop or (lambda: False),
                                    started)
        except Stopped:
            raise
        except (JobFailed, controlnet_job.JobError) as e:
            record = self._failed(str(e), started)
        except OSError as e:  # models and images are read as JobFailed: this is the writing
            unwritable = True
            record = self._failed("its files cannot be written in %s (%s)"
                                  % (folder, first_line(e)), started)
        except Exception as e:  # the worker serves the next job whatever this one did
            if isinstance(e, MemoryError) or type(e).__name__ == "OutOfMemoryError":
                self._return_cached()
                record = self._failed("out of memory generating on %s; try a smaller render "
                                      "or --cpu-offload" % self.device, started)
            else:
                log.exception("job %s frame %s", folder, frame)
                record = self._failed("generation failed: %s" % first_line(e), started)
        try:
            if record["state"] == "failed":
                controlnet_job.write_result(folder, frame, record)
            # As written: the format adds what it keeps beside the worker's keys.
            return controlnet_job.read_json(
                os.path.join(folder, controlnet_job.result_file(frame)), "the result record")
        except (OSError, ValueError) as e:
            # A folder gone or full: the job has failed, and says so to its caller at least.
            if unwritable:
                return record
            return self._failed("%s; its result record cannot be written in %s (%s)"
                                % (record.get("reason") or "done", folder, first_line(e)),
                                started)

    def _return_cached(self):
        """Memory the device's allocator keeps cached (models freed, a failed allocation's
        leftovers) goes back to the device, for the next job and other programs."""
        import torch

        gc.collect()  # pipelines hold cycles (hooks, configs): free their tensors now
        if self.device == "cuda":
            torch.cuda.empty_cache()
        elif self.device == "mps":
            torch.mps.empty_cache()

    @staticmethod
    def _failed(reason, started):
        return {"version": 1, "state": "failed", "reason": reason, "warnings": [], "image": None,
                "files": [], "reproduce": None, "seconds": round(time.monotonic() - started, 3)}

    def _generate(self, folder, frame, progress, should_stop, started):
        import diffusers
        import torch

        if should_stop():
            raise Stopped()
        job = Settings(controlnet_job.read_job(folder, frame))
        warnings = list(job.get("warnings", []))
        plan = steps.Plan(self, job, folder, frame, warnings)

        model = resolve("modelId", job.model)
        nets = [(c, self._controlnet(c.model_parameter, resolve(c.model_parameter, c.model)))
                for c in job.conditioning]
        images = [conditioning.load(folder, c, job) for c in job.conditioning]
        width, height = job.size(folder, images)
        plan.estimate(images)
        plan.prepare((width, height))
        base = self._base(model)
        components = {k: v for k, v in base["pipe"].components.items()
                      if k not in ("safety_checker", "feature_extractor", "image_encoder")}
        scheduler_class = type(components["scheduler"])
        if job.eta != 0 and "eta" not in _parameters(scheduler_class.step):
            # The scheduler would ignore eta: DDIM is the one SD schedules honour it with.
            scheduler_class = diffusers.DDIMScheduler
        components["scheduler"] = scheduler_class.from_config(components["scheduler"].config)
        common = dict(safety_checker=None, feature_extractor=None, requires_safety_checker=False)
        if nets:
            controlnet = nets[0][1] if len(nets) == 1 else diffusers.MultiControlNetModel(
                [n for _, n in nets])
            pipe = diffusers.StableDiffusionControlNetPipeline(controlnet=controlnet, **components,
                                                               **common)
        else:
            pipe = diffusers.StableDiffusionPipeline(**components, **common)
        if self.cpu_offload:
            pipe.enable_model_cpu_offload(device=self.device)
        pipe.set_progress_bar_config(disable=True)
        loras = self._loras(base, pipe, job.loras)
        embedding = self._embedding(
            base, pipe, resolve("textualInversionModelId", job.textual_inversion)
            if job.textual_inversion else None)

        pipe = plan.pipeline(pipe, loras)
        call = {"prompt": job.prompt, "negative_prompt": job.negative_prompt or None,
                "height": height, "width": width, "num_inference_steps": job.steps,
                "guidance_scale": job.guidance, "eta": job.eta}
        if nets:
            factors = [c.factor for c in job.conditioning]
            call["controlnet_conditioning_scale"] = factors[0] if len(factors) == 1 else factors
        final = {}

        def step_end(pipe_, i, t, tensors):
            if progress:
                progress(i + 1, pipe_.num_timesteps)
            final["latents"] = tensors["latents"]
            if should_stop():
                raise Stopped()
            return {}

        generator = torch.Generator("cpu").manual_seed(job.seed)
        kwargs = dict(call, generator=generator, callback_on_step_end=step_end,
                      callback_on_step_end_tensor_inputs=["latents"], output_type="pil")
        if nets:
            kwargs["image"] = [im.image for im in images] if len(images) > 1 else images[0].image
        plan.arguments(kwargs)
        tiling = vae.set_tiling(pipe.vae, pipe.vae_scale_factor, width, height, self.vae_tiling)
        with torch.inference_mode():
            prompts.use_embeddings(kwargs, self.prompts, pipe, prompts.encoder_key(
                (model["kind"], model["source"]), loras, embedding))
            with hints.embedded_once([n for _, n in nets], self.embeds):
                result = pipe(**kwargs).images
        if should_stop():
            raise Stopped()
        picture = plan.finish(result, progress, should_stop)
        if should_stop():
            raise Stopped()

        files = []
        plan.write(files)
        inputs = output.write_inputs(folder, frame, images, files)
        image = output.write_picture(folder, frame, picture, job, files, warnings)
        if job.save.get("latents") and "latents" in final:
            output.write_latents(folder, frame, final["latents"], files)
        if job.save.get("passes"):
            output.write_passes(folder, frame, images, (width, height), files)
        if job.save.get("settings"):
            output.write_settings(folder, frame, job.raw, files)

        call["negative_prompt"] = job.negative_prompt or None
        if nets:
            call["image"] = inputs
        plan.record_call(call)
        reproduce = {
            "pipeline": type(pipe).__name__,
            "diffusers": diffusers.__version__, "torch": torch.__version__,
            "device": self.device, "dtype": str(self.dtype).replace("torch.", ""),
            "model": dict(model, revision=revision(base["pipe"].unet),
                          config=self.single_file_config if model["kind"] == "file" else None),
            "controlnet": [dict(resolve(c.model_parameter, c.model), revision=revision(n))
                           for c, n in nets],
            "loras": loras, "textual_inversion": embedding,
            "scheduler": {"class": scheduler_class.__name__,
                          "config": dict(pipe.scheduler.config)},
            "generator": {"device": "cpu", "seed": job.seed},
            "vae_tiling": tiling,
            "call": call,
        }
        plan.reproduce(reproduce)
        record = {"version": 1, "state": "done", "reason": None, "warnings": warnings,
                  "image": image, "files": files + [controlnet_job.result_file(frame)],
                  "reproduce": reproduce, "seconds": round(time.monotonic() - started, 3)}
        controlnet_job.write_result(folder, frame, record)
        return record


def _parameters(function):
    import inspect

    return inspect.signature(function).parameters
