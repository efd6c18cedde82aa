"""The key check, the request log, failure injection and start-up."""

import base64
import http.client
import json
import os
import re
import socket
import threading
import time

from . import harness
from .harness import AUTH, KEY, StandInCase

# One stand-in serves the whole module; each test starts from empty tables and buckets.
setUpModule, tearDownModule = harness.setUpModule, harness.tearDownModule

ADS = "/rest/v1/tavro_ads"


class KeyTest(StandInCase):
    NO_KEY = {"message": "No API key found in request",
              "hint": "No `apikey` request header or url param was found."}
    BAD_KEY = {"message": "Invalid API key",
               "hint": "Double check your Supabase `anon` or `service_role` API key."}

    def test_both_headers_must_carry_the_key(self):
        good = "Bearer " + KEY
        cases = [
            ({}, 401, self.NO_KEY),
            ({"Authorization": good}, 401, self.NO_KEY),
            ({"apikey": "wrong", "Authorization": good}, 401, self.BAD_KEY),
            ({"apikey": KEY}, 401, self.BAD_KEY),
            ({"apikey": KEY, "Authorization": "Bearer wrong"}, 401, self.BAD_KEY),
            ({"apikey": KEY, "Authorization": good}, 200, None),
            ({"apikey": KEY, "Authorization": "bearer " + KEY}, 200, None),
        ]
        for path in (ADS + "?select=id", "/storage/v1/object/tavro-control-releases/missing.json"):
            for headers, status, body in cases:
                with self.subTest(path=path, headers=headers):
                    response = self.sim.request("GET", path, headers=headers, key=False)
                    if body is None:
                        self.assertNotEqual(response.status, 401, response)
                    else:
                        self.assertEqual((response.status, response.json()), (status, body))

    def test_key_as_url_parameter(self):
        response = self.sim.request("GET", ADS + "?select=id&apikey=" + KEY,
                                    headers={"Authorization": "Bearer " + KEY}, key=False)
        self.assertEqual((response.status, response.body), (200, b"[]"))

    def test_unknown_route(self):
        response = self.sim.request("GET", "/auth/v1/user")
        self.assertEqual(response.status, 404)
        self.assertEqual(response.json(), {"message": "no Route matched with those values"})


class RequestLogTest(StandInCase):
    def entries(self, since=None):
        path = "requests" + ("?since=%d" % since if since is not None else "")
        response = self.sim.control("GET", path)
        self.assertEqual(response.status, 200)
        return response.json()

    def test_records_the_exact_wire_request(self):
        self.sim.request("POST", "/rest/v1/tavro_config", {"dwell_min": 4.0, "id": 1},
                         {"Prefer": "resolution=merge-duplicates,return=minimal"})
        self.sim.request("GET", ADS + "?select=%2A&order=found_at.desc&limit=100")
        first, second = self.entries()
        self.assertEqual((first["method"], first["path"], first["query"]),
                         ("POST", "/rest/v1/tavro_config", ""))
        self.assertEqual(json.loads(first["body"]), {"dwell_min": 4.0, "id": 1})
        self.assertEqual(first["body_encoding"], "text")
        self.assertEqual(first["headers"]["prefer"], "resolution=merge-duplicates,return=minimal")
        self.assertEqual(first["headers"]["content-type"], "application/json")
        self.assertEqual((first["headers"]["apikey"], first["headers"]["authorization"]),
                         (KEY, "Bearer " + KEY))
        self.assertIn(["Prefer", "resolution=merge-duplicates,return=minimal"],
                      first["header_list"])
        self.assertEqual((second["path"], second["query"], second["body"]),
                         (ADS, "select=%2A&order=found_at.desc&limit=100", ""))
        self.assertGreater(second["seq"], first["seq"])
        self.assertEqual([e["seq"] for e in self.entries(since=first["seq"])], [second["seq"]])

    def test_binary_bodies_travel_as_base64(self):
        data = b"\x89PNG\r\n\x1a\n\xff\xfe"
        self.sim.request("POST", "/storage/v1/object/tavro-ad-screenshots/a.png", data,
                         {"Content-Type": "image/png", "x-upsert": "true"})
        (entry,) = self.entries()
        self.assertEqual(entry["body_encoding"], "base64")
        self.assertEqual(base64.b64decode(entry["body"]), data)

    def test_file_holds_one_json_line_per_request_and_clearing_empties_it(self):
        for _ in range(3):
            self.sim.request("GET", ADS)
        self.sim.control("GET", "fault")  # control requests are not logged
        with open(os.path.join(self.sim.data, "requests.jsonl"), encoding="utf-8") as handle:
            lines = [json.loads(line) for line in handle]
        self.assertEqual([(e["method"], e["path"]) for e in lines], [("GET", ADS)] * 3)
        self.assertEqual(self.sim.control("DELETE", "requests").status, 200)
        self.assertEqual(self.entries(), [])


class FaultTest(StandInCase):
    def fault(self, **fault):
        response = self.sim.control("POST", "fault", fault)
        self.assertEqual(response.status, 200, response)
        return response.json()["id"]

    def test_status_with_body_and_headers_then_normal_service(self):
        self.fault(match=ADS, mode="status", status=200, body="[]",
                   headers={"Content-Range": "0-0/*"})
        injected = self.sim.request("GET", ADS + "?select=id")
        self.assertEqual((injected.status, injected.body, injected.headers["content-range"]),
                         (200, b"[]", "0-0/*"))
        self.assertEqual(injected.headers["content-type"], "application/json; charset=utf-8")
        self.fault(match="/rest/", mode="status", status=503, body="down for maintenance", count=2)
        for _ in range(2):
            self.assertEqual(self.sim.request("GET", ADS).body, b"down for maintenance")
        self.assertEqual(self.sim.request("GET", ADS).status, 200)

    def test_regex_and_method_narrow_the_match(self):
        self.fault(regex=r"select=id\b", method="GET", mode="status", status=500, count=None)
        self.assertEqual(self.sim.request("GET", ADS + "?select=id").status, 500)
        self.assertEqual(self.sim.request("GET", ADS + "?select=id").status, 500)
        self.assertEqual(self.sim.request("GET", ADS + "?select=*").status, 200)
        self.assertEqual(self.sim.request("DELETE", ADS + "?select=id&id=eq.1").status, 204)
        self.assertEqual(len(self.sim.control("GET", "fault").json()), 1)
        self.sim.control("DELETE", "fault")
        self.assertEqual(self.sim.request("GET", ADS + "?select=id").status, 200)

    def test_stall_holds_the_answer_until_released(self):
        self.fault(match=ADS, mode="stall", seconds=30)
        with self.assertRaises(socket.timeout):
            self.sim.request("GET", ADS, timeout=0.3)
        # The stalled request was received and logged before the wait.
        self.assertEqual(len(self.sim.control("GET", "requests").json()), 1)
        results = []
        waiter = threading.Thread(
            target=lambda: results.append(self.sim.request("GET", ADS, timeout=10)))
        self.fault(match=ADS, mode="stall", seconds=30)
        waiter.start()
        time.sleep(0.2)
        started = time.monotonic()
        self.sim.control("DELETE", "fault")
        waiter.join(5)
        self.assertEqual(results[0].status, 200)
        self.assertLess(time.monotonic() - started, 5)

    def test_drop_closes_without_an_answer(self):
        self.fault(match=ADS, mode="drop")
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionResetError)):
            self.sim.request("GET", ADS)
        self.assertEqual(self.sim.request("GET", ADS).status, 200)

    def test_non_json_success(self):
        self.fault(match=ADS, mode="non_json")
        response = self.sim.request("GET", ADS)
        self.assertEqual(response.status, 200)
        self.assertTrue(response.headers["content-type"].startswith("text/html"))
        with self.assertRaises(ValueError):
            json.loads(response.body)

    def test_truncate_breaks_off_the_body(self):
        name = "/storage/v1/object/tavro-control-releases/big.bin"
        self.sim.request("POST", name, bytes(range(256)) * 40,
                         {"Content-Type": "application/zip", "x-upsert": "true"})
        self.fault(match=name, mode="truncate", fraction=0.4)
        with self.assertRaises(http.client.IncompleteRead) as caught:
            self.sim.request("GET", name)
        self.assertEqual(len(caught.exception.partial), 4096)
        self.assertEqual(len(self.sim.request("GET", name).body), 10240)

    def test_unsized_answers_chunked_without_a_length(self):
        name = "/storage/v1/object/tavro-control-releases/big.bin"
        data = bytes(range(256)) * 600  # more than one 64 KiB chunk
        self.sim.request("POST", name, data, {"Content-Type": "application/zip", "x-upsert": "true"})
        self.fault(match=name, mode="unsized")
        response = self.sim.request("GET", name)
        self.assertNotIn("content-length", response.headers)
        self.assertEqual(response.headers["transfer-encoding"], "chunked")
        self.assertEqual(response.body, data)

    def test_pause_holds_the_rest_of_the_body_until_released(self):
        name = "/storage/v1/object/tavro-control-releases/big.bin"
        data = bytes(range(256)) * 40
        self.sim.request("POST", name, data, {"Content-Type": "application/zip", "x-upsert": "true"})
        self.fault(match=name, mode="pause", fraction=0.4, seconds=30)
        connection = http.client.HTTPConnection("127.0.0.1", self.sim.port, timeout=10)
        connection.request("GET", name, headers=AUTH)
        answer = connection.getresponse()
        self.assertEqual(answer.getheader("Content-Length"), str(len(data)))
        self.assertEqual(answer.read(4096), data[:4096])  # what came before the pause
        self.sim.control("DELETE", "fault")
        self.assertEqual(answer.read(), data[4096:])
        connection.close()

    def test_bad_faults(self):
        cases = [
            ({"match": ADS, "mode": "explode"}, "mode must be one of"),
            ({"mode": "drop"}, 'exactly one of "match"'),
            ({"match": ADS, "regex": "x", "mode": "drop"}, 'exactly one of "match"'),
            ({"regex": "(", "mode": "drop"}, "bad regex"),
            ({"match": ADS, "mode": "drop", "count": 0}, '"count" must be'),
            ({"match": ADS, "mode": "status", "status": "500"}, '"status" must be'),
            ({"match": ADS, "mode": "truncate", "fraction": 1.5}, '"fraction" must be'),
        ]
        for fault, text in cases:
            with self.subTest(fault=fault):
                response = self.sim.control("POST", "fault", fault)
                self.assertEqual(response.status, 400)
                self.assertIn(text, response.json()["error"])
        self.assertEqual(self.sim.control("GET", "fault").json(), [])


class StartupTest(StandInCase):
    def test_ready_line_and_loopback_only(self):
        self.assertRegex(self.sim.ready_line, r"^backend stand-in at http://127\.0\.0\.1:\d+\n$")
        # All of 127/8 reaches the loopback device: a listener on every interface answers here.
        probe = socket.socket()
        probe.settimeout(1)
        with self.assertRaises(ConnectionRefusedError):
            probe.connect(("127.0.0.2", self.sim.port))
        probe.close()

    def test_preflight_needs_no_key(self):
        response = self.sim.request("OPTIONS", ADS, key=False)
        self.assertEqual(response.status, 200)
        self.assertEqual(response.headers["access-control-allow-origin"], "*")
        self.assertIn("apikey", response.headers["access-control-allow-headers"])
        self.assertTrue(re.search(r"\bPATCH\b", response.headers["access-control-allow-methods"]))
