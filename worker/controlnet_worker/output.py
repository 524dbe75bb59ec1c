"""The files a job writes, each whole or not at all."""

import io
import json
import os

import controlnet_job

# Pillow's writer for each extension the node offers.
FORMATS = {"png": "PNG", "tga": "TGA", "jpeg": "JPEG", "tiff": "TIFF", "sgi": "SGI"}


def _suffix(frame):
    return "" if frame is None else ".%04d" % frame


def _write(folder, name, data, files):
    controlnet_job.write_atomic(os.path.join(folder, name), data, within=folder)
    files.append(name)


def encode(image, extension):
    buffer = io.BytesIO()
    if extension == "jpeg":
        image = image.convert("RGB")  # JPEG keeps no alpha
        image.save(buffer, "JPEG", quality=95)
    else:
        image.save(buffer, FORMATS[extension])
    return buffer.getvalue()


def write_picture(folder, frame, picture, job, files, warnings):
    data = encode(picture, job.extension)
    name = controlnet_job.image_file(frame, job.extension)
    if job.save.get("output_image"):
        # A copy per seed that a later job of the same render does not overwrite.
        _write(folder, "generation/generated%s.seed%d.%s" % (_suffix(frame), job.seed,
                                                             job.extension), data, files)
    _write(folder, name, data, files)
    return name


def write_inputs(folder, frame, images, files):
    """The conditioning files the call used: the render's own, or the sRGB beauty written
    beside the picture."""
    names = []
    for i, im in enumerate(images):
        if im.converted:
            name = "generation/conditioning%s.%d.srgb.png" % (_suffix(frame), i)
            _write(folder, name, encode(im.image, "png"), files)
            names.append(name)
        else:
            names.append(im.path)
    return names


def write_passes(folder, frame, images, size, files):
    """Each conditioning image at the size the ControlNet took it."""
    for i, im in enumerate(images):
        name = "generation/conditioning%s.%d.%s.png" % (_suffix(frame), i, im.entry.pass_name)
        _write(folder, name, encode(im.image.resize(size), "png"), files)


def write_latents(folder, frame, latents, files):
    from safetensors.torch import save

    data = save({"latents": latents.detach().float().contiguous().cpu()})
    _write(folder, controlnet_job.latents_file(frame), data, files)


def write_settings(folder, frame, job, files):
    name = "generation/settings%s.json" % _suffix(frame)
    _write(folder, name, (json.dumps(job, indent=1) + "\n").encode(), files)
