"""Device choice for the torch-based steps: CUDA, then MPS, then the CPU."""

from __future__ import annotations


def pick_device(device=None):
    import torch

    if device is not None:
        return torch.device(device)
    if torch.cuda.is_available():
        return torch.device("cuda")
    mps = getattr(torch.backends, "mps", None)
    if mps is not None and mps.is_available():
        return torch.device("mps")
    return torch.device("cpu")


def half_ok(device) -> bool:
    """fp16 only on accelerators; on the CPU many kernels are missing or slow in half."""
    return getattr(device, "type", str(device)) in ("cuda", "mps")


def onnx_providers() -> list[str]:
    import onnxruntime as ort

    available = ort.get_available_providers()
    preferred = ["CUDAExecutionProvider", "CoreMLExecutionProvider", "CPUExecutionProvider"]
    return [p for p in preferred if p in available] or available
