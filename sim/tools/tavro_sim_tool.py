"""What the simulated tool scripts share. It sits beside them in the tools folder and needs
nothing but the standard library, so a copied tools folder works on its own.

Behaviour knobs come from the "tools" section of the scenario file named by TAVRO_SIM (built-in
defaults when it is unset): interval (seconds between steps), ad_every, code, versions, flood.
From the environment: TAVRO_SUPABASE_URL and TAVRO_SUPABASE_KEY (the env file's backend; rows
are written only when both are set, and only by a run started with --upload), TAVRO_WDA_URL
(WebDriverAgent, default http://localhost:8100) and TAVRO_OUTPUT_DIR (where the output folders
go, default the working folder): a run on another phone than the panel's first is given both.
"""

import argparse
import base64
import json
import os
import random
import signal
import string
import sys
import time
import urllib.error
import urllib.request

DEFAULT_VERSIONS = {
    "tavro_ad_finder.py": "2.4.0",
    "tavro_code_grabber.py": "1.8.2",
    "tavro_poster.py": "1.3.1",
}
AD_MARKER = ">>> TAVRO AD:"
# Said by a run started without --upload. Worded so that neither the panel's failed-upload
# pattern nor its code pattern can take it for theirs.
KEPT_LOCAL = "[backend] upload off — results kept local, nothing sent to the backend."


class Settings:
    def __init__(self, interval=0.4, ad_every=3, code=None, versions=None, flood=0):
        self.interval = interval
        self.ad_every = ad_every
        self.code = code
        self.versions = dict(DEFAULT_VERSIONS, **(versions or {}))
        self.flood = flood


def _fail(message):
    sys.stderr.write(message + "\n")
    sys.exit(2)


def settings():
    """The tools section of the scenario in use, checked, with defaults filled in."""
    path = os.environ.get("TAVRO_SIM")
    if not path:
        return Settings()
    try:
        with open(path, encoding="utf-8") as handle:
            section = json.load(handle).get("tools", {})
    except (OSError, ValueError, AttributeError) as err:
        _fail(f"scenario {path}: cannot read its tools section ({err})")
    if not isinstance(section, dict):
        _fail(f"scenario {path}: tools must be an object")
    checks = {
        "interval": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool) and v >= 0,
        "ad_every": lambda v: isinstance(v, int) and not isinstance(v, bool) and v >= 1,
        "code": lambda v: isinstance(v, str) and len(v) >= 8,
        "versions": lambda v: isinstance(v, dict) and all(isinstance(x, str) for x in v.values()),
        "flood": lambda v: isinstance(v, int) and not isinstance(v, bool) and v >= 0,
    }
    for key, value in section.items():
        if key not in checks:
            _fail(f"scenario {path}: tools has an unknown member {key!r} "
                  f"(known: {', '.join(checks)})")
        if not checks[key](value):
            _fail(f"scenario {path}: tools.{key} has an unusable value {value!r}")
    return Settings(**section)


def output_root():
    """Where the tool's output folders go: TAVRO_OUTPUT_DIR, else the working folder (the
    tools folder)."""
    return os.environ.get("TAVRO_OUTPUT_DIR") or os.getcwd()


def say(text):
    print(text, flush=True)


def pause(seconds):
    if seconds > 0:
        time.sleep(seconds)


def version_text(script):
    return f"{os.path.splitext(script)[0]} {settings().versions[script]} (simulated rig)"


def arguments(script, description):
    """The tool's option parser, already answering --version."""
    parser = argparse.ArgumentParser(prog=script, description=description)
    parser.add_argument("--version", action="version", version=version_text(script))
    return parser


def run(main):
    """Runs main(); an interrupt (SIGINT) ends the tool cleanly with status 0."""
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        status = main()
    except KeyboardInterrupt:
        try:
            say("Interrupted — stopping cleanly.")
        except (BrokenPipeError, KeyboardInterrupt):
            pass
        status = 0
    except BrokenPipeError:
        status = 1
    sys.exit(status or 0)


def announce_code(tools):
    """Prints the captured code on the line the control panel's code pattern picks up and
    returns it: the scenario's code, or a fresh one shaped like TikTok's."""
    code = tools.code
    if not code:
        alphabet = string.ascii_letters + string.digits + "+/"
        code = "#" + "".join(random.choice(alphabet) for _ in range(24))
    say(f"TAVRO CODE: {code}")
    return code


def flood(count):
    """Prints `count` short lines as fast as possible; every thousandth is a found-ad line."""
    for start in range(1, count + 1, 1000):
        batch = (f"{AD_MARKER} flood ad {i}" if i % 1000 == 0 else f"flood line {i}"
                 for i in range(start, min(start + 1000, count + 1)))
        sys.stdout.write("\n".join(batch) + "\n")
        sys.stdout.flush()


def append_log(name, line):
    """Appends a line to tavro_ads_output/{name} in the output folder."""
    folder = os.path.join(output_root(), "tavro_ads_output")
    try:
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "a", encoding="utf-8") as handle:
            handle.write(time.strftime("%Y-%m-%d %H:%M:%S ") + line + "\n")
    except OSError as err:
        say(f"[log] could not write {name}: {err.strerror}")


def _backend(path, data, content_type, extra=None):
    """One POST to the backend when the env file gave its address and key: True when it was
    taken. Failures are printed as "[backend] upload failed — ..." (the phrase the control
    panel watches for) and the run goes on."""
    url = os.environ.get("TAVRO_SUPABASE_URL", "").rstrip("/")
    key = os.environ.get("TAVRO_SUPABASE_KEY", "")
    if not url or not key:
        say(f"[backend] not configured — {path} skipped")
        return False
    headers = {"apikey": key, "Authorization": f"Bearer {key}", "Content-Type": content_type}
    headers.update(extra or {})
    request = urllib.request.Request(url + path, data=data, method="POST", headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=5) as response:
            say(f"[backend] {path}: HTTP {response.status}")
            return True
    except urllib.error.HTTPError as err:
        body = err.read().decode("utf-8", "replace")[:200]
        say(f"[backend] upload failed — {path} refused: HTTP {err.code} {body}")
    except (OSError, ValueError) as err:
        say(f"[backend] upload failed — could not reach {url}: {getattr(err, 'reason', err)}")
    return False


def save_row(table, row):
    return _backend(f"/rest/v1/{table}", json.dumps(row).encode("utf-8"), "application/json",
                    {"Prefer": "return=minimal"})


def upload_screenshot(bucket, name):
    """Takes a screenshot through WebDriverAgent (TAVRO_WDA_URL, by default the forwarded
    port 8100) and stores it in `bucket`; returns the storage path, or None when either side
    is unavailable."""
    wda = os.environ.get("TAVRO_WDA_URL", "http://localhost:8100").rstrip("/")
    try:
        with urllib.request.urlopen(wda + "/screenshot", timeout=3) as response:
            png = base64.b64decode(json.load(response)["value"])
    except (OSError, ValueError, KeyError, TypeError) as err:
        say(f"[screenshot] WebDriverAgent gave no screenshot: {getattr(err, 'reason', err)}")
        return None
    path = f"{time.strftime('%Y-%m-%d')}/{name}.png"
    if _backend(f"/storage/v1/object/{bucket}/{path}", png, "image/png", {"x-upsert": "true"}):
        return path
    return None


def utc_now():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
