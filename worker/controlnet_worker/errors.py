"""What a job can end in besides its picture."""


class Stopped(Exception):
    """The job was asked to stop; nothing of it was written."""


class JobFailed(Exception):
    """A job that cannot give its picture, with the one line that says why."""

    def __init__(self, parameter, value, why):
        self.parameter, self.value = parameter, value
        super().__init__("%s=%s: %s" % (parameter, _short(value), why) if parameter else why)


def _short(value, limit=120):
    text = repr(value) if not isinstance(value, str) or not value else value
    text = " ".join(text.split())
    return text if len(text) <= limit else text[:limit - 3] + "..."


def first_line(error):
    text = str(error).strip().splitlines()
    return (type(error).__name__ + ": " + text[0]) if text else type(error).__name__
