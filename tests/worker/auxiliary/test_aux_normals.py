"""Normals from a DeepBump-shaped ONNX model: tiles put back in place, colours as the ControlNets read them."""

import numpy as np
import pytest

from controlnet_worker.auxiliary import deepbump_to_control, load_normals_estimator


@pytest.mark.parametrize("normal, expected", [
    ((-1.0, 0.0, 0.0), (255, 128, 128)),  # facing left: red
    ((0.0, 1.0, 0.0), (128, 255, 128)),   # facing up: green
    ((0.0, 0.0, 1.0), (128, 128, 255)),   # facing the camera: blue
    ((1.0, 0.0, 0.0), (0, 128, 128)),
])
def test_deepbump_colours_become_the_controlnet_convention(normal, expected):
    encoded = (np.asarray(normal, np.float32) + 1.0) / 2.0
    out = deepbump_to_control(np.broadcast_to(encoded, (2, 3, 3)))
    assert out.dtype == np.uint8 and out.shape == (2, 3, 3)
    assert np.array_equal(out, np.broadcast_to(np.uint8(expected), (2, 3, 3)))


@pytest.mark.parametrize("shape, overlap", [((300, 520), 64), ((256, 256), 0), ((90, 40), 64)])
def test_every_pixel_comes_from_its_own_place_in_the_tiles(models, shape, overlap):
    # The test model maps grey g to (g, 0.5, 1), so any misplaced tile shows.
    est = load_normals_estimator("deepbump256", [models])
    assert est.tile == (256, 256)
    rng = np.random.default_rng(2)
    img = rng.integers(0, 256, shape + (3,), dtype=np.uint8)
    raw = est.predict(img, overlap=overlap)
    grey = img.astype(np.float32).mean(axis=2) / 255.0
    assert raw.shape == shape + (3,)
    np.testing.assert_allclose(raw[..., 0], grey, atol=1e-5)
    np.testing.assert_allclose(raw[..., 1:], np.broadcast_to([0.5, 1.0], shape + (2,)), atol=1e-5)
    assert est.control_image(img, overlap).shape == shape + (3,)


def test_an_overlap_as_wide_as_the_tile_is_refused(models):
    est = load_normals_estimator("deepbump256", [models])
    with pytest.raises(ValueError, match="overlap"):
        est.predict(np.zeros((8, 8, 3), np.uint8), overlap=256)
