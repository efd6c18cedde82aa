"""The simulated phone's pictures decode: the PNG screenshot and the baseline JPEG frames."""

import random
import unittest

from sim.rig import imaging
from sim.rig.tests.support import decode_flat_jpeg, decode_png


class PngTest(unittest.TestCase):
    def test_rectangles_land_on_the_right_pixels(self):
        canvas = imaging.Canvas(7, 5, (1, 2, 3))
        canvas.fill(2, 1, 3, 2, (200, 100, 50))
        canvas.fill(5, 4, 10, 10, (9, 9, 9))          # clipped at the edges
        width, height, rows = decode_png(canvas.png())
        self.assertEqual((width, height), (7, 5))
        pixel = lambda x, y: tuple(rows[y][3 * x:3 * x + 3])  # noqa: E731
        self.assertEqual(pixel(2, 1), (200, 100, 50))
        self.assertEqual(pixel(4, 2), (200, 100, 50))
        self.assertEqual(pixel(5, 1), (1, 2, 3))
        self.assertEqual(pixel(2, 3), (1, 2, 3))
        self.assertEqual(pixel(6, 4), (9, 9, 9))

    def test_screens_are_phone_sized_and_change_from_frame_to_frame(self):
        first, second = imaging.phone_screen_png(1), imaging.phone_screen_png(2)
        w1, h1, rows1 = decode_png(first)
        w2, h2, rows2 = decode_png(second)
        self.assertEqual((w1, h1, w2, h2), (390, 844, 390, 844))
        changed = [y for y in range(h1) if rows1[y] != rows2[y]]
        self.assertTrue(changed)
        self.assertEqual(decode_png(imaging.phone_screen_png(5, 60, 100))[:2], (60, 100))


class JpegTest(unittest.TestCase):
    def test_block_shades_survive_encoding(self):
        rng = random.Random(7)
        for rows, cols in ((1, 1), (2, 3), (16, 8)):
            shades = [[rng.randrange(256) for _ in range(cols)] for _ in range(rows)]
            with self.subTest(size=(rows, cols)):
                self.assertEqual(decode_flat_jpeg(imaging.jpeg_blocks(shades)),
                                 (cols * 8, rows * 8, shades))

    def test_ff_bytes_in_the_scan_are_stuffed(self):
        # Shade 255 after 0 needs a long all-ones run of bits, which yields an FF byte.
        shades = [[0, 255, 0, 255, 0, 255, 0, 255]]
        data = imaging.jpeg_blocks(shades)
        scan = data[data.index(b"\xff\xda") + 10:-2]
        self.assertIn(b"\xff\x00", scan)
        self.assertEqual(decode_flat_jpeg(data)[2], shades)

    def test_stream_frames_move(self):
        _, _, first = decode_flat_jpeg(imaging.stream_frame(0))
        _, _, later = decode_flat_jpeg(imaging.stream_frame(3))
        self.assertNotEqual(first, later)
        self.assertEqual(first[0][0], 230)
        self.assertEqual(later[3][0], 230)

    def test_canonical_codes_of_the_dc_table(self):
        codes = imaging.huffman_codes(imaging._DC_BITS, imaging._DC_VALUES)
        self.assertEqual(codes[0], (0b00, 2))
        self.assertEqual(codes[1], (0b010, 3))
        self.assertEqual(codes[5], (0b110, 3))
        self.assertEqual(codes[6], (0b1110, 4))
        self.assertEqual(codes[11], (0b111111110, 9))


class PaddedPictureTest(unittest.TestCase):
    def test_padding_reaches_the_size_and_decodes_to_the_same_picture(self):
        png, jpeg = imaging.phone_screen_png(3, 40, 80), imaging.stream_frame(5)
        for size in (0, len(png) - 1, len(png) + 12, 2_000_000):
            with self.subTest(png=size):
                padded = imaging.padded_png(png, size)
                self.assertEqual(len(padded), max(len(png), size))
                self.assertEqual(decode_png(padded), decode_png(png))
        for size in (0, 100_000, 2_000_000):
            with self.subTest(jpeg=size):
                padded = imaging.padded_jpeg(jpeg, size, b"note 1")
                self.assertIn(b"note 1", padded[:40])
                if size:
                    self.assertLessEqual(abs(len(padded) - size), 4)
                self.assertEqual(decode_flat_jpeg(padded), decode_flat_jpeg(jpeg))
                self.assertEqual(padded.count(b"--"), jpeg.count(b"--"),
                                 "no boundary line can hide in the padding")


if __name__ == "__main__":
    unittest.main()
