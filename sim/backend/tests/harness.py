"""Starts the backend stand-in as a real process and talks HTTP to it."""

import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

SERVER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "server.py")
KEY = "test-service-role-key"
AUTH = {"apikey": KEY, "Authorization": "Bearer " + KEY}


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case name → value
        self.body = body

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def __repr__(self):
        return "<%d %r>" % (self.status, self.body[:300])


class StandIn:
    def __init__(self, *extra, data=None):
        self.own_data = data is None
        self.data = data or tempfile.mkdtemp(prefix="backend-test-")
        self.process = subprocess.Popen(
            [sys.executable, SERVER, "--port", "0", "--key", KEY, "--data", self.data, *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = []
        reader = threading.Thread(target=lambda: line.append(self.process.stdout.readline()),
                                  daemon=True)
        reader.start()
        reader.join(15)
        if not line or " at http://127.0.0.1:" not in line[0]:
            self.process.kill()
            raise RuntimeError("stand-in did not start: %r %s" % (line, self.process.stderr.read()))
        self.ready_line = line[0]
        self.url = line[0].split(" at ", 1)[1].strip()
        self.port = int(self.url.rsplit(":", 1)[1])

    def stop(self):
        """Terminates the stand-in (once) and returns its exit status."""
        if not self.process.stdout.closed:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process.stdout.close()
            self.process.stderr.close()
            if self.own_data:
                shutil.rmtree(self.data, ignore_errors=True)
        return self.process.returncode

    def request(self, method, path, body=None, headers=None, key=True, timeout=5):
        """`body`: bytes as they are, anything else as JSON; `path` travels exactly as written."""
        sent = dict(AUTH) if key else {}
        if body is not None and not isinstance(body, bytes):
            body = json.dumps(body).encode("utf-8")
            sent["Content-Type"] = "application/json"
        sent.update(headers or {})
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            connection.request(method, path, body=body, headers=sent)
            answer = connection.getresponse()
            headers = {name.lower(): value for name, value in answer.getheaders()}
            return Response(answer.status, headers, answer.read())
        finally:
            connection.close()

    def control(self, method, name, body=None):
        return self.request(method, "/__sim/" + name, body=body, key=False)

    def reset(self, seed=False):
        assert self.control("POST", "reset", {"seed": seed}).status == 200
        self.control("DELETE", "fault")
        self.control("DELETE", "requests")


_shared = []


def setUpModule():
    """Bound by each test module (with tearDownModule): one stand-in serves the whole module."""
    _shared.append(StandIn())


def tearDownModule():
    _shared.pop().stop()


class StandInCase(unittest.TestCase):
    """Runs against the module's stand-in, emptied before every test."""

    seed = False

    @classmethod
    def setUpClass(cls):
        cls.sim = _shared[-1]

    def setUp(self):
        self.sim.reset(seed=self.seed)

    def rest(self, method, path, body=None, headers=None):
        return self.sim.request(method, "/rest/v1/" + path, body, headers)

    def storage(self, method, path, body=None, headers=None, key=True):
        return self.sim.request(method, "/storage/v1/" + path, body, headers, key=key)

    def assertError(self, response, status, code, message=None):
        self.assertEqual(response.status, status, response)
        error = response.json()
        self.assertEqual(error["code"], code, error)
        if message is not None:
            self.assertEqual(error["message"], message)
        return error
