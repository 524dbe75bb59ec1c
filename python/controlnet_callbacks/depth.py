"""The depth convention: the frame's raw depth as the MiDaS-style preprocessors' image, inverse
depth normalised per image, near white."""
import numpy as np

# A band's float64 scratch is 2 MB, not a frame's: it stays in the cache between the steps.
# The bands run on the calling thread: the close makes this image while its files compress on
# every other core, and helper threads here made a render's close slower (4K: 255 / 326 ms
# against 299 / 349, min / median of 12) and its peak 6 MB higher.
_DEPTH_BAND_PIXELS = 1 << 18


def _surfaces(depth):
    with np.errstate(invalid="ignore"):
        return (depth > 0) & (depth < 1e30)  # NaN compares false: no surface


def _scratch(scratch, name, shape, dtype):
    """A buffer of that shape, made at the first band and reused by the others (fresh memory
    costs more than the arithmetic: numpy asks for huge pages, which the system clears)."""
    buffer = scratch.get(name)
    if buffer is None or buffer.shape != shape:
        buffer = scratch[name] = np.empty(shape, dtype)
    return buffer


def _depth_extent(band, scratch):
    """(nearest, farthest) surface of a band of rows, or None when it has none."""
    hit = _surfaces(band)
    if not hit.any():
        return None
    miss = np.logical_not(hit, out=hit)
    values = _scratch(scratch, "values", band.shape, band.dtype)
    np.copyto(values, band)
    np.copyto(values, np.inf, where=miss)
    nearest = values.min()
    np.copyto(values, -np.inf, where=miss)
    return nearest, values.max()


def normalized_depth(depth):
    """Inverse depth min-max normalised over the pixels with a surface, near 255, the farthest
    surface 0, truncated to bytes as the MiDaS preprocessor does; pixels without a surface
    (infinity, not a number, or not in front of the camera) are 0. A frame whose surfaces
    are all at one distance is white there. Three channels, like the preprocessors' output:
    a read-only view that shows its one grey channel three times.

    Made a band of rows at a time, with the arithmetic of the whole-frame
    formula per pixel (float64, the same operations in the same order): rounding keeps 1 / x
    monotonic, so the inverse's extremes over the surfaces are 1 / the farthest and 1 / the
    nearest depth."""
    height, width = depth.shape
    rows = max(1, _DEPTH_BAND_PIXELS // max(1, width))
    tops = range(0, height, rows)
    scratch = {}
    extents = [e for e in (_depth_extent(depth[top:top + rows], scratch) for top in tops)
               if e is not None]
    grey = np.empty((height, width, 1), dtype=np.uint8)
    three = np.broadcast_to(grey, (height, width, 3))  # one channel kept, read as three
    if not extents:
        grey.fill(0)
        return three
    far = np.float64(max(e[1] for e in extents))
    low, high = 1.0 / far, 1.0 / np.float64(min(e[0] for e in extents))

    for top in tops:
        band = depth[top:top + rows]
        miss = np.logical_not(_surfaces(band))
        out = _scratch(scratch, "out", band.shape, np.uint8)
        if high > low:
            inverse = _scratch(scratch, "inverse", band.shape, np.float64)
            np.copyto(inverse, band)
            np.copyto(inverse, far, where=miss)  # becomes low, so 0: no surface
            np.divide(1.0, inverse, out=inverse)
            inverse -= low
            inverse /= high - low
            inverse *= 255.0
            np.copyto(out, inverse, casting="unsafe")  # truncated, as astype does
        else:
            out.fill(255)
            out[miss] = 0
        grey[top:top + rows, :, 0] = out
    return three
