"""Reference callbacks of the controlNet driver.

During a render the controlNet output driver hands its images to the Python module named
``mtoa_callbacks`` in the host's interpreter. The reference ``mtoa_callbacks`` is a thin entry
over this package, which assembles them and writes them to disk:

* one PNG per pass and control image received: beauty.png, normals.png, depth.png (streamed
  bucket by bucket) and canny.png, sobel.png, hough.png, openpose.png (whole frames at close);
  four-channel images are written as RGBA with straight alpha (colour divided by alpha where
  alpha is not 0);
* when the driver hands over the rig's keypoints and the frame's raw depth
  (receive_scene_data), images in the ControlNet preprocessors' conventions (conventions.py):
  openpose_keypoints.json (the OpenPose JSON the ControlNet extensions and pose editors read),
  openpose_standard.png (the figures drawn on black as the OpenPose preprocessor draws them) and
  depth_normalized.png (inverse depth normalised per image, near white);
* for a crop render, also each image cut to the data window: beauty_crop.png, ...;
* contact_sheet.png, every pass image of the folder side by side with a label under each,
  then the images in the preprocessors' conventions the render made (those the job sends);
* manifest.json: the render's size, region, camera, channels, the buckets received per pass,
  the files written and which image each is, the driver node's settings, and ``job``: what a
  generation job needs (models, prompt, seeds, and each conditioning image beside the ControlNet
  model and factor that take it; the openpose and depth passes take openpose_standard.png and
  depth_normalized.png when there are some, ``replaces`` naming the driver's image). Each model
  whose id names a kind of conditioning (depth, canny, openpose, mlsd, ...) but is paired with
  an image of another kind gets a warning in the renderer's log and in the job's ``warnings``;
* with enableInference on, comfyui_prompt.json and txt2img_request.json: the job as the
  node-graph server's prompt and the web UI's txt2img body (forms.py); a frame of a shot
  gets its own (comfyui_prompt/comfyui_prompt.0001.json, ...), listed in its record. The
  package never submits them itself: ``python3 -m controlnet_callbacks submit DIR --to URL``
  does, and records what the server made (for a shot in the frames' records, which the
  assembled manifest lists).

A render that is a frame of a shot (``CONTROLNET_FRAMES`` set to the shot's range ``A-B``, as
standin-render's ``--frames``, ``--frame`` and ``--shot`` do, or the options node's ``frame`` set;
the rule is in shot.py) is written as sequences instead: each pass to numbered files
(canny/canny.0001.png, ...; the number from the options node's ``frame``) and the frame's record
frames/0001.json. The shot's manifest.json (its frames and files, which are missing or failed),
an animated preview per pass (canny.webp, ..., at the options' ``fps``) and contact_strip.png
are assembled from the records on disk, so that the frames may be rendered in any number of
processes, in any order, and retried: after every frame (the manifest) and once the shot is
whole (the previews too), or at any time by ``python3 -m controlnet_callbacks assemble DIR``
(or ``assemble(DIR)``).

Every file appears under its final name whole: it is written to a temporary beside it, synced
and renamed (writer.py), so a reader, or a process killed at any moment, never leaves a part of
a file under a real name. The JSON files are strict JSON: a setting that is not a finite number
is written as null, with a warning naming it; the job's ``warnings`` also name a step count
below 1 and a guidance or factor below 0.

PNG files are written at zlib level ``CONTROLNET_PNG_COMPRESSION`` (0 to 9; by default 1, fast;
9 for the smallest files): the pixels are the same at every level. A render's files are encoded
and written on a few threads at once.

A progressive render (an interactive session's passes of rising quality) is written at its last
pass only, where the host says which pass a render is: the options node's integers
``pass_index`` (from 0) and ``total_passes``, as standin-render's ``--progressive`` sets them.
Without them every render is written. ``CONTROLNET_WRITE_EVERY_PASS=1`` writes every pass.

The folder is ``CONTROLNET_OUTPUT_DIR`` (standin-render's ``-o DIR`` sets it), by default
``controlnet_output`` in the working directory. When a file cannot be written, render_finished
writes what it can, logs one error line per failure to the renderer's log and raises OSError
naming the files, so that the render ends with errors.

The node's settings are read through the renderer's Python API, ``arnold`` (the renderer's own
package in Maya, the stand-in's in standin-render), by walking the parameters of the node's
type: this module holds no copy of the parameter list.

Writing your own
----------------
Put a module named ``mtoa_callbacks`` on Python's path ahead of the reference one (standin-render:
``--python-path DIR``) with these functions, called with positional arguments:

``render_setup(node_name, camera_name, xres, yres, channels, is_region, bucket_count,
min_x, min_y, max_x, max_y)``
    Once per render, at driver open. ``channels`` is 3, or 4 with an alpha mode; the last four
    are the data window, bounds inclusive; ``is_region`` says whether its size differs from
    xres by yres.
``receive_bucket(bucket_serial, x, y, width, height, channels, pass_kind, buffer_address)``
    Once per pass of every bucket (pass kinds 1 beauty, 2 normals, 3 depth) and once per
    control image at close (4 Canny, 5 Sobel, 6 Hough, 7 OpenPose; then x = y = 0 and the
    size is the frame's). The buffer is ``height`` rows of ``width`` pixels of ``channels``
    bytes, top row first, and is valid only during the call: copy what you keep.
``receive_scene_data(data)``
    Optional. Once per render, after the control images and before render_finished, only when
    the module defines it. ``data`` is a dict: ``node_name``, ``width``, ``height``;
    ``skeletons``, per skeleton root its ``name``, ``body`` (18 keypoints in OpenPose's body
    order) and ``left_hand`` / ``right_hand`` (21 in its hand order, or None), each keypoint
    (x, y, distance from the camera, visible) in image pixels or None where the rig has no
    joint; ``depth``, the frame's raw depth as a read-only float32 memoryview (rows top to
    bottom, infinity where no surface), valid only during the call; ``depth_range``, the
    nearest and farthest hit.
``render_finished()``
    Once per render, last.

The driver never looks at what these return; what they raise it prints, and goes on. Calls
come from the renderer's threads one at a time, each under the interpreter lock. The module is
imported once per process: a changed file is picked up only by a new process, or by reloading
it (and, for this package, its modules) yourself. The generation settings (prompt, model, steps, ...) are parameters of the node
named ``node_name`` (settings.py).
"""
import importlib

# Each name loads its module when first asked for (so does ``from controlnet_callbacks import
# render_finished``): importing the package alone, as the command line and the farm scripts do,
# loads no image code, and a render loads what it uses.
_LAZY = {"render_setup": "frames", "receive_bucket": "frames", "receive_scene_data": "frames",
         "render_finished": "frames", "OutputError": "renderer", "assemble": "shot"}

__all__ = ["render_setup", "receive_bucket", "receive_scene_data", "render_finished",
           "OutputError", "assemble"]


def __getattr__(name):
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError("module %r has no attribute %r" % (__name__, name))
    value = getattr(importlib.import_module("." + module, __name__), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_LAZY))
