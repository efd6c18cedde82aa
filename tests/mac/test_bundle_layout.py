"""The program finds the page where the bundle keeps it: a fake "Tavro Control.app" laid out as
CMake's macOS branch lays it out (TAVRO_BUNDLE_UI_DIR, TAVRO_BUNDLE_RESOURCES_DIR) with the
tavro-serve of this build (TAVRO_SERVE) as its executable, which must serve the bundle's copy of
the page and not the source tree's."""
import os
import plistlib
import shutil
import subprocess
import tempfile
import unittest
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def required(name):
    value = os.environ.get(name)
    if not value:
        raise AssertionError(name + " is not set (ctest sets it)")
    return value


class BundleLayout(unittest.TestCase):
    def test_the_bundled_program_serves_the_bundled_page(self):
        ui_dir = required("TAVRO_BUNDLE_UI_DIR")
        resources_dir = required("TAVRO_BUNDLE_RESOURCES_DIR")
        serve = required("TAVRO_SERVE")
        # resource_path("resources/…") is looked up beside ui/, under the same root.
        self.assertEqual(os.path.join(os.path.dirname(ui_dir), "resources"), resources_dir)

        with tempfile.TemporaryDirectory() as tmp:
            app = os.path.join(tmp, "Tavro Control.app")
            os.makedirs(os.path.join(app, "Contents", "MacOS"))
            with open(os.path.join(app, "Contents", "Info.plist"), "wb") as f:
                plistlib.dump({"CFBundleExecutable": "Tavro Control"}, f)
            exe = os.path.join(app, "Contents", "MacOS", "Tavro Control")
            shutil.copy2(serve, exe)
            shutil.copytree(os.path.join(ROOT, "src", "ui"), os.path.join(app, ui_dir))
            with open(os.path.join(app, ui_dir, "index.html"), "a", encoding="utf-8") as f:
                f.write("<!-- the bundle's own copy -->\n")
            os.makedirs(os.path.join(tmp, "home"))

            env = dict(os.environ, HOME=os.path.join(tmp, "home"))
            proc = subprocess.Popen([exe, "--port", "0"], stdout=subprocess.PIPE, text=True,
                                    env=env, start_new_session=True)
            try:
                line = proc.stdout.readline()
                self.assertIn("serving at http://127.0.0.1:", line)
                base = line.split("serving at ", 1)[1].split("#", 1)[0].strip()
                with urllib.request.urlopen(base, timeout=30) as response:
                    page = response.read().decode("utf-8")
                self.assertIn("<!-- the bundle's own copy -->", page)
            finally:
                proc.terminate()
                proc.wait(timeout=30)
                proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
