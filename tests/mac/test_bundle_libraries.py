"""scripts/package-mac --from-bundle --sysroot over real Mach-O files: a fake "Tavro Control.app"
whose executable loads "Homebrew" libraries from a temporary copy of a Mac's disk (the sysroot),
linked with ld64.lld and read back with llvm-otool, as Xcode's otool reads them on a Mac."""
import json
import os
import plistlib
import re
import shutil
import subprocess
import tempfile
import unittest
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "package-mac")
SYSTEM_STUB = "/usr/lib/libSystem.B.dylib"


def first_tool(*names):
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    return None


TOOLS = {
    "clang": first_tool("clang", "clang-14"),
    "ld64.lld": first_tool("ld64.lld", "ld64.lld-14", "/usr/lib/llvm-14/bin/ld64.lld"),
    "llvm-otool": first_tool("llvm-otool", "llvm-otool-14", "/usr/lib/llvm-14/bin/llvm-otool"),
}
MISSING = sorted(name for name, path in TOOLS.items() if not path)
LIPO = first_tool("llvm-lipo", "llvm-lipo-14", "/usr/lib/llvm-14/bin/llvm-lipo")


def run(*args):
    done = subprocess.run(args, capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise AssertionError("%s failed: %s" % (" ".join(args), done.stderr))
    return done.stdout


def lib(key, path, install_name=None, deps=(), rpaths=(), minos="11.0"):
    """A library at path (as on the Mac) that dependents record as install_name."""
    return {"key": key, "path": path, "id": install_name or path, "deps": list(deps),
            "rpaths": list(rpaths), "minos": minos}


class Rig:
    """A sysroot with the libraries and a bundle whose executable (and helper, if any) loads them.
    Each library defines f_KEY, which calls its dependencies' functions, so that the linker
    records a load command for each."""

    def __init__(self, folder, libs, exe_deps, arch="arm64", exe_min="11.0", plist_min="11.0",
                 helper_deps=(), links=None):
        self.folder, self.arch, self.exe_min = folder, arch, exe_min
        self.sysroot = os.path.join(folder, "sysroot")
        self.app = os.path.join(folder, "build", "Tavro Control.app")
        self.exe = os.path.join(self.app, "Contents", "MacOS", "Tavro Control")
        self.frameworks = os.path.join(self.app, "Contents", "Frameworks")
        self.plist = os.path.join(self.app, "Contents", "Info.plist")
        for link, target in (links or {}).items():
            os.makedirs(os.path.dirname(self.on_disk(link)), exist_ok=True)
            os.symlink(target, self.on_disk(link))

        stub = self.compile("libsystem", 'void binder(void) __asm__("dyld_stub_binder");\n'
                                         "void binder(void) {}\n")
        self.link(["-dylib", "-install_name", SYSTEM_STUB, stub], self.on_disk(SYSTEM_STUB),
                  exe_min, libsystem=False)
        self.libs = {}
        for spec in libs:
            obj = self.compile(spec["key"], self.source("f_" + spec["key"], spec["deps"]))
            args = ["-dylib", "-install_name", spec["id"], obj]
            for rpath in spec["rpaths"]:
                args += ["-rpath", rpath]
            self.link(args + [self.on_disk(self.libs[d]["path"]) for d in spec["deps"]],
                      self.on_disk(spec["path"]), spec["minos"])
            self.libs[spec["key"]] = spec

        self.link_executable("main", exe_deps, self.exe)
        if helper_deps:
            self.link_executable("helper", helper_deps,
                                 os.path.join(self.app, "Contents", "Resources", "helper"))
        with open(self.plist, "wb") as f:
            plistlib.dump({"CFBundleShortVersionString": "1.4.2",
                           "CFBundleExecutable": "Tavro Control",
                           "LSMinimumSystemVersion": plist_min}, f)

    def on_disk(self, path):
        return os.path.join(self.sysroot, path.lstrip("/"))

    def source(self, function, deps):
        calls = "".join("f_%s() + " % d for d in deps)
        declarations = "".join("int f_%s(void);\n" % d for d in deps)
        return "%sint %s(void) { return %s1; }\n" % (declarations, function, calls)

    def compile(self, name, text):
        objects = os.path.join(self.folder, "objects")
        os.makedirs(objects, exist_ok=True)
        source, obj = os.path.join(objects, name + ".c"), os.path.join(objects, name + ".o")
        with open(source, "w") as f:
            f.write(text)
        target = "%s-apple-macos%s" % (self.arch, "11" if self.arch == "arm64" else "10.9")
        run(TOOLS["clang"], "-target", target, "-c", source, "-o", obj)
        return obj

    def link(self, args, output, minos, libsystem=True):
        os.makedirs(os.path.dirname(output), exist_ok=True)
        if libsystem:
            args = args + [self.on_disk(SYSTEM_STUB)]
        # As Homebrew and CMake link on a Mac: room for longer load commands later.
        run(TOOLS["ld64.lld"], "-arch", self.arch, "-platform_version", "macos", minos, minos,
            "-headerpad_max_install_names", *args, "-o", output)

    def link_executable(self, name, deps, output):
        obj = self.compile(name, self.source("main", deps))
        self.link(["-execute", obj] + [self.on_disk(self.libs[d]["path"]) for d in deps],
                  output, self.exe_min)

    def package(self, *extra):
        return subprocess.run([SCRIPT, "--from-bundle", self.app, "--sysroot", self.sysroot,
                               "--out", os.path.join(self.folder, "out"), "--unsigned", *extra],
                              capture_output=True, text=True, timeout=300)

    def minimum(self):
        with open(self.plist, "rb") as f:
            return plistlib.load(f)["LSMinimumSystemVersion"]


def manifest_of(rig):
    with open(os.path.join(rig.folder, "out", "latest.json"), encoding="utf-8") as f:
        return json.load(f)


def universal(folder, libs, exe_deps, arm64_only=()):
    """A rig whose Mach-O files hold code for arm64 and x86_64, an arm64 rig and an x86_64 one
    joined file by file with llvm-lipo; the libraries at the paths in arm64_only keep their arm64
    code alone, as a Homebrew bottle made on Apple silicon does."""
    arm = Rig(os.path.join(folder, "arm64"), libs, exe_deps, arch="arm64")
    intel = Rig(os.path.join(folder, "x86_64"), libs, exe_deps, arch="x86_64")
    keep = {arm.on_disk(path) for path in arm64_only}
    for top in (arm.sysroot, arm.app):
        for where, _, names in os.walk(top):
            for name in names:
                path = os.path.join(where, name)
                if os.path.islink(path) or path in keep or name.endswith(".plist"):
                    continue
                other = os.path.join(intel.folder, os.path.relpath(path, arm.folder))
                run(LIPO, "-create", path, other, "-output", path)
    return arm


def load_commands(path):
    """The install name, the libraries loaded and the rpaths, as llvm-otool -l lists them."""
    found = {"id": None, "loads": [], "rpaths": []}
    command = None
    for line in run(TOOLS["llvm-otool"], "-l", path).splitlines():
        words = line.split()
        if words[:1] == ["cmd"]:
            command = words[1]
        elif words[:1] == ["name"] and command == "LC_ID_DYLIB":
            found["id"] = words[1]
        elif words[:1] == ["name"] and command.startswith("LC_") and "DYLIB" in command:
            found["loads"].append(words[1])
        elif words[:1] == ["path"] and command == "LC_RPATH":
            found["rpaths"].append(words[1])
    return found


def listed(path):
    """What llvm-otool -L lists for a file (a library lists its own install name first)."""
    lines = run(TOOLS["llvm-otool"], "-L", path).splitlines()[1:]
    return [re.sub(r" \(compatibility version .*\)$", "", line.strip()) for line in lines]


# liba, as Homebrew links it, loads libb through an rpath into Homebrew's tree and libz from its
# own folder; libb sits in the Cellar behind Homebrew's opt link and asks for a newer macOS.
HOMEBREW = [
    lib("z", "/opt/homebrew/opt/a/lib/libz.1.dylib", "@loader_path/libz.1.dylib"),
    lib("b", "/opt/homebrew/Cellar/b/1.0/lib/libb.dylib", "@rpath/libb.dylib", minos="13.0"),
    lib("a", "/opt/homebrew/opt/a/lib/liba.dylib", deps=["b", "z"],
        rpaths=["/opt/homebrew/opt/b/lib"]),
]
HOMEBREW_LINKS = {"/opt/homebrew/opt/b": "../Cellar/b/1.0"}


@unittest.skipIf(MISSING, "making and reading Mach-O files needs %s (scripts/bootstrap installs "
                          "clang, lld-14 and llvm-14)" % ", ".join(MISSING))
class BundleLibraries(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def folder(self, name):
        path = os.path.join(self.dir.name, name)
        os.makedirs(path)
        return path

    def test_the_bundle_carries_its_libraries_and_loads_nothing_from_outside(self):
        rig = Rig(self.folder("rig"), HOMEBREW, ["a"], links=HOMEBREW_LINKS)
        made = rig.package()
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertIn("LSMinimumSystemVersion raised from 11.0 to 13.0", made.stdout)

        names = ["liba.dylib", "libb.dylib", "libz.1.dylib"]
        self.assertEqual(sorted(os.listdir(rig.frameworks)), names)
        libraries = [os.path.join(rig.frameworks, name) for name in names]
        for image in [rig.exe] + libraries:
            with self.subTest(image=os.path.basename(image)):
                self.assertFalse(os.path.islink(image))
                for path in listed(image):
                    self.assertTrue(path.startswith(("@rpath/", "/usr/lib/", "/System/")), path)
                    if path.startswith("@rpath/"):
                        self.assertIn(path[len("@rpath/"):], names)
                if image != rig.exe:
                    commands = load_commands(image)
                    self.assertEqual(commands["id"], "@rpath/" + os.path.basename(image))
                    # Homebrew's rpath would find its own copy before the bundled one.
                    self.assertEqual(commands["rpaths"], [])
        self.assertEqual(load_commands(libraries[0])["loads"],
                         ["@rpath/libb.dylib", "@rpath/libz.1.dylib", SYSTEM_STUB])
        exe = load_commands(rig.exe)
        self.assertEqual(exe["loads"], ["@rpath/liba.dylib", SYSTEM_STUB])
        self.assertEqual(exe["rpaths"], ["@executable_path/../Frameworks"])
        self.assertEqual(rig.minimum(), "13.0")
        # The manifest tells which Macs run it: libb's macOS, the one processor of them all.
        manifest = manifest_of(rig)
        self.assertEqual(manifest["minimum_system_version"], "13.0")
        self.assertEqual(manifest["architectures"], ["arm64"])
        self.assertIn("package-mac: minimum_system_version: 13.0\n", made.stdout)
        self.assertIn("package-mac: architectures: arm64 (Apple silicon only", made.stdout)

        # The Mac's own libraries are read, never changed.
        original = load_commands(rig.on_disk("/opt/homebrew/opt/a/lib/liba.dylib"))
        self.assertEqual(original["id"], "/opt/homebrew/opt/a/lib/liba.dylib")
        self.assertEqual(original["rpaths"], ["/opt/homebrew/opt/b/lib"])

        archive = os.path.join(rig.folder, "out", "releases", "Tavro Control 1.4.2.zip")
        with zipfile.ZipFile(archive) as z:
            zipped = set(z.namelist())
        for name in names:
            self.assertIn("Tavro Control.app/Contents/Frameworks/" + name, zipped)

        # The build folder is packaged again after each build: the second pass finds the bundle
        # whole and leaves it as it is.
        again = rig.package()
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertNotIn("bundled", again.stdout)
        self.assertNotIn("raised", again.stdout)
        self.assertEqual(load_commands(rig.exe), exe)
        self.assertEqual(sorted(os.listdir(rig.frameworks)), names)

    def test_the_minimum_macos_is_the_newest_that_the_code_asks_for(self):
        # Below 10.14 the linker writes LC_VERSION_MIN_MACOSX, not LC_BUILD_VERSION; 10.13 is
        # newer than 10.9 though it sorts before it as text.
        cases = [
            ("LC_BUILD_VERSION newer than the plist", "arm64", "11.0", "13.0", "13.0"),
            ("libraries older than the plist", "arm64", "11.0", "10.15", "11.0"),
            ("LC_VERSION_MIN_MACOSX newer than the plist", "x86_64", "10.9", "10.13", "10.13"),
        ]
        for what, arch, plist_min, lib_min, expected in cases:
            with self.subTest(what):
                libs = [lib("a", "/usr/local/opt/a/lib/liba.dylib", minos=lib_min)]
                rig = Rig(self.folder(what), libs, ["a"], arch=arch, exe_min=plist_min,
                          plist_min=plist_min)
                made = rig.package()
                self.assertEqual(made.returncode, 0, made.stderr)
                self.assertEqual(rig.minimum(), expected)
                self.assertEqual("raised from %s to %s" % (plist_min, expected) in made.stdout,
                                 expected != plist_min, made.stdout)

    @unittest.skipUnless(LIPO, "joining files of two processors needs llvm-lipo (llvm-14)")
    def test_the_release_runs_on_the_processors_every_file_has_code_for(self):
        liba = "/opt/homebrew/opt/a/lib/liba.dylib"
        libs = [lib("a", liba)]
        narrowed = ("Tavro Control.app/Contents/Frameworks/liba.dylib holds no code for x86_64, "
                    "so the release runs on arm64 only")
        cases = [
            ("universal throughout", (), None, ["arm64", "x86_64"], None),
            ("a library of one processor", (liba,), None, ["arm64"], narrowed),
            ("no processor in common", (liba,), "x86_64", None,
             "no processor can run the bundle"),
        ]
        for what, arm64_only, exe_only, archs, said in cases:
            with self.subTest(what):
                rig = universal(self.folder(what), libs, ["a"], arm64_only)
                if exe_only:
                    run(LIPO, rig.exe, "-thin", exe_only, "-output", rig.exe)
                made = rig.package()
                if archs is None:
                    self.assertNotEqual(made.returncode, 0)
                    self.assertIn(said, made.stderr)
                    self.assertFalse(os.path.exists(os.path.join(rig.folder, "out",
                                                                 "latest.json")))
                    continue
                self.assertEqual(made.returncode, 0, made.stderr)
                self.assertEqual(manifest_of(rig)["architectures"], archs)
                if said:
                    self.assertIn(said, made.stdout)
                else:
                    self.assertNotIn("holds no code for", made.stdout)

    def test_refuses_a_bundle_that_would_still_load_from_outside(self):
        def missing_libb(rig):
            os.remove(rig.on_disk("/opt/homebrew/opt/b/lib/libb.dylib"))

        def liba_not_macho(rig):
            with open(rig.on_disk("/opt/homebrew/opt/a/lib/liba.dylib"), "w") as f:
                f.write("not a library\n")

        absolute = [lib("b", "/opt/homebrew/opt/b/lib/libb.dylib"),
                    lib("a", "/opt/homebrew/opt/a/lib/liba.dylib", deps=["b"])]
        cases = [
            ("a library missing from the sysroot", absolute, ["a"], (), missing_libb,
             "/opt/homebrew/opt/a/lib/liba.dylib loads /opt/homebrew/opt/b/lib/libb.dylib, "
             "which is not there"),
            ("an @rpath that no rpath resolves",
             [lib("b", "/opt/homebrew/opt/b/lib/libb.dylib", "@rpath/libb.dylib"),
              lib("a", "/opt/homebrew/opt/a/lib/liba.dylib", deps=["b"])], ["a"], (), None,
             "loads @rpath/libb.dylib, which is not there: looked in none of its rpaths"),
            ("two different libraries with one name",
             [lib("b", "/opt/homebrew/opt/b/lib/libb.dylib"),
              lib("c", "/opt/homebrew/opt/c/lib/libb.dylib"),
              lib("a", "/opt/homebrew/opt/a/lib/liba.dylib", deps=["b"])], ["a", "c"], (), None,
             "two different libraries are both named libb.dylib"),
            ("a library that is not Mach-O", absolute, ["a"], (), liba_not_macho,
             "can't read the load commands of /opt/homebrew/opt/a/lib/liba.dylib"),
            ("a helper in the bundle that loads from outside", absolute, [], ["a"], None,
             "Tavro Control.app/Contents/Resources/helper loads "
             "/opt/homebrew/opt/a/lib/liba.dylib"),
        ]
        for what, libs, exe_deps, helper_deps, spoil, error in cases:
            with self.subTest(what):
                rig = Rig(self.folder(what), libs, exe_deps, helper_deps=helper_deps)
                if spoil:
                    spoil(rig)
                before = load_commands(rig.exe)
                made = rig.package()
                self.assertNotEqual(made.returncode, 0)
                self.assertIn(error, made.stderr)
                self.assertFalse(os.path.exists(os.path.join(rig.folder, "out", "latest.json")))
                # Refused before anything was copied or rewritten.
                self.assertFalse(os.path.exists(rig.frameworks))
                self.assertEqual(load_commands(rig.exe), before)


if __name__ == "__main__":
    unittest.main()
