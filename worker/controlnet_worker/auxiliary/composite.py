"""Inpainting around the render: which side is generated, and the render's pixels kept.

The object (alpha or segmentation mask = 1) is the render's and is kept; the
background is generated, as product and character shots want a new scene
around an object that must stay exactly as modelled and lit.
"""

from __future__ import annotations

import numpy as np

from .images import rgb_u8


def _mask(mask, shape, what: str) -> np.ndarray:
    m = np.asarray(mask)
    if m.ndim == 3 and m.shape[2] == 1:
        m = m[:, :, 0]
    if m.shape != tuple(shape):
        raise ValueError(f"{what}: mask shape {m.shape} does not match the picture {tuple(shape)}")
    if m.dtype == np.bool_:
        return m.astype(np.float32)
    if m.dtype == np.uint8:
        return m.astype(np.float32) / 255.0
    return np.clip(np.nan_to_num(m.astype(np.float32)), 0.0, 1.0)


def repaint_mask(object_mask, threshold: float = 0.5) -> np.ndarray:
    """The inpainting pipeline's mask, HxW uint8: 255 where it paints (the background)."""
    m = np.asarray(object_mask)
    return np.where(_mask(m, m.shape[:2], "repaint_mask") >= threshold, 0, 255).astype(np.uint8)


def composite_kept(generated, render, mask_keep) -> np.ndarray:
    """generated where mask_keep is 0, the render's own bytes where it is 1, blended between."""
    gen = rgb_u8(generated, "generated")
    ren = rgb_u8(render, "render")
    if gen.shape != ren.shape:
        raise ValueError(f"composite: generated {gen.shape} and render {ren.shape} differ in size")
    m = _mask(mask_keep, gen.shape[:2], "composite")[:, :, None]
    out = np.rint(gen * (1.0 - m) + ren * m).astype(np.uint8)
    # Bit-exact on both sides, whatever the float blend rounds to.
    np.copyto(out, ren, where=m >= 1.0)
    np.copyto(out, gen, where=m <= 0.0)
    return out
