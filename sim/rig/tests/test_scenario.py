"""Scenario loading: defaults, the refusals that keep typos from passing silently, the shipped
files, and how a stand-in reports a broken scenario."""

import glob
import json
import os
import unittest
from unittest import mock

from sim.rig import scenario
from sim.rig.tests.support import BIN, SCENARIOS, RigTestCase


class LoadTest(RigTestCase):
    def load(self, data):
        return scenario.load(self.scenario(data))

    def test_empty_object_gives_a_rig_without_phones_and_a_ready_wda(self):
        scn = self.load({})
        self.assertEqual(scn["devices"], [])
        self.assertEqual(scn["phone_ports"], {8100: 18100, 9100: 19100})
        self.assertEqual(scn["wda"]["behaviour"], "ready")
        self.assertEqual((scn["wda"]["http_port"], scn["wda"]["mjpeg_port"]), (8100, 9100))
        self.assertTrue(scn["xcode"]["installed"])
        self.assertEqual(scenario.command_overrides(scn, "idevice_id"),
                         {"delay": 0.0, "exit_code": None, "stdout": "", "stderr": ""})

    def test_device_defaults_and_port_lookup(self):
        scn = self.load({"devices": [{"udid": "A"},
                                     {"udid": "B", "network": True,
                                      "phone_ports": {"8100": 20001}}],
                         "phone_ports": {"8100": 20000}})
        a, b = scn["devices"]
        self.assertEqual((a["name"], a["trusted"], a["apps"]), ("iPhone", True, []))
        self.assertIs(scenario.find_device(scn), a)
        self.assertIs(scenario.find_device(scn, network=True), b)
        self.assertIs(scenario.find_device(scn, "B"), b)
        self.assertIsNone(scenario.find_device(scn, "C"))
        self.assertEqual(scenario.phone_port(scn, a, 8100), 20000)
        self.assertEqual(scenario.phone_port(scn, b, 8100), 20001)
        self.assertIsNone(scenario.phone_port(scn, a, 9100))

    def test_bad_scenarios_name_the_file_and_the_member(self):
        cases = [
            ({"device": []}, "unknown member 'device'"),
            ({"devices": [{"name": "x"}]}, "scenario.devices[0].udid is required"),
            ({"devices": [{"udid": "A"}, {"udid": "A"}]}, "udid A is listed twice"),
            ({"devices": [{"udid": "A", "trusted": "yes"}]}, "trusted must be true or false"),
            ({"wda": {"behaviour": "redy"}}, "wda.behaviour must be one of ready"),
            ({"wda": {"delay": -1}}, "wda.delay must be a number of seconds"),
            ({"phone_ports": {"8100": 70000}}, "phone_ports.8100 must be a port number"),
            ({"phone_ports": {"http": 18100}}, "'http' is not a port number"),
            ({"wda": {"screen": {"width": 0}}}, "wda.screen.width must be 1 or more"),
            ({"commands": {"iproxy": {"delay": "2"}}}, "commands.iproxy.delay"),
            ({"xcode": {"build": "maybe"}}, "xcode.build must be one of ok"),
            ([], "scenario must be an object"),
        ]
        for data, message in cases:
            with self.subTest(message=message):
                path = self.scenario(data)
                with self.assertRaises(scenario.ScenarioError) as caught:
                    scenario.load(path)
                self.assertIn(path, str(caught.exception))
                self.assertIn(message, str(caught.exception))

    def test_unreadable_files(self):
        broken = os.path.join(self.tmp, "broken.json")
        with open(broken, "w") as handle:
            handle.write('{"devices": [')
        for path, message in ((broken, "not valid JSON"),
                              (os.path.join(self.tmp, "absent.json"), "No such file")):
            with self.subTest(path=path), self.assertRaises(scenario.ScenarioError) as caught:
                scenario.load(path)
            self.assertIn(message, str(caught.exception))

    def test_tavro_sim_names_the_file_and_ready_json_is_the_default(self):
        with mock.patch.dict(os.environ, {"TAVRO_SIM": ""}):
            self.assertEqual(scenario.scenario_path(), os.path.join(SCENARIOS, "ready.json"))
        path = self.scenario({"devices": [{"udid": "Z"}]})
        with mock.patch.dict(os.environ, {"TAVRO_SIM": path}):
            self.assertEqual(scenario.load()["devices"][0]["udid"], "Z")

    def test_every_shipped_scenario_loads(self):
        files = glob.glob(os.path.join(SCENARIOS, "*.json"))
        self.assertGreaterEqual(len(files), 5)
        for path in files:
            with self.subTest(path=os.path.basename(path)):
                scenario.load(path)
                with open(path) as handle:   # the tools read their own section directly
                    self.assertIsInstance(json.load(handle).get("tools", {}), dict)

    def test_a_stand_in_reports_a_broken_scenario_and_does_nothing_else(self):
        self.scenario({"devices": [{"udid": "A", "trusted": 1}]})
        result = self.run_bin("idevice_id", "-l")
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stdout, b"")
        self.assertIn(b"trusted must be true or false", result.stderr)
        self.assertTrue(os.access(os.path.join(BIN, "idevice_id"), os.X_OK))


if __name__ == "__main__":
    unittest.main()
