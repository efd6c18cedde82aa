"""The application bundle's Info.plist as CMake configured it into the build folder
(TAVRO_INFO_PLIST), against the project's version (TAVRO_PROJECT_VERSION)."""
import os
import plistlib
import unittest


class InfoPlist(unittest.TestCase):
    def setUp(self):
        path = os.environ.get("TAVRO_INFO_PLIST")
        if not path:
            self.fail("TAVRO_INFO_PLIST is not set (ctest sets it)")
        with open(path, "rb") as f:
            self.plist = plistlib.load(f)

    def test_values_the_bundle_and_the_updater_rely_on(self):
        version = os.environ["TAVRO_PROJECT_VERSION"]
        expected = {
            "CFBundleIdentifier": "com.tavro.control",
            # The executable's name in Contents/MacOS: CMake's OUTPUT_NAME of the app.
            "CFBundleExecutable": "Tavro Control",
            "CFBundleName": "Tavro Control",
            "CFBundlePackageType": "APPL",
            # Contents/Resources/AppIcon.icns, which the build and scripts/package-mac make.
            "CFBundleIconFile": "AppIcon",
            # The release tool reads the version from here; it must be the program's own.
            "CFBundleShortVersionString": version,
            "CFBundleVersion": version,
            # WKScriptMessageHandlerWithReply, the bridge's reply path, came with macOS 11.
            "LSMinimumSystemVersion": "11.0",
            "NSHighResolutionCapable": True,
            "NSPrincipalClass": "NSApplication",
        }
        for key, value in expected.items():
            with self.subTest(key=key):
                self.assertEqual(self.plist.get(key), value)

    def test_the_folders_macos_guards_say_why_they_are_read(self):
        # The tools folder defaults to the Desktop; a chosen one may be in Documents or
        # Downloads. Without a reason here macOS asks with none, or refuses outright.
        for key in ("NSDesktopFolderUsageDescription", "NSDocumentsFolderUsageDescription",
                    "NSDownloadsFolderUsageDescription"):
            with self.subTest(key=key):
                reason = self.plist.get(key, "")
                self.assertTrue(reason.startswith("Tavro Control reads"), reason)
                self.assertIn("tools folder", reason)

    def test_nothing_is_left_unconfigured(self):
        for key, value in self.plist.items():
            if isinstance(value, str):
                with self.subTest(key=key):
                    self.assertNotIn("@", value)
                    self.assertNotIn("${", value)
                    self.assertTrue(value.strip())


if __name__ == "__main__":
    unittest.main()
