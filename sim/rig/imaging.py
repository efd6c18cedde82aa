"""Pictures for the simulated rig and the backend stand-in: an RGB canvas, a PNG encoder and a
baseline JPEG encoder, all on the standard library alone.

The PNG is zlib-compressed RGB rows. Both JPEG flavours share one baseline writer (segments,
quantisation, zigzag, run-length and Huffman coding); they differ only in what blocks they feed
it and which tables they use:
  - encode_jpeg: full colour, 4:4:4 YCbCr with a real DCT, one quantisation table, and one DC
    and one AC table in which every symbol has a code of the same length (4 and 8 bits). Any
    decoder reads it; it only compresses less well than the usual tables.
  - jpeg_blocks: greyscale, each 8x8 block one flat shade, so a block's only non-zero coefficient
    is its DC term and the AC table needs nothing but end-of-block. The phone streams these.
"""

import functools
import math
import struct
import zlib
from operator import mul

# 3x5 digit glyphs, one text per row, "1" = lit cell.
_DIGITS = {
    "0": ("111", "101", "101", "101", "111"),
    "1": ("010", "110", "010", "010", "111"),
    "2": ("111", "001", "111", "100", "111"),
    "3": ("111", "001", "111", "001", "111"),
    "4": ("101", "101", "111", "001", "001"),
    "5": ("111", "100", "111", "001", "111"),
    "6": ("111", "100", "111", "101", "111"),
    "7": ("111", "001", "001", "001", "001"),
    "8": ("111", "101", "111", "101", "111"),
    "9": ("111", "101", "111", "001", "111"),
}


class Canvas:
    """An RGB picture held as rows of bytes, drawn with filled rectangles."""

    def __init__(self, width, height, colour=(0, 0, 0)):
        self.width, self.height = width, height
        self.pixels = bytearray(bytes(colour) * (width * height))

    def fill(self, x, y, w, h, colour):
        x0, y0 = max(0, x), max(0, y)
        x1, y1 = min(self.width, x + w), min(self.height, y + h)
        if x0 >= x1 or y0 >= y1:
            return
        run = bytes(colour) * (x1 - x0)
        for row in range(y0, y1):
            start = (row * self.width + x0) * 3
            self.pixels[start:start + len(run)] = run

    rect = fill  # the name the demo data set draws with

    def vertical_gradient(self, top, bottom):
        for row in range(self.height):
            t = row / max(1, self.height - 1)
            colour = tuple(round(a + (b - a) * t) for a, b in zip(top, bottom))
            self.fill(0, row, self.width, 1, colour)

    def disc(self, cx, cy, r, colour):
        for dy in range(-r, r + 1):
            half = int(math.sqrt(max(0, r * r - dy * dy)))
            self.fill(cx - half, cy + dy, 2 * half + 1, 1, colour)

    def number(self, text, x, y, cell, colour):
        """Draws decimal digits with their top left corner at (x, y), `cell` pixels per dot."""
        for digit in text:
            for r, row in enumerate(_DIGITS[digit]):
                for c, lit in enumerate(row):
                    if lit == "1":
                        self.fill(x + c * cell, y + r * cell, cell, cell, colour)
            x += 4 * cell

    def png(self):
        return encode_png(self.width, self.height, bytes(self.pixels))

    def jpeg(self):
        return encode_jpeg(self.width, self.height, bytes(self.pixels))


# PNG -----------------------------------------------------------------------------------------

def _png_chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data
            + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def encode_png(width, height, rgb):
    stride = width * 3
    raw = b"".join(b"\x00" + rgb[y * stride:(y + 1) * stride] for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)  # 8-bit truecolour
    return (b"\x89PNG\r\n\x1a\n" + _png_chunk(b"IHDR", header)
            + _png_chunk(b"IDAT", zlib.compress(raw, 9)) + _png_chunk(b"IEND", b""))


def phone_screen_png(frame, width=390, height=844):
    """A phone-like screen for screenshot number `frame`: a bar moves and the number shows."""
    canvas = Canvas(width, height, (24, 26, 33))
    canvas.fill(0, 0, width, max(1, height // 19), (44, 48, 60))          # status bar
    cell = max(1, width // 40)
    text = str(frame)
    canvas.number(text, (width - (4 * len(text) - 1) * cell) // 2, height // 3, cell,
                  (236, 240, 245))
    bar = max(2, height // 40)
    span = max(1, height - bar)
    canvas.fill(0, (frame * bar * 3) % span, width, bar, (254, 44, 85))   # moving bar
    return canvas.png()


# Baseline JPEG -------------------------------------------------------------------------------

def _zigzag_key(i):
    # Anti-diagonals in turn; even ones run from bottom-left up, odd ones from top-right down.
    row, col = divmod(i, 8)
    return (row + col, col if (row + col) % 2 == 0 else row)


_ZIGZAG = sorted(range(64), key=_zigzag_key)
_COS = [[math.cos((2 * x + 1) * u * math.pi / 16) * (math.sqrt(0.5) if u == 0 else 1.0)
         for x in range(8)] for u in range(8)]
_EOB, _ZRL = 0x00, 0xF0

# Flat greyscale blocks: the usual luminance DC table (code lengths 1..16 and the categories
# 0..11 they carry), and an AC table holding only end-of-block, since every block ends right
# after its DC term. Quantising by 1 keeps each shade exact.
_DC_BITS = (0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0)
_DC_VALUES = tuple(range(12))
_AC_BITS = (1,) + (0,) * 15
_AC_VALUES = (_EOB,)
_FLAT_QUANT = (1,) * 64


def _same_length(count, length):
    """Per-length counts for a table whose `count` symbols all have codes of `length` bits."""
    return tuple(count if n == length else 0 for n in range(1, 17))


# Colour pictures: a gentle quantisation ramp toward high frequencies, and fixed-length codes
# for every DC category and every AC run/size pair.
_COLOUR_QUANT = tuple(6 + 3 * sum(divmod(i, 8)) for i in range(64))
_COLOUR_DC_VALUES = tuple(range(12))
_COLOUR_DC_BITS = _same_length(len(_COLOUR_DC_VALUES), 4)
_COLOUR_AC_VALUES = (_EOB, _ZRL) + tuple((run << 4) | size for run in range(16)
                                         for size in range(1, 11))
_COLOUR_AC_BITS = _same_length(len(_COLOUR_AC_VALUES), 8)


def huffman_codes(bits, values):
    """Canonical Huffman codes: symbol -> (code, length), from the per-length counts."""
    codes, code, k = {}, 0, 0
    for length, count in enumerate(bits, start=1):
        for _ in range(count):
            codes[values[k]] = (code, length)
            code += 1
            k += 1
        code <<= 1
    return codes


class _BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, code, length):
        self.acc = (self.acc << length) | (code & ((1 << length) - 1))
        self.n += length
        while self.n >= 8:
            self.n -= 8
            byte = (self.acc >> self.n) & 0xFF
            self.out.append(byte)
            if byte == 0xFF:
                self.out.append(0x00)          # stuffing: FF in entropy data is followed by 00
        self.acc &= (1 << self.n) - 1

    def finish(self):
        if self.n:
            self.put((1 << (8 - self.n)) - 1, 8 - self.n)   # pad the last byte with 1-bits
        return bytes(self.out)


def _segment(marker, body):
    return struct.pack(">BBH", 0xFF, marker, len(body) + 2) + body


def _dht(table_class, bits, values):
    return _segment(0xC4, bytes([table_class << 4]) + bytes(bits) + bytes(values))


def _magnitude(value):
    """The JPEG size category of `value` and the extra bits that follow its code."""
    size = abs(value).bit_length()
    return size, (value if value >= 0 else value + (1 << size) - 1)


def _baseline_jpeg(width, height, components, blocks, quant, dc_table, ac_table):
    """A baseline JPEG with `components` channels sampled 4:4:4, all sharing quantisation table 0
    and Huffman tables 0. `blocks` yields (component, 64 DCT coefficients in row order) in scan
    order; `quant` is in row order too, and the tables are (per-length counts, symbols)."""
    dc_codes, ac_codes = huffman_codes(*dc_table), huffman_codes(*ac_table)
    bits = _BitWriter()
    previous_dc = [0] * components
    for c, coefficients in blocks:
        q = [round(coefficients[z] / quant[z]) for z in _ZIGZAG]
        size, extra = _magnitude(q[0] - previous_dc[c])
        previous_dc[c] = q[0]
        bits.put(*dc_codes[size])
        bits.put(extra, size)
        run = 0
        for coefficient in q[1:]:
            if coefficient == 0:
                run += 1
                continue
            while run > 15:
                bits.put(*ac_codes[_ZRL])
                run -= 16
            size, extra = _magnitude(coefficient)
            bits.put(*ac_codes[(run << 4) | size])
            bits.put(extra, size)
            run = 0
        if run:
            bits.put(*ac_codes[_EOB])
    ids = range(1, components + 1)
    frame = struct.pack(">BHHB", 8, height, width, components) + b"".join(
        bytes([i, 0x11, 0]) for i in ids)
    scan = bytes([components]) + b"".join(bytes([i, 0x00]) for i in ids) + bytes([0, 63, 0])
    return b"".join((
        b"\xFF\xD8",
        _segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"),
        _segment(0xDB, b"\x00" + bytes(quant[z] for z in _ZIGZAG)),
        _segment(0xC0, frame),
        _dht(0, *dc_table),
        _dht(1, *ac_table),
        _segment(0xDA, scan),
        bits.finish(),
        b"\xFF\xD9",
    ))


def _dct(block):
    rows = [[sum(map(mul, block[y * 8:y * 8 + 8], basis)) for basis in _COS] for y in range(8)]
    columns = list(zip(*rows))
    return [sum(map(mul, columns[u], basis)) / 4 for basis in _COS for u in range(8)]


def _colour_blocks(width, height, rgb):
    planes = ([], [], [])
    for i in range(width * height):
        r, g, b = rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]
        planes[0].append(0.299 * r + 0.587 * g + 0.114 * b - 128)
        planes[1].append(-0.168736 * r - 0.331264 * g + 0.5 * b)
        planes[2].append(0.5 * r - 0.418688 * g - 0.081312 * b)
    for by in range(0, height, 8):
        for bx in range(0, width, 8):
            for c, plane in enumerate(planes):
                # Edge blocks repeat the last row and column rather than pad with black.
                yield c, _dct([plane[min(by + y, height - 1) * width + min(bx + x, width - 1)]
                               for y in range(8) for x in range(8)])


def encode_jpeg(width, height, rgb):
    return _baseline_jpeg(width, height, 3, _colour_blocks(width, height, rgb), _COLOUR_QUANT,
                          (_COLOUR_DC_BITS, _COLOUR_DC_VALUES),
                          (_COLOUR_AC_BITS, _COLOUR_AC_VALUES))


def jpeg_blocks(shades):
    """A greyscale baseline JPEG from a grid of shades (rows of 0..255), one per 8x8 block."""
    # A flat block's DCT is all zero but the DC term, which is 8 times the level-shifted shade.
    blocks = ((0, [8 * (shade - 128)] + [0] * 63) for row in shades for shade in row)
    return _baseline_jpeg(len(shades[0]) * 8, len(shades) * 8, 1, blocks, _FLAT_QUANT,
                          (_DC_BITS, _DC_VALUES), (_AC_BITS, _AC_VALUES))


def stream_frame(frame, cols=8, rows=16):
    """One MJPEG frame: a light band that steps down the picture as `frame` grows."""
    band = frame % rows
    return jpeg_blocks([[230 if r == band else 40 + 8 * (c % 2) for c in range(cols)]
                        for r in range(rows)])


# Pictures of a given size -------------------------------------------------------------------
# A real phone's screenshot is a PNG of about 2 MB and its stream frames JPEGs of about 100 KB;
# the small pictures above are padded to such sizes with chunks and segments every decoder skips,
# so they still decode to the same picture.

_PNG_END = 12       # the IEND chunk: length, type, CRC
_COM_LIMIT = 65533  # the most a JPEG comment segment holds (its length field counts itself)


_CYCLE = bytes(range(251))


def _filler(size):
    # Steadily climbing bytes: never two dashes in a row, so never an MJPEG boundary line.
    return (_CYCLE * (size // len(_CYCLE) + 1))[:size]


def padded_png(png, size):
    """`png` grown to `size` bytes (when smaller) by a chunk decoders skip, just before IEND:
    a private ancillary chunk ("tvRp": ancillary, private, safe to copy)."""
    room = size - len(png) - 12
    if room < 0:
        return png
    return png[:-_PNG_END] + _png_chunk(b"tvRp", _filler(room)) + png[-_PNG_END:]


def _comment(body):
    return b"\xff\xfe" + struct.pack(">H", len(body) + 2) + body


@functools.lru_cache(maxsize=64)
def _comment_padding(room):
    segments = []
    while room > 4:
        body = min(room - 4, _COM_LIMIT)
        segments.append(_comment(_filler(body)))
        room -= body + 4
    return b"".join(segments)


def png_with_text(png, keyword, text):
    """`png` with a text chunk (tEXt: `keyword`, a NUL, `text`) just before IEND; decoders show
    the same picture."""
    body = keyword.encode("latin-1") + b"\0" + text.encode("latin-1")
    return png[:-_PNG_END] + _png_chunk(b"tEXt", body) + png[-_PNG_END:]


def jpeg_with_comment(jpeg, body):
    """`jpeg` with a comment segment holding `body` right after its start marker."""
    return jpeg[:2] + _comment(body) + jpeg[2:]


def padded_jpeg(jpeg, size, note=b""):
    """`jpeg` with `note` in a comment segment right after its start marker, grown to `size`
    bytes (when smaller) by further comment segments, which decoders skip."""
    head = _comment(note) if note else b""
    padding = _comment_padding(max(0, size - len(jpeg) - len(head)))
    return jpeg[:2] + head + padding + jpeg[2:]
