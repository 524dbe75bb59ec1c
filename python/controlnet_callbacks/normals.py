"""The normals convention: the render's camera-space normals as the normal models' maps."""
import numpy as np

def normal_map(normals):
    """Camera-space unit normals (x right, y up, z toward the camera) as the normal_bae
    preprocessor's map: ((n + 1) / 2) * 255 per channel, truncated, in ScanNet's axes, so red
    is (1 - x) / 2 (red is left), green (y + 1) / 2, blue (z + 1) / 2 (a face toward the camera
    is blue 255). Pixels without a surface (a zero normal) are black."""
    height, width = normals.shape[:2]
    out = np.zeros((height, width, 3), dtype=np.uint8)
    surface = np.any(normals != 0, axis=2)
    n = normals[surface].astype(np.float64)
    n[:, 0] = -n[:, 0]
    out[surface] = np.clip((n + 1.0) / 2.0 * 255.0, 0, 255).astype(np.uint8)
    return out
