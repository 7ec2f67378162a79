"""The file side against what an ordinary user can plant in their own
profile: folders of the profile made links to folders outside every profile
(application data, Start Menu, Startup folder, a payload folder), a startup
record naming a file that is a link, a payload folder holding a hard link to
a read-only file outside, and names Win32 path parsing rewrites ("x.", "y ",
"con", "nul.xyz", "aux.txt", a path over 300 characters). After detection,
cleaning and undo, everything behind the links and under the other names is
byte for byte as before; the links are named in WARNING records and in the
report; the threat's own files go and come back under their own names."""
import os
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import reglib  # noqa: E402
import reportlib  # noqa: E402
import winelib  # noqa: E402

COMMAND = 'mshta javascript:a=new ActiveXObject("WScript.Shell");close();'
CLASSES = "Software\\Classes"
STARTUP_RECORDS = "SOFTWARE\\Microsoft\\Shared Tools\\MSConfig\\startupfolder"
STARTUP = "Microsoft\\Windows\\Start Menu\\Programs\\Startup"
SID = reglib.DEFAULT_USER_SID
READER_LNK = b"L\0\0\0\x01\x14" + "wscript x.RegRead(k); a.xyz".encode("utf-16-le") + b"\0\0"


def bodies(result):
    return [b for _, b in winelib.log_records(result.log_text() or "")]


def tree(unix_root):
    """Every file and folder below a Unix path: relative path -> (kind, bytes, mode)."""
    out = {}
    for base, dirs, files in os.walk(unix_root):
        for name in dirs + files:
            path = os.path.join(base, name)
            info = os.lstat(path)
            rel = os.path.relpath(path, unix_root)
            if stat.S_ISLNK(info.st_mode):
                out[rel] = ("link", os.readlink(path), 0)
            elif stat.S_ISDIR(info.st_mode):
                out[rel] = ("dir", b"", stat.S_IMODE(info.st_mode))
            else:
                with open(path, "rb") as f:
                    out[rel] = ("file", f.read(), stat.S_IMODE(info.st_mode))
    return out


def write(path, data, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)


class FileSide(unittest.TestCase):
    def setUp(self):
        self.prefix = winelib.Prefix.clone("file-side-" + self._testMethodName)
        self.addCleanup(self.prefix.close)
        self.user = [u for u in os.listdir(self.prefix.drive_c("users")) if u != "Public"][0]
        self.home = "C:\\users\\" + self.user
        self.plan = reglib.Plan()
        # The user's own classes bind extensions the machine does not define
        # to the threat's command.
        classes = reglib.user(SID, CLASSES)
        self.plan.value(classes + "\\xfile\\shell\\open\\command", "", reglib.REG_SZ, COMMAND, view=64)
        for extension in (".xyz", ".vdb"):
            self.plan.value(classes + "\\" + extension, "", reglib.REG_SZ, "xfile", view=64)

    def unix(self, windows_path):
        return self.prefix.drive_c(*windows_path[3:].split("\\"))

    def record(self, name, path):
        key = reglib.machine(STARTUP_RECORDS + "\\" + name)
        self.plan.value(key, "command", reglib.REG_SZ, COMMAND, view=64)
        self.plan.value(key, "path", reglib.REG_SZ, path, view=64)

    def link(self, windows_path, target_windows):
        """Makes `windows_path` a link to `target_windows` (the real folder or
        file that stood there is moved aside)."""
        unix = self.unix(windows_path)
        if os.path.lexists(unix):
            os.rename(unix, unix + ".moved-aside")
        os.makedirs(os.path.dirname(unix), exist_ok=True)
        os.symlink(self.unix(target_windows), unix)

    def cycle(self):
        """Detection, cleaning and undo; returns the cleaning's result."""
        detection = self.prefix.run_program(["/s"])
        self.assertEqual(detection.code, 10, detection.output)
        cleaning = self.prefix.run_program([])
        self.assertIn(cleaning.code, (5,), cleaning.output)
        journals = [f for f in os.listdir(cleaning.cwd) if f.endswith(".undo")]
        self.assertEqual(len(journals), 1)
        self.undo = self.prefix.run_program(["/u", os.path.join(cleaning.cwd, journals[0])])
        return cleaning

    def check_links(self, outside, links, cleaning):
        """Behind every link all is as before; each link is named in a WARNING
        record and in the report."""
        records = bodies(cleaning)
        for root, before in outside.items():
            with self.subTest(root=root):
                self.assertEqual(tree(self.unix(root)), before)
        for path, target in links.items():
            with self.subTest(link=path):
                self.assertTrue(os.path.islink(self.unix(path)))
                self.assertIn("WARNING: Not entering %s: it is a link to %s" % (path, target), records)
        listed = {(x["path"], x["target"]) for x in reportlib.report_of(cleaning)["run"]["links_not_followed"]}
        self.assertTrue(set(links.items()) <= listed, listed)
        return records

    def plant_outside(self, files):
        for path, data in files.items():
            write(self.unix(path), data)

    def test_a_payload_folder_that_cannot_be_listed_keeps_what_leads_to_it(self):
        # The test build refuses to list the folder "kept", as an access
        # list would: the cleaning keeps the class and its extensions (what
        # leads to the payload) and fails; once the folder can be listed,
        # the next cleaning removes both, and detection finds nothing.
        payload = self.home + "\\AppData\\Roaming\\kept\\w.xyz"
        write(self.unix(payload), b"payload")
        reglib.plant(self.prefix, self.plan)
        classes = reglib.user(SID, CLASSES)
        planted = [(classes + "\\xfile\\shell\\open\\command", 64), (classes + "\\.xyz", 64)]
        def values():
            return [{k: key.values for k, key in snap.items()} for snap in reglib.snapshots(self.prefix, planted)]
        before = values()
        refused = reportlib.run_full_code(self.prefix, ["/r"], program=winelib.SEAMS_PROGRAM,
                                          env={"DREVANIX_SEAM_LIST_REFUSED": "kept"})
        self.assertEqual(refused.code, 10, refused.output)
        records = bodies(refused)
        self.assertTrue([b for b in records if b.startswith("ERROR: Keeping the threat's file associations")], records)
        self.assertTrue([b for b in records if b.startswith("ERROR: Could not list folder ") and "\\kept" in b],
                        records)
        self.assertEqual(values(), before)
        self.assertTrue(os.path.exists(self.unix(payload)))

        again = self.prefix.run_program(["/s"])
        self.assertEqual(again.code, 10, again.output)
        cleaning = reportlib.run_full_code(self.prefix, ["/r"])
        self.assertEqual(cleaning.code, 3010, cleaning.output)
        self.assertFalse(os.path.exists(self.unix(payload)))
        after = self.prefix.run_program(["/s"])
        self.assertEqual(after.code, 2, after.output)

    def test_links_lead_the_cleaning_nowhere(self):
        roaming = self.home + "\\AppData\\Roaming"
        # Wine links a profile's Documents to the host's home folder: this
        # prefix gets a folder of its own.
        docs = self.unix(self.home + "\\Documents")
        if os.path.islink(docs):
            os.unlink(docs)
        thesis = self.home + "\\Documents\\thesis.docx"
        self.plant_outside({
            # A vendor's flat folder under ProgramData, reached through the
            # user's local application data.
            "C:\\ProgramData\\VendorAV\\signatures.vdb": b"sig",
            "C:\\ProgramData\\VendorAV\\engine.cfg": b"cfg",
            "C:\\ProgramData\\VendorAV\\license.key": b"key",
            # Another user's files, reached through the user's Startup folder
            # and a payload folder.
            "C:\\victim\\a.xyz": b"a", "C:\\victim\\important.txt": b"doc",
            "C:\\victim\\flat\\x.xyz": b"x", "C:\\victim\\flat\\notes.txt": b"n",
            "C:\\victim\\deep\\b.xyz": b"b",
            "C:\\victimq\\a.xyz": b"qa", "C:\\victimq\\keep.txt": b"qk",
            # The machine's Start Menu, reached through the user's.
            "C:\\machinemenu\\Programs\\Startup\\corp-agent.lnk": READER_LNK,
            # A user's document, named by a startup record through a file link.
            thesis: b"years of work",
        })
        links = {
            self.home + "\\AppData\\Local": "C:\\ProgramData",
            roaming + "\\q": "C:\\victimq",
            roaming + "\\Microsoft\\Windows\\Start Menu": "C:\\machinemenu",
            self.home + "\\Start Menu\\Programs\\Startup": "C:\\victim",
        }
        for path, target in links.items():
            self.link(path, target)
        # A record names the machine's shortcut through the user's Start
        # Menu; another one a file of the tool's backup folder that is a link
        # to the user's document (Wine shows a link to a file as a plain file).
        menu_record = roaming + "\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\corp-agent.lnk"
        self.record("menu", menu_record)
        thesis_link = "C:\\windows\\pss\\thesis.lnk.Startup"
        os.makedirs(os.path.dirname(self.unix(thesis_link)), exist_ok=True)
        os.symlink(self.unix(thesis), self.unix(thesis_link))
        self.record("thesis", thesis_link)
        reglib.plant(self.prefix, self.plan)
        roots = ["C:\\ProgramData\\VendorAV", "C:\\victim", "C:\\victimq", "C:\\machinemenu",
                 self.home + "\\Documents"]
        before = {root: tree(self.unix(root)) for root in roots}

        cleaning = self.cycle()
        records = self.check_links(before, links, cleaning)
        self.assertIn("INFO: Keeping file [%s]: its way passes through the link %s"
                      % (menu_record, roaming + "\\Microsoft\\Windows\\Start Menu"), records)
        self.assertIn("INFO: Keeping file [%s]: outside the startup folders" % thesis_link, records)
        self.assertTrue(os.path.islink(self.unix(thesis_link)))
        self.assertFalse([b for b in records if b.startswith("INFO: Deleted") and "victim" in b], records)
        # The undo has nothing of the file side to put back and writes
        # nothing through the links.
        self.assertEqual(self.undo.code, 0, self.undo.output)
        for root in roots:
            self.assertEqual(tree(self.unix(root)), before[root])

    def test_a_roaming_folder_that_is_a_link_is_not_entered(self):
        roaming = self.home + "\\AppData\\Roaming"
        self.plant_outside({"C:\\elsewhere\\flat\\c.xyz": b"c", "C:\\elsewhere\\flat\\notes.txt": b"n",
                            "C:\\elsewhere\\top.xyz": b"t"})
        links = {roaming: "C:\\elsewhere"}
        self.link(roaming, "C:\\elsewhere")
        reglib.plant(self.prefix, self.plan)
        before = {"C:\\elsewhere": tree(self.unix("C:\\elsewhere"))}
        cleaning = self.cycle()
        self.check_links(before, links, cleaning)
        self.assertEqual(self.undo.code, 0, self.undo.output)
        self.assertEqual(tree(self.unix("C:\\elsewhere")), before["C:\\elsewhere"])

    def test_names_hard_links_and_file_security(self):
        roaming = self.home + "\\AppData\\Roaming"
        long_folder = roaming + "\\" + "p" * 200
        long_file = long_folder + "\\" + "w" * 100 + ".xyz"
        self.assertGreater(len(long_file), 300)
        payload = {
            roaming + "\\p1\\x.": b"dot",
            roaming + "\\p1\\y ": b"space",
            roaming + "\\p1\\con": b"device name",
            roaming + "\\p1\\nul.xyz": b"device name with the extension",
            roaming + "\\p1\\aux.txt": b"another",
            roaming + "\\p2\\w.xyz": b"private payload",
            long_file: b"far away",
        }
        for path, data in payload.items():
            write(self.unix(path), data)
        # Only its owner may read this one.
        os.chmod(self.unix(roaming + "\\p2\\w.xyz"), 0o600)
        # A hard link to a read-only file outside every profile.
        shared = self.unix("C:\\shared\\policy.txt")
        write(shared, b"read-only policy", mode=0o444)
        write(self.unix(roaming + "\\p3\\w.xyz"), b"payload beside the link")
        os.link(shared, self.unix(roaming + "\\p3\\policy.txt"))
        reglib.plant(self.prefix, self.plan)

        detection = self.prefix.run_program(["/s"])
        self.assertEqual(detection.code, 10, detection.output)
        cleaning = self.prefix.run_program([])
        self.assertEqual(cleaning.code, 5, cleaning.output)
        records = bodies(cleaning)
        for path in payload:
            with self.subTest(path=path):
                self.assertFalse(os.path.lexists(self.unix(path)))
                self.assertIn("INFO: Deleted file " + path, records)
        for folder in ("p1", "p2", "p3"):
            self.assertIn("INFO: Deleted infected directory %s\\%s" % (roaming, folder), records)
        self.assertIn("INFO: Deleted infected directory " + long_folder, records)
        # The file under its other name keeps its bytes and its read-only
        # attribute.
        with open(shared, "rb") as f:
            self.assertEqual(f.read(), b"read-only policy")
        self.assertEqual(stat.S_IMODE(os.stat(shared).st_mode) & 0o222, 0)

        journals = [f for f in os.listdir(cleaning.cwd) if f.endswith(".undo")]
        undo = self.prefix.run_program(["/u", os.path.join(cleaning.cwd, journals[0])])
        self.assertEqual(undo.code, 0, undo.output)
        for path, data in payload.items():
            with self.subTest(path=path):
                with open(self.unix(path), "rb") as f:
                    self.assertEqual(f.read(), data)
        # Wine keeps a file's security as its mode (Everyone's rights are the
        # mode's bits for others): the restored file denies others as the
        # removed one did, while one that let them read lets them again.
        self.assertEqual(stat.S_IMODE(os.stat(self.unix(roaming + "\\p2\\w.xyz")).st_mode) & 0o007, 0)
        self.assertEqual(stat.S_IMODE(os.stat(self.unix(roaming + "\\p1\\aux.txt")).st_mode) & 0o004, 0o004)


if __name__ == "__main__":
    unittest.main(verbosity=2)
