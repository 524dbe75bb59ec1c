"""Where a model named by a job comes from: a hub id, a local folder or a single file."""

import logging
import os
import re

from .errors import JobFailed

log = logging.getLogger("controlnet_worker")

# Repositories taken down whose models live on elsewhere; the node's defaults still name them.
MOVED = {
    "runwayml/stable-diffusion-v1-5": "stable-diffusion-v1-5/stable-diffusion-v1-5",
    "runwayml/stable-diffusion-inpainting": "stable-diffusion-v1-5/stable-diffusion-inpainting",
}
SINGLE_FILE = (".safetensors", ".ckpt", ".pt", ".pth", ".bin")
_HUB_ID = re.compile(r"^[A-Za-z0-9][\w.-]*/[\w.-]+$")


def resolve(parameter, value):
    """{"kind": "hub"|"folder"|"file", "source": id or absolute path}; JobFailed otherwise."""
    if not isinstance(value, str) or not value.strip():
        raise JobFailed(parameter, value, "no model named")
    value = value.strip()
    path = os.path.expanduser(value)
    if os.path.isdir(path):
        return {"kind": "folder", "source": os.path.abspath(path)}
    if os.path.isfile(path):
        return {"kind": "file", "source": os.path.abspath(path)}
    if os.path.isabs(path) or value.startswith((".", "~")) or value.lower().endswith(SINGLE_FILE):
        raise JobFailed(parameter, value, "no such file or folder")
    if not _HUB_ID.match(value):
        raise JobFailed(parameter, value, "neither a local folder or file nor a hub id (owner/name)")
    if value in MOVED:
        log.info("%s: %s has moved to %s", parameter, value, MOVED[value])
        value = MOVED[value]
    return {"kind": "hub", "source": value}


def revision(model):
    """The hub commit a loaded model came from, when its files lie in a hub cache."""
    path = str(getattr(getattr(model, "config", None), "_name_or_path", "") or "")
    match = re.search(r"snapshots[/\\]([0-9a-f]{40})", path)
    return match.group(1) if match else None
