"""The benchmarks' callback module: every function does nothing, so what is
measured is the driver's side of each hand-over."""


def render_setup(*args):
    pass


def receive_bucket(*args):
    pass


def render_finished(*args):
    pass
