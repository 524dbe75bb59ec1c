"""The node's settings and the options node, read through the renderer's Python API
(``arnold``)."""
import math

import numpy as np

from .renderer import OutputError, renderer_api, renderer_warning

def _float32(value):
    # Shortest text that gives back the single-precision value: 0.6, not 0.6000000238. str,
    # not repr: numpy 2 writes the type into a scalar's repr.
    return float(str(np.float32(value)))


def _not_finite(name, what):
    # Strict JSON has no NaN or infinity: the manifest, records and forms hold null instead
    # (each component of a colour that is not finite).
    renderer_warning("render_setup: %s is %s: written as null" % (name, what))


def _readers(api, indices):
    """Parameter type code -> how its value is read and kept in the manifest. Enumerations
    also leave their index in `indices`."""

    def enum_text(node, param, name):
        # Kept as its text; as its index when that is outside the list.
        index = indices[name] = int(api.AiNodeGetInt(node, name))
        text = api.AiEnumGetString(api.AiParamGetEnum(param), index)
        return text if text else index

    def rgb(node, param, name):
        color = api.AiNodeGetRGB(node, name)
        values = [_float32(color.r), _float32(color.g), _float32(color.b)]
        if not all(math.isfinite(v) for v in values):
            _not_finite(name, "%s, not three finite numbers" % ", ".join(str(v) for v in values))
            values = [v if math.isfinite(v) else None for v in values]
        return values

    def flt(node, param, name):
        value = _float32(api.AiNodeGetFlt(node, name))
        if math.isfinite(value):
            return value
        _not_finite(name, "%s, not a finite number" % value)
        return None

    return {
        api.AI_TYPE_BOOLEAN: lambda node, param, name: bool(api.AiNodeGetBool(node, name)),
        api.AI_TYPE_INT: lambda node, param, name: int(api.AiNodeGetInt(node, name)),
        api.AI_TYPE_FLOAT: flt,
        api.AI_TYPE_STRING: lambda node, param, name: str(api.AiNodeGetStr(node, name)),
        api.AI_TYPE_RGB: rgb,
        api.AI_TYPE_ENUM: enum_text,
    }


def read_settings(node_name, indices):
    """Every parameter of the node's type, in declaration order, as a dict; or (None, why not).
    The node's "name" and parameters of other types (arrays, nodes, ...) are left out."""
    api = renderer_api()
    if api is None:
        return None, "no renderer Python API (the arnold module)"
    node = api.AiNodeLookUpByName(None, node_name)
    if not node:
        return None, "no node named %r" % node_name
    readers = _readers(api, indices)
    settings = {}
    iterator = api.AiNodeEntryGetParamIterator(api.AiNodeGetNodeEntry(node))
    try:
        while not api.AiParamIteratorFinished(iterator):
            param = api.AiParamIteratorGetNext(iterator)
            name = api.AiParamGetName(param)
            read = readers.get(api.AiParamGetType(param))
            if read is not None and name != "name":
                settings[name] = read(node, param, name)
    finally:
        api.AiParamIteratorDestroy(iterator)
    return settings, None


def options_frame():
    """The options node's frame (as the renderer keeps it, a float) and fps (24 when not
    positive) of the current render."""
    api = renderer_api()
    if api is None:
        raise OutputError("cannot name the frame's files: no renderer Python API (the arnold "
                          "module) to read the frame from the options node")
    options = api.AiNodeLookUpByName(None, "options")
    if not options:
        raise OutputError("cannot name the frame's files: no options node to read the frame from")
    frame = float(api.AiNodeGetFlt(options, "frame"))
    fps = float(api.AiNodeGetFlt(options, "fps"))
    return frame, (fps if math.isfinite(fps) and fps > 0 else 24.0)


PASS_INDEX = "pass_index"
TOTAL_PASSES = "total_passes"


def options_pass():
    """(index from 0, count) of the current pass of a progressive render, from the options
    node's integer parameters "pass_index" and "total_passes" (declared or user parameters);
    None when it has neither, or their values say nothing (a count below 1, an index outside
    it). They are the names of the renderer's own pass information, which it gives the host's
    render callback, not the options node: standin-render sets them before every pass, as a
    host would have to; whether Maya's does is not known here (with neither, every render is
    a final one)."""
    api = renderer_api()
    options = api.AiNodeLookUpByName(None, "options") if api is not None else None
    if not options:
        return None
    declared = set()
    iterator = api.AiNodeEntryGetParamIterator(api.AiNodeGetNodeEntry(options))
    try:
        while not api.AiParamIteratorFinished(iterator):
            name = api.AiParamGetName(api.AiParamIteratorGetNext(iterator))
            if name in (PASS_INDEX, TOTAL_PASSES):
                declared.add(name)
    finally:
        api.AiParamIteratorDestroy(iterator)
    look_up_user = getattr(api, "AiNodeLookUpUserParameter", None)
    for name in (PASS_INDEX, TOTAL_PASSES):
        if name not in declared and not (look_up_user and look_up_user(options, name)):
            return None
    index = int(api.AiNodeGetInt(options, PASS_INDEX))
    count = int(api.AiNodeGetInt(options, TOTAL_PASSES))
    return (index, count) if 0 <= index < count else None
