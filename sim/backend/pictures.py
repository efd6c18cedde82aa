"""A tiny RGB canvas with PNG and baseline JPEG encoders, for the demo screenshots and references.

The JPEG encoder is deliberately plain: 4:4:4 YCbCr, one quantisation table, and one DC and one
AC Huffman table in which every symbol has a code of the same length (4 and 8 bits). That is a
valid baseline stream any decoder reads; it only compresses less well than the usual tables.
"""

import math
import struct
from operator import mul
import zlib


class Canvas:
    def __init__(self, width, height, color=(0, 0, 0)):
        self.width = width
        self.height = height
        self.pixels = bytearray(bytes(color) * (width * height))

    def rect(self, x, y, w, h, color):
        x0, y0 = max(0, x), max(0, y)
        x1, y1 = min(self.width, x + w), min(self.height, y + h)
        if x0 >= x1:
            return
        run = bytes(color) * (x1 - x0)
        for row in range(y0, y1):
            start = (row * self.width + x0) * 3
            self.pixels[start:start + len(run)] = run

    def vertical_gradient(self, top, bottom):
        for row in range(self.height):
            t = row / max(1, self.height - 1)
            color = tuple(round(a + (b - a) * t) for a, b in zip(top, bottom))
            self.rect(0, row, self.width, 1, color)

    def disc(self, cx, cy, r, color):
        for dy in range(-r, r + 1):
            half = int(math.sqrt(max(0, r * r - dy * dy)))
            self.rect(cx - half, cy + dy, 2 * half + 1, 1, color)

    def png(self):
        return encode_png(self.width, self.height, bytes(self.pixels))

    def jpeg(self):
        return encode_jpeg(self.width, self.height, bytes(self.pixels))


def _chunk(tag, data):
    crc = zlib.crc32(tag + data) & 0xFFFFFFFF
    return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", crc)


def encode_png(width, height, rgb):
    stride = width * 3
    raw = b"".join(b"\x00" + rgb[y * stride:(y + 1) * stride] for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)  # 8-bit truecolour
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header) + _chunk(b"IDAT", zlib.compress(raw, 9))
            + _chunk(b"IEND", b""))


# ---------------------------------------------------------------- JPEG

def _zigzag_key(i):
    # Anti-diagonals in turn; even ones run from bottom-left up, odd ones from top-right down.
    row, col = divmod(i, 8)
    return (row + col, col if (row + col) % 2 == 0 else row)


_ZIGZAG = sorted(range(64), key=_zigzag_key)
_QUANT = [6 + 3 * sum(divmod(i, 8)) for i in range(64)]  # a gentle ramp toward high frequencies
_COS = [[math.cos((2 * x + 1) * u * math.pi / 16) * (math.sqrt(0.5) if u == 0 else 1.0)
         for x in range(8)] for u in range(8)]
_DC_SYMBOLS = list(range(12))
_AC_SYMBOLS = [0x00, 0xF0] + [(run << 4) | size for run in range(16) for size in range(1, 11)]


def _dht(table_class, symbols, length):
    counts = [0] * 16
    counts[length - 1] = len(symbols)
    body = bytes([table_class << 4]) + bytes(counts) + bytes(symbols)
    return b"\xff\xc4" + struct.pack(">H", len(body) + 2) + body


class _Bits:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.count = 0

    def put(self, value, length):
        self.acc = (self.acc << length) | (value & ((1 << length) - 1))
        self.count += length
        while self.count >= 8:
            self.count -= 8
            byte = (self.acc >> self.count) & 0xFF
            self.out.append(byte)
            if byte == 0xFF:
                self.out.append(0)  # byte stuffing
        self.acc &= (1 << self.count) - 1

    def flush(self):
        if self.count:
            self.put((1 << (8 - self.count)) - 1, 8 - self.count)


def _category(value):
    size = abs(value).bit_length()
    return size, (value if value >= 0 else value + (1 << size) - 1)


def _dct(block):
    rows = [[sum(map(mul, block[y * 8:y * 8 + 8], basis)) for basis in _COS] for y in range(8)]
    columns = list(zip(*rows))
    return [sum(map(mul, columns[u], basis)) / 4 for basis in _COS for u in range(8)]


def encode_jpeg(width, height, rgb):
    planes = ([], [], [])
    for i in range(width * height):
        r, g, b = rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]
        planes[0].append(0.299 * r + 0.587 * g + 0.114 * b - 128)
        planes[1].append(-0.168736 * r - 0.331264 * g + 0.5 * b)
        planes[2].append(0.5 * r - 0.418688 * g - 0.081312 * b)
    bits = _Bits()
    previous_dc = [0, 0, 0]
    for by in range(0, height, 8):
        for bx in range(0, width, 8):
            for c, plane in enumerate(planes):
                block = [plane[min(by + y, height - 1) * width + min(bx + x, width - 1)]
                         for y in range(8) for x in range(8)]
                coeffs = _dct(block)
                q = [round(coeffs[z] / _QUANT[z]) for z in _ZIGZAG]
                size, value = _category(q[0] - previous_dc[c])
                previous_dc[c] = q[0]
                bits.put(_DC_SYMBOLS.index(size), 4)
                bits.put(value, size)
                run = 0
                for coefficient in q[1:]:
                    if coefficient == 0:
                        run += 1
                        continue
                    while run > 15:
                        bits.put(_AC_SYMBOLS.index(0xF0), 8)
                        run -= 16
                    size, value = _category(coefficient)
                    bits.put(_AC_SYMBOLS.index((run << 4) | size), 8)
                    bits.put(value, size)
                    run = 0
                if run:
                    bits.put(_AC_SYMBOLS.index(0x00), 8)
    bits.flush()
    quant = bytes(_QUANT[z] for z in _ZIGZAG)
    components = b"".join(bytes([i, 0x11, 0]) for i in (1, 2, 3))  # 4:4:4, quantisation table 0
    frame = struct.pack(">BHHB", 8, height, width, 3) + components
    scan = bytes([3]) + b"".join(bytes([i, 0x00]) for i in (1, 2, 3)) + bytes([0, 63, 0])
    return b"".join([
        b"\xff\xd8",
        b"\xff\xe0" + struct.pack(">H", 16) + b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00",
        b"\xff\xdb" + struct.pack(">H", 67) + b"\x00" + quant,
        b"\xff\xc0" + struct.pack(">H", len(frame) + 2) + frame,
        _dht(0, _DC_SYMBOLS, 4),
        _dht(1, _AC_SYMBOLS, 8),
        b"\xff\xda" + struct.pack(">H", len(scan) + 2) + scan,
        bytes(bits.out),
        b"\xff\xd9",
    ])
