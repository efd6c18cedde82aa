"""Storage: upload, download, signing, listing, deletion and the 400-with-statusCode errors."""

import os
import re
import time
from urllib.parse import quote

from . import harness
from .harness import StandInCase

# One stand-in serves the whole module; each test starts from empty tables and buckets.
setUpModule, tearDownModule = harness.setUpModule, harness.tearDownModule

BUCKET = "tavro-ad-screenshots"
ISO_MS = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")


def obj(bucket, name):
    return "object/%s/%s" % (bucket, quote(name, safe="/"))


class StorageCase(StandInCase):
    def upload(self, name, data=b"bytes", content_type="image/png", upsert=True, bucket=BUCKET):
        headers = {"Content-Type": content_type}
        if upsert:
            headers["x-upsert"] = "true"
        response = self.storage("POST", obj(bucket, name), data, headers)
        time.sleep(0.005)  # distinct creation times for the listings' order
        return response

    def assertStorageError(self, response, status_text, code):
        self.assertEqual(response.status, 400, response)
        body = response.json()
        self.assertEqual((body["statusCode"], body["code"]), (status_text, code), body)
        self.assertEqual(sorted(body), ["code", "error", "message", "statusCode"])
        return body


class ObjectTest(StorageCase):
    def test_upload_then_download_with_key(self):
        name = "2025-03-01/my photo (1).png"
        response = self.upload(name, b"\x89PNG first", "image/png")
        self.assertEqual(response.status, 200, response)
        answer = response.json()
        self.assertEqual(answer["Key"], BUCKET + "/" + name)
        self.assertRegex(answer["Id"], r"^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$")
        fetched = self.storage("GET", obj(BUCKET, name))
        self.assertEqual((fetched.status, fetched.body), (200, b"\x89PNG first"))
        self.assertEqual(fetched.headers["content-type"], "image/png")
        # A repeated upload with x-upsert replaces the object in place.
        replaced = self.upload(name, b"second", "image/jpeg")
        self.assertEqual(replaced.json()["Id"], answer["Id"])
        fetched = self.storage("GET", obj(BUCKET, name))
        self.assertEqual((fetched.body, fetched.headers["content-type"]), (b"second", "image/jpeg"))

    def test_names_never_reach_outside_the_data_folder(self):
        names = ["../../escape.txt", "a/../../../escape2.txt", "/etc/passwd"]
        for name in names:
            response = self.storage("POST", "object/%s/%s" % (BUCKET, name), b"x",
                                    {"Content-Type": "text/plain", "x-upsert": "true"})
            self.assertEqual(response.status, 200, response)
        self.assertEqual(self.storage("GET", "object/%s/../../escape.txt" % BUCKET).body, b"x")
        parent = os.path.dirname(self.sim.data)
        for name in ("escape.txt", "escape2.txt"):
            self.assertFalse(os.path.exists(os.path.join(parent, name)))
        for folder, _, files in os.walk(self.sim.data):
            self.assertNotIn("escape.txt", files, folder)
        with open("/etc/passwd", "rb") as handle:
            self.assertNotEqual(handle.read(), b"x")

    def test_delete_one(self):
        self.upload("gone.png")
        response = self.storage("DELETE", obj(BUCKET, "gone.png"))
        self.assertEqual(response.status, 200)
        self.assertEqual(response.json(), {"message": "Successfully deleted"})
        self.assertStorageError(self.storage("GET", obj(BUCKET, "gone.png")), "404", "NoSuchKey")

    def test_delete_many_by_exact_name(self):
        for name in ("x/1.png", "x/2.png", "y.png"):
            self.upload(name)
        names = ["x/1.png", "y.png", "missing.png", "x"]
        response = self.storage("DELETE", "object/" + BUCKET, {"prefixes": names})
        self.assertEqual(response.status, 200)
        self.assertEqual(sorted(item["name"] for item in response.json()), ["x/1.png", "y.png"])
        again = self.storage("DELETE", "object/" + BUCKET, {"prefixes": ["y.png"]})
        self.assertEqual(again.json(), [])
        self.assertEqual(self.storage("GET", obj(BUCKET, "x/2.png")).status, 200)

    def test_client_errors(self):
        self.upload("taken.png")
        upsert = {"x-upsert": "true"}
        cases = [
            ("GET", obj(BUCKET, "missing.png"), None, {}, "404", "NoSuchKey"),
            ("POST", obj(BUCKET, "taken.png"), b"x", {}, "409", "KeyAlreadyExists"),
            ("POST", obj("no-such-bucket", "a.png"), b"x", upsert, "404", "NoSuchBucket"),
            ("POST", obj(BUCKET, "café.png"), b"x", upsert, "400", "InvalidKey"),
            ("DELETE", obj(BUCKET, "missing.png"), None, {}, "404", "NoSuchKey"),
            ("DELETE", "object/" + BUCKET, {"prefixes": []}, {}, "400", "InvalidRequest"),
            ("POST", "object/sign/" + BUCKET, {"expiresIn": 60, "paths": []}, {}, "400",
             "InvalidRequest"),
            ("POST", "object/list/" + BUCKET, {"limit": 10}, {}, "400", "InvalidRequest"),
        ]
        for method, path, body, headers, status_text, code in cases:
            with self.subTest(method=method, path=path):
                response = self.storage(method, path, body, headers)
                self.assertStorageError(response, status_text, code)
        self.assertEqual(self.storage("GET", obj(BUCKET, "taken.png")).body, b"bytes")


class SigningTest(StorageCase):
    def sign(self, paths, expires=3600, bucket=BUCKET):
        request = {"expiresIn": expires, "paths": paths}
        response = self.storage("POST", "object/sign/" + bucket, request)
        self.assertEqual(response.status, 200, response)
        return response.json()

    def fetch(self, signed_url):
        # The signed URL is relative to the storage root and does not escape its path.
        return self.sim.request("GET", "/storage/v1" + quote(signed_url, safe="/?=&"), key=False)

    def test_sign_many_in_input_order(self):
        self.upload("b.png", b"B", "image/png")
        self.upload("dir/a b.jpg", b"A", "image/jpeg")
        items = self.sign(["dir/a b.jpg", "missing.png", "b.png"])
        self.assertEqual([i["path"] for i in items], ["dir/a b.jpg", "missing.png", "b.png"])
        missing = "Either the object does not exist or you do not have access to it"
        self.assertEqual(items[1], {"error": missing, "path": "missing.png", "signedURL": None})
        self.assertEqual(list(items[0]), ["error", "path", "signedURL"])
        self.assertIsNone(items[0]["error"])
        prefix = "/object/sign/%s/dir/a b.jpg?token=" % BUCKET
        self.assertTrue(items[0]["signedURL"].startswith(prefix), items[0])
        for item, body, content_type in ((items[0], b"A", "image/jpeg"),
                                         (items[2], b"B", "image/png")):
            fetched = self.fetch(item["signedURL"])
            self.assertEqual((fetched.status, fetched.body, fetched.headers["content-type"]),
                             (200, body, content_type))

    def test_unknown_bucket_signs_nothing(self):
        items = self.sign(["a.png"], bucket="no-such-bucket")
        self.assertEqual([(i["path"], i["signedURL"]) for i in items], [("a.png", None)])

    def test_refused_tokens(self):
        self.upload("a.png")
        self.upload("b.png")
        url_a = self.sign(["a.png"])[0]["signedURL"]
        token_a = url_a.split("token=")[1]
        cases = [
            ("object/sign/%s/b.png?token=%s" % (BUCKET, token_a), "InvalidSignature"),
            ("object/sign/%s/a.png?token=%s" % (BUCKET, token_a[:-4] + "AAAA"), "InvalidJWT"),
            ("object/sign/%s/a.png?token=garbage" % BUCKET, "InvalidJWT"),
            ("object/sign/%s/a.png" % BUCKET, "InvalidRequest"),
        ]
        for path, code in cases:
            with self.subTest(path=path):
                self.assertStorageError(self.storage("GET", path, key=False), "400", code)
        self.assertEqual(self.fetch(url_a).status, 200)

    def test_link_to_a_deleted_object(self):
        self.upload("a.png")
        url = self.sign(["a.png"])[0]["signedURL"]
        self.storage("DELETE", obj(BUCKET, "a.png"))
        self.assertStorageError(self.fetch(url), "404", "NoSuchKey")

    def test_link_expires(self):
        self.upload("a.png")
        url = self.sign(["a.png"], expires=1)[0]["signedURL"]
        time.sleep(1.05)
        body = self.assertStorageError(self.fetch(url), "400", "InvalidJWT")
        self.assertEqual(body["message"], "jwt expired")


class ListTest(StorageCase):
    LIST = {"prefix": "", "limit": 200, "sortBy": {"column": "created_at", "order": "desc"}}

    def setUp(self):
        super().setUp()
        for name, data in (("old.png", b"12345"), ("z/inner.png", b"1"), ("mid.jpg", b"123"),
                           ("y/deeper/x.png", b"1"), ("new.png", b"1234567")):
            self.upload(name, data, "image/jpeg" if name.endswith(".jpg") else "image/png")

    def names(self, **changes):
        response = self.storage("POST", "object/list/" + BUCKET, dict(self.LIST, **changes))
        self.assertEqual(response.status, 200, response)
        return [entry["name"] for entry in response.json()]

    def test_folders_first_then_files_in_requested_order(self):
        self.assertEqual(self.names(), ["y", "z", "new.png", "mid.jpg", "old.png"])
        self.assertEqual(self.names(sortBy={"column": "created_at", "order": "asc"}),
                         ["y", "z", "old.png", "mid.jpg", "new.png"])
        self.assertEqual(self.names(sortBy={"column": "name", "order": "asc"}),
                         ["y", "z", "mid.jpg", "new.png", "old.png"])

    def test_limit_counts_folders_and_files_together(self):
        self.assertEqual(self.names(limit=3), ["y", "z", "new.png"])
        self.assertEqual(self.names(limit=2, offset=2), ["new.png", "mid.jpg"])

    def test_entries(self):
        entries = self.storage("POST", "object/list/" + BUCKET, self.LIST).json()
        folder, newest = entries[0], entries[2]
        self.assertEqual(folder, {"name": "y", "id": None, "updated_at": None, "created_at": None,
                                  "last_accessed_at": None, "metadata": None})
        self.assertEqual(list(newest), ["name", "id", "updated_at", "created_at",
                                        "last_accessed_at", "metadata"])
        self.assertEqual((newest["metadata"]["size"], newest["metadata"]["mimetype"]),
                         (7, "image/png"))
        for stamp in ("created_at", "updated_at", "last_accessed_at"):
            self.assertRegex(newest[stamp], ISO_MS)

    def test_prefix_and_unknown_bucket(self):
        self.assertEqual(self.names(prefix="z"), ["inner.png"])
        self.assertEqual(self.names(prefix="y/"), ["deeper"])
        self.assertEqual(self.names(prefix="nothing-here"), [])
        response = self.storage("POST", "object/list/no-such-bucket", self.LIST)
        self.assertEqual((response.status, response.json()), (200, []))
