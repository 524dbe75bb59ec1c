"""Estimated depth in the depth ControlNets' convention: near bright, min-max, three channels."""

import numpy as np
import pytest

from controlnet_worker.auxiliary import depth_to_control, load_depth_estimator
from controlnet_worker.auxiliary.depth import larger_is_nearer


@pytest.mark.parametrize("larger_is_near", [True, False])
def test_near_is_bright_and_the_range_is_stretched(larger_is_near):
    # A floor receding up the picture: the bottom row is nearest.
    distance = np.linspace(10.0, 2.0, 48, dtype=np.float32)[:, None].repeat(32, axis=1)
    predicted = 1.0 / distance if larger_is_near else distance
    out = depth_to_control(predicted, larger_is_near)
    assert out.shape == (48, 32, 3) and out.dtype == np.uint8
    assert np.array_equal(out[..., 0], out[..., 1]) and np.array_equal(out[..., 0], out[..., 2])
    column = out[:, 0, 0].astype(int)
    assert column[0] == 0 and column[-1] == 255
    assert np.all(np.diff(column) >= 0)


@pytest.mark.parametrize("predicted", [np.full((4, 5), 3.0), np.full((4, 5), np.nan)])
def test_a_flat_or_empty_map_gives_black_not_an_error(predicted):
    assert not depth_to_control(predicted).any()


def test_metric_models_are_inverted_and_relative_ones_are_not():
    from transformers import DepthAnythingConfig, DPTConfig, GLPNConfig

    assert larger_is_nearer(DPTConfig())
    assert larger_is_nearer(DepthAnythingConfig())
    assert not larger_is_nearer(DepthAnythingConfig(depth_estimation_type="metric"))
    assert not larger_is_nearer(GLPNConfig())


def test_a_saved_model_loads_by_name_and_answers_at_the_pictures_size(models, tiny_dpt):
    est = load_depth_estimator(tiny_dpt, [models], device="cpu", local_files_only=True)
    assert est.source == str(models / tiny_dpt)
    img = np.random.default_rng(0).integers(0, 256, (45, 70, 3), dtype=np.uint8)
    raw = est.predict(img)
    assert raw.shape == (45, 70)
    control = est.control_image(img)
    assert control.shape == (45, 70, 3) and control.dtype == np.uint8
    assert np.array_equal(control, depth_to_control(raw))
