"""Storage buckets, answering as the hosted storage service does.

Object metadata lives in SQLite; each object's bytes live in one file under `objects/` in the data
folder, named by the object's random id. A storage path is only ever a key in the database, never
part of a file-system path, so no name (`../x`, `a/../../b`, absolute paths) can reach outside
the data folder, and `a` and `a/b` can exist side by side as they can in the real service.

Every client error is sent with HTTP 400; the service's own status travels as text in the body.
"""

import base64
import hashlib
import hmac
import json
import os
import re
import secrets
import time
import uuid

from wire import iso_millis, json_reply, Reply

# The characters the hosted service accepts in an object name; anything else is "Invalid key".
_VALID_KEY = re.compile(r"[A-Za-z0-9_/!\-.*'() &$@=;:+,?]+")
_SORT_COLUMNS = ("name", "created_at", "updated_at", "last_accessed_at")
_SORT_TEXT = ", ".join(_SORT_COLUMNS)
MISSING_SIGN = "Either the object does not exist or you do not have access to it"


def storage_error(status_text, error, message, code):
    body = {"statusCode": status_text, "error": error, "message": message, "code": code}
    return json_reply(400, body)


def no_such_key():
    return storage_error("404", "not_found", "Object not found", "NoSuchKey")


def no_such_bucket():
    return storage_error("404", "Bucket not found", "Bucket not found", "NoSuchBucket")


def invalid_request(message):
    return storage_error("400", "InvalidRequest", message, "InvalidRequest")


class StorageError(Exception):
    def __init__(self, reply):
        super().__init__(reply.body.decode("utf-8", "replace"))
        self.reply = reply


def _b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def _b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class Buckets:
    def __init__(self, db, lock, blob_dir):
        self.db = db
        self.lock = lock
        self.blob_dir = blob_dir
        # Signed links stay valid only while this process runs: a fresh secret per start.
        self.secret = secrets.token_bytes(32)
        os.makedirs(blob_dir, exist_ok=True)

    def create(self, drop=False):
        with self.lock, self.db:
            if drop:
                self.db.execute("DROP TABLE IF EXISTS storage_objects")
                self.db.execute("DROP TABLE IF EXISTS storage_buckets")
                for name in os.listdir(self.blob_dir):
                    os.remove(os.path.join(self.blob_dir, name))
            self.db.execute("CREATE TABLE IF NOT EXISTS storage_buckets"
                            " (name TEXT PRIMARY KEY, created_at INTEGER)")
            self.db.execute(
                "CREATE TABLE IF NOT EXISTS storage_objects (bucket TEXT, name TEXT, id TEXT,"
                " mimetype TEXT, size INTEGER, etag TEXT, cache_control TEXT, created_at INTEGER,"
                " updated_at INTEGER, last_accessed_at INTEGER, PRIMARY KEY (bucket, name))")

    def ensure_bucket(self, name):
        with self.lock, self.db:
            self.db.execute("INSERT OR IGNORE INTO storage_buckets VALUES (?, ?)",
                            (name, int(time.time() * 1000)))

    def bucket_names(self):
        with self.lock:
            return [r[0] for r in self.db.execute("SELECT name FROM storage_buckets ORDER BY name")]

    # -- objects

    def _bucket_exists(self, bucket):
        found = self.db.execute("SELECT 1 FROM storage_buckets WHERE name = ?", (bucket,))
        return found.fetchone() is not None

    _FIELDS = ("id", "mimetype", "size", "etag", "cache_control", "created_at", "updated_at",
               "last_accessed_at")

    def _find(self, bucket, name):
        row = self.db.execute("SELECT %s FROM storage_objects WHERE bucket = ? AND name = ?"
                              % ", ".join(self._FIELDS), (bucket, name)).fetchone()
        if row is None:
            return None
        return dict(zip(self._FIELDS, row), name=name, bucket=bucket)

    def _blob_path(self, object_id):
        return os.path.join(self.blob_dir, object_id)

    def put_object(self, bucket, name, data, content_type, upsert=True, created_ms=None):
        """Stores bytes under a name; raises StorageError with the service's answer on refusal."""
        if not _VALID_KEY.fullmatch(name):
            raise StorageError(
                storage_error("400", "InvalidKey", "Invalid key: %s" % name, "InvalidKey"))
        now = created_ms if created_ms is not None else int(time.time() * 1000)
        with self.lock, self.db:
            if not self._bucket_exists(bucket):
                raise StorageError(no_such_bucket())
            existing = self._find(bucket, name)
            if existing and not upsert:
                raise StorageError(storage_error("409", "Duplicate", "The resource already exists",
                                                 "KeyAlreadyExists"))
            object_id = existing["id"] if existing else str(uuid.uuid4())
            path = self._blob_path(object_id)
            with open(path + ".part", "wb") as handle:
                handle.write(data)
            os.replace(path + ".part", path)
            etag = '"%s"' % hashlib.md5(data).hexdigest()
            created = existing["created_at"] if existing else now
            self.db.execute(
                "INSERT OR REPLACE INTO storage_objects VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                (bucket, name, object_id, content_type, len(data), etag, "max-age=3600", created,
                 now, now))
        return object_id

    def _read(self, bucket, name):
        with self.lock, self.db:
            found = self._find(bucket, name)
            if found is None:
                return None, None
            self.db.execute("UPDATE storage_objects SET last_accessed_at = ?"
                            " WHERE bucket = ? AND name = ?",
                            (int(time.time() * 1000), bucket, name))
            with open(self._blob_path(found["id"]), "rb") as handle:
                return found, handle.read()

    def _remove(self, bucket, name):
        found = self._find(bucket, name)
        if found is None:
            return None
        self.db.execute("DELETE FROM storage_objects WHERE bucket = ? AND name = ?", (bucket, name))
        try:
            os.remove(self._blob_path(found["id"]))
        except FileNotFoundError:
            pass
        return found

    @staticmethod
    def _metadata(found):
        return {
            "eTag": found["etag"], "size": found["size"], "mimetype": found["mimetype"],
            "cacheControl": found["cache_control"], "lastModified": iso_millis(found["updated_at"]),
            "contentLength": found["size"], "httpStatusCode": 200,
        }

    def _entry(self, found):
        return {
            "name": found["name"], "id": found["id"],
            "updated_at": iso_millis(found["updated_at"]),
            "created_at": iso_millis(found["created_at"]),
            "last_accessed_at": iso_millis(found["last_accessed_at"]),
            "metadata": self._metadata(found),
        }

    # -- signed links

    def _mac(self, header, payload):
        signed = ("%s.%s" % (header, payload)).encode()
        return hmac.new(self.secret, signed, hashlib.sha256).digest()

    def sign(self, bucket, name, expires_in):
        """An HS256 JSON web token naming the object and its expiry, like the real service's."""
        now = int(time.time())
        header = _b64url(json.dumps({"alg": "HS256", "typ": "JWT"}, separators=(",", ":")).encode())
        claims = {"url": "%s/%s" % (bucket, name), "iat": now, "exp": now + expires_in}
        payload = _b64url(json.dumps(claims, separators=(",", ":")).encode())
        return "%s.%s.%s" % (header, payload, _b64url(self._mac(header, payload)))

    def _check_token(self, token, bucket, name):
        """None when the token grants this object, else the service's error answer."""
        parts = token.split(".")
        if len(parts) != 3:
            return storage_error("400", "InvalidJWT", "jwt malformed", "InvalidJWT")
        expected = self._mac(parts[0], parts[1])
        try:
            given = _b64url_decode(parts[2])
            claims = json.loads(_b64url_decode(parts[1]))
        except (ValueError, TypeError):
            return storage_error("400", "InvalidJWT", "jwt malformed", "InvalidJWT")
        if not hmac.compare_digest(expected, given) or not isinstance(claims, dict):
            return storage_error("400", "InvalidJWT", "invalid signature", "InvalidJWT")
        if not isinstance(claims.get("exp"), int) or claims["exp"] <= time.time():
            return storage_error("400", "InvalidJWT", "jwt expired", "InvalidJWT")
        if claims.get("url") != "%s/%s" % (bucket, name):
            return storage_error("400", "InvalidSignature", "The url do not match the signature",
                                 "InvalidSignature")
        return None

    # -- request handling

    def signed_download(self, bucket, name, query_token):
        if not query_token:
            return invalid_request("querystring must have required property 'token'")
        refusal = self._check_token(query_token, bucket, name)
        if refusal:
            return refusal
        return self._object_reply(bucket, name)

    def _object_reply(self, bucket, name):
        found, data = self._read(bucket, name)
        if found is None:
            return no_such_key()
        return Reply(200, data, [
            ("Content-Type", found["mimetype"]), ("Cache-Control", found["cache_control"]),
            ("ETag", found["etag"]), ("Last-Modified", _http_date(found["updated_at"])),
        ])

    def handle(self, method, parts, headers, body):
        """`parts` is the decoded path after /storage/v1/object/, split at its first slashes."""
        try:
            if method == "POST" and parts[:1] == ["sign"] and len(parts) == 2:
                return self._sign_many(parts[1], self._json(body))
            if method == "POST" and parts[:1] == ["sign"] and len(parts) == 3:
                return self._sign_one(parts[1], parts[2], self._json(body))
            if method == "POST" and parts[:1] == ["list"] and len(parts) == 2:
                return self._list(parts[1], self._json(body))
            if method == "GET" and parts[:1] == ["authenticated"] and len(parts) == 3:
                return self._download(parts[1], parts[2])
            if method == "GET" and len(parts) == 2:
                return self._download(parts[0], parts[1])
            if method == "POST" and len(parts) == 2:
                return self._upload(parts[0], parts[1], headers, body)
            if method == "DELETE" and len(parts) == 2:
                return self._delete_one(parts[0], parts[1])
            if method == "DELETE" and len(parts) == 1:
                return self._delete_many(parts[0], self._json(body))
        except StorageError as err:
            return err.reply
        return route_not_found(method, "/object/" + "/".join(parts))

    @staticmethod
    def _json(body):
        try:
            value = json.loads(body.decode("utf-8")) if body.strip() else None
        except (UnicodeDecodeError, ValueError):
            raise StorageError(invalid_request("Body is not valid JSON")) from None
        if not isinstance(value, dict):
            raise StorageError(invalid_request("body must be object"))
        return value

    @staticmethod
    def _expires(request):
        expires = request.get("expiresIn")
        if isinstance(expires, bool) or not isinstance(expires, int) or expires < 1:
            raise StorageError(invalid_request("body/expiresIn must be integer >= 1"))
        return expires

    def _sign_many(self, bucket, request):
        expires = self._expires(request)
        paths = request.get("paths")
        if not _texts(paths):
            raise StorageError(invalid_request("body/paths must NOT have fewer than 1 items"))
        out = []
        with self.lock:
            for path in paths:
                if self._find(bucket, path) is None:
                    out.append({"error": MISSING_SIGN, "path": path, "signedURL": None})
                else:
                    token = self.sign(bucket, path, expires)
                    out.append({"error": None, "path": path,
                                "signedURL": "/object/sign/%s/%s?token=%s" % (bucket, path, token)})
        return json_reply(200, out)

    def _sign_one(self, bucket, name, request):
        expires = self._expires(request)
        with self.lock:
            if self._find(bucket, name) is None:
                return no_such_key()
        token = self.sign(bucket, name, expires)
        return json_reply(200, {"signedURL": "/object/sign/%s/%s?token=%s" % (bucket, name, token)})

    def _list(self, bucket, request):
        prefix = request.get("prefix")
        if not isinstance(prefix, str):
            raise StorageError(invalid_request("body must have required property 'prefix'"))
        limit = request.get("limit", 100)
        offset = request.get("offset", 0)
        search = request.get("search", "")
        sort = request.get("sortBy") or {}
        column = sort.get("column", "name") if isinstance(sort, dict) else None
        order = sort.get("order", "asc") if isinstance(sort, dict) else None
        for ok, message in (
            (_count(limit), "body/limit must be integer >= 0"),
            (_count(offset), "body/offset must be integer >= 0"),
            (isinstance(search, str), "body/search must be string"),
            (column in _SORT_COLUMNS, "body/sortBy/column must be one of " + _SORT_TEXT),
            (order in ("asc", "desc", "ASC", "DESC"), "body/sortBy/order must be asc or desc"),
        ):
            if not ok:
                raise StorageError(invalid_request(message))
        if prefix and not prefix.endswith("/"):
            prefix += "/"
        folders, files = set(), []
        with self.lock:
            names = [r[0] for r in self.db.execute(
                "SELECT name FROM storage_objects WHERE bucket = ?", (bucket,))]
            for name in names:
                if not name.startswith(prefix):
                    continue
                rest = name[len(prefix):]
                head, slash, _ = rest.partition("/")
                if not head.lower().startswith(search.lower()) or not head:
                    continue
                if slash:
                    folders.add(head)
                else:
                    files.append(self._find(bucket, name))
        tiebreak = sorted(files, key=lambda f: f["name"])
        files = sorted(tiebreak, key=lambda f: f[column], reverse=order.lower() == "desc")
        entries = [{"name": name, "id": None, "updated_at": None, "created_at": None,
                    "last_accessed_at": None, "metadata": None} for name in sorted(folders)]
        entries += [self._entry(found) | {"name": found["name"][len(prefix):]} for found in files]
        return json_reply(200, entries[offset:offset + limit])

    def _download(self, bucket, name):
        with self.lock:
            if not self._bucket_exists(bucket):
                return no_such_bucket()
        return self._object_reply(bucket, name)

    def _upload(self, bucket, name, headers, body):
        content_type = headers.get("Content-Type") or "application/octet-stream"
        if content_type.lower().startswith("multipart/"):
            raise StorageError(invalid_request(
                "multipart uploads are not supported by this stand-in; send the raw bytes"))
        upsert = (headers.get("x-upsert") or "").strip().lower() == "true"
        object_id = self.put_object(bucket, name, body, content_type, upsert=upsert)
        return json_reply(200, {"Id": object_id, "Key": "%s/%s" % (bucket, name)})

    def _delete_one(self, bucket, name):
        with self.lock, self.db:
            if not self._bucket_exists(bucket):
                return no_such_bucket()
            if self._remove(bucket, name) is None:
                return no_such_key()
        return json_reply(200, {"message": "Successfully deleted"})

    def _delete_many(self, bucket, request):
        prefixes = request.get("prefixes")
        if not _texts(prefixes):
            raise StorageError(invalid_request("body/prefixes must NOT have fewer than 1 items"))
        deleted = []
        with self.lock, self.db:
            if not self._bucket_exists(bucket):
                return no_such_bucket()
            for name in prefixes:
                found = self._remove(bucket, name)
                if found is not None:
                    deleted.append({"bucket_id": bucket, **self._entry(found)})
        return json_reply(200, deleted)


def _count(value):
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


def _texts(value):
    """A non-empty list of texts, as the sign and delete-many bodies require."""
    return isinstance(value, list) and bool(value) and all(isinstance(v, str) for v in value)


def route_not_found(method, path):
    return json_reply(404, {"message": "Route %s:%s not found" % (method, path),
                            "error": "Not Found", "statusCode": 404})


def _http_date(ms):
    return time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(ms / 1000))
