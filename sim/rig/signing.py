"""The Mac's code-signing side of the simulated rig: the keychain's signing identities, and
provisioning profiles as files that `security cms -D` can decode.

The scenario's "signing" member (an object, default empty):

  identities       list of valid code-signing identities, in keychain order; each either a
                   text (the name; the fingerprint is made from it) or an object
                   {"name": text, "fingerprint": 40 upper-case hexadecimal digits,
                    "apple_issued": false for a certificate Apple did not issue (one made in
                    Keychain Access under a Developer ID name, say): codesign signs with it, but
                    the notary service and Gatekeeper refuse it; default true}
  notary_profiles  names of the notarytool keychain profiles stored on this Mac (made with
                   `xcrun notarytool store-credentials`), default none

A real provisioning profile is a CMS SignedData message (DER) whose content is the profile's
property list. `wrap_cms` builds such a message around any payload (without a signature: the
stand-in never checks one) and `unwrap_cms` takes it apart again, so a truncated or foreign file
fails to decode just as it does with the real `security cms -D`.

Profiles for tests and the demo are described as JSON and written by `write_profiles` (or the
command line below); dates are given in days from now, so valid and expired profiles stay so
whenever the test runs:

  python3 sim/rig/signing.py DEST SPEC.json

SPEC is a list of profile objects, every member optional:
  file             file name in DEST, default "{uuid}.mobileprovision"
  format           "xml" (default) or "binary": how the property list inside is written
  name             Name, default "iOS Team Provisioning Profile: *"
  team_name        TeamName, default "Wendax Dev"
  team_id          TeamIdentifier's one entry, default "A1B2C3D4E5"
  app_id           the entitlement application-identifier, default team_id + ".*"
  expires_days     ExpirationDate in days from now (fractions allowed), default 6.5
  created_days     CreationDate in days from now, default expires_days - 7
  no_dates         true: leave both dates out
  payload          text: the decoded content instead of a property list (unparseable profile)
  raw              text: the whole file instead of a CMS message (undecodable profile)
"""

import datetime
import hashlib
import json
import os
import plistlib
import sys
import uuid

ID_DATA = bytes.fromhex("06092a864886f70d010701")         # 1.2.840.113549.1.7.1
ID_SIGNED_DATA = bytes.fromhex("06092a864886f70d010702")  # 1.2.840.113549.1.7.2
ID_SHA256 = bytes.fromhex("0609608648016503040201")       # 2.16.840.1.101.3.4.2.1


class SigningError(Exception):
    """The scenario's signing member, or a profile description, is malformed."""


# --- the scenario ------------------------------------------------------------------------------

def _section(scn):
    section = scn.get("signing") or {}
    unknown = sorted(set(section) - {"identities", "notary_profiles"})
    if unknown:
        raise SigningError(f"signing: unknown member {unknown[0]!r} "
                           "(known: identities, notary_profiles)")
    return section


def identity_records(scn):
    """The scenario's signing identities as {"fingerprint", "name", "apple_issued"}."""
    out = []
    for i, item in enumerate(_section(scn).get("identities", [])):
        if isinstance(item, str):
            item = {"name": item}
        if not isinstance(item, dict) or not isinstance(item.get("name"), str):
            raise SigningError(f"signing.identities[{i}] must be a name or {{\"name\": ...}}")
        fingerprint = item.get(
            "fingerprint", hashlib.sha1(item["name"].encode("utf-8")).hexdigest().upper())
        out.append({"fingerprint": fingerprint, "name": item["name"],
                    "apple_issued": item.get("apple_issued", True) is not False})
    return out


def identities(scn):
    """[(fingerprint, name)] of the scenario's valid signing identities."""
    return [(record["fingerprint"], record["name"]) for record in identity_records(scn)]


def notary_profiles(scn):
    profiles = _section(scn).get("notary_profiles", [])
    if not isinstance(profiles, list) or not all(isinstance(p, str) for p in profiles):
        raise SigningError("signing.notary_profiles must be a list of names")
    return profiles


def find_identity_listing(pairs):
    """What `security find-identity -v -p codesigning` prints for these identities."""
    lines = [f'  {n}) {fingerprint} "{name}"' for n, (fingerprint, name) in enumerate(pairs, 1)]
    lines.append(f"     {len(pairs)} valid identities found")
    return "\n".join(lines) + "\n"


# --- CMS, just enough DER ----------------------------------------------------------------------

def _der(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        digits = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(digits)]) + digits
    return bytes([tag]) + length + content


def wrap_cms(payload):
    """A CMS ContentInfo holding SignedData whose encapsulated content is `payload`."""
    encapsulated = _der(0x30, ID_DATA + _der(0xA0, _der(0x04, payload)))
    signed = _der(0x30, _der(0x02, b"\x01")
                  + _der(0x31, _der(0x30, ID_SHA256 + b"\x05\x00"))
                  + encapsulated
                  + _der(0x31, b""))
    return _der(0x30, ID_SIGNED_DATA + _der(0xA0, signed))


def _read(data, pos, tag):
    """(start, end) of the content of the DER element at `pos`, which must have `tag`."""
    if pos + 2 > len(data) or data[pos] != tag:
        raise ValueError("unexpected element")
    first = data[pos + 1]
    pos += 2
    if first < 0x80:
        length = first
    else:
        count = first & 0x7F
        if count == 0 or count > 4 or pos + count > len(data):
            raise ValueError("bad length")
        length = int.from_bytes(data[pos:pos + count], "big")
        pos += count
    if pos + length > len(data):
        raise ValueError("truncated")
    return pos, pos + length


def unwrap_cms(data):
    """The encapsulated content of a message made by `wrap_cms`; ValueError otherwise."""
    start, end = _read(data, 0, 0x30)
    if data[start:start + len(ID_SIGNED_DATA)] != ID_SIGNED_DATA:
        raise ValueError("not signed data")
    start, _ = _read(data, start + len(ID_SIGNED_DATA), 0xA0)
    start, end = _read(data, start, 0x30)
    _, after = _read(data, start, 0x02)          # version
    _, after = _read(data, after, 0x31)          # digest algorithms
    start, _ = _read(data, after, 0x30)          # encapsulated content info
    if data[start:start + len(ID_DATA)] != ID_DATA:
        raise ValueError("content is not data")
    start, _ = _read(data, start + len(ID_DATA), 0xA0)
    start, end = _read(data, start, 0x04)
    return data[start:end]


# --- profiles ----------------------------------------------------------------------------------

PROFILE_FIELDS = {"file", "format", "name", "team_name", "team_id", "app_id", "expires_days",
                  "created_days", "no_dates", "payload", "raw"}


def _days(spec, key, default):
    value = spec.get(key, default)
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise SigningError(f"profile {key} must be a number of days")
    return value


def profile_plist(spec, now):
    """The property list of a provisioning profile described by `spec` (see the docstring)."""
    unknown = sorted(set(spec) - PROFILE_FIELDS)
    if unknown:
        raise SigningError(f"profile: unknown member {unknown[0]!r}")
    team_id = spec.get("team_id", "A1B2C3D4E5")
    app_id = spec.get("app_id", team_id + ".*")
    profile = {
        "AppIDName": "XC Wildcard" if app_id.endswith(".*") else app_id.split(".", 1)[-1],
        "ApplicationIdentifierPrefix": [team_id],
        "Entitlements": {
            "application-identifier": app_id,
            "com.apple.developer.team-identifier": team_id,
            "get-task-allow": True,
            "keychain-access-groups": [team_id + ".*"],
        },
        "IsXcodeManaged": True,
        "Name": spec.get("name", "iOS Team Provisioning Profile: *"),
        "Platform": ["iOS"],
        "ProvisionedDevices": ["00008110-001A2B3C4D5E801E"],
        "TeamIdentifier": [team_id],
        "TeamName": spec.get("team_name", "Wendax Dev"),
        "TimeToLive": 7,
        "UUID": str(uuid.uuid5(uuid.NAMESPACE_URL, json.dumps(spec, sort_keys=True))).upper(),
        "Version": 1,
    }
    if not spec.get("no_dates"):
        expires = _days(spec, "expires_days", 6.5)
        created = _days(spec, "created_days", expires - 7)
        # plistlib writes naive datetimes as UTC
        profile["ExpirationDate"] = now + datetime.timedelta(days=expires)
        profile["CreationDate"] = now + datetime.timedelta(days=created)
    return profile


def profile_file(spec, now):
    """(file name, bytes) of one described profile."""
    if "raw" in spec:
        content = spec["raw"].encode("utf-8")
    else:
        if "payload" in spec:
            payload = spec["payload"].encode("utf-8")
        else:
            fmt = {"xml": plistlib.FMT_XML, "binary": plistlib.FMT_BINARY}.get(
                spec.get("format", "xml"))
            if fmt is None:
                raise SigningError("profile format must be xml or binary")
            payload = plistlib.dumps(profile_plist(spec, now), fmt=fmt)
        content = wrap_cms(payload)
    name = spec.get("file") or (
        str(uuid.uuid5(uuid.NAMESPACE_URL, json.dumps(spec, sort_keys=True))) + ".mobileprovision")
    return name, content


def write_profiles(dest, specs, now=None):
    """Writes every described profile into `dest` (created when missing); returns the paths."""
    now = now or datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    os.makedirs(dest, exist_ok=True)
    paths = []
    for spec in specs:
        name, content = profile_file(spec, now)
        path = os.path.join(dest, name)
        with open(path, "wb") as handle:
            handle.write(content)
        paths.append(path)
    return paths


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: signing.py DEST SPEC.json\n")
        return 2
    with open(argv[1], encoding="utf-8") as handle:
        specs = json.load(handle)
    for path in write_profiles(argv[0], specs):
        print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
