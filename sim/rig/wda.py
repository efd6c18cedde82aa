"""The simulated WebDriverAgent: its HTTP interface and its MJPEG stream, served on the
simulated phone's ports (127.0.0.1 only) from inside the xcodebuild stand-in, so that ending
that process ends WebDriverAgent as on a real phone.

Run alone (`python3 -m sim.rig.wda --http-port P --mjpeg-port Q …`) it serves until its standard
input closes, for benchmarks that need real-sized pictures at a chosen rate. Each stream frame
carries its send time in a JPEG comment, `tavro-sent <ns since the epoch> <frame number>`, and
GET /sim/requests counts the screenshots asked for, so a reader can tell what it cost.

A phone with a UDID marks its pictures with it, where decoders skip it (a PNG text chunk
"tavro-phone", a JPEG comment "tavro-phone <udid>"): with several phones on one Mac, a reader can
tell whose screen it was given while the pictures look alike."""

import argparse
import base64
import functools
import itertools
import json
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from . import imaging

MJPEG_BOUNDARY = "BoundaryString"
# Padded screenshots take this machine tens of milliseconds to make, more than a phone takes to
# send one: that many are made once and then taken in turn, so the picture still changes.
_SIZED_SHOTS = 4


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
            self._send(200, "application/json;charset=UTF-8", wda.screenshot_answer())
        elif path == "/sim/requests":
            self._json(200, {"value": {"screenshot": wda.screenshots_taken()}})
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
        self._send(status, "application/json;charset=UTF-8", _json_body(body))

    def _send(self, status, content_type, data):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def _json_body(body):
    return json.dumps(body, indent=2).encode("utf-8")


def _screenshot_body(png):
    return _json_body({"value": base64.b64encode(png).decode("ascii"), "sessionId": None})


PHONE_MARK = "tavro-phone"


def _marked_png(png, udid):
    return imaging.png_with_text(png, PHONE_MARK, udid) if udid else png


@functools.lru_cache(maxsize=_SIZED_SHOTS)
def _sized_screenshot_body(frame, width, height, size, udid):
    png = _marked_png(imaging.phone_screen_png(frame, width, height), udid)
    return _screenshot_body(imaging.padded_png(png, size))


class SimulatedWda:
    """WebDriverAgent on one simulated phone. `start` binds both ports or raises OSError."""

    def __init__(self, device, http_port, mjpeg_port, width=390, height=844, fps=10,
                 frame_bytes=0, screenshot_bytes=0):
        self.device = device
        self.http_port, self.mjpeg_port = http_port, mjpeg_port
        self.width, self.height, self.fps = width, height, fps
        # Pictures smaller than these are padded up to them; 0 leaves them as drawn.
        self.frame_bytes, self.screenshot_bytes = frame_bytes, screenshot_bytes
        self._shots = itertools.count(1)
        self._shots_taken = 0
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

    def screenshot_answer(self):
        """The body of WebDriverAgent's answer to GET /screenshot: the next picture."""
        with self._shot_lock:
            frame = next(self._shots)
            self._shots_taken += 1
        udid = self.device.get("udid")
        if self.screenshot_bytes:
            return _sized_screenshot_body(frame % _SIZED_SHOTS, self.width, self.height,
                                          self.screenshot_bytes, udid)
        return _screenshot_body(
            _marked_png(imaging.phone_screen_png(frame, self.width, self.height), udid))

    def screenshots_taken(self):
        with self._shot_lock:
            return self._shots_taken

    def stream_frame(self, frame):
        """Stream frame number `frame`, stamped with the time it is made, which is when it is
        sent."""
        note = b"tavro-sent %020d %010d" % (time.time_ns(), frame)
        jpeg = imaging.stream_frame(frame)
        udid = self.device.get("udid")
        if udid:
            jpeg = imaging.jpeg_with_comment(jpeg, f"{PHONE_MARK} {udid}".encode("latin-1"))
        return imaging.padded_jpeg(jpeg, self.frame_bytes, note)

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
                start = time.monotonic()
                for frame in itertools.count():
                    if self._stopping.is_set():
                        return
                    jpeg = self.stream_frame(frame)
                    client.sendall(f"--{MJPEG_BOUNDARY}\r\nContent-type: image/jpg\r\n"
                                   f"Content-Length: {len(jpeg)}\r\n\r\n".encode("ascii")
                                   + jpeg + b"\r\n\r\n")
                    # Paced from the start, so the time spent making frames doesn't slow the rate.
                    time.sleep(max(0.0, start + (frame + 1) / self.fps - time.monotonic()))
            except OSError:
                return


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--http-port", type=int, required=True)
    parser.add_argument("--mjpeg-port", type=int, required=True)
    parser.add_argument("--fps", type=float, default=10)
    parser.add_argument("--frame-bytes", type=int, default=0)
    parser.add_argument("--screenshot-bytes", type=int, default=0)
    parser.add_argument("--width", type=int, default=390)
    parser.add_argument("--height", type=int, default=844)
    parser.add_argument("--udid", help="the phone's UDID, to mark its pictures with")
    args = parser.parse_args(argv)
    device = {"ios_version": "17.4"}
    if args.udid:
        device["udid"] = args.udid
    wda = SimulatedWda(device, args.http_port, args.mjpeg_port, args.width,
                       args.height, args.fps, args.frame_bytes, args.screenshot_bytes)
    wda.start()
    print(f"WebDriverAgent serving on {args.http_port} and {args.mjpeg_port}", flush=True)
    sys.stdin.read()  # until the caller closes our input or goes away
    wda.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
