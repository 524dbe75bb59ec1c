"""Real-ESRGAN (ESRGanModelId): the decoded picture scaled by the model's factor, in tiles.

spandrel reads the published .pth by its state dict; it does not tile, so we do:
each tile is run with `overlap` pixels of context on every side and only its
core is kept, so with an overlap as wide as the net's reach a tiled run is the
untiled one up to float rounding, and a 4K picture never sits on the device whole.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np

from .device import half_ok, pick_device
from .images import rgb_u8
from .weights import TORCH_EXTENSIONS, WeightsError, find_weights, model_folders

PARAMETER = "ESRGanModelId"
DEFAULT_MODEL = "RealESRGAN_x2plus"


class Upscaler:
    def __init__(self, descriptor, path: Path):
        self.descriptor = descriptor
        self.path = path
        self.scale = int(descriptor.scale)
        req = descriptor.size_requirements
        # Tiles start on the model's pixel grid (pixel-unshuffle models are not
        # shift-invariant by one pixel).
        self.multiple_of = max(1, int(getattr(req, "multiple_of", 1) or 1))

    def _run(self, tile: np.ndarray) -> np.ndarray:
        import torch

        d = self.descriptor
        t = torch.from_numpy(tile).permute(2, 0, 1).unsqueeze(0)
        t = t.to(device=d.device, dtype=d.dtype).div_(255.0)
        with torch.inference_mode():
            out = d(t)[0].permute(1, 2, 0).float().mul_(255.0).round_().clamp_(0, 255)
            return out.to(torch.uint8).cpu().numpy()

    def upscale(self, image, tile: int = 512, overlap: int = 32) -> np.ndarray:
        """HxWx3 uint8 -> (H*scale)x(W*scale)x3 uint8. tile <= 0 runs the picture whole."""
        img = rgb_u8(image)
        h, w = img.shape[:2]
        s = self.scale
        if tile <= 0 or (h <= tile and w <= tile):
            return self._run(img)
        if overlap < 0:
            raise ValueError(f"upscale: overlap must be >= 0, got {overlap}")
        m = self.multiple_of
        tile = -(-tile // m) * m
        overlap = -(-overlap // m) * m
        out = np.empty((h * s, w * s, 3), np.uint8)
        for y0 in range(0, h, tile):
            y1 = min(y0 + tile, h)
            ry0, ry1 = max(0, y0 - overlap), min(h, y1 + overlap)
            for x0 in range(0, w, tile):
                x1 = min(x0 + tile, w)
                rx0, rx1 = max(0, x0 - overlap), min(w, x1 + overlap)
                res = self._run(img[ry0:ry1, rx0:rx1])
                oy, ox = (y0 - ry0) * s, (x0 - rx0) * s
                out[y0 * s : y1 * s, x0 * s : x1 * s] = res[
                    oy : oy + (y1 - y0) * s, ox : ox + (x1 - x0) * s
                ]
        return out


def load_upscaler(name: str = DEFAULT_MODEL, folders=None, device=None) -> Upscaler:
    """Real-ESRGAN weights by name or path; fp16 where the device runs it."""
    import spandrel

    folders = model_folders() if folders is None else list(folders)
    path = find_weights(PARAMETER, name, folders, TORCH_EXTENSIONS)
    dev = pick_device(device)
    try:
        descriptor = spandrel.ModelLoader(dev).load_from_file(path)
    except spandrel.UnsupportedModelError:
        raise WeightsError(PARAMETER, name, folders, f"{path} is not a model spandrel knows") from None
    except Exception as e:  # unreadable, truncated, not a state dict
        raise WeightsError(PARAMETER, name, folders, f"cannot read {path}: {e}") from None
    if descriptor.purpose != "SR" or descriptor.input_channels != 3 or descriptor.scale < 2:
        raise WeightsError(
            PARAMETER,
            name,
            folders,
            f"{path} holds a {descriptor.architecture.id} {descriptor.purpose} model"
            f" (x{descriptor.scale}), not an upscaler",
        )
    descriptor.eval()
    if half_ok(dev) and descriptor.supports_half:
        descriptor.half()
    return Upscaler(descriptor, path)
