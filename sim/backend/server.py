#!/usr/bin/env python3
"""Local stand-in for the backend project: REST tables under /rest/v1/ and storage under
/storage/v1/, answering as the hosted services do for the requests the control panel makes.

    python3 sim/backend/server.py --port 0 --key KEY --data DIR [--seed] [--bucket NAME ...]
                                  [--max-rows N]

prints `backend stand-in at http://127.0.0.1:PORT` once it listens (loopback only) and serves
until interrupted or terminated. Without --data it works in a temporary folder removed at exit.
--seed replaces whatever the data folder holds with the demo set (see demo.py); without it the
folder's earlier contents are served as they are. The buckets tavro-ad-screenshots,
tavro-control-releases, tavro-reference-niche and tavro-reference-other always exist; --bucket
adds more. A REST read returns at most --max-rows rows (1,000, as the hosted service does by
default); a smaller value lets tests reach the cap without writing thousands of rows.

Every /rest/ and /storage/ request must carry `apikey: KEY` (or ?apikey=KEY) and
`Authorization: Bearer KEY`; only signed downloads (GET /storage/v1/object/sign/...?token=)
and CORS preflights go without.

Control endpoints for tests (no key; loopback like everything else):
  GET    /__sim/requests[?since=SEQ]  the request log: a JSON array of entries, oldest first
  DELETE /__sim/requests              empties the log
  POST   /__sim/fault                 adds a fault (below); answers {"id": N}
  GET    /__sim/fault                 the active faults
  DELETE /__sim/fault                 removes every fault and releases stalled requests
  POST   /__sim/reset                 {"seed": false|true}: empties tables and buckets, optionally
                                      loading the demo set again
  POST   /__sim/release               builds a release of a small fake bundle and stores its
                                      archive and latest.json in tavro-control-releases (see
                                      releases.py): {"version", "notes", "layout" ("top",
                                      "nested" or "none"), "pad" (bytes), "path", "bundle",
                                      "extra" (raw entries), "manifest" (members to replace,
                                      null removes)}; answers {"path", "size", "sha256",
                                      "manifest"}

Request log: every request outside /__sim/ is appended, as it arrives and before it is answered,
as one JSON line to the log file (--log, default DATA/requests.jsonl):
  {"seq", "time", "method", "path" (raw, still percent-encoded), "query" (raw, "" when none),
   "headers" {lower-case name: value}, "header_list" [[name as sent, value], ...],
   "body" (text when the bytes are UTF-8, else base64), "body_encoding" ("text"|"base64")}

Faults: {"match": "/path/prefix"} or {"regex": "searched in path?query"}, optionally "method",
and "mode":
  "status"    answer `status` (503) with `body` (text or JSON value), `content_type`, `headers`
  "stall"     wait `seconds` (30) then answer normally; DELETE /__sim/fault ends the wait early
  "drop"      close the connection without an answer
  "non_json"  answer `status` (200) with `body` that is not JSON (an HTML page)
  "truncate"  send the real answer's status and headers, then only `fraction` (0.5) of its body,
              wait `seconds` (0), and close the connection
  "pause"     send the real answer's status and headers and `fraction` (0.5) of its body, wait
              `seconds` (30; DELETE /__sim/fault ends the wait early), then send the rest
  "unsized"   send the real answer without Content-Length, its body in chunked transfer coding
"count" is how many matching requests it affects (default 1; null for every one until removed).
The oldest matching fault wins.
"""

import argparse
import base64
import datetime
import hmac
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, unquote

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import demo  # noqa: E402
import releases  # noqa: E402
from buckets import Buckets, route_not_found  # noqa: E402
from tables import DEFAULT_MAX_ROWS, Tables  # noqa: E402
from wire import json_bytes, json_reply, JSON_TYPE, Reply  # noqa: E402

_CORS = [("Access-Control-Allow-Origin", "*")]
_PREFLIGHT = _CORS + [
    ("Access-Control-Allow-Methods", "GET, POST, PATCH, PUT, DELETE, OPTIONS"),
    ("Access-Control-Allow-Headers",
     "apikey, authorization, content-type, prefer, range, range-unit, x-upsert"),
    ("Access-Control-Max-Age", "3600"),
]


def _no_key():
    return json_reply(401, {"message": "No API key found in request",
                            "hint": "No `apikey` request header or url param was found."})


def _bad_key():
    return json_reply(401, {"message": "Invalid API key",
                            "hint": "Double check your Supabase `anon` or `service_role` API key."})


def _same(given, expected):
    return hmac.compare_digest(given.encode("utf-8", "surrogateescape"), expected.encode("utf-8"))


class RequestLog:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.seq = 0
        if os.path.exists(path):
            with open(path, "rb") as handle:
                self.seq = sum(1 for _ in handle)

    def append(self, method, path, query, header_pairs, body):
        try:
            text, encoding = body.decode("utf-8"), "text"
        except UnicodeDecodeError:
            text, encoding = base64.b64encode(body).decode("ascii"), "base64"
        headers = {}
        for name, value in header_pairs:
            key = name.lower()
            headers[key] = headers[key] + ", " + value if key in headers else value
        now = datetime.datetime.now(datetime.timezone.utc)
        with self.lock:
            self.seq += 1
            entry = {
                "seq": self.seq,
                "time": now.isoformat(timespec="milliseconds"),
                "method": method, "path": path, "query": query, "headers": headers,
                "header_list": [[n, v] for n, v in header_pairs],
                "body": text, "body_encoding": encoding,
            }
            with open(self.path, "a", encoding="utf-8") as handle:
                handle.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def read(self, since=0):
        with self.lock:
            if not os.path.exists(self.path):
                return []
            with open(self.path, encoding="utf-8") as handle:
                entries = [json.loads(line) for line in handle if line.strip()]
        return [e for e in entries if e["seq"] > since]

    def clear(self):
        with self.lock:
            open(self.path, "w").close()


class Fault:
    _DEFAULTS = {
        "status": {"status": 503, "body": {"message": "injected fault"}},
        "stall": {"seconds": 30.0},
        "drop": {},
        "non_json": {"status": 200, "body": "<html><body><h1>502 Bad Gateway</h1></body></html>",
                     "content_type": "text/html; charset=utf-8"},
        "truncate": {"fraction": 0.5, "seconds": 0.0},
        "pause": {"fraction": 0.5, "seconds": 30.0},
        "unsized": {},
    }

    def __init__(self, fault_id, asked):
        if not isinstance(asked, dict):
            raise ValueError("a fault is a JSON object")
        self.mode = asked.get("mode")
        if self.mode not in self._DEFAULTS:
            raise ValueError("mode must be one of: " + ", ".join(self._DEFAULTS))
        settings = dict(self._DEFAULTS[self.mode], **asked)
        self.id = fault_id
        self.prefix = settings.get("match")
        self.method = settings.get("method")
        self.regex = None
        if (self.prefix is None) == (settings.get("regex") is None):
            raise ValueError('give exactly one of "match" (a path prefix) or "regex"')
        if self.prefix is not None and not isinstance(self.prefix, str):
            raise ValueError('"match" must be text')
        if settings.get("regex") is not None:
            try:
                self.regex = re.compile(settings["regex"])
            except (re.error, TypeError) as err:
                raise ValueError("bad regex: %s" % err) from None
        self.count = settings.get("count", 1)
        if self.count is not None and not _whole(self.count, 1, None):
            raise ValueError('"count" must be a positive integer, or null for every request')
        self.status = settings.get("status")
        if self.mode in ("status", "non_json") and not _whole(self.status, 100, 599):
            raise ValueError('"status" must be an HTTP status code')
        body = settings.get("body", "")
        self.body = body.encode("utf-8") if isinstance(body, str) else json_bytes(body)
        json_body = not isinstance(body, str) or _is_json(body)
        self.content_type = settings.get("content_type") or (
            JSON_TYPE if json_body else "text/plain; charset=utf-8")
        self.headers = settings.get("headers") or {}
        if not isinstance(self.headers, dict) or not all(isinstance(v, str)
                                                         for v in self.headers.values()):
            raise ValueError('"headers" must be an object of texts')
        try:
            self.seconds = float(settings.get("seconds", 0))
            self.fraction = float(settings.get("fraction", 0))
        except (TypeError, ValueError):
            raise ValueError('"seconds" and "fraction" must be numbers') from None
        if not 0 <= self.fraction < 1:
            raise ValueError('"fraction" must be at least 0 and below 1')
        self.released = threading.Event()
        self.asked = asked

    def matches(self, method, path, query):
        if self.method and self.method.upper() != method:
            return False
        if self.prefix is not None:
            return path.startswith(self.prefix)
        return self.regex.search(path + ("?" + query if query else "")) is not None


def _whole(value, low, high):
    return (isinstance(value, int) and not isinstance(value, bool) and value >= low
            and (high is None or value <= high))


def _is_json(text):
    try:
        json.loads(text)
        return True
    except ValueError:
        return False


class Faults:
    def __init__(self):
        self.lock = threading.Lock()
        self.active = []
        self.issued = []  # used up, but maybe still holding a stalled request
        self.next_id = 1

    def add(self, asked):
        with self.lock:
            fault = Fault(self.next_id, asked)
            self.next_id += 1
            self.active.append(fault)
            return fault

    def take(self, method, path, query):
        with self.lock:
            for fault in self.active:
                if fault.matches(method, path, query):
                    if fault.count is not None:
                        fault.count -= 1
                        if fault.count == 0:
                            self.active.remove(fault)
                            self.issued.append(fault)
                    return fault
        return None

    def clear(self):
        with self.lock:
            faults = self.active + self.issued
            self.active, self.issued = [], []
        for fault in faults:
            fault.released.set()

    def describe(self):
        with self.lock:
            return [dict(f.asked, id=f.id, remaining=f.count) for f in self.active]


class Backend:
    def __init__(self, key, data_dir, log_path, extra_buckets=(), max_rows=DEFAULT_MAX_ROWS):
        self.key = key
        self.data_dir = data_dir
        self.lock = threading.RLock()
        path = os.path.join(data_dir, "backend.sqlite3")
        self.db = sqlite3.connect(path, check_same_thread=False)
        # A test double: durability across power loss is not worth an fsync per request.
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=OFF")
        self.tables = Tables(self.db, self.lock, max_rows)
        self.buckets = Buckets(self.db, self.lock, os.path.join(data_dir, "objects"))
        self.bucket_list = list(dict.fromkeys(list(demo.DEFAULT_BUCKETS) + list(extra_buckets)))
        self.log = RequestLog(log_path)
        self.faults = Faults()
        self.tables.create()
        self.buckets.create()
        self._ensure_buckets()

    def _ensure_buckets(self):
        for name in self.bucket_list:
            self.buckets.ensure_bucket(name)

    def reset(self, seed):
        with self.lock:
            self.tables.create(drop=True)
            self.buckets.create(drop=True)
            self._ensure_buckets()
            if seed:
                demo.load(self.tables, self.buckets)

    def check_key(self, headers, raw_query):
        apikey = headers.get("apikey")
        if apikey is None:
            apikey = dict(parse_qsl(raw_query)).get("apikey")
        if apikey is None:
            return _no_key()
        scheme, _, token = (headers.get("Authorization") or "").strip().partition(" ")
        bearer_ok = scheme.lower() == "bearer" and _same(token.strip(), self.key)
        if not _same(apikey, self.key) or not bearer_ok:
            return _bad_key()
        return None

    def dispatch(self, method, raw_path, raw_query, headers, body):
        if method == "OPTIONS":
            return Reply(200, b"", _PREFLIGHT)
        if raw_path.startswith("/rest/v1/"):
            refusal = self.check_key(headers, raw_query)
            if refusal:
                return refusal
            table = unquote(raw_path[len("/rest/v1/"):])
            return self.tables.handle(method, table, raw_query, headers, body)
        if raw_path.startswith("/storage/v1/object/"):
            segments = raw_path[len("/storage/v1/object/"):].split("/")
            if method in ("GET", "HEAD") and segments[0] == "sign" and len(segments) >= 3:
                token = dict(parse_qsl(raw_query)).get("token")
                bucket, name = unquote(segments[1]), unquote("/".join(segments[2:]))
                return self.buckets.signed_download(bucket, name, token)
            refusal = self.check_key(headers, raw_query)
            if refusal:
                return refusal
            lead = 2 if segments[0] in ("sign", "list", "authenticated") else 1
            parts = [unquote(s) for s in segments[:lead]]
            if len(segments) > lead:
                parts.append(unquote("/".join(segments[lead:])))
            return self.buckets.handle("GET" if method == "HEAD" else method, parts, headers, body)
        if raw_path.startswith("/storage/v1/"):
            return route_not_found(method, raw_path[len("/storage/v1"):])
        return json_reply(404, {"message": "no Route matched with those values"})

    def control(self, method, raw_path, raw_query, body):
        name = raw_path[len("/__sim/"):]
        try:
            request = json.loads(body.decode("utf-8")) if body.strip() else {}
        except (UnicodeDecodeError, ValueError):
            return json_reply(400, {"error": "the body must be JSON"})
        if name == "requests" and method == "GET":
            since = dict(parse_qsl(raw_query)).get("since", "0")
            if not since.isdigit():
                return json_reply(400, {"error": "since must be a sequence number"})
            return json_reply(200, self.log.read(int(since)))
        if name == "requests" and method == "DELETE":
            self.log.clear()
            return json_reply(200, {"ok": True})
        if name == "fault" and method == "POST":
            try:
                return json_reply(200, {"id": self.faults.add(request).id})
            except ValueError as err:
                return json_reply(400, {"error": str(err)})
        if name == "fault" and method == "GET":
            return json_reply(200, self.faults.describe())
        if name == "fault" and method == "DELETE":
            self.faults.clear()
            return json_reply(200, {"ok": True})
        if name == "release" and method == "POST":
            if not isinstance(request, dict):
                return json_reply(400, {"error": "send a JSON object"})
            try:
                return json_reply(200, releases.publish(self.buckets, request))
            except ValueError as err:
                return json_reply(400, {"error": str(err)})
        if name == "reset" and method == "POST":
            if not isinstance(request, dict):
                return json_reply(400, {"error": 'send {"seed": true} or {"seed": false}'})
            self.reset(bool(request.get("seed")))
            return json_reply(200, {"ok": True})
        return json_reply(404, {"error": "unknown control endpoint: %s %s" % (method, raw_path)})


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "tavro-backend-stand-in"
    timeout = 120  # idle keep-alive connections are closed after this

    def do_GET(self):
        self._serve()

    do_POST = do_PATCH = do_PUT = do_DELETE = do_HEAD = do_OPTIONS = do_GET

    def version_string(self):
        return self.server_version

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))

    def _read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def _serve(self):
        backend = self.server.backend
        raw_path, _, raw_query = self.path.partition("?")
        try:
            body = self._read_body()
        except ValueError:
            self._send(json_reply(400, {"message": "malformed request body framing"}))
            self.close_connection = True
            return
        if raw_path.startswith("/__sim/"):
            self._send(backend.control(self.command, raw_path, raw_query, body))
            return
        backend.log.append(self.command, raw_path, raw_query, list(self.headers.items()), body)
        fault = backend.faults.take(self.command, raw_path, raw_query)
        if fault and fault.mode == "stall":
            fault.released.wait(fault.seconds)
        elif fault and fault.mode == "drop":
            self._drop()
            return
        elif fault and fault.mode in ("status", "non_json"):
            headers = [("Content-Type", fault.content_type)] + list(fault.headers.items())
            self._send(Reply(fault.status, fault.body, headers))
            return
        reply = backend.dispatch(self.command, raw_path, raw_query, self.headers, body)
        if fault and fault.mode == "truncate":
            self._send(reply, cut=int(len(reply.body) * fault.fraction))
            fault.released.wait(fault.seconds)
            self._drop()
            return
        if fault and fault.mode == "pause":
            cut = int(len(reply.body) * fault.fraction)
            self._send(reply, cut=cut)
            fault.released.wait(fault.seconds)
            self._write_rest(reply.body[cut:])
            return
        if fault and fault.mode == "unsized":
            self._send_chunked(reply)
            return
        self._send(reply)

    def _send(self, reply, cut=None):
        try:
            self.send_response(reply.status)
            for name, value in reply.headers + _CORS:
                self.send_header(name, value)
            if reply.status not in (204, 304):
                self.send_header("Content-Length", str(len(reply.body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(reply.body if cut is None else reply.body[:cut])
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def _write_rest(self, rest):
        try:
            self.wfile.write(rest)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def _send_chunked(self, reply, piece=65536):
        try:
            self.send_response(reply.status)
            for name, value in reply.headers + _CORS:
                self.send_header(name, value)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for start in range(0, len(reply.body), piece):
                part = reply.body[start:start + piece]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def _drop(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A client that hangs up mid-answer is normal in fault tests; anything else is shown.
        if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError, TimeoutError)):
            super().handle_error(request, client_address)


def _positive(text):
    if not (text.isascii() and text.isdigit()) or int(text) < 1:
        raise argparse.ArgumentTypeError("expected a whole number of rows, at least 1")
    return int(text)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Local stand-in for the backend project.")
    parser.add_argument("--port", type=int, default=0,
                        help="TCP port on 127.0.0.1 (0: any free port)")
    parser.add_argument("--key", default="tavro-sim-key", help="the key every request must carry")
    parser.add_argument("--data", help="data folder (default: a temporary folder removed at exit)")
    parser.add_argument("--seed", action="store_true", help="replace the data with the demo set")
    parser.add_argument("--bucket", action="append", default=[], help="an extra bucket to create")
    parser.add_argument("--max-rows", type=_positive, default=DEFAULT_MAX_ROWS, metavar="N",
                        help="most rows one REST read returns (default: %(default)s)")
    parser.add_argument("--log", help="request log file (default: DATA/requests.jsonl)")
    parser.add_argument("--verbose", action="store_true",
                        help="print one line per request on stderr")
    args = parser.parse_args(argv)

    temporary = args.data is None
    if temporary:
        data_dir = tempfile.mkdtemp(prefix="tavro-backend-")
    else:
        data_dir = os.path.abspath(args.data)
    os.makedirs(data_dir, exist_ok=True)
    log_path = args.log or os.path.join(data_dir, "requests.jsonl")
    backend = Backend(args.key, data_dir, log_path, args.bucket, args.max_rows)
    if args.seed:
        backend.reset(seed=True)

    server = Server(("127.0.0.1", args.port), Handler)
    server.backend = backend
    server.verbose = args.verbose
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("backend stand-in at http://127.0.0.1:%d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
        if temporary:
            shutil.rmtree(data_dir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
