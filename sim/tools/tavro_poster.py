#!/usr/bin/env python3
"""Simulated photo poster: posts the items of a folder through the phone, oldest name first.

Items are found as the control panel counts them: in name order, skipping "used" and hidden
names, a photo is an image file, a carousel a subfolder holding images. Each posted item moves
into FOLDER/used/ and gets a row in tavro_poster_output/posts.csv (in the output folder,
TAVRO_OUTPUT_DIR or the working folder) with the columns timestamp, item, kind, caption,
published, tavro_code. The phone is reached at TAVRO_WDA_URL (through tavro_sim_tool).

Captions: the item's sidecar text file (PHOTO_STEM.txt beside a photo, caption.txt inside a
carousel) unless --no-sidecars; otherwise --caption.
"""
import csv
import datetime
import os

import tavro_sim_tool as sim

IMAGE_EXTS = (".jpg", ".jpeg", ".png", ".heic", ".heif")
CSV_COLUMNS = ("timestamp", "item", "kind", "caption", "published", "tavro_code")


def is_image(name):
    return name.lower().endswith(IMAGE_EXTS)


def queue(folder):
    """[(name, kind, image count)] of the items still to post, in posting order."""
    items = []
    for name in sorted(os.listdir(folder)):
        if name == "used" or name.startswith("."):
            continue
        path = os.path.join(folder, name)
        if os.path.isdir(path):
            images = [n for n in os.listdir(path)
                      if is_image(n) and os.path.isfile(os.path.join(path, n))]
            if images:
                items.append((name, "carousel", len(images)))
        elif is_image(name):
            items.append((name, "photo", 1))
    return items


def sidecar(folder, name, kind):
    if kind == "carousel":
        return os.path.join(folder, name, "caption.txt")
    return os.path.join(folder, os.path.splitext(name)[0] + ".txt")


def move_to_used(folder, name):
    used = os.path.join(folder, "used")
    os.makedirs(used, exist_ok=True)
    target, n = os.path.join(used, name), 2
    stem, ext = os.path.splitext(name)
    while os.path.exists(target):
        target = os.path.join(used, f"{stem} ({n}){ext}")
        n += 1
    os.replace(os.path.join(folder, name), target)


def record(row):
    out = os.path.join(sim.output_root(), "tavro_poster_output")
    os.makedirs(out, exist_ok=True)
    path = os.path.join(out, "posts.csv")
    new = not os.path.exists(path)
    with open(path, "a", newline="", encoding="utf-8") as handle:
        writer = csv.writer(handle)
        if new:
            writer.writerow(CSV_COLUMNS)
        writer.writerow([row[c] for c in CSV_COLUMNS])


def main():
    tools = sim.settings()
    parser = sim.arguments("tavro_poster.py", "Post photos through the phone (simulated).")
    parser.add_argument("--post", required=True, metavar="FOLDER")
    parser.add_argument("--count", type=int, default=1)
    parser.add_argument("--caption", default="")
    parser.add_argument("--no-sidecars", action="store_true")
    parser.add_argument("--publish", action="store_true")
    parser.add_argument("--grab-code", action="store_true")
    parser.add_argument("--grab-duration", type=int, choices=(7, 30, 60, 180, 365), default=60)
    args = parser.parse_args()

    folder = args.post
    if not os.path.isdir(folder):
        sim.say(f"[poster] folder not found: {folder}")
        return 1
    items = queue(folder)[:max(0, args.count)]
    sim.say(f"[poster] {sim.version_text('tavro_poster.py')}")
    sim.say(f"[poster] {len(items)} item(s) to post from {folder}")
    if not items:
        sim.say("[poster] nothing to post.")
        return 0
    for n, (name, kind, images) in enumerate(items, start=1):
        caption = args.caption.strip()
        side = sidecar(folder, name, kind)
        if not args.no_sidecars and os.path.isfile(side):
            with open(side, encoding="utf-8", errors="replace") as handle:
                caption = handle.read().strip()
        sim.say(f"[poster] item {n}/{len(items)}: {name} ({kind}, {images} image(s))")
        for step in ("copying to Tavro Importer's inbox …", "importing into Photos …",
                     "TikTok → + → Upload → selecting the newest photo(s) …",
                     f"caption: {caption or '(none)'}",
                     "publishing …" if args.publish else "saving as draft …"):
            sim.pause(tools.interval)
            sim.say(f"[poster]   {step}")
        code = ""
        if args.grab_code:
            sim.pause(tools.interval)
            sim.say(f"[poster]   grabbing the ad code for {args.grab_duration} days …")
            code = sim.announce_code(tools)
        if not args.no_sidecars and os.path.isfile(side) and kind == "photo":
            move_to_used(folder, os.path.basename(side))
        move_to_used(folder, name)
        record({"timestamp": datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S"),
                "item": name, "kind": kind, "caption": caption,
                "published": "True" if args.publish else "False", "tavro_code": code})
    sim.say(f"[poster] done — {len(items)} posted.")
    return 0


if __name__ == "__main__":
    sim.run(main)
