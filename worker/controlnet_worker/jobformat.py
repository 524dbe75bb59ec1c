"""The job folder's format: the project's package when it is on the path, else a stand-in."""

try:
    from controlnet_job import *  # noqa: F401,F403
    import controlnet_job as _format
except ImportError:
    from ._jobshim import *  # noqa: F401,F403
    from . import _jobshim as _format

JobError = _format.JobError
