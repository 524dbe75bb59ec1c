"""The module's JSON files: strict JSON, what every reader takes."""
import json
import math

from .renderer import renderer_warning


def encode_json(document, indent=2):
    """The document as strict JSON (what every reader takes: no NaN or Infinity), as bytes. A
    number that is not finite is written as null, with a warning naming where it was: the
    settings are checked where they are read, so this is the last guard, not the rule."""
    try:
        text = json.dumps(document, indent=indent, allow_nan=False)
    except ValueError:
        replaced = []
        text = json.dumps(_finite(document, "", replaced), indent=indent, allow_nan=False)
        for where, value in replaced:
            renderer_warning("%s is %s, not a finite number: written as null" % (where, value))
    return (text + "\n").encode("utf-8")


def _finite(value, where, replaced):
    """`value` with each float that is not finite replaced by None, and (path, value) of each
    in `replaced`."""
    if isinstance(value, float):
        if math.isfinite(value):
            return value
        replaced.append((where or "the document", value))
        return None
    if isinstance(value, dict):
        return {key: _finite(item, "%s.%s" % (where, key) if where else str(key), replaced)
                for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_finite(item, "%s[%d]" % (where, index), replaced)
                for index, item in enumerate(value)]
    return value
