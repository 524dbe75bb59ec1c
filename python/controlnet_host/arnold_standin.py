"""The renderer's Python API over the stand-in renderer, as far as mtoa_callbacks needs it.

The functions carry the names and arguments of the renderer's own ``arnold`` module, so that
code written against one runs against the other::

    node = AiNodeLookUpByName(None, "controlNetDriver")
    steps = AiNodeGetInt(node, "inferenceSteps")

They call the stand-in renderer library (``libai_standin.so``) through ctypes, and only the copy
already loaded in this process: a fresh copy would hold no nodes. Importing this module in a
process without the library (a plain ``python3``, or inside the real renderer) raises ImportError;
``CONTROLNET_STANDIN_LIBRARY`` names another library file to load instead.
"""
import ctypes
import os

__all__ = [
    "AtRGB",
    "AiNodeLookUpByName",
    "AiNodeGetName",
    "AiNodeGetStr",
    "AiNodeGetInt",
    "AiNodeGetFlt",
    "AiNodeGetBool",
    "AiNodeGetRGB",
]

LIBRARY_NAME = "libai_standin.so"


class AtString(ctypes.Structure):
    """The renderer's interned string: one pointer, passed and returned by value."""

    _fields_ = [("data", ctypes.c_void_p)]


class AtRGB(ctypes.Structure):
    _fields_ = [("r", ctypes.c_float), ("g", ctypes.c_float), ("b", ctypes.c_float)]

    def __iter__(self):
        return iter((self.r, self.g, self.b))

    def __repr__(self):
        return "AtRGB(%g, %g, %g)" % (self.r, self.g, self.b)


def _open_library():
    path = os.environ.get("CONTROLNET_STANDIN_LIBRARY")
    try:
        if path:
            return ctypes.CDLL(path)
        # RTLD_NOLOAD: the copy the renderer process already holds, or none.
        return ctypes.CDLL(LIBRARY_NAME, mode=os.RTLD_NOLOAD | os.RTLD_NOW)
    except OSError as error:
        raise ImportError("the stand-in renderer library is not loaded in this process (%s)" % error)


_lib = _open_library()


def _declare(name, restype, argtypes):
    function = getattr(_lib, name)
    function.restype = restype
    function.argtypes = argtypes
    return function


_create_string = _declare("AiCreateAtStringData_private", ctypes.c_void_p, [ctypes.c_char_p])
_lookup = _declare("AiNodeLookUpByName", ctypes.c_void_p, [ctypes.c_void_p, AtString])
_get_name = _declare("AiNodeGetName", ctypes.c_void_p, [ctypes.c_void_p])
_get_str = _declare("AiNodeGetStr", AtString, [ctypes.c_void_p, AtString])
_get_int = _declare("AiNodeGetInt", ctypes.c_int, [ctypes.c_void_p, AtString])
_get_flt = _declare("AiNodeGetFlt", ctypes.c_float, [ctypes.c_void_p, AtString])
_get_bool = _declare("AiNodeGetBool", ctypes.c_bool, [ctypes.c_void_p, AtString])
_get_rgb = _declare("AiNodeGetRGB", AtRGB, [ctypes.c_void_p, AtString])


def _string(text):
    return AtString(_create_string(text.encode("utf-8")))


def _text(address):
    return ctypes.string_at(address).decode("utf-8", "replace") if address else ""


def AiNodeLookUpByName(universe, name):
    """The node of that name (an opaque handle), or None. The stand-in has one universe."""
    del universe
    return _lookup(None, _string(name))


def AiNodeGetName(node):
    return _text(_get_name(node))


def AiNodeGetStr(node, name):
    return _text(_get_str(node, _string(name)).data)


def AiNodeGetInt(node, name):
    return _get_int(node, _string(name))


def AiNodeGetFlt(node, name):
    return _get_flt(node, _string(name))


def AiNodeGetBool(node, name):
    return bool(_get_bool(node, _string(name)))


def AiNodeGetRGB(node, name):
    return _get_rgb(node, _string(name))
