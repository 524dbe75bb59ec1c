"""Opening a published ONNX file and checking its shape before any picture goes in."""

from __future__ import annotations

from pathlib import Path

from .device import onnx_providers
from .weights import WeightsError


def open_session(parameter: str, name: str, folders, path: Path, channels_in: int, channels_out: int):
    """An onnxruntime session for a 1xCxHxW -> 1xKxHxW model, or WeightsError."""
    import onnxruntime as ort

    try:
        session = ort.InferenceSession(str(path), providers=onnx_providers())
    except Exception as e:
        raise WeightsError(parameter, name, folders, f"cannot read {path} as ONNX: {e}") from None
    inp, out = session.get_inputs()[0], session.get_outputs()[0]

    def fits(shape, channels):
        # A symbolic channel dimension is taken on trust; a number must match.
        return len(shape) == 4 and (shape[1] == channels or not isinstance(shape[1], int))

    if not fits(inp.shape, channels_in) or not fits(out.shape, channels_out):
        raise WeightsError(
            parameter, name, folders,
            f"{path} takes {inp.shape} and gives {out.shape};"
            f" expected 1x{channels_in}xHxW -> 1x{channels_out}xHxW",
        )
    return session


def static_size(shape, default: int) -> tuple[int, int]:
    """The model's fixed H, W if it declares them, else `default`."""
    h, w = shape[2], shape[3]
    return (h if isinstance(h, int) and h > 0 else default,
            w if isinstance(w, int) and w > 0 else default)
