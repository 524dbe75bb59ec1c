"""The resident worker: takes the renders' tickets from the spool one at a time and runs each
on one Engine, whose pipelines stay loaded from job to job.

    python -m controlnet_worker serve [--spool DIR] [--idle-free SECONDS] [--once]

A ticket is claimed by a rename (two workers never run one job), done or failed with the
job's reason once its result record is written, and given back to the queue when the worker
is stopped (Ctrl-C, SIGTERM: at the next step, nothing half-written). A worker killed outright
leaves its claim; the next worker gives it back (at once on this host, else once its heartbeat
is STALE_SECONDS old) and removes the temporaries the dead one left.
"""
import os
import signal
import sys
import threading
import time

import controlnet_job
from controlnet_job import spool as spools

from .options import add_engine_arguments, make_engine

# An idle worker looks at the queue this often: a job handed over to it waits half of it on
# average. A look is a listing of two folders, cheap even on a shared spool.
POLL_SECONDS = 0.25


class _Heart(threading.Thread):
    """Beats for the worker while it serves, a model load or a long step included."""

    def __init__(self, queue, worker):
        super().__init__(name="controlnet-heartbeat", daemon=True)
        self.queue, self.worker = queue, worker
        self.finished = threading.Event()

    def run(self):
        while not self.finished.wait(spools.BEAT_SECONDS):
            try:
                self.queue.beat(self.worker)
            except OSError:
                pass  # the next beat tries again; a missed one only makes it look older

    def stop(self):
        self.finished.set()
        self.join()


class Stop:
    """SIGINT and SIGTERM asked for: the job at hand stops at its next step."""

    def __init__(self):
        self.signal = None

    def __call__(self):
        return self.signal is not None

    def install(self):
        def handler(number, frame):
            self.signal = number
        previous = {s: signal.signal(s, handler) for s in (signal.SIGINT, signal.SIGTERM)}
        return lambda: [signal.signal(s, h) for s, h in previous.items()]

    def status(self):
        return 0 if self.signal is None else 128 + self.signal


def _fold(folder, frame, report):
    if not os.path.isdir(folder):
        return  # the job's failure says why
    try:
        controlnet_job.fold_generation(folder, frame)
    except (OSError, ValueError) as error:
        report("serve: the manifest of %s does not list the result: %s" % (folder, error))


def serve_one(queue, worker, engine, should_stop, report, progress=None):
    """Claims and runs one ticket. Returns the ticket's outcome ("done", "failed", "stopped"),
    or None when the queue is empty."""
    ticket = queue.claim(worker)
    if ticket is None:
        return None
    what = ticket.folder + ("" if ticket.frame is None else " frame %d" % ticket.frame)
    controlnet_job.remove_dead_temporaries(os.path.join(ticket.folder, controlnet_job.GENERATION))
    label = getattr(progress, "label", None)
    if label is not None:
        label(what)
    loads = getattr(engine, "loads", 0)
    try:
        record = engine.run_job(ticket.folder, ticket.frame, progress=progress,
                                should_stop=should_stop)
    except BaseException as error:
        if should_stop() or isinstance(error, KeyboardInterrupt):
            queue.release(ticket)
            report("serve: stopped in %s; its ticket waits in %s" % (what, queue.folder))
            return "stopped"
        # The engine reports a job's own faults in its record; anything else is ours, and
        # still ends only this job.
        reason = "%s: %s" % (type(error).__name__, error)
        queue.failed(ticket, reason)
        report("serve: %s failed: %s" % (what, reason))
        return "failed"
    state = record.get("state") if isinstance(record, dict) else None
    _fold(ticket.folder, ticket.frame, report)
    if state == "done":
        queue.done(ticket)
        report("serve: %s done: %s (%d models loaded)"
               % (what, record.get("image"), getattr(engine, "loads", 0) - loads))
        return "done"
    reason = (record or {}).get("reason") or "the job gave no result record"
    queue.failed(ticket, reason)
    report("serve: %s failed: %s" % (what, reason))
    return "failed"


def serve(spool_folder, engine, should_stop, report=print, idle_free=None, once=False,
          progress=None, poll=POLL_SECONDS):
    """Serves the spool until stopped (or, with `once`, until it is empty). `idle_free`: after
    that many seconds without a job the engine frees its models (engine.free()), loading them
    again with the next job. Returns the outcomes' counts."""
    queue = spools.Spool(spool_folder)
    worker = spools.worker_id()
    queue.beat(worker)
    heart = _Heart(queue, worker)
    heart.start()
    counts = {"done": 0, "failed": 0, "stopped": 0}
    report("serve: worker %s serves %s" % (worker, queue.folder))
    idle_since, freed = time.monotonic(), False
    try:
        while not should_stop():
            given, failed = queue.recover()
            if given:
                report("serve: %d job%s of a worker that is gone back in the queue"
                       % (given, "" if given == 1 else "s"))
            if failed:
                report("serve: %d job%s failed: %d workers ended in each (see %s)"
                       % (failed, "" if failed == 1 else "s", spools.MAX_CRASHES,
                          os.path.join(queue.folder, "failed")))
                counts["failed"] += failed
            outcome = serve_one(queue, worker, engine, should_stop, report, progress)
            if outcome == "stopped":
                counts[outcome] += 1
                break
            if outcome is not None:
                counts[outcome] += 1
                idle_since, freed = time.monotonic(), False
                continue
            if once:
                break
            if (idle_free is not None and not freed
                    and time.monotonic() - idle_since >= idle_free):
                free = getattr(engine, "release", None)
                if free is not None:
                    free()
                    report("serve: idle for %g s: models freed" % idle_free)
                freed = True
            deadline = time.monotonic() + poll
            while time.monotonic() < deadline and not should_stop():
                time.sleep(max(0.0, min(0.1, deadline - time.monotonic())))
    finally:
        heart.stop()
        queue.leave(worker)
    return counts


HELP = "serve the renders' jobs from the spool, keeping the models loaded between them"


def add_arguments(parser):
    parser.add_argument("--spool", metavar="DIR",
                        help="the spool folder (default: $%s, else %s)"
                             % (spools.SPOOL_VARIABLE, spools.DEFAULT_SPOOL))
    parser.add_argument("--idle-free", type=float, metavar="SECONDS", default=600.0,
                        help="free the models after this long without a job (default 600; "
                             "0 never)")
    parser.add_argument("--once", action="store_true",
                        help="stop when the queue is empty instead of waiting for more")
    add_engine_arguments(parser)


def _bar():
    """A progress bar per job: its folder (and frame) and its steps."""
    from tqdm import tqdm
    bars = {}

    def progress(step, total):
        bar = bars.get("bar")
        if bar is None or step == 0 and bar.n:
            if bar is not None:
                bar.close()
            bar = bars["bar"] = tqdm(desc=bars.get("label", "job"), unit="step",
                                     file=sys.stderr)
        bar.total = total
        bar.n = step
        bar.refresh()

    def label(text):
        if bars.get("bar") is not None:
            bars.pop("bar").close()
        bars["label"] = text
    progress.label = label
    return progress


def main(args, engine=None, report=None, progress=None):
    """The command: serves until Ctrl-C or SIGTERM; the status is 0 (--once, queue empty),
    2 (no spool or bad settings), 130 or 143 (stopped by the signal)."""
    report = report or (lambda text: print(text, file=sys.stderr, flush=True))
    folder = args.spool or spools.spool_folder()
    if folder is None:
        report("serve: %s is off: there is no spool to serve (name one with --spool)"
               % spools.SPOOL_VARIABLE)
        return 2
    if engine is None:
        try:
            engine = make_engine(args)
        except ValueError as error:
            report("serve: %s" % error)
            return 2
        progress = progress or _bar()
    stop = Stop()
    restore = stop.install()
    try:
        counts = serve(folder, engine, stop, report, idle_free=args.idle_free or None,
                       once=args.once, progress=progress)
    finally:
        restore()
    report("serve: %d done, %d failed%s" % (counts["done"], counts["failed"],
                                             ", stopped" if stop() else ""))
    return stop.status()
