"""The Mac's signing side and the app installation: security find-identity and cms -D answered
from the scenario and from profile files, and xcrun devicectl installing a built app so that
ideviceinstaller lists it afterwards."""

import datetime
import os
import plistlib
import re

from sim.rig import signing
from sim.rig.tests.support import SCENARIOS, UDID, RigTestCase

NOW = datetime.datetime(2026, 3, 1, 12, 0, 0)


class SecurityTest(RigTestCase):
    def test_find_identity_lists_the_scenario_identities(self):
        named = "Apple Development: Jo \"JJ\" O'Neil (ABCDE12345)"
        given = "0123456789ABCDEF0123456789ABCDEF01234567"
        for identities, expected in (
                ([], ["     0 valid identities found"]),
                ([{"name": "Apple Development: a@b.c (QWERTY1234)", "fingerprint": given},
                  "Second"],
                 [re.escape(f'  1) {given} "Apple Development: a@b.c (QWERTY1234)"'),
                  r'  2\) [0-9A-F]{40} "Second"', "     2 valid identities found"]),
                ([named], [r"  1\) [0-9A-F]{40} " + re.escape(f'"{named}"'),
                           "     1 valid identities found"])):
            with self.subTest(identities=identities):
                self.scenario({"signing": {"identities": identities}})
                result = self.run_bin("security", "find-identity", "-v", "-p", "codesigning")
                self.assertEqual(result.returncode, 0, result.stderr)
                lines = result.stdout.decode().split("\n")
                self.assertEqual(lines[-1], "")
                self.assertEqual(len(lines) - 1, len(expected), lines)
                for line, pattern in zip(lines, expected):
                    self.assertRegex(line, "^" + pattern + "$")

    def test_a_malformed_signing_member_is_refused(self):
        self.scenario({"signing": {"identity": []}})
        result = self.run_bin("security", "find-identity", "-v", "-p", "codesigning")
        self.assertEqual(result.returncode, 2)
        self.assertIn("unknown member 'identity'", result.stderr.decode())

    def test_cms_decodes_profiles_in_both_forms(self):
        spec = {"name": "WebDriverAgentRunner", "app_id": "A1B2C3D4E5.com.x.y",
                "expires_days": 3.25}
        for fmt in ("xml", "binary"):
            with self.subTest(fmt=fmt):
                self.scenario({})
                [path] = signing.write_profiles(self.tmp, [dict(spec, format=fmt, file="p")],
                                                NOW)
                result = self.run_bin("security", "cms", "-D", "-i", path)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout[:8] == b"bplist00", fmt == "binary")
                profile = plistlib.loads(result.stdout)
                self.assertEqual(profile["Name"], "WebDriverAgentRunner")
                self.assertEqual(profile["Entitlements"]["application-identifier"],
                                 "A1B2C3D4E5.com.x.y")
                self.assertEqual(profile["ExpirationDate"].replace(microsecond=0),
                                 datetime.datetime(2026, 3, 4, 18, 0, 0))

    def test_cms_fails_on_what_is_not_a_whole_message(self):
        self.scenario({})
        [good] = signing.write_profiles(self.tmp, [{"file": "good"}], NOW)
        with open(good, "rb") as handle:
            whole = handle.read()
        cases = {"truncated": whole[:-20], "garbage": b"not a profile at all",
                 "empty": b""}
        for name, content in cases.items():
            with self.subTest(name):
                path = os.path.join(self.tmp, name)
                with open(path, "wb") as handle:
                    handle.write(content)
                result = self.run_bin("security", "cms", "-D", "-i", path)
                self.assertEqual((result.returncode, result.stdout), (1, b""))
                self.assertIn("failed to decode message", result.stderr.decode())
        missing = self.run_bin("security", "cms", "-D", "-i", os.path.join(self.tmp, "nope"))
        self.assertEqual(missing.returncode, 1)
        self.assertIn("No such file or directory", missing.stderr.decode())

    def test_a_decodable_profile_may_still_hold_no_property_list(self):
        self.scenario({})
        [path] = signing.write_profiles(self.tmp, [{"file": "p", "payload": "<plist><dict>"}],
                                        NOW)
        result = self.run_bin("security", "cms", "-D", "-i", path)
        self.assertEqual((result.returncode, result.stdout), (0, b"<plist><dict>"))


class InstallAppTest(RigTestCase):
    def app(self, bundle="com.wendax.tavroimporter", folder="build dir"):
        app = os.path.join(self.tmp, folder, "TavroImporter.app")
        os.makedirs(app, exist_ok=True)
        if bundle is not None:
            with open(os.path.join(app, "Info.plist"), "wb") as handle:
                plistlib.dump({"CFBundleIdentifier": bundle}, handle)
        return app

    def listed(self, udid=UDID):
        return self.run_bin("ideviceinstaller", "-u", udid, "list", "--user", "-b",
                            "com.wendax.tavroimporter").stdout.decode()

    def test_an_installed_app_is_listed_afterwards(self):
        self.scenario({"devices": [{"udid": UDID, "apps": ["com.zhiliaoapp.musically"]}]})
        self.assertNotIn("com.wendax.tavroimporter", self.listed())
        result = self.run_bin("xcrun", "devicectl", "device", "install", "app", "--device", UDID,
                              self.app())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("bundleID: com.wendax.tavroimporter", result.stdout.decode())
        self.assertIn("com.wendax.tavroimporter", self.listed())

    def test_a_stock_scenario_is_left_unchanged(self):
        stock = os.path.join(SCENARIOS, "ready.json")
        with open(stock, "rb") as handle:
            before = handle.read()
        result = self.run_bin("xcrun", "devicectl", "device", "install", "app", "--device", UDID,
                              self.app(), env=dict(self.env(), TAVRO_SIM=stock))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("not remembered", result.stderr.decode())
        with open(stock, "rb") as handle:
            self.assertEqual(handle.read(), before)

    def test_refusals(self):
        self.scenario({"devices": [{"udid": UDID}, {"udid": "locked", "trusted": False}],
                       "xcode": {"installed": True}})
        cases = [
            (["--device", "nope", self.app()], 1, "device was not found"),
            (["--device", "locked", self.app()], 1, "not been trusted"),
            (["--device", UDID, self.app(bundle=None, folder="unsigned")], 1, "not a valid bundle"),
            (["--device", UDID], 64, "Usage"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                result = self.run_bin("xcrun", "devicectl", "device", "install", "app", *args)
                self.assertEqual(result.returncode, status)
                self.assertIn(message, result.stderr.decode())
        self.assertNotIn("com.wendax.tavroimporter", self.listed())
        self.scenario({"devices": [{"udid": UDID}], "xcode": {"installed": False}})
        result = self.run_bin("xcrun", "devicectl", "device", "install", "app", "--device", UDID,
                              self.app())
        self.assertEqual(result.returncode, 72)
