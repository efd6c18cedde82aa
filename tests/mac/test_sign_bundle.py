"""cmake/sign-bundle, the step that signs the app bundle after each macOS build, run against the
codesign stand-in of sim/bin (sim/rig/apple.py keeps its seals): the bundle ends signed whole,
its Info.plist bound to the signature (which the notification centre asks of an app), ad hoc
unless an identity is named, and signed again after its contents changed."""
import json
import os
import subprocess
import tempfile
import unittest

from test_package_mac import make_bundle

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIM_BIN = os.path.join(ROOT, "sim", "bin")
STEP = os.path.join(ROOT, "cmake", "sign-bundle")
DEVELOPMENT = "Apple Development: Tavro Test (DEV0000000)"


class SignBundle(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        scenario = os.path.join(self.dir.name, "scenario.json")
        with open(scenario, "w") as f:
            json.dump({"signing": {"identities": [DEVELOPMENT]}}, f)
        self.env = dict(os.environ, PATH=SIM_BIN + os.pathsep + os.environ["PATH"],
                        TAVRO_SIM=scenario, TAVRO_SIM_APPLE=os.path.join(self.dir.name, "apple"))
        self.env.pop("TAVRO_CODESIGN_IDENTITY", None)
        self.app = make_bundle(os.path.join(self.dir.name, "build"))

    def run_tool(self, *argv, **env):
        return subprocess.run(argv, capture_output=True, text=True, timeout=60,
                              env=dict(self.env, **env))

    def described(self):
        shown = self.run_tool("codesign", "-dv", self.app)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        return shown.stderr

    def assert_valid(self):
        verified = self.run_tool("codesign", "--verify", "--strict", self.app)
        self.assertEqual(verified.returncode, 0, verified.stderr)

    def test_signs_the_whole_bundle_so_its_info_plist_is_bound(self):
        cases = [
            ("ad hoc by default", [], {}, "Signature=adhoc"),
            ("an empty identity is ad hoc too", [""], {}, "Signature=adhoc"),
            ("the identity the build names", [DEVELOPMENT], {}, "Authority=" + DEVELOPMENT),
            ("else the one the environment names", [""],
             {"TAVRO_CODESIGN_IDENTITY": DEVELOPMENT}, "Authority=" + DEVELOPMENT),
        ]
        for what, args, env, signer in cases:
            with self.subTest(what):
                signed = self.run_tool(STEP, self.app, *args, **env)
                self.assertEqual(signed.returncode, 0, signed.stderr)
                self.assert_valid()
                described = self.described()
                self.assertIn(signer, described)
                self.assertIn("Info.plist entries=2", described)
                self.assertNotIn("not bound", described)

    def test_a_later_build_signs_the_changed_bundle_again(self):
        self.assertEqual(self.run_tool(STEP, self.app).returncode, 0)
        page = os.path.join(self.app, "Contents", "Resources", "ui", "index.html")
        with open(page, "a") as f:
            f.write("<p>changed</p>")
        stale = self.run_tool("codesign", "--verify", "--strict", self.app)
        self.assertNotEqual(stale.returncode, 0, "the stand-in must see the change")
        again = self.run_tool(STEP, self.app)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assert_valid()

    def test_a_signing_that_fails_fails_the_build_and_says_why(self):
        failed = self.run_tool(STEP, self.app, "Developer ID Application: Nobody")
        self.assertNotEqual(failed.returncode, 0)
        self.assertIn("no identity found", failed.stderr)
        self.assertIn("sign-bundle: codesign could not sign", failed.stderr)
        unsigned = self.run_tool("codesign", "--verify", self.app)
        self.assertNotEqual(unsigned.returncode, 0)


if __name__ == "__main__":
    unittest.main()
