"""Writing the render's files: images encoded to bytes in memory, then each file written
atomically (a temporary beside it, synced, renamed over the final name), each failure kept.

No reader ever sees a partial file under a final name, whatever ends the process: until the
rename the final name holds what it held before (or nothing), after it the whole new file. On a
failure the temporary is removed and the final name left as it was. Encoding and writing are
separate steps so that encoding can move elsewhere (other threads, another compression) without
touching how files reach the disk.

PNG files are written by this module's own encoder (encode_png): every row with PNG's Sub filter,
one zlib stream at the level of ``CONTROLNET_PNG_COMPRESSION`` (0 to 9, default 1: fast, files
about a tenth larger than at 6). Level 1 looks for runs only (zlib's Z_RLE), as OpenCV's PNG
writer does by default: on render images that is smaller and a little faster than level 1's
usual search. zlib leaves the interpreter lock while it compresses, so
Writer.write_all encodes and writes a render's files on a few threads at once. The pixels are the
same at every level; only the file's bytes change."""
import concurrent.futures
import functools
import os
import struct
import sys
import threading
import zlib

import numpy as np

from controlnet_job import write_atomic  # noqa: F401 (its callers import it from here)

from .documents import encode_json  # noqa: F401 (as write_atomic)
from .renderer import OutputError  # noqa: F401 (as write_atomic)

PNG_MODES = {1: "L", 2: "LA", 3: "RGB", 4: "RGBA"}
PNG_COMPRESSION_VARIABLE = "CONTROLNET_PNG_COMPRESSION"
DEFAULT_PNG_COMPRESSION = 1
# Files encoded at once: the renderer idles at close. More threads than 8 made no render here
# faster (a 15-core machine) and each holds memory of its own.
WRITE_THREADS = min(8, os.cpu_count() or 1)

_PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
_PNG_COLOUR_TYPES = {1: 0, 2: 4, 3: 2, 4: 6}  # channels -> grey, grey+alpha, RGB, RGBA
_BAND_BYTES = 1 << 20  # rows filtered and compressed at a time: a band, never a whole frame
_PIECE_BYTES = 1 << 20  # rows compressed on their own: a large image on several threads
_REPORTED = set()  # values of the variable already said to be wrong


def png_compression():
    """The zlib level PNG files are written at: CONTROLNET_PNG_COMPRESSION, 0 (stored) to 9
    (smallest, slowest), else DEFAULT_PNG_COMPRESSION (with a line, once per process, when the
    variable holds something else)."""
    text = os.environ.get(PNG_COMPRESSION_VARIABLE, "").strip()
    if not text:
        return DEFAULT_PNG_COMPRESSION
    if text.isdigit() and 0 <= int(text) <= 9:
        return int(text)
    if text in _REPORTED:
        return DEFAULT_PNG_COMPRESSION
    _REPORTED.add(text)
    print("[mtoa_callbacks] %s=%r is not a compression level 0 to 9; writing PNG files at %d"
          % (PNG_COMPRESSION_VARIABLE, text, DEFAULT_PNG_COMPRESSION), file=sys.stderr,
          flush=True)
    return DEFAULT_PNG_COMPRESSION


def straight_alpha(frame):
    """RGBA bytes with the colour divided by alpha where alpha is not 0, rounded and at most
    255. The driver's colour is composited over bgColor (with the default black, colour times
    alpha), which a PNG's straight alpha would otherwise count twice."""
    colour = frame[:, :, :3].astype(np.uint16)
    alpha = frame[:, :, 3:4].astype(np.uint16)
    # At most 255 * 255 + 127: within 16 bits.
    divided = np.minimum((colour * 255 + alpha // 2) // np.maximum(alpha, 1), 255)
    straight = frame.copy()
    straight[:, :, :3] = np.where(alpha > 0, divided, colour).astype(np.uint8)
    return straight


def to_image(frame):
    channels = frame.shape[2]
    if channels == 1:
        pixels = frame[:, :, 0]
    elif channels == 4:
        pixels = straight_alpha(frame)
    else:
        pixels = frame
    from PIL import Image  # for the sheets and previews only: files are encoded here

    return Image.fromarray(np.ascontiguousarray(pixels), PNG_MODES[channels])


def _png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def _adler32_combine(first, second, second_length):
    """The Adler-32 of two pieces of data one after the other, from each one's (zlib's rule)."""
    base = 65521
    remainder = second_length % base
    low = (first & 0xFFFF) + (second & 0xFFFF) + base - 1
    high = (remainder * (first & 0xFFFF)) % base + (first >> 16) + (second >> 16) + base - remainder
    return (low % base) | ((high % base) << 16)


def _byte_rows(band, stride):
    """A band of pixel rows as rows of `stride` bytes: a view where the rows allow it, else a
    copy. A view that repeats one channel (depth_normalized's grey read as RGB) is copied a
    channel at a time, which numpy does several times faster than the whole view at once."""
    if band.ndim == 3 and band.strides[2] == 0:
        copy = np.empty(band.shape, np.uint8)
        for channel in range(band.shape[2]):
            copy[:, :, channel] = band[:, :, channel]
        band = copy
    return band.reshape(len(band), stride)


class Png:
    """A PNG file of 8-bit pixels (height x width [x channels] array, or a PIL image) at a zlib
    level; calling it gives the file's bytes. Its rows go a band at a time through `rows` (a
    function of the band giving the bytes to store: straight alpha, say), PNG's Sub filter and
    zlib, so no copy of the whole image is made. Pieces of rows are compressed each on its own,
    as raw deflate streams ended on a byte boundary and joined into the one zlib stream the file
    holds (as pigz does): Writer.write_all compresses a large image on several threads at once.
    Each piece starts deflate's window afresh, which costs a few bytes."""

    def __init__(self, pixels, level=DEFAULT_PNG_COMPRESSION, rows=None):
        if not isinstance(pixels, np.ndarray):  # a PIL image
            pixels = np.asarray(pixels)
        self.pixels = pixels
        self.level = level
        self.rows = rows
        self.height, self.width = pixels.shape[:2]
        self.channels = pixels.shape[2] if pixels.ndim == 3 else 1
        self.stride = self.width * self.channels
        self.piece_rows = max(1, _PIECE_BYTES // max(1, self.stride))

    def pieces(self):
        """The compression of each piece, as functions to call on any thread, in any order."""
        count = max(1, -(-self.height // self.piece_rows))
        return [functools.partial(self._piece, index, index == count - 1)
                for index in range(count)]

    def _piece(self, index, last):
        """(raw deflate bytes, Adler-32 of the filtered rows, their length) of piece `index`."""
        top = index * self.piece_rows
        bottom = min(top + self.piece_rows, self.height)
        strategy = zlib.Z_RLE if self.level == 1 else zlib.Z_DEFAULT_STRATEGY
        compressor = zlib.compressobj(self.level, zlib.DEFLATED, -15, 8, strategy)
        band = max(1, _BAND_BYTES // max(1, self.stride))
        filtered = np.empty((min(band, max(1, bottom - top)), self.stride + 1), np.uint8)
        filtered[:, 0] = 1  # Sub: each byte less the one a pixel to its left
        channels = self.channels
        parts, adler, length = [], 1, 0
        for start in range(top, bottom, band):
            data = self.pixels[start:min(start + band, bottom)]
            if self.rows is not None:
                data = self.rows(data)
            data = _byte_rows(data, self.stride)
            out = filtered[:len(data)]
            out[:, 1:1 + channels] = data[:, :channels]
            np.subtract(data[:, channels:], data[:, :-channels], out=out[:, 1 + channels:])
            parts.append(compressor.compress(out))
            adler = zlib.adler32(out, adler)
            length += out.size
        parts.append(compressor.flush(zlib.Z_FINISH if last else zlib.Z_SYNC_FLUSH))
        return b"".join(parts), adler, length  # the parts are small: one piece's copy

    def join(self, pieces):
        """The file from its pieces' results, in order, copied once."""
        levels = 0 if self.level <= 1 else 1 if self.level <= 5 else 2 if self.level == 6 else 3
        method = 0x78  # deflate, 32 KB window
        flags = levels << 6
        flags += 31 - (method * 256 + flags) % 31
        adler = 1
        for _, piece_adler, length in pieces:
            adler = _adler32_combine(adler, piece_adler, length)
        stream = [bytes((method, flags))] + [data for data, _, _ in pieces]
        stream.append(struct.pack(">I", adler))
        crc = zlib.crc32(b"IDAT")
        for part in stream:
            crc = zlib.crc32(part, crc)
        header = struct.pack(">IIBBBBB", self.width, self.height, 8,
                             _PNG_COLOUR_TYPES[self.channels], 0, 0, 0)
        return b"".join([_PNG_SIGNATURE, _png_chunk(b"IHDR", header),
                         struct.pack(">I", sum(len(part) for part in stream)), b"IDAT"]
                        + stream + [struct.pack(">I", crc), _png_chunk(b"IEND", b"")])

    def __call__(self):
        return self.join([piece() for piece in self.pieces()])


def encode_png(pixels, level=DEFAULT_PNG_COMPRESSION, rows=None):
    """The PNG file of 8-bit pixels, as bytes (Png)."""
    return Png(pixels, level, rows)()


def frame_png(frame, level=DEFAULT_PNG_COMPRESSION):
    """The PNG file of a pass's frame (height x width x channels) as the module writes it, four
    channels with straight alpha: a Png, for Writer.write_all."""
    if frame.shape[2] == 1:
        return Png(frame[:, :, 0], level)
    return Png(frame, level, straight_alpha if frame.shape[2] == 4 else None)


def encode_frame(frame, level=DEFAULT_PNG_COMPRESSION):
    """frame_png's bytes."""
    return frame_png(frame, level)()


def downscaled(pixels, width, height):
    """A small copy of 8-bit pixels (height x width x channels) for a thumbnail of width x
    height at most: each block of f x f pixels averaged (rounded), f the largest whole factor
    that keeps the copy at least that size, so that one-pixel lines (Canny's edges) still show
    in it. Made a band at a time, from a strided read of the rows: no copy of the whole image."""
    rows, columns, channels = pixels.shape
    factor = max(1, min(rows // max(1, height), columns // max(1, width)))
    if factor == 1:
        return np.array(pixels)
    small_rows, small_columns = rows // factor, columns // factor
    small = np.empty((small_rows, small_columns, channels), np.uint8)
    band = max(1, (1 << 18) // (columns * channels))  # block rows at a time
    area = factor * factor
    for top in range(0, small_rows, band):
        count = min(band, small_rows - top)
        block = pixels[top * factor:(top + count) * factor, :small_columns * factor]
        rows_summed = block[0::factor].astype(np.uint32)
        for row in range(1, factor):
            rows_summed += block[row::factor]
        sums = rows_summed[:, 0::factor].copy()
        for column in range(1, factor):
            sums += rows_summed[:, column::factor]
        small[top:top + count] = (sums + area // 2) // area
    return small


class Writer:
    """Writes the render's files into its folder; keeps what was written and what failed."""

    def __init__(self, folder):
        self.folder = folder
        self.files = []
        self.sizes = {}  # name -> bytes written
        self.failures = []  # one text per failure, each naming its file(s)
        self.unwritable = []  # files not even tried: the folder could not be made
        self.png_level = png_compression()
        try:
            os.makedirs(folder, exist_ok=True)
            self.folder_error = None
        except OSError as error:
            self.folder_error = error

    def write(self, name, encode):
        """Writes the bytes `encode()` returns as `name`; False, with the failure kept, when
        encoding or writing fails."""
        return self.write_all([(name, encode)])[0]

    def write_all(self, files):
        """Encodes and writes every (name, encode) of `files` on a few threads (zlib, numpy and
        the file system leave the interpreter lock), and keeps what was written and what failed
        in the order of `files`, as one write after the other would. An encode is a function
        giving the file's bytes, or an object whose pieces() (functions) can run apart and whose
        join(their results) gives the bytes, as a Png's. `files` may be any iterable: each file
        starts encoding as it is taken, so that the first files are on their way while later
        ones are still being made. Returns, per file, whether it was written."""
        if self.folder_error is not None:
            names = [name for name, _ in files]
            self.unwritable.extend(names)
            return [False] * len(names)
        if isinstance(files, (list, tuple)) and len(files) <= 1:  # on this thread: no pool
            taken = list(files)
            outcomes = [self._encode_and_write(name, encode) for name, encode in taken]
        else:
            with concurrent.futures.ThreadPoolExecutor(
                    WRITE_THREADS, thread_name_prefix="controlnet-write") as pool:
                # Whole encodings and pieces as their files come (they wait for nothing); a
                # file's join (and its write) runs when its last piece is done, so it never
                # waits for a piece still queued, and the first files reach the disk while the
                # later ones are compressed.
                taken, jobs = [], []
                for name, encode in files:
                    taken.append((name, encode))
                    if hasattr(encode, "pieces"):
                        pieces = [pool.submit(piece) for piece in encode.pieces()]
                        jobs.append(self._join_when_done(name, encode, pieces))
                    else:
                        jobs.append(pool.submit(self._encode_and_write, name, encode))
                outcomes = [job.result() for job in jobs]
        for (name, _), (size, failure) in zip(taken, outcomes):
            if failure is not None:
                self.failures.append(failure)
            else:
                self.files.append(name)
                self.sizes[name] = size
        return [failure is None for _, failure in outcomes]

    def _join_when_done(self, name, encode, pieces):
        """A future of _encode_and_write(name, encode, pieces), run by the thread that finishes
        the last piece (failed ones too: the join reports them), or by the caller when they were
        all done first: so it waits for nothing."""
        outcome = concurrent.futures.Future()
        left = [max(1, len(pieces))]
        lock = threading.Lock()

        def piece_done(_=None):
            with lock:
                left[0] -= 1
                if left[0] > 0:
                    return
            try:
                outcome.set_result(self._encode_and_write(name, encode, pieces))
            except BaseException as error:  # a KeyboardInterrupt, say: reaches write_all
                outcome.set_exception(error)
            finally:
                # Each piece holds this function, which holds the pieces: a cycle that
                # would keep the image (a whole frame) until the collector ran.
                pieces.clear()

        if not pieces:
            piece_done()
        for piece in pieces:
            piece.add_done_callback(piece_done)
        return outcome

    def _encode_and_write(self, name, encode, pieces=None):
        """(bytes written, None) or (None, the failure's text); touches nothing shared."""
        path = os.path.join(self.folder, name)
        try:
            data = encode() if pieces is None else encode.join([p.result() for p in pieces])
            write_atomic(path, data)
        except Exception as error:  # one failed file must not cost the others
            return None, "cannot write %s: %s" % (path, reason(error))
        return len(data), None

    def errors(self):
        errors = list(self.failures)
        if self.unwritable:
            errors.insert(0, "cannot write %s in %s: cannot make the folder: %s"
                          % (", ".join(self.unwritable), self.folder, reason(self.folder_error)))
        return errors


def reason(error):
    return error.strerror if isinstance(error, OSError) and error.strerror else str(error)
