"""Registry and file structures planted to turn the cleaner against the
machine. Every removal meets a symbolic link that points at a decoy key (or
at an ancestor); the threat binds an extension Windows defines; a script
names a short key beside vendor keys whose names contain it and reads a
value deep in a vendor's key; a payload file sits in an application's
folder; startup records name a user's document, a system file, and paths
that climb out of the startup folder or pass through a directory link.
Cleaning removes the threat's pieces and nothing else: the decoys and the
vendors' keys and files stay byte for byte, and a second detection finds
nothing."""
import ntpath
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import reglib  # noqa: E402
import scanslib as s  # noqa: E402
import winelib  # noqa: E402

REG_SZ, REG_DWORD, REG_BINARY = reglib.REG_SZ, reglib.REG_DWORD, reglib.REG_BINARY
SID = reglib.DEFAULT_USER_SID
CLASSES = "Software\\Classes"
STARTUP_RECORDS = "SOFTWARE\\Microsoft\\Shared Tools\\MSConfig\\startupfolder"


def user(sub):
    return reglib.user(SID, sub)


def native_user(sub):
    return "\\Registry\\User\\%s\\%s" % (SID, sub)


def machine(sub):
    return reglib.machine(sub)


def reader(*paths):
    """An mshta class command that reads the given HKCU\\software paths."""
    reads = "".join('v=a.RegRead("HKCU\\\\software\\\\%s");' % p.replace("\\", "\\\\") for p in paths)
    return 'mshta javascript:a=new ActiveXObject("WScript.Shell");%seval(v);close();' % reads


def bodies(result):
    return [b for _, b in winelib.log_records(result.log_text())]


def cleaning_part(records):
    return records[records.index("INFO: Win32/Drevanix Win32/Ombrek found") + 1:]


def profile_dir(prefix):
    users = [u for u in os.listdir(prefix.drive_c("users")) if u != "Public"]
    return "C:\\users\\" + users[0], prefix.drive_c("users", users[0])


class Hostile(unittest.TestCase):
    """Shared frame: one prefix per class, a plan, snapshots of roots."""

    prefix_name = None

    @classmethod
    def setUpClass(cls):
        cls.prefix = winelib.Prefix.clone(cls.prefix_name)

    @classmethod
    def tearDownClass(cls):
        cls.prefix.close()

    def snap(self, roots):
        return reglib.snapshots(self.prefix, [(root, 64) for root in roots])

    def run_cycle(self):
        """Detection, cleaning, detection again; returns the three results."""
        detection = self.prefix.run_program(["/s"])
        self.assertEqual(detection.code, 10, detection.output)
        cleaning = self.prefix.run_program([])
        self.assertEqual(cleaning.code, 5, cleaning.output)
        again = self.prefix.run_program(["/s"])
        self.assertEqual(again.code, 2, again.output)
        return detection, cleaning, again


class LinksInsideRemovedKeys(Hostile):
    prefix_name = "hostile-links"

    # Each removal path: the key it removes and the link planted in it.
    REMOVED = {
        "xsw": machine("SOFTWARE\\hostilexsw"),
        "clsid": user(CLASSES + "\\CLSID\\" + s.HIJACKED),
        "class": user(CLASSES + "\\hfile"),
        "extension": user(CLASSES + "\\.hzq"),
        "read": user("Software\\hread"),
        "localserver": machine(s.LOCAL_SERVER + "\\bad\tname"),
        "record": machine(STARTUP_RECORDS + "\\hrec"),
    }

    DECOYS = list(REMOVED) + ["self", "loop"]

    def decoy(self, name):
        # Named by number: a decoy's own name must not look like the threat's.
        return machine("SOFTWARE\\HostileDecoy%d" % self.DECOYS.index(name))

    def test_every_removal_deletes_the_link_and_never_its_target(self):
        plan = reglib.Plan()
        decoys = self.DECOYS
        for name in decoys:
            plan.value(self.decoy(name), "a", REG_SZ, "keep " + name, view=64)
            plan.value(self.decoy(name), "b", REG_DWORD, reglib.dword(7), view=64)
            plan.value(self.decoy(name) + "\\sub", "c", REG_BINARY, b"\x01\x02", view=64)

        r = self.REMOVED
        plan.value(r["xsw"], "binaryImage32", REG_BINARY, s.BINARY_IMAGE, view=64)
        plan.value(r["clsid"], "", REG_SZ, "hijacked", view=64)
        plan.value(r["class"] + "\\shell\\open\\command", "", REG_SZ, reader("hread\\x"), view=64)
        plan.value(r["extension"], "", REG_SZ, "hfile", view=64)
        plan.value(r["read"], "x", REG_SZ, "payload", view=64)
        plan.value(r["localserver"], "v", REG_SZ, "odd subkey", view=64)
        plan.value(r["record"], "command", REG_SZ, "mshta javascript:alert(2)", view=64)
        for name, key in r.items():
            plan.link(key + "\\lnk", self.decoy(name), view=64)
        # A key of the variant that is itself a link, and one whose link
        # points back at SOFTWARE (an ancestor: followed, it would loop and
        # take SOFTWARE with it).
        plan.link(machine("SOFTWARE\\linkedxsw"), self.decoy("self"), view=64)
        plan.value(machine("SOFTWARE\\loopxsw"), "binaryImage32", REG_BINARY, s.BINARY_IMAGE, view=64)
        plan.link(machine("SOFTWARE\\loopxsw\\up"), "\\Registry\\Machine\\SOFTWARE", view=64)
        plan.link(machine("SOFTWARE\\loopxsw\\me"), "\\Registry\\Machine\\SOFTWARE\\loopxsw", view=64)
        reglib.plant(self.prefix, plan)

        decoy_roots = [self.decoy(name) for name in decoys]
        removed_roots = list(r.values()) + [machine("SOFTWARE\\linkedxsw"), machine("SOFTWARE\\loopxsw")]
        before = self.snap(decoy_roots)
        self.assertTrue(all(before), "decoys planted")
        self.assertTrue(all(self.snap(removed_roots)), "threat keys planted")

        detection, cleaning, _ = self.run_cycle()
        records = cleaning_part(bodies(cleaning))
        self.assertEqual([b for b in records if b.startswith("ERROR: ")], [])

        after = self.snap(decoy_roots)
        for name, a, b in zip(decoys, before, after):
            self.assertEqual(reglib.diff(a, b), [], "decoy of " + name)
        for root, gone in zip(removed_roots, self.snap(removed_roots)):
            self.assertEqual(gone, {}, root)
        # SOFTWARE itself is still there with its keys.
        self.assertTrue(self.snap([machine("SOFTWARE\\Microsoft\\Windows\\CurrentVersion")])[0])


class LookAlikes(Hostile):
    prefix_name = "hostile-lookalikes"

    def test_only_the_threat_goes(self):
        p = self.prefix
        home, home_unix = profile_dir(p)
        roaming = home + "\\AppData\\Roaming"

        def write(windows_path, data):
            path = os.path.join(home_unix, *windows_path[len(home) + 1:].split("\\"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            return path

        plan = reglib.Plan()
        # The machine's own .txt (Wine may leave it out of its classes).
        plan.value(machine("SOFTWARE\\Classes\\.txt"), "Content Type", REG_SZ, "text/plain", view=64)
        # The threat binds .txt (the machine's own extension) and .qqz (its own).
        plan.value(user(CLASSES + "\\tfile\\shell\\open\\command"), "", REG_SZ,
                   reader("tread\\x", "Contoso\\App\\x", "qdeep\\a\\b\\v"), view=64)
        plan.value(user(CLASSES + "\\.txt"), "", REG_SZ, "tfile", view=64)
        plan.value(user(CLASSES + "\\.qqz"), "", REG_SZ, "tfile", view=64)
        # Its own storage keys: one value, and one value at the end of a chain.
        plan.value(user("Software\\tread"), "x", REG_SZ, "payload", view=64)
        plan.value(user("Software\\qdeep\\a\\b"), "v", REG_SZ, "payload", view=64)
        # A vendor's key the script also reads from.
        plan.value(user("Software\\Contoso"), "Installed", REG_DWORD, reglib.dword(1), view=64)
        plan.value(user("Software\\Contoso\\App"), "x", REG_SZ, "read by the script", view=64)
        plan.value(user("Software\\Contoso\\App"), "y", REG_SZ, "the vendor's", view=64)
        plan.value(user("Software\\Contoso\\Other"), "z", REG_SZ, "the vendor's", view=64)
        # An autorun script naming the short key "ab": only that key is the
        # variant's, never the vendors' keys whose names contain it.
        plan.value(user(s.RUN), "Updater", REG_SZ, s.XSW_STARTER.replace(s.XSW_KEY, "ab"), view=64)
        plan.value(machine("SOFTWARE\\ab"), "cfg", REG_SZ, "eval(1)", view=64)
        plan.value(user("Software\\AB"), "cfg", REG_SZ, "eval(2)", view=64)
        for key in (machine("SOFTWARE\\Fabrikam"), user("Software\\Labtech Tools")):
            plan.value(key, "Path", REG_SZ, "C:\\Program Files\\Vendor", view=64)
            plan.value(key + "\\Settings", "Level", REG_DWORD, reglib.dword(3), view=64)
        # A startup record that names a user's text file.
        plan.value(machine(STARTUP_RECORDS + "\\trec"), "command", REG_SZ, roaming + "\\notes\\todo.txt", view=64)
        plan.value(machine(STARTUP_RECORDS + "\\trec"), "path", REG_SZ, roaming + "\\notes\\todo.txt", view=64)
        reglib.plant(p, plan)

        kept_files = [write(roaming + "\\notes\\todo.txt", b"buy milk"),
                      write(roaming + "\\notes\\settings.ini", b"[a]"),
                      write(roaming + "\\Mozilla\\prefs.ini", b"[prefs]"),
                      write(roaming + "\\Mozilla\\Profiles\\x.default\\prefs.js", b"user_pref();"),
                      write(roaming + "\\Mozilla\\Profiles\\x.default\\cache.qqz", b"in a subfolder: not looked at")]
        gone_files = [write(roaming + "\\Mozilla\\evil.qqz", b"payload"),
                      write(roaming + "\\pay\\w.qqz", b"payload"),
                      write(roaming + "\\pay\\readme.txt", b"companion")]

        kept_roots = [machine("SOFTWARE\\Fabrikam"), user("Software\\Labtech Tools"), user("Software\\Contoso"),
                      machine("SOFTWARE\\Classes\\.txt"), machine(STARTUP_RECORDS + "\\trec")]
        gone_roots = [user(CLASSES + "\\tfile"), user(CLASSES + "\\.txt"), user(CLASSES + "\\.qqz"),
                      user("Software\\tread"), user("Software\\qdeep"), machine("SOFTWARE\\ab"), user("Software\\AB")]
        before = self.snap(kept_roots)
        self.assertTrue(all(before[:4]), "kept keys planted; the machine defines .txt")

        detection, cleaning, _ = self.run_cycle()
        records = cleaning_part(bodies(cleaning))
        self.assertEqual([b for b in records if b.startswith("ERROR: ")], [])

        after = self.snap(kept_roots)
        contoso = reglib.diff(before[2], after[2])
        self.assertEqual(contoso, ["value removed: App ['x']"])
        for root, a, b in zip(kept_roots, before, after):
            if root != user("Software\\Contoso"):
                self.assertEqual(reglib.diff(a, b), [], root)
        for root, snap in zip(gone_roots, self.snap(gone_roots)):
            self.assertEqual(snap, {}, root)
        for path in kept_files:
            self.assertTrue(os.path.exists(path), path)
        for path in gone_files:
            self.assertFalse(os.path.exists(path), path)
        self.assertFalse(os.path.exists(os.path.dirname(gone_files[1])), "the flat payload folder goes")

        for record in [
            "INFO: Extension [.txt] is defined by the system: only its binding is removed; files, folders and "
            "startup records with it are left alone",
            "INFO: Deleted associated extension [.qqz]",
            "INFO: Deleted infected value [%s]" % native_user("SOFTWARE\\Contoso\\App\\x"),
            "INFO: Keeping key [%s]: it holds other values or subkeys" % native_user("SOFTWARE\\Contoso\\App"),
            "INFO: Deleted infected key [%s]" % native_user("SOFTWARE\\tread"),
            "INFO: Deleted infected key [%s]" % native_user("SOFTWARE\\qdeep\\a\\b"),
            "INFO: Deleted empty key [%s]" % native_user("SOFTWARE\\qdeep\\a"),
            "INFO: Deleted empty key [%s]" % native_user("SOFTWARE\\qdeep"),
            "INFO: (XSW) Deleting XSW subkey (1): ab",
            "INFO: (XSW) Deleting XSW subkey (1): AB",
            "INFO: Keeping folder %s\\Mozilla: it holds subfolders, so only the files with the threat's "
            "extensions are deleted" % roaming,
            "INFO: Deleted file %s\\Mozilla\\evil.qqz" % roaming,
            "INFO: Deleted infected directory %s\\pay" % roaming,
        ]:
            self.assertIn(record, records)
        self.assertFalse([b for b in records if "Deleted infected directory" in b and "Mozilla" in b], records)
        self.assertFalse([b for b in records if "Fabrikam" in b or "Labtech" in b], records)


class RecordFiles(Hostile):
    """Startup records whose command is the threat's name files by their
    "path" and "backup" values: only regular files inside a profile's
    startup folder or %windir%\\pss go; every other file stays byte for byte
    with an INFO record, and every record key goes."""

    prefix_name = "hostile-record-files"

    def test_only_files_inside_the_startup_folders_go(self):
        p = self.prefix
        home, home_unix = profile_dir(p)
        startup = home + "\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"
        documents = home + "\\Documents"
        up = "\\.." * 7  # from the startup folder back to the profile

        def unix(windows_path):
            return p.drive_c(*ntpath.normpath(windows_path)[3:].split("\\"))

        # Wine links a profile's Documents to the host's home folder: this
        # prefix gets a folder of its own, so that nothing planted leaves it.
        docs_unix = unix(documents)
        if os.path.islink(docs_unix):
            os.unlink(docs_unix)
        os.makedirs(docs_unix, exist_ok=True)
        # The prefix's files are hard links shared with other prefixes: the
        # hosts file is replaced by a copy of this prefix's own.
        hosts = "C:\\windows\\system32\\drivers\\etc\\hosts"
        os.remove(unix(hosts))
        # A directory link inside the startup folder that leads to Documents.
        os.makedirs(unix(startup), exist_ok=True)
        os.symlink(os.path.relpath(docs_unix, unix(startup)), unix(startup + "\\docs-link"))

        # record, value, the path it names, what is there, what becomes of it
        cases = [
            ("docs", "path", documents + "\\thesis.docx", "file", "kept"),
            ("docs", "backup", hosts, "file", "kept"),
            ("inside", "path", startup + "\\w.lnk", "file", "deleted"),
            ("inside", "backup", "C:\\windows\\pss\\w.lnk.Startup", "file", "deleted"),
            ("escape", "path", startup + up + "\\Documents\\x.docx", "file", "kept"),
            ("pssup", "backup", "C:\\windows\\pss\\..\\drevanix-probe.ini", "file", "kept"),
            ("sibling", "path", startup + "2\\w.lnk", "file", "kept"),
            ("linked", "path", startup + "\\docs-link\\linked.docx", "file", "kept"),
            ("folder", "path", startup + "\\payload", "directory", "stays"),
        ]
        plan = reglib.Plan()
        planted = {}  # path named -> (Unix path of the file written, its bytes)
        for record, value, path, kind, _ in cases:
            key = machine(STARTUP_RECORDS + "\\" + record)
            plan.value(key, "command", REG_SZ, "mshta javascript:close()", view=64)
            plan.value(key, value, REG_SZ, path, view=64)
            target = unix(path)
            if kind == "directory":
                target = os.path.join(target, "inner.txt")
            os.makedirs(os.path.dirname(target), exist_ok=True)
            data = ("%s %s: the bytes of %s\r\n" % (record, value, path)).encode()
            with open(target, "wb") as f:
                f.write(data)
            planted[path] = (target, data)
        reglib.plant(p, plan)

        _, cleaning, _ = self.run_cycle()
        records = cleaning_part(bodies(cleaning))
        self.assertEqual([b for b in records if b.startswith(("ERROR: ", "WARNING: "))], [])
        for record, value, path, kind, fate in cases:
            target, data = planted[path]
            keeping = "INFO: Keeping file [%s]: outside the startup folders" % path
            deleting = "INFO: Deleted infected file " + path
            with self.subTest(record=record, value=value):
                self.assertIn("INFO: Deleted infected key [%s]" % record, records)
                if fate == "deleted":
                    self.assertFalse(os.path.exists(target), target)
                    self.assertIn(deleting, records)
                    self.assertNotIn(keeping, records)
                    continue
                self.assertTrue(os.path.isfile(target), target)
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), data)
                self.assertNotIn(deleting, records)
                if fate == "kept":
                    self.assertIn(keeping, records)
                else:  # a directory: never a file to delete, no record
                    self.assertFalse([b for b in records if path in b], records)
        self.assertTrue(os.path.islink(unix(startup + "\\docs-link")))
        self.assertEqual(sorted(self.snap([machine(STARTUP_RECORDS)])[0]), [""])


if __name__ == "__main__":
    unittest.main(verbosity=2)
