"""codesign, xcrun notarytool and stapler, and spctl answering as the real tools do: a seal that
any change breaks, nested code signed first, the notary service's checks, and Gatekeeper wanting
the ticket issued for the signature the app carries now."""

import json
import os
import subprocess

from sim.rig.tests.support import RigTestCase

DEVELOPER_ID = "Developer ID Application: Tavro Test (TEAM123456)"
PROFILE = "tavro-notary"


class AppleToolsTest(RigTestCase):
    def setUp(self):
        super().setUp()
        self.scenario({"signing": {"identities": [DEVELOPER_ID], "notary_profiles": [PROFILE]}})
        self.app = os.path.join(self.tmp, "A.app")
        os.makedirs(os.path.join(self.app, "Contents", "MacOS"))
        os.makedirs(os.path.join(self.app, "Contents", "Frameworks"))
        self.write("Contents/Info.plist", b'<?xml version="1.0"?><plist version="1.0"><dict>'
                   b"<key>CFBundleExecutable</key><string>A</string></dict></plist>")
        self.write("Contents/MacOS/A", b"#!/bin/sh\n")
        self.library = self.write("Contents/Frameworks/liba.dylib", b"\xcf\xfa\xed\xfe code")

    def write(self, inside, data):
        path = os.path.join(self.app, inside)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def tool(self, name, *args):
        done = self.run_bin(name, *args, env=self.env(TAVRO_SIM_APPLE=os.path.join(self.tmp, "s")))
        return done.returncode, done.stdout.decode() + done.stderr.decode()

    def sign(self, path, *extra):
        return self.tool("codesign", "--force", "--options", "runtime", "--timestamp", "--sign",
                         "Tavro Test", *extra, path)

    def notarize(self):
        archive = os.path.join(self.tmp, "A.zip")
        if os.path.exists(archive):
            os.remove(archive)
        subprocess.run(["zip", "-q", "-y", "-r", archive, "A.app"], cwd=self.tmp, check=True)
        status, out = self.tool("xcrun", "notarytool", "submit", archive, "--keychain-profile",
                                PROFILE, "--wait", "--output-format", "json")
        self.assertEqual(status, 0, out)  # a verdict, even "Invalid", is no failure
        answer = json.loads(out)
        log = json.loads(self.tool("xcrun", "notarytool", "log", answer["id"],
                                   "--keychain-profile", PROFILE)[1])
        return answer["status"], [issue["message"] for issue in log["issues"] or []]

    def test_the_seal_breaks_on_any_change_and_nested_code_is_signed_first(self):
        status, out = self.sign(self.app)
        self.assertEqual(status, 1)
        self.assertIn("code object is not signed at all\nIn subcomponent: ", out)
        self.assertEqual(self.sign(self.library)[0], 0)
        self.assertEqual(self.sign(self.app)[0], 0)
        self.assertEqual(self.tool("codesign", "--verify", "--deep", "--strict", self.app),
                         (0, ""))
        self.write("Contents/Resources.txt", b"added")
        status, out = self.tool("codesign", "--verify", "--strict", self.app)
        self.assertEqual(status, 1)
        self.assertIn("a sealed resource is missing or invalid\nfile added: ", out)
        self.assertEqual(self.tool("codesign", "--verify", self.library)[0], 0)
        self.write("Contents/Frameworks/liba.dylib", b"\xcf\xfa\xed\xfe changed")
        self.assertIn("not signed at all", self.tool("codesign", "--verify", self.library)[1])

    def test_the_notary_checks_every_signature_and_gatekeeper_wants_todays_ticket(self):
        self.sign(self.library)
        self.tool("codesign", "--force", "--sign", DEVELOPER_ID, self.app)  # no runtime, no time
        verdict, issues = self.notarize()
        self.assertEqual(verdict, "Invalid")
        self.assertEqual(issues, ["The executable does not have the hardened runtime enabled.",
                                  "The signature does not include a secure timestamp."])
        self.assertEqual(self.tool("xcrun", "stapler", "staple", self.app)[0], 65)

        self.sign(self.app)
        self.assertEqual(self.notarize(), ("Accepted", []))
        self.assertEqual(self.tool("xcrun", "stapler", "staple", self.app)[0], 0)
        status, out = self.tool("spctl", "--assess", "--type", "execute", self.app)
        self.assertEqual(status, 0, out)
        self.assertIn("source=Notarized Developer ID", out)
        # Signed again: the stapled ticket was issued for the signature it replaced.
        self.sign(self.app)
        status, out = self.tool("spctl", "--assess", "--type", "execute", self.app)
        self.assertEqual(status, 3)
        self.assertIn("source=Unnotarized Developer ID", out)
        self.assertEqual(self.tool("xcrun", "stapler", "validate", self.app)[0], 65)
