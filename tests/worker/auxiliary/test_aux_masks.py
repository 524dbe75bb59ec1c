"""The object's mask from the alpha or from IS-Net, and the render kept where the mask keeps it."""

import cv2
import numpy as np
import pytest

from aux_scenes import demo_render
from controlnet_worker.auxiliary import alpha_mask, composite_kept, load_segmenter, repaint_mask


def test_the_segmentation_mask_selects_the_same_object_as_the_alpha(models):
    render = demo_render()
    seg = load_segmenter("isnet", [models])
    assert seg.size == (1024, 1024)
    from_model = seg.mask(render[:, :, :3])
    from_alpha = alpha_mask(render)
    assert from_model.shape == from_alpha.shape == render.shape[:2]
    # Same object everywhere but the antialiased rim and its neighbours: the trip
    # to the model's 1024 pixels and back (bilinear) blurs the edge by one pixel.
    rim = ((from_alpha > 0.0) & (from_alpha < 1.0)).astype(np.uint8)
    sure = ~cv2.dilate(rim, np.ones((3, 3), np.uint8)).astype(bool)
    assert np.array_equal(from_model[sure] >= 0.5, from_alpha[sure] >= 0.5)
    assert np.count_nonzero(from_alpha[sure] == 1.0) > 0.1 * sure.size
    assert np.count_nonzero(~sure) < 0.1 * sure.size


@pytest.mark.parametrize("alpha, expected", [
    (np.array([[0, 255, 128]], np.uint8), [[0.0, 1.0, 128 / 255]]),
    (np.array([[-0.5, 1.0, 2.0]], np.float32), [[0.0, 1.0, 1.0]]),
])
def test_alpha_mask_reads_8_bit_and_float_alpha(alpha, expected):
    rgba = np.zeros(alpha.shape + (4,), alpha.dtype)
    rgba[..., 3] = alpha
    np.testing.assert_allclose(alpha_mask(rgba), expected, atol=1e-7)


def test_a_beauty_without_alpha_is_refused_by_name():
    with pytest.raises(ValueError, match="fromRGBA"):
        alpha_mask(np.zeros((4, 4, 3), np.uint8))


def test_the_kept_side_is_the_renders_own_bytes():
    render = demo_render()
    rng = np.random.default_rng(3)
    generated = rng.integers(0, 256, render.shape[:2] + (3,), dtype=np.uint8)
    keep = alpha_mask(render)
    out = composite_kept(generated, render, keep)
    assert np.array_equal(out[keep == 1.0], render[..., :3][keep == 1.0])
    assert np.array_equal(out[keep == 0.0], generated[keep == 0.0])
    rim = (keep > 0.0) & (keep < 1.0)
    lo = np.minimum(generated, render[..., :3])[rim]
    hi = np.maximum(generated, render[..., :3])[rim]
    assert np.all((out[rim] >= lo) & (out[rim] <= hi))
    # The inpainting pipeline paints white: the background, never the object.
    paint = repaint_mask(keep)
    assert paint.dtype == np.uint8
    assert np.all(paint[keep == 1.0] == 0) and np.all(paint[keep == 0.0] == 255)


def test_a_mask_of_another_size_is_refused():
    img = np.zeros((8, 8, 3), np.uint8)
    with pytest.raises(ValueError, match="mask shape"):
        composite_kept(img, img, np.ones((4, 4), np.float32))
