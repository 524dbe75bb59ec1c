"""Where the auxiliary steps find their weights, and the one error they raise.

A model parameter holds either a path (used as is) or a name. A name is looked
up as `<folder>/<name><ext>` in the folders of `CONTROLNET_MODELS`
(os.pathsep-separated) and then in `~/.cache/controlnet/models`. The caller
turns a `WeightsError` into a warning and keeps the picture without the step.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Iterable, Sequence

MODELS_ENV = "CONTROLNET_MODELS"
DEFAULT_MODELS_FOLDER = Path("~/.cache/controlnet/models")

# spandrel reads these; .pth first since the published files are .pth.
TORCH_EXTENSIONS = (".pth", ".safetensors", ".pt", ".ckpt")
ONNX_EXTENSIONS = (".onnx",)


def _one_line(text: object, limit: int = 240) -> str:
    line = " ".join(str(text).split())
    return line if len(line) <= limit else line[: limit - 3] + "..."


class WeightsError(Exception):
    """Weights missing, unreadable or of another architecture; the message is one line."""

    def __init__(self, parameter: str, name: str, folders: Sequence[Path], problem: str):
        self.parameter = parameter
        self.name = name
        self.folders = [str(f) for f in folders]
        self.problem = _one_line(problem)
        searched = os.pathsep.join(self.folders) if self.folders else "(none)"
        super().__init__(
            f"{parameter} '{name}': {self.problem} (folders searched: {searched})"
        )


def model_folders(environ: dict | None = None) -> list[Path]:
    """The folders a model name is looked up in, in order."""
    env = os.environ if environ is None else environ
    folders = [Path(p).expanduser() for p in env.get(MODELS_ENV, "").split(os.pathsep) if p]
    default = DEFAULT_MODELS_FOLDER.expanduser()
    if default not in folders:
        folders.append(default)
    return folders


def looks_like_path(name: str) -> bool:
    """A value with a folder in it (or ~) is a path; a bare word is a name."""
    return (
        os.path.isabs(name)
        or name.startswith("~")
        or os.sep in name
        or (os.altsep is not None and os.altsep in name)
    )


def find_weights(
    parameter: str,
    name: str,
    folders: Iterable[os.PathLike | str] | None = None,
    extensions: Sequence[str] = TORCH_EXTENSIONS,
) -> Path:
    """The weights file for `name`: a path as is, else the first match in `folders`."""
    folders = model_folders() if folders is None else [Path(f).expanduser() for f in folders]
    name = (name or "").strip()
    if not name:
        raise WeightsError(parameter, name, folders, "no model name given")
    if looks_like_path(name):
        path = Path(name).expanduser()
        if not path.is_file():
            raise WeightsError(parameter, name, folders, f"no file at {path}")
        return path
    has_ext = Path(name).suffix.lower() in extensions
    candidates = [name] if has_ext else [name + ext for ext in extensions]
    for folder in folders:
        for candidate in candidates:
            path = folder / candidate
            if path.is_file():
                return path
    wanted = name if has_ext else f"{name}({'|'.join(extensions)})"
    raise WeightsError(parameter, name, folders, f"no weights file {wanted}")


def find_model_folder(
    parameter: str,
    name: str,
    folders: Iterable[os.PathLike | str] | None = None,
) -> tuple[str, list[Path]]:
    """For hub-style models (depth): a path, a `<folder>/<name>` copy, or else the hub id itself.

    Returns the source to load and the folders searched (for the error message).
    """
    folders = model_folders() if folders is None else [Path(f).expanduser() for f in folders]
    name = (name or "").strip()
    if not name:
        raise WeightsError(parameter, name, folders, "no model name given")
    path = Path(name).expanduser()
    if os.path.isabs(name) or name.startswith(("~", "./", "../")):
        if not path.is_dir():
            raise WeightsError(parameter, name, folders, f"no model folder at {path}")
        return str(path), folders
    for folder in folders:
        local = folder / name
        if (local / "config.json").is_file():
            return str(local), folders
    return name, folders
