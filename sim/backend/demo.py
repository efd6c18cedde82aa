"""The demo data set: ads with real screenshots, codes, the config row, formats, reference images
and a release in the releases bucket.

Times are placed in the computer's local time (today's rows after local midnight, others on
earlier local days), because the dashboard counts "today" from local midnight.
"""

import datetime
import functools
import os
import sys

# The pictures come from the rig's imaging module, shared with the simulated phone.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from rig.imaging import Canvas  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import releases  # noqa: E402

SCREENSHOTS_BUCKET = "tavro-ad-screenshots"
RELEASES_BUCKET = releases.RELEASES_BUCKET
# The page names the two reference sets; these are the names the demo and the tests use.
REFERENCE_BUCKETS = ("tavro-reference-niche", "tavro-reference-other")
DEFAULT_BUCKETS = (SCREENSHOTS_BUCKET, RELEASES_BUCKET) + REFERENCE_BUCKETS

RELEASE_VERSION = "1.1.0"
RELEASE_PATH = releases.default_path(RELEASE_VERSION)

_PALETTE = [  # (top, bottom) gradient colours
    ((255, 94, 98), (255, 195, 113)), ((67, 206, 162), (24, 90, 157)),
    ((142, 45, 226), (74, 0, 224)), ((252, 74, 26), (247, 183, 51)),
    ((0, 180, 219), (0, 131, 176)), ((238, 156, 167), (255, 221, 225)),
    ((17, 153, 142), (56, 239, 125)), ((255, 65, 108), (255, 75, 43)),
    ((58, 28, 113), (215, 109, 119)),
]

# (advertiser, caption, call to action, landing page, suspicious reason or None)
_ADS = [
    ("Glowbar Skincare", "3 steps to glass skin ✨ dermatologist approved", "Shop now",
     "https://example.com/glowbar", None),
    ("Fernway Outdoor", "The tent that pitches itself in 20 seconds", "Learn more",
     "https://example.com/fernway", None),
    ("QuickCash Pro", "Earn $900/day from your phone — guaranteed!", "Download",
     "https://example.net/qc-pro",
     "Promises guaranteed income; landing domain registered 3 days ago"),
    ("Pixel Pantry", "Swipe through this week's 5 dinners under 20 minutes", "Order now",
     "https://example.com/pixelpantry", None),
    ("Loomly Knits", "Hand-knit by grandmas. Warm by design.", "Shop now",
     "https://example.com/loomly", None),
    ("Nordic Nest Home", "Lamp that mimics sunrise to wake you gently", "Learn more",
     "https://example.com/nordicnest", None),
    ("AirPods Outlet", "Official AirPods 90% off today only", "Shop now",
     "https://example.org/pods-outlet", "Impersonates a known brand at an impossible price"),
    ("Brightside Fitness", "12-minute home workouts, no equipment", "Sign up",
     "https://example.com/brightside", None),
    ("Zephyr Audio", "Noise cancelling that actually cancels", "Shop now",
     "https://example.com/zephyr", None),
    ("Crypto Doubler", "Send 1 coin, get 2 back — limited slots", "Join",
     "https://example.net/doubler", "Classic doubling scam wording"),
]
# Local day offset and minutes after local midnight (today's are moved before "now" when needed).
_AD_TIMES = [(0, 555), (0, 500), (0, 430), (0, 300), (-1, 1230), (-1, 840), (-1, 610), (-3, 1100),
             (-3, 700), (-6, 900)]
_CAROUSEL_INDEX = 3
_CAROUSEL_SLIDES = 4
_LEADING_SLASH_INDEX = 5
_NO_SCREENSHOT_INDEX = 8

# code, day offset, minutes past midnight, used, authorization days, note
_CODES = [
    ("#8fKq2Lm9xTz41VbR", 0, 520, False, 60, "spring campaign"),
    ("#Qw7ZrT3pXa9LmN2c", 0, 380, True, 30, None),
    ("#hY6tR2wQ8zPm4KxV", -1, 1190, False, 60, None),
    ("#Lp3Nq8Wz2Rt7YbXe", -1, 660, True, 7, "retest"),
    ("#Vc4Mx9Tq2Zr7KpLa", -4, 840, True, 365, None),
    ("#Tz8Wq3Nm6Rp2XcYb", -9, 600, True, 60, None),
]

_FORMATS = [
    ("Before / after split", "Vertical split with the result revealed on swipe", 0),
    ("Three-slide carousel", "Problem, product, proof across three slides", _CAROUSEL_INDEX),
    ("Talking-head hook", "Face to camera in the first second, caption on top", 1),
]

_REFERENCES = [
    (REFERENCE_BUCKETS[0], "skincare_flatlay.png", 0, "png"),
    (REFERENCE_BUCKETS[0], "serum_closeup.jpg", 5, "jpeg"),
    (REFERENCE_BUCKETS[0], "routine_steps.png", 2, "png"),
    (REFERENCE_BUCKETS[1], "gadget_unboxing.jpg", 4, "jpeg"),
    (REFERENCE_BUCKETS[1], "fitness_split.png", 6, "png"),
]


def _local_midnight(now):
    return now.replace(hour=0, minute=0, second=0, microsecond=0)


def _local_time(now, day_offset, minutes, index):
    midnight = _local_midnight(now)
    if day_offset == 0:
        # Today's rows must lie between local midnight and now, whatever the hour.
        span = max(1, int((now - midnight).total_seconds()) - 60)
        seconds = min(minutes * 60, span - index * 7)
        return midnight + datetime.timedelta(seconds=max(index, seconds))
    day = (midnight + datetime.timedelta(days=day_offset, hours=12)).replace(hour=0)
    return day + datetime.timedelta(minutes=minutes)


@functools.lru_cache(maxsize=None)
def ad_screenshot(index, slide=None, slides=None):
    """A phone-shaped picture of an ad: gradient, media block, caption lines and a button."""
    top, bottom = _PALETTE[index % len(_PALETTE)]
    if slide:
        top, bottom = _PALETTE[(index + slide) % len(_PALETTE)]
    canvas = Canvas(144, 256)
    canvas.vertical_gradient(top, bottom)
    canvas.rect(0, 0, 144, 18, (12, 12, 16))
    canvas.disc(14, 32, 8, (255, 255, 255))
    canvas.rect(28, 27, 60, 4, (255, 255, 255))
    canvas.rect(28, 34, 40, 3, (230, 230, 230))
    canvas.rect(12, 50, 120, 120, (250, 250, 250))
    shade = tuple(max(0, c - 60) for c in bottom)
    for stripe in range(0, 120, 12):
        canvas.rect(12 + stripe, 50 + stripe, 12, 120 - stripe, shade)
    canvas.disc(72, 110, 22 + 3 * (index % 4), top)
    for line, width in enumerate((110, 92, 70)):
        canvas.rect(12, 180 + line * 9, width, 5, (255, 255, 255))
    canvas.rect(12, 214, 120, 22, (20, 20, 24))
    canvas.rect(44, 222, 56, 6, (255, 255, 255))
    if slides:
        for dot in range(slides):
            color = (255, 255, 255) if dot + 1 == slide else (120, 120, 120)
            canvas.disc(72 - 6 * (slides - 1) + 12 * dot, 246, 3, color)
    return canvas.png()


@functools.lru_cache(maxsize=None)
def reference_image(seed, kind):
    top, bottom = _PALETTE[seed % len(_PALETTE)]
    canvas = Canvas(96, 96)
    canvas.vertical_gradient(top, bottom)
    canvas.disc(48, 44, 24, (255, 255, 255))
    canvas.disc(48, 44, 14, bottom)
    canvas.rect(16, 78, 64, 8, (20, 20, 24))
    return canvas.png() if kind == "png" else canvas.jpeg()


def release_archive():
    """A zip holding an application bundle, with fixed timestamps so its checksum is stable."""
    return releases.build_archive(RELEASE_VERSION)


def load(tables, buckets, now=None):
    """Fills empty tables and buckets with the demo set."""
    now = now or datetime.datetime.now().astimezone()

    def store(bucket, path, data, content_type, moment):
        created_ms = int(moment.timestamp() * 1000)
        buckets.put_object(bucket, path, data, content_type, created_ms=created_ms)

    ads = []
    for index, (advertiser, caption, cta, landing, reason) in enumerate(_ADS):
        moment = _local_time(now, *_AD_TIMES[index], index)
        folder = moment.strftime("%Y-%m-%d")
        slug = "%s_%02d" % (advertiser.lower().replace(" ", "_"), index)
        row = {"found_at": moment.isoformat(), "suspicious": reason is not None,
               "advertiser": advertiser, "caption": caption, "cta": cta, "landing_url": landing,
               "reason": reason, "screenshot_url": None, "screenshot_urls": None}
        if index == _CAROUSEL_INDEX:
            paths = ["%s/%s_slide%d.png" % (folder, slug, n)
                     for n in range(1, _CAROUSEL_SLIDES + 1)]
            for n, path in enumerate(paths, 1):
                png = ad_screenshot(index, n, _CAROUSEL_SLIDES)
                store(SCREENSHOTS_BUCKET, path, png, "image/png", moment)
            row["screenshot_url"], row["screenshot_urls"] = paths[0], paths
        elif index != _NO_SCREENSHOT_INDEX:
            path = "%s/%s.png" % (folder, slug)
            store(SCREENSHOTS_BUCKET, path, ad_screenshot(index), "image/png", moment)
            # One row keeps the leading "/" some tool versions wrote; the stored name has none.
            row["screenshot_url"] = "/" + path if index == _LEADING_SLASH_INDEX else path
        ads.append(row)
    # Oldest first, so that ids grow with time as they do when the tools insert.
    ads.sort(key=lambda r: r["found_at"])
    ad_ids = dict(zip((row["advertiser"] for row in ads), tables.insert_rows("tavro_ads", ads)))

    tables.insert_rows("tavro_codes", sorted(
        ({"captured_at": _local_time(now, day, minutes, i).isoformat(), "used": used, "code": code,
          "source": "code_grabber" if i % 2 == 0 else "poster", "duration_days": days,
          "note": note}
         for i, (code, day, minutes, used, days, note) in enumerate(_CODES)),
        key=lambda r: r["captured_at"]))

    tables.insert_rows("tavro_config", [{"id": 1}])  # every setting at its column default

    tables.insert_rows("tavro_formats", [
        {"found_at": _local_time(now, -2 + i, 600 + 45 * i, i).isoformat(), "name": name,
         "description": text, "example_ad_id": ad_ids[_ADS[ad][0]]}
        for i, (name, text, ad) in enumerate(_FORMATS)])

    for n, (bucket, name, seed, kind) in enumerate(_REFERENCES):
        created = now - datetime.timedelta(days=5 - n, minutes=13 * n)
        store(bucket, name, reference_image(seed, kind), "image/" + kind, created)

    notes = ("• Ads table loads twice as fast\n• Reference sets show their size\n"
             "• Setup wizard explains signing failures → with a fix button")
    releases.publish(buckets, {"version": RELEASE_VERSION, "notes": notes},
                     created_ms=int(now.timestamp() * 1000))
