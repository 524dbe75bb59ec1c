"""The OpenPose convention: the keypoints as the OpenPose JSON the ControlNet extensions and pose
editors read, and the figures drawn on black as the common OpenPose preprocessor draws them
(with OpenCV's rasterisation, raster.py), which is what the openpose models were trained on."""
import math

import numpy as np

from .documents import encode_json
from .raster import ellipse_polygon, fill_circle, fill_convex_polygon, thick_line

def keypoints_document(scene):
    """The OpenPose JSON of the frame: x, y, 1.0 for a keypoint that is there, 0, 0, 0 for one
    that is missing or hidden (the extensions' reader takes a confidence below 1 as missing);
    an empty list for a hand the rig does not have."""

    def flat(keypoints):
        if keypoints is None:
            return []
        values = []
        for keypoint in keypoints:
            values.extend((keypoint[0], keypoint[1], 1.0) if keypoint is not None else (0, 0, 0))
        return values

    return {
        "people": [{"pose_keypoints_2d": flat(person["body"]),
                    "hand_left_keypoints_2d": flat(person["left_hand"]),
                    "hand_right_keypoints_2d": flat(person["right_hand"]),
                    "face_keypoints_2d": []} for person in scene.people],
        "canvas_width": scene.width,
        "canvas_height": scene.height,
    }


def encode_keypoints(scene):
    """openpose_keypoints.json's bytes: compact, as the OpenPose tools write it (a number a
    line would make a body 54 lines long)."""
    return encode_json(keypoints_document(scene), indent=None)


# Keypoint pairs (0-based) in drawing order; limb i and keypoint i take colour i.
LIMBS = [(1, 2), (1, 5), (2, 3), (3, 4), (5, 6), (6, 7), (1, 8), (8, 9), (9, 10), (1, 11),
         (11, 12), (12, 13), (1, 0), (0, 14), (14, 16), (0, 15), (15, 17)]
COLOURS = [(255, 0, 0), (255, 85, 0), (255, 170, 0), (255, 255, 0), (170, 255, 0), (85, 255, 0),
           (0, 255, 0), (0, 255, 85), (0, 255, 170), (0, 255, 255), (0, 170, 255), (0, 85, 255),
           (0, 0, 255), (85, 0, 255), (170, 0, 255), (255, 0, 255), (255, 0, 170), (255, 0, 85)]
STICK_WIDTH = 4
JOINT_RADIUS = 4
HAND_EDGES = [(0, 1), (1, 2), (2, 3), (3, 4), (0, 5), (5, 6), (6, 7), (7, 8), (0, 9), (9, 10),
              (10, 11), (11, 12), (0, 13), (13, 14), (14, 15), (15, 16), (0, 17), (17, 18),
              (18, 19), (19, 20)]
HAND_POINT_COLOUR = (0, 0, 255)


def _hsv_colour(hue):
    """HSV(hue, 1, 1) x 255 in floating point, computed step by step as the preprocessor's
    colour conversion does (its rounding by OpenCV then sees the same values)."""
    sector = int(hue * 6.0)
    f = hue * 6.0 - sector
    p, q, t = 1.0 * (1.0 - 1.0), 1.0 * (1.0 - 1.0 * f), 1.0 * (1.0 - 1.0 * (1.0 - f))
    rgb = [(1.0, t, p), (q, 1.0, p), (p, 1.0, t), (p, q, 1.0), (t, p, 1.0), (1.0, p, q)][sector % 6]
    return tuple(value * 255 for value in rgb)


def _opencv_colour(values):
    # OpenCV turns a floating-point colour into bytes by rounding, halves to even.
    return tuple(min(255, max(0, round(value))) for value in values)


HAND_EDGE_COLOURS = [_opencv_colour(_hsv_colour(i / float(len(HAND_EDGES))))
                     for i in range(len(HAND_EDGES))]


def draw_openpose(width, height, people):
    """The figures on a black RGB canvas: per person its limbs, then its keypoints, then its
    left and right hand. Every position is truncated to an integer first."""
    canvas = np.zeros((height, width, 3), dtype=np.uint8)
    for person in people:
        _draw_body(canvas, person["body"])
        for hand in (person["left_hand"], person["right_hand"]):
            if hand is not None:
                _draw_hand(canvas, hand)
    return canvas


def _draw_body(canvas, body):
    for (a, b), colour in zip(LIMBS, COLOURS):
        if body[a] is None or body[b] is None:
            continue
        (x1, y1), (x2, y2) = body[a], body[b]
        length = ((y1 - y2) ** 2 + (x1 - x2) ** 2) ** 0.5
        angle = math.degrees(math.atan2(y1 - y2, x1 - x2))  # from the limb's second point
        polygon = ellipse_polygon((int((x1 + x2) / 2), int((y1 + y2) / 2)),
                                  (int(length / 2), STICK_WIDTH), int(angle))
        fill_convex_polygon(canvas, polygon, [int(float(c) * 0.6) for c in colour])
    for keypoint, colour in zip(body, COLOURS):
        if keypoint is not None:
            fill_circle(canvas, int(keypoint[0]), int(keypoint[1]), JOINT_RADIUS, colour)


def _draw_hand(canvas, hand):
    points = [(int(k[0]), int(k[1])) if k is not None else None for k in hand]
    # A point in column 0 or row 0 is taken as not detected.
    drawn = [p is not None and p[0] > 0 and p[1] > 0 for p in points]
    for (a, b), colour in zip(HAND_EDGES, HAND_EDGE_COLOURS):
        if drawn[a] and drawn[b]:
            thick_line(canvas, points[a], points[b], colour)
    for point, shown in zip(points, drawn):
        if shown:
            fill_circle(canvas, point[0], point[1], JOINT_RADIUS, HAND_POINT_COLOUR)
