"""Release archives of the control panel for the releases bucket: a zip holding a small fake
application bundle, and the manifest `latest.json` that points at it.

The fake bundle has what the updater and the swap script look at: Contents/Info.plist (name,
version, executable) and an executable shell script in Contents/MacOS that prints one line
naming the version, so a stand-in `open` that launches it shows which bundle started. Like the
real app it leaves its launch marks in its temporary folder (src/update/launch_marks.hpp): its
process id as it starts and again once its window would be up, so the swap script keeps it.

Timestamps are fixed, so the same arguments give the same bytes and the same checksum (the
padding, random on purpose so it does not compress, is the exception).
"""

import hashlib
import io
import json
import os
import zipfile

RELEASES_BUCKET = "tavro-control-releases"
LATEST_PATH = "latest.json"
BUNDLE = "Tavro Control.app"
LAYOUTS = ("top", "nested", "none")
_STAMP = (2025, 1, 1, 0, 0, 0)


def default_path(version):
    return "releases/Tavro Control %s.zip" % version


def bundle_files(version, bundle=BUNDLE):
    """(name inside the bundle, text, mode) of the fake bundle."""
    name = bundle[:-len(".app")] if bundle.endswith(".app") else bundle
    plist = ('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
             "<key>CFBundleName</key><string>%s</string>"
             "<key>CFBundleShortVersionString</key><string>%s</string>"
             "<key>CFBundleExecutable</key><string>%s</string></dict></plist>\n"
             % (name, version, name))
    launcher = ("#!/bin/sh\n"
                'echo $$ > "${TMPDIR:-/tmp}/tavro-control-launch.pid"\n'
                "echo '%s %s (demo build)'\n"
                'echo $$ > "${TMPDIR:-/tmp}/tavro-control-window-up.pid"\n' % (name, version))
    return [("Contents/Info.plist", plist, 0o644), ("Contents/MacOS/" + name, launcher, 0o755)]


def _add(archive, name, data, mode, compress=zipfile.ZIP_DEFLATED):
    info = zipfile.ZipInfo(name, date_time=_STAMP)
    info.create_system = 3  # Unix, so the mode (and a link's type) travels
    info.external_attr = mode << 16
    info.compress_type = compress
    archive.writestr(info, data)


def build_archive(version, layout="top", bundle=BUNDLE, pad=0, extra=()):
    """The zip's bytes.

    layout: "top" puts the bundle at the top level, "nested" one ordinary folder down, "none"
    leaves out any folder ending in ".app". pad: bytes of random, stored padding inside the
    bundle. extra: raw entries {"name", "text"} or {"name", "link"} (a symbolic link to the
    given target), added as they are, for archives that try to escape their folder."""
    if layout not in LAYOUTS:
        raise ValueError("layout must be one of: " + ", ".join(LAYOUTS))
    if layout == "top":
        root = bundle + "/"
    elif layout == "nested":
        root = "Tavro Control %s/%s/" % (version, bundle)
    else:
        root = "Tavro Control %s/" % version
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, text, mode in bundle_files(version, bundle):
            _add(archive, root + name, text, 0o100000 | mode)
        if pad:
            _add(archive, root + "Contents/Resources/padding.bin", os.urandom(pad), 0o100644,
                 zipfile.ZIP_STORED)
        for entry in extra:
            if "link" in entry:
                _add(archive, entry["name"], entry["link"], 0o120777)
            else:
                _add(archive, entry["name"], entry.get("text", ""), 0o100644)
    return buffer.getvalue()


def manifest_for(version, notes, path, archive):
    return {"version": version, "notes": notes, "url": path,
            "sha256": hashlib.sha256(archive).hexdigest()}


def publish(buckets, request, created_ms=None):
    """Builds a release from `request` (see server.py, POST /__sim/release), stores the archive
    and latest.json in the releases bucket and returns what was stored."""
    version = request.get("version", "1.1.0")
    if not isinstance(version, str):
        raise ValueError('"version" must be a text')
    pad = request.get("pad", 0)
    if isinstance(pad, bool) or not isinstance(pad, int) or pad < 0:
        raise ValueError('"pad" must be a number of bytes')
    extra = request.get("extra", [])
    if not isinstance(extra, list) or not all(isinstance(e, dict) and "name" in e for e in extra):
        raise ValueError('"extra" must be a list of {"name", "text" | "link"}')
    path = request.get("path") or default_path(version)
    archive = build_archive(version, request.get("layout", "top"),
                            request.get("bundle", BUNDLE), pad, extra)
    manifest = manifest_for(version, request.get("notes", ""), path, archive)
    overrides = request.get("manifest", {})
    if not isinstance(overrides, dict):
        raise ValueError('"manifest" must be an object of members to replace (null removes one)')
    for key, value in overrides.items():
        if value is None:
            manifest.pop(key, None)
        else:
            manifest[key] = value
    buckets.put_object(RELEASES_BUCKET, path, archive, "application/zip", created_ms=created_ms)
    text = json.dumps(manifest, ensure_ascii=False, indent=2).encode("utf-8")
    buckets.put_object(RELEASES_BUCKET, LATEST_PATH, text, "application/json",
                       created_ms=created_ms)
    return {"path": path, "size": len(archive), "sha256": hashlib.sha256(archive).hexdigest(),
            "manifest": manifest}
