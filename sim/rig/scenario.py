"""The scenario file that drives every stand-in of the simulated rig.

Which file: the path in the environment variable TAVRO_SIM; when it is unset or empty,
sim/scenarios/ready.json. Every stand-in reads the file once when it starts, so a test changes
the rig by writing a new file (or pointing TAVRO_SIM elsewhere) before the next command starts.

Format: one JSON object. Every member is optional and falls back to the default shown; members
that are not listed here are refused, so a typo fails loudly instead of quietly using a default.

  devices          list of phones cabled to the Mac; default none (nothing plugged in)
    udid             text, required
    name             text, default "iPhone"
    ios_version      text, default "17.5.1"
    product_type     text, default "iPhone14,5"
    trusted          boolean, default true. An untrusted phone is still listed by idevice_id (as
                     a real one is while its Trust prompt is open), but lockdown queries
                     (ideviceinfo, ideviceinstaller) fail and xcodebuild finds no destination.
    network          boolean, default false: the phone is reached over Wi-Fi instead of USB, so
                     `idevice_id -l` leaves it out and `iproxy` only uses it with -n
    apps             list of installed bundle identifiers (ideviceinstaller), default none
    phone_ports      object like the top-level one; replaces it for this phone
    wda              object like the top-level one; replaces it for this phone's launches
                     (each phone of a rig can fail or serve in its own way)
  phone_ports      object: a port on the phone (as text) -> the 127.0.0.1 port where the
                   simulated phone serves it. Default {"8100": 18100, "9100": 19100}. Only the
                   ports WebDriverAgent listens on answer, and only while it runs; iproxy relays
                   LOCAL -> phone_ports[DEVICE_PORT].
  wda              how the WebDriverAgent launch (`xcodebuild ... test`) behaves
    behaviour        "ready" (default): build output for `delay` seconds, then WebDriverAgent
                       serves on the phone until xcodebuild is signalled;
                     "signing": build output, then code-signing failure lines, exit `exit_code`;
                     "exit": build output, then the test runner dies early, exit `exit_code`;
                     "hang": build output, then nothing, running until signalled;
                     "no_destination": the "Unable to find a destination" failure (status 70)
                       although the phone is listed
    delay            seconds of build output before the outcome, default 3
    exit_code        status of "signing" and "exit", default 65
    lines            list of texts printed instead of the default failure lines ("signing",
                     "exit") or after "Testing started" ("hang")
    after_ready      list of texts printed once WebDriverAgent serves (e.g. a late failure)
    http_port        phone port of WebDriverAgent's HTTP interface, default 8100
    mjpeg_port       phone port of its MJPEG stream, default 9100
    screen           {"width": 390, "height": 844}: size of the screenshot PNG
    mjpeg_fps        frames per second on the stream, default 10
  xcode
    installed        boolean, default true; false makes xcodebuild and xcode-select fail
    version          default "15.4"
    build_version    default "15F31d"
    developer_dir    default "/Applications/Xcode.app/Contents/Developer"
    build            outcome of other builds (`xcodebuild ... build`, e.g. the photo importer):
                     "ok" (default), "signing" or "fail"
  brew             Homebrew (sim/bin/brew); a Mac without it is a PATH without the stand-in
    version          default "4.3.5": the first line of `brew --version` is "Homebrew {version}"
    prefix           default "/opt/homebrew": what `brew --prefix` prints
    formulae         installed formulae that `brew list` prints, default
                     ["libimobiledevice", "tesseract", "python@3.12"]
    install          "ok" (default): `brew install NAME...` prints Homebrew's download and pour
                     lines and succeeds; "fail": it reports a failed download, status 1
  tesseract        the OCR program (sim/bin/tesseract)
    version          default "5.3.4": `tesseract --version` prints "tesseract {version}"
  commands         object: stand-in name -> overrides for that command
    delay            seconds to wait before doing anything (a slow or hung command)
    exit_code        replaces the command's own exit status
    stdout, stderr   texts written after the command's own output. The lone surrogates
                     \\udc80-\\udcff stand for the raw bytes 0x80-0xff, so a scenario can make a
                     command print bytes that are not UTF-8.
  signing          the Mac's keychain: signing identities and notarytool profiles, read by the
                   security, codesign, spctl and xcrun stand-ins (see sim/rig/signing.py)
  tools            read by the tool scripts themselves (see sim/tools/tavro_sim_tool.py), which
                   must work in a copied tools folder without this module:
    interval         seconds between simulated steps, default 0.4
    ad_every         every n-th video holds an ad, default 3
    code             the code that the code grabber and the poster announce; default random
    versions         {"tavro_ad_finder.py": "2.4.0", ...}: the --version answers
    flood            above 0: the ad finder prints that many lines at full speed instead
"""

import json
import os

DEFAULT_PATH = os.path.join(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scenarios", "ready.json")

BEHAVIOURS = ("ready", "signing", "exit", "hang", "no_destination")
BUILD_OUTCOMES = ("ok", "signing", "fail")


class ScenarioError(Exception):
    """The scenario file is missing, is not JSON, or holds a value of the wrong kind."""


_REQUIRED = object()


def _text(value, where):
    if not isinstance(value, str):
        raise ScenarioError(f"{where} must be a text")
    return value


def _bool(value, where):
    if not isinstance(value, bool):
        raise ScenarioError(f"{where} must be true or false")
    return value


def _seconds(value, where):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or value < 0:
        raise ScenarioError(f"{where} must be a number of seconds, 0 or more")
    return float(value)


def _int(value, where):
    if isinstance(value, bool) or not isinstance(value, int):
        raise ScenarioError(f"{where} must be an integer")
    return value


def _positive(value, where):
    if _int(value, where) < 1:
        raise ScenarioError(f"{where} must be 1 or more")
    return value


def _port(value, where):
    if not 1 <= _int(value, where) <= 65535:
        raise ScenarioError(f"{where} must be a port number from 1 to 65535")
    return value


def _texts(value, where):
    if not isinstance(value, list):
        raise ScenarioError(f"{where} must be a list of texts")
    return [_text(item, f"{where}[{i}]") for i, item in enumerate(value)]


def _ports(value, where):
    if not isinstance(value, dict):
        raise ScenarioError(f"{where} must be an object of phone port -> local port")
    out = {}
    for key, local in value.items():
        if not key.isdigit() or not 1 <= int(key) <= 65535:
            raise ScenarioError(f"{where}: {key!r} is not a port number")
        out[int(key)] = _port(local, f"{where}.{key}")
    return out


def _choice(options):
    def check(value, where):
        if value not in options:
            raise ScenarioError(f"{where} must be one of {', '.join(options)} (got {value!r})")
        return value
    return check


def _opaque(value, where):
    if not isinstance(value, dict):
        raise ScenarioError(f"{where} must be an object")
    return value


def _section(fields):
    """A checker for an object whose members are given as name -> (checker, default)."""
    def check(value, where):
        if not isinstance(value, dict):
            raise ScenarioError(f"{where} must be an object")
        unknown = sorted(set(value) - set(fields))
        if unknown:
            raise ScenarioError(f"{where}: unknown member {unknown[0]!r} "
                                f"(known: {', '.join(fields)})")
        out = {}
        for name, (checker, default) in fields.items():
            if name in value:
                out[name] = checker(value[name], f"{where}.{name}")
            elif default is _REQUIRED:
                raise ScenarioError(f"{where}.{name} is required")
            else:
                out[name] = default() if callable(default) else default
        return out
    return check


def _list_of(checker):
    def check(value, where):
        if not isinstance(value, list):
            raise ScenarioError(f"{where} must be a list")
        return [checker(item, f"{where}[{i}]") for i, item in enumerate(value)]
    return check


def _map_of(checker):
    def check(value, where):
        if not isinstance(value, dict):
            raise ScenarioError(f"{where} must be an object")
        return {key: checker(item, f"{where}.{key}") for key, item in value.items()}
    return check



_SCREEN = _section({"width": (_positive, 390), "height": (_positive, 844)})

_WDA = _section({
    "behaviour": (_choice(BEHAVIOURS), "ready"),
    "delay": (_seconds, 3.0),
    "exit_code": (_int, 65),
    "lines": (_texts, None),
    "after_ready": (_texts, list),
    "http_port": (_port, 8100),
    "mjpeg_port": (_port, 9100),
    "screen": (_SCREEN, lambda: {"width": 390, "height": 844}),
    "mjpeg_fps": (_positive, 10),
})

_DEVICE = _section({
    "udid": (_text, _REQUIRED),
    "name": (_text, "iPhone"),
    "ios_version": (_text, "17.5.1"),
    "product_type": (_text, "iPhone14,5"),
    "trusted": (_bool, True),
    "network": (_bool, False),
    "apps": (_texts, list),
    "phone_ports": (_ports, None),
    "wda": (_WDA, None),
})

_XCODE = _section({
    "installed": (_bool, True),
    "version": (_text, "15.4"),
    "build_version": (_text, "15F31d"),
    "developer_dir": (_text, "/Applications/Xcode.app/Contents/Developer"),
    "build": (_choice(BUILD_OUTCOMES), "ok"),
})

_BREW = _section({
    "version": (_text, "4.3.5"),
    "prefix": (_text, "/opt/homebrew"),
    "formulae": (_texts, lambda: ["libimobiledevice", "tesseract", "python@3.12"]),
    "install": (_choice(("ok", "fail")), "ok"),
})

_TESSERACT = _section({"version": (_text, "5.3.4")})

_COMMAND = _section({
    "delay": (_seconds, 0.0),
    "exit_code": (_int, None),
    "stdout": (_text, ""),
    "stderr": (_text, ""),
})

_SCENARIO = _section({
    "devices": (_list_of(_DEVICE), list),
    "phone_ports": (_ports, lambda: {8100: 18100, 9100: 19100}),
    "wda": (_WDA, lambda: _WDA({}, "wda")),
    "xcode": (_XCODE, lambda: _XCODE({}, "xcode")),
    "brew": (_BREW, lambda: _BREW({}, "brew")),
    "tesseract": (_TESSERACT, lambda: _TESSERACT({}, "tesseract")),
    "commands": (_map_of(_COMMAND), dict),
    "signing": (_opaque, dict),
    "tools": (_opaque, dict),
})


def scenario_path():
    """The scenario file in use: TAVRO_SIM, or the demo default."""
    return os.environ.get("TAVRO_SIM") or DEFAULT_PATH


def load(path=None):
    """Read and check a scenario file; returns it with every default filled in."""
    path = path or scenario_path()
    try:
        with open(path, encoding="utf-8") as handle:
            data = json.load(handle)
    except OSError as err:
        raise ScenarioError(f"scenario {path}: {err.strerror}") from None
    except ValueError as err:
        raise ScenarioError(f"scenario {path}: not valid JSON ({err})") from None
    try:
        scn = _SCENARIO(data, "scenario")
    except ScenarioError as err:
        raise ScenarioError(f"scenario {path}: {err}") from None
    seen = set()
    for device in scn["devices"]:
        if device["udid"] in seen:
            raise ScenarioError(f"scenario {path}: udid {device['udid']} is listed twice")
        seen.add(device["udid"])
    scn["path"] = path
    return scn


def find_device(scn, udid=None, network=False):
    """The phone with this udid, or without a udid the first phone on that connection kind."""
    for device in scn["devices"]:
        if udid is not None:
            if device["udid"] == udid:
                return device
        elif device["network"] == network:
            return device
    return None


def phone_port(scn, device, port):
    """The 127.0.0.1 port where the simulated phone serves its port `port`, or None."""
    ports = device["phone_ports"] if device["phone_ports"] is not None else scn["phone_ports"]
    return ports.get(port)


def wda_of(scn, device):
    """How a WebDriverAgent launch on `device` behaves: its own `wda`, else the scenario's."""
    if device is not None and device["wda"] is not None:
        return device["wda"]
    return scn["wda"]


def command_overrides(scn, name):
    """The scenario's overrides for one stand-in (all defaults when it names none)."""
    return scn["commands"].get(name) or _COMMAND({}, name)
