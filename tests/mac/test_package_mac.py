"""scripts/package-mac --from-bundle over a fake bundle folder: the archive laid out as the
updater extracts it, the manifest beside it, and the refusals that keep a wrong release out."""
import hashlib
import json
import os
import plistlib
import stat
import subprocess
import tempfile
import unittest
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "package-mac")


def make_bundle(folder, version="1.4.2", name="Tavro Control.app", executable="Tavro Control",
                plist=True, minimum=None):
    app = os.path.join(folder, name)
    os.makedirs(os.path.join(app, "Contents", "MacOS"))
    os.makedirs(os.path.join(app, "Contents", "Resources", "ui"))
    if plist:
        info = {"CFBundleShortVersionString": version, "CFBundleExecutable": executable}
        if minimum:
            info["LSMinimumSystemVersion"] = minimum
        with open(os.path.join(app, "Contents", "Info.plist"), "wb") as f:
            plistlib.dump(info, f)
    exe = os.path.join(app, "Contents", "MacOS", executable)
    with open(exe, "w") as f:
        f.write("#!/bin/sh\necho 'Tavro Control %s'\n" % version)
    os.chmod(exe, 0o755)
    with open(os.path.join(app, "Contents", "Resources", "ui", "index.html"), "w") as f:
        f.write("<!doctype html>")
    # A relative link inside the bundle, as frameworks carry them: it must stay a link.
    os.symlink("ui", os.path.join(app, "Contents", "Resources", "current"))
    return app


def package(*args):
    return subprocess.run([SCRIPT, *args], capture_output=True, text=True, timeout=120)


class PackageFromBundle(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.out = os.path.join(self.dir.name, "out")

    def test_the_zip_holds_the_bundle_at_its_top_and_the_manifest_names_it(self):
        app = make_bundle(os.path.join(self.dir.name, "build"))
        run = package("--from-bundle", app + "/", "--out", self.out, "--notes", "• faster — really",
                      "--unsigned")
        self.assertEqual(run.returncode, 0, run.stderr)

        with open(os.path.join(self.out, "latest.json"), encoding="utf-8") as f:
            text = f.read()
        manifest = json.loads(text)
        self.assertEqual(list(manifest), ["version", "notes", "url", "sha256"])
        self.assertEqual(manifest["version"], "1.4.2")
        self.assertEqual(manifest["notes"], "• faster — really")
        self.assertIn("• faster", text)  # kept as UTF-8, not escaped
        self.assertEqual(manifest["url"], "releases/Tavro Control 1.4.2.zip")
        archive = os.path.join(self.out, manifest["url"])
        with open(archive, "rb") as f:
            self.assertEqual(manifest["sha256"], hashlib.sha256(f.read()).hexdigest())

        with zipfile.ZipFile(archive) as z:
            infos = {i.filename.rstrip("/"): i for i in z.infolist()}
            self.assertTrue(all(n.startswith("Tavro Control.app") for n in infos), list(infos))
            exe = infos["Tavro Control.app/Contents/MacOS/Tavro Control"]
            self.assertTrue((exe.external_attr >> 16) & stat.S_IXUSR)
            link = infos["Tavro Control.app/Contents/Resources/current"]
            self.assertTrue(stat.S_ISLNK(link.external_attr >> 16))
            self.assertEqual(z.read(link), b"ui")
            self.assertIn("Tavro Control.app/Contents/Resources/ui/index.html", infos)

        # A bundle whose executable is no Mach-O file says nothing of the Macs it runs on.
        self.assertIn("minimum_system_version: none", run.stdout)
        self.assertIn("architectures: none", run.stdout)

        # Packaging again replaces the archive rather than adding to it.
        run = package("--from-bundle", app, "--out", self.out, "--version", "1.4.2", "--unsigned")
        self.assertEqual(run.returncode, 0, run.stderr)
        with zipfile.ZipFile(archive) as z:
            names = z.namelist()
        self.assertEqual(len(names), len(set(names)))
        with open(os.path.join(self.out, "latest.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["notes"], "")

    def test_the_manifest_names_the_oldest_macos_the_bundle_asks_for(self):
        app = make_bundle(os.path.join(self.dir.name, "build"), minimum="12.3")
        run = package("--from-bundle", app, "--out", self.out, "--unsigned")
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(os.path.join(self.out, "latest.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        self.assertEqual(list(manifest), ["version", "notes", "url", "sha256",
                                          "minimum_system_version"])
        self.assertEqual(manifest["minimum_system_version"], "12.3")
        self.assertIn("package-mac: minimum_system_version: 12.3\n", run.stdout)

    def test_refuses_a_release_that_would_be_wrong(self):
        base = self.dir.name
        # A plist that names an executable the bundle lacks.
        no_exe = make_bundle(os.path.join(base, "d"))
        with open(os.path.join(no_exe, "Contents", "Info.plist"), "wb") as f:
            plistlib.dump({"CFBundleShortVersionString": "1.4.2",
                           "CFBundleExecutable": "Missing"}, f)
        cases = [
            ("no such folder", [os.path.join(base, "gone.app")], "no bundle at"),
            ("not a bundle", [make_bundle(base, name="Plain")], "is not an application bundle"),
            ("no Info.plist", [make_bundle(os.path.join(base, "a"), plist=False)],
             "has no Contents/Info.plist"),
            ("version not X.Y.Z", [make_bundle(os.path.join(base, "b"), version="1.4")],
             'CFBundleShortVersionString is "1.4", not X.Y.Z'),
            ("version disagrees", [make_bundle(os.path.join(base, "c")), "--version", "1.5.0"],
             "--version 1.5.0, but the bundle holds 1.4.2"),
            ("executable missing", [no_exe], "has no executable Contents/MacOS/Missing"),
            ("no such sysroot",
             [make_bundle(os.path.join(base, "f")), "--sysroot", os.path.join(base, "gone")],
             "no folder at " + os.path.join(base, "gone") + " (--sysroot)"),
        ]
        for what, args, error in cases:
            with self.subTest(what):
                run = package("--from-bundle", *args, "--out", self.out, "--unsigned")
                self.assertNotEqual(run.returncode, 0)
                self.assertIn(error, run.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.out, "latest.json")))

    def test_building_needs_a_mac(self):
        if os.uname().sysname == "Darwin":
            self.skipTest("on a Mac this would build the app")
        run = package("--out", self.out, "--unsigned")
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("building the app needs macOS; elsewhere use --from-bundle", run.stderr)


if __name__ == "__main__":
    unittest.main()
