"""Estimated depth (generateDepth, depthModelId) through transformers' depth estimation.

The depth ControlNets were trained on MiDaS-style maps: relative inverse depth,
min-max normalised per picture, near = white, three equal channels. DPT and
Depth Anything (relative) predict inverse depth already; metric models
(GLPN, ZoeDepth, Depth Pro, Depth Anything metric) predict distance and are
inverted.
"""

from __future__ import annotations

import numpy as np

from .device import pick_device
from .images import rgb_u8
from .weights import WeightsError, find_model_folder

PARAMETER = "depthModelId"
DEFAULT_MODEL = "Intel/dpt-large"
_METRIC_TYPES = {"glpn", "zoedepth", "depth_pro"}


def larger_is_nearer(config) -> bool:
    if getattr(config, "depth_estimation_type", None) == "metric":
        return False
    return getattr(config, "model_type", "") not in _METRIC_TYPES


def depth_to_control(predicted, larger_is_near: bool = True) -> np.ndarray:
    """A predicted HxW map -> HxWx3 uint8, near bright, min-max over the picture."""
    d = np.asarray(predicted, dtype=np.float64)
    if d.ndim != 2:
        raise ValueError(f"depth map: expected HxW, got shape {d.shape}")
    finite = np.isfinite(d)
    if not finite.any():
        return np.zeros(d.shape + (3,), np.uint8)
    lo, hi = d[finite].min(), d[finite].max()
    if hi - lo <= 1e-12 * max(1.0, abs(hi)):
        v = np.zeros_like(d)
    else:
        v = (np.where(finite, d, lo) - lo) / (hi - lo)
    if not larger_is_near:
        v = 1.0 - v
    u8 = np.rint(v * 255.0).astype(np.uint8)
    return np.repeat(u8[:, :, None], 3, axis=2)


class DepthEstimator:
    def __init__(self, pipe, source: str):
        self.pipe = pipe
        self.source = source
        self.larger_is_near = larger_is_nearer(pipe.model.config)

    def predict(self, image) -> np.ndarray:
        """The model's raw map at the picture's size (float32 HxW)."""
        from PIL import Image

        img = rgb_u8(image)
        out = self.pipe(Image.fromarray(img))
        return out["predicted_depth"].detach().float().cpu().numpy().reshape(img.shape[:2])

    def control_image(self, image) -> np.ndarray:
        return depth_to_control(self.predict(image), self.larger_is_near)


def load_depth_estimator(name: str = DEFAULT_MODEL, folders=None, device=None,
                         local_files_only: bool = False) -> DepthEstimator:
    """A hub id, a copy under `<models folder>/<id>`, or a folder saved with save_pretrained."""
    from transformers import AutoImageProcessor, AutoModelForDepthEstimation, pipeline

    source, searched = find_model_folder(PARAMETER, name, folders)
    try:
        processor = AutoImageProcessor.from_pretrained(source, local_files_only=local_files_only)
        model = AutoModelForDepthEstimation.from_pretrained(source, local_files_only=local_files_only)
    except (OSError, ValueError, KeyError, RuntimeError) as e:
        raise WeightsError(PARAMETER, name, searched, f"cannot load a depth-estimation model from {source}: {e}") from None
    dev = pick_device(device)
    model.eval()
    pipe = pipeline("depth-estimation", model=model, image_processor=processor, device=dev)
    return DepthEstimator(pipe, source)
