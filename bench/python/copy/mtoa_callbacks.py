"""A callback module that does only what any module keeping the frame must do under the
renderer's lock: each bucket copied into its pass's frame (frames made and mapped in at
render_setup, arrays over the driver's buffers kept), nothing checked, nothing written. Beside
the do-nothing module and the reference module, it shows how much of the reference module's
time in the lock is the copy itself (bench/scaling_threads.py, bench/driver_cost.py)."""
import ctypes
import mmap

import numpy as np

_frames = {}
_views = {}


def render_setup(node_name, camera_name, xres, yres, channels, *rest):
    _frames.clear()
    _views.clear()
    flags = mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | getattr(mmap, "MAP_POPULATE", 0)
    for kind in (1, 2, 3):
        memory = mmap.mmap(-1, xres * yres * channels, flags=flags)
        _frames[kind] = np.frombuffer(memory, np.uint8).reshape(yres, xres, channels)


def receive_bucket(serial, x, y, width, height, channels, pass_kind, address):
    frame = _frames.get(pass_kind)
    if frame is None or serial == 0:  # a control image at close: not kept
        return
    key = (address, height, width, channels)
    view = _views.get(key)
    if view is None:
        view = _views[key] = np.frombuffer(
            (ctypes.c_char * (width * height * channels)).from_address(address),
            np.uint8).reshape(height, width, channels)
    frame[y:y + height, x:x + width] = view


def render_finished():
    _frames.clear()
    _views.clear()
