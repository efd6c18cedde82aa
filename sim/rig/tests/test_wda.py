"""The WebDriverAgent launch: xcodebuild's build output, its failure modes as the control panel
classifies them, and the simulated WebDriverAgent that answers on 127.0.0.1 only through both
the launch and an iproxy forward; and, run alone, its pictures padded to a real phone's sizes."""

import base64
import http.client
import json
import os
import signal
import socket
import subprocess
import time
import unittest

from sim.rig.tests.support import (BIN, UDID, Lines, RigTestCase, classify, decode_flat_jpeg,
                                   decode_png, free_port, http_get, port_open, wait_until)
from sim.rig import imaging
from sim.rig.wda import SimulatedWda

HTTP, MJPEG = 7101, 7102        # phone-side ports; 8100/9100 are left to the fixed-port tests


class LaunchTestCase(RigTestCase):
    def setUp(self):
        super().setUp()
        self.project = os.path.join(self.tmp, "WebDriverAgent", "WebDriverAgent.xcodeproj")
        os.makedirs(self.project)
        self.phone_http, self.phone_mjpeg = free_port(), free_port()

    def rig(self, wda=None, devices=None, **more):
        self.scenario(dict({
            "devices": [{"udid": UDID, "ios_version": "17.4"}] if devices is None else devices,
            "phone_ports": {str(HTTP): self.phone_http, str(MJPEG): self.phone_mjpeg},
            "wda": dict({"http_port": HTTP, "mjpeg_port": MJPEG, "delay": 0.2,
                         "screen": {"width": 120, "height": 260}}, **(wda or {})),
        }, **more))

    def launch_args(self, action="test", udid=UDID, scheme="WebDriverAgentRunner"):
        return ["-project", self.project, "-scheme", scheme, "-destination", f"id={udid}",
                "-derivedDataPath", os.path.join(self.tmp, "DerivedData"), action]

    def launch(self, **kw):
        proc = self.start_bin("xcodebuild", *self.launch_args(**kw))
        return proc, Lines(proc)

    def run_to_end(self, *args):
        result = subprocess.run([os.path.join(BIN, "xcodebuild"), *args], env=self.env(),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
        return result.returncode, result.stdout.decode().splitlines()

    def forward(self, device_port):
        local = free_port()
        self.start_bin("iproxy", f"{local}:{device_port}", stdout=subprocess.DEVNULL)
        self.assertTrue(wait_until(lambda: port_open(local)))
        return local


class ReadyTest(LaunchTestCase):
    def test_wda_answers_through_the_forward_while_the_launch_runs(self):
        self.rig({"after_ready": ["late line from the runner"]})
        status_port, stream_port = self.forward(HTTP), self.forward(MJPEG)

        # forward up, nothing launched: the connection is dropped without an answer
        with self.assertRaises((OSError, http.client.HTTPException)):
            http_get(status_port, "/status")

        proc, output = self.launch()
        self.assertTrue(wait_until(lambda: self._status(status_port) == 200, 20))
        status, headers, body = http_get(status_port, "/status")
        answer = json.loads(body)
        self.assertIn("json", headers["content-type"])
        self.assertIs(answer["value"]["ready"], True)
        self.assertEqual(answer["value"]["os"]["version"], "17.4")
        self.assertIn("sessionId", answer)

        shots = []
        for _ in range(2):
            status, _, body = http_get(status_port, "/screenshot")
            self.assertEqual(status, 200)
            shots.append(base64.b64decode(json.loads(body)["value"], validate=True))
        (w1, h1, rows1), (w2, h2, rows2) = decode_png(shots[0]), decode_png(shots[1])
        self.assertEqual((w1, h1, w2, h2), (120, 260, 120, 260))
        self.assertNotEqual(rows1, rows2)

        status, _, body = http_get(status_port, "/wd/hub/nothing")
        self.assertEqual(status, 404)
        self.assertEqual(json.loads(body)["value"]["error"], "unknown command")

        head, part = self._first_stream_part(stream_port)
        self.assertTrue(head.startswith("HTTP/1.0 200"))
        self.assertIn("content-type: multipart/x-mixed-replace; boundary=boundarystring",
                      head.lower())
        width, height, _ = decode_flat_jpeg(part)
        self.assertEqual((width, height), (64, 128))

        self.assertTrue(output.wait_for("late line from the runner"))
        os.killpg(proc.pid, signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=10), -signal.SIGTERM)
        lines = output.finish()
        self.assertEqual(lines[-1], "** TEST INTERRUPTED **")
        self.assertIsNone(classify(lines), "a good launch must not read as a failure")
        ready = next(i for i, line in enumerate(lines) if "ServerURLHere->" in line)
        self.assertGreater(lines.index("late line from the runner"), ready)
        # the launch is gone, the forward stays: back to dropped connections
        self.assertFalse(port_open(self.phone_http))
        with self.assertRaises((OSError, http.client.HTTPException)):
            http_get(status_port, "/status")

    def test_sigint_ends_the_launch_by_that_signal(self):
        self.rig()
        proc, output = self.launch()
        self.assertTrue(wait_until(lambda: port_open(self.phone_http), 20))
        os.killpg(proc.pid, signal.SIGINT)
        self.assertEqual(proc.wait(timeout=10), -signal.SIGINT)

    def test_a_busy_phone_port_fails_the_launch(self):
        self.rig()
        with socket.create_server(("127.0.0.1", self.phone_http)):
            status, lines = self.run_to_end(*self.launch_args())
        self.assertEqual(status, 65)
        self.assertTrue(any("Failed to start the web server" in line for line in lines))
        self.assertEqual(lines[-1], "** TEST FAILED **")

    @staticmethod
    def _status(port):
        try:
            return http_get(port, "/status", timeout=2)[0]
        except (OSError, http.client.HTTPException):
            return None

    def _first_stream_part(self, port):
        """(response head, first JPEG) of the MJPEG stream behind `port`."""
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            sock.sendall(b"GET / HTTP/1.1\r\nHost: localhost:9100\r\n\r\n")
            data = b""
            while True:
                head, got_head, rest = data.partition(b"\r\n\r\n")
                part_head, got_part, body = rest.partition(b"\r\n\r\n")
                if got_head and got_part:
                    fields = dict(line.split(b": ", 1) for line in part_head.split(b"\r\n")[1:])
                    length = int(fields[b"Content-Length"])
                    if len(body) >= length:
                        break
                chunk = sock.recv(65536)
                self.assertTrue(chunk, "the stream ended before its first frame")
                data += chunk
        self.assertEqual(part_head.split(b"\r\n")[0], b"--BoundaryString")
        return head.decode("ascii"), body[:length]


class SeveralPhonesTest(LaunchTestCase):
    def test_each_phone_launches_serves_and_fails_on_its_own(self):
        """Two phones launched at once each answer through their own forward with their own
        status; a third whose own `wda` fails does so while the others serve."""
        udids = [UDID, "00008030-001A2B3C4D5E802E", "00008101-000A1B2C3D4E803E"]
        ports = [(free_port(), free_port()) for _ in udids]
        devices = [{"udid": udid, "ios_version": f"17.{i}",
                    "phone_ports": {str(HTTP): http, str(MJPEG): mjpeg}}
                   for i, (udid, (http, mjpeg)) in enumerate(zip(udids, ports))]
        devices[2]["wda"] = {"behaviour": "exit", "delay": 0.2, "exit_code": 65,
                             "http_port": HTTP, "mjpeg_port": MJPEG}
        self.rig(devices=devices)
        forwards = []
        for udid in udids[:2]:
            local = free_port()
            self.start_bin("iproxy", "-u", udid, f"{local}:{HTTP}", stdout=subprocess.DEVNULL)
            self.assertTrue(wait_until(lambda: port_open(local)))
            forwards.append(local)
        launches = [self.launch(udid=udid) for udid in udids[:2]]
        code, lines = self.run_to_end(*self.launch_args(udid=udids[2]))
        self.assertEqual(code, 65)
        self.assertEqual(lines[-1], "** TEST FAILED **")

        for i, local in enumerate(forwards):
            self.assertTrue(wait_until(lambda: ReadyTest._status(local) == 200, 20))
            answer = json.loads(http_get(local, "/status")[2])
            self.assertEqual(answer["value"]["os"]["version"], f"17.{i}",
                             "each forward reaches its own phone")
        self.assertFalse(port_open(ports[2][0]), "the failed phone serves nothing")
        for proc, _ in launches:
            os.killpg(proc.pid, signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=10), -signal.SIGTERM)


class SizedPicturesTest(unittest.TestCase):
    """WebDriverAgent run alone with real-sized pictures, as the stream benchmark runs it."""

    def setUp(self):
        self.http, self.mjpeg = free_port(), free_port()
        self.wda = SimulatedWda({"ios_version": "17.4"}, self.http, self.mjpeg, 60, 120, fps=50,
                                frame_bytes=100_000, screenshot_bytes=300_000)
        self.wda.start()
        self.addCleanup(self.wda.stop)

    def test_screenshots_are_padded_changing_and_counted(self):
        def taken():
            return json.loads(http_get(self.http, "/sim/requests")[2])["value"]["screenshot"]

        self.assertEqual(taken(), 0)
        shots = [json.loads(http_get(self.http, "/screenshot")[2])["value"] for _ in range(2)]
        pngs = [base64.b64decode(shot, validate=True) for shot in shots]
        self.assertEqual([len(png) for png in pngs], [300_000, 300_000])
        self.assertNotEqual(decode_png(pngs[0]), decode_png(pngs[1]))
        self.assertEqual(taken(), 2)

    def test_stream_frames_carry_their_send_time_and_number(self):
        before = time.time_ns()
        frames = _stream_parts(self.mjpeg, 3)
        after = time.time_ns()
        stamps = []
        for frame in frames:
            self.assertLessEqual(abs(len(frame) - 100_000), 4)
            self.assertEqual(decode_flat_jpeg(frame)[:2], (64, 128))
            _, sent, number = frame[frame.index(b"tavro-sent"):][:42].split(b" ")
            stamps.append((int(number), int(sent)))
        self.assertEqual([number for number, _ in stamps], [0, 1, 2])
        self.assertTrue(before <= stamps[0][1] < stamps[1][1] < stamps[2][1] <= after, stamps)


class PhoneMarkTest(unittest.TestCase):
    """Two phones' pictures told apart by their UDIDs, which change nothing a decoder shows."""

    def test_each_phone_marks_its_pictures_with_its_udid(self):
        for udid, sized in ((UDID, False), ("00008030-001A2B3C4D5E802E", True), (None, False)):
            with self.subTest(udid=udid, sized=sized):
                device = {"ios_version": "17.4", **({"udid": udid} if udid else {})}
                http, mjpeg = free_port(), free_port()
                wda = SimulatedWda(device, http, mjpeg, 60, 120, fps=50,
                                   screenshot_bytes=200_000 if sized else 0)
                wda.start()
                self.addCleanup(wda.stop)
                png = base64.b64decode(json.loads(http_get(http, "/screenshot")[2])["value"])
                jpeg = _stream_parts(mjpeg, 1)[0]
                self.assertEqual(decode_png(png), decode_png(imaging.phone_screen_png(1, 60, 120)))
                self.assertEqual(decode_flat_jpeg(jpeg), decode_flat_jpeg(imaging.stream_frame(0)))
                if udid:
                    self.assertIn(b"tEXttavro-phone\0" + udid.encode(), png)
                    self.assertIn(b"tavro-phone " + udid.encode(), jpeg)
                else:
                    self.assertNotIn(b"tavro-phone", png + jpeg)


def _stream_parts(port, count):
    """The first `count` JPEGs of the MJPEG stream on `port`."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
        data = b""
        while data.count(b"--BoundaryString") <= count:
            chunk = sock.recv(1 << 20)
            if not chunk:
                raise AssertionError("the stream ended early")
            data += chunk
    frames = []
    for part in data.split(b"--BoundaryString")[1:count + 1]:
        head, _, body = part.partition(b"\r\n\r\n")
        length = int(head.split(b"Content-Length: ")[1].split(b"\r\n")[0])
        frames.append(body[:length])
    return frames


class FailureTest(LaunchTestCase):
    def test_failures_read_as_the_control_panel_expects(self):
        other = "00008030-000C195E3A88802E"
        cases = [
            # name, scenario wda section, devices, udid asked for, status, kind, last line
            ("signing", {"behaviour": "signing"}, None, UDID, 65, "signing", "** TEST FAILED **"),
            ("custom signing lines", {"behaviour": "signing", "exit_code": 66,
                                      "lines": ["error: Code Signing Error: nope"]},
             None, UDID, 66, "signing", "error: Code Signing Error: nope"),
            ("early exit", {"behaviour": "exit", "exit_code": 3}, None, UDID, 3, None,
             "** TEST FAILED **"),
            ("forced no destination", {"behaviour": "no_destination"}, None, UDID, 70,
             "no_device", None),
            ("no phone", {}, [], UDID, 70, "no_device", None),
            ("other phone", {}, [{"udid": other}], UDID, 70, "no_device", None),
            ("untrusted phone", {}, [{"udid": UDID, "trusted": False}], UDID, 70,
             "no_device", None),
        ]
        for name, wda, devices, udid, status, kind, last in cases:
            with self.subTest(name):
                self.rig(wda, devices)
                code, lines = self.run_to_end(*self.launch_args(udid=udid))
                self.assertEqual(code, status, lines[-5:])
                self.assertEqual(classify(lines), kind, lines)
                if last:
                    self.assertEqual(lines[-1], last)
                self.assertFalse(port_open(self.phone_http))

    def test_a_hanging_launch_never_serves_and_runs_until_signalled(self):
        self.rig({"behaviour": "hang", "lines": ["stuck here"]})
        proc, output = self.launch()
        self.assertTrue(output.wait_for("stuck here"))
        self.assertFalse(wait_until(lambda: proc.poll() is not None or
                                    port_open(self.phone_http), 1.5))
        os.killpg(proc.pid, signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=10), -signal.SIGTERM)
        self.assertIsNone(classify(output.finish()))

    def test_bad_invocations(self):
        self.rig()
        cases = [
            (["-project", os.path.join(self.tmp, "Nope.xcodeproj"), "-scheme", "S", "test"],
             66, "does not exist"),
            (["-scheme", "S", "test"], 66, "does not contain an Xcode project"),
            (["-project", self.project, "test"], 65, "requires that the name of a scheme"),
            (["-project", self.project, "-frobnicate"], 64, "invalid option '-frobnicate'"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                code, lines = self.run_to_end(*args)
                self.assertEqual(code, status)
                self.assertTrue(any(message in line for line in lines), lines)


class OtherBuildTest(LaunchTestCase):
    def test_builds_end_by_the_xcode_build_outcome(self):
        app = os.path.join(self.tmp, "DerivedData", "Build", "Products", "Debug-iphoneos",
                           "TavroImporter.app")
        args = self.launch_args(action="build", scheme="TavroImporter") + [
            "-allowProvisioningUpdates", "DEVELOPMENT_TEAM=ABCDE12345"]
        for outcome, status, kind, last in (("signing", 65, "signing", "** BUILD FAILED **"),
                                            ("fail", 65, None, "** BUILD FAILED **"),
                                            ("ok", 0, None, "** BUILD SUCCEEDED **")):
            with self.subTest(outcome):
                self.rig(xcode={"build": outcome})
                code, lines = self.run_to_end(*args)
                self.assertEqual((code, classify(lines), lines[-1]), (status, kind, last))
                self.assertEqual(os.path.isdir(app), outcome == "ok")


if __name__ == "__main__":
    unittest.main()
