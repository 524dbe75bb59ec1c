"""OpenCV's rasterisation (8-connected, no anti-aliasing), pixel for pixel: the polygon, ellipse,
line and disc filling the OpenPose preprocessor draws with, where only numpy is at hand."""
import math

import numpy as np

XY_SHIFT = 16  # the fixed-point fraction bits of OpenCV's polygon filler
XY_ONE = 1 << XY_SHIFT


def _sin_table():
    # OpenCV's single-precision table of sin(d) for whole degrees 0 to 450, 7 decimals.
    return np.array([round(math.sin(math.radians(d)), 7) for d in range(451)],
                    dtype=np.float32).astype(np.float64)


_SIN = _sin_table()


def ellipse_polygon(centre, axes, angle):
    """cv2.ellipse2Poly(centre, axes, angle, 0, 360, 1): the whole ellipse as integer vertices
    one degree apart, consecutive repeats dropped."""
    while angle < 0:
        angle += 360
    while angle > 360:
        angle -= 360
    cos, sin = _SIN[450 - angle], _SIN[angle]
    degrees = np.arange(361)
    x = float(axes[0]) * _SIN[450 - degrees]
    y = float(axes[1]) * _SIN[degrees]
    px = np.rint(float(centre[0]) + x * cos - y * sin).astype(np.int64)
    py = np.rint(float(centre[1]) + x * sin + y * cos).astype(np.int64)
    keep = np.ones(len(px), dtype=bool)
    keep[1:] = (px[1:] != px[:-1]) | (py[1:] != py[:-1])
    points = list(zip(px[keep].tolist(), py[keep].tolist()))
    if len(points) == 1:
        points = [tuple(centre)] * 2
    return points


def _clip_line(width, height, x1, y1, x2, y2):
    """OpenCV's clipLine: the segment cut to [0, width) x [0, height), or None when none of it
    is inside. The cut points come from double-precision arithmetic truncated to integers."""
    if width <= 0 or height <= 0:
        return None
    right, bottom = width - 1, height - 1

    def code(x, y):
        return (x < 0) + (x > right) * 2 + (y < 0) * 4 + (y > bottom) * 8

    c1, c2 = code(x1, y1), code(x2, y2)
    if (c1 & c2) == 0 and (c1 | c2) != 0:
        if c1 & 12:
            a = 0 if c1 < 8 else bottom
            x1 += int(float(a - y1) * (x2 - x1) / (y2 - y1))
            y1 = a
            c1 = (x1 < 0) + (x1 > right) * 2
        if c2 & 12:
            a = 0 if c2 < 8 else bottom
            x2 += int(float(a - y2) * (x2 - x1) / (y2 - y1))
            y2 = a
            c2 = (x2 < 0) + (x2 > right) * 2
        if (c1 & c2) == 0 and (c1 | c2) != 0:
            if c1:
                a = 0 if c1 == 1 else right
                y1 += int(float(a - x1) * (y2 - y1) / (x2 - x1))
                x1 = a
                c1 = 0
            if c2:
                a = 0 if c2 == 1 else right
                y2 += int(float(a - x2) * (y2 - y1) / (x2 - x1))
                x2 = a
                c2 = 0
    if c1 | c2:
        return None
    return x1, y1, x2, y2


def _line(width, height, x1, y1, x2, y2, xs, ys):
    """The pixels of an 8-connected line between integer points, walked left to right
    (Bresenham, as OpenCV's line iterator steps), appended to xs and ys."""
    if not (0 <= x1 < width and 0 <= x2 < width and 0 <= y1 < height and 0 <= y2 < height):
        clipped = _clip_line(width, height, x1, y1, x2, y2)
        if clipped is None:
            return
        x1, y1, x2, y2 = clipped
    elif -1 <= x2 - x1 <= 1 and -1 <= y2 - y1 <= 1:
        xs += (x1, x2)  # a step of one pixel (most of an ellipse's outline): its two ends
        ys += (y1, y2)
        return
    if x2 < x1:
        x1, y1, x2, y2 = x2, y2, x1, y1
    dx, dy = x2 - x1, y2 - y1
    step_y = 1
    if dy < 0:
        dy, step_y = -dy, -1
    steep = dy > dx
    if steep:
        dx, dy = dy, dx
    err = dx - 2 * dy
    x, y = x1, y1
    for _ in range(dx + 1):
        xs.append(x)
        ys.append(y)
        minor = err < 0
        err += -2 * dy + (2 * dx if minor else 0)
        if steep:
            y += step_y
            x += minor
        else:
            x += 1
            y += step_y if minor else 0


def _line_fixed(canvas, x1, y1, x2, y2, colour):
    """A line between 16.16 fixed-point points, one pixel per step of its longer axis."""
    height, width = canvas.shape[:2]
    clipped = _clip_line(width << XY_SHIFT, height << XY_SHIFT, x1, y1, x2, y2)
    if clipped is None:
        return
    x1, y1, x2, y2 = clipped
    dx, dy = x2 - x1, y2 - y1
    half = XY_ONE >> 1

    def put(x, y):
        if 0 <= x < width and 0 <= y < height:
            canvas[y, x] = colour

    # Along the longer axis, one pixel a step; a steep line takes the same steps with x and y
    # swapped.
    steep = abs(dx) <= abs(dy)
    if steep:
        x1, y1, x2, y2, dx, dy = y1, x1, y2, x2, dy, dx
    plot = (lambda a, b: put(b, a)) if steep else put
    if dx < 0:
        dy = -dy
        x1, y1, x2, y2 = x2, y2, x1, y1
    step = _cdiv(dy << XY_SHIFT, abs(dx) | 1)
    count = (x2 - x1) >> XY_SHIFT
    plot((x2 + half) >> XY_SHIFT, (y2 + half) >> XY_SHIFT)
    a, b = (x1 + half) >> XY_SHIFT, y1 + half
    for _ in range(count + 1):
        plot(a, b >> XY_SHIFT)
        a += 1
        b += step


def _cdiv(a, b):
    # Integer division truncated toward zero, as in C.
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def fill_convex_polygon(canvas, points, colour, shift=0):
    """cv2.fillConvexPoly with 8-connected edges: the outline, then one span per row between
    the two edges walked from the topmost vertex, in fixed point with `shift` fraction bits.
    Every pixel takes the one colour, so the outline's pixels and the spans are gathered and
    coloured at once at the end."""
    height, width = canvas.shape[:2]
    count = len(points)
    delta = (1 << shift) >> 1
    up = XY_SHIFT - shift
    outline_xs, outline_ys = [], []
    px, py = points[-1]
    for x, y in points:
        if shift == 0:
            _line(width, height, px, py, x, y, outline_xs, outline_ys)
        else:
            _line_fixed(canvas, px << up, py << up, x << up, y << up, colour)
        px, py = x, y
    if outline_xs:
        canvas[outline_ys, outline_xs] = colour

    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    top = ys.index(min(ys))
    x_min, x_max = (min(xs) + delta) >> shift, (max(xs) + delta) >> shift
    y_min, y_max = (min(ys) + delta) >> shift, (max(ys) + delta) >> shift
    if count < 3 or x_max < 0 or y_max < 0 or x_min >= width or y_min >= height:
        return
    y_max = min(y_max, height - 1)
    # Per edge: vertex index, direction, x and its step per row (16.16), the row it ends at.
    edges = [[top, 1, -XY_ONE, 0, y_min], [top, count - 1, -XY_ONE, 0, y_min]]
    left_over = count
    y = y_min
    half = XY_ONE >> 1
    ends = [(p[1] + delta) >> shift for p in points]
    rows, firsts, lasts = [], [], []  # the spans, drawn together below
    while True:
        for edge in edges:
            if y < edge[4]:
                continue
            start, step = edge[0], edge[1]
            end = (start + step) % count
            while True:
                left_over -= 1
                if left_over < 0:
                    break
                end_y = ends[end]
                if end_y > y:
                    x0, x1 = points[start][0] << up, points[end][0] << up
                    edge[4] = end_y
                    edge[3] = _cdiv((x1 - x0) * 2 + (end_y - y), 2 * (end_y - y))
                    edge[2] = x0
                    edge[0] = end
                    break
                start, end = end, (end + step) % count
        if left_over < 0:
            break
        first, second = edges
        if y >= 0:
            left, right = (second[2], first[2]) if first[2] > second[2] else (first[2], second[2])
            x1 = (left + half) >> XY_SHIFT
            x2 = (right + half) >> XY_SHIFT
            if x2 >= 0 and x1 < width:
                rows.append(y)
                firsts.append(max(x1, 0))
                lasts.append(min(x2, width - 1))
        first[2] += first[3]
        second[2] += second[3]
        y += 1
        if y > y_max:
            break
    if rows:
        _fill_spans(canvas, rows, firsts, lasts, colour)


def _fill_spans(canvas, rows, firsts, lasts, colour):
    """Colours columns firsts[i] to lasts[i] (inclusive, within the canvas) of each of the
    rows at once, by the index of every pixel of the spans."""
    firsts = np.array(firsts)
    lengths = np.array(lasts) - firsts + 1
    starts = np.cumsum(lengths) - lengths  # where each span's pixels begin in the list
    columns = np.arange(int(lengths.sum())) + np.repeat(firsts - starts, lengths)
    canvas[np.repeat(rows, lengths), columns] = colour


_DISC_SPANS = {}


def _disc_spans(radius):
    """(row offset, first column offset, last column offset) of OpenCV's filled circle (the
    midpoint circle, four spans per step)."""
    spans = _DISC_SPANS.get(radius)
    if spans is None:
        spans = []
        err, dx, dy, plus, minus = 0, radius, 0, 1, (radius << 1) - 1
        while dx >= dy:
            spans += [(-dy, -dx, dx), (dy, -dx, dx), (-dx, -dy, dy), (dx, -dy, dy)]
            dy += 1
            err += plus
            plus += 2
            if err > 0:
                err -= minus
                dx -= 1
                minus -= 2
        _DISC_SPANS[radius] = spans
    return spans


def fill_circle(canvas, cx, cy, radius, colour):
    """cv2.circle(canvas, (cx, cy), radius, colour, -1): a filled disc, cut to the canvas."""
    height, width = canvas.shape[:2]
    for row, first, last in _disc_spans(radius):
        y = cy + row
        if 0 <= y < height:
            x1, x2 = max(cx + first, 0), min(cx + last, width - 1)
            if x1 <= x2:
                canvas[y, x1:x2 + 1] = colour


def thick_line(canvas, p0, p1, colour, thickness=2):
    """cv2.line(canvas, p0, p1, colour, thickness) for an even thickness above 1: a
    fixed-point quadrilateral along the segment and a disc at each end."""
    x0, y0 = p0[0] << XY_SHIFT, p0[1] << XY_SHIFT
    x1, y1 = p1[0] << XY_SHIFT, p1[1] << XY_SHIFT
    dx = (x0 - x1) * (1.0 / XY_ONE)
    dy = (y1 - y0) * (1.0 / XY_ONE)
    r = dx * dx + dy * dy
    half = thickness << (XY_SHIFT - 1)
    odd = thickness & 1
    if abs(r) > np.finfo(np.float64).eps:
        r = (half + odd * XY_ONE * 0.5) / math.sqrt(r)
        ox, oy = round(dy * r), round(dx * r)
        fill_convex_polygon(canvas, [(x0 + ox, y0 + oy), (x0 - ox, y0 - oy),
                                     (x1 - ox, y1 - oy), (x1 + ox, y1 + oy)],
                            colour, XY_SHIFT)
    radius = (half + (XY_ONE >> 1)) >> XY_SHIFT
    for x, y in ((x0, y0), (x1, y1)):
        fill_circle(canvas, (x + (XY_ONE >> 1)) >> XY_SHIFT, (y + (XY_ONE >> 1)) >> XY_SHIFT,
                    radius, colour)
