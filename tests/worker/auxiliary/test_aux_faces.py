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


def test_a_face_with_both_eyes_found_is_cropped_as_ffhq_aligns_it():
    from controlnet_worker.auxiliary.faces import EYES_512

    img = np.full((200, 240, 3), 40, np.uint8)
    # A tilted face: the eyes 30 px apart on a line at about 20 degrees.
    eyes = ((100.0, 90.0), (128.0, 100.0))
    for x, y in eyes:
        img[int(y) - 1 : int(y) + 2, int(x) - 1 : int(x) + 2] = 255
    box = (84, 70, 60, 70)
    crops = []

    class Restorer:
        def restore(self, crop):
            crops.append(crop.copy())
            return np.full_like(crop, 200)

    out, (pasted,) = restore_faces(img, Restorer(), detect=lambda _: [box],
                                   eyes=lambda picture, b: eyes if b == box else None)
    bright = np.argwhere(crops[0][:, :, 0] > 60)  # the two dots, warped into the crop
    left, right = (bright[bright[:, 1] < 256], bright[bright[:, 1] >= 256])
    for dots, (ex, ey) in ((left, EYES_512[0]), (right, EYES_512[1])):
        assert abs(dots[:, 1].mean() - ex) < 3 and abs(dots[:, 0].mean() - ey) < 3
    x, y, w, h = pasted
    inside = np.zeros(img.shape[:2], bool)
    inside[y : y + h, x : x + w] = True
    assert np.array_equal(out[~inside], img[~inside])
    assert out[y + h // 2, x + w // 2, 0] == 200  # the restored face, whole at the centre
