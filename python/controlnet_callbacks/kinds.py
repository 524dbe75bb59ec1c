"""The kinds of conditioning a ControlNet model id names, and the check that each model of the
job is paired with an image of its kind."""
from .conventions import NORMALS_STANDARD
from .renderer import renderer_warning

# The kinds of conditioning a ControlNet model id can name, each with the words that name it,
# as the start of a word of the id ("control_v11p_sd15_lineart_anime", "sd-controlnet-openpose").
# "lineart" and "openpose" are looked for before the shorter words they contain.
MODEL_KINDS = [("lineart", ("lineart",)), ("openpose", ("openpose", "pose")),
               ("depth", ("depth",)), ("canny", ("canny",)), ("normal", ("normal",)),
               ("mlsd", ("mlsd", "line")), ("seg", ("seg",)), ("scribble", ("scribble",)),
               ("softedge", ("softedge",)), ("tile", ("tile",))]
# What each image is, as a model kind: the beauty is the picture itself (what a tile model
# takes); the Sobel derivative's faint edges are soft edges; Hough's segments straight lines.
IMAGE_KINDS = {"beauty": "tile", "normals": "normal", "depth": "depth", "canny": "canny",
               "sobel": "softedge", "hough": "mlsd", "openpose": "openpose"}


def model_kinds(model_id):
    """The kinds of conditioning a model id names, in MODEL_KINDS order; none for an id that
    names no kind (a union model, a base model, ...)."""
    words = [w for w in "".join(ch if ch.isalpha() else " " for ch in str(model_id).lower()).split()]
    kinds = []
    for word in words:
        for kind, starts in MODEL_KINDS:
            if word.startswith(starts):
                if kind not in kinds:
                    kinds.append(kind)
                break
    return [kind for kind, _ in MODEL_KINDS if kind in kinds]


def kind_warning(setting, model_id, pass_name, image):
    """The warning for a model that names kinds of conditioning, none of them the image's; None
    when they fit, or when either side has no known kind."""
    image_kind = IMAGE_KINDS.get(pass_name)
    kinds = model_kinds(model_id)
    if image is None or image_kind is None or not kinds:
        return None
    if image_kind == "normal" and "normal" in kinds and \
            not str(image).split("/")[-1].startswith(NORMALS_STANDARD):
        return ("job: %s %r is a normal model but is paired with %s (pass %s), screen-space "
                "normals; the normal models were trained on camera-space maps: pair it with "
                "%s.png (written with scene data)" % (setting, model_id, image, pass_name,
                                                       NORMALS_STANDARD))
    if image_kind in kinds:
        return None
    return ("job: %s %r names %s conditioning but is paired with %s (pass %s, %s conditioning); "
            "choose a pass of its kind, or a model for %s"
            % (setting, model_id, " or ".join(kinds), image, pass_name, image_kind, image_kind))


_warned = set()  # (folder, text) already logged for the frames of a shot


def warn_about_job(job, once=None):
    """Each of the job's warnings in the renderer's log; with `once` (a shot's folder), each
    only the first time this process meets it there, not at every frame."""
    for text in (job or {}).get("warnings", []):
        if once is not None:
            if (once, text) in _warned:
                continue
            _warned.add((once, text))
        renderer_warning(text)
