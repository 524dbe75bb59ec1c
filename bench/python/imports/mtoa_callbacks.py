"""A callback module that imports what the reference module imports (numpy, Pillow) and does
nothing else: beside the do-nothing module, it shows what starting those libraries costs a
render of its own (bench/driver_cost.py)."""
import numpy  # noqa: F401
from PIL import Image, ImageDraw  # noqa: F401


def render_setup(*args):
    pass


def receive_bucket(*args):
    pass


def render_finished():
    pass
