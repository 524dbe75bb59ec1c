"""Folding the generation's results into the manifest, under the folder's assembly lock (the
lock the shot's assembly takes), so that a manifest written from older records never replaces
a newer one. The manifest's "generation" is a function of the files on disk: whichever
assembly runs last writes the same thing."""
import contextlib
import os

from .files import read_json, write_json
from .jobs import shot_frames
from .layout import MANIFEST, record_file
from .results import STATES, generation_summary

try:
    import fcntl
except ImportError:  # no advisory locks here: assemblies are not serialised
    fcntl = None

LOCK = ".assemble.lock"


@contextlib.contextmanager
def assembly_lock(folder):
    """The folder's lock file held exclusively (released with the descriptor, also when the
    process is killed). Raises OSError when it cannot be opened."""
    if fcntl is None:
        yield
        return
    fd = os.open(os.path.join(folder, LOCK), os.O_RDWR | os.O_CREAT, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def _frame_job(folder, frame):
    try:
        record = read_json(os.path.join(folder, record_file(frame)), "the record")
        return record.get("job")
    except (ValueError, AttributeError):
        return None


def fold_generation(folder, frame=None):
    """Rewrites the manifest's "generation" from the result records on disk. With `frame` (a
    frame of a shot whose manifest already lists it), only that frame's entry is read again and
    the counts redone: a long shot's worker then reads one record per job, not every frame's.
    Raises ValueError (the manifest cannot be read) or OSError (it cannot be written)."""
    with assembly_lock(folder):
        path = os.path.join(folder, MANIFEST)
        manifest = read_json(path, "the manifest")
        if not isinstance(manifest, dict):
            raise ValueError("the manifest %s is not an object" % path)
        if "sequence" in manifest:
            summary = _refolded(folder, manifest.get("generation"), frame)
            if summary is None:
                frames = shot_frames(folder)
                summary = generation_summary(folder, frames,
                                             {n: _frame_job(folder, n) for n in frames})
        else:
            summary = generation_summary(folder, None, manifest.get("job"))
        manifest["generation"] = summary
        write_json(path, manifest)
        return summary


def _refolded(folder, summary, frame):
    """The shot's summary with frame `frame`'s entry made again, or None when the summary does
    not list it (or is not one): then every frame is read."""
    if frame is None or not isinstance(summary, dict) or not isinstance(summary.get("frames"), list):
        return None
    entries = summary["frames"]
    at = [i for i, e in enumerate(entries) if isinstance(e, dict) and e.get("frame") == frame]
    if len(at) != 1 or not all(isinstance(e, dict) and e.get("state") in STATES for e in entries):
        return None
    fresh = generation_summary(folder, [frame], {frame: _frame_job(folder, frame)})["frames"][0]
    entries = entries[:at[0]] + [fresh] + entries[at[0] + 1:]
    counts = {state: sum(1 for e in entries if e["state"] == state) for state in STATES}
    return {"frames": entries, **counts}
