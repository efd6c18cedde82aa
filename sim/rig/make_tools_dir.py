#!/usr/bin/env python3
"""Lays out a simulated tools folder for tests and the demo.

  make_tools_dir.py DEST [--replace TARGET=SOURCE]... [--env KEY=VALUE]... [--no-packages]

DEST (created when missing) receives:
  - the tool scripts of sim/tools (the three tools, their shared module, flood_tool.py and
    stubborn_tool.py); --replace installs one under another's name, for example
    --replace tavro_ad_finder.py=stubborn_tool.py
  - venv/bin/python: a shell script that execs this machine's python3, with pyvenv.cfg beside
    it; unless --no-packages, venv/lib/sim-site holds importable stand-ins for the packages the
    tools need (requests, PIL, pytesseract), so the "packages importable" test passes
  - tavro_ads_output/ with sample debug_frames.log and ai_decisions.log
  - tavro_poster_output/ (empty: the poster writes posts.csv)
  - poster_queue/ with two photos and a two-image carousel, to point the poster at
  - tavro.env with the --env pairs, owner-only, when any are given
"""

import argparse
import os
import shlex
import shutil
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from rig.imaging import phone_screen_png  # noqa: E402

TOOLS_SRC = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools")
SIM_PACKAGES = ("requests", "PIL", "pytesseract")

DEBUG_FRAMES = """\
2024-05-01 10:00:01 video 1: frame captured, sponsored label absent
2024-05-01 10:00:09 video 2: frame captured, sponsored label absent
2024-05-01 10:00:17 video 3: frame captured, sponsored label found
"""
AI_DECISIONS = """\
2024-05-01 10:00:18 video 3: @glowskin.co -> keep
2024-05-01 10:02:40 video 21: @brewbox -> skip (off niche)
"""


def tool_files():
    return sorted(name for name in os.listdir(TOOLS_SRC) if name.endswith(".py"))


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(text)
    os.chmod(path, mode)


def make(dest, replace=(), env=(), packages=True):
    """Builds the folder; `replace` holds (target, source) name pairs, `env` (key, value)."""
    available = tool_files()
    for target, source in replace:
        if source not in available:
            raise ValueError(f"--replace {target}={source}: no tool named {source} in {TOOLS_SRC}")
    os.makedirs(dest, exist_ok=True)
    for name in available:
        shutil.copy2(os.path.join(TOOLS_SRC, name), os.path.join(dest, name))
    for target, source in replace:
        shutil.copy2(os.path.join(TOOLS_SRC, source), os.path.join(dest, target))
        os.chmod(os.path.join(dest, target), 0o755)

    venv = os.path.join(dest, "venv")
    python3 = os.path.realpath(sys.executable)
    site = os.path.join(venv, "lib", "sim-site")
    lines = ["#!/bin/sh"]
    if packages:
        lines.append(f"PYTHONPATH={shlex.quote(site)}${{PYTHONPATH:+:$PYTHONPATH}}; "
                     "export PYTHONPATH")
        for package in SIM_PACKAGES:
            write(os.path.join(site, package, "__init__.py"),
                  f'"""Importable stand-in for {package} in the simulated tools folder."""\n'
                  '__version__ = "0.0-sim"\n')
    lines.append(f"exec {shlex.quote(python3)} \"$@\"")
    write(os.path.join(venv, "bin", "python"), "\n".join(lines) + "\n", 0o755)
    write(os.path.join(venv, "pyvenv.cfg"),
          f"home = {os.path.dirname(python3)}\ninclude-system-site-packages = false\n"
          f"version = {sys.version.split()[0]}\n")

    write(os.path.join(dest, "tavro_ads_output", "debug_frames.log"), DEBUG_FRAMES)
    write(os.path.join(dest, "tavro_ads_output", "ai_decisions.log"), AI_DECISIONS)
    os.makedirs(os.path.join(dest, "tavro_poster_output"), exist_ok=True)

    queue = os.path.join(dest, "poster_queue")
    for name, frame in (("beach.png", 1), ("sunset.png", 2), ("trip/one.png", 3),
                        ("trip/two.png", 4)):
        path = os.path.join(queue, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as handle:
            handle.write(phone_screen_png(frame, 90, 160))
    write(os.path.join(queue, "beach.txt"), "Sun, sand and a simulated sea\n")

    if env:
        write(os.path.join(dest, "tavro.env"), "".join(f"{k}={v}\n" for k, v in env),
              stat.S_IRUSR | stat.S_IWUSR)
    return dest


def _pair(text):
    key, sep, value = text.partition("=")
    if not sep or not key:
        raise argparse.ArgumentTypeError(f"expected NAME=VALUE, got {text!r}")
    return key, value


def main(argv=None):
    parser = argparse.ArgumentParser(description="Lay out a simulated tools folder.")
    parser.add_argument("dest")
    parser.add_argument("--replace", type=_pair, action="append", default=[],
                        metavar="TARGET=SOURCE",
                        help="install the tool SOURCE under the name TARGET")
    parser.add_argument("--env", type=_pair, action="append", default=[], metavar="KEY=VALUE",
                        help="a line of tavro.env")
    parser.add_argument("--no-packages", action="store_true",
                        help="leave out the stand-in packages, so the import test fails")
    args = parser.parse_args(argv)
    try:
        make(args.dest, args.replace, args.env, not args.no_packages)
    except (OSError, ValueError) as err:
        parser.error(str(err))
    print(os.path.abspath(args.dest))
    return 0


if __name__ == "__main__":
    sys.exit(main())
