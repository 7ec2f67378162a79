"""The quarantine archive as an independent reader sees it: the cleaner's
backupToArchive (driven by tests/tools/archive_probe.exe inside Wine) writes
the archive, Python's zipfile reads it with the password "tarnwick"."""
import hashlib
import os
import shutil
import sys
import tempfile
import unittest
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(__file__))
import reglib  # noqa: E402
import winelib  # noqa: E402

PASSWORD = b"tarnwick"


def stored_bytes(text):
    """What an entry holds: the UTF-16LE code units and one zero unit."""
    return text.encode("utf-16-le", "surrogatepass") + b"\x00\x00"


def entry_name(prefix, text):
    """prefix + "_" + MD5 (upper case) + ".log", each code unit cut to its low byte."""
    digest = hashlib.md5(stored_bytes(text)).hexdigest().upper()
    units = (prefix + "_" + digest + ".log").encode("utf-16-le", "surrogatepass")
    # Separators and NUL would make the name a path (or cut it short) when
    # the archive is extracted: they become '_'.
    return bytes(b if b not in b"\\/:\x00" else ord("_") for b in units[0::2])


def to_hex(text):
    return text.encode("utf-16-le", "surrogatepass").hex() if text else "-"


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


class ArchiveProbe:
    def __init__(self, prefix, workdir):
        self.prefix = prefix
        self.workdir = workdir

    def run(self, archive, backups):
        """Runs the probe; returns (opened, [(stored, digests kept)])."""
        inp = os.path.join(self.workdir, "input.txt")
        out = os.path.join(self.workdir, "output.txt")
        with open(inp, "w") as f:
            for prefix, text in backups:
                f.write(to_hex(prefix) + " " + to_hex(text) + "\n")
        code, text = self.prefix.wine([winelib.tool("archive_probe"), windows_path(archive), windows_path(inp),
                                       windows_path(out)], cwd=self.workdir)
        if code != 0:
            raise AssertionError("archive_probe failed with %d: %s" % (code, text))
        with open(out) as f:
            lines = f.read().split()
        opened = lines[1] == "1"
        results = []
        for i in range(len(backups)):
            n, stored, kept = lines[2 + 3 * i: 5 + 3 * i]
            assert int(n) == i + 1
            results.append((stored == "1", int(kept)))
        return opened, results


def raw_names(zf):
    # zipfile decodes names without the UTF-8 flag as code page 437; encoding
    # back gives the bytes on disk.
    out = []
    for info in zf.infolist():
        assert not info.flag_bits & 0x800, info.filename
        out.append(info.filename.encode("cp437"))
    return out


class QuarantineArchive(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = winelib.Prefix.shared()

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="drevanix-archive-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.probe = ArchiveProbe(self.prefix, self.workdir)

    def test_entries_names_and_contents(self):
        long_text = "".join(chr(0x20 + (i * 7919) % 0xD000) for i in range(100000))
        backups = [
            ("autorun_js", "ab"),
            # The same content under another prefix: already stored.
            ("xsw_value_other", "ab"),
            # A value name outside Latin-1 keeps the low byte of each unit.
            ("xsw_value_\u0416\u4e2d\u00e9x", "mshta javascript:x=new ActiveXObject(\"WScript.Shell\")"),
            ("autorun_js", ""),
            ("autorun_js", "embedded\x00zero and \r\n line ends"),
            ("autorun_js", long_text),
            ("autorun_js", "\ud83d\ude00 pair and a lone \udc00 unit"),
            # A value name that would climb out of the extraction folder.
            ("xsw_value_..\\..\\win/x:y\u4e00z", "path-like value name"),
            # Stored twice again, after other entries.
            ("autorun_js", "ab"),
        ]
        archive = os.path.join(self.workdir, "run.zip")
        opened, results = self.probe.run(archive, backups)
        self.assertTrue(opened)
        self.assertEqual([r[0] for r in results], [True] * len(backups))
        self.assertEqual([r[1] for r in results], [1, 1, 2, 3, 4, 5, 6, 7, 7])

        expected = []  # (name bytes, content bytes) in storing order
        seen = set()
        for prefix, text in backups:
            if stored_bytes(text) in seen:
                continue
            seen.add(stored_bytes(text))
            expected.append((entry_name(prefix, text), stored_bytes(text)))
        self.assertEqual(expected[0][0], b"autorun_js_" + hashlib.md5(b"a\x00b\x00\x00\x00").hexdigest().upper().encode()
                         + b".log")
        self.assertEqual(expected[0][1], bytes.fromhex("610062000000"))
        self.assertTrue(expected[1][0].startswith(b"xsw_value_\x16\x2d\xe9x_"), expected[1][0])
        self.assertTrue(expected[6][0].startswith(b"xsw_value_.._.._win_x_y_z_"), expected[6][0])

        # After every backup the file on disk is a complete archive that
        # lists everything stored so far.
        count_after = [1, 1, 2, 3, 4, 5, 6, 7, 7]
        for n in range(1, len(backups) + 1):
            snapshot = archive + "." + str(n)
            with zipfile.ZipFile(snapshot) as zf:
                self.assertEqual(raw_names(zf), [name for name, _ in expected[:count_after[n - 1]]], n)
                zf.setpassword(PASSWORD)
                self.assertIsNone(zf.testzip())
                for info, (name, content) in zip(zf.infolist(), expected):
                    self.assertEqual(info.compress_type, zipfile.ZIP_DEFLATED)
                    self.assertTrue(info.flag_bits & 0x1, "entry is encrypted")
                    self.assertEqual(info.file_size, len(content))
                    self.assertEqual(zf.read(info, pwd=PASSWORD), content)

        with zipfile.ZipFile(archive) as zf:
            first = zf.infolist()[0]
            with self.assertRaises(RuntimeError):
                zf.read(first)  # no password
            # A wrong password passes the entry's one check byte once in 256
            # tries (its header is random); the data then fails to inflate.
            with self.assertRaises((RuntimeError, zlib.error)):
                zf.read(first, pwd=b"wrong-password")

    def test_archive_that_cannot_be_created(self):
        archive = os.path.join(self.workdir, "missing-directory", "run.zip")
        opened, results = self.probe.run(archive, [("autorun_js", "ab"), ("autorun_js", "ab"),
                                                   ("xsw_value_v", "cd")])
        self.assertFalse(opened)
        self.assertEqual(results, [(False, 0), (False, 0), (False, 0)])
        self.assertFalse(os.path.exists(os.path.dirname(archive)))

    def test_new_run_replaces_an_existing_file(self):
        archive = os.path.join(self.workdir, "run.zip")
        with open(archive, "wb") as f:
            f.write(b"not a zip at all" * 100)
        opened, results = self.probe.run(archive, [("autorun_js", "x")])
        self.assertTrue(opened)
        self.assertEqual(results, [(True, 1)])
        with zipfile.ZipFile(archive) as zf:
            self.assertEqual(raw_names(zf), [entry_name("autorun_js", "x")])
            self.assertEqual(zf.read(zf.infolist()[0], pwd=PASSWORD), stored_bytes("x"))

    def test_program_run_leaves_an_empty_archive_beside_its_log(self):
        r = self.prefix.run_program(["/s"], cwd=self.workdir)
        logs = r.log_files()
        self.assertEqual(len(logs), 1, r.output)
        archive = r.archive_path()
        self.assertIsNotNone(archive, os.listdir(self.workdir))
        self.assertEqual(os.path.basename(archive), logs[0][:-len(".log")] + ".zip")
        with zipfile.ZipFile(archive) as zf:
            self.assertEqual(zf.infolist(), [])


class InterruptedCleaning(unittest.TestCase):
    """A cleaning that ends early (the test build's interruption right after
    its hundredth change) leaves an archive that opens with the password
    and holds one entry per string removed so far: the archive is appended
    to while the run works and its directory written where the run ends."""

    RUN_KEY = reglib.machine("Software\\Microsoft\\Windows\\CurrentVersion\\Run")
    INFECTED = 'rundll32.exe javascript:"\\..\\mshtml,RunHTMLApplication ";document.write(%d);close();'
    VALUES = 150
    STOP_AFTER = 100

    @classmethod
    def setUpClass(cls):
        cls.prefix = winelib.Prefix.clone("archive-interrupted")

    @classmethod
    def tearDownClass(cls):
        cls.prefix.close()

    def test_the_archive_of_an_interrupted_cleaning_opens_with_every_string_removed(self):
        plan = reglib.Plan()
        for i in range(self.VALUES):
            plan.value(self.RUN_KEY, "dvxcut%03d" % i, reglib.REG_SZ, self.INFECTED % i, view=64)
        plan.value(self.RUN_KEY, "Vendor", reglib.REG_SZ, "C:\\Program Files\\Vendor\\agent.exe", view=64)
        reglib.plant(self.prefix, plan)
        before = reglib.snapshot(self.prefix, self.RUN_KEY, view=64)[""].values

        result = self.prefix.run_program([], program=winelib.SEAMS_PROGRAM,
                                         env={"DREVANIX_SEAM_INTERRUPT_AFTER_CHANGES": str(self.STOP_AFTER)})
        self.assertEqual(result.code, 9, result.output[-3000:])
        after = reglib.snapshot(self.prefix, self.RUN_KEY, view=64)[""].values
        removed = sorted(set(before) - set(after))
        self.assertEqual(len(removed), self.STOP_AFTER)
        self.assertIn("Vendor", after)

        archive = result.archive_path()
        self.assertIsNotNone(archive, os.listdir(result.cwd))
        with zipfile.ZipFile(archive) as zf:
            contents = sorted(zf.read(info, pwd=PASSWORD) for info in zf.infolist())
            names = sorted(raw_names(zf))
        texts = [self.INFECTED % int(name[len("dvxcut"):]) for name in removed]
        self.assertEqual(contents, sorted(stored_bytes(t) for t in texts))
        self.assertEqual(len(set(names)), self.STOP_AFTER)


if __name__ == "__main__":
    unittest.main()
