"""The Mac's own answers about itself (sw_vers, sysctl, uname) for the Mac that TAVRO_SIM_MAC
describes, and the host's commands answering everything else."""

import json
import os
import unittest

from sim.rig.tests.support import RigTestCase

INTEL = {"version": "12.7.6", "machine": "x86_64"}
ROSETTA = {"version": "14.5", "machine": "x86_64", "arm64": "1"}
UNKNOWN_OID = "sysctl: unknown oid 'hw.optional.arm64'"


class MacCommandsTest(RigTestCase):
    def ask(self, mac, name, *args):
        env = self.env()
        env.pop("TAVRO_SIM_MAC", None)
        if mac is not None:
            env["TAVRO_SIM_MAC"] = json.dumps(mac)
        done = self.run_bin(name, *args, env=env)
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    def test_answers_for_the_described_mac(self):
        cases = [
            ({}, "sw_vers", ("-productVersion",), 0, "14.5\n", ""),
            ({}, "sysctl", ("-n", "hw.optional.arm64"), 0, "1\n", ""),
            ({}, "uname", ("-m",), 0, "arm64\n", ""),
            (INTEL, "sw_vers", ("-productVersion",), 0, "12.7.6\n", ""),
            (INTEL, "sysctl", ("-n", "hw.optional.arm64"), 1, "", UNKNOWN_OID),
            (INTEL, "uname", ("-m",), 0, "x86_64\n", ""),
            (ROSETTA, "sysctl", ("hw.optional.arm64",), 0, "hw.optional.arm64: 1\n", ""),
            (ROSETTA, "uname", ("-m",), 0, "x86_64\n", ""),
            ({"version": None}, "sw_vers", ("-productVersion",), 1, "",
             "unable to read /System/Library/CoreServices/SystemVersion.plist"),
            ({"machine": 64}, "uname", ("-m",), 2, "", "TAVRO_SIM_MAC.machine must be a text"),
            ({"cpu": "m1"}, "sw_vers", (), 2, "", "unknown member 'cpu'"),
        ]
        for mac, name, args, status, out, err in cases:
            with self.subTest(mac=mac, command=" ".join((name,) + args)):
                got, stdout, stderr = self.ask(mac, name, *args)
                self.assertEqual(got, status, stderr)
                self.assertEqual(stdout, out)
                self.assertIn(err, stderr)

    def test_everything_else_is_the_hosts_own(self):
        host = os.uname()
        # Other questions, even for a described Mac, and every question without one.
        for mac in (INTEL, None):
            with self.subTest(mac=mac):
                self.assertEqual(self.ask(mac, "uname", "-s"), (0, host.sysname + "\n", ""))
        self.assertEqual(self.ask(None, "uname", "-m"), (0, host.machine + "\n", ""))
        if host.sysname != "Darwin":
            status, _, stderr = self.ask(None, "sw_vers", "-productVersion")
            self.assertEqual((status, stderr), (127, "sw_vers: command not found\n"))


if __name__ == "__main__":
    unittest.main()
