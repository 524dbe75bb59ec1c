"""The generation's steps around the diffusion call, on plain arrays.

Pictures are HxWx3 (or HxWx4) uint8 RGB numpy arrays, masks HxW float32 in
[0, 1]. Each `load_*` takes a model parameter's value (a name or a path) and the
models folders, and raises `WeightsError` (one line) when the weights are not
there or are not what the step runs; torch, transformers and onnxruntime are
imported only when a step is loaded.
"""

from .composite import composite_kept, repaint_mask
from .depth import DepthEstimator, depth_to_control, load_depth_estimator
from .faces import FaceRestorer, detect_faces, load_face_restorer, restore_faces
from .normals import NormalsEstimator, deepbump_to_control, load_normals_estimator
from .segmentation import Segmenter, alpha_mask, load_segmenter
from .upscale import Upscaler, load_upscaler
from .weights import (
    DEFAULT_MODELS_FOLDER,
    MODELS_ENV,
    WeightsError,
    find_model_folder,
    find_weights,
    model_folders,
)

__all__ = [
    "DEFAULT_MODELS_FOLDER", "MODELS_ENV", "WeightsError", "find_model_folder", "find_weights",
    "model_folders", "Upscaler", "load_upscaler", "FaceRestorer", "detect_faces",
    "load_face_restorer", "restore_faces", "DepthEstimator", "depth_to_control",
    "load_depth_estimator", "NormalsEstimator", "deepbump_to_control", "load_normals_estimator",
    "Segmenter", "alpha_mask", "load_segmenter", "composite_kept", "repaint_mask",
]
