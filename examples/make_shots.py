#!/usr/bin/env python3
"""Writes the animated example scenes walk.json and two_figures_pass.json.

A walk cycle is worked out here per key frame (legs and arms swinging, the planted foot on the
ground, the body carried forward) and written as animation channels, one per joint: the scene
files stay plain data that standin-render interpolates between the keys.

    python3 examples/make_shots.py      # rewrites both files next to this script
"""
import json
import math
import pathlib

HERE = pathlib.Path(__file__).resolve().parent
FRAMES = (1, 24)
FPS = 24
KEY_FRAMES = list(range(1, 24, 2)) + [24]  # every other frame, and the last
CYCLE = 16.0  # frames per stride (two steps)

# The rig at rest, facing +z with its right side at -x: (name, parent, position, bone radius).
SPINE = [
    ("Hips", "Root", (0, 0.95, 0), None), ("Spine", "Hips", (0, 1.06, 0), 0.12),
    ("Spine1", "Spine", (0, 1.17, 0.01), 0.12), ("Spine2", "Spine1", (0, 1.27, 0.01), 0.13),
    ("Spine3", "Spine2", (0, 1.38, 0), 0.13), ("Neck", "Spine3", (0, 1.5, 0), 0.05),
    ("Head", "Neck", (0, 1.63, 0.01), 0.05),
    ("RightEye", "Head", (-0.038, 1.665, 0.095), 0), ("RightEar", "Head", (-0.105, 1.64, 0), 0),
    ("LeftEye", "Head", (0.038, 1.665, 0.095), 0), ("LeftEar", "Head", (0.105, 1.64, 0), 0),
]
THIGH, SHIN, UPPER_ARM, FOREARM = 0.41, 0.41, 0.26, 0.25


def rotate_x(vector, angle):
    """A limb direction swung forward (towards +z) by `angle` radians."""
    x, y, z = vector
    c, s = math.cos(angle), math.sin(angle)
    return (x, y * c - z * s, y * s + z * c)


def add(a, b, scale=1.0):
    return tuple(a[i] + b[i] * scale for i in range(3))


def pose(phase):
    """Joint positions of the rig at a point of its stride, in its own frame (facing +z)."""
    joints = {}
    swing = math.radians(24.0)
    for side, sign, x in (("Right", 1.0, -0.1), ("Left", -1.0, 0.1)):
        # The legs swing in opposition; the knee bends while its leg swings forward.
        thigh_angle = sign * swing * math.sin(phase)
        knee_bend = math.radians(38.0) * max(0.0, sign * math.cos(phase))
        hip = (x, 0.91, 0.0)
        knee = add(hip, rotate_x((0, -1, 0), thigh_angle), THIGH)
        ankle = add(knee, rotate_x((0, -1, 0), thigh_angle - knee_bend), SHIN)
        toe = add(ankle, rotate_x((0, -0.3, 1), thigh_angle - knee_bend + 0.2), 0.13)
        joints[side + "UpLeg"], joints[side + "Leg"] = hip, knee
        joints[side + "Foot"], joints[side + "ToeBase"] = ankle, toe
        # Each arm swings against the leg of its side, the elbow a little bent.
        arm_angle = -0.7 * thigh_angle
        shoulder = (x * 0.8, 1.45, 0.0)
        arm = (x * 1.9, 1.44, 0.0)
        elbow = add(arm, rotate_x((0, -1, 0), arm_angle), UPPER_ARM)
        wrist = add(elbow, rotate_x((0, -1, 0), arm_angle + 0.35), FOREARM)
        finger = add(wrist, rotate_x((0, -1, 0), arm_angle + 0.45), 0.08)
        joints[side + "Shoulder"], joints[side + "Arm"] = shoulder, arm
        joints[side + "ForeArm"], joints[side + "Hand"] = elbow, wrist
        joints[side + "HandIndex1"] = finger
    # The body rides on the planted foot: the lower ankle stays on the ground.
    lift = 0.09 - min(joints["RightFoot"][1], joints["LeftFoot"][1])
    for name, _, position, _ in SPINE:
        joints[name] = position
    return {name: (p[0], p[1] + lift, p[2]) for name, p in joints.items()}


LIMB_RADII = {"Shoulder": 0.06, "Arm": 0.055, "ForeArm": 0.045, "Hand": 0.038, "HandIndex1": 0.025,
              "UpLeg": 0.085, "Leg": 0.065, "Foot": 0.05, "ToeBase": 0.045}
LIMB_PARENTS = {"Shoulder": "Spine3", "Arm": "Shoulder", "ForeArm": "Arm", "Hand": "ForeArm",
                "HandIndex1": "Hand", "UpLeg": "Hips", "Leg": "UpLeg", "Foot": "Leg",
                "ToeBase": "Foot"}


def rig_names():
    """(name, parent, bone radius) of every joint, parents first."""
    names = [(n, p, r) for n, p, _, r in SPINE]
    for side in ("Right", "Left"):
        for limb, parent in LIMB_PARENTS.items():
            parent_name = parent if parent in ("Spine3", "Hips") else side + parent
            names.append((side + limb, parent_name, LIMB_RADII[limb]))
    return names


def place(point, origin, yaw_degrees):
    """A rig-frame point turned about y by `yaw` and moved to `origin`."""
    c, s = math.cos(math.radians(yaw_degrees)), math.sin(math.radians(yaw_degrees))
    x, y, z = point
    return [round(origin[0] + x * c + z * s, 4), round(y, 4), round(origin[2] - x * s + z * c, 4)]


def figure(prefix, color, where, yaw):
    """The figure's nodes at `where(frame)`'s first frame, and one channel per joint."""
    names = rig_names()
    nodes = [{"name": prefix + "Root", "position": [0, 0, 0], "joint": False}]
    channels = {}
    keyed = {}
    for frame in KEY_FRAMES:
        origin, phase = where(frame)
        joints = pose(phase)
        for name, _, _ in names:
            keyed.setdefault(name, []).append(
                {"frame": frame, "value": place(joints[name], origin, yaw)})
    origin0, _ = where(FRAMES[0])
    nodes[0]["position"] = [origin0[0], 0, origin0[2]]
    for index, (name, parent, radius) in enumerate(names, start=1):
        node = {"name": prefix + name, "parent": prefix + parent,
                "position": keyed[name][0]["value"]}
        if radius is not None:
            node["bone_radius"] = radius
        if name == "Head":
            node["sphere_radius"] = 0.11
        nodes.append(node)
        channels["figures[%%d].nodes[%d].position" % index] = keyed[name]
    return {"color": color, "bone_radius": 0.05, "nodes": nodes}, channels


def walker(start_x, speed, z):
    """Walks along +x from start_x, `speed` scene units per frame."""
    return lambda frame: ((start_x + speed * (frame - FRAMES[0]), 0.0, z),
                          2.0 * math.pi * (frame - FRAMES[0]) / CYCLE)


def stander(x, z):
    """Stands at one spot, shifting a little as if about to step."""
    return lambda frame: ((x, 0.0, z), 0.25 * math.sin(2.0 * math.pi * frame / 24.0))


COMMON = {
    "resolution": [512, 384],
    "aa_samples": 3,
    "ambient": 0.15,
    "shadows": True,
    "lights": [
        {"type": "directional", "direction": [-0.5, -1.0, -0.7], "intensity": 0.9},
        {"type": "point", "position": [-3, 3, 3], "color": [0.8, 0.85, 1.0], "intensity": 0.3},
    ],
}
# Each conditioning pass beside the ControlNet model that takes it.
DRIVER = {"inputPass": "openpose", "controlNetModelId": "lllyasviel/sd-controlnet-openpose",
          "multipleConditioning": True, "extraInputPass": "canny",
          "extraControlNetModelId": "lllyasviel/sd-controlnet-canny",
          "minDepth": 9.0, "maxDepth": 2.0, "jointRadius": 4.0}


def shot(comment, figures, objects, camera, camera_channels, prompt):
    scene = {"_comment": comment}
    scene.update(json.loads(json.dumps(COMMON)))
    scene["camera"] = camera
    scene["objects"] = objects
    scene["figures"] = []
    channels = dict(camera_channels)
    for index, (nodes, figure_channels) in enumerate(figures):
        scene["figures"].append(nodes)
        channels.update({path % index: keys for path, keys in figure_channels.items()})
    scene["driver"] = {"name": "controlNetDriver", "params": dict(DRIVER, prompt=prompt, seed=7)}
    scene["animation"] = {"frames": list(FRAMES), "fps": FPS, "channels": channels}
    return scene


def format_json(value, indent=0, width=112):
    """JSON with every object or array that fits the line width on one line."""
    flat = json.dumps(value, separators=(", ", ": "))
    if len(flat) + indent <= width or not isinstance(value, (dict, list)) or not value:
        return flat
    pad = " " * (indent + 2)
    if isinstance(value, dict):
        items = ['%s%s: %s' % (pad, json.dumps(k), format_json(v, indent + 2, width))
                 for k, v in value.items()]
        return "{\n" + ",\n".join(items) + "\n" + " " * indent + "}"
    items = [pad + format_json(v, indent + 2, width) for v in value]
    return "[\n" + ",\n".join(items) + "\n" + " " * indent + "]"


def write(name, scene):
    (HERE / name).write_text(format_json(scene) + "\n")


def main():
    ground = {"type": "plane", "point": [0, 0, 0], "normal": [0, 1, 0], "checker": 1.0,
              "color": [0.55, 0.57, 0.6], "color2": [0.47, 0.49, 0.52]}
    walk_figure = figure("rig:", [0.85, 0.62, 0.48], walker(-1.3, 0.085, 0.2), 90.0)
    start, end = -1.3, round(-1.3 + 0.085 * (FRAMES[1] - FRAMES[0]), 4)
    camera = {"name": "persp", "position": [round(start + 0.6, 4), 1.5, 4.4],
              "look_at": [round(start + 0.3, 4), 0.95, 0.2], "fov": 40}
    # The camera tracks the walker, easing out of its first key and into its last.
    tracking = {
        "camera.position": [
            {"frame": 1, "value": camera["position"], "ease": "out"},
            {"frame": 24, "value": [round(end + 0.6, 4), 1.5, 4.4], "ease": "in"}],
        "camera.look_at": [
            {"frame": 1, "value": camera["look_at"], "ease": "out"},
            {"frame": 24, "value": [round(end + 0.3, 4), 0.95, 0.2], "ease": "in"}],
    }
    walk = shot("A figure walks a few steps across the ground past a box, the camera tracking it. "
                "Written by make_shots.py.",
                [walk_figure],
                [ground,
                 {"type": "box", "center": [0.1, 0.45, -1.0], "size": [0.9, 0.9, 0.9],
                  "rotate_y": 25, "color": [0.3, 0.5, 0.8]},
                 {"type": "sphere", "center": [-2.2, 0.5, -2.2], "radius": 0.5,
                  "color": [0.75, 0.3, 0.25]}],
                camera, tracking, "A wooden mannequin walking past a blue crate, studio light")
    write("walk.json", walk)

    passer = figure("a:", [0.85, 0.62, 0.48], walker(-1.6, 0.13, 0.45), 90.0)
    waiting = figure("b:", [0.55, 0.4, 0.3], stander(0.15, -0.7), 0.0)
    passing = shot("Two figures: a:Hips walks across in front of b:Hips, hiding it for a few "
                   "frames, the case pose estimators get wrong. Written by make_shots.py.",
                   [passer, waiting],
                   [ground,
                    {"type": "box", "center": [1.6, 0.4, -1.4], "size": [0.8, 0.8, 0.8],
                     "rotate_y": 20, "color": [0.75, 0.3, 0.25]}],
                   {"name": "persp", "position": [0, 1.4, 4.6], "look_at": [0, 0.95, 0],
                    "fov": 40},
                   {}, "Two dancers crossing on a stage, studio light")
    write("two_figures_pass.json", passing)


if __name__ == "__main__":
    main()
