"""File names of a job folder. A frame number is written with at least FRAME_PADDING digits;
None stands for a single render (no number in the name)."""

import os
import re

# Bumped when a reader of an older format would misread a newer folder.
FORMAT_VERSION = 1

MANIFEST = "manifest.json"
RECORDS = "frames"  # one record per frame of a shot
GENERATED = "generated"  # what submit made from the render's (or a frame's) form
GENERATION = "generation"  # what the generation worker made
CROP_SUFFIX = "_crop"
FRAME_PADDING = 4

# The driver's pass kinds (receive_bucket's pass_kind) and the images they name.
PASS_NAMES = {1: "beauty", 2: "normals", 3: "depth", 4: "canny", 5: "sobel", 6: "hough", 7: "openpose"}


def _number(frame):
    return "%0*d" % (FRAME_PADDING, frame)


def frame_file(name, number, suffix="", extension="png"):
    """A pass image of frame `number`: canny/canny.0001.png."""
    return "%s/%s%s.%s.%s" % (name, name, suffix, _number(number), extension)


def record_file(number):
    """The record of frame `number`: frames/0001.json."""
    return "%s/%s.json" % (RECORDS, _number(number))


def _generation_file(stem, frame, extension):
    if frame is None:
        return "%s/%s.%s" % (GENERATION, stem, extension)
    return "%s/%s.%s.%s" % (GENERATION, stem, _number(frame), extension)


def result_file(frame=None):
    """The result record of a job: generation/generated.json, generation/generated.0001.json."""
    return _generation_file(GENERATED, frame, "json")


def image_file(frame=None, extension="png"):
    """The generated picture: generation/generated.png, generation/generated.0001.png."""
    return _generation_file(GENERATED, frame, extension)


def latents_file(frame=None):
    """The final latents, when the job keeps them: generation/latents[.0001].safetensors."""
    return _generation_file("latents", frame, "safetensors")


def inside_name(name):
    """Whether `name` is a file name inside a job folder: relative, with no ".." part. A job
    or manifest naming another place (an absolute path, "../x") must not make a worker read
    it as the render's."""
    if not isinstance(name, str) or not name or "\0" in name:
        return False
    parts = re.split(r"[\\/]", name)
    return not (os.path.isabs(name) or name[:1] in "/\\" or re.match(r"[A-Za-z]:", name)
                or ".." in parts)
