"""The generation worker: runs a render's job folder with diffusers."""

from .errors import JobFailed, Stopped  # noqa: F401


def __getattr__(name):
    # The engine imports torch; the package itself stays light for the command line's checks.
    if name == "Engine":
        from .engine import Engine
        return Engine
    raise AttributeError(name)
