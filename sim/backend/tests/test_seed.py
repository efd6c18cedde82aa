"""The demo data set loaded by --seed: every row and object the views show, readable as stored."""

import datetime
import hashlib
import io
import json
import re
import shutil
import struct
import tempfile
import unittest
import zipfile
import zlib
from urllib.parse import quote, urlencode

from .harness import StandIn

CONFIG_DEFAULTS = {
    "dwell_min": 3.5, "dwell_max": 9.0, "swipe_duration_min": 0.45, "swipe_duration_max": 0.75,
    "swipe_jitter_px": 30, "post_swipe_delay_min": 2.0, "post_swipe_delay_max": 3.5,
    "long_pause_every_min": 15, "long_pause_every_max": 25, "long_pause_min": 20,
    "long_pause_max": 60, "session_max_minutes": 180, "carousel_capture": True,
    "carousel_max_slides": 10, "carousel_delay_min": 1.2, "carousel_delay_max": 2.5,
    "config_poll_videos": 10, "capture_frames": 3, "browse_slideshows": True,
    "browse_slideshow_chance": 0.18, "browse_slideshow_max": 3, "like_niche_ads": False,
    "like_chance": 0.4, "like_max_per_window": 50, "like_window_minutes": 120,
}
REFERENCE_BUCKETS = ("tavro-reference-niche", "tavro-reference-other")
LIST = {"prefix": "", "limit": 200, "sortBy": {"column": "created_at", "order": "desc"}}


def png_size(data):
    """Checks a PNG chunk by chunk (CRCs, pixel data length) and returns (width, height)."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "no PNG signature"
    pos, idat, size, tags = 8, b"", None, []
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        tag, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert zlib.crc32(tag + body) & 0xFFFFFFFF == crc, "bad CRC in %r" % tag
        tags.append(tag)
        if tag == b"IHDR":
            width, height, depth, color = struct.unpack(">IIBB", body[:10])
            assert (depth, color) == (8, 2), "expected 8-bit RGB"
            size = (width, height)
        elif tag == b"IDAT":
            idat += body
        pos += 12 + length
    assert tags[0] == b"IHDR" and tags[-1] == b"IEND", tags
    rows = zlib.decompress(idat)
    assert len(rows) == size[1] * (1 + 3 * size[0]), "pixel data does not fill the image"
    return size


def jpeg_size(data):
    """Walks the JPEG markers up to the scan and returns (width, height) from the baseline frame."""
    assert data[:2] == b"\xff\xd8" and data[-2:] == b"\xff\xd9", "no SOI/EOI"
    pos, size, seen = 2, None, set()
    while True:
        marker = data[pos + 1]
        (length,) = struct.unpack(">H", data[pos + 2:pos + 4])
        seen.add(marker)
        if marker == 0xC0:
            height, width = struct.unpack(">HH", data[pos + 5:pos + 9])
            size = (width, height)
        if marker == 0xDA:
            break
        pos += 2 + length
    assert {0xDB, 0xC4, 0xC0} <= seen, "missing quantisation, Huffman or frame segment"
    return size


class SeedTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = StandIn("--seed")

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def get(self, path, **kwargs):
        response = self.sim.request("GET", path, **kwargs)
        self.assertEqual(response.status, 200, response)
        return response

    def rows(self, table, *pairs):
        return self.get("/rest/v1/%s?%s" % (table, urlencode((("select", "*"),) + pairs))).json()

    @staticmethod
    def local_midnight():
        now = datetime.datetime.now().astimezone()
        return now.replace(hour=0, minute=0, second=0, microsecond=0)

    def test_ads_today_and_earlier_with_real_screenshots(self):
        ads = self.rows("tavro_ads", ("order", "found_at.desc"))
        found = [datetime.datetime.fromisoformat(ad["found_at"]) for ad in ads]
        midnight = self.local_midnight()
        today = [moment for moment in found if moment >= midnight]
        self.assertTrue(today and len(today) < len(ads), "want ads today and on earlier days")
        self.assertLessEqual(max(found), datetime.datetime.now(datetime.timezone.utc))
        since = midnight.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S+00:00")
        query = urlencode((("found_at", "gte." + since), ("select", "id")))
        counted = self.sim.request("GET", "/rest/v1/tavro_ads?" + query,
                                   headers={"Prefer": "count=exact", "Range": "0-0"})
        self.assertEqual(counted.headers["content-range"].split("/")[1], str(len(today)))
        self.assertEqual({ad["suspicious"] for ad in ads}, {True, False})

        carousel = [ad for ad in ads if isinstance(ad["screenshot_urls"], list)]
        self.assertEqual(len(carousel), 1)
        slides = carousel[0]["screenshot_urls"]
        self.assertGreaterEqual(len(slides), 3)
        self.assertEqual(carousel[0]["screenshot_url"], slides[0])

        stored = [[ad["screenshot_url"]] + (ad["screenshot_urls"] or []) for ad in ads]
        paths = sorted({p.lstrip("/") for values in stored for p in values if p})
        self.assertGreaterEqual(len(paths), len(ads) - 1)
        signed = self.sim.request("POST", "/storage/v1/object/sign/tavro-ad-screenshots",
                                  {"expiresIn": 3600, "paths": paths}).json()
        images = {}
        for item in signed:
            self.assertIsNotNone(item["signedURL"], item)
            fetched = self.get("/storage/v1" + quote(item["signedURL"], safe="/?=&"), key=False)
            self.assertEqual(fetched.headers["content-type"], "image/png")
            width, height = png_size(fetched.body)
            self.assertGreater(height, width)  # phone-shaped
            images[item["path"]] = fetched.body
        self.assertEqual(len({images[p.lstrip("/")] for p in slides}), len(slides),
                         "slides must differ")

    def test_codes_config_and_formats(self):
        codes = self.rows("tavro_codes", ("order", "captured_at.desc"))
        self.assertEqual({c["used"] for c in codes}, {True, False})
        self.assertTrue(all(re.fullmatch(r"[A-Za-z0-9#_/+=-]{8,}", c["code"]) for c in codes))
        newest = datetime.datetime.fromisoformat(codes[0]["captured_at"])
        self.assertGreaterEqual(newest, self.local_midnight())

        (config,) = self.rows("tavro_config", ("id", "eq.1"))
        self.assertEqual(config, dict(CONFIG_DEFAULTS, id=1))

        formats = self.rows("tavro_formats")
        self.assertTrue(formats and all(f["name"] for f in formats))

    def test_reference_sets(self):
        for bucket in REFERENCE_BUCKETS:
            with self.subTest(bucket=bucket):
                listed = self.sim.request("POST", "/storage/v1/object/list/" + bucket, LIST).json()
                files = [entry for entry in listed if entry["id"]]
                self.assertTrue(1 <= len(files) < 5, "room left to move an image in")
                created = [f["created_at"] for f in files]
                self.assertEqual(created, sorted(created, reverse=True))
                for entry in files:
                    path = "/storage/v1/object/%s/%s" % (bucket, quote(entry["name"]))
                    data = self.get(path).body
                    self.assertEqual(entry["metadata"]["size"], len(data))
                    if entry["metadata"]["mimetype"] == "image/jpeg":
                        self.assertTrue(entry["name"].endswith(".jpg"))
                        self.assertEqual(jpeg_size(data), (96, 96))
                    else:
                        self.assertEqual(png_size(data), (96, 96))

    def test_release_manifest_points_at_a_verified_archive(self):
        raw = self.get("/storage/v1/object/tavro-control-releases/latest.json").body
        manifest = json.loads(raw.decode("utf-8"))
        version = tuple(int(n) for n in re.findall(r"\d+", manifest["version"])[:3])
        self.assertGreater(version, (1, 0, 1))
        self.assertTrue(manifest["notes"])
        self.assertIn(" ", manifest["url"])  # exercises the quoting of object names
        path = quote(manifest["url"].strip(), safe="/")
        archive = self.get("/storage/v1/object/tavro-control-releases/" + path).body
        self.assertEqual(hashlib.sha256(archive).hexdigest(), manifest["sha256"].strip().lower())
        names = zipfile.ZipFile(io.BytesIO(archive)).namelist()
        bundle = names[0].split("/")[0]
        self.assertTrue(bundle.endswith(".app"), names)
        self.assertIn(bundle + "/Contents/Info.plist", names)


class SeedLifecycleTest(unittest.TestCase):
    EXTRA = "/storage/v1/object/tavro-reference-niche/extra.png"

    def start(self, *extra, data):
        sim = StandIn(*extra, data=data)
        self.addCleanup(sim.stop)
        return sim

    def test_data_survives_a_restart_and_seed_replaces_it(self):
        data = tempfile.mkdtemp(prefix="backend-test-")
        self.addCleanup(shutil.rmtree, data, True)
        first = self.start("--seed", data=data)
        ads = first.request("GET", "/rest/v1/tavro_ads?select=id").json()
        first.request("DELETE", "/rest/v1/tavro_ads?id=eq.%d" % ads[0]["id"])
        first.request("POST", self.EXTRA, b"x", {"Content-Type": "image/png", "x-upsert": "true"})
        self.assertEqual(first.stop(), 0)  # SIGTERM ends it cleanly

        second = self.start("--bucket", "scratch", data=data)
        self.assertEqual(len(second.request("GET", "/rest/v1/tavro_ads?select=id").json()),
                         len(ads) - 1)
        self.assertEqual(second.request("GET", self.EXTRA).body, b"x")
        upload = second.request("POST", "/storage/v1/object/scratch/a.txt", b"a",
                                {"Content-Type": "text/plain"})
        self.assertEqual(upload.status, 200, upload)
        second.stop()

        third = self.start("--seed", data=data)
        self.assertEqual(len(third.request("GET", "/rest/v1/tavro_ads?select=id").json()), len(ads))
        self.assertEqual(third.request("GET", self.EXTRA).status, 400)


class ReleaseTest(unittest.TestCase):
    """POST /__sim/release: archives of a small fake bundle, as the updater's tests need them."""

    def setUp(self):
        self.sim = StandIn()
        self.addCleanup(self.sim.stop)

    def release(self, **request):
        response = self.sim.control("POST", "release", request)
        self.assertEqual(response.status, 200, response)
        return response.json()

    def archive(self, stored):
        path = quote(stored["path"], safe="/")
        body = self.sim.request("GET", "/storage/v1/object/tavro-control-releases/" + path).body
        self.assertEqual(hashlib.sha256(body).hexdigest(), stored["sha256"])
        return zipfile.ZipFile(io.BytesIO(body))

    def test_layouts_place_the_bundle(self):
        cases = [
            ("top", "Tavro Control.app/Contents/Info.plist"),
            ("nested", "Tavro Control 2.0.0/Tavro Control.app/Contents/Info.plist"),
            ("none", "Tavro Control 2.0.0/Contents/Info.plist"),
        ]
        for layout, plist in cases:
            with self.subTest(layout=layout):
                stored = self.release(version="2.0.0", notes="n", layout=layout)
                names = self.archive(stored).namelist()
                self.assertIn(plist, names)
                self.assertEqual(any(".app/" in n for n in names), layout != "none")
                latest = self.sim.request(
                    "GET", "/storage/v1/object/tavro-control-releases/latest.json").json()
                self.assertEqual(latest, {"version": "2.0.0", "notes": "n",
                                          "url": "releases/Tavro Control 2.0.0.zip",
                                          "sha256": stored["sha256"]})

    def test_padding_links_and_manifest_overrides(self):
        stored = self.release(version="3.1.4", pad=70000,
                              extra=[{"name": "evil", "link": "/etc"}],
                              manifest={"sha256": "0" * 64, "notes": None})
        zipped = self.archive(stored)
        padding = zipped.getinfo("Tavro Control.app/Contents/Resources/padding.bin")
        self.assertEqual((padding.file_size, padding.compress_size), (70000, 70000))
        link = zipped.getinfo("evil")
        self.assertEqual(link.external_attr >> 28, 0o12)  # a symbolic link
        self.assertEqual(zipped.read(link), b"/etc")
        self.assertEqual(stored["manifest"]["sha256"], "0" * 64)
        self.assertNotIn("notes", stored["manifest"])

    def test_bad_requests(self):
        for request, text in [({"layout": "flat"}, "layout must be one of"),
                              ({"pad": -1}, '"pad" must be'),
                              ({"extra": [{"link": "x"}]}, '"extra" must be')]:
            with self.subTest(request=request):
                response = self.sim.control("POST", "release", request)
                self.assertEqual(response.status, 400)
                self.assertIn(text, response.json()["error"])
