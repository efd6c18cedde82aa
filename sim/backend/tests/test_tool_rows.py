"""The simulated tools write their rows into the stand-in's tables: every column they send must
exist there, or the insert is refused and the demo loses what the tool found."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

from . import harness
from .harness import StandInCase

setUpModule, tearDownModule = harness.setUpModule, harness.tearDownModule

TOOLS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                     "tools")
CODE = "#StandIn1234/abcd+XYZ"


class ToolRowsTest(StandInCase):
    def setUp(self):
        super().setUp()
        self.work = tempfile.mkdtemp(prefix="tool-rows-")
        self.addCleanup(shutil.rmtree, self.work, True)
        scenario = os.path.join(self.work, "scenario.json")
        with open(scenario, "w", encoding="utf-8") as handle:
            json.dump({"tools": {"interval": 0, "ad_every": 1, "code": CODE}}, handle)
        self.env = dict(os.environ, TAVRO_SIM=scenario, TAVRO_SUPABASE_URL=self.sim.url,
                        TAVRO_SUPABASE_KEY=harness.KEY)

    def run_tool(self, script, *args):
        result = subprocess.run([sys.executable, "-u", os.path.join(TOOLS, script), *args],
                                cwd=self.work, env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=60)
        lines = result.stdout.decode("utf-8", "replace").splitlines()
        self.assertEqual(result.returncode, 0, lines)
        self.assertFalse([line for line in lines if "upload failed" in line], lines)
        return lines

    def rows(self, table, order):
        response = self.rest("GET", "%s?select=*&order=%s" % (table, order))
        self.assertEqual(response.status, 200, response)
        return response.json()

    def test_a_grabbed_code_is_stored_with_its_period_and_note(self):
        self.run_tool("tavro_code_grabber.py", "--upload", "--duration", "30", "--note",
                      " spring ")
        (row,) = self.rows("tavro_codes", "id.asc")
        self.assertEqual((row["code"], row["duration_days"], row["note"], row["used"]),
                         (CODE, 30, "spring", False))
        self.assertRegex(row["captured_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00$")

    def test_found_ads_are_stored(self):
        self.run_tool("tavro_ad_finder.py", "--target-ads", "2", "--upload")
        rows = self.rows("tavro_ads", "id.asc")
        self.assertEqual(len(rows), 2)
        for row in rows:
            self.assertTrue(row["advertiser"] and row["caption"].endswith("@" + row["advertiser"]))
            self.assertIs(row["suspicious"], False)
            self.assertIsNone(row["screenshot_url"])

    def test_a_refused_insert_is_reported_as_a_failed_upload(self):
        self.env["TAVRO_SUPABASE_KEY"] = "wrong-key"
        result = subprocess.run(
            [sys.executable, "-u", os.path.join(TOOLS, "tavro_code_grabber.py"), "--upload"],
            cwd=self.work, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            timeout=60)
        lines = result.stdout.decode("utf-8", "replace").splitlines()
        self.assertTrue([line for line in lines
                         if line.startswith("[backend] upload failed — /rest/v1/tavro_codes "
                                            "refused: HTTP 401")], lines)
