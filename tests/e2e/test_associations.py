"""The association sub-scan end to end: a script file class and the
extension bound to it in two user hives, the keys its script reads, the
system configuration tool's startup records, the payload directories and
startup shortcuts of both profiles, and a Windows XP prefix with the legacy
folder layout. Detection reports and changes nothing; cleaning removes
exactly the infected pieces, with every record."""
import hashlib
import os
import sys
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(__file__))
import reglib  # noqa: E402
import winelib  # noqa: E402

# A script reading its data from below a key of the system's own.
SYSTEM_READER = ('mshta javascript:a=new ActiveXObject("WScript.Shell");'
                 'v=a.RegRead("HKCU\\\\software\\\\Microsoft\\\\Probe\\\\x");eval(v);')
COMMAND = ('C:\\windows\\system32\\mshta.exe javascript:a=new ActiveXObject("WScript.Shell");'
           'v=a.RegRead("HKCU\\\\software\\\\abc\\\\x");eval(v);close();')
CLASSES = "Software\\Classes"
STARTUP_RECORDS = "SOFTWARE\\Microsoft\\Shared Tools\\MSConfig\\startupfolder"
SECOND_SID = "S-1-5-21-1-2-3-1001"
ARCHIVE_PASSWORD = b"tarnwick"
STARTUP = "Microsoft\\Windows\\Start Menu\\Programs\\Startup"


def utf16(text):
    return text.encode("utf-16-le")


def bodies(result):
    return [b for _, b in winelib.log_records(result.log_text())]


class Profile:
    """One user: its hive, its profile directory (Windows and Unix) and the
    files planted in it."""

    def __init__(self, prefix, sid, windows_dir, roaming="AppData\\Roaming"):
        self.sid = sid
        self.dir = windows_dir
        self.unix = prefix.drive_c(*windows_dir[3:].split("\\"))
        self.roaming = windows_dir + "\\" + roaming
        self.startup = self.roaming + "\\" + STARTUP

    def key(self, subpath):
        return reglib.user(self.sid, subpath)

    def unix_path(self, windows_path):
        assert windows_path.lower().startswith(self.dir.lower())
        rest = windows_path[len(self.dir) + 1:]
        return os.path.join(self.unix, *rest.split("\\"))

    def write(self, windows_path, data):
        path = self.unix_path(windows_path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def exists(self, windows_path):
        return os.path.exists(self.unix_path(windows_path))


def plant_user(plan, p):
    """The registry part of the infection in one user hive, plus what must stay.
    Planted in the 64-bit view: once a hive's Software holds Wow6432Node,
    32-bit requests for Software\\Classes are sent below it."""
    plan.value(p.key(CLASSES + "\\xfile\\shell\\open\\command"), "", reglib.REG_SZ, COMMAND, view=64)
    plan.value(p.key(CLASSES + "\\xfile\\DefaultIcon"), "", reglib.REG_SZ, "icon.dll,1", view=64)
    plan.value(p.key(CLASSES + "\\.xyz"), "", reglib.REG_SZ, "xfile", view=64)
    plan.value(p.key(CLASSES + "\\.xyz\\ShellNew"), "NullFile", reglib.REG_SZ, "", view=64)
    plan.value(p.key(CLASSES + "\\.xyq"), "", reglib.REG_SZ, "XFILE", view=64)
    plan.value(p.key(CLASSES + "\\txtfile2\\shell\\open\\command"), "", reglib.REG_SZ, "notepad.exe %1", view=64)
    plan.value(p.key("Software\\abc"), "x", reglib.REG_SZ, "payload", view=64)
    plan.value(p.key("Software\\abc\\deeper"), "y", reglib.REG_SZ, "more", view=64)
    plan.value(p.key("Software\\Wow6432Node\\abc"), "x", reglib.REG_SZ, "payload", view=64)
    plan.value(p.key("Software\\abcd"), "x", reglib.REG_SZ, "not the threat's", view=64)


def plant_files(p):
    """The file part of the infection in one profile, plus what must stay."""
    p.write(p.roaming + "\\q\\w.xyz", b"payload script")
    p.write(p.roaming + "\\q\\readme.txt", b"companion")
    p.write(p.roaming + "\\r\\only.txt", b"stays")
    p.write(p.roaming + "\\top.xyz", b"the folder's own file stays")
    p.write(p.startup + "\\reader.lnk", b"L\0\0\0\x01\x14" + utf16("wscript q\\x.RegRead(k);") + b"\0\0")
    p.write(p.startup + "\\clean.lnk", b"L\0\0\0\x01\x14" + utf16("C:\\windows\\notepad.exe") + b"\0\0")
    p.write(p.startup + "\\x.Lnk", b"L\0\0\0\x01\x14" + utf16("x.RegRead(k);") + b"\0\0")


class Associations(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = winelib.Prefix.clone("associations")
        p = cls.prefix
        cls.first = Profile(p, reglib.DEFAULT_USER_SID, "C:\\users\\" + cls.user_name())
        cls.second = Profile(p, SECOND_SID, "C:\\users\\second")
        os.makedirs(cls.second.unix, exist_ok=True)

        plan = reglib.Plan().user_hive(SECOND_SID, cls.second.dir)
        for profile in (cls.first, cls.second):
            plant_user(plan, profile)
            plant_files(profile)
        plan.value(cls.first.key(CLASSES + "\\yfile\\shell\\open\\command"), "", reglib.REG_SZ, SYSTEM_READER,
                   view=64)
        plan.value(cls.first.key("Software\\Microsoft\\Probe"), "x", reglib.REG_SZ, "stays", view=64)

        # The startup records of the system configuration tool, in both views.
        f = cls.first
        cls.record_path = f.startup + "\\w.lnk"
        cls.record_backup = "C:\\windows\\pss\\w.lnk.Startup"
        f.write(cls.record_path, b"shortcut")
        backup_unix = p.drive_c("windows", "pss", "w.lnk.Startup")
        os.makedirs(os.path.dirname(backup_unix), exist_ok=True)
        with open(backup_unix, "wb") as out:
            out.write(b"backup copy")
        records = reglib.machine(STARTUP_RECORDS)
        plan.value(records + "\\rec1", "command", reglib.REG_SZ, f.roaming + "\\q\\w.xyz", view=64)
        plan.value(records + "\\rec1", "path", reglib.REG_SZ, cls.record_path, view=64)
        plan.value(records + "\\rec1", "backup", reglib.REG_SZ, cls.record_backup, view=64)
        plan.value(records + "\\rec2", "command", reglib.REG_SZ, "mshta javascript:alert(1)", view=32)
        plan.value(records + "\\rec2", "path", reglib.REG_SZ, f.startup + "\\missing.lnk", view=32)
        plan.value(records + "\\rec2", "backup", reglib.REG_SZ, "C:\\windows", view=32)
        plan.value(records + "\\rec3", "command", reglib.REG_SZ, "C:\\windows\\notepad.exe", view=64)
        plan.value(records + "\\rec3", "path", reglib.REG_SZ, f.startup + "\\clean.lnk", view=64)
        reglib.plant(p, plan)
        cls.roots = []
        for profile in (cls.first, cls.second):
            cls.roots += [(profile.key(CLASSES), 64), (profile.key("Software\\abc"), 64),
                          (profile.key("Software\\Wow6432Node\\abc"), 64), (profile.key("Software\\abcd"), 64)]
        cls.roots += [(cls.first.key("Software\\Microsoft\\Probe"), 64), (records, 32), (records, 64)]

    @classmethod
    def tearDownClass(cls):
        cls.prefix.close()

    @staticmethod
    def user_name():
        users = [u for u in os.listdir(os.path.join(winelib.BASE_PREFIX, "drive_c", "users")) if u != "Public"]
        return users[0]

    def snap(self):
        return reglib.snapshots(self.prefix, self.roots)

    def infected_files(self, p):
        return [p.roaming + "\\q\\w.xyz", p.roaming + "\\q\\readme.txt", p.startup + "\\reader.lnk"]

    def kept_files(self, p):
        return [p.roaming + "\\r\\only.txt", p.roaming + "\\top.xyz", p.startup + "\\clean.lnk",
                p.startup + "\\x.Lnk"]

    def test_detection_then_cleaning(self):
        before = self.snap()
        first, second = self.first, self.second
        command_key = "\\Registry\\User\\%s\\SOFTWARE\\Classes\\xfile\\shell\\open\\command"

        # ---- detection: reports, changes nothing --------------------------------
        detection = self.prefix.run_program(["/s"])
        self.assertEqual(detection.code, 10, detection.output)
        records = bodies(detection)
        warnings = set(b for b in records if b.startswith("WARNING: ") and "Mode Enabled" not in b)
        expected = {"WARNING: Found associated extension [.xyz]", "WARNING: Found infected key [rec2]",
                    "WARNING: Found infected value [%s\\] = '%s'"
                    % ((command_key % first.sid).replace("xfile", "yfile"), SYSTEM_READER),
                    "WARNING: Not removing system key [SOFTWARE\\Microsoft] read by the script"}
        for p in (first, second):
            expected.add("WARNING: Found infected value [%s\\] = '%s'" % (command_key % p.sid, COMMAND))
            expected.add("WARNING: Found infected key [\\Registry\\User\\%s\\SOFTWARE\\abc]" % p.sid)
            expected.add("WARNING: Found infected key [\\Registry\\User\\%s\\SOFTWARE\\wow6432node\\abc]" % p.sid)
        self.assertEqual(warnings, expected)
        self.assertIn("INFO: Processing [HKCU\\Classes\\*\\shell\\open\\command]", records)
        self.assertIn("INFO: Processing [%s]" % STARTUP_RECORDS, records)
        self.assertFalse([b for b in records if b.startswith("INFO: Processing C:")], records)
        self.assertEqual([reglib.diff(a, b) for a, b in zip(before, self.snap())], [[]] * len(before))
        for p in (first, second):
            for path in self.infected_files(p) + self.kept_files(p):
                self.assertTrue(p.exists(path), path)
        self.assertTrue(first.exists(self.record_path))

        # ---- cleaning: removes exactly the infected pieces ----------------------
        cleaning = self.prefix.run_program([])
        self.assertEqual(cleaning.code, 5, cleaning.output)
        records = bodies(cleaning)
        # The run detects first; the cleaning starts once the threat is reported.
        records = records[records.index("INFO: Win32/Drevanix Win32/Ombrek found") + 1:]
        refusal = "WARNING: Not removing system key [SOFTWARE\\Microsoft] read by the script"
        self.assertEqual([b for b in records if b.startswith(("WARNING: ", "ERROR: "))], [refusal])
        wanted = [
            "INFO: Deleted associated extension [.xyz]",
            "INFO: Deleted infected key [SOFTWARE\\Classes\\xfile\\shell\\open\\command]",
            "INFO: Deleted infected file " + self.record_path,
            "INFO: Deleted infected file " + self.record_backup,
            "INFO: Deleted infected key [rec1]",
            "INFO: Deleted infected key [rec2]",
            "INFO: Deleted infected key [SOFTWARE\\Classes\\yfile\\shell\\open\\command]",
        ]
        for p in (first, second):
            wanted += [
                "INFO: Deleted infected value [%s\\] = '%s'" % (command_key % p.sid, COMMAND),
                # The value the script reads goes; its key keeps what else it holds.
                "INFO: Deleted infected value [\\Registry\\User\\%s\\SOFTWARE\\abc\\x]" % p.sid,
                "INFO: Keeping key [\\Registry\\User\\%s\\SOFTWARE\\abc]: it holds other values or subkeys" % p.sid,
                # A key that held only the payload goes whole.
                "INFO: Deleted infected value [\\Registry\\User\\%s\\SOFTWARE\\wow6432node\\abc\\x]" % p.sid,
                "INFO: Deleted infected key [\\Registry\\User\\%s\\SOFTWARE\\wow6432node\\abc]" % p.sid,
                "INFO: Processing " + p.roaming,
                "INFO: Processing " + p.startup,
                "INFO: Found infected file " + p.roaming + "\\q\\w.xyz",
                "INFO: Deleted file " + p.roaming + "\\q\\w.xyz",
                "INFO: Deleted file " + p.roaming + "\\q\\readme.txt",
                "INFO: Deleted infected directory " + p.roaming + "\\q",
                "INFO: Deleted file " + p.startup + "\\reader.lnk",
            ]
        for record in wanted:
            self.assertIn(record, records)
        self.assertNotIn("INFO: Deleted infected key [\\Registry\\User\\%s\\SOFTWARE\\abc]" % first.sid, records)
        # The class key goes in both hives, once each.
        self.assertEqual(records.count("INFO: Deleted infected key [SOFTWARE\\Classes\\xfile\\shell\\open\\command]"),
                         2, records)
        # Records of each payload directory come in order.
        for p in (first, second):
            found = records.index("INFO: Found infected file " + p.roaming + "\\q\\w.xyz")
            gone = records.index("INFO: Deleted infected directory " + p.roaming + "\\q")
            self.assertLess(found, gone)
            self.assertLess(records.index("INFO: Processing " + p.roaming), found)

        after = self.snap()
        diffs = [reglib.diff(a, b) for a, b in zip(before, after)]
        for i, p in enumerate((first, second)):
            classes, abc, wow_abc, abcd = diffs[4 * i:4 * i + 4]
            removed = ["key removed: .xyz", "key removed: .xyz\\ShellNew", "key removed: xfile",
                       "key removed: xfile\\DefaultIcon", "key removed: xfile\\shell", "key removed: xfile\\shell\\open",
                       "key removed: xfile\\shell\\open\\command"]
            if p is first:
                removed += ["key removed: yfile", "key removed: yfile\\shell", "key removed: yfile\\shell\\open",
                            "key removed: yfile\\shell\\open\\command"]
            self.assertEqual(sorted(classes), sorted(removed))
            self.assertEqual(abc, ["value removed: <root> ['x']"])
            self.assertEqual(after[4 * i + 2], {})
            self.assertEqual(abcd, [])
        self.assertEqual(diffs[-3], [])  # the system's own key stays
        records32, records64 = after[-2:]
        self.assertEqual(sorted(records32), [""])
        self.assertEqual(sorted(records64), ["", "rec3"])
        self.assertEqual(diffs[-1], ["key removed: rec1"])

        for p in (first, second):
            for path in self.infected_files(p):
                self.assertFalse(p.exists(path), path)
            self.assertFalse(p.exists(p.roaming + "\\q"))
            for path in self.kept_files(p):
                self.assertTrue(p.exists(path), path)
        self.assertFalse(first.exists(self.record_path))
        self.assertFalse(os.path.exists(self.prefix.drive_c("windows", "pss", "w.lnk.Startup")))

        # The command is in the archive, under its digest.
        content = utf16(COMMAND) + b"\0\0"
        name = "autorun_js_%s.log" % hashlib.md5(content).hexdigest().upper()
        with zipfile.ZipFile(cleaning.archive_path()) as z:
            self.assertIn(name, z.namelist())
            self.assertEqual(z.read(name, pwd=ARCHIVE_PASSWORD), content)

        # Nothing is left that a second detection finds.
        again = self.prefix.run_program(["/s"])
        self.assertEqual(again.code, 2, again.output)


class LegacyLayout(unittest.TestCase):
    """Windows XP (32-bit): the profile's roaming "Application Data" and its
    local "Local Settings\\Application Data" are scanned."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = winelib.Prefix.fresh("associations-xp", arch="win32", version="winxp")

    @classmethod
    def tearDownClass(cls):
        cls.prefix.close()

    def test_application_data_and_start_menu_of_the_profile(self):
        p = self.prefix
        user = [u for u in os.listdir(p.drive_c("users")) if u != "Public"][0]
        profile = Profile(p, reglib.DEFAULT_USER_SID, "C:\\users\\" + user, roaming="Application Data")
        legacy_startup = profile.dir + "\\Start Menu\\Programs\\Startup"
        plan = reglib.Plan()
        plant_user(plan, profile)
        reglib.plant(p, plan)
        local = profile.dir + "\\Local Settings\\Application Data"
        profile.write(profile.roaming + "\\q\\w.xyz", b"payload")
        profile.write(local + "\\r\\v.xyz", b"local payload")
        profile.write(legacy_startup + "\\reader.lnk", b"L\0\0\0" + utf16("RegRead") + b"\0\0")

        cleaning = p.run_program([])
        self.assertEqual(cleaning.code, 5, cleaning.output)
        records = bodies(cleaning)
        for record in ["INFO: Processing " + profile.roaming,
                       "INFO: Processing " + legacy_startup,
                       "INFO: Found infected file " + profile.roaming + "\\q\\w.xyz",
                       "INFO: Deleted infected directory " + profile.roaming + "\\q",
                       "INFO: Deleted file " + legacy_startup + "\\reader.lnk"]:
            self.assertIn(record, records)
        # %localappdata% is "Local Settings\\Application Data" in this layout.
        for record in ["INFO: Processing " + local,
                       "INFO: Found infected file " + local + "\\r\\v.xyz",
                       "INFO: Deleted infected directory " + local + "\\r"]:
            self.assertIn(record, records)
        self.assertFalse(profile.exists(local + "\\r"))
        self.assertEqual(records.count("INFO: Processing " + profile.roaming), 1)
        self.assertFalse([b for b in records if "AppData" in b], records)
        self.assertFalse(profile.exists(profile.roaming + "\\q"))
        self.assertFalse(profile.exists(legacy_startup + "\\reader.lnk"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
