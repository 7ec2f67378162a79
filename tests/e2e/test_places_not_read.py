"""A run that could not look everywhere never answers "clean".

An offline profile whose NTUSER.DAT another process holds open without
sharing cannot be loaded: detection on an otherwise clean prefix then ends
with 10 (not 2), names the profile in an ERROR record, says so on the
console and lists the hive in the report's places_not_read; once the holder
is gone the same detection ends with 2. A key owned by SYSTEM whose access
list shuts the administrators out cannot be taken over under Wine: the Run
key so locked, a class key the users' CLSID walk meets and a profile's entry
in the profile list make detection end with 10 naming all three, and change
none of them. A cleaning of the full
infection with one held profile removes every finding elsewhere and still
ends with 10, the profile named.

Key security lives in the wineserver's memory: each class keeps one
persistent wineserver from planting to its last check."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import reglib  # noqa: E402
import reportlib  # noqa: E402
import runlib  # noqa: E402
import scanslib as s  # noqa: E402
import sleeperlib  # noqa: E402
import winelib  # noqa: E402

PROFILE_LIST = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList"
HELD_SID, HELD_DIR = "S-1-5-21-7-7-8-1010", "C:\\users\\held"
HELD_FILE = HELD_DIR + "\\NTUSER.DAT"
FIXTURE = reglib.machine("SOFTWARE\\DrevanixFixtureHeld")
# Owned by SYSTEM, SYSTEM alone has access: Wine grants the administrators no
# take-over of it (it grants WRITE_OWNER through the privilege only when the
# owner is set).
SYSTEM_LOCK = "O:SYD:P(A;;KA;;;SY)"
LOCKED_CLASS = "{0D1E2F30-4151-6273-8495-A6B7C8D9EAFB}"
LOCKED_ENTRY_SID = "S-1-5-21-7-7-8-1011"
CONSOLE_LINE = "Not every place could be read: %d %s not read (each is named in the log)"
INFO_LINE = "INFO: Not every place could be read: %d %s not read"


def held_error(records):
    prefix = "ERROR: Profile %s [%s]: could not load %s (error " % (HELD_SID, HELD_DIR, HELD_FILE)
    return [b for b in records if b.startswith(prefix)]


def plant_offline_profile(prefix, plan, run_values):
    """Adds to `plan` an offline profile HELD_SID whose NTUSER.DAT holds
    `run_values` ({name: text}) in its Run key."""
    os.makedirs(prefix.drive_c("users", "held"), exist_ok=True)
    for name, text in run_values.items():
        plan.value(FIXTURE + "\\" + s.RUN, name, reglib.REG_SZ, text, view=64)
    plan.save(FIXTURE, HELD_FILE, view=64)
    plan.delete_tree(FIXTURE, view=64)
    plan.value(reglib.machine(PROFILE_LIST + "\\" + HELD_SID), "ProfileImagePath", reglib.REG_EXPAND_SZ,
               reglib.sz(HELD_DIR), view=64)
    return prefix.drive_c("users", "held", "NTUSER.DAT")


def hold(prefix, unix_file):
    return sleeperlib.Sleeper(prefix, prefix.drive_c("holder"), "holder.exe", hold=unix_file)


class PlacesNotRead(unittest.TestCase):
    """One clean prefix: detection with the profile held (silent and list
    only), with the holder gone, then with locked keys."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = p = winelib.Prefix.clone("places-not-read")
        cls.work = tempfile.mkdtemp(prefix="drevanix-places-")
        try:
            plan = reglib.Plan()
            cls.held_file = plant_offline_profile(p, plan, {"Vendor": s.GENUINE_RUN})
            reglib.plant(p, plan)
            holder = hold(p, cls.held_file)
            try:
                cls.held = {mode: p.run_program([mode], cwd=cls.new_dir("held" + mode[1:])) for mode in ("/s", "/n")}
            finally:
                holder.stop()
            cls.free = p.run_program(["/s"], cwd=cls.new_dir("free"))

            cls.run_key = reglib.machine(s.RUN)
            cls.class_key = reglib.user(s.CURRENT_USER, "Software\\Classes\\CLSID\\" + LOCKED_CLASS)
            # A profile whose entry in the profile list cannot be read: where
            # its hive lies is not known.
            cls.entry_key = reglib.machine(PROFILE_LIST + "\\" + LOCKED_ENTRY_SID)
            lock = reglib.Plan()
            lock.value(cls.class_key, "", reglib.REG_SZ, "Vendor class")
            lock.value(cls.entry_key, "ProfileImagePath", reglib.REG_EXPAND_SZ, reglib.sz(HELD_DIR), view=64)
            lock.sddl(cls.class_key, SYSTEM_LOCK)
            lock.sddl(cls.run_key, SYSTEM_LOCK, view=64)
            lock.sddl(cls.entry_key, SYSTEM_LOCK, view=64)
            reglib.plant(p, lock)
            cls.locked_keys = [(cls.run_key, 64), (cls.class_key, None), (cls.entry_key, 64)]
            cls.locked_before = reglib.snapshots(p, cls.locked_keys)
            cls.locked = p.run_program(["/s"], cwd=cls.new_dir("locked"))
            cls.locked_after = reglib.snapshots(p, cls.locked_keys)
        except BaseException:
            p.close()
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

    def test_a_held_profile_fails_detection_and_is_named(self):
        for mode, result in self.held.items():
            with self.subTest(mode=mode):
                self.assertEqual(result.code, 10, result.output)
                records = runlib.bodies(result)
                self.assertEqual(len(held_error(records)), 1, records)
                self.assertTrue(held_error(records)[0].endswith("(error 32)"), records)
                self.assertEqual([b for b in records if b.startswith("ERROR: ")], held_error(records))
                self.assertFalse([b for b in records if b.startswith("WARNING: Found")], records)
                at = records.index(INFO_LINE % (1, "place"))
                self.assertEqual(records[at + 1], "INFO: Detection failed")
                self.assertNotIn("INFO: Win32/Drevanix Win32/Ombrek not found", records)
                self.assertIn(CONSOLE_LINE % (1, "place"), result.output)
                report = reportlib.report_of(result)
                self.assertEqual(report["places_not_read"], [
                    {"kind": "user_hive", "place": HELD_FILE, "sid": HELD_SID, "reason": "error 32"}])
                self.assertEqual((report["result"], report["exit_code"]), ("failed", 10))
                self.assertEqual(report["counts"], {"findings": 0, "removed": 0, "failed": 0})
                profiles = {x["sid"]: x["state"] for x in report["profiles"]}
                self.assertEqual(profiles[HELD_SID], "skipped")
                summary = reportlib.check_summary(self, result, report)
                self.assertEqual(summary["result"], "failed")
                reportlib.check_against_log(self, result, report)
        with open(self.held_file, "rb") as f:
            self.assertTrue(f.read().startswith(b"WINE REGISTRY"))

    def test_with_the_holder_gone_the_profile_is_read_and_detection_finds_nothing(self):
        result = self.free
        self.assertEqual(result.code, 2, result.output)
        records = runlib.bodies(result)
        self.assertFalse([b for b in records if b.startswith("ERROR: ")], records)
        self.assertTrue([b for b in records if b.startswith("INFO: Profile %s [%s]: loaded " % (HELD_SID, HELD_DIR))],
                        records)
        self.assertFalse([b for b in records if "Not every place" in b], records)
        self.assertNotIn("Not every place", result.output)
        report = reportlib.report_of(result)
        self.assertEqual(report["places_not_read"], [])
        self.assertEqual(reportlib.check_summary(self, result, report)["result"], "clean")

    def test_keys_that_stay_unreadable_fail_detection_and_are_named(self):
        result = self.locked
        self.assertEqual(result.code, 10, result.output)
        records = runlib.bodies(result)
        errors = [b for b in records if b.startswith("ERROR: ")]
        named = {}
        for error in errors:
            self.assertTrue(error.startswith("ERROR: Could not open key [") and error.endswith(
                "] (status 0xC0000022)"), errors)
            named.setdefault(error[len("ERROR: Could not open key ["):-len("] (status 0xC0000022)")].lower(), error)
        locked = [k for k, _ in self.locked_keys]
        self.assertEqual(sorted(named), sorted(k.lower() for k in locked), errors)
        self.assertIn(INFO_LINE % (3, "places"), records)
        self.assertIn("INFO: Detection failed", records)
        self.assertIn(CONSOLE_LINE % (3, "places"), result.output)
        report = reportlib.report_of(result)
        places = sorted((x["kind"], x["place"].lower(), x["sid"], x["reason"]) for x in report["places_not_read"])
        self.assertEqual(places, sorted(("key", k.lower(), None, "status 0xC0000022") for k in locked))
        self.assertEqual({k["key"].lower() for k in report["unreadable_keys"]}, set(named))
        profiles = {x["sid"]: (x["state"], x["reason"]) for x in report["profiles"]}
        self.assertEqual(profiles[LOCKED_ENTRY_SID], ("skipped", "its profile list entry could not be read"))
        # The other profiles are still looked at.
        self.assertEqual(profiles[HELD_SID], ("loaded", None))
        self.assertEqual((report["result"], report["exit_code"]), ("failed", 10))
        self.assertEqual(reportlib.check_summary(self, result, report)["result"], "failed")
        # Detection read what it could and changed nothing: both keys are
        # as they were planted, still shut to the administrators.
        for before, after in zip(self.locked_before, self.locked_after):
            self.assertIsNotNone(before[""].denied)
            self.assertEqual(reglib.diff(before, after), [])


class CleaningWithAHeldProfile(unittest.TestCase):
    """The full infection, with one more profile whose NTUSER.DAT (infected
    too) is held open through detection and cleaning."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = p = winelib.Prefix.clone("places-not-read-cleaning")
        cls.work = tempfile.mkdtemp(prefix="drevanix-places-clean-")
        try:
            plan = s.infection_plan()
            cls.held_file = plant_offline_profile(p, plan, {"Updater": s.RUNDLL_USER})
            before_files = []
            for i, (_, path, view) in enumerate(s.SNAPSHOT_ROOTS):
                out = os.path.join(cls.work, "before-%d.txt" % i)
                before_files.append(out)
                plan.dump(path, out, view)
            plan.lines.extend(s.lock_plan().lines)
            reglib.run_plan(p, plan)
            texts = []
            for out in before_files:
                with open(out, encoding="utf-8") as f:
                    texts.append(f.read())
            cls.before = s.parse_snapshots(texts)
            with open(cls.held_file, "rb") as f:
                cls.held_bytes = f.read()
            holder = hold(p, cls.held_file)
            try:
                cls.detection = p.run_program(["/s"], cwd=cls.new_dir("detect"))
                cls.cleaning = p.run_program([], cwd=cls.new_dir("clean"))
            finally:
                holder.stop()
            cls.after = s.snapshot_all(p)
        except BaseException:
            p.close()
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

    def test_detection_with_findings_lists_the_profile_all_the_same(self):
        result = self.detection
        self.assertEqual(result.code, 10, result.output)
        records = runlib.bodies(result)
        self.assertEqual(len(held_error(records)), 1, records)
        self.assertIn("INFO: Win32/Drevanix Win32/Ombrek found", records)
        report = reportlib.report_of(result)
        self.assertEqual(report["result"], "infected")
        self.assertEqual([x["place"] for x in report["places_not_read"]], [HELD_FILE])

    def test_the_cleaning_removes_everything_elsewhere_and_still_fails(self):
        result = self.cleaning
        self.assertEqual(result.code, 10, result.output)
        records = runlib.bodies(result)
        self.assertEqual(len(held_error(records)), 1, records)
        self.assertEqual([b for b in records if b.startswith("ERROR: ")], held_error(records))
        self.assertIn("INFO: Cleaning status: 4", records)
        at = records.index("INFO: Cleaning failed")
        self.assertEqual(records[at - 1], INFO_LINE % (1, "place"))
        self.assertIn("Cleaning Incomplete", result.output)
        expected = s.expected_after_cleaning(self.before)
        changes = {name: reglib.diff(expected[name], self.after[name], ignore_security=True) for name in expected}
        self.assertEqual({k: v for k, v in changes.items() if v}, {})
        with open(self.held_file, "rb") as f:
            self.assertEqual(f.read(), self.held_bytes)
        report = reportlib.report_of(result)
        self.assertEqual(report["places_not_read"], [
            {"kind": "user_hive", "place": HELD_FILE, "sid": HELD_SID, "reason": "error 32"}])
        self.assertEqual((report["result"], report["exit_code"]), ("failed", 10))
        self.assertEqual(report["counts"]["failed"], 0)
        self.assertGreater(report["counts"]["removed"], 0)
        self.assertEqual(reportlib.check_summary(self, result, report)["result"], "failed")
        reportlib.check_against_log(self, result, report)


if __name__ == "__main__":
    unittest.main(verbosity=2)
