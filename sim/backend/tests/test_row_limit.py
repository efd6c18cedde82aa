"""The server's row cap on reads: capped pages, exact totals beyond the cap, paging past it."""

import subprocess
import sys
import unittest

from . import harness
from .harness import StandIn, StandInCase

# The module's shared stand-in runs with the default cap; SmallCapTest starts its own.
setUpModule, tearDownModule = harness.setUpModule, harness.tearDownModule

COUNT = {"Prefer": "count=exact"}


class CapCase(StandInCase):
    def fill(self, n):
        """n codes with ids 1..n (the tables start empty, so identities start at 1)."""
        rows = [{"code": "C%d" % i} for i in range(1, n + 1)]
        self.assertEqual(self.rest("POST", "tavro_codes", rows).status, 201)

    def read(self, query, headers=None, status=200):
        response = self.rest("GET", "tavro_codes?select=id&order=id.asc" + query, headers=headers)
        self.assertEqual(response.status, status, response)
        return [row["id"] for row in response.json()], response.headers["content-range"]


class DefaultCapTest(CapCase):
    def test_a_plain_read_stops_at_a_thousand_rows(self):
        self.fill(1001)
        ids, content_range = self.read("")
        self.assertEqual(ids, list(range(1, 1001)))
        self.assertEqual(content_range, "0-999/*")
        ids, content_range = self.read("", COUNT, status=206)
        self.assertEqual(content_range, "0-999/1001")
        self.assertEqual(self.read("&offset=1000")[0], [1001])


class SmallCapTest(CapCase):
    MAX_ROWS = 25
    ROWS = 60

    @classmethod
    def setUpClass(cls):
        cls.sim = StandIn("--max-rows", str(cls.MAX_ROWS))

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def setUp(self):
        super().setUp()
        self.fill(self.ROWS)

    def test_pages_are_capped_whatever_was_asked(self):
        # (query, headers, status, Content-Range, first id, last id)
        cases = [
            ("", None, 200, "0-24/*", 1, 25),
            ("", COUNT, 206, "0-24/60", 1, 25),
            ("&limit=1000", COUNT, 206, "0-24/60", 1, 25),
            ("&limit=25", None, 200, "0-24/*", 1, 25),
            # A limit below the cap is still the client's to choose.
            ("&limit=7", COUNT, 206, "0-6/60", 1, 7),
            ("", {"Range": "0-99"}, 200, "0-24/*", 1, 25),
            ("", {"Range": "10-"}, 200, "10-34/*", 11, 35),
            ("&offset=30&limit=100", None, 200, "30-54/*", 31, 55),
            # The last page is short, and a count still says 206 since it is not every row.
            ("&offset=50", COUNT, 206, "50-59/60", 51, 60),
            ("", dict(COUNT, Range="40-"), 206, "40-59/60", 41, 60),
        ]
        for query, headers, status, content_range, first, last in cases:
            with self.subTest(query=query, headers=headers):
                ids, got_range = self.read(query, headers, status)
                self.assertEqual(got_range, content_range)
                self.assertEqual(ids, list(range(first, last + 1)))

    def test_offset_paging_reaches_every_row_once(self):
        seen, offset = [], 0
        while True:
            # Every page holds fewer rows than the count, the empty one after the end too.
            ids, content_range = self.read("&offset=%d" % offset, COUNT, status=206)
            if not ids:
                self.assertEqual(content_range, "*/%d" % self.ROWS)
                break
            self.assertEqual(content_range, "%d-%d/%d" % (offset, offset + len(ids) - 1,
                                                          self.ROWS))
            seen += ids
            offset += len(ids)
        self.assertEqual(seen, list(range(1, self.ROWS + 1)))

    def test_count_follows_filters_past_the_cap(self):
        ids, content_range = self.read("&id=gt.10", COUNT, status=206)
        self.assertEqual(content_range, "0-24/50")
        self.assertEqual(ids, list(range(11, 36)))
        ids, content_range = self.read("&id=gt.40", COUNT, status=200)
        self.assertEqual(content_range, "0-19/20")
        self.assertEqual(len(ids), 20)

    def test_a_range_past_the_end_is_still_refused(self):
        response = self.rest("GET", "tavro_codes?select=id", headers=dict(COUNT, Range="61-70"))
        self.assertError(response, 416, "PGRST103")
        self.assertEqual(response.headers["content-range"], "*/60")

    def test_rows_sent_back_by_writes_are_not_capped(self):
        representation = {"Prefer": "return=representation"}
        more = [{"code": "N%d" % i} for i in range(30)]
        inserted = self.rest("POST", "tavro_codes", more, representation)
        self.assertEqual(len(inserted.json()), 30)
        patched = self.rest("PATCH", "tavro_codes?id=lte.40", {"used": True}, representation)
        self.assertEqual((patched.status, len(patched.json())), (200, 40))
        deleted = self.rest("DELETE", "tavro_codes?used=is.true", headers=representation)
        self.assertEqual(sorted(r["id"] for r in deleted.json()), list(range(1, 41)))
        self.assertEqual(self.read("&used=is.true")[0], [])


class MaxRowsOptionTest(unittest.TestCase):
    def test_only_a_positive_whole_number_is_accepted(self):
        for value in ("0", "-5", "ten", "2.5", ""):
            with self.subTest(value=value):
                run = subprocess.run([sys.executable, harness.SERVER, "--max-rows", value],
                                     capture_output=True, text=True, timeout=15)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn("argument --max-rows: expected a whole number", run.stderr)
                self.assertEqual(run.stdout, "")


if __name__ == "__main__":
    unittest.main()
