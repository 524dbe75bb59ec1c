"""Checks on the plain arrays the steps take, so bad input fails with a clear message."""

from __future__ import annotations

import numpy as np


def rgb_u8(image, what: str = "image") -> np.ndarray:
    """HxWx3 (or HxWx4, alpha dropped) uint8; PIL images are accepted."""
    arr = np.asarray(image)
    if arr.ndim != 3 or arr.shape[2] not in (3, 4):
        raise ValueError(f"{what}: expected an HxWx3 or HxWx4 array, got shape {arr.shape}")
    if arr.dtype != np.uint8:
        raise ValueError(f"{what}: expected uint8 pixels, got {arr.dtype}")
    if arr.shape[0] == 0 or arr.shape[1] == 0:
        raise ValueError(f"{what}: empty image {arr.shape}")
    return np.ascontiguousarray(arr[:, :, :3])
