"""scripts/package-mac --identity … --notarize PROFILE against the stand-ins of sim/bin for
codesign, xcrun notarytool, xcrun stapler and spctl, which keep signatures, the notary service's
verdicts and its tickets as sim/rig/apple.py describes: a Developer ID release is signed,
notarized, stapled and checked before its manifest is written, a rejection shows what Apple
answered, and a Developer ID build that is not notarized is refused unless asked for."""
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import unittest
import zipfile

from test_bundle_libraries import HOMEBREW, HOMEBREW_LINKS, MISSING, Rig
from test_package_mac import SCRIPT, make_bundle

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIM_BIN = os.path.join(ROOT, "sim", "bin")
DEVELOPER_ID = "Developer ID Application: Tavro Test (TEAM123456)"
HOMEMADE = "Developer ID Application: Homemade (HOME000000)"  # not issued by Apple
DEVELOPMENT = "Apple Development: Tavro Test (DEV0000000)"
PROFILE = "tavro-notary"
KEYCHAIN = {"signing": {"identities": [DEVELOPER_ID, DEVELOPMENT,
                                       {"name": HOMEMADE, "apple_issued": False}],
                        "notary_profiles": [PROFILE]}}


class Notarize(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.out = self.path("out")
        scenario = self.path("scenario.json")
        with open(scenario, "w") as f:
            json.dump(KEYCHAIN, f)
        # The tools are the stand-ins; what Apple keeps lives in this test's own folder.
        self.env = dict(os.environ, PATH=SIM_BIN + os.pathsep + os.environ["PATH"],
                        TAVRO_SIM=scenario, TAVRO_SIM_APPLE=self.path("apple"))

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def tool(self, *argv):
        return subprocess.run(argv, capture_output=True, text=True, timeout=120, env=self.env)

    def package(self, *args):
        return self.tool(SCRIPT, *args, "--out", self.out, "--unsigned")

    def released(self):
        """The app as a user downloads it: extracted from the release's zip."""
        with open(os.path.join(self.out, "latest.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        downloads = self.path("Downloads")
        # unzip keeps the links that zipfile would write out as files.
        subprocess.run(["unzip", "-q", os.path.join(self.out, manifest["url"]), "-d", downloads],
                       check=True)
        return os.path.join(downloads, "Tavro Control.app")

    def test_a_developer_id_release_is_notarized_stapled_and_checked(self):
        app = make_bundle(self.path("build"))
        made = self.package("--from-bundle", app, "--identity", DEVELOPER_ID,
                            "--notarize", PROFILE)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertIn("package-mac: Tavro Control.app is notarized, with its ticket stapled",
                      made.stdout)
        self.assertIn("The staple and validate action worked!", made.stdout)

        downloaded = self.released()
        gatekeeper = self.tool("spctl", "--assess", "--type", "execute", "-v", downloaded)
        self.assertEqual(gatekeeper.returncode, 0, gatekeeper.stderr)
        self.assertIn("accepted\nsource=Notarized Developer ID", gatekeeper.stderr)
        described = self.tool("codesign", "-dvv", downloaded).stderr
        for line in ("Authority=" + DEVELOPER_ID, "flags=0x10000(runtime)", "Timestamp=",
                     "Notarization Ticket=stapled"):
            self.assertIn(line, described)

    def test_gatekeeper_refuses_a_developer_id_release_made_without_notarizing(self):
        app = make_bundle(self.path("build"))
        made = self.package("--from-bundle", app, "--identity", DEVELOPER_ID, "--no-notarize")
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertIn("--no-notarize: macOS refuses to open a downloaded copy", made.stderr)
        gatekeeper = self.tool("spctl", "--assess", "--type", "execute", self.released())
        self.assertEqual(gatekeeper.returncode, 3)
        self.assertIn("rejected\nsource=Unnotarized Developer ID", gatekeeper.stderr)

    def test_a_rejection_shows_apples_reasons_and_makes_no_release(self):
        app = make_bundle(self.path("build"))
        made = self.package("--from-bundle", app, "--identity", HOMEMADE, "--notarize", PROFILE)
        self.assertNotEqual(made.returncode, 0)
        for line in ("Apple did not notarize Tavro Control.app: Invalid (submission ",
                     "  Archive contains critical validation errors\n",
                     "  Tavro Control.zip/Tavro Control.app/Contents/MacOS/Tavro Control: The "
                     "binary is not signed with a valid Developer ID certificate.\n",
                     "no release was written"):
            self.assertIn(line, made.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.out, "latest.json")))
        self.assertFalse(os.path.exists(os.path.join(app, "Contents", "CodeResources")))

    def test_refuses_what_would_not_open_once_downloaded(self):
        fingerprint = hashlib.sha1(DEVELOPER_ID.encode()).hexdigest().upper()
        cases = [
            ("Developer ID, not notarized", ["--identity", DEVELOPER_ID],
             "a Developer ID release must be notarized"),
            ("Developer ID by its certificate's SHA-1", ["--identity", fingerprint],
             "a Developer ID release must be notarized"),
            ("notarizing ad hoc code", ["--notarize", PROFILE],
             "--notarize needs --identity"),
            ("notarizing development code", ["--identity", DEVELOPMENT, "--notarize", PROFILE],
             "Apple notarizes only code signed with a Developer ID"),
            ("both choices", ["--identity", DEVELOPER_ID, "--notarize", PROFILE,
                              "--no-notarize"], "contradict each other"),
            ("a profile the keychain lacks", ["--identity", DEVELOPER_ID, "--notarize", "other"],
             "No Keychain password item found for profile: other"),
            ("an identity the keychain lacks",
             ["--identity", "Developer ID Application: Nobody", "--notarize", PROFILE],
             "Developer ID Application: Nobody: no identity found"),
        ]
        for what, args, error in cases:
            with self.subTest(what):
                app = make_bundle(self.path(what))
                made = self.package("--from-bundle", app, *args)
                self.assertNotEqual(made.returncode, 0)
                self.assertIn(error, made.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.out, "latest.json")))

    @unittest.skipIf(MISSING, "making Mach-O files needs %s" % ", ".join(MISSING))
    def test_a_bundle_signed_before_bundling_is_signed_again(self):
        # Signed as a build signs it; then bundling copies the libraries in, rewrites the load
        # commands and raises LSMinimumSystemVersion, each a change that voids the signature.
        rig = Rig(self.path("rig"), HOMEBREW, ["a"], links=HOMEBREW_LINKS)
        signed = self.tool("codesign", "--force", "--options", "runtime", "--timestamp",
                           "--sign", DEVELOPER_ID, rig.app)
        self.assertEqual(signed.returncode, 0, signed.stderr)
        made = self.tool(SCRIPT, "--from-bundle", rig.app, "--sysroot", rig.sysroot, "--out",
                         self.out, "--unsigned", "--identity", DEVELOPER_ID,
                         "--notarize", PROFILE)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertIn("raised from 11.0 to 13.0", made.stdout)

        downloaded = self.released()
        checked = self.tool("codesign", "--verify", "--deep", "--strict", "--verbose=2",
                            downloaded)
        self.assertEqual(checked.returncode, 0, checked.stderr)
        frameworks = os.path.join(downloaded, "Contents", "Frameworks")
        for library in sorted(os.listdir(frameworks)):
            with self.subTest(library):
                described = self.tool("codesign", "-dvv", os.path.join(frameworks, library))
                self.assertEqual(described.returncode, 0, described.stderr)
                self.assertIn("Authority=" + DEVELOPER_ID, described.stderr)
                self.assertIn("flags=0x10000(runtime)", described.stderr)


if __name__ == "__main__":
    unittest.main()
