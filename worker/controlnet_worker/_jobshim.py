"""Stand-in for the job-format package until it is importable here; the same names."""

import json
import os

FORMAT_VERSION = 1
MANIFEST = "manifest.json"


class JobError(Exception):
    pass


def _load(path):
    try:
        with open(path) as f:
            return json.load(f)
    except OSError as e:
        raise JobError("%s: cannot be read (%s)" % (path, e.strerror)) from None
    except ValueError as e:
        raise JobError("%s: not JSON (%s)" % (path, e)) from None


def read_job(folder, frame=None):
    path = (os.path.join(folder, MANIFEST) if frame is None
            else os.path.join(folder, "frames", "%04d.json" % frame))
    job = _load(path).get("job")
    if not isinstance(job, dict):
        raise JobError("%s: has no job" % path)
    return job


def shot_frames(folder):
    frames = os.path.join(folder, "frames")
    if not os.path.isdir(frames):
        return []
    return sorted(int(n[:-5]) for n in os.listdir(frames) if n.endswith(".json") and n[:-5].isdigit())


def _numbered(stem, frame, extension):
    return "generation/%s%s.%s" % (stem, "" if frame is None else ".%04d" % frame, extension)


def result_file(frame=None):
    return _numbered("generated", frame, "json")


def image_file(frame, extension):
    return _numbered("generated", frame, extension)


def latents_file(frame=None):
    return _numbered("latents", frame, "safetensors")


def write_atomic(path, data):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    temp = "%s.tmp%d" % (path, os.getpid())
    try:
        with open(temp, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temp, path)
    except BaseException:
        if os.path.exists(temp):
            os.unlink(temp)
        raise


def write_result(folder, frame, record):
    write_atomic(os.path.join(folder, result_file(frame)),
                 (json.dumps(record, indent=1) + "\n").encode())
