"""Windows versions as Wine reports them (`winecfg -v`): the version class
and the system description of each, on a 64-bit prefix (WoW64: True) and a
32-bit one (WoW64: False)."""
import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import runlib  # noqa: E402
import winelib  # noqa: E402

# winecfg name: (major, minor, product type, version class)
WIN64_VERSIONS = {
    "win10": (10, 0, 1, 0x4000),
    "win81": (6, 3, 1, 0x1000),
    "win8": (6, 2, 1, 0x400),
    "win2008r2": (6, 1, 3, 0x80),
    "win2008": (6, 0, 3, 0x40),
    "vista": (6, 0, 1, 0x20),
    "win2003": (5, 2, 3, 0x8),
    "winxp64": (5, 2, 1, 0x4),
}
WIN32_VERSIONS = {
    "winxp": (5, 1, 1, 0x2),
    "win2k": (5, 0, 1, 0x1),
}


class Versions(unittest.TestCase):
    def check_versions(self, prefix, versions, wow64):
        for name, (major, minor, product, version_class) in versions.items():
            with self.subTest(version=name):
                code, text = prefix.wine(["winecfg", "-v", name])
                self.assertEqual(code, 0, text)
                code, text = prefix.wine([winelib.tool("app_probe"), "facts"])
                facts = dict(re.findall(r"(\w+)=(\w+)", text))
                self.assertEqual((int(facts["major"]), int(facts["minor"])), (major, minor), text)
                self.assertEqual(int(facts["class"], 16), version_class, text)
                self.assertEqual(int(facts["osVersionClass"], 16), version_class, text)
                self.assertEqual(facts["product"] == "1", product == 1, text)
                self.assertEqual((facts["wow64"], facts["registryWow64"], facts["classesWow64"]),
                                 (str(int(wow64)),) * 3, text)

                cwd = tempfile.mkdtemp(prefix="drevanix-version-")
                self.addCleanup(shutil.rmtree, cwd, True)
                r = prefix.run_program([], cwd=cwd)
                self.assertEqual(r.code, 2, r.output)
                out = runlib.lines(r.output)
                self.assertIn(f"OS: {major}.{minor}.{facts['build']} SP{facts['sp']}", out)
                self.assertIn("Product Type: " + ("Workstation" if product == 1 else "Server"), out)
                self.assertIn(f"WoW64: {wow64}", out)
                self.assertIn(f"INFO: WoW64: {wow64}", runlib.bodies(r))

    def test_64_bit_windows(self):
        prefix = winelib.Prefix.fresh("run-versions-64")
        self.addCleanup(prefix.close)
        self.check_versions(prefix, WIN64_VERSIONS, True)

    def test_32_bit_windows(self):
        prefix = winelib.Prefix.fresh("run-versions-32", arch="win32")
        self.addCleanup(prefix.close)
        self.check_versions(prefix, WIN32_VERSIONS, False)


if __name__ == "__main__":
    unittest.main(verbosity=2)
