"""The object's mask: from the beauty's alpha ("fromRGBA") or from IS-Net ("dichotomousImageSeg").

IS-Net (imageSegModelId) is supported as ONNX, the form its general-use weights
are published in for inference (`isnet-general-use.onnx`): 1x3x1024x1024
float32, RGB / 255 minus 0.5 (std 1, as the DIS authors' inference does), and a
1x1x1024x1024 map first among the outputs (the finest side output, after its
sigmoid). The PyTorch checkpoints need IS-Net's model code, which no library we
use carries, so a .pth is refused with that said.
"""

from __future__ import annotations

import numpy as np

from .images import rgb_u8
from .onnx_model import open_session, static_size
from .weights import ONNX_EXTENSIONS, TORCH_EXTENSIONS, WeightsError, find_weights, model_folders

PARAMETER = "imageSegModelId"
DEFAULT_MODEL = "isnet"
INPUT_SIZE = 1024
MEAN = 0.5


def alpha_mask(beauty_rgba) -> np.ndarray:
    """The beauty's alpha as an HxW float32 mask in [0, 1] (1 = object)."""
    arr = np.asarray(beauty_rgba)
    if arr.ndim != 3 or arr.shape[2] != 4:
        raise ValueError(f"fromRGBA: the beauty has no alpha channel (shape {arr.shape})")
    a = arr[:, :, 3]
    if a.dtype == np.uint8:
        return a.astype(np.float32) / 255.0
    if np.issubdtype(a.dtype, np.floating):
        return np.clip(np.nan_to_num(a.astype(np.float32)), 0.0, 1.0)
    raise ValueError(f"fromRGBA: expected uint8 or float pixels, got {a.dtype}")


class Segmenter:
    def __init__(self, session, path):
        self.session = session
        self.path = path
        inp = session.get_inputs()[0]
        self.input_name = inp.name
        self.size = static_size(inp.shape, INPUT_SIZE)

    def mask(self, image) -> np.ndarray:
        """HxW float32 in [0, 1], 1 = the salient object."""
        import cv2

        img = rgb_u8(image)
        h, w = img.shape[:2]
        sh, sw = self.size
        x = cv2.resize(img, (sw, sh), interpolation=cv2.INTER_LINEAR).astype(np.float32) / 255.0 - MEAN
        x = np.ascontiguousarray(x.transpose(2, 0, 1)[None])
        pred = np.asarray(self.session.run(None, {self.input_name: x})[0], dtype=np.float32)
        pred = pred.reshape(pred.shape[-2:])
        lo, hi = float(pred.min()), float(pred.max())
        pred = (pred - lo) / (hi - lo) if hi > lo else np.zeros_like(pred)
        interp = cv2.INTER_AREA if (pred.shape[0] > h and pred.shape[1] > w) else cv2.INTER_LINEAR
        return np.clip(cv2.resize(pred, (w, h), interpolation=interp), 0.0, 1.0)


def load_segmenter(name: str = DEFAULT_MODEL, folders=None) -> Segmenter:
    folders = model_folders() if folders is None else list(folders)
    try:
        path = find_weights(PARAMETER, name, folders, ONNX_EXTENSIONS)
    except WeightsError as missing:
        try:
            torch_file = find_weights(PARAMETER, name, folders, TORCH_EXTENSIONS)
        except WeightsError:
            raise missing from None
        raise WeightsError(
            PARAMETER, name, folders,
            f"{torch_file} is PyTorch; IS-Net is supported as ONNX (isnet-general-use.onnx)",
        ) from None
    return Segmenter(open_session(PARAMETER, name, folders, path, 3, 1), path)
