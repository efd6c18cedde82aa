"""Signed releases from scripts/package-mac: the manifest's Ed25519 signature checked with
openssl against the archive's bytes, the key's public half handed to the Mac build, and the
refusals that keep an unsigned or wrongly signed release from being made by accident."""
import base64
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from test_package_mac import make_bundle, package

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "package-mac")
ON_MAC = os.uname().sysname == "Darwin"
# What every Ed25519 public key in DER starts with; its raw 32 bytes follow.
ED25519_SPKI_PREFIX = bytes.fromhex("302a300506032b6570032100")


def find_openssl():
    """An openssl that makes and checks Ed25519 signatures, as the script looks for one."""
    candidates = []
    if ON_MAC:  # /usr/bin/openssl is LibreSSL there
        candidates += ["/opt/homebrew/opt/openssl@3/bin/openssl",
                       "/usr/local/opt/openssl@3/bin/openssl"]
    candidates.append(shutil.which("openssl"))
    with tempfile.TemporaryDirectory() as scratch:
        key, data = os.path.join(scratch, "k.pem"), os.path.join(scratch, "d")
        with open(data, "wb") as f:
            f.write(b"probe")
        for candidate in filter(None, candidates):
            if not os.access(candidate, os.X_OK):
                continue
            made = subprocess.run([candidate, "genpkey", "-algorithm", "ed25519", "-out", key],
                                  capture_output=True)
            signed = made.returncode == 0 and subprocess.run(
                [candidate, "pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", data],
                capture_output=True).returncode == 0
            if signed:
                return candidate
    return None


OPENSSL = find_openssl()


def openssl(*args, check=True):
    run = subprocess.run([OPENSSL, *args], capture_output=True, timeout=60)
    if check and run.returncode != 0:
        raise AssertionError("openssl %s failed: %s" % (" ".join(args), run.stderr.decode()))
    return run


def raw_public_key(key):
    der = openssl("pkey", "-in", key, "-pubout", "-outform", "DER").stdout
    assert der.startswith(ED25519_SPKI_PREFIX) and len(der) == 44, der.hex()
    return der[12:]


def manifest_of(out):
    with open(os.path.join(out, "latest.json"), encoding="utf-8") as f:
        text = f.read()
    return json.loads(text), text


class Workspace(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.out = os.path.join(self.dir.name, "out")
        self.app = make_bundle(os.path.join(self.dir.name, "build"))

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def assertRefused(self, run, *messages):
        self.assertNotEqual(run.returncode, 0, run.stdout)
        for message in messages:
            self.assertIn(message, run.stderr)
        # Refused before any work: not even the output folder was made.
        self.assertFalse(os.path.exists(self.out), os.listdir(self.dir.name))


class SigningChoice(Workspace):
    """What needs no openssl: choosing between a key and --unsigned."""

    def test_a_release_needs_a_key_or_unsigned_and_not_both(self):
        key = self.path("release.pem")
        with open(key, "w") as f:
            f.write("never read: the options are refused first\n")
        cases = [
            ("neither", [], ["--signing-key FILE", "--unsigned"]),
            ("both", ["--signing-key", key, "--unsigned"], ["--signing-key and --unsigned"]),
        ]
        for what, args, messages in cases:
            for build in ([], ["--from-bundle", self.app]):
                with self.subTest(what, from_bundle=bool(build)):
                    self.assertRefused(package(*build, "--out", self.out, *args), *messages)

    def test_unsigned_writes_no_signature_and_says_so(self):
        run = package("--from-bundle", self.app, "--out", self.out, "--unsigned")
        self.assertEqual(run.returncode, 0, run.stderr)
        manifest, _ = manifest_of(self.out)
        self.assertEqual(list(manifest), ["version", "notes", "url", "sha256"])
        self.assertIn("--unsigned: latest.json has no signature", run.stderr)

    def test_usage_shows_both_options_whole(self):
        run = subprocess.run([SCRIPT, "--help"], capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 2)
        self.assertIn("(--signing-key FILE | --unsigned)", run.stderr)
        self.assertIn("openssl genpkey -algorithm ed25519", run.stderr)
        # The usage is a line range of the script's header: it must end on a whole sentence.
        self.assertTrue(run.stderr.rstrip().endswith("."), run.stderr[-200:])


@unittest.skipUnless(OPENSSL, "no openssl that signs with Ed25519 keys (OpenSSL 3)")
class SignedRelease(Workspace):
    def setUp(self):
        super().setUp()
        self.key = self.path("release.pem")
        openssl("genpkey", "-algorithm", "ed25519", "-out", self.key)
        self.public = self.path("release.pub.pem")
        openssl("pkey", "-in", self.key, "-pubout", "-out", self.public)

    def verifies(self, archive, signature, public=None):
        sigfile = self.path("signature.bin")
        with open(sigfile, "wb") as f:
            f.write(signature)
        run = openssl("pkeyutl", "-verify", "-pubin", "-inkey", public or self.public, "-rawin",
                      "-in", archive, "-sigfile", sigfile, check=False)
        return run.returncode == 0

    def test_the_manifest_signs_the_archive_bytes(self):
        run = package("--from-bundle", self.app, "--out", self.out, "--signing-key", self.key)
        self.assertEqual(run.returncode, 0, run.stderr)
        manifest, text = manifest_of(self.out)
        self.assertEqual(list(manifest), ["version", "notes", "url", "sha256", "signature"])
        encoded = manifest["signature"]
        # Standard Base64 with its padding, on one line: 64 bytes are 88 characters.
        self.assertRegex(encoded, r"^[A-Za-z0-9+/]{86}==$")
        self.assertIn('"signature": "%s"' % encoded, text)
        signature = base64.b64decode(encoded, validate=True)
        self.assertEqual(len(signature), 64)

        archive = os.path.join(self.out, manifest["url"])
        self.assertTrue(self.verifies(archive, signature))

        with open(archive, "rb") as f:
            data = bytearray(f.read())
        flipped = self.path("flipped.zip")
        data[len(data) // 2] ^= 0x01
        with open(flipped, "wb") as f:
            f.write(data)
        self.assertFalse(self.verifies(flipped, signature))

        other = self.path("other.pem")
        openssl("genpkey", "-algorithm", "ed25519", "-out", other)
        other_public = self.path("other.pub.pem")
        openssl("pkey", "-in", other, "-pubout", "-out", other_public)
        self.assertFalse(self.verifies(archive, signature, other_public))

    def test_keys_that_cannot_sign_a_release_are_refused(self):
        rsa, ec, encrypted = self.path("rsa.pem"), self.path("ec.pem"), self.path("locked.pem")
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", rsa)
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", ec)
        openssl("genpkey", "-algorithm", "ed25519", "-aes-256-cbc", "-pass", "pass:secret",
                "-out", encrypted)
        garbage = self.path("garbage.pem")
        with open(garbage, "w") as f:
            f.write("-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n")
        make_one = "openssl genpkey -algorithm ed25519"
        cases = [
            ("RSA key", rsa, ["is not an Ed25519 private key", make_one]),
            ("EC key", ec, ["is not an Ed25519 private key", make_one]),
            ("public half only", self.public, ["is not a private key", make_one]),
            ("not a key", garbage, ["is not a private key", make_one]),
            ("encrypted", encrypted, ["is encrypted", make_one]),
            ("no such file", self.path("gone.pem"), ["no key file at"]),
        ]
        for what, key, messages in cases:
            with self.subTest(what):
                run = package("--from-bundle", self.app, "--out", self.out, "--signing-key", key)
                self.assertRefused(run, key, *messages)

    @unittest.skipIf(ON_MAC, "on a Mac the script prefers Homebrew's openssl to the one on PATH")
    def test_an_openssl_that_cannot_sign_ed25519_is_refused(self):
        # As LibreSSL without -rawin: reads the key, fails to sign with it.
        bin_dir = self.path("bin")
        os.mkdir(bin_dir)
        fake = os.path.join(bin_dir, "openssl")
        with open(fake, "w") as f:
            f.write('#!/bin/sh\nif [ "$1" = pkeyutl ]; then\n'
                    '  echo "pkeyutl: unknown option -rawin" >&2; exit 1\nfi\n'
                    'exec "%s" "$@"\n' % OPENSSL)
        os.chmod(fake, 0o755)
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])
        run = subprocess.run([SCRIPT, "--from-bundle", self.app, "--out", self.out,
                              "--signing-key", self.key],
                             capture_output=True, text=True, timeout=120, env=env)
        self.assertRefused(run, "cannot sign with an Ed25519 key", "unknown option -rawin",
                           "OpenSSL 3")


@unittest.skipUnless(OPENSSL, "no openssl that signs with Ed25519 keys (OpenSSL 3)")
class BuiltInPublicKey(Workspace):
    """The Mac build's configure line, seen through a cmake stand-in that records its arguments
    and stops the script there (and a uname that says Darwin, off a Mac): nothing is built."""

    def setUp(self):
        super().setUp()
        bin_dir = self.path("bin")
        os.mkdir(bin_dir)
        self.log = self.path("cmake.log")
        scripts = {"cmake": '#!/bin/sh\nprintf "%%s\\n" "$@" > "%s"\nexit 3\n' % self.log}
        if not ON_MAC:
            scripts["uname"] = "#!/bin/sh\necho Darwin\n"
        for name, text in scripts.items():
            with open(os.path.join(bin_dir, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(bin_dir, name), 0o755)
        self.env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])

    def configure(self, *args):
        run = subprocess.run([SCRIPT, "--out", self.out, *args], capture_output=True, text=True,
                             timeout=120, env=self.env)
        self.assertNotEqual(run.returncode, 0)  # the stand-in cmake stops it
        if not os.path.exists(self.log):
            return None, run
        with open(self.log) as f:
            arguments = f.read().splitlines()
        keys = [a for a in arguments if a.startswith("-DTAVRO_UPDATE_PUBLIC_KEY=")]
        self.assertEqual(len(keys), 1, arguments)
        return keys[0].partition("=")[2], run

    def test_the_build_carries_the_public_half_of_the_signing_key(self):
        key = self.path("release.pem")
        openssl("genpkey", "-algorithm", "ed25519", "-out", key)
        built_in, run = self.configure("--signing-key", key)
        self.assertIsNotNone(built_in, run.stderr)
        # What CMake accepts: 44 characters of Base64 ending in "=".
        self.assertRegex(built_in, r"^[A-Za-z0-9+/]{43}=$")
        raw = base64.b64decode(built_in)
        self.assertEqual(raw, raw_public_key(key))
        # And it checks what FILE signs, read back the way the updater gets it: raw bytes only.
        der = self.path("built-in.der")
        with open(der, "wb") as f:
            f.write(ED25519_SPKI_PREFIX + raw)
        data, sig = self.path("data"), self.path("data.sig")
        with open(data, "wb") as f:
            f.write(b"release bytes")
        openssl("pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", data, "-out", sig)
        openssl("pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", der, "-rawin",
                "-in", data, "-sigfile", sig)

    def test_unsigned_builds_without_a_key_and_says_so(self):
        built_in, run = self.configure("--unsigned")
        # Given empty rather than left out, so that a key cached by an earlier run is cleared.
        self.assertEqual(built_in, "", run.stderr)
        self.assertIn("built without a release key", run.stderr)

    def test_a_wrong_key_stops_before_the_build(self):
        rsa = self.path("rsa.pem")
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", rsa)
        built_in, run = self.configure("--signing-key", rsa)
        self.assertIsNone(built_in)
        self.assertIn("is not an Ed25519 private key", run.stderr)


if __name__ == "__main__":
    unittest.main()
