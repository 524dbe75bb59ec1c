"""Real-ESRGAN: the model's own factor, and tiles that join without seams."""

import cv2
import numpy as np
import pytest

from controlnet_worker.auxiliary import load_upscaler


def _picture(h, w, seed=0):
    rng = np.random.default_rng(seed)
    noise = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
    return cv2.GaussianBlur(noise, (0, 0), 2)


@pytest.mark.parametrize("name, scale", [("RealESRGAN_x2plus", 2), ("RealESRGAN_x4plus", 4)])
def test_scales_by_the_models_factor(models, name, scale):
    up = load_upscaler(name, [models], device="cpu")
    assert up.scale == scale
    out = up.upscale(_picture(37, 53))
    assert out.shape == (37 * scale, 53 * scale, 3) and out.dtype == np.uint8


@pytest.fixture(scope="module")
def x2(models):
    return load_upscaler("RealESRGAN_x2plus", [models], device="cpu")


def test_tiled_equals_untiled_when_the_overlap_covers_the_nets_reach(x2):
    # Odd sizes and a tile that is not on the model's pixel grid: the tiler
    # rounds it. The tiny net reaches < 16 input pixels; 32 covers it.
    img = _picture(121, 203)
    whole = x2.upscale(img, tile=0)
    tiled = x2.upscale(img, tile=50, overlap=32)
    diff = np.abs(whole.astype(int) - tiled.astype(int))
    # Tolerance: one 8-bit level, from float sums taken in another order.
    assert diff.max() <= 1
    # Without overlap the seams show: the picture really went in tiles.
    seams = np.abs(whole.astype(int) - x2.upscale(img, tile=50, overlap=0).astype(int))
    assert seams.max() > 1


def test_bad_pictures_are_named(x2):
    with pytest.raises(ValueError, match="uint8"):
        x2.upscale(np.zeros((8, 8, 3), np.float32))
    with pytest.raises(ValueError, match="HxWx3"):
        x2.upscale(np.zeros((8, 8), np.uint8))
