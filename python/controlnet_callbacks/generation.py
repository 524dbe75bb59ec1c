"""Handing a finished render's generation job to the generation worker: a ticket in the spool
folder (controlnet_job.spool), nothing more, so that the render never waits for a model. The
worker (its own process and environment, never this interpreter) takes it from there."""
import os

from controlnet_job import spool as spools

WORKER = "controlnet_worker"
_told = set()  # (folder, what) already said: a shot says it once, not every frame


def _say_once(folder, what, text, say):
    if (folder, what) not in _told:
        _told.add((folder, what))
        say(text)


def hand_over(folder, frame, say):
    """Queues the job of `folder` (frame `frame` of its shot, or None) for the worker and says
    in one line what happens next. Returns the ticket's path, or None when CONTROLNET_SPOOL
    turns hand-over off or the spool cannot be written (said, never raised: the render's own
    files are written and whole, and `run` still generates from them)."""
    folder = os.path.abspath(folder)
    run = "python -m %s run %s" % (WORKER, folder)
    where = spools.spool_folder()
    if where is None:
        return None  # turned off on purpose (a farm runs the generation as jobs of its own)
    queue = spools.Spool(where)
    try:
        ticket = queue.submit(folder, frame)
        workers = queue.serving()
    except (OSError, ValueError) as error:
        _say_once(folder, "failed", "generation: cannot queue the job in %s (%s); generate with: %s"
                  % (where, getattr(error, "strerror", None) or error, run), say)
        return None
    if workers:
        _say_once(folder, "served", "generation: job queued in %s for %d worker%s serving it"
                  % (where, len(workers), "" if len(workers) == 1 else "s"), say)
    else:
        _say_once(folder, "waiting",
                  "generation: job queued in %s, where no worker serves yet; start one with "
                  "`python -m %s serve` or generate now with: %s" % (where, WORKER, run), say)
    return ticket
