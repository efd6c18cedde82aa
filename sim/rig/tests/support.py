"""Helpers for the rig's tests: scenario files in temporary folders, free loopback ports,
stand-ins started as real processes in their own sessions, and cleanup of their groups."""

import http.client
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import zlib

SIM = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.path.join(SIM, "bin")
TOOLS = os.path.join(SIM, "tools")
SCENARIOS = os.path.join(SIM, "scenarios")

UDID = "00008110-001A2B3C4D5E801E"

# What the control panel looks for in build output (lower-cased lines).
SIGNING_ERROR_PATTERNS = ("code signing error", "code sign error", "no signing certificate",
                          "provisioning profile", "requires a development team", "no profiles for",
                          "errsecinternalcomponent", "has expired", "revoke", "not signed")
NO_DESTINATION = "unable to find a destination"


def free_port():
    """A loopback port nobody listens on, whose digits hold neither 8100 nor 9100, so that
    `pgrep -f 'iproxy.*8100'` in other tests never mistakes our forwards for theirs."""
    while True:
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        if "8100" not in str(port) and "9100" not in str(port):
            return port


def wait_until(predicate, timeout=10.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


class RigTestCase(unittest.TestCase):
    """A temporary folder per test, a scenario written there, and processes that die with it."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="rigtest-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.scenario_path = None

    def scenario(self, data):
        self.scenario_path = os.path.join(self.tmp, f"scenario-{time.monotonic_ns()}.json")
        with open(self.scenario_path, "w", encoding="utf-8") as handle:
            json.dump(data, handle)
        return self.scenario_path

    def env(self, **extra):
        env = dict(os.environ)
        env.pop("TAVRO_SIM", None)
        if self.scenario_path:
            env["TAVRO_SIM"] = self.scenario_path
        env.update(extra)
        return env

    def run_bin(self, name, *args, timeout=20, **kw):
        """Runs a stand-in to completion; returns the CompletedProcess (output as bytes)."""
        return subprocess.run([os.path.join(BIN, name), *args], capture_output=True,
                              timeout=timeout, env=kw.pop("env", None) or self.env(), **kw)

    def start(self, argv, **kw):
        """Starts a process in a new session, as the control panel does; killed at cleanup."""
        kw.setdefault("env", self.env())
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.STDOUT)
        proc = subprocess.Popen(argv, start_new_session=True, **kw)
        self.addCleanup(_kill_group, proc)
        return proc

    def start_bin(self, name, *args, **kw):
        return self.start([os.path.join(BIN, name), *args], **kw)


def _kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        pass
    for stream in (proc.stdout, proc.stderr):
        if stream:
            stream.close()


def http_get(port, path, timeout=5.0):
    """(status, headers as a dict with lower-case names, body) of one GET over HTTP/1.1."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        return (response.status, {k.lower(): v for k, v in response.getheaders()},
                response.read())
    finally:
        conn.close()


def decode_png(data):
    """Checks an RGB PNG chunk by chunk (CRCs, IHDR, IEND) and returns (width, height, rows),
    rows being the unfiltered pixel bytes of each line."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "PNG signature"
    pos, chunks = 8, []
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert crc == zlib.crc32(kind + body) & 0xFFFFFFFF, f"CRC of {kind!r}"
        chunks.append((kind, body))
        pos += 12 + length
    assert chunks[0][0] == b"IHDR" and chunks[-1] == (b"IEND", b""), "chunk order"
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    assert (depth, colour, interlace) == (8, 2, 0), "8-bit RGB, not interlaced"
    raw = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    stride = 1 + 3 * width
    assert len(raw) == height * stride, "image data size"
    rows = [raw[r * stride:(r + 1) * stride] for r in range(height)]
    assert all(row[0] == 0 for row in rows), "filter type 0"
    return width, height, [row[1:] for row in rows]


def decode_flat_jpeg(data):
    """Decodes a greyscale baseline JPEG whose blocks carry only a DC term (what the simulated
    phone streams) and returns (width, height, grid of block shades)."""
    assert data[:2] == b"\xff\xd8" and data[-2:] == b"\xff\xd9", "SOI … EOI"
    pos, tables, quant = 2, {}, None
    while True:
        assert data[pos] == 0xFF, f"marker at {pos}"
        marker, length = data[pos + 1], struct.unpack(">H", data[pos + 2:pos + 4])[0]
        body = data[pos + 4:pos + 2 + length]
        pos += 2 + length
        if marker == 0xDB:
            quant = body[1:65]
        elif marker == 0xC0:
            precision, height, width, components = struct.unpack(">BHHB", body[:6])
            assert (precision, components) == (8, 1), "8-bit greyscale"
        elif marker == 0xC4:
            counts, values, codes, code, k = body[1:17], body[17:], {}, 0, 0
            for size, count in enumerate(counts, start=1):
                for _ in range(count):
                    codes[(size, code)] = values[k]
                    code, k = code + 1, k + 1
                code <<= 1
            tables[body[0] >> 4] = codes
        elif marker == 0xDA:
            break
    scan = data[pos:-2].replace(b"\xff\x00", b"\xff")
    bits = "".join(f"{byte:08b}" for byte in scan)
    at = 0

    def symbol(table):
        nonlocal at
        for size in range(1, 17):
            key = (size, int(bits[at:at + size], 2))
            if key in table:
                at += size
                return table[key]
        raise AssertionError(f"no Huffman code at bit {at}")

    grid, dc = [], 0
    for _ in range(height // 8):
        row = []
        for _ in range(width // 8):
            size = symbol(tables[0])
            diff = 0
            if size:
                raw = int(bits[at:at + size], 2)
                at += size
                diff = raw if raw >> (size - 1) else raw - (1 << size) + 1
            dc += diff
            assert symbol(tables[1]) == 0x00, "end of block right after the DC term"
            row.append(dc * quant[0] // 8 + 128)
        grid.append(row)
    assert set(bits[at:]) <= {"1"} and len(bits) - at < 8, "padding is 1-bits"
    return width, height, grid


class Lines:
    """Collects a running process's output lines on a thread, for tests that watch it live."""

    def __init__(self, proc):
        self.lines = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._read, args=(proc.stdout,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for raw in stream:
            with self._lock:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\r\n"))

    def snapshot(self):
        with self._lock:
            return list(self.lines)

    def wait_for(self, text, timeout=20.0):
        return wait_until(lambda: any(text in line for line in self.snapshot()), timeout)

    def finish(self, timeout=20.0):
        self._thread.join(timeout)
        return self.snapshot()


def classify(lines):
    """How the control panel would read build output: the first line that names a missing
    phone or a signing problem decides; None when no line does."""
    for line in lines:
        lowered = line.lower()
        if NO_DESTINATION in lowered:
            return "no_device"
        if any(pattern in lowered for pattern in SIGNING_ERROR_PATTERNS):
            return "signing"
    return None
