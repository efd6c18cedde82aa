"""Code signatures, notarization and Gatekeeper for the codesign, spctl and xcrun (notarytool,
stapler) stand-ins, kept as the real tools keep them where that can be seen, and in a folder of
the stand-ins' own where only Apple would know.

A signed application bundle carries its seal in Contents/_CodeSignature/CodeResources, as a real
one does; here it is a property list of the signing identity, the hardened runtime and timestamp
flags, and the SHA-256 of every file and link in the bundle (a link by its target). The seal
leaves out Contents/_CodeSignature itself and Contents/CodeResources, where a notarization ticket
is stapled. Changing, adding or removing anything sealed breaks the signature. The bundle's
"cdhash" is the SHA-256 of its seal's bytes (its first 40 hexadecimal digits).

A single file (a library in Contents/Frameworks, a helper) carries its signature inside itself on
a Mac; here the signature is recorded against the SHA-256 of the file's bytes, in the state
folder, so that any change to the file leaves it unsigned, as it would be.

The state folder also holds what Apple's notary service keeps: each submission's log, and the
ticket issued for an accepted app's cdhash, which stapler fetches and Gatekeeper checks. It is
the folder named by TAVRO_SIM_APPLE, else "tavro-sim-apple-UID" in the temporary folder; tests
give each test one of its own.

The signing identities, whether Apple issued them, and the notarytool keychain profiles come from
the scenario's "signing" member (sim/rig/signing.py).
"""

import hashlib
import json
import os
import plistlib
import stat
import tempfile
import time
import uuid
import zipfile

from . import signing

SEAL = "Contents/_CodeSignature/CodeResources"
TICKET = "Contents/CodeResources"
DEVELOPER_ID = "Developer ID Application:"
MACHO_MAGIC = (b"\xfe\xed\xfa\xce", b"\xfe\xed\xfa\xcf", b"\xce\xfa\xed\xfe", b"\xcf\xfa\xed\xfe",
               b"\xca\xfe\xba\xbe", b"\xca\xfe\xba\xbf")
DOC_URL = ("https://developer.apple.com/documentation/security/"
           "resolving-common-notarization-issues")


class AppleError(Exception):
    """What a tool reports on standard error before it fails; `status` is its exit status."""

    def __init__(self, text, status=1):
        super().__init__(text)
        self.status = status


def state(*parts):
    root = os.environ.get("TAVRO_SIM_APPLE") or os.path.join(
        tempfile.gettempdir(), f"tavro-sim-apple-{os.getuid()}")
    path = os.path.join(root, *parts)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    return path


def _write_json(path, data):
    temporary = f"{path}.{os.getpid()}.tmp"
    with open(temporary, "w", encoding="utf-8") as handle:
        json.dump(data, handle, indent=2)
    os.replace(temporary, path)


def _read_json(path):
    try:
        with open(path, encoding="utf-8") as handle:
            return json.load(handle)
    except (OSError, ValueError):
        return None


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def is_macho(data):
    return data[:4] in MACHO_MAGIC


def is_bundle(path):
    return path.rstrip("/").endswith(".app") and os.path.isdir(path)


# --- identities ----------------------------------------------------------------------------------

def find_identity(scn, wanted):
    """The keychain's identity that `wanted` names (its fingerprint, or a part of its name, as
    codesign takes it); raises AppleError as codesign reports a missing or ambiguous one."""
    records = signing.identity_records(scn)
    exact = [r for r in records if r["fingerprint"].lower() == wanted.lower()]
    found = exact or [r for r in records if wanted in r["name"]]
    if not found:
        raise AppleError(f"{wanted}: no identity found")
    if len(found) > 1:
        names = " and ".join(f'"{r["name"]}"' for r in found[:2])
        raise AppleError(f"{wanted}: ambiguous (matches {names} in "
                         "/Users/rig/Library/Keychains/login.keychain-db)")
    return found[0]


def signature_problems(record, scn):
    """What the notary service says of a signature (a seal or a file's record), in its words."""
    if record is None:
        return ["The binary is not signed."]
    issued = {r["name"]: r["apple_issued"] for r in signing.identity_records(scn)}
    name = record["identity"]
    problems = []
    if not name.startswith(DEVELOPER_ID) or not issued.get(name, False):
        problems.append("The binary is not signed with a valid Developer ID certificate.")
    if not record["runtime"]:
        problems.append("The executable does not have the hardened runtime enabled.")
    if not record["timestamp"]:
        problems.append("The signature does not include a secure timestamp.")
    return problems


# --- files: signatures recorded against their bytes ----------------------------------------------

def file_signature(data):
    return _read_json(state("signatures", sha256(data) + ".json"))


def sign_file(data, identity, runtime, timestamp):
    _write_json(state("signatures", sha256(data) + ".json"),
                {"identity": identity, "runtime": runtime, "timestamp": timestamp})


# --- bundles: the seal ----------------------------------------------------------------------------

def bundle_contents(bundle):
    """{path inside the bundle: bytes} of every file, and of every link as "link:" + its target;
    the seal and a stapled ticket left out."""
    found = {}
    for folder, dirs, files in os.walk(bundle):
        dirs.sort()
        for name in sorted(files) + [d for d in dirs if os.path.islink(os.path.join(folder, d))]:
            path = os.path.join(folder, name)
            inside = os.path.relpath(path, bundle)
            if inside.startswith("Contents/_CodeSignature/") or inside == TICKET:
                continue
            if os.path.islink(path):
                found[inside] = b"link:" + os.readlink(path).encode()
            else:
                with open(path, "rb") as handle:
                    found[inside] = handle.read()
    return found


def zipped_bundles(archive):
    """{bundle folder name in the zip: {path inside the bundle: bytes}} for a zip holding app
    bundles at its top, links read as bundle_contents() reads them; the seal and ticket kept."""
    bundles = {}
    with zipfile.ZipFile(archive) as z:
        for info in z.infolist():
            top, _, inside = info.filename.partition("/")
            if not top.endswith(".app") or not inside or info.filename.endswith("/"):
                continue
            data = z.read(info)
            if stat.S_ISLNK(info.external_attr >> 16):
                data = b"link:" + data
            bundles.setdefault(top, {})[inside] = data
    return bundles


def executable_of(contents):
    """The main executable's path inside the bundle, from its Info.plist, or None."""
    try:
        info = plistlib.loads(contents.get("Contents/Info.plist", b""))
        return "Contents/MacOS/" + info["CFBundleExecutable"]
    except (plistlib.InvalidFileException, KeyError, TypeError, ValueError):
        return None


def nested_code(contents):
    """The Mach-O files of a bundle other than its main executable: code signed on its own."""
    main = executable_of(contents)
    return [path for path, data in sorted(contents.items())
            if path != main and not data.startswith(b"link:") and is_macho(data)]


def seal_of(contents, identity, runtime, timestamp):
    seal = {"identity": identity, "runtime": runtime, "timestamp": timestamp,
            "signed": time.time(),
            "files": {path: sha256(data) for path, data in contents.items()}}
    return plistlib.dumps(seal, fmt=plistlib.FMT_XML)


def read_seal(data):
    try:
        seal = plistlib.loads(data)
    except (plistlib.InvalidFileException, ValueError):
        return None
    return seal if isinstance(seal, dict) and "files" in seal else None


def cdhash(seal_bytes):
    return sha256(seal_bytes)[:40]


def seal_changes(seal, contents):
    """["file modified: X", "file added: Y", "file missing: Z"] against the sealed state."""
    sealed = seal["files"]
    changes = [f"file modified: {p}" for p in sorted(sealed)
               if p in contents and sha256(contents[p]) != sealed[p]]
    changes += [f"file added: {p}" for p in sorted(contents) if p not in sealed]
    changes += [f"file missing: {p}" for p in sorted(sealed) if p not in contents]
    return changes


# --- notarization ----------------------------------------------------------------------------------

def ticket_for(hash_):
    path = state("tickets", hash_)
    try:
        with open(path, "rb") as handle:
            return handle.read()
    except OSError:
        return None


def issue_ticket(hash_, job):
    ticket = f"stand-in notarization ticket {job} for cdhash {hash_}\n".encode()
    with open(state("tickets", hash_), "wb") as handle:
        handle.write(ticket)


def bundle_issues(name, contents, scn):
    """The notary service's issues with one zipped bundle, as {"path", "message"}."""
    where = name
    main = executable_of(contents)
    seal_bytes = contents.get(SEAL)
    seal = read_seal(seal_bytes) if seal_bytes else None
    unsealed = {p: d for p, d in contents.items() if p != SEAL and p != TICKET}
    issues = []
    if seal is None:
        issues.append((main or where, "The binary is not signed."))
    elif seal_changes(seal, unsealed):
        issues.append((main or where, "The signature of the binary is invalid."))
    else:
        issues += [(main or where, text) for text in signature_problems(seal, scn)]
    for path in nested_code(unsealed):
        issues += [(path, text) for text in signature_problems(file_signature(contents[path]),
                                                               scn)]
    return [{"path": f"{name}/{path}" if path != where else name, "message": text}
            for path, text in issues]


def notarize(archive, scn):
    """Checks a submitted zip as the notary service does; returns its log (a dict)."""
    job = str(uuid.uuid4())
    with open(archive, "rb") as handle:
        digest = sha256(handle.read())
    zip_name = os.path.basename(archive)
    issues, tickets = [], []
    try:
        bundles = zipped_bundles(archive)
    except zipfile.BadZipFile:
        bundles = None
        issues.append({"path": zip_name, "message": "The archive is invalid or unsupported."})
    if bundles == {}:
        issues.append({"path": zip_name, "message": "The archive contains no code to notarize."})
    for name, contents in sorted((bundles or {}).items()):
        found = bundle_issues(name, contents, scn)
        for issue in found:
            issue["path"] = f"{zip_name}/{issue['path']}"
        issues += found
        if not found:
            tickets.append({"path": f"{zip_name}/{name}", "digestAlgorithm": "SHA-256",
                            "cdhash": cdhash(contents[SEAL])})
    accepted = not issues
    if accepted:
        for ticket in tickets:
            issue_ticket(ticket["cdhash"], job)
    log = {
        "logFormatVersion": 1,
        "jobId": job,
        "status": "Accepted" if accepted else "Invalid",
        "statusSummary": "Ready for distribution" if accepted
        else "Archive contains critical validation errors",
        "statusCode": 0 if accepted else 4000,
        "archiveFilename": zip_name,
        "uploadDate": time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime()),
        "sha256": digest,
        "ticketContents": tickets if accepted else None,
        "issues": None if accepted else [
            {"severity": "error", "code": None, "path": issue["path"],
             "message": issue["message"], "docUrl": DOC_URL, "architecture": "arm64"}
            for issue in issues],
    }
    _write_json(state("notary", job + ".json"), log)
    return log


def notary_log(job):
    return _read_json(state("notary", job + ".json"))
