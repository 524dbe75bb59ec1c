"""The renderer's Python API, ``arnold``, over the stand-in renderer: what a callback module needs.

The names, arguments and results are those of the renderer's own package, so that a callback
module runs unchanged in both hosts::

    import arnold

    node = arnold.AiNodeLookUpByName(None, node_name)
    entry = arnold.AiNodeGetNodeEntry(node)
    iterator = arnold.AiNodeEntryGetParamIterator(entry)
    while not arnold.AiParamIteratorFinished(iterator):
        param = arnold.AiParamIteratorGetNext(iterator)
        name, kind = arnold.AiParamGetName(param), arnold.AiParamGetType(param)
        if kind == arnold.AI_TYPE_ENUM:
            text = arnold.AiEnumGetString(arnold.AiParamGetEnum(param),
                                          arnold.AiNodeGetInt(node, name))
    arnold.AiParamIteratorDestroy(iterator)

Handles are ctypes pointers (None for none), texts are ``str``, ``AiNodeGetRGB`` gives an
``AtRGB`` with ``r``, ``g`` and ``b``. The functions call the stand-in renderer library that this
process already holds (``standin-render`` loads it); importing the package anywhere else raises
ImportError. ``CONTROLNET_STANDIN_LIBRARY`` names another library file to load instead.

This folder is put on Python's path by ``standin-render`` only; it is never installed, where it
would hide the renderer's own package.
"""
import ctypes
import os

LIBRARY_NAME = "libai_standin.so"

# Parameter type codes.
AI_TYPE_BYTE = 0x00
AI_TYPE_INT = 0x01
AI_TYPE_UINT = 0x02
AI_TYPE_BOOLEAN = 0x03
AI_TYPE_FLOAT = 0x04
AI_TYPE_RGB = 0x05
AI_TYPE_RGBA = 0x06
AI_TYPE_VECTOR = 0x07
AI_TYPE_VECTOR2 = 0x09
AI_TYPE_STRING = 0x0A
AI_TYPE_POINTER = 0x0B
AI_TYPE_NODE = 0x0C
AI_TYPE_ARRAY = 0x0D
AI_TYPE_MATRIX = 0x0E
AI_TYPE_ENUM = 0x0F
AI_TYPE_CLOSURE = 0x10
AI_TYPE_USHORT = 0x11
AI_TYPE_HALF = 0x12
AI_TYPE_UNDEFINED = 0xFF
AI_TYPE_NONE = 0xFF


def _open_library():
    path = os.environ.get("CONTROLNET_STANDIN_LIBRARY")
    try:
        if path:
            return ctypes.CDLL(path)
        # RTLD_NOLOAD: the copy the renderer process holds, or none (a fresh copy has no nodes).
        return ctypes.CDLL(LIBRARY_NAME, mode=os.RTLD_NOLOAD | os.RTLD_NOW)
    except OSError as error:
        raise ImportError("arnold: the stand-in renderer library is not loaded in this process "
                          "(%s)" % error) from None


_ai = _open_library()


class AtNode(ctypes.Structure):
    pass


class AtNodeEntry(ctypes.Structure):
    pass


class AtUniverse(ctypes.Structure):
    pass


class AtParamEntry(ctypes.Structure):
    pass


class AtParamIterator(ctypes.Structure):
    pass


class AtRGB(ctypes.Structure):
    _fields_ = [("r", ctypes.c_float), ("g", ctypes.c_float), ("b", ctypes.c_float)]

    def __repr__(self):
        return "AtRGB(%g, %g, %g)" % (self.r, self.g, self.b)


def _utf8(text):
    return text.encode("utf-8") if isinstance(text, str) else text


class _CText(ctypes.c_char_p):
    """A C text argument or result: ``str`` in (UTF-8), ``str`` out ("" for null)."""

    @classmethod
    def from_param(cls, value):
        return ctypes.c_char_p.from_param(_utf8(value))

    def __str__(self):
        return "" if self.value is None else self.value.decode("utf-8", "replace")


class _AtStringValue(ctypes.Structure):
    """The renderer's interned string as passed and returned by value: one pointer."""

    _fields_ = [("data", ctypes.c_void_p)]

    def __str__(self):
        return "" if not self.data else ctypes.string_at(self.data).decode("utf-8", "replace")


class _AtStringArg:
    """Takes a ``str`` where the renderer wants an AtString: interned first, as AtString does."""

    @classmethod
    def from_param(cls, value):
        if isinstance(value, _AtStringValue):
            return value
        return _AtStringValue(_create_string(_utf8(value)))


AtEnum = ctypes.POINTER(_CText)


def _function(name, restype, argtypes):
    function = getattr(_ai, name)
    function.restype = restype
    function.argtypes = argtypes
    return function


def _handle(address, kind):
    return ctypes.cast(address, ctypes.POINTER(kind)) if address else None


_create_string = _function("AiCreateAtStringData_private", ctypes.c_void_p, [ctypes.c_char_p])
_NodePtr = ctypes.POINTER(AtNode)
_EntryPtr = ctypes.POINTER(AtNodeEntry)
_ParamPtr = ctypes.POINTER(AtParamEntry)
_IteratorPtr = ctypes.POINTER(AtParamIterator)

_look_up = _function("AiNodeLookUpByName", ctypes.c_void_p,
                     [ctypes.POINTER(AtUniverse), _AtStringArg, _NodePtr])
_node_name = _function("AiNodeGetName", _CText, [_NodePtr])
_node_entry = _function("AiNodeGetNodeEntry", ctypes.c_void_p, [_NodePtr])
_entry_name = _function("AiNodeEntryGetName", _CText, [_EntryPtr])
_get_str = _function("AiNodeGetStr", _AtStringValue, [_NodePtr, _AtStringArg])
_param_iterator = _function("AiNodeEntryGetParamIterator", ctypes.c_void_p, [_EntryPtr])
_iterator_next = _function("AiParamIteratorGetNext", ctypes.c_void_p, [_IteratorPtr])
_param_name = _function("AiParamGetName", _AtStringValue, [_ParamPtr])
_enum_string = _function("AiEnumGetString", _CText, [AtEnum, ctypes.c_int])

AiNodeGetInt = _function("AiNodeGetInt", ctypes.c_int, [_NodePtr, _AtStringArg])
AiNodeGetBool = _function("AiNodeGetBool", ctypes.c_bool, [_NodePtr, _AtStringArg])
AiNodeGetFlt = _function("AiNodeGetFlt", ctypes.c_float, [_NodePtr, _AtStringArg])
AiNodeGetRGB = _function("AiNodeGetRGB", AtRGB, [_NodePtr, _AtStringArg])
AiParamIteratorFinished = _function("AiParamIteratorFinished", ctypes.c_bool, [_IteratorPtr])
AiParamIteratorDestroy = _function("AiParamIteratorDestroy", None, [_IteratorPtr])
AiParamGetType = _function("AiParamGetType", ctypes.c_uint8, [_ParamPtr])
AiParamGetEnum = _function("AiParamGetEnum", AtEnum, [_ParamPtr])


def AiNodeLookUpByName(universe, name, parent=None):
    """The node of that name, or None. The stand-in has one universe: pass None."""
    return _handle(_look_up(universe, name, parent), AtNode)


def AiNodeGetName(node):
    return str(_node_name(node))


def AiNodeGetNodeEntry(node):
    return _handle(_node_entry(node), AtNodeEntry)


def AiNodeEntryGetName(entry):
    return str(_entry_name(entry))


def AiNodeGetStr(node, param):
    return str(_get_str(node, param))


def AiNodeEntryGetParamIterator(entry):
    return _handle(_param_iterator(entry), AtParamIterator)


def AiParamIteratorGetNext(iterator):
    return _handle(_iterator_next(iterator), AtParamEntry)


def AiParamGetName(param):
    return str(_param_name(param))


def AiEnumGetString(enum, index):
    """The enumeration's text at that index; "" for an index outside it."""
    return str(_enum_string(enum, index))


def _message(level):
    # The C function always gets "%s" and the finished text: a text never
    # reaches it as a format, where "%s" or "%n" would read (or write) memory
    # the caller never passed.
    function = _function(level, None, [ctypes.c_char_p, _CText])

    def message(format, *params):
        """printf-style as in the renderer: with params, Python's % operator fills the format (a
        mismatch raises TypeError; bytes read as UTF-8 text, as C's %s reads them); without, the
        text is printed as it is, %% as one %."""
        if params:
            text = format % tuple(p.decode("utf-8", "replace") if isinstance(p, bytes) else p
                                  for p in params)
        else:
            text = str(format).replace("%%", "%")
        function(b"%s", text)

    message.__name__ = level
    return message


AiMsgInfo = _message("AiMsgInfo")
AiMsgWarning = _message("AiMsgWarning")
AiMsgError = _message("AiMsgError")
