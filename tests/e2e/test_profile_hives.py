"""Profiles whose owners are not signed in: their NTUSER.DAT and UsrClass.dat
are mounted for the run under a name of the run's own (never the SID, where
Windows loads the hive of a user who signs in meanwhile), scanned like a
signed-in user's, and unloaded again. Wine loads only its own hive format, so the fixture files are made in
the prefix from scratch keys (RegSaveKeyW); Wine never writes a mounted hive
back to its file, so the cleaning run of the test build saves a copy of each
mount just before unloading it, and the test reads that copy."""
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import reglib  # noqa: E402
import reportlib  # noqa: E402
import scanslib as s  # noqa: E402
import winelib  # noqa: E402

REG_SZ, REG_EXPAND_SZ = reglib.REG_SZ, reglib.REG_EXPAND_SZ
PROFILE_LIST = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList"
USERS = "\\Registry\\User"
OFFLINE_SID, OFFLINE_DIR = "S-1-5-21-7-7-7-1003", "C:\\users\\offline"
GONE_SID, GONE_DIR = "S-1-5-21-7-7-7-1004", "C:\\users\\gone"
CLASS_FILE = OFFLINE_DIR + "\\AppData\\Local\\Microsoft\\Windows\\UsrClass.dat"
USER_FILE = OFFLINE_DIR + "\\NTUSER.DAT"
COMMAND = ('mshta javascript:a=new ActiveXObject("WScript.Shell");'
           'v=a.RegRead("HKCU\\\\software\\\\qread\\\\x");eval(v);close();')
NT_FIXTURE = reglib.machine("SOFTWARE\\DrevanixFixtureNtUser")
CLASS_FIXTURE = reglib.machine("SOFTWARE\\DrevanixFixtureClasses")


def bodies(result):
    return [b for _, b in winelib.log_records(result.log_text())]


def mount_of(result, sid):
    """Where the run mounted the profile of `sid`: the program's prefix, the
    SID and the run's process id (which its log's name ends with)."""
    pid = int(result.log_files()[-1].rsplit(".", 2)[-2])
    return "DrevanixCleaner.%s.%d" % (sid, pid)


class ProfileHives(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = p = winelib.Prefix.clone("profile-hives")
        os.makedirs(p.drive_c("users", "offline", "AppData", "Local", "Microsoft", "Windows"))
        os.makedirs(p.drive_c("users", "gone"))
        plan = reglib.Plan()
        nt, uc = NT_FIXTURE, CLASS_FIXTURE
        plan.value(nt + "\\" + s.RUN, "Updater", REG_SZ, s.RUNDLL_USER, view=64)
        plan.value(nt + "\\" + s.RUN, s.NUL_NAME, REG_SZ, s.NUL_NAME_DATA, view=64)
        plan.value(nt + "\\" + s.RUN, "Vendor", REG_SZ, s.GENUINE_RUN, view=64)
        plan.value(nt + "\\Software\\Classes\\CLSID\\" + s.HIJACKED, "", REG_SZ, "hijack", view=64)
        plan.value(nt + "\\Software\\Classes\\CLSID\\{00000000-1111-2222-3333-444444444444}", "", REG_SZ, "kept",
                   view=64)
        plan.value(nt + "\\Software\\qread", "x", REG_SZ, "payload", view=64)
        plan.value(nt + "\\Software\\Vendor", "Path", REG_SZ, "C:\\Vendor", view=64)
        plan.value(uc + "\\ufile\\shell\\open\\command", "", REG_SZ, COMMAND, view=64)
        plan.value(uc + "\\.uqz", "", REG_SZ, "ufile", view=64)
        plan.value(uc + "\\txtfile2\\shell\\open\\command", "", REG_SZ, "notepad.exe %1", view=64)
        plan.save(nt, USER_FILE, view=64)
        plan.save(uc, CLASS_FILE, view=64)
        plan.delete_tree(nt, view=64)
        plan.delete_tree(uc, view=64)
        for sid, directory in ((OFFLINE_SID, OFFLINE_DIR), (GONE_SID, GONE_DIR)):
            plan.value(reglib.machine(PROFILE_LIST + "\\" + sid), "ProfileImagePath", REG_EXPAND_SZ,
                       reglib.sz(directory), view=64)
        reglib.plant(p, plan)
        cls.user_file = p.drive_c("users", "offline", "NTUSER.DAT")
        cls.class_file = p.drive_c("users", "offline", "AppData", "Local", "Microsoft", "Windows", "UsrClass.dat")
        cls.files = {}
        for path in (cls.user_file, cls.class_file):
            with open(path, "rb") as f:
                cls.files[path] = f.read()
        cls.hives = sorted(reglib.subkey_names(p, USERS))
        cls.original = {name: cls.mounted_snapshot(file) for name, file in
                        ((OFFLINE_SID, USER_FILE), (OFFLINE_SID + "_Classes", CLASS_FILE))}

    @classmethod
    def tearDownClass(cls):
        cls.prefix.close()

    @classmethod
    def mounted_snapshot(cls, windows_file):
        """The snapshot of a hive file, mounted for the moment at a scratch name."""
        plan = reglib.Plan().load("DrevanixCheck", windows_file)
        reglib.run_plan(cls.prefix, plan)
        try:
            return reglib.snapshot(cls.prefix, USERS + "\\DrevanixCheck")
        finally:
            reglib.run_plan(cls.prefix, reglib.Plan().unload("DrevanixCheck"))

    def assert_nothing_left(self):
        self.assertEqual(sorted(reglib.subkey_names(self.prefix, USERS)), self.hives)
        self.assertEqual(reglib.snapshot(self.prefix, reglib.machine("SOFTWARE\\DrevanixCleanerMounts")), {})
        for path, data in self.files.items():
            with open(path, "rb") as f:
                self.assertEqual(f.read(), data, path)
        self.assertFalse(os.path.exists(self.prefix.drive_c("users", "gone", "NTUSER.DAT")))

    def test_detection_reads_the_offline_profile_and_leaves_it_as_it_was(self):
        result = self.prefix.run_program(["/s"])
        self.assertEqual(result.code, 10, result.output)
        records = bodies(result)
        offline = "\\Registry\\User\\" + mount_of(result, OFFLINE_SID)
        for record in [
            "INFO: Profile %s [%s]: loaded %s at [%s] and %s at [%s_Classes]"
            % (OFFLINE_SID, OFFLINE_DIR, USER_FILE, offline, CLASS_FILE, offline),
            "INFO: Profile %s [%s]: skipped, there is no file %s\\NTUSER.DAT" % (GONE_SID, GONE_DIR, GONE_DIR),
            "WARNING: Found infected value [Updater] = '%s'" % s.RUNDLL_USER,
            "WARNING: Found infected value [%s] = '%s'" % (s.NUL_NAME, s.NUL_NAME_DATA),
            "WARNING: Found suspicious classid [%s\\SOFTWARE\\Classes\\CLSID\\%s]" % (offline, s.HIJACKED),
            "WARNING: Found infected value [%s_Classes\\ufile\\shell\\open\\command\\] = '%s'" % (offline, COMMAND),
            "WARNING: Found associated extension [.uqz]",
            "WARNING: Found infected key [%s\\SOFTWARE\\qread]" % offline,
        ]:
            self.assertIn(record, records)
        signed_in = [b for b in records if b.startswith("INFO: Profile %s " % reglib.DEFAULT_USER_SID)]
        self.assertEqual(len(signed_in), 1, records)
        self.assertIn("already loaded", signed_in[0])
        self.assertFalse([b for b in records if b.startswith("ERROR: ")], records)
        self.assert_nothing_left()
        # The report lists the profiles and the offline account's findings.
        report = reportlib.report_of(result)
        states = {p["sid"]: (p["state"], p["profile_path"]) for p in report["profiles"]}
        self.assertEqual(states[OFFLINE_SID], ("loaded", OFFLINE_DIR))
        self.assertEqual(states[GONE_SID], ("skipped", GONE_DIR))
        self.assertEqual(states[reglib.DEFAULT_USER_SID][0], "signed_in")
        reportlib.check_against_log(self, result, report)
        self.assertTrue([f for f in report["findings"] if OFFLINE_SID in (f["hive"] or "")], report["findings"])
        # The hive is named by the user's SID, the key where it was found.
        offline_findings = [f for f in report["findings"] if OFFLINE_SID in (f["key"] or "")]
        self.assertTrue(offline_findings, report["findings"])
        for f in offline_findings:
            self.assertIn(f["hive"], ("HKU\\" + OFFLINE_SID, "HKU\\" + OFFLINE_SID + "_Classes"))
            self.assertTrue(f["key"].startswith(offline), f)

    def test_cleaning_removes_the_offline_infection_and_nothing_else(self):
        saved = self.prefix.drive_c("saved-mounts")
        shutil.rmtree(saved, ignore_errors=True)
        os.makedirs(saved)
        result = self.prefix.run_program([], program=winelib.SEAMS_PROGRAM,
                                         env={"DREVANIX_SEAM_SAVE_MOUNTS": "C:\\saved-mounts"})
        self.assertEqual(result.code, 5, result.output)
        records = bodies(result)
        self.assertFalse([b for b in records if b.startswith("ERROR: ")], records)
        self.assert_nothing_left()

        removed = {}
        for name in self.original:
            removed[name] = reglib.diff(self.original[name],
                                        self.mounted_snapshot("C:\\saved-mounts\\%s.hive" % name), ignore_security=True)
        run = "Software\\Microsoft\\Windows\\CurrentVersion\\Run"
        self.assertEqual(sorted(removed[OFFLINE_SID]), sorted([
            "value removed: %s [%r]" % (run, "Updater"),
            "value removed: %s [%r]" % (run, s.NUL_NAME),
            "key removed: Software\\Classes\\CLSID\\" + s.HIJACKED,
            "key removed: Software\\qread",
        ]))
        self.assertEqual(sorted(removed[OFFLINE_SID + "_Classes"]), sorted([
            "key removed: .uqz", "key removed: ufile", "key removed: ufile\\shell", "key removed: ufile\\shell\\open",
            "key removed: ufile\\shell\\open\\command",
        ]))
        entries = dict((text, name) for name, text in s.archive_entries(result.archive_path()))
        for prefix, text in (("autorun_js", s.RUNDLL_USER), ("autorun_js", s.NUL_NAME_DATA),
                             ("autorun_js", COMMAND), ("xsw_value_x", "payload")):
            self.assertEqual(entries.get(text), s.expected_entry_name(prefix, text), text)

    def test_a_mount_left_by_an_interrupted_run_is_unloaded_by_the_next(self):
        stopped = self.prefix.run_program(["/s"], program=winelib.SEAMS_PROGRAM,
                                          env={"DREVANIX_SEAM_EXIT_AFTER_MOUNT": "1"})
        self.assertEqual(stopped.code, 3, stopped.output)
        mount = mount_of(stopped, OFFLINE_SID)
        self.assertIn(mount, reglib.subkey_names(self.prefix, USERS))
        result = self.prefix.run_program(["/s"])
        self.assertEqual(result.code, 10, result.output)
        records = bodies(result)
        for name in (mount, mount + "_Classes"):
            self.assertIn("INFO: Unloaded hive [%s\\%s] left mounted by an interrupted run" % (USERS, name), records)
        self.assert_nothing_left()

    def test_a_user_who_signs_in_meanwhile_finds_the_sid_free(self):
        # A run stopped with the offline profile mounted leaves the SID's
        # name free: the user's hive can be loaded there, as Windows' profile
        # service does at sign-in (here from a copy of the user's files).
        stopped = self.prefix.run_program(["/s"], program=winelib.SEAMS_PROGRAM,
                                          env={"DREVANIX_SEAM_EXIT_AFTER_MOUNT": "1"})
        self.assertEqual(stopped.code, 3, stopped.output)
        mount = mount_of(stopped, OFFLINE_SID)
        self.assertNotIn(OFFLINE_SID, reglib.subkey_names(self.prefix, USERS))
        signed_in = self.prefix.drive_c("users", "offline", "signed-in.dat")
        shutil.copyfile(self.user_file, signed_in)
        reglib.run_plan(self.prefix, reglib.Plan().load(OFFLINE_SID, OFFLINE_DIR + "\\signed-in.dat"))
        try:
            self.assertEqual(sorted(n for n in reglib.subkey_names(self.prefix, USERS) if OFFLINE_SID in n),
                             sorted([OFFLINE_SID, mount, mount + "_Classes"]))
            # The next run takes down only what the stopped one mounted and
            # uses the signed-in user's hive as it is.
            result = self.prefix.run_program(["/s"])
            self.assertEqual(result.code, 10, result.output)
            records = bodies(result)
            for name in (mount, mount + "_Classes"):
                self.assertIn("INFO: Unloaded hive [%s\\%s] left mounted by an interrupted run" % (USERS, name),
                              records)
            self.assertIn("INFO: Profile %s [%s]: its hive is already loaded (signed in or loaded by the system); "
                          "used as it is" % (OFFLINE_SID, OFFLINE_DIR), records)
            self.assertIn("WARNING: Found infected value [Updater] = '%s'" % s.RUNDLL_USER, records)
            self.assertIn(OFFLINE_SID, reglib.subkey_names(self.prefix, USERS))
        finally:
            reglib.run_plan(self.prefix, reglib.Plan().unload(OFFLINE_SID))
            os.remove(signed_in)
        self.assert_nothing_left()

    def test_the_fatal_error_path_unloads_what_was_mounted(self):
        result = self.prefix.run_program(["/s"], program=winelib.SEAMS_PROGRAM,
                                         env={"DREVANIX_SEAM_THROW_AFTER_MOUNT": "1"})
        self.assertEqual(result.code, 255, result.output)
        self.assertEqual(bodies(result)[-1], "End (crash)")
        self.assert_nothing_left()

    def test_a_hive_file_that_cannot_be_loaded_is_said_and_the_run_goes_on(self):
        sid, directory = "S-1-5-21-7-7-7-1005", "C:\\users\\broken"
        os.makedirs(self.prefix.drive_c("users", "broken"), exist_ok=True)
        broken = self.prefix.drive_c("users", "broken", "NTUSER.DAT")
        with open(broken, "wb") as f:
            f.write(b"not a hive at all")
        entry = reglib.machine(PROFILE_LIST + "\\" + sid)
        reglib.plant(self.prefix, reglib.Plan().value(entry, "ProfileImagePath", REG_EXPAND_SZ,
                                                      reglib.sz(directory), view=64))
        self.addCleanup(reglib.plant, self.prefix, reglib.Plan().delete_tree(entry, view=64))

        result = self.prefix.run_program(["/s"])
        self.assertEqual(result.code, 10, result.output)
        errors = [b for b in bodies(result) if b.startswith("ERROR: ")]
        self.assertEqual(len(errors), 1, errors)
        self.assertTrue(errors[0].startswith("ERROR: Profile %s [%s]: could not load %s\\NTUSER.DAT (error "
                                             % (sid, directory, directory)), errors)
        # The other profiles are still scanned.
        self.assertIn("WARNING: Found infected value [Updater] = '%s'" % s.RUNDLL_USER, bodies(result))
        profiles = {p["sid"]: p for p in reportlib.report_of(result)["profiles"]}
        self.assertEqual(profiles[sid]["state"], "skipped")
        with open(broken, "rb") as f:
            self.assertEqual(f.read(), b"not a hive at all")
        self.assert_nothing_left()

    def test_a_hive_that_cannot_be_unloaded_is_said(self):
        result = self.prefix.run_program(["/s"], program=winelib.SEAMS_PROGRAM,
                                         env={"DREVANIX_SEAM_HOLD_MOUNT": "1"})
        self.assertEqual(result.code, 10, result.output)
        errors = [b for b in bodies(result) if b.startswith("ERROR: ")]
        self.assertEqual(len(errors), 2, errors)
        mount = mount_of(result, OFFLINE_SID)
        self.assertTrue(errors[0].startswith("ERROR: Could not unload hive [%s\\%s_Classes] (error " %
                                             (USERS, mount)), errors)
        self.assertTrue(errors[1].startswith("ERROR: Could not unload hive [%s\\%s] (error " % (USERS, mount)))
        # The next run takes them down.
        again = self.prefix.run_program(["/s"])
        self.assertEqual(again.code, 10, again.output)
        self.assert_nothing_left()


if __name__ == "__main__":
    unittest.main(verbosity=2)
