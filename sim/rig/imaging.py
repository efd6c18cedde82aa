"""Images the simulated phone shows: PNG screenshots and baseline JPEG stream frames.

Both encoders are written here so the rig needs nothing beyond the standard library: the PNG is
zlib-compressed RGB rows, the JPEG a greyscale baseline image whose 8x8 blocks are each one flat
shade (a block's only non-zero coefficient is its DC term), which keeps the entropy coder tiny.
"""

import struct
import zlib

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

    def __init__(self, width, height, colour):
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

    def number(self, text, x, y, cell, colour):
        """Draws decimal digits with their top left corner at (x, y), `cell` pixels per dot."""
        for digit in text:
            for r, row in enumerate(_DIGITS[digit]):
                for c, lit in enumerate(row):
                    if lit == "1":
                        self.fill(x + c * cell, y + r * cell, cell, cell, colour)
            x += 4 * cell

    def png(self):
        stride = self.width * 3
        raw = b"".join(b"\x00" + bytes(self.pixels[r * stride:(r + 1) * stride])
                       for r in range(self.height))
        header = struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + _png_chunk(b"IHDR", header)
                + _png_chunk(b"IDAT", zlib.compress(raw, 6)) + _png_chunk(b"IEND", b""))


def _png_chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data
            + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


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


# Baseline JPEG -----------------------------------------------------------------------------

# The usual luminance DC table: code lengths 1..16 and the categories 0..11 they carry.
_DC_BITS = (0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0)
_DC_VALUES = tuple(range(12))
# Every block ends right after its DC term, so the AC table needs one symbol: end-of-block.
_AC_BITS = (1,) + (0,) * 15
_AC_VALUES = (0x00,)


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
        self.acc = (self.acc << length) | code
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


def _dht(table_class, table_id, bits, values):
    return _segment(0xC4, bytes([table_class << 4 | table_id]) + bytes(bits) + bytes(values))


def jpeg_blocks(shades):
    """A greyscale baseline JPEG from a grid of shades (rows of 0..255), one per 8x8 block."""
    rows, cols = len(shades), len(shades[0])
    dc_codes = huffman_codes(_DC_BITS, _DC_VALUES)
    eob = huffman_codes(_AC_BITS, _AC_VALUES)[0x00]
    bits = _BitWriter()
    previous = 0
    for row in shades:
        for shade in row:
            dc = 8 * (shade - 128)          # the DC term of a flat block, quantised by 1
            diff, previous = dc - previous, dc
            size = abs(diff).bit_length()
            bits.put(*dc_codes[size])
            if size:
                bits.put(diff if diff > 0 else diff + (1 << size) - 1, size)
            bits.put(*eob)
    return b"".join((
        b"\xFF\xD8",
        _segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"),
        _segment(0xDB, b"\x00" + b"\x01" * 64),
        _segment(0xC0, struct.pack(">BHHBBBB", 8, rows * 8, cols * 8, 1, 1, 0x11, 0)),
        _dht(0, 0, _DC_BITS, _DC_VALUES),
        _dht(1, 0, _AC_BITS, _AC_VALUES),
        _segment(0xDA, bytes([1, 1, 0x00, 0, 63, 0])),
        bits.finish(),
        b"\xFF\xD9",
    ))


def stream_frame(frame, cols=8, rows=16):
    """One MJPEG frame: a light band that steps down the picture as `frame` grows."""
    band = frame % rows
    return jpeg_blocks([[230 if r == band else 40 + 8 * (c % 2) for c in range(cols)]
                        for r in range(rows)])
