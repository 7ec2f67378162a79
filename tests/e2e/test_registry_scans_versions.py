"""The repair of the hijacked LocalServer32 command depends on the Windows
release: the System32 form on Windows 2000/XP/Server 2003 (the SysWOW64 form
for a 32-bit process on 64-bit Windows, XP x64 included), the %systemroot%
form from Vista on (8.1, 10 and 11 included).
Each case is a cleaning run (output redirected) in a prefix set to that
release, with the hijack planted in every registry view the prefix has.
"""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import reglib  # noqa: E402
import scanslib as s  # noqa: E402
import winelib  # noqa: E402

PLANTED = {32: s.LOCAL_SERVER_32, 64: s.LOCAL_SERVER_64}


class LocalServerRepairByRelease(unittest.TestCase):
    def clean_in(self, prefix, views):
        """Plants the hijack in `views`, cleans, returns (result, {view: value})."""
        s.plant_local_server_hijack(prefix, views)
        cwd = tempfile.mkdtemp(prefix="drevanix-scans-version-")
        self.addCleanup(shutil.rmtree, cwd, True)
        result = prefix.run_program([], cwd=cwd)
        snaps = reglib.snapshots(prefix, [(reglib.machine(s.LOCAL_SERVER), view) for view in views])
        return result, {view: snap[""].values[""] for view, snap in zip(views, snaps)}

    def records(self, result):
        return [body for _, body in winelib.log_records(result.log_text())]

    def check_restored(self, result, values, replacement, views):
        self.assertEqual(result.code, 5, result.output)
        for view in views:
            self.assertEqual(values[view], (reglib.REG_SZ, reglib.sz(replacement)), view)
        records = self.records(result)
        restored = "INFO: Restored infected value to original [%s]" % replacement
        self.assertEqual(records.count(restored), len(set(PLANTED[v] for v in views)))
        for view in views:
            self.assertIn("WARNING: Found infected value [] = '%s'" % PLANTED[view], records)
        self.assertNotIn("ERROR: Unknown OS version!", records)
        entries = s.archive_entries(result.archive_path())
        self.assertEqual(sorted(entries), sorted((s.expected_entry_name("autorun_js", PLANTED[v]), PLANTED[v])
                                                 for v in set(views)))

    def test_windows_xp_32_bit_gets_the_system32_form(self):
        prefix = winelib.Prefix.fresh("scans-winxp", arch="win32", version="winxp")
        self.addCleanup(prefix.close)
        # One registry view on a 32-bit system: both passes reach the same
        # key, the second finds it repaired.
        result, values = self.clean_in(prefix, [64])
        self.assertIn("INFO: WoW64: False", self.records(result))
        self.assertIn("INFO: OS: 5.1.2600 SP3", self.records(result))
        self.check_restored(result, values, s.WMI_HOST_SYSTEM32, [64])

    def test_windows_server_2003_64_bit_gets_the_syswow64_form(self):
        prefix = winelib.Prefix.clone("scans-win2003")
        self.addCleanup(prefix.close)
        prefix.wine(["winecfg", "-v", "win2003"])
        result, values = self.clean_in(prefix, [32, 64])
        records = self.records(result)
        self.assertIn("INFO: Product Type: Server", records)
        self.assertIn("INFO: WoW64: True", records)
        self.check_restored(result, values, s.WMI_HOST_SYSWOW64, [32, 64])

    def test_newer_releases_and_xp_x64_are_repaired(self):
        # Windows 8.1, 10 and 11 register the class with the %systemroot%
        # form like Vista to 8; 64-bit XP (5.2 workstation) with the
        # SysWOW64 form of the 5.x releases.
        cases = [("win81", "6.3", s.WMI_HOST_NT6), ("win10", "10.0", s.WMI_HOST_NT6),
                 ("winxp64", "5.2", s.WMI_HOST_SYSWOW64)]
        for version, shown, replacement in cases:
            with self.subTest(version=version):
                prefix = winelib.Prefix.clone("scans-" + version)
                self.addCleanup(prefix.close)
                prefix.wine(["winecfg", "-v", version])
                result, values = self.clean_in(prefix, [32, 64])
                self.assertIn("INFO: Product Type: Workstation", self.records(result))
                self.assertTrue([b for b in self.records(result) if b.startswith("INFO: OS: " + shown + ".")],
                                self.records(result))
                self.check_restored(result, values, replacement, [32, 64])
                cwd = tempfile.mkdtemp(prefix="drevanix-scans-version-")
                self.addCleanup(shutil.rmtree, cwd, True)
                again = prefix.run_program(["/s"], cwd=cwd)
                self.assertEqual(again.code, 2, again.output)

if __name__ == "__main__":
    unittest.main()
