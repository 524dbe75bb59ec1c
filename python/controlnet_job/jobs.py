"""Reading a folder's generation job: the single render's (manifest.json) or a frame's (its
record), checked against the schema below so that a worker meets a malformed job as one clear
message, never as a KeyError deep in a model call."""
import os
import re

from .files import read_json
from .layout import FORMAT_VERSION, MANIFEST, RECORDS, inside_name, record_file
from .results import job_fingerprint, remember_inputs


class JobError(ValueError):
    """A job folder, or the job in it, that cannot be run as it is; the text names the file and
    the fault."""


_TEXT, _NUMBER, _FLAG = (str,), (int, float), (bool,)
_MAYBE_TEXT = (str, type(None))

# key -> the types its value may have. Keys the worker does not know are left alone (a newer
# callback package may add some); a key missing is a fault.
SCHEMA = {
    "enabled": _FLAG, "model": _TEXT, "inpainting_model": _MAYBE_TEXT, "prompt": _TEXT,
    "negative_prompt": _TEXT, "steps": (int,), "guidance": _NUMBER, "eta": _NUMBER,
    "seed": (int,), "color_space": _TEXT, "loras": (list,), "textual_inversion": _MAYBE_TEXT,
    "conditioning": (list,), "warnings": (list,), "upscale": (dict, type(None)),
    "alpha": (dict,), "normals_model": _MAYBE_TEXT, "depth_model": _MAYBE_TEXT,
    "face_model": _MAYBE_TEXT, "save": (dict,),
}
CONDITIONING = {"pass": _TEXT, "image": _MAYBE_TEXT, "model": _TEXT, "factor": _NUMBER}
LORA = {"model": _TEXT, "weight": _NUMBER}


def _type_problems(document, schema, where):
    problems = []
    for key, kinds in schema.items():
        if key not in document:
            problems.append("%s has no %r" % (where, key))
            continue
        value = document[key]
        # A bool is an int to Python, never a number of the job.
        if not isinstance(value, kinds) or (isinstance(value, bool) and bool not in kinds):
            problems.append("%s.%s is %r, not %s" % (
                where, key, value, " or ".join("null" if k is type(None) else k.__name__
                                                for k in kinds)))
    return problems


def check_job(job):
    """The faults of a job dict, each a line naming the key and the value; [] for a sound one."""
    if not isinstance(job, dict):
        return ["the job is %r, not an object" % (job,)]
    problems = []
    version = job.get("version", FORMAT_VERSION)
    if version != FORMAT_VERSION:
        problems.append("the job's format version is %r; this reader knows %d"
                        % (version, FORMAT_VERSION))
    problems += _type_problems(job, SCHEMA, "job")
    for name, schema in (("conditioning", CONDITIONING), ("loras", LORA)):
        for index, entry in enumerate(job.get(name) if isinstance(job.get(name), list) else []):
            where = "job.%s[%d]" % (name, index)
            if not isinstance(entry, dict):
                problems.append("%s is %r, not an object" % (where, entry))
            else:
                problems += _type_problems(entry, schema, where)
                image = entry.get("image") if name == "conditioning" else None
                if isinstance(image, str) and not inside_name(image):
                    problems.append("%s.image is %r, not a file of the job's folder"
                                    % (where, image))
    return problems


def shot_frames(folder):
    """The frame numbers whose records the folder holds, in order; [] for a single render."""
    try:
        names = os.listdir(os.path.join(folder, RECORDS))
    except (FileNotFoundError, NotADirectoryError):
        return []
    return sorted(int(m.group(1)) for m in
                  (re.fullmatch(r"(-?\d+)\.json", name) for name in names) if m)


def read_job(folder, frame=None):
    """The job of the single render in `folder` (frame None) or of frame `frame` of its shot,
    checked. Raises JobError naming the file and what is wrong with it."""
    if not os.path.isdir(folder):
        raise JobError("%s is not a folder" % folder)
    path = os.path.join(folder, MANIFEST if frame is None else record_file(frame))
    what = "the manifest" if frame is None else "the record of frame %d" % frame
    try:
        document = read_json(path, what)
    except ValueError as error:
        raise JobError(str(error)) from None
    if not isinstance(document, dict):
        raise JobError("%s %s is not an object" % (what, path))
    if frame is None and "sequence" in document:
        raise JobError("%s is a shot: run its frames (%s/*.json)" % (folder, RECORDS))
    job = document.get("job")
    if job is None:
        raise JobError("%s %s has no job (the render read no settings of the driver node)"
                       % (what, path))
    problems = check_job(job)
    if problems:
        raise JobError("%s %s: %s" % (what, path, "; ".join(problems)))
    remember_inputs(folder, frame, job_fingerprint(folder, job), job)
    return job
