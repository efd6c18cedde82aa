"""REST tables: queries, counts, writes and every error form, over real HTTP."""

from urllib.parse import urlencode

from . import harness
from .harness import StandInCase

# One stand-in serves the whole module; each test starts from empty tables and buckets.
setUpModule, tearDownModule = harness.setUpModule, harness.tearDownModule

UPSERT = {"Prefer": "resolution=merge-duplicates,return=minimal"}
MINIMAL = {"Prefer": "return=minimal"}
AD_COLUMNS = ["id", "found_at", "suspicious", "screenshot_url", "screenshot_urls", "advertiser",
              "caption", "cta", "landing_url", "reason"]


def q(*pairs):
    """Form-encodes like the client does: `*` → %2A, `:` → %3A, `+` → %2B, `"` → %22."""
    return urlencode(pairs)


class QueryTest(StandInCase):
    def setUp(self):
        super().setUp()
        rows = [
            {"id": 1, "found_at": "2025-03-01T07:59:59+00:00", "suspicious": False,
             "advertiser": "a,b"},
            {"id": 2, "found_at": "2025-03-01T09:00:00+01:00", "suspicious": True,
             "advertiser": "c)d"},
            {"id": 3, "found_at": "2025-03-01T10:30:00.25Z", "suspicious": False,
             "advertiser": 'q"x'},
            {"id": 4, "found_at": None, "suspicious": True, "advertiser": None},
        ]
        self.assertEqual(self.rest("POST", "tavro_ads", rows, UPSERT).status, 201)

    def ids(self, query):
        response = self.rest("GET", "tavro_ads?" + query)
        self.assertEqual(response.status, 200, response)
        return [row["id"] for row in response.json()]

    def test_newest_first_with_limit(self):
        query = q(("select", "*"), ("order", "found_at.desc"), ("limit", "2"))
        response = self.rest("GET", "tavro_ads?" + query)
        self.assertEqual(response.status, 200)
        self.assertEqual(response.headers["content-type"], "application/json; charset=utf-8")
        self.assertEqual(response.headers["content-range"], "0-1/*")
        rows = response.json()
        # Descending order puts NULL first, as PostgreSQL does.
        self.assertEqual([r["id"] for r in rows], [4, 3])
        self.assertEqual(list(rows[1]), AD_COLUMNS)
        self.assertEqual(rows[1]["found_at"], "2025-03-01T10:30:00.25+00:00")

    def test_order_directions_and_nulls(self):
        for order, expected in [("found_at.asc", [1, 2, 3, 4]), ("found_at.desc", [4, 3, 2, 1]),
                                ("found_at.desc.nullslast", [3, 2, 1, 4]),
                                ("suspicious.desc,id.asc", [2, 4, 1, 3])]:
            with self.subTest(order=order):
                self.assertEqual(self.ids(q(("order", order))), expected)

    def test_filters(self):
        cases = [
            # One instant written with different offsets, or none (read as UTC).
            (("found_at", "gte.2025-03-01T08:00:00+00:00"), [2, 3]),
            (("found_at", "gte.2025-03-01T03:00:00-05:00"), [2, 3]),
            (("found_at", "eq.2025-03-01T08:00:00"), [2]),
            (("found_at", "gte.2025-03-01T08:00:00.000001Z"), [3]),
            (("suspicious", "eq.true"), [2, 4]),
            (("suspicious", "is.false"), [1, 3]),
            (("advertiser", "is.null"), [4]),
            (("advertiser", "neq.a,b"), [2, 3]),
            (("id", "in.(1,3)"), [1, 3]),
            (("id", 'in.("2","4")'), [2, 4]),
            (("advertiser", 'in.("a,b","c)d")'), [1, 2]),
            (("advertiser", r'in.("q\"x")'), [3]),
            (("advertiser", "in.()"), []),
            (("id", "not.in.(1,2)"), [3, 4]),
        ]
        for pair, expected in cases:
            with self.subTest(filter=pair):
                self.assertEqual(self.ids(q(pair, ("order", "id.asc"))), expected)

    def test_empty_result(self):
        response = self.rest("GET", "tavro_ads?" + q(("id", "in.()")))
        self.assertEqual((response.status, response.body), (200, b"[]"))
        self.assertEqual(response.headers["content-range"], "*/*")

    def test_select_columns_and_alias(self):
        query = q(("select", "id,screenshot_url,when:found_at"), ("id", "eq.2"))
        self.assertEqual(self.rest("GET", "tavro_ads?" + query).json(),
                         [{"id": 2, "screenshot_url": None, "when": "2025-03-01T08:00:00+00:00"}])

    def test_offset_and_range(self):
        self.assertEqual(self.ids(q(("order", "id.asc"), ("offset", "1"), ("limit", "2"))), [2, 3])
        response = self.rest("GET", "tavro_ads?order=id.asc", headers={"Range": "2-9"})
        self.assertEqual([r["id"] for r in response.json()], [3, 4])
        self.assertEqual(response.headers["content-range"], "2-3/*")


class CountTest(StandInCase):
    COUNT = {"Prefer": "count=exact", "Range": "0-0", "Range-Unit": "items"}

    def fill(self, n):
        if n:
            rows = [{"captured_at": "2025-03-0%dT12:00:00Z" % (1 + i % 2), "code": "C%d" % i}
                    for i in range(n)]
            self.assertEqual(self.rest("POST", "tavro_codes", rows).status, 201)

    def test_exact_count_with_one_row_range(self):
        for rows, status, content_range, returned in [(0, 200, "*/0", 0), (1, 200, "0-0/1", 1),
                                                      (57, 206, "0-0/57", 1)]:
            with self.subTest(rows=rows):
                self.sim.reset()
                self.fill(rows)
                response = self.rest("GET", "tavro_codes?select=id", headers=self.COUNT)
                self.assertEqual(response.status, status)
                self.assertEqual(response.headers["content-range"], content_range)
                self.assertEqual(len(response.json()), returned)

    def test_count_follows_filters(self):
        self.fill(57)
        query = q(("captured_at", "gte.2025-03-02T00:00:00+00:00"), ("select", "id"))
        response = self.rest("GET", "tavro_codes?" + query, headers=self.COUNT)
        self.assertEqual(response.headers["content-range"], "0-0/28")

    def test_range_past_the_end(self):
        self.fill(57)
        headers = dict(self.COUNT, Range="60-60")
        response = self.rest("GET", "tavro_codes?select=id", headers=headers)
        self.assertError(response, 416, "PGRST103")
        self.assertEqual(response.headers["content-range"], "*/57")


class WriteTest(StandInCase):
    def config(self):
        rows = self.rest("GET", "tavro_config?" + q(("select", "*"), ("id", "eq.1"))).json()
        return rows[0] if rows else None

    def test_upsert_inserts_then_updates_only_sent_columns(self):
        self.assertIsNone(self.config())
        body = {"dwell_min": 4.25, "swipe_jitter_px": 12, "id": 1}
        first = self.rest("POST", "tavro_config", body, UPSERT)
        self.assertEqual((first.status, first.body), (201, b""))
        self.assertEqual(first.headers["content-range"], "*/*")
        row = self.config()
        self.assertEqual((row["dwell_min"], row["swipe_jitter_px"], row["dwell_max"]),
                         (4.25, 12, 9))
        body = {"dwell_max": 12.5, "like_niche_ads": True, "id": 1}
        second = self.rest("POST", "tavro_config", body, UPSERT)
        self.assertEqual((second.status, second.body), (200, b""))
        row = self.config()
        self.assertEqual((row["dwell_min"], row["dwell_max"], row["like_niche_ads"]),
                         (4.25, 12.5, True))

    def test_bulk_upsert_with_one_new_row_is_a_201(self):
        self.rest("POST", "tavro_codes", [{"id": 1, "code": "A"}], UPSERT)
        both = [{"id": 1, "code": "A2"}, {"id": 2, "code": "B"}]
        self.assertEqual(self.rest("POST", "tavro_codes", both, UPSERT).status, 201)
        rows = self.rest("GET", "tavro_codes?order=id.asc").json()
        self.assertEqual([(r["id"], r["code"], r["used"]) for r in rows],
                         [(1, "A2", False), (2, "B", False)])

    def test_insert_fills_defaults_and_assigns_ids(self):
        rows = [{"screenshot_urls": ["a.png", "b.png"]}, {"screenshot_urls": None}]
        response = self.rest("POST", "tavro_ads", rows, {"Prefer": "return=representation"})
        self.assertEqual(response.status, 201)
        rows = response.json()
        self.assertEqual([(r["id"], r["suspicious"], r["screenshot_urls"]) for r in rows],
                         [(1, False, ["a.png", "b.png"]), (2, False, None)])
        self.assertRegex(rows[0]["found_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00$")

    def test_patch_sets_a_mark(self):
        self.rest("POST", "tavro_codes", [{"id": 7, "code": "A"}, {"id": 8, "code": "B"}])
        response = self.rest("PATCH", "tavro_codes?id=eq.7", {"used": True}, MINIMAL)
        self.assertEqual((response.status, response.body), (204, b""))
        nothing = self.rest("PATCH", "tavro_codes?id=eq.99", {"used": True}, MINIMAL)
        self.assertEqual(nothing.status, 204)
        rows = self.rest("GET", "tavro_codes?order=id.asc").json()
        self.assertEqual([r["used"] for r in rows], [True, False])

    def test_delete_by_id_list(self):
        self.rest("POST", "tavro_ads", [{"id": i} for i in (12, 13, 14)])
        response = self.rest("DELETE", "tavro_ads?" + q(("id", 'in.("12","14")')), headers=MINIMAL)
        self.assertEqual((response.status, response.body), (204, b""))
        self.assertEqual([r["id"] for r in self.rest("GET", "tavro_ads").json()], [13])

    def test_floats_come_back_as_postgres_prints_them(self):
        body = {"id": 1, "dwell_max": 10.0, "dwell_min": "1e-5", "like_chance": 0.1}
        self.rest("POST", "tavro_config", body)
        row = self.config()
        self.assertEqual(self.rest("GET", "tavro_config?select=dwell_max").body,
                         b'[{"dwell_max":10}]')
        self.assertEqual((row["dwell_min"], row["like_chance"]), (1e-05, 0.1))


class ErrorTest(StandInCase):
    def test_error_forms(self):
        no_banana = "column tavro_ads.banana does not exist"
        cases = [
            ("GET", "banana?select=*", None, 404, "PGRST205",
             "Could not find the table 'public.banana' in the schema cache"),
            ("GET", "tavro_ads?suspicious=0", None, 400, "PGRST100", None),
            ("GET", "tavro_ads?id=banana.1", None, 400, "PGRST100", None),
            ("GET", "tavro_ads?id=in.(1,2", None, 400, "PGRST100", None),
            ("GET", "tavro_ads?id=in.(1)2,3)", None, 400, "PGRST100", None),
            ("GET", "tavro_ads?order=id.sideways", None, 400, "PGRST100", None),
            ("GET", "tavro_ads?limit=ten", None, 400, "PGRST100", None),
            ("GET", "tavro_ads?select=banana", None, 400, "42703", no_banana),
            ("GET", "tavro_ads?banana=eq.1", None, 400, "42703", no_banana),
            ("GET", "tavro_ads?order=banana.desc", None, 400, "42703", no_banana),
            ("GET", "tavro_ads?id=eq.abc", None, 400, "22P02",
             'invalid input syntax for type bigint: "abc"'),
            ("GET", 'tavro_ads?id=in.("12","ab")', None, 400, "22P02",
             'invalid input syntax for type bigint: "ab"'),
            ("GET", "tavro_ads?suspicious=eq.maybe", None, 400, "22P02",
             'invalid input syntax for type boolean: "maybe"'),
            # An unencoded "+" arrives as a blank, so the offset is lost and the text is refused.
            ("GET", "tavro_ads?found_at=gte.2025-03-01T08:00:00+00:00", None, 400, "22007",
             'invalid input syntax for type timestamp with time zone: "2025-03-01T08:00:00 00:00"'),
            ("POST", "tavro_ads", {"banana": 1}, 400, "PGRST204",
             "Could not find the 'banana' column of 'tavro_ads' in the schema cache"),
            ("POST", "tavro_config", {"id": 1, "swipe_jitter_px": 30.5}, 400, "22P02",
             'invalid input syntax for type integer: "30.5"'),
            ("POST", "tavro_config", {"dwell_min": 1}, 400, "23502", None),
            ("POST", "tavro_ads", [{"id": 1}, {"caption": "x"}], 400, "PGRST102",
             "All object keys must match"),
            ("POST", "tavro_ads", b"{not json", 400, "PGRST102", "Empty or invalid json"),
            ("PATCH", "tavro_codes", {"used": True}, 400, "21000",
             "UPDATE requires a WHERE clause"),
            ("DELETE", "tavro_codes", None, 400, "21000", "DELETE requires a WHERE clause"),
        ]
        for method, path, body, status, code, message in cases:
            with self.subTest(method=method, path=path):
                error = self.assertError(self.rest(method, path, body), status, code, message)
                self.assertEqual(sorted(error), ["code", "details", "hint", "message"])

    def test_duplicate_insert_without_upsert(self):
        self.rest("POST", "tavro_codes", {"id": 5, "code": "A"})
        again = self.rest("POST", "tavro_codes", {"id": 5, "code": "B"})
        error = self.assertError(again, 409, "23505")
        self.assertEqual(error["details"], "Key (id)=(5) already exists.")
        self.assertEqual(self.rest("GET", "tavro_codes?select=code").json(), [{"code": "A"}])

    def test_failed_bulk_write_changes_nothing(self):
        self.rest("POST", "tavro_codes", {"id": 5, "code": "A"})
        both = [{"id": 6, "code": "B"}, {"id": 5, "code": "C"}]
        self.assertEqual(self.rest("POST", "tavro_codes", both).status, 409)
        self.assertEqual(self.rest("GET", "tavro_codes?select=id").json(), [{"id": 5}])
