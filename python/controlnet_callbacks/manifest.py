"""The manifest's account of a render: its description, its data window and ``job``, what a
generation job needs (models, prompt, seeds, each conditioning image beside the ControlNet model
and factor that take it)."""
from controlnet_job import FORMAT_VERSION, PASS_NAMES

from . import conventions, kinds

__all__ = ["crop_box", "impossible_values", "job", "render_description"]


def render_description(render):
    """What every manifest says first of the render: node, camera, frame and data window."""
    min_x, min_y, max_x, max_y = render.window
    return {
        "node": render.node_name,
        "camera": render.camera_name,
        "resolution": [render.xres, render.yres],
        "channels": render.channels,
        "region": {"is_region": render.is_region, "min_x": min_x, "min_y": min_y,
                   "max_x": max_x, "max_y": max_y},
    }


def crop_box(render):
    """The data window within the frame as (x0, y0, x1, y1), end exclusive; None when the
    render covers the whole frame (or nothing of it)."""
    min_x, min_y, max_x, max_y = render.window
    x0, y0 = max(min_x, 0), max(min_y, 0)
    x1, y1 = min(max_x + 1, render.xres), min(max_y + 1, render.yres)
    if x0 >= x1 or y0 >= y1 or (x0, y0, x1, y1) == (0, 0, render.xres, render.yres):
        return None
    return x0, y0, x1, y1


def impossible_values(settings, steps, not_negative):
    """The warnings for settings no generation can run with: a step count below 1, a guidance
    or a factor below 0. Only the ones the job uses are checked; a value that is not a number
    (null: it was not finite, and said so) is left alone."""
    warnings = []
    number = lambda value: isinstance(value, (int, float)) and not isinstance(value, bool)
    for name in steps:
        value = settings.get(name)
        if number(value) and value < 1:
            warnings.append("job: %s is %s, below 1: a generation takes at least one step"
                            % (name, value))
    for name in not_negative:
        value = settings.get(name)
        if number(value) and value < 0:
            warnings.append("job: %s is %s, below 0: the generators take 0 or more" % (name, value))
    return warnings


def job(render, images):
    """The settings of one generation job, each conditioning image beside the ControlNet model
    and factor that take it; images is the manifest's pass name -> written files."""
    if render.settings is None:
        return None
    get = render.settings.get

    warnings = []

    def conditioning(pass_setting, model_setting, factor_setting):
        # An inputPass value is the pass kind less one.
        index = render.enum_indices.get(pass_setting)
        name = PASS_NAMES.get(index + 1 if index is not None else None)
        written = images.get(name, {})
        standard = conventions.standard_image(name, images)
        replaced = written.get("data_window", written.get("frame"))
        if standard:
            written = standard
        entry = {"pass": get(pass_setting),
                 "image": written.get("data_window", written.get("frame")),
                 "model": get(model_setting), "factor": get(factor_setting)}
        if "data_window" in written:
            entry["frame_image"] = written.get("frame")
        if standard:
            entry["replaces"] = replaced  # the driver's image, still in the manifest's images
        warning = kinds.kind_warning(model_setting, entry["model"], name, entry["image"])
        if warning:
            warnings.append(warning)
        return entry

    conditionings, factors = [], []
    if get("use3DRenderAsInput"):
        conditionings.append(conditioning("inputPass", "controlNetModelId", "controlNetFactor"))
        factors.append("controlNetFactor")
        if get("multipleConditioning"):
            conditionings.append(conditioning("extraInputPass", "extraControlNetModelId",
                                              "extraControlNetFactor"))
            factors.append("extraControlNetFactor")
    loras = [{"model": get(model), "weight": get(weight)}
             for switch, model, weight in (("useLora", "loraModelId", "loraWeight"),
                                           ("useExtraLora", "extraLoraModelId", "extraLoraWeight"))
             if get(switch)]
    upscaler = get("upscaler")
    upscale = None
    if upscaler not in (None, "none"):
        upscale = {"upscaler": upscaler,
                   "model": get("latentUpscalerModelId") if upscaler == "latent2x"
                   else get("ESRGanModelId"),
                   "steps": get("upscaleInferenceSteps"), "seed": get("upscaleSeed")}
    steps = ["inferenceSteps"] + (["upscaleInferenceSteps"] if upscale else [])
    warnings += impossible_values(render.settings, steps, ["guidance"] + factors)
    alpha_mode = get("alphaMode")
    return {
        "version": FORMAT_VERSION,
        "enabled": get("enableInference"),
        "model": get("modelId"),
        "inpainting_model": get("inpaintingModelId"),
        "prompt": get("prompt"),
        "negative_prompt": get("negativePrompt"),
        "steps": get("inferenceSteps"),
        "guidance": get("guidance"),
        "eta": get("eta"),
        "seed": get("seed"),
        "color_space": get("color_space"),
        "loras": loras,
        "textual_inversion": get("textualInversionModelId") if get("useTextualInversion") else None,
        "conditioning": conditionings,
        "warnings": warnings,
        "upscale": upscale,
        "alpha": {"mode": alpha_mode,
                  "model": get("imageSegModelId") if alpha_mode == "dichotomousImageSeg" else None},
        "normals_model": get("normalsModelId") if get("generateNormals") else None,
        "depth_model": get("depthModelId") if get("generateDepth") else None,
        "face_model": get("GPFGanModelId") if get("enhanceFaces") else None,
        "save": {"extension": get("extension"), "output_image": get("saveOutputImage"),
                 "latents": get("saveLatents"), "passes": get("savePasses"),
                 "settings": get("saveSettings")},
    }
