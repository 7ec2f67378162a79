"""The built program carries nothing of the machine, folder or time it was
built on, and the release's bill of materials names what the linker really
put into it. No Wine: the file, its linker map and the installed packages
are read.

- The PE time stamp is the time of the commit the sources are checked out
  at (0 for sources that are no checkout), never the build's.
- No path of the build machine is among the program's bytes (as ASCII or
  UTF-16 text): not the source folder, the build tree, the cross-compiled
  libraries' folder, the home folder or the host name.
- scripts/release_files.py, run on this build's map and dependency files:
  every archive member and object the map says the linker took from
  outside the project is in a component of the bill of materials, each
  component holds only files the linker took (or headers that were compiled
  in), and each has a version, a licence and its copyright file beside it.
"""
import hashlib
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import winelib  # noqa: E402

SCRIPT = os.path.join(winelib.ROOT, "scripts", "release_files.py")
MAP = os.path.join(winelib.BUILD, "DrevanixCleaner.map")
DEPS = os.path.join(winelib.ROOT, "build", "deps")


def pe_time_stamp(path):
    with open(path, "rb") as f:
        image = f.read(4096)
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    assert image[pe:pe + 4] == b"PE\0\0"
    return struct.unpack_from("<I", image, pe + 8)[0]


def map_inputs(path):
    """What the map says the linker took, read here on its own: the
    archives it took members from and the objects it loaded."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    members_part = text.split("Archive member included to satisfy reference by file (symbol)", 1)[1]
    members_part = re.split(r"\n(?:Discarded input sections|Allocating common symbols|Memory Configuration)",
                            members_part, 1)[0]
    archives = {m.group(1) for m in re.finditer(r"(?m)^(\S+?\.a)\([^()\n]+\)$", members_part)}
    objects = set(re.findall(r"(?m)^LOAD (\S+\.o(?:bj)?)$", text))
    return archives, objects


class BuiltProgram(unittest.TestCase):
    def test_pe_time_stamp_is_the_commits(self):
        commit = winelib.source_commit()
        expected = 0
        if commit:
            expected = int(subprocess.run(["git", "-C", winelib.ROOT, "log", "-1", "--format=%ct", commit],
                                          stdout=subprocess.PIPE, text=True, check=True).stdout)
        self.assertEqual(pe_time_stamp(winelib.PROGRAM), expected)

    def test_no_path_of_the_build_machine_is_in_the_program(self):
        with open(winelib.PROGRAM, "rb") as f:
            image = f.read()
        places = {os.path.realpath(winelib.ROOT), winelib.ROOT, os.path.realpath(winelib.BUILD),
                  os.path.realpath(DEPS), os.path.expanduser("~")}
        host = socket.gethostname()
        if len(host) >= 4:
            places.add(host)
        for place in sorted(p for p in places if p and p != "/"):
            for encoding in ("ascii", "utf-16-le"):
                with self.subTest(place=place, encoding=encoding):
                    self.assertNotIn(place.encode(encoding, "replace"), image)


class BillOfMaterials(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="drevanix-sbom-")
        cls.licenses = os.path.join(cls.work, "licenses")
        out = os.path.join(cls.work, "sbom.json")
        subprocess.run([sys.executable, SCRIPT, "sbom", "--map", MAP, "--build", winelib.BUILD, "--deps", DEPS,
                        "--root", winelib.ROOT, "--exe", winelib.PROGRAM, "--version", "1.0.3.0",
                        "--commit", "0" * 40, "--commit-time", "0", "--out", out, "--licenses", cls.licenses],
                       check=True, stdin=subprocess.DEVNULL)
        with open(out, encoding="utf-8") as f:
            cls.sbom = json.load(f)
        cls.components = {c["name"]: c for c in cls.sbom["components"]}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, True)

    @staticmethod
    def properties(component, name):
        return [p["value"] for p in component.get("properties", []) if p["name"] == name]

    def shown(self, path):
        """A path as the bill of materials names it."""
        path = os.path.normpath(path if os.path.isabs(path) else os.path.join(winelib.BUILD, path))
        root = os.path.realpath(winelib.ROOT)
        real = os.path.realpath(path)
        return os.path.relpath(real, root) if real.startswith(root + os.sep) else path

    def test_every_file_the_linker_took_from_outside_is_a_components(self):
        archives, objects = map_inputs(MAP)
        build = os.path.realpath(winelib.BUILD)
        outside = set()
        for path in archives | objects:
            absolute = os.path.realpath(path if os.path.isabs(path) else os.path.join(winelib.BUILD, path))
            if absolute.startswith(build + os.sep):
                continue  # the program's own objects and libraries
            outside.add(self.shown(path))
        listed = {}
        for name, c in self.components.items():
            for path in self.properties(c, "drevanix:linked-file"):
                self.assertNotIn(path, listed, "%s is in two components" % path)
                listed[path] = name
        self.assertEqual(set(listed), outside)
        # The runtime, the C++ library, zlib, the zip writer and the pattern
        # engine at least; the built-here ones by their own library files.
        self.assertEqual(listed["build/deps/lib/libminizip.a"], "minizip")
        self.assertEqual(listed["build/deps/lib/libpcre2-16.a"], "pcre2")
        self.assertEqual(listed["/usr/i686-w64-mingw32/lib/libz.a"], "libz-mingw-w64-dev")
        self.assertTrue(any(p.endswith("/libstdc++.a") for p in listed), listed)
        # A library that is headers only is there because it was compiled in.
        self.assertEqual(self.properties(self.components["nlohmann-json3-dev"], "drevanix:how"), ["headers"])

    def test_each_component_has_its_version_licence_and_copyright_file(self):
        program = self.sbom["metadata"]["component"]
        with open(winelib.PROGRAM, "rb") as f:
            self.assertEqual(program["hashes"], [{"alg": "SHA-256", "content": hashlib.sha256(f.read()).hexdigest()}])
        self.assertEqual((self.sbom["bomFormat"], self.sbom["specVersion"]), ("CycloneDX", "1.5"))
        for name, c in self.components.items():
            with self.subTest(component=name):
                self.assertTrue(c["version"])
                self.assertTrue(c["purl"].startswith("pkg:deb/debian/"))
                self.assertTrue(c["licenses"])
                for licence in c["licenses"]:
                    self.assertTrue(licence.get("expression") or licence["license"].get("name"))
                package = self.properties(c, "debian:package")
                copied = os.path.join(self.licenses, name + ".copyright")
                with open(copied, "rb") as f:
                    text = f.read()
                if package:
                    # The installed package's own version and copyright file.
                    version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package[0]],
                                             stdout=subprocess.PIPE, text=True, check=True).stdout
                    self.assertEqual(c["version"], version)
                    with open(os.path.join("/usr/share/doc", package[0], "copyright"), "rb") as f:
                        self.assertEqual(text, f.read())
                else:
                    with open(os.path.join(DEPS, "sources", name + ".copyright"), "rb") as f:
                        self.assertEqual(text, f.read())
        gcc = [c for c in self.components.values()
               if any(p.endswith("/libstdc++.a") for p in self.properties(c, "drevanix:linked-file"))]
        self.assertEqual(gcc[0]["licenses"], [{"expression": "GPL-3.0-or-later WITH GCC-exception-3.1"}])
        self.assertEqual(self.components["libz-mingw-w64-dev"]["licenses"], [{"license": {"name": "Zlib"}}])

    def test_no_path_of_this_machine_in_the_bill_of_materials(self):
        text = json.dumps(self.sbom)
        for place in {os.path.realpath(winelib.ROOT), os.path.realpath(winelib.BUILD), self.work}:
            self.assertNotIn(place, text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
