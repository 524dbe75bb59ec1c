"""The renderer as every module meets it: its Python API (``arnold``) and lines in its log, and
OutputError, what the module raises when files cannot be written. Imports nothing of the package,
so that any module may tell the renderer something."""
import sys

# The renderer's Python API (an object with AiNodeLookUpByName, AiNodeGetStr, ...). None
# imports ``arnold``.
RENDERER_API = None


class OutputError(OSError):
    """Files of the render could not be written; raised out of render_finished."""


# Where it always lived: the name a failed render's traceback shows.
OutputError.__module__ = __package__ + ".writer"


def log(message):
    print("[mtoa_callbacks] " + message, file=sys.stderr, flush=True)


def renderer_api():
    if RENDERER_API is not None:
        return RENDERER_API
    try:
        import arnold
        return arnold
    except ImportError:
        return None


def _renderer_message(function, text):
    api = renderer_api()
    try:
        getattr(api, function)("[mtoa_callbacks] " + text.replace("%", "%%"))
    except Exception:  # no API, or one that fails: the line must still be seen
        log(text)


def renderer_info(text):
    """One information line in the renderer's log (standard error without a renderer API)."""
    _renderer_message("AiMsgInfo", text)


def renderer_error(text):
    """One error line in the renderer's log (standard error without a renderer API)."""
    _renderer_message("AiMsgError", text)


def renderer_warning(text):
    """One warning line in the renderer's log (standard error without a renderer API)."""
    _renderer_message("AiMsgWarning", text)
