"""A job's outcome: one result record per job, written by the worker after the image it
names, read back by the manifest's assembly. A job with no record yet is pending."""
import hashlib
import json
import os

from .files import read_json, write_json
from .layout import FORMAT_VERSION, result_file

STATES = ("pending", "done", "failed")


_inputs = {}  # (folder, frame) -> (the mark of the inputs read_job last read there, the job)


def remember_inputs(folder, frame, mark, job=None):
    _inputs[(os.path.abspath(folder), frame)] = (mark, job)


def write_result(folder, frame, record):
    """Writes the result record of the job of `frame` (None: the single render) whole. Its
    "inputs" is, unless given, the mark of the job as read_job read it in this process: files
    changed since then make the result read as pending."""
    record = dict(record)
    record.setdefault("version", FORMAT_VERSION)
    if "inputs" not in record:
        # Taken, not looked up: a long-lived worker keeps nothing per job it has finished.
        mark, job = _inputs.pop((os.path.abspath(folder), frame), (None, None))
        record["inputs"] = mark
        # What the files held, while they are still the ones the job read.
        if isinstance(job, dict) and job_fingerprint(folder, job) == mark:
            record["content"] = content_fingerprint(folder, job)
    if record.get("state") not in STATES[1:]:
        raise ValueError("a result record's state is done or failed, not %r" % record.get("state"))
    write_json(os.path.join(folder, result_file(frame)), record, within=folder)


def read_result(folder, frame=None):
    """The result record of a job, or None while the job is pending. A record that cannot be
    read counts as a failed job whose reason says so, so a damaged file never reads as done."""
    path = os.path.join(folder, result_file(frame))
    if not os.path.exists(path):
        return None
    try:
        record = read_json(path, "the result record")
    except ValueError as error:
        return {"state": "failed", "reason": str(error)}
    if not isinstance(record, dict) or record.get("state") not in STATES[1:]:
        return {"state": "failed", "reason": "the result record %s is not one" % path}
    return record


def _mark(folder, job, describe):
    digest = hashlib.sha256(json.dumps(job, sort_keys=True, default=str).encode("utf-8"))
    for entry in job.get("conditioning") or []:
        image = entry.get("image") if isinstance(entry, dict) else None
        if isinstance(image, str):
            try:
                text = "%s %s;" % (image, describe(os.path.join(folder, image)))
            except OSError:
                text = "%s missing;" % image
            digest.update(text.encode("utf-8", "surrogateescape"))
    return digest.hexdigest()[:32]


def _stat(path):
    status = os.stat(path)
    return "%d %d" % (status.st_size, status.st_mtime_ns)


def _content(path):
    digest = hashlib.sha256()
    with open(path, "rb") as opened:
        for block in iter(lambda: opened.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def job_fingerprint(folder, job):
    """A mark of what a job would be run on: its settings and the size and time of each image
    it names. The result record keeps the mark of its inputs, so that a picture made from an
    earlier render into the same folder (or from files changed since) reads as pending, never
    as this render's. Stat calls only: cheap enough for every assembly."""
    return _mark(folder, job, _stat)


def content_fingerprint(folder, job):
    """The same mark from what the images hold. Read only where the quick mark differs: a folder
    copied without its files' times, or rendered again to the same bytes, still reads as done."""
    return _mark(folder, job, _content)


def current_result(folder, frame, job):
    """The result record of a job if it was made from `job` as the folder holds it now, else
    None: a frame rendered again since its picture was made is pending once more."""
    record = read_result(folder, frame)
    if (record is None or not isinstance(job, dict) or record.get("inputs") is None
            or record["inputs"] == job_fingerprint(folder, job)):
        return record
    if record.get("content") is not None and record["content"] == content_fingerprint(folder, job):
        return record
    return None


def _entry(folder, frame, job):
    record = current_result(folder, frame, job)
    if record is None:
        return {"state": "pending", "record": None, "image": None}
    entry = {"state": record["state"], "record": result_file(frame), "image": record.get("image")}
    if record.get("reason"):
        entry["reason"] = record["reason"]
    if record.get("warnings"):
        entry["warnings"] = record["warnings"]
    if entry["image"] and not os.path.isfile(os.path.join(folder, entry["image"])):
        entry.update(state="failed", reason="its image %s is gone" % entry["image"])
    return entry


def generation_summary(folder, frames=None, jobs=None):
    """What the manifest says of the generation: for a single render (frames None) its job's
    state, record and image; for a shot each frame's, with counts of each state. `jobs` (the
    single render's job, or frame -> job) are what the results must have been made from; a
    result of other inputs reads as pending."""
    if frames is None:
        return _entry(folder, None, jobs)
    jobs = jobs or {}
    listed = [dict(frame=number, **_entry(folder, number, jobs.get(number))) for number in frames]
    counts = {state: sum(1 for e in listed if e["state"] == state) for state in STATES}
    return {"frames": listed, **counts}
