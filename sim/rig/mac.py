"""The Mac the sw_vers, sysctl and uname stand-ins answer for, described by the environment
variable TAVRO_SIM_MAC, a JSON object (every member optional):

  version    what `sw_vers -productVersion` prints, default "14.5"; null: sw_vers cannot read
             the system's version and fails
  machine    what `uname -m` prints, default "arm64" ("x86_64" on Intel, and under Rosetta)
  arm64      what `sysctl -n hw.optional.arm64` prints: "1" on Apple silicon, also to a process
             that Rosetta translates; null: the name is unknown, as on Intel Macs. Default "1"
             when machine is "arm64" or "aarch64", else null

So {"machine": "x86_64"} is an Intel Mac, {"machine": "x86_64", "arm64": "1"} Apple silicon under
Rosetta, {"version": null} a Mac whose version cannot be read.

Without TAVRO_SIM_MAC the three stand-ins are the host's own commands: each hands its arguments
to the next command of its name on PATH (on Linux there is no sw_vers: "command not found", as
a shell says, status 127). Other questions than the ones above always go to the host's command,
so a PATH with sim/bin first (the demo, the tests) changes nothing else.
"""

import json
import os
import sys

HERE = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bin"))


class MacError(Exception):
    """TAVRO_SIM_MAC is not a JSON object of the members above."""


def described():
    """The simulated Mac, or None when TAVRO_SIM_MAC is unset or empty."""
    text = os.environ.get("TAVRO_SIM_MAC")
    if not text:
        return None
    try:
        data = json.loads(text)
    except ValueError as err:
        raise MacError(f"TAVRO_SIM_MAC is not JSON ({err})") from None
    if not isinstance(data, dict):
        raise MacError("TAVRO_SIM_MAC must be a JSON object")
    unknown = sorted(set(data) - {"version", "machine", "arm64"})
    if unknown:
        raise MacError(f"TAVRO_SIM_MAC: unknown member {unknown[0]!r} "
                       "(known: version, machine, arm64)")
    mac = {"version": data.get("version", "14.5"), "machine": data.get("machine", "arm64")}
    mac["arm64"] = data.get("arm64", "1" if mac["machine"] in ("arm64", "aarch64") else None)
    for key in ("version", "arm64"):
        if mac[key] is not None and not isinstance(mac[key], str):
            raise MacError(f"TAVRO_SIM_MAC.{key} must be a text or null")
    if not isinstance(mac["machine"], str):
        raise MacError("TAVRO_SIM_MAC.machine must be a text")
    return mac


def host_command(name, args):
    """Runs the host's own `name` in place of this process (never returns)."""
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        candidate = os.path.join(folder or ".", name)
        if os.path.realpath(folder or ".") == HERE:
            continue
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            os.execv(candidate, [name, *args])
    sys.stderr.write(f"{name}: command not found\n")
    sys.exit(127)


def answer(name, body):
    """body(mac, args) answers for the simulated Mac, returning its status, or None to leave the
    question to the host's command; without TAVRO_SIM_MAC the host's command answers."""
    args = sys.argv[1:]
    try:
        mac = described()
    except MacError as err:
        sys.stderr.write(f"{name}: {err}\n")
        sys.exit(2)
    status = body(mac, args) if mac is not None else None
    if status is None:
        host_command(name, args)
    sys.stdout.flush()
    sys.exit(status)
