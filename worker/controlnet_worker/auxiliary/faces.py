"""Faces (enhanceFaces, GPFGanModelId): found, restored with GFPGAN, pasted back softly.

Boxes come from OpenCV's frontal-face Haar cascade, which ships inside the
opencv-python wheels (4.x; 5.x dropped the cascades) and needs no download.
GFPGAN was trained on FFHQ's aligned 512x512 crops. Where OpenCV's eye cascade
finds both eyes in a face's upper half, the crop is that alignment: the
rotation, scale and shift that put the eyes where FFHQ's crops have them.
Otherwise it is a square around the box, wide enough to hold the whole head.
The restored face goes back only inside the box grown by `paste_margin`,
feathered to nothing at that box's edge, so nothing outside it changes.
"""

from __future__ import annotations

import functools
from pathlib import Path
from typing import Callable, Sequence

import numpy as np

from .images import rgb_u8
from .weights import TORCH_EXTENSIONS, WeightsError, find_weights, model_folders

PARAMETER = "GPFGanModelId"
DEFAULT_MODEL = "GFPGANv1.3"
FACE_SIZE = 512

Box = tuple[int, int, int, int]  # x, y, w, h in pixels
Eyes = tuple[tuple[float, float], tuple[float, float]]  # the picture's left eye, then right

# Where FFHQ's aligned 512x512 crops have the eye centres (its 5-point template's first two).
EYES_512 = np.array([[192.98138, 239.94708], [318.90277, 240.1936]])


@functools.lru_cache(maxsize=1)
def _cascade():
    import cv2

    path = Path(cv2.data.haarcascades) / "haarcascade_frontalface_default.xml"
    cascade = cv2.CascadeClassifier(str(path))
    if cascade.empty():
        raise RuntimeError(f"face detector: cannot load {path}")
    return cascade


def detect_faces(image, min_size: int = 24) -> list[Box]:
    """Frontal faces in an RGB uint8 picture, largest first."""
    import cv2

    img = rgb_u8(image)
    cascade = _cascade()
    gray = cv2.equalizeHist(cv2.cvtColor(img, cv2.COLOR_RGB2GRAY))
    found = cascade.detectMultiScale(gray, scaleFactor=1.1, minNeighbors=5, minSize=(min_size, min_size))
    boxes = [tuple(int(v) for v in b) for b in (found if len(found) else [])]
    return sorted(boxes, key=lambda b: -b[2] * b[3])


@functools.lru_cache(maxsize=1)
def _eye_cascade():
    import cv2

    path = Path(cv2.data.haarcascades) / "haarcascade_eye.xml"
    cascade = cv2.CascadeClassifier(str(path))
    return None if cascade.empty() else cascade


def detect_eyes(image, box: Box) -> Eyes | None:
    """The two eye centres of the face in `box`, or None unless one eye is found on each side
    of its upper half (the largest on each side)."""
    import cv2

    cascade = _eye_cascade()
    x, y, w, h = box
    upper = rgb_u8(image)[y : y + h // 2 + h // 8, x : x + w]
    if cascade is None or min(upper.shape[:2]) < 12:
        return None
    gray = cv2.equalizeHist(cv2.cvtColor(upper, cv2.COLOR_RGB2GRAY))
    found = cascade.detectMultiScale(gray, scaleFactor=1.1, minNeighbors=3,
                                     minSize=(max(4, w // 10),) * 2, maxSize=(w // 2,) * 2)
    sides: dict[bool, tuple[int, tuple[float, float]]] = {}
    for ex, ey, ew, eh in (found if len(found) else []):
        centre = (x + ex + ew / 2.0, y + ey + eh / 2.0)
        right = centre[0] >= x + w / 2.0
        if right not in sides or ew * eh > sides[right][0]:
            sides[right] = (ew * eh, centre)
    if len(sides) != 2:
        return None
    return sides[False][1], sides[True][1]


def eye_alignment(eyes: Eyes) -> np.ndarray:
    """The 2x3 similarity (rotation, uniform scale, shift) taking the picture's eye centres to
    EYES_512: the picture-to-crop map of an FFHQ-aligned crop."""
    source = np.asarray(eyes, dtype=np.float64)
    a, b = source[1] - source[0], EYES_512[1] - EYES_512[0]
    scale = np.hypot(*b) / max(np.hypot(*a), 1e-6)
    angle = np.arctan2(b[1], b[0]) - np.arctan2(a[1], a[0])
    rotation = scale * np.array([[np.cos(angle), -np.sin(angle)], [np.sin(angle), np.cos(angle)]])
    return np.hstack([rotation, (EYES_512[0] - rotation @ source[0])[:, None]])


class FaceRestorer:
    """GFPGAN through spandrel; takes and gives 512x512 RGB uint8 crops."""

    def __init__(self, descriptor, path: Path):
        self.descriptor = descriptor
        self.path = path

    def restore(self, crop: np.ndarray) -> np.ndarray:
        import torch

        d = self.descriptor
        t = torch.from_numpy(np.ascontiguousarray(crop)).permute(2, 0, 1).unsqueeze(0)
        # The network works in [-1, 1]; spandrel's own call clamps to [0, 1],
        # so call the module. Fixed noise keeps a job repeatable.
        t = t.to(device=d.device, dtype=d.dtype).div(127.5).sub(1.0)
        with torch.inference_mode():
            out = d.model(t, return_rgb=False, randomize_noise=False)[0][0]
            out = out.float().add(1.0).mul(127.5).round().clamp(0, 255)
            return out.permute(1, 2, 0).to(torch.uint8).cpu().numpy()


def load_face_restorer(name: str = DEFAULT_MODEL, folders=None, device=None) -> FaceRestorer:
    """GFPGAN v1.2-1.4 weights by name or path (fp32: the model has no half support)."""
    import spandrel

    from .device import pick_device

    folders = model_folders() if folders is None else list(folders)
    path = find_weights(PARAMETER, name, folders, TORCH_EXTENSIONS)
    try:
        descriptor = spandrel.ModelLoader(pick_device(device)).load_from_file(path)
    except spandrel.UnsupportedModelError:
        raise WeightsError(PARAMETER, name, folders, f"{path} is not a model spandrel knows") from None
    except Exception as e:
        raise WeightsError(PARAMETER, name, folders, f"cannot read {path}: {e}") from None
    if descriptor.architecture.id != "GFPGAN":
        raise WeightsError(
            PARAMETER, name, folders,
            f"{path} holds {descriptor.architecture.id} weights, not GFPGAN",
        )
    descriptor.eval()
    return FaceRestorer(descriptor, path)


def _grow(box: Box, factor: float, shape) -> Box:
    """`box` grown by `factor` of its size on each side, square, clipped to the picture."""
    x, y, w, h = box
    cx, cy = x + w / 2.0, y + h / 2.0
    half = max(w, h) * (0.5 + factor)
    x0, y0 = int(np.floor(cx - half)), int(np.floor(cy - half))
    x1, y1 = int(np.ceil(cx + half)), int(np.ceil(cy + half))
    H, W = shape[:2]
    x0, y0, x1, y1 = max(0, x0), max(0, y0), min(W, x1), min(H, y1)
    return x0, y0, x1 - x0, y1 - y0


def paste_box(box: Box, shape, paste_margin: float = 0.15) -> Box:
    """The region a restored face may change."""
    return _grow(box, paste_margin, shape)


def _square_crop(img: np.ndarray, box: Box, context: float):
    """A square around the face, edge-padded where it leaves the picture."""
    x, y, w, h = box
    size = int(round(max(w, h) * (1.0 + 2.0 * context)))
    cx, cy = x + w / 2.0, y + h / 2.0
    x0, y0 = int(round(cx - size / 2.0)), int(round(cy - size / 2.0))
    H, W = img.shape[:2]
    pad = ((max(0, -y0), max(0, y0 + size - H)), (max(0, -x0), max(0, x0 + size - W)), (0, 0))
    sub = img[max(0, y0) : min(H, y0 + size), max(0, x0) : min(W, x0 + size)]
    return np.pad(sub, pad, mode="edge"), x0, y0, size


def _feather(h: int, w: int, width: float) -> np.ndarray:
    """1 inside, falling linearly to 0 at the border over `width` pixels."""
    def ramp(n):
        i = np.arange(n, dtype=np.float32)
        d = np.minimum(i + 0.5, n - 0.5 - i)
        return np.clip(d / max(width, 1.0), 0.0, 1.0)

    return np.outer(ramp(h), ramp(w))


def _aligned(out: np.ndarray, restorer: FaceRestorer, eyes: Eyes, region: Box):
    """The restored face over `region` (x, y, w, h) through the eyes' alignment, and where the
    crop reaches (1 inside the crop, 0 outside it)."""
    import cv2

    to_crop = eye_alignment(eyes)
    face = cv2.warpAffine(out, to_crop, (FACE_SIZE, FACE_SIZE), flags=cv2.INTER_LINEAR,
                          borderMode=cv2.BORDER_REPLICATE)
    restored = restorer.restore(face)
    back = cv2.invertAffineTransform(to_crop)
    back[:, 2] -= region[:2]  # straight into the region's own pixels
    size = region[2:]
    src = cv2.warpAffine(restored, back, size, flags=cv2.INTER_LINEAR,
                         borderMode=cv2.BORDER_REPLICATE).astype(np.float32)
    reach = cv2.warpAffine(np.ones((FACE_SIZE, FACE_SIZE), np.float32), back, size,
                           flags=cv2.INTER_LINEAR, borderValue=0.0)
    return src, reach


def restore_faces(
    image,
    restorer: FaceRestorer,
    detect: Callable[[np.ndarray], Sequence[Box]] = detect_faces,
    context: float = 0.4,
    paste_margin: float = 0.15,
    feather: float = 0.2,
    eyes: Callable[[np.ndarray, Box], Eyes | None] = detect_eyes,
) -> tuple[np.ndarray, list[Box]]:
    """The picture with each detected face restored, and the boxes that changed."""
    import cv2

    if not 0.0 <= paste_margin < context:
        raise ValueError(f"restore_faces: paste_margin {paste_margin} must lie in [0, context {context})")
    img = rgb_u8(image)
    out = img.copy()
    pasted: list[Box] = []
    for box in detect(img):
        if box[2] <= 0 or box[3] <= 0:
            continue
        px, py, pw, ph = paste_box(box, img.shape, paste_margin)
        if pw <= 0 or ph <= 0:
            continue
        a = _feather(ph, pw, feather * min(pw, ph))
        found = eyes(img, box)
        if found is not None:
            src, reach = _aligned(out, restorer, found, (px, py, pw, ph))
            a = a * reach
        else:
            crop, cx0, cy0, size = _square_crop(out, box, context)
            face = cv2.resize(crop, (FACE_SIZE, FACE_SIZE), interpolation=cv2.INTER_AREA if size > FACE_SIZE else cv2.INTER_CUBIC)
            restored = restorer.restore(face)
            back = cv2.resize(restored, (size, size), interpolation=cv2.INTER_AREA if size < FACE_SIZE else cv2.INTER_CUBIC)
            src = back[py - cy0 : py - cy0 + ph, px - cx0 : px - cx0 + pw].astype(np.float32)
        dst = out[py : py + ph, px : px + pw].astype(np.float32)
        a = a[:, :, None]
        out[py : py + ph, px : px + pw] = np.clip(np.rint(a * src + (1.0 - a) * dst), 0, 255).astype(np.uint8)
        pasted.append((px, py, pw, ph))
    return out, pasted
