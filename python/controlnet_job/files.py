"""Whole files: a reader sees the old file or the new one, never a part of either."""
import json
import os
import secrets


def write_atomic(path, data):
    """Writes the bytes `data` to `path` through a temporary beside it (hidden, unique to this
    process and write), synced before the rename. On any failure, KeyboardInterrupt included,
    the temporary is removed and `path` keeps what it held."""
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


def write_json(path, document):
    """`document` as strict JSON (no NaN or Infinity: ValueError), written whole."""
    text = json.dumps(document, indent=2, allow_nan=False)
    write_atomic(path, (text + "\n").encode("utf-8"))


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
