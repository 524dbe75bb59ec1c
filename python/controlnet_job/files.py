"""Whole files: a reader sees the old file or the new one, never a part of either."""
import errno
import json
import os
import re
import secrets


def write_atomic(path, data, within=None):
    """Writes the bytes `data` to `path` through a temporary beside it (hidden, unique to this
    process and write), synced before the rename. On any failure, KeyboardInterrupt included,
    the temporary is removed and `path` keeps what it held. `within`: a folder that must be
    there already (a render's, which its user may have deleted): folders below it are made,
    never it."""
    if within is not None and not os.path.isdir(within):
        raise FileNotFoundError(errno.ENOENT, "the folder is not there (deleted?)", within)
    folder, name = os.path.split(path)
    if folder:
        os.makedirs(folder, exist_ok=True)
    temporary = os.path.join(folder, ".%s.%d.%s.tmp" % (name, os.getpid(), secrets.token_hex(4)))
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def write_json(path, document, within=None):
    """`document` as strict JSON (no NaN or Infinity: ValueError), written whole."""
    text = json.dumps(document, indent=2, allow_nan=False)
    write_atomic(path, (text + "\n").encode("utf-8"), within)


def read_json(path, what):
    """The JSON document at `path`; ValueError naming `what` and the fault when it is missing,
    unreadable or not JSON."""
    try:
        with open(path, "rb") as opened:
            return json.load(opened)
    except FileNotFoundError:
        raise ValueError("%s %s does not exist" % (what, path)) from None
    except OSError as error:
        raise ValueError("%s %s cannot be read: %s" % (what, path, error.strerror)) from None
    except ValueError as error:
        raise ValueError("%s %s is not JSON: %s" % (what, path, error)) from None


_TEMPORARY = re.compile(r"\.(.+)\.(\d+)\.[0-9a-f]{8}\.tmp")


def remove_dead_temporaries(folder):
    """Removes the temporaries of write_atomic in `folder` whose writer's process is gone (a
    killed process leaves its temporary behind; it never held a final name). Only processes of
    this host can be told gone, so call it where the writers ran. Returns the names removed."""
    removed = []
    try:
        names = os.listdir(folder)
    except OSError:
        return removed
    for name in names:
        match = _TEMPORARY.fullmatch(name)
        if not match or int(match.group(2)) == os.getpid():
            continue
        try:
            os.kill(int(match.group(2)), 0)
            continue  # its writer is still at work
        except ProcessLookupError:
            pass
        except (PermissionError, OverflowError):
            continue
        try:
            os.unlink(os.path.join(folder, name))
            removed.append(name)
        except OSError:
            pass
    return removed
