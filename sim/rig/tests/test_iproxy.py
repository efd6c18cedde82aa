"""The iproxy stand-in forwards real bytes from 127.0.0.1 to the simulated phone's port, finds
the phone per connection, and ends cleanly on SIGTERM or SIGINT."""

import os
import signal
import socket
import socketserver
import subprocess
import threading
import unittest

from sim.rig.tests.support import UDID, RigTestCase, free_port, port_open, wait_until

DEVICE_PORT = 7001          # a phone-side port other than 8100/9100 keeps pgrep probes apart


class _Echo(socketserver.BaseRequestHandler):
    def handle(self):
        while True:
            data = self.request.recv(65536)
            if not data:
                break
            self.request.sendall(data)
        self.request.shutdown(socket.SHUT_WR)


class _EchoServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def read_all(sock):
    chunks = []
    while True:
        try:
            data = sock.recv(65536)
        except ConnectionResetError:
            break
        if not data:
            break
        chunks.append(data)
    return b"".join(chunks)


class IproxyTest(RigTestCase):
    def setUp(self):
        super().setUp()
        self.phone = _EchoServer(("127.0.0.1", free_port()), _Echo)
        threading.Thread(target=self.phone.serve_forever, daemon=True).start()
        self.addCleanup(self.phone.server_close)
        self.addCleanup(self.phone.shutdown)
        self.scenario({"devices": [{"udid": UDID}],
                       "phone_ports": {str(DEVICE_PORT): self.phone.server_address[1],
                                       "7002": free_port()}})

    def start_forward(self, forward_args):
        """Starts iproxy with `forward_args(local)` and waits for its port."""
        local = free_port()
        proc = self.start_bin("iproxy", *forward_args(local), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        self.assertTrue(wait_until(lambda: port_open(local) or proc.poll() is not None))
        self.assertIsNone(proc.poll(), "iproxy ended instead of listening")
        return proc, local

    def exchange(self, local, payload):
        with socket.create_connection(("127.0.0.1", local), timeout=10) as sock:
            sender = threading.Thread(target=lambda: (sock.sendall(payload),
                                                      sock.shutdown(socket.SHUT_WR)))
            sender.start()
            received = read_all(sock)
            sender.join()
        return received

    def test_bytes_travel_both_ways_in_every_argument_form(self):
        payload = os.urandom(3 * 1024 * 1024) + b"\x00end"
        forms = [
            lambda local: [f"{local}:{DEVICE_PORT}"],
            lambda local: ["-u", UDID, f"{local}:{DEVICE_PORT}"],
            lambda local: [str(local), str(DEVICE_PORT)],
            lambda local: [str(local), str(DEVICE_PORT), "-u", UDID],
            lambda local: [str(local), str(DEVICE_PORT), UDID],
        ]
        for form in forms:
            with self.subTest(args=form("L")):
                proc, local = self.start_forward(form)
                self.assertEqual(self.exchange(local, payload), payload)
                self.assertEqual(self.exchange(local, b"again"), b"again")
                os.killpg(proc.pid, signal.SIGTERM)
                self.assertEqual(proc.wait(timeout=10), 0)

    def test_several_pairs_and_simultaneous_clients(self):
        second = free_port()
        proc, first = self.start_forward(
            lambda local: [f"{local}:{DEVICE_PORT}", f"{second}:{DEVICE_PORT}"])
        self.assertTrue(wait_until(lambda: port_open(second)))
        results = {}
        threads = [threading.Thread(target=lambda n=n, port=port: results.__setitem__(
                       n, self.exchange(port, bytes([n]) * 100000)))
                   for n, port in enumerate((first, second, first, second))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(20)
        self.assertEqual(results, {n: bytes([n]) * 100000 for n in range(4)})

    def test_connections_without_a_phone_are_closed_but_iproxy_keeps_running(self):
        cases = {
            "udid of no connected phone": (["-u", "00000000-0000000000000000"], DEVICE_PORT),
            "phone port where nothing listens": ([], 7002),
            "port the phone does not have": ([], 7003),
        }
        for name, (extra, device_port) in cases.items():
            with self.subTest(name):
                proc, local = self.start_forward(
                    lambda local: extra + [f"{local}:{device_port}"])
                for _ in range(2):
                    with socket.create_connection(("127.0.0.1", local), timeout=10) as sock:
                        sock.sendall(b"GET /status HTTP/1.1\r\nHost: x\r\n\r\n")
                        self.assertEqual(read_all(sock), b"")
                self.assertIsNone(proc.poll())

        self.scenario({"devices": []})
        proc, local = self.start_forward(lambda local: [f"{local}:{DEVICE_PORT}"])
        with socket.create_connection(("127.0.0.1", local), timeout=10) as sock:
            self.assertEqual(read_all(sock), b"")
        self.assertIsNone(proc.poll())

    def test_sigint_and_sigterm_end_it_with_status_0_and_free_the_port(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                proc, local = self.start_forward(lambda local: [f"{local}:{DEVICE_PORT}"])
                os.killpg(proc.pid, sig)
                self.assertEqual(proc.wait(timeout=10), 0)
                self.assertFalse(port_open(local))

    def test_a_taken_port_or_bad_arguments_end_it_at_once(self):
        with socket.create_server(("127.0.0.1", 0)) as taken:
            busy = taken.getsockname()[1]
            cases = [
                ([f"{busy}:{DEVICE_PORT}"], "Error creating socket for listen port"),
                ([], "Need at least one pair of ports"),
                (["abc:7001"], "Invalid listen port"),
                (["100:0"], "Invalid device port"),
                (["-s", "0.0.0.0", "100:7001"], "only listens on 127.0.0.1"),
                (["-z", "100:7001"], "unknown option -z"),
            ]
            for args, message in cases:
                with self.subTest(args=args):
                    result = self.run_bin("iproxy", *args, timeout=10)
                    self.assertNotEqual(result.returncode, 0)
                    self.assertIn(message, result.stderr.decode())


if __name__ == "__main__":
    unittest.main()
