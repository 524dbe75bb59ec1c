"""Keeps a copy of every image handed over, so a benchmark can check, before
it times anything, that two routes make the same bytes."""
import ctypes

images = []


def render_setup(*args):
    pass


def receive_bucket(serial, x, y, width, height, channels, pass_kind, address):
    images.append((pass_kind, ctypes.string_at(address, width * height * channels)))


def render_finished(*args):
    pass
