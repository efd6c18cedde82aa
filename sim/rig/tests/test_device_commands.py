"""The phone and Xcode queries the control panel makes, answered from the scenario:
idevice_id, ideviceinfo, ideviceinstaller, xcode-select, xcodebuild -version, and the
per-command overrides (slow, failing, non-UTF-8 output)."""

import subprocess
import unittest

from sim.rig.tests.support import UDID, RigTestCase

OTHER = "00008030-000C195E3A88802E"
WIFI = "00008101-000A1B2C3D4E5F60"

RIG = {
    "devices": [
        {"udid": UDID, "name": "Tavro Test iPhone", "ios_version": "17.5.1",
         "apps": ["com.wendax.tavroimporter"]},
        {"udid": OTHER, "name": "Locked iPhone", "trusted": False},
        {"udid": WIFI, "name": "Wi-Fi iPhone", "network": True},
    ],
}


class DeviceQueriesTest(RigTestCase):
    def setUp(self):
        super().setUp()
        self.scenario(RIG)

    def check(self, cases):
        for name, args, status, stdout, stderr in cases:
            with self.subTest(command=" ".join((name,) + args)):
                result = self.run_bin(name, *args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(result.stdout.decode(), stdout)
                self.assertIn(stderr, result.stderr.decode())

    def test_idevice_id(self):
        self.check([
            # USB phones, trusted or not (the real tool lists a phone showing its Trust prompt)
            ("idevice_id", ("-l",), 0, f"{UDID}\n{OTHER}\n", ""),
            ("idevice_id", ("--network",), 0, f"{WIFI}\n", ""),
            ("idevice_id", ("-l", "-n"), 0,
             f"{UDID} (USB)\n{OTHER} (USB)\n{WIFI} (Network)\n", ""),
            ("idevice_id", (UDID,), 0, "Tavro Test iPhone\n", ""),
            ("idevice_id", ("nope",), 254, "", "No device with UDID nope attached"),
            ("idevice_id", (OTHER,), 254, "", "Connecting to device failed"),
            ("idevice_id", ("-x",), 2, "", "unknown option -x"),
        ])

    def test_ideviceinfo(self):
        self.check([
            ("ideviceinfo", ("-u", UDID, "-k", "DeviceName"), 0, "Tavro Test iPhone\n", ""),
            ("ideviceinfo", ("-u", UDID, "-k", "ProductVersion"), 0, "17.5.1\n", ""),
            ("ideviceinfo", ("-k", "UniqueDeviceID"), 0, f"{UDID}\n", ""),
            ("ideviceinfo", ("-n", "-k", "DeviceName"), 0, "Wi-Fi iPhone\n", ""),
            ("ideviceinfo", ("-u", UDID, "-k", "NoSuchKey"), 0, "", ""),
            ("ideviceinfo", ("-u", "nope", "-k", "DeviceName"), 255,
             "No device found with udid nope.\n", ""),
            ("ideviceinfo", ("-u", OTHER, "-k", "DeviceName"), 255, "",
             "Could not connect to lockdownd"),
            ("ideviceinfo", ("-u",), 2, "", "-u needs a value"),
        ])
        every = self.run_bin("ideviceinfo", "-u", UDID).stdout.decode()
        self.assertIn("DeviceName: Tavro Test iPhone\n", every)
        self.assertIn("ProductVersion: 17.5.1\n", every)

    def test_ideviceinstaller_lists_the_phones_apps(self):
        header = "CFBundleIdentifier, CFBundleShortVersionString, CFBundleDisplayName\n"
        importer = "com.wendax.tavroimporter"
        self.check([
            ("ideviceinstaller", ("-u", UDID, "list", "--user", "-b", importer), 0,
             header + f'{importer}, "1.0", "Tavro Importer"\n', ""),
            ("ideviceinstaller", ("-u", UDID, "list", "--user", "-b", "com.other"), 0,
             header, ""),
            ("ideviceinstaller", ("-u", "nope", "list", "--user", "-b", importer), 1, "",
             "No device found with udid nope"),
            ("ideviceinstaller", ("-u", OTHER, "list"), 1, "", "Could not connect to lockdownd"),
            ("ideviceinstaller", ("-u", UDID, "install", "/tmp/x.ipa"), 1, "",
             "does not take part in 'install'"),
        ])

    def test_xcode_present_and_absent(self):
        self.check([
            ("xcode-select", ("-p",), 0, "/Applications/Xcode.app/Contents/Developer\n", ""),
            ("xcodebuild", ("-version",), 0, "Xcode 15.4\nBuild version 15F31d\n", ""),
        ])
        self.scenario({"xcode": {"installed": False}})
        self.check([
            ("xcode-select", ("-p",), 2, "", "unable to get active developer directory"),
            ("xcodebuild", ("-version",), 1, "", "requires Xcode"),
        ])

    def test_homebrew_and_tesseract(self):
        self.scenario({"brew": {"formulae": ["tesseract"]}})
        self.check([
            ("brew", ("--version",), 0, "Homebrew 4.3.5\n", ""),
            ("brew", ("--prefix",), 0, "/opt/homebrew\n", ""),
            ("brew", ("list",), 0, "tesseract\n", ""),
            ("brew", ("install", "tesseract"), 0, "", "tesseract is already installed"),
            ("brew", ("frobnicate",), 1, "", "brew install FORMULA"),
            ("tesseract", ("--version",), 0, "tesseract 5.3.4\n leptonica-1.84.1\n", ""),
        ])
        poured = self.run_bin("brew", "install", "libimobiledevice")
        self.assertEqual(poured.returncode, 0)
        self.assertIn("==> Pouring libimobiledevice", poured.stdout.decode())
        self.scenario({"brew": {"install": "fail"}})
        self.check([("brew", ("install", "libimobiledevice"), 1, "==> Fetching libimobiledevice\n",
                     "Failed to download")])


class OverridesTest(RigTestCase):
    def test_exit_code_and_raw_output_are_added_after_the_normal_answer(self):
        self.scenario({"devices": [{"udid": UDID}],
                       "commands": {"idevice_id": {"exit_code": 3,
                                                   "stdout": "tail \udcff\udcfe\n",
                                                   "stderr": "oops\n"}}})
        result = self.run_bin("idevice_id", "-l")
        self.assertEqual(result.returncode, 3)
        self.assertEqual(result.stdout, f"{UDID}\ntail ".encode() + b"\xff\xfe\n")
        self.assertEqual(result.stderr, b"oops\n")
        with self.assertRaises(UnicodeDecodeError):
            result.stdout.decode("utf-8")

    def test_delay_makes_a_command_hang_past_a_callers_limit(self):
        self.scenario({"commands": {"idevice_id": {"delay": 60}}})
        with self.assertRaises(subprocess.TimeoutExpired):
            self.run_bin("idevice_id", "-l", timeout=2)
        # other commands of the same scenario are not slowed
        self.assertEqual(self.run_bin("ideviceinfo", "-k", "DeviceName", timeout=10).returncode,
                         255)


if __name__ == "__main__":
    unittest.main()
