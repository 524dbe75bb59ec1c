"""The images in the ControlNet preprocessors' conventions that a render writes beside the
driver's (from what receive_scene_data hands over: scene.py), and which of them the job takes
for a pass instead of the driver's image.

* openpose_keypoints.json: the keypoints in the format the ControlNet extensions and pose
  editors read (pose.py);
* openpose_standard.png: the figures drawn on black as the common OpenPose preprocessor draws
  them, which is what the openpose models were trained on (pose.py);
* depth_normalized.png: inverse depth normalised per image, near white, as the MiDaS-style
  depth preprocessors make it, whatever the node's depth range says (depth.py);
* normals_standard.png: the render's normals in camera space, as the normal models (normal_bae)
  were trained on: blue toward the camera, red to the left, green up (normals.py).

Whether each ControlNet model of the job is paired with an image of its kind: kinds.py."""

KEYPOINTS = "openpose_keypoints"
OPENPOSE_STANDARD = "openpose_standard"
DEPTH_NORMALIZED = "depth_normalized"
NORMALS_STANDARD = "normals_standard"

# The job pairs a pass with its image in the preprocessors' convention when the render made one;
# a module that wants the driver's own images in the job sets this to False.
PREFER_STANDARD = True
STANDARD_FOR_PASS = {"openpose": OPENPOSE_STANDARD, "depth": DEPTH_NORMALIZED,
                     "normals": NORMALS_STANDARD}


def standard_image(pass_name, images):
    """The manifest entry of the image in the preprocessors' convention that the job takes for
    this pass instead of the driver's, or None."""
    standard = images.get(STANDARD_FOR_PASS.get(pass_name)) if PREFER_STANDARD else None
    return standard or None
