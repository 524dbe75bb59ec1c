"""Estimated normals (generateNormals, normalsModelId) with DeepBump's ONNX model.

Assumed from DeepBump's documentation, not from its code: the published
`deepbump256.onnx` takes 1x1x256x256 float32 grey (mean of RGB, in [0, 1]) and
gives 1x3x256x256, a tangent-space normal map in [0, 1] (OpenGL: R = x right,
G = y up, B = z out), run over overlapping 256-pixel tiles. Names are read from
the session rather than assumed.

The normal ControlNets expect R = (1 - nx) / 2, G = (ny + 1) / 2,
B = (nz + 1) / 2 for a camera looking down -z; a picture-plane tangent frame is
that camera frame, so only red flips.
"""

from __future__ import annotations

import numpy as np

from .images import rgb_u8
from .onnx_model import open_session, static_size
from .weights import ONNX_EXTENSIONS, find_weights, model_folders

PARAMETER = "normalsModelId"
DEFAULT_MODEL = "deepbump256"
TILE = 256


def _window(n: int) -> np.ndarray:
    """Blend weights of a tile: highest in the middle, small but not zero at the edge."""
    i = np.arange(n, dtype=np.float32)
    return np.minimum(i + 1.0, n - i) / (n / 2.0)


def deepbump_to_control(normal01: np.ndarray) -> np.ndarray:
    """DeepBump's HxWx3 [0, 1] map -> the normal ControlNets' HxWx3 uint8."""
    n = np.asarray(normal01, dtype=np.float32) * 2.0 - 1.0
    n /= np.maximum(np.linalg.norm(n, axis=2, keepdims=True), 1e-6)
    rgb = np.stack([(1.0 - n[..., 0]) / 2.0, (n[..., 1] + 1.0) / 2.0, (n[..., 2] + 1.0) / 2.0], axis=2)
    return np.clip(np.rint(rgb * 255.0), 0, 255).astype(np.uint8)


class NormalsEstimator:
    def __init__(self, session, path):
        self.session = session
        self.path = path
        inp = session.get_inputs()[0]
        self.input_name = inp.name
        self.tile = static_size(inp.shape, TILE)

    def predict(self, image, overlap: int = TILE // 4) -> np.ndarray:
        """DeepBump's own map, HxWx3 float32 in [0, 1]."""
        img = rgb_u8(image)
        grey = img.astype(np.float32).mean(axis=2) / 255.0
        h, w = grey.shape
        th, tw = self.tile
        if not 0 <= overlap < min(th, tw):
            raise ValueError(f"normals: overlap must lie in [0, {min(th, tw)}), got {overlap}")
        sy, sx = th - overlap, tw - overlap
        ny = max(1, -(-(h - th) // sy) + 1) if h > th else 1
        nx = max(1, -(-(w - tw) // sx) + 1) if w > tw else 1
        ph, pw = (ny - 1) * sy + th, (nx - 1) * sx + tw
        padded = np.pad(grey, ((0, ph - h), (0, pw - w)), mode="reflect" if min(h, w) > 1 else "edge")
        acc = np.zeros((3, ph, pw), np.float32)
        weight = np.zeros((ph, pw), np.float32)
        win = np.outer(_window(th), _window(tw))
        for j in range(ny):
            for i in range(nx):
                y0, x0 = j * sy, i * sx
                tile = padded[None, None, y0 : y0 + th, x0 : x0 + tw]
                pred = self.session.run(None, {self.input_name: np.ascontiguousarray(tile)})[0]
                acc[:, y0 : y0 + th, x0 : x0 + tw] += pred[0, :3] * win
                weight[y0 : y0 + th, x0 : x0 + tw] += win
        out = (acc / weight)[:, :h, :w]
        return np.clip(out.transpose(1, 2, 0), 0.0, 1.0)

    def control_image(self, image, overlap: int = TILE // 4) -> np.ndarray:
        return deepbump_to_control(self.predict(image, overlap))


def load_normals_estimator(name: str = DEFAULT_MODEL, folders=None) -> NormalsEstimator:
    folders = model_folders() if folders is None else list(folders)
    path = find_weights(PARAMETER, name, folders, ONNX_EXTENSIONS)
    return NormalsEstimator(open_session(PARAMETER, name, folders, path, 1, 3), path)
