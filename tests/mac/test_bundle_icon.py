"""The app's icon: scripts/make-icns turns cmake/AppIcon.png into the .icns container macOS reads,
and scripts/package-mac puts it in every release's bundle under the name its Info.plist gives.
The container is read here with a reader of the test's own, as Finder would: every image a PNG of
the size its type code stands for."""
import os
import plistlib
import struct
import subprocess
import tempfile
import unittest
import zipfile
import zlib

from test_package_mac import ROOT, make_bundle, package

MAKE_ICNS = os.path.join(ROOT, "scripts", "make-icns")
SOURCE = os.path.join(ROOT, "cmake", "AppIcon.png")
# The PNG images of an app icon and their sides in pixels (Apple's icns type codes).
SIDES = {"ic07": 128, "ic08": 256, "ic09": 512, "ic10": 1024,
         "ic11": 32, "ic12": 64, "ic13": 256, "ic14": 512}


def read_icns(data):
    """{type: PNG bytes}; fails on anything a reader of the container would stumble over."""
    if data[:4] != b"icns":
        raise ValueError("no icns magic")
    if struct.unpack(">I", data[4:8])[0] != len(data):
        raise ValueError("the container's length is not the file's")
    images, at = {}, 8
    while at < len(data):
        kind, length = struct.unpack(">4sI", data[at:at + 8])
        if length < 8 or at + length > len(data):
            raise ValueError("entry %r runs past the end" % kind)
        images[kind.decode("ascii")] = data[at + 8:at + length]
        at += length
    return images


def png_rows(data):
    """(width, height, colour type, rows of bytes) of a PNG whose rows are unfiltered."""
    assert data.startswith(b"\x89PNG\r\n\x1a\n"), "not a PNG"
    at, header, idat = 8, None, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        crc = struct.unpack(">I", data[at + 8 + length:at + 12 + length])[0]
        assert crc == zlib.crc32(kind + body) & 0xFFFFFFFF, "bad CRC in %r" % kind
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, _, colour = header[:4]
    bpp = {6: 4, 2: 3}[colour]
    raw = zlib.decompress(idat)
    stride = 1 + width * bpp
    rows = [raw[i * stride:(i + 1) * stride] for i in range(height)]
    return width, height, colour, rows


def encode_png(rows, colour=6, filters=(0,)):
    """A PNG of `rows` (bytes per row), each row filtered with the next of `filters`."""
    bpp = 4 if colour == 6 else 3
    side = len(rows)
    out, previous = [], bytes(len(rows[0]))
    for index, row in enumerate(rows):
        kind = filters[index % len(filters)]
        left = bytes(bpp) + row[:-bpp]
        up_left = bytes(bpp) + previous[:-bpp]
        if kind == 0:
            filtered = row
        elif kind == 1:
            filtered = bytes((x - a) & 0xFF for x, a in zip(row, left))
        elif kind == 2:
            filtered = bytes((x - b) & 0xFF for x, b in zip(row, previous))
        elif kind == 3:
            filtered = bytes((x - ((a + b) >> 1)) & 0xFF for x, a, b in zip(row, left, previous))
        else:
            def paeth(a, b, c):
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                return a if pa <= pb and pa <= pc else b if pb <= pc else c
            filtered = bytes((x - paeth(a, b, c)) & 0xFF
                             for x, a, b, c in zip(row, left, previous, up_left))
        out.append(bytes([kind]) + filtered)
        previous = row

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, colour, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"".join(out))) + chunk(b"IEND", b""))


class MakeIcns(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def make(self, source):
        out = os.path.join(self.dir.name, "out.icns")
        run = subprocess.run([MAKE_ICNS, source, out], capture_output=True, text=True,
                             timeout=120)
        return run, out

    def source(self, name, data):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_the_repositorys_image_gives_every_size_of_an_app_icon(self):
        run, out = self.make(SOURCE)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(out, "rb") as f:
            images = read_icns(f.read())
        self.assertEqual(sorted(images), sorted(SIDES))
        for kind, side in SIDES.items():
            with self.subTest(kind=kind):
                width, height, colour, _ = png_rows(images[kind])
                self.assertEqual((width, height, colour), (side, side, 6))

    # Halving blends colour weighted by opacity: a hairline pattern of opaque white on transparent
    # black is half-transparent white at every smaller size, not grey (a dark fringe round the
    # icon's edge). Rows filtered in each of PNG's five ways, and RGB without alpha, read alike.
    def test_smaller_sizes_blend_by_opacity_whatever_the_sources_encoding(self):
        white, clear = b"\xff\xff\xff\xff", b"\x00\x00\x00\x00"
        hairlines = [(white + clear) * 512 for _ in range(1024)]
        run, out = self.make(self.source("hairlines.png", encode_png(hairlines)))
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(out, "rb") as f:
            images = read_icns(f.read())
        for kind in ("ic09", "ic11"):
            with self.subTest(kind=kind):
                _, _, _, rows = png_rows(images[kind])
                self.assertEqual(rows[0][0], 0)  # an unfiltered row
                self.assertEqual(set(zip(*[iter(rows[3][1:])] * 4)), {(255, 255, 255, 128)})

        # A picture with detail in every channel, as an editor might save it.
        line = bytes((x * 7 + c * 50) & 0xFF if c < 3 else (x * 13) & 0xFF
                     for x in range(1024) for c in range(4))
        picture = [line[4 * y:] + line[:4 * y] for y in range(1024)]
        plain_run, plain = self.make(self.source("plain.png", encode_png(picture)))
        self.assertEqual(plain_run.returncode, 0, plain_run.stderr)
        with open(plain, "rb") as f:
            expected = read_icns(f.read())
        filtered_run, filtered = self.make(
            self.source("filtered.png", encode_png(picture, filters=(0, 1, 2, 3, 4))))
        self.assertEqual(filtered_run.returncode, 0, filtered_run.stderr)
        with open(filtered, "rb") as f:
            got = read_icns(f.read())
        for kind in SIDES:
            if kind != "ic10":  # the source's own bytes
                self.assertEqual(png_rows(got[kind]), png_rows(expected[kind]), kind)

        rgb = [bytes(row[i] for i in range(len(row)) if i % 4 != 3) for row in picture[:1024]]
        run, out = self.make(self.source("rgb.png", encode_png(rgb, colour=2)))
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(out, "rb") as f:
            _, _, colour, rows = png_rows(read_icns(f.read())["ic11"])
        self.assertEqual(colour, 6)
        self.assertEqual({row[4::4] for row in rows}, {b"\xff" * 32})

    def test_a_source_it_cannot_use_is_refused_and_nothing_is_written(self):
        small = [b"\x00\x00\x00\xff" * 512 for _ in range(512)]
        black = encode_png([b"\x00\x00\x00\xff" * 1024 for _ in range(1024)])
        cases = [
            ("512 pixels", encode_png(small), "the icon's source must be 1024 x 1024"),
            ("not a PNG", b"GIF89a" + bytes(64), "not a PNG file"),
            ("a cut-off image", black[:80] + black[-12:], "image data is damaged"),
        ]
        for what, data, words in cases:
            with self.subTest(what=what):
                run, out = self.make(self.source("bad.png", data))
                self.assertEqual(run.returncode, 1)
                self.assertIn(words, run.stderr)
                self.assertNotIn("Traceback", run.stderr)
                self.assertFalse(os.path.exists(out))


class PackagedIcon(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    # The built app names AppIcon; a bundle made before the app had an icon gets one and its
    # Info.plist the name; another name given there is kept.
    def test_every_release_carries_the_icon_its_info_plist_names(self):
        cases = [(None, "AppIcon", "AppIcon.icns"), ("AppIcon", "AppIcon", "AppIcon.icns"),
                 ("Tavro.icns", "Tavro.icns", "Tavro.icns")]
        for named, kept, file_name in cases:
            with self.subTest(named=named):
                folder = os.path.join(self.dir.name, str(named))
                app = make_bundle(folder)
                plist_path = os.path.join(app, "Contents", "Info.plist")
                if named:
                    with open(plist_path, "rb") as f:
                        info = plistlib.load(f)
                    info["CFBundleIconFile"] = named
                    with open(plist_path, "wb") as f:
                        plistlib.dump(info, f, fmt=plistlib.FMT_BINARY)
                out = os.path.join(folder, "out")
                run = package("--from-bundle", app, "--out", out, "--unsigned")
                self.assertEqual(run.returncode, 0, run.stderr)
                with open(plist_path, "rb") as f:
                    info = plistlib.load(f)
                self.assertEqual(info["CFBundleIconFile"], kept)
                self.assertEqual(info["CFBundleShortVersionString"], "1.4.2")
                inside = "Tavro Control.app/Contents/Resources/" + file_name
                with zipfile.ZipFile(os.path.join(out, "releases", "Tavro Control 1.4.2.zip")) as z:
                    images = read_icns(z.read(inside))
                self.assertEqual({k: png_rows(v)[:2] for k, v in images.items()},
                                 {k: (s, s) for k, s in SIDES.items()})


if __name__ == "__main__":
    unittest.main()
