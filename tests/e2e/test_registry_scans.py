"""Autorun values, COM class hijack and the XSW variant, end to end: a planted
infection across both registry views and two user hives, detected with /s,
cleaned with output redirected, and scanned once more.

One prefix and one planting for the whole class: plant (with the "before"
snapshot taken in the same fixture run), detect, snapshot, clean, snapshot,
detect again.
"""
import collections
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import reglib  # noqa: E402
import scanslib as s  # noqa: E402
import winelib  # noqa: E402

ADMINISTRATORS, SYSTEM, EVERYONE = "S-1-5-32-544", "S-1-5-18", "S-1-1-0"
TAKEN_OVER_ACES = [("A", 0, 0xF003F, ADMINISTRATORS), ("A", 0, 0xF003F, SYSTEM)]

U1 = "\\Registry\\User\\" + s.CURRENT_USER
U2 = "\\Registry\\User\\" + s.EXTRA_USER
CLSIDS = "\\SOFTWARE\\Classes\\CLSID\\"


def found_value(name, text):
    return "WARNING: Found infected value [%s] = '%s'" % (name, text)


# Every WARNING record of a detection, with how often it appears. User keys
# are seen through both registry views, so their findings come twice; the
# policy keys are scanned in the 64-bit view only.
EXPECTED_WARNINGS = collections.Counter({
    "WARNING: SilentMode Enabled": 1,
    found_value("Updater", s.RUNDLL_USER): 2,
    found_value("Refresh", s.MSHTA_INLINE): 2,
    found_value(s.NUL_NAME, s.NUL_NAME_DATA): 2,
    found_value("Sync", s.POWERSHELL_DOWNLOAD): 1,
    found_value("Helper", s.XSW_STARTER): 1,
    found_value("Multi", s.RUNDLL_MULTI): 1,
    found_value("Svc", s.POLICY_MACHINE): 1,
    found_value("Pol", s.POLICY_USER): 1,
    "WARNING: Found suspicious classid [%s%s]" % (U1, CLSIDS + s.HIJACKED.lower()): 2,
    "WARNING: Found suspicious classid [%s%s]" % (U2, CLSIDS + s.REGISTERED.upper()): 2,
    found_value("", s.LOCAL_SERVER_64): 1,
    found_value("", s.LOCAL_SERVER_32): 1,
    "WARNING: Found suspicious value [a] = [%s]" % s.ENCODED_SCRIPT: 1,
    "WARNING: Found invalid subkey [%s\\%s]" % (s.LOCAL_SERVER_NATIVE, s.TAB_SUBKEY): 1,
    "WARNING: Found suspicous subkey [%s\\LocalServer32]" % s.REGISTERED_NATIVE: 1,
    "WARNING: Found suspicous subkey [%s\\localserver32]" % s.REGISTERED_NATIVE: 1,
    "WARNING: Found infected value [s1]": 1,
    # Binary data is read as UTF-16 strings too: one record per string.
    "WARNING: Found infected value [binaryImage32]": s.BINARY_IMAGE_STRINGS,
    "WARNING: Found infected value [run]": 2,
})

# Records of the cleaning pass (the same process detects first).
EXPECTED_CLEANING = collections.Counter({
    "INFO: Deleted infected value [Updater] = '%s'" % s.RUNDLL_USER: 1,
    "INFO: Deleted infected value [Refresh] = '%s'" % s.MSHTA_INLINE: 1,
    "INFO: Deleted infected value [%s] = '%s'" % (s.NUL_NAME, s.NUL_NAME_DATA): 1,
    "INFO: Deleted infected value [Sync] = '%s'" % s.POWERSHELL_DOWNLOAD: 1,
    "INFO: Deleted infected value [Helper] = '%s'" % s.XSW_STARTER: 1,
    "INFO: Deleted infected value [Multi] = '%s'" % s.RUNDLL_MULTI: 1,
    "INFO: Deleted infected value [Svc] = '%s'" % s.POLICY_MACHINE: 1,
    "INFO: Deleted infected value [Pol] = '%s'" % s.POLICY_USER: 1,
    "INFO: Deleted classid [%s%s]" % (U1, CLSIDS + s.HIJACKED.lower()): 1,
    "INFO: Deleted classid [%s%s]" % (U2, CLSIDS + s.REGISTERED.upper()): 1,
    "INFO: Restored infected value to original [%s]" % s.WMI_HOST_NT6: 2,
    "WARNING: Deleted suspicious value [a] = [%s]" % s.ENCODED_SCRIPT: 1,
    "INFO: Deleted invalid subkey [%s\\%s]" % (s.LOCAL_SERVER_NATIVE, s.TAB_SUBKEY): 1,
    "INFO: Deleted subkey [%s\\LocalServer32]" % s.REGISTERED_NATIVE: 1,
    "INFO: Deleted subkey [%s\\localserver32]" % s.REGISTERED_NATIVE: 1,
    "INFO: (XSW) Deleting XSW subkey (1): " + s.XSW_KEY: 1,
    "INFO: (XSW) Deleting XSW subkey (2): abcxswdef": 1,
    "INFO: (XSW) Deleting XSW subkey (2): zxswq": 1,
    "INFO: Deleted infected value [s1]": 1,
    "INFO: Deleted infected value [binaryImage32]": s.BINARY_IMAGE_STRINGS,
    "INFO: Deleted infected value [run]": 1,
    "INFO: [ZIP] logging them!": 2,
})


def counter_difference(got, expected):
    return {"unexpected": dict(got - expected), "missing": dict(expected - got)}


def bodies(result):
    return [body for _, body in winelib.log_records(result.log_text())]


class RegistryScans(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = winelib.Prefix.clone("registry-scans")
        try:
            cls.work = tempfile.mkdtemp(prefix="drevanix-scans-")
            # Plant, snapshot everything while every key is still readable,
            # then lock the machine policy key.
            plan = s.infection_plan()
            before_files = []
            for i, (_, path, view) in enumerate(s.SNAPSHOT_ROOTS):
                out = os.path.join(cls.work, "before-%d.txt" % i)
                before_files.append(out)
                plan.dump(path, out, view)
            for line in s.lock_plan().lines:
                plan.lines.append(line)
            locked = os.path.join(cls.work, "locked.txt")
            plan.dump(reglib.machine(s.POLICY_EXPLORER), locked, 64)
            reglib.run_plan(cls.prefix, plan)
            texts = []
            for out in before_files:
                with open(out, encoding="utf-8") as f:
                    texts.append(f.read())
            cls.before = s.parse_snapshots(texts)
            with open(locked, encoding="utf-8") as f:
                cls.locked = reglib.parse_dump(f.read())

            cls.detection = cls.prefix.run_program(["/s"], cwd=cls.new_dir("detect"))
            cls.after_detection = s.snapshot_all(cls.prefix)
            cls.cleaning = cls.prefix.run_program([], cwd=cls.new_dir("clean"))
            cls.after_cleaning = s.snapshot_all(cls.prefix)
            cls.again = cls.prefix.run_program(["/s"], cwd=cls.new_dir("again"))
        except BaseException:
            cls.prefix.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.prefix.close()
        if not os.environ.get("DREVANIX_KEEP_PREFIX"):
            shutil.rmtree(cls.work, True)

    @classmethod
    def new_dir(cls, name):
        path = os.path.join(cls.work, name)
        os.makedirs(path)
        return path

    # ---- the planting itself ---------------------------------------------------------
    def test_planting_is_in_place(self):
        self.assertIsNotNone(self.locked["Run"].denied, "the policy key was not locked")
        self.assertIn(s.NUL_NAME, self.before["u2"]["Microsoft\\Windows\\CurrentVersion\\Run"].values)
        self.assertIn("LocalServer32\\" + s.TAB_SUBKEY, self.before["hijacked64"])
        self.assertIn("localserver32", self.before["registered32"])

    # ---- detection ---------------------------------------------------------------------
    def test_detection_reports_every_piece_and_keeps_the_threat(self):
        r = self.detection
        self.assertEqual(r.code, 10, r.output)
        records = bodies(r)
        warnings = collections.Counter(b for b in records if b.startswith("WARNING: "))
        self.assertEqual(warnings, EXPECTED_WARNINGS, counter_difference(warnings, EXPECTED_WARNINGS))
        self.assertIn("INFO: Win32/Drevanix Win32/Ombrek found", records)
        self.assertIn("INFO: Cleaning canceled by user", records)
        self.assertNotIn("INFO: (XSW) Deleting XSW subkey (1): " + s.XSW_KEY, records)
        # The key named by the starting script is found in the user hive, its
        # values are copied into the archive.
        self.assertIn("INFO: Found additional XSW key's path: [HKCU\\\\Software\\\\%s\\\\cfg], keyName: '%s'"
                      % (s.XSW_KEY, s.XSW_KEY), records)
        self.assertIn("INFO: (XSW) Found xsw additional subkey: [%s\\SOFTWARE = %s]" % (U1, s.XSW_KEY), records)
        for name in s.ADDITIONAL_VALUES:
            self.assertIn("INFO: [ZIP] Adding XSW value to the zip file: valueName: '%s', keyName: [%s\\SOFTWARE\\%s]"
                          % (name, U1, s.XSW_KEY), records)
        self.assertIn("INFO: (XSW) Found xsw subkey: [\\Registry\\Machine\\SOFTWARE = abcxswdef]", records)
        self.assertNotIn("ERROR: ERR_PCCR1...\n", records)

    def test_detection_changes_nothing(self):
        # Values, keys, owners and access lists alike; the policy key stays
        # locked as it was planted.
        reference = dict(self.before)
        reference["policy64"] = self.locked
        changes = {name: reglib.diff(reference[name], self.after_detection[name]) for name in reference}
        self.assertEqual({k: v for k, v in changes.items() if v}, {})
        self.assertIsNotNone(self.after_detection["policy64"]["Run"].denied)

    def test_detection_archives_the_additional_key_values(self):
        entries = s.archive_entries(self.detection.archive_path())
        expected = sorted((s.expected_entry_name(prefix, text), text)
                          for text, prefix in s.ADDITIONAL_ARCHIVED.items())
        self.assertEqual(sorted(entries), expected)

    # ---- cleaning ------------------------------------------------------------------------
    def test_cleaning_records_every_removal(self):
        r = self.cleaning
        self.assertEqual(r.code, 5, r.output)
        records = bodies(r)
        self.assertIn("INFO: Cleaning status: 1", records)
        counted = collections.Counter(b for b in records if b in EXPECTED_CLEANING)
        self.assertEqual(counted, EXPECTED_CLEANING, counter_difference(counted, EXPECTED_CLEANING))
        self.assertNotIn("ERROR: ERR_PCCR1...\n", records)
        self.assertNotIn("ERROR: Unknown OS version!", records)

    def test_cleaning_removes_each_piece_and_keeps_everything_else(self):
        expected = s.expected_after_cleaning(self.before)
        changes = {name: reglib.diff(expected[name], self.after_cleaning[name], ignore_security=True)
                   for name in expected}
        self.assertEqual({k: v for k, v in changes.items() if v}, {})

    def test_cleaning_keeps_the_look_alikes(self):
        after = self.after_cleaning
        run_u1 = after["u1"]["Microsoft\\Windows\\CurrentVersion\\Run"].values
        self.assertEqual(run_u1["QuotedRundll"], (reglib.REG_SZ, reglib.sz(s.QUOTED_RUNDLL)))
        self.assertEqual(run_u1["Genuine"], (reglib.REG_SZ, reglib.sz(s.GENUINE_RUN)))
        self.assertIn("Help", after["u2"]["Microsoft\\Windows\\CurrentVersion\\Run"].values)
        self.assertIn("Classes\\CLSID\\" + s.HIJACKED.strip("{}"), after["u1"])
        self.assertEqual(after["xswlookalike64"][""].values["cfg"][1], reglib.sz(s.LOOKALIKE_XSW_SCRIPT))
        self.assertIn("InprocServer32", after["registered64"])
        self.assertIn("", after["registered64"])
        local_server = after["hijacked64"]["LocalServer32"].values
        self.assertEqual(set(local_server), {"", "ab", "b"})
        self.assertIn("LocalServer32\\Options", after["hijacked64"])
        self.assertIn("SvcKeep", after["policy64"]["Run"].values)
        self.assertIn("PolKeep", after["u2"]["Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\\Run"].values)

    def test_cleaning_archive_holds_each_removed_string_once(self):
        entries = s.archive_entries(self.cleaning.archive_path())
        names = [name for name, _ in entries]
        self.assertEqual(len(names), len(set(names)), names)
        contents = collections.Counter(text for _, text in entries)
        self.assertEqual(max(contents.values()), 1, contents)
        expected = dict(s.REMOVED_STRINGS)
        expected.update(s.ADDITIONAL_ARCHIVED)
        self.assertEqual(sorted(entries), sorted((s.expected_entry_name(prefix, text), text)
                                                 for text, prefix in expected.items()))

    def test_locked_policy_key_gets_what_its_parent_passes_down(self):
        # The lock shut administrators and SYSTEM out: once the threat's value
        # is gone the key holds only inherited entries, and none for Everyone.
        aces = self.after_cleaning["policy64"]["Run"].aces
        self.assertTrue(aces is not None and all(flags & 0x10 for _, flags, _, _ in aces), aces)
        self.assertFalse(any(sid == EVERYONE for _, _, _, sid in aces), aces)
        records = bodies(self.cleaning)
        inherited = [b for b in records if b.startswith("INFO: Key [") and "Policies\\Explorer\\Run]" in b]
        self.assertEqual(len(inherited), 1, records)
        self.assertTrue(any(b.startswith("INFO: Took over key [") and "Policies\\Explorer\\Run]" in b
                            for b in records), records)

    # ---- second run ------------------------------------------------------------------------
    def test_second_detection_finds_nothing(self):
        r = self.again
        self.assertEqual(r.code, 2, r.output)
        warnings = [b for b in bodies(r) if b.startswith("WARNING: ")]
        self.assertEqual(warnings, ["WARNING: SilentMode Enabled"])
        self.assertIn("INFO: Win32/Drevanix Win32/Ombrek not found", bodies(r))


if __name__ == "__main__":
    unittest.main()
