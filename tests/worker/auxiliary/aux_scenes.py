"""Pictures the auxiliary tests share."""

import numpy as np


def demo_render(h=96, w=128):
    """A lit sphere over black, premultiplied, antialiased at its edge: RGBA uint8."""
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    cx, cy, r = w * 0.45, h * 0.5, h * 0.35
    d = np.hypot(xx - cx, yy - cy)
    alpha = np.clip(r - d + 0.5, 0.0, 1.0)
    nz = np.sqrt(np.clip(1.0 - (d / r) ** 2, 0.0, 1.0))
    shade = 0.25 + 0.75 * nz
    rgb = np.stack([0.9 * shade, 0.5 * shade, 0.3 * shade], axis=2) * alpha[:, :, None]
    rgba = np.dstack([rgb, alpha])
    return np.rint(rgba * 255).astype(np.uint8)
