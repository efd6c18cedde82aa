"""The preview's pictures over HTTP, measured from one client (Python's http.client, one kept-alive
connection per server) against tavro-serve and against plain peers serving the same bytes:

  plain file     the picture tavro-serve gave, saved and served by Python's http.server
  /frame         tavro-serve's GET /frame for the stream picture it already holds
  direct         the simulated WebDriverAgent's GET /screenshot, read and parsed as JSON
  fetch alone    the same, not parsed
  capture        tavro-serve's POST /api/capture_screenshot, read and parsed as JSON

Runs are interleaved; medians are printed with each peer's MB/s (bytes of the body per second).
The caller runs this with glibc told to keep freed memory (stream_bench.cpp says why).
  frame_peer.py SERVE_BASE TOKEN SCREENSHOT_URL PICTURE_FILE [RUNS]
"""

import functools
import http.client
import http.server
import json
import os
import statistics
import sys
import threading
import time
import urllib.parse


class Client:
    """One kept-alive connection to the server of `base`."""

    def __init__(self, base):
        parts = urllib.parse.urlsplit(base)
        self.connection = http.client.HTTPConnection(parts.hostname, parts.port)

    def request(self, method, path, body=None, headers=None):
        self.connection.request(method, path, body=body, headers=headers or {})
        response = self.connection.getresponse()
        data = response.read()
        if response.status != 200:
            raise SystemExit(f"{method} {path.split('?')[0]}: HTTP {response.status}: {data[:200]!r}")
        return data


class Quiet(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep the connection, as the client does with tavro-serve

    def log_message(self, *args):
        pass


def plain_server(folder):
    handler = functools.partial(Quiet, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def timed(into, step):
    start = time.perf_counter()
    size = step()
    into.append((time.perf_counter() - start) * 1000)
    return size


def main(argv):
    serve_base, token, screenshot_url, picture_file = argv[1:5]
    runs = int(argv[5]) if len(argv) > 5 else 30
    plain = plain_server(os.path.dirname(picture_file))
    plain_path = "/" + os.path.basename(picture_file)
    shot = urllib.parse.urlsplit(screenshot_url)

    plain_client = Client(f"http://127.0.0.1:{plain.server_address[1]}")
    serve_client = Client(serve_base)
    wda_client = Client(f"http://{shot.hostname}:{shot.port}")
    bearer = {"Authorization": f"Bearer {token}"}

    fetches = {
        "plain file": lambda: plain_client.request("GET", plain_path),
        "/frame": lambda: serve_client.request("GET", "/frame?after=0", headers=bearer),
        "direct": lambda: wda_client.request("GET", shot.path),
        "fetch alone": lambda: wda_client.request("GET", shot.path),
        "capture": lambda: serve_client.request(
            "POST", "/api/capture_screenshot", body=b"[]",
            headers={**bearer, "Content-Type": "application/json"}),
    }
    parsed = {"direct", "capture"}  # read as a JSON client reads them

    def step(name):
        body = fetches[name]()
        if name in parsed:
            json.loads(body)
        return len(body)

    sizes = {name: step(name) for name in fetches}  # also warms each path
    times = {name: [] for name in fetches}
    for _ in range(runs):
        for name in fetches:
            timed(times[name], functools.partial(step, name))
    median = {name: statistics.median(v) for name, v in times.items()}
    for name in fetches:
        mb_s = sizes[name] / 1e6 / (median[name] / 1000)
        print(f"    {name:<12} median {median[name]:7.2f} ms (p90 "
              f"{statistics.quantiles(times[name], n=10)[-1]:7.2f}) | body {sizes[name]:>9} bytes "
              f"| {mb_s:7.0f} MB/s")
    print(f"    goal 1: /frame of a held stream picture / plain file of the same bytes = "
          f"{median['/frame'] / median['plain file']:.2f} (goal ≤ 1.5)")
    print(f"    goal 2: capture_screenshot / direct fetch + JSON parse = "
          f"{median['capture'] / median['direct']:.2f} (goal ≤ 2.5); to the fetch alone "
          f"{median['capture'] / median['fetch alone']:.2f}")
    plain.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
