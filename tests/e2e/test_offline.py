"""Cleaning a Windows that is not running (/o <its Windows folder>).

The test builds an offline installation in a folder of its own, mapped as
drive D: of the prefix: the full infection of the other end-to-end tests
(autorun values in both views, the hijacked classes, the variant's keys,
the file classes with their payload folders and startup shortcuts, the
startup records and their files) is planted in the prefix, and the prefix's
SOFTWARE hive and both profiles' NTUSER.DAT and UsrClass.dat are saved
(RegSaveKeyW, Wine's own hive format, the only one it loads) into the
folder's Windows\\System32\\config and users\\<name> folders, the planted
files copied beside them. The hives name the profiles on drive C:, as the
installation knew itself. The prefix keeps the same infection live, so that
an offline run that reached the live machine would show.

Wine never writes a mounted hive back to its file when it is unloaded: the
test build of the program saves a copy of every mount it made just before
unloading it (DREVANIX_SEAM_SAVE_MOUNTS), the test reads the offline result
through those copies, and puts them in place of the installation's hive
files, as Windows would have left them, before the next run."""
import os
import shutil
import stat
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import reglib  # noqa: E402
import reportlib  # noqa: E402
import scanslib as s  # noqa: E402
import test_associations as assoc  # noqa: E402
import winelib  # noqa: E402

USERS = "\\Registry\\User"
STARTUP_RECORDS = assoc.STARTUP_RECORDS
DISK_GUID = "6f1d2c3b-0a9e-4d8c-b7f6-5e4d3c2b1a09"
OTHER_GUID = "11111111-2222-3333-4444-555555555555"
# The places of the offline SOFTWARE hive compared after each run (relative
# to the hive's root: the 32-bit view is the hive's own Wow6432Node keys).
HIVE_ROOTS = [
    "Microsoft\\Windows\\CurrentVersion\\Run",
    "Microsoft\\Windows\\CurrentVersion\\RunOnce",
    "Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer",
    "Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run",
    "Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
    "Classes\\CLSID\\" + s.HIJACKED,
    "Classes\\CLSID\\" + s.REGISTERED,
    "Classes\\Wow6432Node\\CLSID\\" + s.HIJACKED,
    "Classes\\Wow6432Node\\CLSID\\" + s.REGISTERED,
    "abcxswdef",
    "XSWTools",
    "Microsoft\\Shared Tools\\MSConfig\\startupfolder",
    "Wow6432Node\\Microsoft\\Shared Tools\\MSConfig\\startupfolder",
    "Microsoft\\Windows NT\\CurrentVersion\\ProfileList",
    "Microsoft\\Cryptography",
]
USER_ROOTS = ["Software"]
CLASS_ROOTS = [""]


def bodies(result):
    return [b for _, b in winelib.log_records(result.log_text() or "")]


def tree(unix_root):
    """Every file and folder below a Unix path (links as links)."""
    out = {}
    for base, dirs, files in os.walk(unix_root):
        for name in dirs + files:
            path = os.path.join(base, name)
            info = os.lstat(path)
            rel = os.path.relpath(path, unix_root)
            if stat.S_ISLNK(info.st_mode):
                out[rel] = ("link", os.readlink(path))
            elif stat.S_ISDIR(info.st_mode):
                out[rel] = ("dir", b"")
            else:
                with open(path, "rb") as f:
                    out[rel] = ("file", f.read())
    return out


def without_wine(snap):
    """Wine rewrites its own keys whenever a program starts."""
    return {p: k for p, k in snap.items()
            if not p.lower().startswith(("wine", "software\\wine")) and s.WINE_SCRATCH not in p}


class Disk:
    """Stands in for the prefix in assoc.Profile: the profile folders of the
    offline installation live in the disk folder."""

    def __init__(self, root):
        self.root = root

    def drive_c(self, *parts):
        return os.path.join(self.root, *parts)


class Offline(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = p = winelib.Prefix.clone("offline")
        cls.disk = os.path.join(winelib.CLONES, "offline-disk")
        shutil.rmtree(cls.disk, ignore_errors=True)
        os.makedirs(os.path.join(cls.disk, "Windows", "System32", "config"))
        os.makedirs(os.path.join(cls.disk, "Windows", "SysWOW64"))
        cls.user = assoc.Associations.user_name()
        home = "C:\\users\\" + cls.user

        # The full infection, live in the prefix.
        plan = s.infection_plan()
        live = [assoc.Profile(p, s.CURRENT_USER, home), assoc.Profile(p, s.EXTRA_USER, s.EXTRA_PROFILE)]
        offline = [assoc.Profile(Disk(cls.disk), s.CURRENT_USER, home),
                   assoc.Profile(Disk(cls.disk), s.EXTRA_USER, s.EXTRA_PROFILE)]
        os.makedirs(live[1].unix, exist_ok=True)
        for profile in live:
            assoc.plant_user(plan, profile)
        for profile in live + offline:
            assoc.plant_files(profile)
        first = live[0]
        cls.record_path = first.startup + "\\w.lnk"
        cls.record_backup = "C:\\windows\\pss\\w.lnk.Startup"
        records = reglib.machine(STARTUP_RECORDS)
        plan.value(records + "\\rec1", "command", reglib.REG_SZ, first.roaming + "\\q\\w.xyz", view=64)
        plan.value(records + "\\rec1", "path", reglib.REG_SZ, cls.record_path, view=64)
        plan.value(records + "\\rec1", "backup", reglib.REG_SZ, cls.record_backup, view=64)
        plan.value(records + "\\rec2", "command", reglib.REG_SZ, "mshta javascript:alert(1)", view=32)
        plan.value(records + "\\rec2", "path", reglib.REG_SZ, first.startup + "\\missing.lnk", view=32)
        for root in (p.drive_c(), cls.disk):
            for rel, data in ((["users", cls.user, "AppData", "Roaming"] + assoc.STARTUP.split("\\") + ["w.lnk"],
                               b"shortcut"), (["windows", "pss", "w.lnk.Startup"], b"backup copy")):
                path = os.path.join(root, *rel)
                if root == cls.disk and rel[0] == "windows":
                    path = os.path.join(cls.disk, "Windows", *rel[1:])
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as out:
                    out.write(data)
        reglib.plant(p, plan)

        # The installation's hive files, saved from the prefix.
        build = p.drive_c("offline-build")
        os.makedirs(build)
        save = reglib.Plan().save(reglib.machine("SOFTWARE"), "C:\\offline-build\\SOFTWARE", view=64)
        for sid in (s.CURRENT_USER, s.EXTRA_USER):
            save.save(reglib.user(sid, "Software\\Classes"), "C:\\offline-build\\%s.classes" % sid, view=64)
            save.save(USERS + "\\" + sid, "C:\\offline-build\\%s.full" % sid, view=64)
        reglib.run_plan(p, save)
        # NTUSER.DAT without the classes, which live in UsrClass.dat.
        for sid in (s.CURRENT_USER, s.EXTRA_USER):
            reglib.run_plan(p, reglib.Plan().load("DrevanixBuild", "C:\\offline-build\\%s.full" % sid)
                            .delete_tree(USERS + "\\DrevanixBuild\\Software\\Classes", view=64)
                            .save(USERS + "\\DrevanixBuild", "C:\\offline-build\\%s.user" % sid, view=64)
                            .unload("DrevanixBuild"))
        cls.hive_files = {"SOFTWARE": os.path.join(cls.disk, "Windows", "System32", "config", "SOFTWARE")}
        for sid, profile in ((s.CURRENT_USER, offline[0]), (s.EXTRA_USER, offline[1])):
            cls.hive_files[sid] = os.path.join(profile.unix, "NTUSER.DAT")
            cls.hive_files[sid + "_Classes"] = os.path.join(profile.unix, "AppData", "Local", "Microsoft", "Windows",
                                                            "UsrClass.dat")
            os.makedirs(os.path.dirname(cls.hive_files[sid + "_Classes"]), exist_ok=True)
            shutil.copyfile(os.path.join(build, sid + ".user"), cls.hive_files[sid])
            shutil.copyfile(os.path.join(build, sid + ".classes"), cls.hive_files[sid + "_Classes"])
        with open(os.path.join(build, "SOFTWARE"), encoding="utf-8") as f:
            software = f.read()
        cls.set_guid(software, DISK_GUID)
        shutil.rmtree(build)
        os.symlink(cls.disk, os.path.join(p.path, "dosdevices", "d:"))
        cls.offline_profiles = offline
        cls.original_hives = cls.hive_snapshots()
        cls.original_disk = tree(cls.disk)

    @classmethod
    def tearDownClass(cls):
        cls.prefix.close()
        if not os.environ.get("DREVANIX_KEEP_PREFIX"):
            shutil.rmtree(cls.disk, ignore_errors=True)

    # -- the offline installation's hive files ------------------------------
    @classmethod
    def set_guid(cls, software_text, guid):
        """Writes the SOFTWARE hive file with MachineGuid set to `guid`
        (Wine's hive files are text)."""
        lines = software_text.split("\n")
        for i, line in enumerate(lines):
            if line.startswith('"MachineGuid"='):
                lines[i] = '"MachineGuid"="%s"' % guid
        with open(os.path.join(cls.disk, "Windows", "System32", "config", "SOFTWARE"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines))

    @classmethod
    def hive_snapshots(cls, files=None):
        """{hive: {root: snapshot}} of hive files (the installation's own unless
        given), each mounted for the moment at a scratch name."""
        files = files or cls.hive_files
        plan, unplan, roots = reglib.Plan(), reglib.Plan(), []
        for name, path in files.items():
            mount = "DrevanixCheck." + name
            plan.load(mount, reglib._windows_path(path))
            unplan.unload(mount)
            for root in (HIVE_ROOTS if name == "SOFTWARE" else CLASS_ROOTS if name.endswith("_Classes")
                         else USER_ROOTS):
                roots.append((name, root, (USERS + "\\" + mount + ("\\" + root if root else ""), 64)))
        reglib.run_plan(cls.prefix, plan)
        try:
            snaps = reglib.snapshots(cls.prefix, [r for _, _, r in roots])
        finally:
            reglib.run_plan(cls.prefix, unplan)
        out = {}
        for (name, root, _), snap in zip(roots, snaps):
            out.setdefault(name, {})[root] = without_wine(snap)
        return out

    def put_saved_hives_in_place(self, saved):
        """The copies the run saved before unloading replace the hive files."""
        for name, path in self.hive_files.items():
            copy = os.path.join(saved, name + ".hive")
            self.assertTrue(os.path.exists(copy), copy)
            shutil.copyfile(copy, path)

    def hive_changes(self, before, after):
        changes = {}
        for name in before:
            for root in before[name]:
                for line in reglib.diff(before[name][root], after[name][root], ignore_security=True):
                    changes.setdefault(name, []).append(root + ": " + line)
        return changes

    # -- the live machine ------------------------------------------------------
    LIVE_ROOTS = [(path, view) for _, path, view in s.SNAPSHOT_ROOTS] + [
        (reglib.machine(STARTUP_RECORDS), 64), (reglib.machine(STARTUP_RECORDS), 32),
        (reglib.user(s.CURRENT_USER, "Software\\Classes"), 32),
        (reglib.machine("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList"), 64),
        (reglib.machine("SOFTWARE\\Microsoft\\Cryptography"), 64),
    ]

    def live_state(self):
        snaps = [without_wine(x) for x in reglib.snapshots(self.prefix, self.LIVE_ROOTS)]
        # The mounted hives, below \Registry\User and \Registry\Machine.
        hives = sorted(reglib.subkey_names(self.prefix, USERS)) + sorted(reglib.subkey_names(self.prefix,
                                                                                              reglib.MACHINE))
        files = {d: tree(self.prefix.drive_c(d)) for d in ("users", os.path.join("windows", "pss"))}
        return snaps, hives, files

    def assert_live_unchanged(self, before):
        snaps, hives, files = self.live_state()
        self.assertEqual([reglib.diff(a, b) for a, b in zip(before[0], snaps)], [[]] * len(snaps))
        self.assertEqual(hives, before[1])
        for name in files:
            self.assertEqual(sorted(files[name]), sorted(before[2][name]), name)
            self.assertEqual(files[name], before[2][name], name)

    def run_offline(self, args, saved=None):
        """Runs the program on the offline installation; the live machine must
        come out of it as it went in."""
        before = self.live_state()
        env = {"DREVANIX_SEAM_SAVE_MOUNTS": reglib._windows_path(saved)} if saved else None
        result = self.prefix.run_program(args, program=winelib.SEAMS_PROGRAM if saved else None, env=env)
        self.assert_live_unchanged(before)
        return result

    def saved_folder(self):
        saved = tempfile.mkdtemp(prefix="drevanix-saved-")
        self.addCleanup(shutil.rmtree, saved, ignore_errors=True)
        return saved

    # -- the tests ----------------------------------------------------------------
    def test_a_folder_without_an_installation_is_refused(self):
        os.makedirs(os.path.join(self.disk, "NotWindows", "System32"), exist_ok=True)
        self.addCleanup(shutil.rmtree, os.path.join(self.disk, "NotWindows"), ignore_errors=True)
        disk = tree(self.disk)
        for args in (["/o", "D:\\NotWindows", "/s"], ["/o", "D:\\NotWindows", "/r"], ["/o", "D:\\missing", "/r"]):
            with self.subTest(args=args):
                result = self.run_offline(args)
                self.assertEqual(result.code, 10, result.output)
                self.assertIn("No Windows installation that can be cleaned in " + args[1], result.output)
                errors = [b for b in bodies(result) if b.startswith("ERROR: ")]
                self.assertEqual(len(errors), 1, errors)
                self.assertTrue(errors[0].startswith("ERROR: No Windows installation in " + args[1]), errors)
                self.assertFalse([f for f in os.listdir(result.cwd) if f.endswith(".undo")])
                self.assertEqual(tree(self.disk), disk)

    # -- what /o refuses ------------------------------------------------------
    def refused(self, args, reason):
        """One run that must refuse the folder, scanning and changing nothing."""
        result = self.run_offline(args)
        self.assertEqual(result.code, 10, result.output)
        errors = [b for b in bodies(result) if b.startswith("ERROR: ")]
        self.assertEqual(len([e for e in errors if reason in e]), 1, errors)
        self.assertIn(reason, reportlib.report_of(result).get("refusal", ""))
        self.assertFalse([b for b in bodies(result) if b.startswith("INFO: Processing")])
        self.assertFalse([f for f in os.listdir(result.cwd) if f.endswith(".undo")])
        return result

    def test_the_running_windows_is_refused_under_any_name(self):
        # The running Windows folder made to hold an installation's hive, and
        # reached as well through a second drive letter for its drive.
        config = self.prefix.drive_c("windows", "system32", "config")
        self.assertFalse(os.path.exists(os.path.join(config, "SOFTWARE")))
        if not os.path.isdir(config):
            os.makedirs(config)
            self.addCleanup(os.rmdir, config)
        shutil.copyfile(self.hive_files["SOFTWARE"], os.path.join(config, "SOFTWARE"))
        self.addCleanup(os.remove, os.path.join(config, "SOFTWARE"))
        second = os.path.join(self.prefix.path, "dosdevices", "k:")
        os.symlink("../drive_c", second)
        self.addCleanup(os.remove, second)
        disk = tree(self.disk)
        for folder in ("C:\\windows", "c:\\WINDOWS\\", "C:\\windows\\.", "K:\\Windows",
                       "C:\\windows\\system32\\..", "C:\\users\\..\\windows"):
            for switch in ("/s", "/r"):
                with self.subTest(folder=folder, switch=switch):
                    self.refused(["/o", folder, switch], "is the Windows folder of the running system")
        self.assertEqual(tree(self.disk), disk)

    def test_a_hive_with_nothing_in_it_is_refused(self):
        software = self.hive_files["SOFTWARE"]
        with open(software, encoding="utf-8") as f:
            whole = f.read()
        self.addCleanup(self.restore_file, software, whole)
        header = "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=win64\n"
        for name, text in (("header only", header), ("cut in half", whole[:len(whole) // 2])):
            with open(software, "w", encoding="utf-8") as f:
                f.write(text)
            for switch in ("/s", "/r"):
                with self.subTest(hive=name, switch=switch):
                    result = self.run_offline(["/o", "D:\\Windows", switch])
                    self.assertEqual(result.code, 10, result.output)
                    errors = [b for b in bodies(result) if b.startswith("ERROR: ")]
                    self.assertTrue([e for e in errors if "holds no Windows installation, or a damaged one" in e
                                     or e.startswith("ERROR: Could not load the hive ")], errors)
                    self.assertNotIn("Unknown OS version", result.output)
                    self.assertFalse([b for b in bodies(result) if b.startswith("INFO: Processing")])

    def test_profile_folders_outside_the_installation_are_not_read(self):
        # The installation's profile list names the second profile on another
        # drive (this machine's C: under a second letter), then reaches it
        # through a link out of the installation: neither is read, both are
        # places not read, and this machine is untouched (run_offline).
        software = self.hive_files["SOFTWARE"]
        with open(software, encoding="utf-8") as f:
            whole = f.read()
        self.addCleanup(self.restore_file, software, whole)
        second = os.path.join(self.prefix.path, "dosdevices", "k:")
        os.symlink("../drive_c", second)
        self.addCleanup(os.remove, second)
        extra = self.offline_profiles[1].unix
        disk = tree(self.disk)
        for name, path in (("another drive", "K:\\users\\extra"), ("long form", "\\\\?\\K:\\users\\extra"),
                           ("link", s.EXTRA_PROFILE)):
            with self.subTest(case=name):
                self.write_profile_path(whole, s.EXTRA_USER, path)
                if name == "link":
                    os.rename(extra, extra + ".aside")
                    os.symlink(self.prefix.drive_c("users", "extra"), extra)
                try:
                    result = self.run_offline(["/o", "D:\\Windows", "/s"])
                finally:
                    if name == "link":
                        os.remove(extra)
                        os.rename(extra + ".aside", extra)
                self.assertEqual(result.code, 10, result.output)
                shown = "ERROR: Profile %s [%s]: not read: " % (s.EXTRA_USER, path)
                self.assertEqual(len([b for b in bodies(result) if b.startswith(shown)]), 1, bodies(result))
                places = reportlib.report_of(result)["places_not_read"]
                self.assertTrue([p for p in places if p["kind"] == "user_hive" and p["sid"] == s.EXTRA_USER], places)
        # Nothing of the installation changed either, but the profile path
        # the test itself wrote.
        software = os.path.relpath(self.hive_files["SOFTWARE"], self.disk)
        self.assertEqual({k: v for k, v in tree(self.disk).items() if k != software},
                         {k: v for k, v in disk.items() if k != software})

    def write_profile_path(self, software_text, sid, path):
        """The SOFTWARE hive file with the profile's ProfileImagePath set to
        `path` (Wine's hive files are text, strings escaped)."""
        lines = software_text.split("\n")
        section = "[Microsoft\\\\Windows NT\\\\CurrentVersion\\\\ProfileList\\\\%s]" % sid
        inside = False
        for i, line in enumerate(lines):
            if line.startswith("["):
                inside = line.startswith(section)
            elif inside and line.startswith('"ProfileImagePath"='):
                lines[i] = '"ProfileImagePath"="%s"' % path.replace("\\", "\\\\")
        with open(self.hive_files["SOFTWARE"], "w", encoding="utf-8") as f:
            f.write("\n".join(lines))

    @staticmethod
    def restore_file(path, text):
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def test_a_mount_left_by_a_stopped_run_is_unloaded_by_the_next(self):
        stopped = self.prefix.run_program(["/o", "D:\\Windows", "/s"], program=winelib.SEAMS_PROGRAM,
                                          env={"DREVANIX_SEAM_EXIT_AFTER_OFFLINE_MOUNT": "1"})
        self.assertEqual(stopped.code, 3, stopped.output)
        pid = int(stopped.log_files()[-1].rsplit(".", 2)[-2])
        mount = "DrevanixCleaner.Offline.%d" % pid
        self.assertIn(mount, reglib.subkey_names(self.prefix, reglib.MACHINE))
        # The one change to this machine: the stopped run's mount goes.
        result = self.prefix.run_program(["/o", "D:\\Windows", "/s"])
        self.assertEqual(result.code, 10, result.output)
        self.assertIn("INFO: Unloaded hive [%s\\%s] left mounted by an interrupted run" % (reglib.MACHINE, mount),
                      bodies(result))
        self.assertFalse([n for n in reglib.subkey_names(self.prefix, reglib.MACHINE)
                          if n.startswith("DrevanixCleaner.")])
        self.assertEqual(tree(self.disk), self.original_disk)

    def test_detection_cleaning_and_undo_of_the_offline_installation(self):
        # ---- detection: every piece found, nothing changed ----------------
        detection = self.run_offline(["/o", "D:\\Windows", "/s"])
        self.assertEqual(detection.code, 10, detection.output)
        records = bodies(detection)
        mount = "\\Registry\\Machine\\DrevanixCleaner.Offline."
        self.assertTrue([b for b in records if b.startswith("INFO: Cleaning the Windows installation in D:\\Windows, "
                                                            "which is not running") and DISK_GUID in b], records)
        for record in [
            "WARNING: Found infected value [Updater] = '%s'" % s.RUNDLL_USER,
            "WARNING: Found infected value [Refresh] = '%s'" % s.MSHTA_INLINE,
            "WARNING: Found infected value [Sync] = '%s'" % s.POWERSHELL_DOWNLOAD,
            "WARNING: Found infected value [Helper] = '%s'" % s.XSW_STARTER,
            "WARNING: Found infected value [Svc] = '%s'" % s.POLICY_MACHINE,
            "WARNING: Found infected value [Pol] = '%s'" % s.POLICY_USER,
            "WARNING: Found associated extension [.xyz]",
            "WARNING: Found infected key [rec2]",
        ]:
            self.assertIn(record, records)
        self.assertTrue([b for b in records if b.startswith("WARNING: Found") and mount in b], records)
        # Only the installation's own profiles, mounted from D:, named as it
        # names them.
        for sid, directory in ((s.CURRENT_USER, "C:\\users\\" + self.user), (s.EXTRA_USER, s.EXTRA_PROFILE)):
            loaded = [b for b in records if b.startswith("INFO: Profile %s [%s]: loaded D:" % (sid, directory))]
            self.assertEqual(len(loaded), 1, records)
        self.assertFalse([b for b in records if "already loaded" in b], records)
        self.assertFalse([b for b in records if b.startswith("ERROR: ")], records)
        self.assertIn("Offline Windows: D:\\Windows (6.1.7601, 64-bit, machine guid %s)" % DISK_GUID, detection.output)
        self.assertEqual(tree(self.disk), self.original_disk)
        report = reportlib.report_of(detection)
        target = report["run"]["target"]
        self.assertEqual((target["kind"], target["windows_folder"], target["machine_guid"], target["wow64"]),
                         ("offline", "D:\\Windows", DISK_GUID, True))
        self.assertTrue(target["version"])
        reportlib.check_against_log(self, detection, report)

        # ---- cleaning with /r: everything goes, no restart, exit 0 ---------
        saved = self.saved_folder()
        cleaning = self.run_offline(["/o", "D:\\Windows", "/r"], saved=saved)
        self.assertEqual(cleaning.code, 0, cleaning.output)
        records = bodies(cleaning)
        self.assertFalse([b for b in records if b.startswith("ERROR: ")], records)
        self.assertNotIn("Restart the PC", cleaning.output)
        report = reportlib.report_of(cleaning)
        self.assertFalse(report["restart_needed"])
        self.assertEqual(report["result"], "removed")
        self.assertEqual(report["processes_stopped"], [])
        self.put_saved_hives_in_place(saved)
        after = self.hive_snapshots()
        changes = self.hive_changes(self.original_hives, after)
        run, runonce = "Microsoft\\Windows\\CurrentVersion\\Run", "Microsoft\\Windows\\CurrentVersion\\RunOnce"
        software = changes["SOFTWARE"]
        for line in [
            "Wow6432Node\\%s: value removed: <root> [%r]" % (run, "Sync"),
            "%s: value removed: <root> [%r]" % (run, "Helper"),
            "%s: value changed: <root> [%r] type 7 -> 7, " % (runonce, "Multi"),
            "Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer: value removed: Run [%r]" % "Svc",
            "abcxswdef: key removed: <root>",
            "Classes\\CLSID\\%s: key removed: LocalServer32" % s.REGISTERED,
            "Classes\\Wow6432Node\\CLSID\\%s: key removed: localserver32" % s.REGISTERED,
            "Classes\\CLSID\\%s: value changed: LocalServer32 [''] type 1 -> 1, " % s.HIJACKED,
            "Microsoft\\Shared Tools\\MSConfig\\startupfolder: key removed: rec1",
            "Wow6432Node\\Microsoft\\Shared Tools\\MSConfig\\startupfolder: key removed: rec2",
        ]:
            self.assertTrue([c for c in software if c.startswith(line)], (line, software))
        # The repaired command is the one of the installation's release.
        self.assertTrue([c for c in software if "LocalServer32 ['']" in c and c.endswith(reglib.sz(s.WMI_HOST_NT6).hex() + ")")], software)
        # Nothing outside the pieces changed.
        self.assertFalse([c for c in software if c.startswith(("XSWTools", "Microsoft\\Cryptography",
                                                               "Microsoft\\Windows NT"))], software)
        user, extra = changes[s.CURRENT_USER], changes[s.EXTRA_USER]
        self.assertIn("Software: value removed: Microsoft\\Windows\\CurrentVersion\\Run [%r]" % "Updater", user)
        self.assertTrue([c for c in user if c.startswith("Software: key removed: " + s.XSW_KEY)], user)
        self.assertIn("Software: value removed: Microsoft\\Windows\\CurrentVersion\\RunOnce [%r]" % "Refresh", extra)
        self.assertIn("Software: value removed: Microsoft\\Windows\\CurrentVersion\\Run [%r]" % s.NUL_NAME, extra)
        self.assertIn("Software: key removed: zxswq", extra)
        for sid in (s.CURRENT_USER, s.EXTRA_USER):
            classes = changes[sid + "_Classes"]
            self.assertIn(": key removed: .xyz", classes)
            self.assertIn(": key removed: xfile\\shell\\open\\command", classes)
            self.assertNotIn(": key removed: txtfile2", classes)
        self.assertTrue([c for c in changes[s.CURRENT_USER + "_Classes"]
                         if c.startswith(": key removed: CLSID\\" + s.HIJACKED.lower())])
        self.assertTrue([c for c in changes[s.EXTRA_USER + "_Classes"]
                         if c.startswith(": key removed: CLSID\\" + s.REGISTERED.upper())])
        # The payload files went from D:, the rest stayed.
        for profile in self.offline_profiles:
            for path in Offline.infected(profile):
                self.assertFalse(profile.exists(path), path)
            for path in Offline.kept(profile):
                self.assertTrue(profile.exists(path), path)
        self.assertFalse(os.path.exists(os.path.join(self.disk, "Windows", "pss", "w.lnk.Startup")))
        journals = [f for f in os.listdir(cleaning.cwd) if f.endswith(".undo")]
        self.assertEqual(len(journals), 1, os.listdir(cleaning.cwd))
        journal = os.path.join(cleaning.cwd, journals[0])
        cleaned_disk = tree(self.disk)

        # ---- detection again: clean -----------------------------------------
        again = self.run_offline(["/o", "D:\\Windows", "/s"])
        self.assertEqual(again.code, 2, again.output)

        # ---- refusals: exit 10, nothing changed ---------------------------
        journal_w = reglib._windows_path(journal)
        with open(self.hive_files["SOFTWARE"], encoding="utf-8") as f:
            software_text = f.read()
        refusals = [
            (["/u", journal_w, "/s"], "was made by the cleaning of the Windows installation in D:\\Windows"),
            (["/u", journal_w, "/o", "D:\\NotThere"], "ERROR: No Windows installation in D:\\NotThere"),
        ]
        for args, text in refusals:
            with self.subTest(args=args):
                refused = self.run_offline(args)
                self.assertEqual(refused.code, 10, refused.output)
                self.assertTrue([b for b in bodies(refused) if text in b], bodies(refused))
                self.assertEqual(tree(self.disk), cleaned_disk)
        # Another installation: its machine GUID differs.
        self.set_guid(software_text, OTHER_GUID)
        other_disk = tree(self.disk)
        refused = self.run_offline(["/u", journal_w, "/o", "D:\\Windows"])
        self.assertEqual(refused.code, 10, refused.output)
        self.assertTrue([b for b in bodies(refused) if "was made for another Windows installation" in b])
        self.assertEqual(tree(self.disk), other_disk)
        self.set_guid(software_text, DISK_GUID)

        # ---- undo into the installation: everything back ------------------
        saved = self.saved_folder()
        undo = self.run_offline(["/u", journal_w, "/o", "D:\\Windows"], saved=saved)
        self.assertEqual(undo.code, 0, undo.output)
        self.put_saved_hives_in_place(saved)
        restored = self.hive_snapshots()
        for name in self.original_hives:
            for root in self.original_hives[name]:
                self.assertEqual(reglib.diff(self.original_hives[name][root], restored[name][root]), [],
                                 (name, root))
        restored_disk = tree(self.disk)
        self.assertEqual(sorted(restored_disk), sorted(self.original_disk))
        hive_names = set(os.path.relpath(p, self.disk) for p in self.hive_files.values())
        for rel, entry in self.original_disk.items():
            if rel not in hive_names:
                self.assertEqual(restored_disk[rel], entry, rel)

        # ---- a live machine's journal is not put into the installation -----
        live = self.prefix.run_program(["/n", "/s"])  # the live prefix still holds its infection
        self.assertEqual(live.code, 10, live.output)
        live_clean = self.prefix.run_program(["/r"])
        self.assertEqual(live_clean.code, 3010 & 0xFF, live_clean.output)  # a Linux shell sees the low 8 bits
        live_journals = [f for f in os.listdir(live_clean.cwd) if f.endswith(".undo")]
        self.assertEqual(len(live_journals), 1)
        before = tree(self.disk)
        refused = self.prefix.run_program(["/u", reglib._windows_path(os.path.join(live_clean.cwd,
                                                                                      live_journals[0])),
                                           "/o", "D:\\Windows"])
        self.assertEqual(refused.code, 10, refused.output)
        self.assertTrue([b for b in bodies(refused) if "was made on a running machine" in b], bodies(refused))
        self.assertEqual(tree(self.disk), before)

    @staticmethod
    def infected(p):
        return [p.roaming + "\\q\\w.xyz", p.roaming + "\\q\\readme.txt", p.startup + "\\reader.lnk"]

    @staticmethod
    def kept(p):
        return [p.roaming + "\\r\\only.txt", p.roaming + "\\top.xyz", p.startup + "\\clean.lnk",
                p.startup + "\\x.Lnk"]


if __name__ == "__main__":
    unittest.main(verbosity=2)
