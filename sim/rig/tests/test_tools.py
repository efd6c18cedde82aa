"""The simulated tools folder and its scripts, run as the control panel runs them: the folder's
venv/bin/python with -u, in the tools folder, in a new session. Checks the markers and codes the
panel's reader looks for, --version, a clean stop on SIGINT, the poster's queue and CSV, writes
to a backend, the benchmark flood and the tool that refuses to stop."""

import csv
import http.server
import json
import os
import re
import signal
import stat
import subprocess
import sys
import threading
import time
import unittest

from sim.rig import make_tools_dir
from sim.rig.tests.support import (Lines, RigTestCase, decode_png, free_port, port_open,
                                   wait_until)

# The control panel's patterns for a found ad and an announced code.
AD_FOUND_RE = re.compile(r">>>\s*TAVRO AD:")
CODE_RE = re.compile(r"(?:tavro[\s_-]*)?(?:auth(?:orization)?\s+)?code\b[^A-Za-z0-9#]*"
                     r"([A-Za-z0-9#_/+=-]{8,})", re.IGNORECASE)
CODE = "#Sim0Code1234/abcd+XYZ"


class ToolsTestCase(RigTestCase):
    def setUp(self):
        super().setUp()
        self.tools = os.path.join(self.tmp, "tavro-phone")
        make_tools_dir.make(self.tools)
        self.scenario({"tools": {"interval": 0, "code": CODE}})

    def argv(self, script, *args):
        return [os.path.join(self.tools, "venv", "bin", "python"), "-u",
                os.path.join(self.tools, script), *args]

    def run_tool(self, script, *args, env=None):
        result = subprocess.run(self.argv(script, *args), cwd=self.tools, env=env or self.env(),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60,
                                start_new_session=True)
        return result.returncode, result.stdout.decode().splitlines()

    def start_tool(self, script, *args):
        proc = self.start(self.argv(script, *args), cwd=self.tools)
        return proc, Lines(proc)


class ToolsFolderTest(ToolsTestCase):
    def test_layout(self):
        for name in ("tavro_ad_finder.py", "tavro_code_grabber.py", "tavro_poster.py",
                     "stubborn_tool.py", "flood_tool.py", "venv/bin/python"):
            with self.subTest(name):
                self.assertTrue(os.access(os.path.join(self.tools, name), os.X_OK))
        for name in ("debug_frames.log", "ai_decisions.log"):
            with open(os.path.join(self.tools, "tavro_ads_output", name)) as handle:
                self.assertGreater(len(handle.read().splitlines()), 1)
        self.assertTrue(os.path.isdir(os.path.join(self.tools, "tavro_poster_output")))
        self.assertFalse(os.path.exists(os.path.join(self.tools, "tavro.env")))

    def test_venv_python_imports_the_packages_unless_left_out(self):
        check = ["-c", "import requests, PIL, pytesseract"]
        python = os.path.join(self.tools, "venv", "bin", "python")
        self.assertEqual(subprocess.run([python, *check], capture_output=True).returncode, 0)
        bare = os.path.join(self.tmp, "bare tools")
        make_tools_dir.make(bare, packages=False)
        result = subprocess.run([os.path.join(bare, "venv", "bin", "python"), *check],
                                capture_output=True)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(b"ModuleNotFoundError", result.stderr)

    def test_command_line_replace_and_env(self):
        dest = os.path.join(self.tmp, "it's here")
        result = subprocess.run(
            [make_tools_dir.__file__, dest, "--replace", "tavro_ad_finder.py=stubborn_tool.py",
             "--env", "TAVRO_SUPABASE_URL=http://127.0.0.1:1", "--env", "TAVRO_SUPABASE_KEY=k=v"],
            capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(dest, "tavro_ad_finder.py")) as a, \
                open(os.path.join(dest, "stubborn_tool.py")) as b:
            self.assertEqual(a.read(), b.read())
        env_file = os.path.join(dest, "tavro.env")
        with open(env_file) as handle:
            self.assertEqual(handle.read(),
                             "TAVRO_SUPABASE_URL=http://127.0.0.1:1\nTAVRO_SUPABASE_KEY=k=v\n")
        self.assertEqual(stat.S_IMODE(os.stat(env_file).st_mode), 0o600)
        bad = subprocess.run([make_tools_dir.__file__, dest, "--replace", "x.py=missing.py"],
                             capture_output=True, timeout=30)
        self.assertEqual(bad.returncode, 2)
        self.assertIn(b"no tool named missing.py", bad.stderr)


class ContractTest(ToolsTestCase):
    def test_version_is_the_last_line_and_exits_0(self):
        for script, version in (("tavro_ad_finder.py", "2.4.0"),
                                ("tavro_code_grabber.py", "1.8.2"),
                                ("tavro_poster.py", "1.3.1")):
            with self.subTest(script):
                code, lines = self.run_tool(script, "--version")
                self.assertEqual(code, 0)
                self.assertIn(version, lines[-1])
        self.scenario({"tools": {"versions": {"tavro_ad_finder.py": "9.9.9-test"}}})
        self.assertIn("9.9.9-test", self.run_tool("tavro_ad_finder.py", "--version")[1][-1])

    def test_ad_finder_marks_each_ad_once(self):
        cases = [
            # options, ad_every, ads expected, videos expected
            (["--target-ads", "2"], 3, 2, 6),
            (["--max-videos", "5"], 2, 2, 5),
            (["--target-ads", "3", "--max-videos", "4", "--smart-filter", "--niche-only"], 1, 3, 3),
        ]
        for options, every, ads, videos in cases:
            with self.subTest(options=options):
                self.scenario({"tools": {"interval": 0, "ad_every": every}})
                code, lines = self.run_tool("tavro_ad_finder.py", "--udid", "U", *options)
                self.assertEqual(code, 0)
                self.assertEqual(sum(1 for line in lines if AD_FOUND_RE.search(line)), ads)
                self.assertIn(f"{ads} ads in {videos} videos", lines[-1])
        with open(os.path.join(self.tools, "tavro_ads_output", "ai_decisions.log")) as handle:
            self.assertIn("-> keep", handle.read().splitlines()[-1])

    def test_the_code_is_the_first_match_of_the_code_pattern(self):
        runs = [
            ("tavro_code_grabber.py", "--duration", "30", "--from-profile", "--note",
             "promo code SPRINGSALE2024", "--wait-for-post", "1"),
            ("tavro_code_grabber.py",),
            ("tavro_poster.py", "--post", os.path.join(self.tools, "poster_queue"),
             "--grab-code", "--grab-duration", "180"),
        ]
        for argv in runs:
            with self.subTest(argv=argv):
                code, lines = self.run_tool(*argv)
                self.assertEqual(code, 0, lines)
                matches = [m.group(1) for m in map(CODE_RE.search, lines) if m]
                self.assertEqual(matches[0], CODE, lines)

    def test_a_random_code_matches_too(self):
        self.scenario({"tools": {"interval": 0}})
        lines = self.run_tool("tavro_code_grabber.py")[1]
        found = [m.group(1) for m in map(CODE_RE.search, lines) if m]
        self.assertEqual(len(found), 1)
        self.assertRegex(found[0], r"^#[A-Za-z0-9+/]{24}$")

    def test_debug_screen_dumps_the_screen_and_announces_no_code(self):
        code, lines = self.run_tool("tavro_code_grabber.py", "--debug-screen")
        self.assertEqual(code, 0)
        self.assertTrue(any("XCUIElementTypeSwitch" in line for line in lines))
        self.assertFalse(any(CODE_RE.search(line) for line in lines))

    def test_options_the_tools_refuse(self):
        cases = [
            ("tavro_code_grabber.py", "--duration", "180"),       # only the poster takes 180
            ("tavro_ad_finder.py", "--target-ads", "x"),
            ("tavro_poster.py", "--count", "2"),                  # --post is required
            ("tavro_poster.py", "--post", "/x", "--grab-duration", "90"),
        ]
        for argv in cases:
            with self.subTest(argv=argv):
                code, lines = self.run_tool(*argv)
                self.assertEqual(code, 2)
                self.assertTrue(lines[-1].startswith("usage:") or "error:" in lines[-1])

    def test_sigint_to_the_group_ends_a_run_cleanly(self):
        for argv in (("tavro_ad_finder.py", "--udid", "U"), ("tavro_code_grabber.py",
                                                               "--wait-for-post", "600")):
            with self.subTest(argv[0]):
                self.scenario({"tools": {"interval": 0.05}})
                proc, output = self.start_tool(*argv)
                self.assertTrue(output.wait_for("["))
                os.killpg(proc.pid, signal.SIGINT)
                self.assertEqual(proc.wait(timeout=10), 0)
                self.assertEqual(output.finish()[-1], "Interrupted — stopping cleanly.")

    def test_a_broken_tools_section_is_refused(self):
        self.scenario({"tools": {"interval": -1}})
        code, lines = self.run_tool("tavro_ad_finder.py")
        self.assertEqual(code, 2)
        self.assertIn("tools.interval has an unusable value -1", lines[-1])


class PosterTest(ToolsTestCase):
    def setUp(self):
        super().setUp()
        self.queue = os.path.join(self.tmp, "queue")
        for name in ("b.JPG", "a.png", ".hidden.jpg", "notes.txt", "used/old.png",
                     "set1/x.jpg", "set1/y.png", "set1/z.txt", "set1/caption.txt"):
            path = os.path.join(self.queue, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as handle:
                handle.write("sidecar for set1" if name == "set1/caption.txt" else "x")
        os.makedirs(os.path.join(self.queue, "empty"))
        with open(os.path.join(self.queue, "a.txt"), "w") as handle:
            handle.write("  sidecar for a \n")

    def posts(self):
        with open(os.path.join(self.tools, "tavro_poster_output", "posts.csv"),
                  newline="") as handle:
            return list(csv.DictReader(handle))

    def remaining(self):
        return sorted(n for n in os.listdir(self.queue) if n != "used")

    def test_posts_in_name_order_and_moves_items_to_used(self):
        code, _ = self.run_tool("tavro_poster.py", "--post", self.queue, "--count", "2",
                                "--caption", "  general  ", "--publish")
        self.assertEqual(code, 0)
        rows = self.posts()
        self.assertEqual([(r["item"], r["kind"], r["caption"], r["published"], r["tavro_code"])
                          for r in rows],
                         [("a.png", "photo", "sidecar for a", "True", ""),
                          ("b.JPG", "photo", "general", "True", "")])
        self.assertRegex(rows[0]["timestamp"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        self.assertEqual(self.remaining(), [".hidden.jpg", "empty", "notes.txt", "set1"])
        self.assertTrue(os.path.exists(os.path.join(self.queue, "used", "a.txt")))

        code, _ = self.run_tool("tavro_poster.py", "--post", self.queue, "--count", "5",
                                "--no-sidecars", "--grab-code")
        self.assertEqual(code, 0)
        last = self.posts()[-1]
        self.assertEqual((last["item"], last["kind"], last["caption"], last["published"],
                          last["tavro_code"]), ("set1", "carousel", "", "False", CODE))
        code, lines = self.run_tool("tavro_poster.py", "--post", self.queue)
        self.assertEqual((code, lines[-1]), (0, "[poster] nothing to post."))
        self.assertEqual(len(self.posts()), 3)

    def test_a_missing_folder_fails(self):
        code, lines = self.run_tool("tavro_poster.py", "--post", os.path.join(self.tmp, "no"))
        self.assertEqual(code, 1)
        self.assertIn("folder not found", lines[-1])


class _Backend(http.server.ThreadingHTTPServer):
    daemon_threads = True


class _Recorder(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        self.server.requests.append((self.path, self.headers, body))
        self.send_response(201)
        self.send_header("Content-Length", "0")
        self.end_headers()


class BackendTest(ToolsTestCase):
    def backend(self):
        """A recording backend; returns it and the tool environment that points at it."""
        server = _Backend(("127.0.0.1", 0), _Recorder)
        server.requests = []
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return server, self.env(TAVRO_SUPABASE_URL=f"http://127.0.0.1:{server.server_address[1]}/",
                                TAVRO_SUPABASE_KEY="service-key")

    def test_rows_reach_the_backend_and_a_dead_backend_is_only_reported(self):
        self.scenario({"tools": {"interval": 0, "ad_every": 1, "code": CODE}})
        server, env = self.backend()
        env["TAVRO_WDA_URL"] = "http://127.0.0.1:9"               # no screenshot to store
        self.assertEqual(self.run_tool("tavro_ad_finder.py", "--target-ads", "2", "--upload",
                                       env=env)[0], 0)
        self.assertEqual(self.run_tool("tavro_code_grabber.py", "--upload", "--note", " n ",
                                       env=env)[0], 0)
        paths = [path for path, _, _ in server.requests]
        self.assertEqual(paths, ["/rest/v1/tavro_ads"] * 2 + ["/rest/v1/tavro_codes"])
        for _, headers, _ in server.requests:
            self.assertEqual(headers["apikey"], "service-key")
            self.assertEqual(headers["Authorization"], "Bearer service-key")
        ad, code_row = json.loads(server.requests[0][2]), json.loads(server.requests[2][2])
        self.assertRegex(ad["found_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertIs(ad["suspicious"], False)
        self.assertEqual((code_row["code"], code_row["note"], code_row["used"]), (CODE, "n", False))

        env["TAVRO_SUPABASE_URL"] = "http://127.0.0.1:9"          # nothing listens there
        code, lines = self.run_tool("tavro_ad_finder.py", "--target-ads", "1", "--upload",
                                    env=env)
        self.assertEqual(code, 0)
        self.assertTrue(any("[backend] upload failed — could not reach" in line for line in lines))

    def test_without_upload_nothing_reaches_the_backend_and_the_run_says_so(self):
        self.scenario({"tools": {"interval": 0, "ad_every": 1, "code": CODE}})
        server, env = self.backend()
        env["TAVRO_WDA_URL"] = "http://127.0.0.1:9"
        runs = [
            ("tavro_ad_finder.py", "--target-ads", "2"),
            ("tavro_ad_finder.py", "--target-ads", "1", "--smart-filter", "--niche-only"),
            ("tavro_code_grabber.py", "--note", "kept"),
            ("tavro_code_grabber.py", "--from-profile", "--duration", "7"),
        ]
        for argv in runs:
            with self.subTest(argv=argv):
                server.requests.clear()
                code, lines = self.run_tool(*argv, env=env)
                self.assertEqual(code, 0, lines)
                self.assertEqual(server.requests, [])
                kept = [line for line in lines if "kept local" in line]
                self.assertEqual(len(kept), 1, lines)
                # The panel must take the line neither for a failed upload nor for a code.
                self.assertNotRegex(kept[0], r"(?i)upload\s+failed|failed\s+to\s+upload")
                self.assertIsNone(CODE_RE.search(kept[0]))
        # The found ads and the code still reach the output the panel reads.
        ad_lines = self.run_tool("tavro_ad_finder.py", "--target-ads", "2", env=env)[1]
        self.assertEqual(sum(1 for line in ad_lines if AD_FOUND_RE.search(line)), 2)
        grab_lines = self.run_tool("tavro_code_grabber.py", env=env)[1]
        self.assertEqual([m.group(1) for m in map(CODE_RE.search, grab_lines) if m], [CODE])
        self.assertEqual(server.requests, [])

    def test_upload_stores_a_webdriveragent_screenshot_with_the_ad(self):
        phone, local = free_port(), free_port()
        project = os.path.join(self.tmp, "WebDriverAgent.xcodeproj")
        os.makedirs(project)
        self.scenario({"devices": [{"udid": "U"}], "phone_ports": {"7101": phone, "7102":
                                                                  free_port()},
                       "wda": {"delay": 0, "http_port": 7101, "mjpeg_port": 7102,
                               "screen": {"width": 40, "height": 80}},
                       "tools": {"interval": 0, "ad_every": 1}})
        self.start_bin("xcodebuild", "-project", project, "-scheme", "WebDriverAgentRunner",
                       "-destination", "id=U", "test", stdout=subprocess.DEVNULL)
        self.start_bin("iproxy", f"{local}:7101", stdout=subprocess.DEVNULL)
        self.assertTrue(wait_until(lambda: port_open(phone) and port_open(local), 20))
        server, env = self.backend()
        env["TAVRO_WDA_URL"] = f"http://127.0.0.1:{local}"
        code, lines = self.run_tool("tavro_ad_finder.py", "--target-ads", "1", "--upload", env=env)
        self.assertEqual(code, 0, lines)
        (upload, headers, png), (row_path, _, row) = server.requests
        self.assertRegex(upload, r"^/storage/v1/object/tavro-ad-screenshots/"
                                 r"\d{4}-\d\d-\d\d/ad-\d+-1\.png$")
        self.assertEqual((headers["Content-Type"], headers["x-upsert"]), ("image/png", "true"))
        self.assertEqual(decode_png(png)[:2], (40, 80))
        self.assertEqual(row_path, "/rest/v1/tavro_ads")
        self.assertEqual(json.loads(row)["screenshot_url"],
                         upload[len("/storage/v1/object/tavro-ad-screenshots/"):])


class SpecialToolsTest(ToolsTestCase):
    def test_flood_prints_n_lines_with_an_ad_every_thousand(self):
        code, lines = self.run_tool("flood_tool.py", "25000")
        self.assertEqual((code, len(lines)), (0, 25000))
        self.assertEqual(sum(1 for line in lines if AD_FOUND_RE.search(line)), 25)
        self.scenario({"tools": {"flood": 3000}})
        lines = self.run_tool("tavro_ad_finder.py", "--udid", "U")[1]
        self.assertEqual((len(lines), sum(1 for line in lines if AD_FOUND_RE.search(line))),
                         (3000, 3))

    def test_stubborn_tool_and_its_grandchild_outlast_sigint_and_sigterm(self):
        proc, output = self.start_tool("stubborn_tool.py")
        self.assertTrue(output.wait_for("grandchild pid"))
        match = re.search(r"pid (\d+), grandchild pid (\d+)", output.snapshot()[0])
        tool, grandchild = int(match.group(1)), int(match.group(2))
        self.assertEqual(tool, proc.pid)
        self.assertEqual(os.getpgid(grandchild), proc.pid)
        for sig in (signal.SIGINT, signal.SIGTERM):
            os.killpg(proc.pid, sig)
        time.sleep(1)
        self.assertIsNone(proc.poll())
        self.assertTrue(_alive(grandchild))
        os.killpg(proc.pid, signal.SIGKILL)
        self.assertEqual(proc.wait(timeout=10), -signal.SIGKILL)
        self.assertTrue(wait_until(lambda: not _alive(grandchild)))


def _alive(pid):
    """Running: neither gone nor a zombie nobody has reaped. Linux tells in /proc; a Mac has no
    /proc, and ps prints the state there (empty when the process is gone)."""
    if sys.platform.startswith("linux"):
        try:
            with open(f"/proc/{pid}/stat") as handle:
                return handle.read().rsplit(")", 1)[1].split()[0] != "Z"
        except FileNotFoundError:
            return False
    state = subprocess.run(["ps", "-o", "stat=", "-p", str(pid)], capture_output=True,
                           text=True).stdout.strip()
    return state != "" and not state.startswith("Z")


if __name__ == "__main__":
    unittest.main()
