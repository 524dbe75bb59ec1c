"""Faces: restored with GFPGAN weights through spandrel and pasted back inside their box only."""

import numpy as np
import pytest

from controlnet_worker.auxiliary import detect_faces, load_face_restorer, restore_faces
from controlnet_worker.auxiliary.faces import paste_box


@pytest.fixture(scope="module")
def restorer(gfpgan_folder):
    return load_face_restorer("GFPGANv1.3", [gfpgan_folder], device="cpu")


def test_a_restored_face_changes_only_its_box(restorer):
    rng = np.random.default_rng(1)
    img = rng.integers(0, 256, (160, 220, 3), dtype=np.uint8)
    # A face near the corner, so its crop runs off the picture too.
    face = (150, 12, 48, 56)
    seen = []

    def detector(picture):
        seen.append(picture.shape)
        return [face]

    out, boxes = restore_faces(img, restorer, detect=detector)
    assert seen == [img.shape]
    assert boxes == [paste_box(face, img.shape)]
    x, y, w, h = boxes[0]
    inside = np.zeros(img.shape[:2], bool)
    inside[y : y + h, x : x + w] = True
    assert np.array_equal(out[~inside], img[~inside])
    assert not np.array_equal(out[inside], img[inside])
    # The edge is soft: the box's outermost ring is (almost) the old picture.
    ring = np.abs(out[y, x : x + w].astype(int) - img[y, x : x + w].astype(int))
    core = np.abs(out[y + h // 2, x + w // 4 : x + 3 * w // 4].astype(int)
                  - img[y + h // 2, x + w // 4 : x + 3 * w // 4].astype(int))
    assert ring.mean() < core.mean()


def test_the_shipped_detector_loads_and_a_picture_without_faces_is_unchanged(restorer):
    img = np.full((120, 160, 3), 90, np.uint8)
    assert detect_faces(img) == []
    out, boxes = restore_faces(img, restorer)
    assert boxes == [] and np.array_equal(out, img)
