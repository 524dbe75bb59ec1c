"""The queue of generation jobs: a spool folder of tickets, one JSON file each.

    pending/KEY.json           handed over by a render, waiting
    claimed/KEY@WORKER.json    taken by one worker (an atomic rename: two never take one)
    done/KEY.json, failed/KEY.json
    workers/WORKER.json        each serving worker's heartbeat

A ticket names a job folder (and a frame of a shot); its key is made from them, so a folder
rendered again while its job still waits is queued once. A worker that dies leaves its claims
behind; any worker gives them back to pending once the dead one's heartbeat is older than
STALE_SECONDS (at once when it ran on this host and its process is gone). The spool may be a
folder that several machines share: every step is a rename within it.
"""
import hashlib
import json
import os
import secrets
import socket
import time

from .files import write_json
from .layout import FORMAT_VERSION

SPOOL_VARIABLE = "CONTROLNET_SPOOL"
DEFAULT_SPOOL = os.path.join("~", ".controlnet", "spool")
OFF = ("", "off", "none", "0")  # values of the variable that hand nothing over
STALE_SECONDS = 60.0
BEAT_SECONDS = 10.0
# A job whose worker has ended this often without finishing it (killed by the system for its
# memory, say) fails instead of taking down every worker that claims it after.
MAX_CRASHES = 3
QUEUES = ("pending", "claimed", "done", "failed", "workers")


def spool_folder(environ=os.environ):
    """The spool the environment names (CONTROLNET_SPOOL), the default when unset, None when
    set to "off" (or empty): then renders hand no job over."""
    value = environ.get(SPOOL_VARIABLE)
    if value is None:
        return os.path.expanduser(DEFAULT_SPOOL)
    if value.strip().lower() in OFF:
        return None
    return os.path.expanduser(value)


def ticket_key(folder, frame=None):
    identity = "%s\0%s" % (os.path.abspath(folder), "" if frame is None else int(frame))
    return hashlib.sha256(identity.encode("utf-8", "surrogateescape")).hexdigest()[:24]


def worker_id():
    host = "".join(c if c.isalnum() or c in "-_" else "_" for c in socket.gethostname())
    return "%s-%d-%s" % (host or "host", os.getpid(), secrets.token_hex(3))


class Ticket:
    def __init__(self, spool, key, path, document):
        self.spool = spool
        self.key = key
        self.path = path  # where the ticket lies now
        self.document = document

    @property
    def folder(self):
        return self.document["folder"]

    @property
    def frame(self):
        return self.document.get("frame")

    def __repr__(self):
        return "Ticket(%s%s)" % (self.folder, "" if self.frame is None else " frame %d" % self.frame)


class Spool:
    def __init__(self, folder):
        self.folder = os.path.abspath(folder)

    def _queue(self, name):
        return os.path.join(self.folder, name)

    def _make(self):
        for name in QUEUES:
            os.makedirs(self._queue(name), exist_ok=True)

    # ---- the render's side -----------------------------------------------------------------

    def submit(self, folder, frame=None):
        """Queues the job of `folder` (of its frame `frame`); returns the ticket's path. A
        ticket already pending for it is replaced, so the job runs once, on the newest files."""
        self._make()
        key = ticket_key(folder, frame)
        document = {"version": FORMAT_VERSION, "folder": os.path.abspath(folder),
                    "frame": None if frame is None else int(frame), "submitted": time.time(),
                    "host": socket.gethostname()}
        path = os.path.join(self._queue("pending"), key + ".json")
        write_json(path, document)
        return path

    def serving(self, now=None):
        """The ids of the workers whose heartbeat is fresh."""
        now = time.time() if now is None else now
        return [name[:-5] for name, beat in self._beats().items() if now - beat < STALE_SECONDS]

    # ---- the worker's side -----------------------------------------------------------------

    def beat(self, worker):
        """Says that `worker` is alive (call at least every BEAT_SECONDS while serving)."""
        self._make()
        write_json(os.path.join(self._queue("workers"), worker + ".json"),
                   {"host": socket.gethostname(), "pid": os.getpid(), "beat": time.time()})

    def leave(self, worker):
        try:
            os.unlink(os.path.join(self._queue("workers"), worker + ".json"))
        except FileNotFoundError:
            pass

    def _beats(self):
        beats = {}
        try:
            names = os.listdir(self._queue("workers"))
        except FileNotFoundError:
            return beats
        for name in names:
            if name.endswith(".json") and not name.startswith("."):
                try:
                    beats[name] = os.stat(os.path.join(self._queue("workers"), name)).st_mtime
                except FileNotFoundError:
                    pass
        return beats

    def _read(self, path):
        with open(path, "rb") as opened:
            document = json.load(opened)
        if not isinstance(document, dict) or not isinstance(document.get("folder"), str):
            raise ValueError("not a ticket")
        return document

    def pending(self):
        """The pending tickets' paths, oldest first."""
        queue = self._queue("pending")
        try:
            names = [n for n in os.listdir(queue) if n.endswith(".json") and not n.startswith(".")]
        except FileNotFoundError:
            return []
        stamped = []
        for name in names:
            try:
                stamped.append((os.stat(os.path.join(queue, name)).st_mtime, name))
            except FileNotFoundError:
                pass  # claimed meanwhile
        return [os.path.join(queue, name) for _, name in sorted(stamped)]

    def claim(self, worker):
        """Takes the oldest pending ticket for `worker`, or returns None when there is none. A
        ticket that is not one is moved to failed/ with the reason, never run."""
        self._make()
        for path in self.pending():
            key = os.path.basename(path)[:-5]
            claimed = os.path.join(self._queue("claimed"), "%s@%s.json" % (key, worker))
            try:
                os.rename(path, claimed)
            except FileNotFoundError:
                continue  # another worker took it first
            try:
                document = self._read(claimed)
            except (OSError, ValueError) as error:
                self._finish(Ticket(self, key, claimed, {}), "failed",
                             {"reason": "the ticket cannot be read: %s" % error})
                continue
            return Ticket(self, key, claimed, document)
        return None

    def _finish(self, ticket, queue, extra):
        document = dict(ticket.document, **extra, finished=time.time())
        write_json(os.path.join(self._queue(queue), ticket.key + ".json"), document)
        try:
            os.unlink(ticket.path)
        except FileNotFoundError:
            pass

    def done(self, ticket):
        self._finish(ticket, "done", {})

    def failed(self, ticket, reason):
        self._finish(ticket, "failed", {"reason": reason})

    def release(self, ticket):
        """Gives a claimed ticket back (the worker was stopped): it runs again later. A newer
        ticket for the same job, handed over meanwhile, wins."""
        pending = os.path.join(self._queue("pending"), ticket.key + ".json")
        try:
            if os.path.exists(pending):
                os.unlink(ticket.path)
            else:
                os.rename(ticket.path, pending)
        except FileNotFoundError:
            pass

    def recover(self, now=None):
        """Gives back to pending the claims of workers that are gone, counting in each ticket
        the workers that ended in it; one whose count reaches MAX_CRASHES goes to failed/.
        Returns (given back, failed)."""
        now = time.time() if now is None else now
        beats = self._beats()
        host = socket.gethostname()
        given = failed = 0
        try:
            names = os.listdir(self._queue("claimed"))
        except FileNotFoundError:
            return given, failed
        for name in names:
            if not name.endswith(".json") or "@" not in name or name.startswith("."):
                continue
            key, worker = name[:-5].split("@", 1)
            beat = beats.get(worker + ".json")
            if beat is not None and now - beat < STALE_SECONDS and not _gone(worker, host):
                continue
            path = os.path.join(self._queue("claimed"), name)
            try:
                document = self._read(path)
            except FileNotFoundError:
                continue  # another worker gave it back first
            except (OSError, ValueError):
                document = None  # given back as it is: the claim that reads it says why
            ticket = Ticket(self, key, path, document or {})
            if document is not None:
                crashes = document.get("crashes")
                document["crashes"] = (crashes if type(crashes) is int else 0) + 1
                try:
                    if document["crashes"] >= MAX_CRASHES:
                        self.failed(ticket, "%d workers ended while running it, none finished "
                                    "it (killed, or out of memory?)" % document["crashes"])
                        failed += 1
                        continue
                    write_json(path, document)
                except FileNotFoundError:
                    continue  # another worker gave it back first
                except OSError:
                    pass  # a spool that takes no writes now: given back uncounted
            self.release(ticket)
            given += 1
        return given, failed


def _gone(worker, host):
    """Whether `worker` ran on this host and its process has ended."""
    parts = worker.rsplit("-", 2)
    if len(parts) != 3 or not parts[1].isdigit():
        return False
    own = "".join(c if c.isalnum() or c in "-_" else "_" for c in host)
    if parts[0] != own:
        return False
    try:
        os.kill(int(parts[1]), 0)
    except ProcessLookupError:
        return True
    except PermissionError:
        return False
    return False
