#!/usr/bin/python3
"""Writes the seed inputs under corpus/bucket_stream/, in the layout that
bucket_stream_fuzzer.cpp reads (field by field, in its order). Run it again
after changing that layout."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "bucket_stream")

NAMES = ["RGBA", "Z", "N", "rgba", "z", "RGBA ", "NN", "", "diffuse", "Zdepth"]
TYPES = {"float": 0, "rgb": 1, "rgba": 2, "vector": 3}  # index into the fuzzer's list


def i(value, lo, hi):
    """Int(lo, hi): one byte when the span fits in one, else two."""
    v = value - lo
    return bytes([v]) if hi - lo + 1 <= 256 else struct.pack("<H", v)


def f(*values):
    return struct.pack("<%df" % len(values), *values)


def render(xres, yres, buckets, window=None, flags=0, alpha=0, passes=(2, 6), kernel=0,
           depth=(10.0, 0.0), bg=(0.0, 0.0, 0.0), limit=None, bucket_size=16, samples=b"",
           matrix=None, alpha_after_init=None, alpha_before_close=None, xres_before_close=None):
    if limit is not None:
        flags |= 0x08
    if matrix is not None:
        flags |= 0x04
    if alpha_after_init is not None:
        flags |= 0x10
    if alpha_before_close is not None:
        flags |= 0x40
    if xres_before_close is not None:
        flags |= 0x80
    out = bytes([flags]) + i(xres, -2, 300) + i(yres, -2, 300)
    out += i(alpha, -1, 3) + i(passes[0], -1, 7) + i(passes[1], -1, 7) + i(kernel, -1, 3)
    out += f(*depth) + f(*bg) + f(100.0, 200.0) + f(5.0, 0.6)
    if matrix is not None:
        out += f(*matrix)
    if limit is not None:
        out += i(limit // 4, 1, 65535)
    if alpha_after_init is not None:
        out += i(alpha_after_init, -1, 3)
    x0, y0, x1, y1 = window if window else (0, 0, xres - 1, yres - 1)
    out += i(x0, -320, 320) + i(y0, -320, 320) + i(x1 - x0, -2, 320) + i(y1 - y0, -2, 320)
    out += i(bucket_size, -4, 64) + i(len(buckets), 0, 8)
    for (bx, by, bw, bh, outputs) in buckets:
        out += i(bx - x0, -96, 96) + i(by - y0, -96, 96) + i(bw, -2, 64) + i(bh, -2, 64)
        out += i(len(outputs), 0, 5)
        for (name, kind, null) in outputs:
            out += bytes([NAMES.index(name) | (0xC0 if null else 0), TYPES[kind]])
    if alpha_before_close is not None:
        out += i(alpha_before_close, -1, 3)
    if xres_before_close is not None:
        out += i(xres_before_close, -2, 300)
    return out + samples


BEAUTY_DEPTH_NORMALS = [("RGBA", "rgba", False), ("Z", "float", False), ("N", "vector", False)]
GREYS = f(0.5, 0.25, 1.0, 0.75, 3.0, 0.1, 0.9, 1.0)
SPECIAL = f(float("nan"), float("inf"), -float("inf"), 3.4e38, -0.0, 1e-40, 0.5, 1.0)


def tiles(x0, y0, x1, y1, size, outputs=BEAUTY_DEPTH_NORMALS):
    return [(x, y, min(size, x1 - x + 1), min(size, y1 - y + 1), outputs)
            for y in range(y0, y1 + 1, size) for x in range(x0, x1 + 1, size)][:8]


SEEDS = {
    "whole_frame": render(32, 24, tiles(0, 0, 31, 23, 16), samples=GREYS),
    "four_channels_canny_openpose": render(32, 24, tiles(0, 0, 31, 23, 16), alpha=1,
                                           flags=0x02, passes=(3, 6), samples=GREYS),
    "window_larger_than_frame": render(16, 12, tiles(-8, -8, 23, 19, 16), window=(-8, -8, 23, 19),
                                       passes=(4, 6), samples=GREYS),
    "crop_negative_origin": render(40, 30, tiles(-5, -3, 20, 10, 8), window=(-5, -3, 20, 10),
                                   samples=GREYS),
    "one_pixel": render(1, 1, [(0, 0, 1, 1, BEAUTY_DEPTH_NORMALS)], bucket_size=1,
                        passes=(5, 6), samples=GREYS),
    "out_of_memory": render(64, 64, tiles(0, 0, 63, 63, 32), limit=4096, samples=GREYS),
    "alpha_changes": render(24, 16, tiles(0, 0, 23, 15, 8), alpha_after_init=2,
                            alpha_before_close=0, xres_before_close=48, samples=GREYS),
    "special_samples": render(16, 16, tiles(0, 0, 15, 15, 8), alpha=2, bg=(0.2, 0.4, 0.6),
                              depth=(5.0, 5.0), samples=SPECIAL,
                              matrix=(2, 0, 0, 0, 0, 3, 0, 0, 0, 0, -4, 0, 0, 0, 0, 1)),
    "names_types_nulls": render(16, 16, [(0, 0, 16, 16, [("rgba", "rgba", False),
                                                          ("RGBA", "float", False),
                                                          ("Z", "rgba", True),
                                                          ("N", "rgb", False),
                                                          ("diffuse", "rgb", False)])],
                                samples=GREYS),
    "empty_buckets_zero_size": render(16, 16, [(0, 0, 0, 8, BEAUTY_DEPTH_NORMALS),
                                               (8, 8, 8, -1, BEAUTY_DEPTH_NORMALS)],
                                      bucket_size=0, samples=GREYS),
}

os.makedirs(OUT, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as seed:
        seed.write(data)
print("%d seeds in %s" % (len(SEEDS), OUT))
