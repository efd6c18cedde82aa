"""The photo importer's Xcode project, checked as far as a machine without Xcode can: the
project file parses and every reference in it resolves, the target builds TavroImporter.app
with the bundle identifier the program installs and asks about, the shared scheme builds that
target, and the Info.plist carries the name, the Photos permission and file sharing."""

import os
import plistlib
import re
import unittest
import xml.etree.ElementTree as ET

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources",
                    "TavroImporter")
PROJECT = os.path.join(ROOT, "TavroImporter.xcodeproj")
OBJECT_ID = re.compile(r"^[0-9A-F]{24}$")


class OpenStepParser:
    """Reads the old-style (OpenStep) property lists that Xcode project files are written in."""

    TOKEN = re.compile(r'\s+|//[^\n]*|/\*.*?\*/|"(?:[^"\\]|\\.)*"|[{}();=,]|[^\s{}();=,"]+', re.S)

    def __init__(self, text):
        self.tokens = [t for t in self.TOKEN.findall(text)
                       if t.strip() and not t.startswith(("//", "/*"))]
        self.pos = 0

    def next(self):
        token = self.tokens[self.pos]
        self.pos += 1
        return token

    def expect(self, token):
        got = self.next()
        if got != token:
            raise ValueError(f"expected {token!r} at token {self.pos}, got {got!r}")

    def value(self):
        token = self.next()
        if token == "{":
            out = {}
            while self.tokens[self.pos] != "}":
                key = self.value()
                self.expect("=")
                if key in out:
                    raise ValueError(f"key {key!r} given twice")
                out[key] = self.value()
                self.expect(";")
            self.next()
            return out
        if token == "(":
            out = []
            while self.tokens[self.pos] != ")":
                out.append(self.value())
                if self.tokens[self.pos] == ",":
                    self.next()
            self.next()
            return out
        if token.startswith('"'):
            return re.sub(r"\\(.)", r"\1", token[1:-1])
        if token in "{}();=,":
            raise ValueError(f"unexpected {token!r} at token {self.pos}")
        return token

    def parse(self):
        result = self.value()
        if self.pos != len(self.tokens):
            raise ValueError("text after the top-level dictionary")
        return result


def load_project():
    with open(os.path.join(PROJECT, "project.pbxproj"), encoding="utf-8") as handle:
        text = handle.read()
    assert text.startswith("// !$*UTF8*$!\n")
    return OpenStepParser(text).parse()


class ProjectFileTest(unittest.TestCase):
    def setUp(self):
        self.project = load_project()
        self.objects = self.project["objects"]

    def obj(self, ident):
        self.assertIn(ident, self.objects)
        return self.objects[ident]

    def test_every_object_reference_resolves(self):
        def references(value):
            if isinstance(value, dict):
                for item in value.values():
                    yield from references(item)
            elif isinstance(value, list):
                for item in value:
                    yield from references(item)
            elif isinstance(value, str) and OBJECT_ID.match(value):
                yield value
        for ident, obj in self.objects.items():
            self.assertRegex(ident, OBJECT_ID)
            self.assertIn("isa", obj)
            for ref in references({k: v for k, v in obj.items() if k != "TargetAttributes"}):
                self.assertIn(ref, self.objects, f"{ident} refers to {ref}")

    def test_the_target_builds_the_app_the_program_installs(self):
        root = self.obj(self.project["rootObject"])
        self.assertEqual(root["isa"], "PBXProject")
        [target] = [self.obj(t) for t in root["targets"]]
        self.assertEqual((target["isa"], target["name"], target["productType"]),
                         ("PBXNativeTarget", "TavroImporter",
                          "com.apple.product-type.application"))
        self.assertEqual(self.obj(target["productReference"])["path"], "TavroImporter.app")
        configs = {c["name"]: c["buildSettings"] for c in
                   map(self.obj, self.obj(target["buildConfigurationList"])["buildConfigurations"])}
        self.assertEqual(set(configs), {"Debug", "Release"})
        for name, settings in configs.items():
            with self.subTest(name):
                self.assertEqual(settings["PRODUCT_BUNDLE_IDENTIFIER"], "com.wendax.tavroimporter")
                self.assertEqual(settings["CODE_SIGN_STYLE"], "Automatic")
                self.assertTrue(os.path.isfile(os.path.join(ROOT, settings["INFOPLIST_FILE"])))
        project_configs = map(self.obj, self.obj(root["buildConfigurationList"])
                              ["buildConfigurations"])
        self.assertTrue(all(c["buildSettings"]["SDKROOT"] == "iphoneos" for c in project_configs))

    def test_every_file_is_on_disk_and_every_swift_source_is_compiled(self):
        root = self.obj(self.project["rootObject"])
        on_disk = {}

        def walk(ident, folder):
            node = self.obj(ident)
            path = os.path.join(folder, node.get("path", ""))
            if node["isa"] == "PBXGroup":
                for child in node["children"]:
                    walk(child, path)
            elif node["sourceTree"] == "<group>":
                on_disk[ident] = path
        walk(root["mainGroup"], ROOT)
        for ident, path in on_disk.items():
            self.assertTrue(os.path.isfile(path), path)
        [target] = [self.obj(t) for t in root["targets"]]
        [sources] = [self.obj(p) for p in target["buildPhases"]
                     if self.obj(p)["isa"] == "PBXSourcesBuildPhase"]
        compiled = {on_disk[self.obj(f)["fileRef"]] for f in sources["files"]}
        swift = {os.path.join(ROOT, "TavroImporter", name)
                 for name in os.listdir(os.path.join(ROOT, "TavroImporter"))
                 if name.endswith(".swift")}
        self.assertEqual(compiled, swift)

    def test_the_shared_scheme_builds_the_target(self):
        scheme = ET.parse(os.path.join(PROJECT, "xcshareddata", "xcschemes",
                                       "TavroImporter.xcscheme")).getroot()
        refs = scheme.findall(".//BuildableReference")
        self.assertTrue(refs)
        target_id = self.obj(self.project["rootObject"])["targets"][0]
        for ref in refs:
            self.assertEqual((ref.get("BlueprintIdentifier"), ref.get("BuildableName"),
                              ref.get("ReferencedContainer")),
                             (target_id, "TavroImporter.app", "container:TavroImporter.xcodeproj"))
        self.assertEqual(scheme.find("LaunchAction").get("buildConfiguration"), "Debug")

    def test_the_parser_refuses_broken_project_text(self):
        for text in ("{ a = b; ", "{ a = b }", "{ a = b; a = c; }", "{ a = (b, c; }"):
            with self.subTest(text):
                with self.assertRaises((ValueError, IndexError)):
                    OpenStepParser(text).parse()


class InfoPlistTest(unittest.TestCase):
    def test_name_permission_and_file_sharing(self):
        with open(os.path.join(ROOT, "TavroImporter", "Info.plist"), "rb") as handle:
            info = plistlib.load(handle)
        self.assertEqual(info["CFBundleDisplayName"], "Tavro Importer")
        self.assertEqual(info["CFBundleIdentifier"], "$(PRODUCT_BUNDLE_IDENTIFIER)")
        self.assertEqual(info["CFBundleExecutable"], "$(EXECUTABLE_NAME)")
        self.assertTrue(info["NSPhotoLibraryAddUsageDescription"].strip())
        self.assertIs(info["UIFileSharingEnabled"], True)
        self.assertIs(info["LSSupportsOpeningDocumentsInPlace"], True)
        self.assertIs(info["LSRequiresIPhoneOS"], True)


if __name__ == "__main__":
    unittest.main()
