"""The OpenPose figure as the common preprocessor draws it, with OpenCV itself (Debian's
python3-opencv): the tests' oracle for openpose_standard.png. Written from the preprocessor's
published rules, not from the module."""
import colorsys
import math

import cv2
import numpy as np

LIMB_SEQUENCE = [[2, 3], [2, 6], [3, 4], [4, 5], [6, 7], [7, 8], [2, 9], [9, 10], [10, 11],
                 [2, 12], [12, 13], [13, 14], [2, 1], [1, 15], [15, 17], [1, 16], [16, 18]]
COLOURS = [[255, 0, 0], [255, 85, 0], [255, 170, 0], [255, 255, 0], [170, 255, 0], [85, 255, 0],
           [0, 255, 0], [0, 255, 85], [0, 255, 170], [0, 255, 255], [0, 170, 255], [0, 85, 255],
           [0, 0, 255], [85, 0, 255], [170, 0, 255], [255, 0, 255], [255, 0, 170], [255, 0, 85]]
HAND_EDGES = [[0, 1], [1, 2], [2, 3], [3, 4], [0, 5], [5, 6], [6, 7], [7, 8], [0, 9], [9, 10],
              [10, 11], [11, 12], [0, 13], [13, 14], [14, 15], [15, 16], [0, 17], [17, 18],
              [18, 19], [19, 20]]


def draw_body(canvas, keypoints, stickwidth=4):
    for (k1, k2), colour in zip(LIMB_SEQUENCE, COLOURS):
        p1, p2 = keypoints[k1 - 1], keypoints[k2 - 1]
        if p1 is None or p2 is None:
            continue
        ys = np.array([p1[1], p2[1]])
        xs = np.array([p1[0], p2[0]])
        length = ((ys[0] - ys[1]) ** 2 + (xs[0] - xs[1]) ** 2) ** 0.5
        angle = math.degrees(math.atan2(ys[0] - ys[1], xs[0] - xs[1]))
        polygon = cv2.ellipse2Poly((int(np.mean(xs)), int(np.mean(ys))),
                                   (int(length / 2), stickwidth), int(angle), 0, 360, 1)
        cv2.fillConvexPoly(canvas, polygon, [int(float(c) * 0.6) for c in colour])
    for point, colour in zip(keypoints, COLOURS):
        if point is not None:
            cv2.circle(canvas, (int(point[0]), int(point[1])), 4, colour, thickness=-1)


def draw_hand(canvas, keypoints, eps=0.01):
    for index, (e1, e2) in enumerate(HAND_EDGES):
        p1, p2 = keypoints[e1], keypoints[e2]
        if p1 is None or p2 is None:
            continue
        x1, y1, x2, y2 = int(p1[0]), int(p1[1]), int(p2[0]), int(p2[1])
        if x1 > eps and y1 > eps and x2 > eps and y2 > eps:
            colour = [v * 255 for v in colorsys.hsv_to_rgb(index / float(len(HAND_EDGES)), 1.0, 1.0)]
            cv2.line(canvas, (x1, y1), (x2, y2), colour, thickness=2)
    for point in keypoints:
        if point is None:
            continue
        x, y = int(point[0]), int(point[1])
        if x > eps and y > eps:
            cv2.circle(canvas, (x, y), 4, (0, 0, 255), thickness=-1)


def draw_people(width, height, people):
    """people: per person (body, left hand, right hand), each a list of (x, y) or None per
    keypoint, a hand None when absent."""
    canvas = np.zeros((height, width, 3), dtype=np.uint8)
    for body, left, right in people:
        draw_body(canvas, body)
        for hand in (left, right):
            if hand is not None:
                draw_hand(canvas, hand)
    return canvas


def people_from_json(document):
    """The people of an OpenPose JSON as draw_people takes them: a triplet with confidence
    below 1 is missing, as the extensions read it; an empty list is no hand."""
    def points(flat):
        if not flat:
            return None
        triplets = [flat[i:i + 3] for i in range(0, len(flat), 3)]
        return [(x, y) if c >= 1.0 else None for x, y, c in triplets]

    return [(points(p["pose_keypoints_2d"]), points(p["hand_left_keypoints_2d"]),
             points(p["hand_right_keypoints_2d"])) for p in document["people"]]
