"""The simulated WebDriverAgent: its HTTP interface and its MJPEG stream, served on the
simulated phone's ports (127.0.0.1 only) from inside the xcodebuild stand-in, so that ending
that process ends WebDriverAgent as on a real phone."""

import base64
import itertools
import json
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from . import imaging

MJPEG_BOUNDARY = "BoundaryString"


class _Http(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "WebDriverAgent"
    sys_version = ""

    def log_message(self, *args):   # requests are not part of the build output
        pass

    def do_GET(self):
        wda = self.server.wda
        path = self.path.split("?", 1)[0].rstrip("/") or "/"
        if path == "/status":
            self._json(200, {"value": wda.status_value(), "sessionId": None})
        elif path == "/screenshot":
            png = wda.next_screenshot()
            self._json(200, {"value": base64.b64encode(png).decode("ascii"), "sessionId": None})
        elif path == "/health":
            self._send(200, "text/plain;charset=UTF-8", b"I-AM-ALIVE")
        else:
            self._unknown(path)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        self._unknown(self.path)

    do_DELETE = do_POST

    def _unknown(self, path):
        self._json(404, {"value": {"error": "unknown command",
                                   "message": f"Unhandled endpoint: {path}",
                                   "traceback": ""},
                         "sessionId": None})

    def _json(self, status, body):
        self._send(status, "application/json;charset=UTF-8",
                   json.dumps(body, indent=2).encode("utf-8"))

    def _send(self, status, content_type, data):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class SimulatedWda:
    """WebDriverAgent on one simulated phone. `start` binds both ports or raises OSError."""

    def __init__(self, device, http_port, mjpeg_port, width=390, height=844, fps=10):
        self.device = device
        self.http_port, self.mjpeg_port = http_port, mjpeg_port
        self.width, self.height, self.fps = width, height, fps
        self._shots = itertools.count(1)
        self._shot_lock = threading.Lock()
        self._stopping = threading.Event()
        self._http = None
        self._mjpeg = None

    def status_value(self):
        return {
            "build": {"productBundleIdentifier": "com.facebook.WebDriverAgentRunner",
                      "time": "simulated", "version": "9.3.3"},
            "os": {"testmanagerdVersion": 28, "name": "iOS", "sdkVersion": "17.5",
                   "version": self.device["ios_version"]},
            "device": "iphone",
            "ios": {"ip": "192.168.1.23"},
            "message": "WebDriverAgent is ready to accept commands",
            "state": "success",
            "ready": True,
        }

    def next_screenshot(self):
        with self._shot_lock:
            frame = next(self._shots)
        return imaging.phone_screen_png(frame, self.width, self.height)

    def start(self):
        self._http = _Http(("127.0.0.1", self.http_port), _Handler)
        self._http.wda = self
        try:
            self._mjpeg = socket.create_server(("127.0.0.1", self.mjpeg_port))
        except OSError:
            self._http.server_close()
            raise
        self._mjpeg.settimeout(0.25)
        threading.Thread(target=self._http.serve_forever, kwargs={"poll_interval": 0.25},
                         daemon=True).start()
        threading.Thread(target=self._accept_stream_clients, daemon=True).start()

    def stop(self):
        self._stopping.set()
        if self._http:
            self._http.shutdown()
            self._http.server_close()
        if self._mjpeg:
            self._mjpeg.close()

    def _accept_stream_clients(self):
        while not self._stopping.is_set():
            try:
                client, _ = self._mjpeg.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._stream, args=(client,), daemon=True).start()

    def _stream(self, client):
        # Like WebDriverAgent's own stream server: read whatever request came, then send frames
        # until the viewer goes away.
        with client:
            client.settimeout(2)
            try:
                request = b""
                while b"\r\n\r\n" not in request and len(request) < 65536:
                    chunk = client.recv(4096)
                    if not chunk:
                        break
                    request += chunk
            except socket.timeout:
                pass
            head = ("HTTP/1.0 200 OK\r\nServer: WDA MJPEG Server\r\nConnection: close\r\n"
                    "Max-Age: 0\r\nExpires: 0\r\nCache-Control: no-cache, private\r\n"
                    "Pragma: no-cache\r\n"
                    f"Content-Type: multipart/x-mixed-replace; boundary={MJPEG_BOUNDARY}\r\n\r\n")
            try:
                client.sendall(head.encode("ascii"))
                for frame in itertools.count():
                    if self._stopping.is_set():
                        return
                    jpeg = imaging.stream_frame(frame)
                    client.sendall(f"--{MJPEG_BOUNDARY}\r\nContent-type: image/jpg\r\n"
                                   f"Content-Length: {len(jpeg)}\r\n\r\n".encode("ascii")
                                   + jpeg + b"\r\n\r\n")
                    time.sleep(1 / self.fps)
            except OSError:
                return
