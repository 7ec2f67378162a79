"""What /u trusts: only a journal a cleaning on this machine wrote.

- A journal the test writes itself, with valid CRCs and keyed checksums of a
  guessed key (under the header of a real journal of this machine, or a
  header of its own), or in the older format without keyed checksums, that
  would put an attacker's program into Winlogon and a file into system32:
  refused whole, exit 10, nothing written.
- A real journal of a real cleaning with one file or folder record added
  outside the folders a cleaning removes files from, its keyed checksums
  made valid through the test build: refused whole, nothing written; the
  same with a record inside those folders is put back.
- The machine's secret: made by the first cleaning, in a key only
  Administrators and SYSTEM may read or change; a store others may read is
  not used (the undo refuses, exit 10) and is left as it is.
"""
import hashlib
import hmac
import os
import shutil
import struct
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(__file__))
import reglib  # noqa: E402
import reportlib  # noqa: E402
import winelib  # noqa: E402

RUN = "Software\\Microsoft\\Windows\\CurrentVersion\\Run"
INFECTED = ['rundll32.exe javascript:"\\..\\mshtml,RunHTMLApplication ";document.write();close();//%d' % i
            for i in range(3)]
WINLOGON = "\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon"
STORE = reglib.machine("Software\\DrevanixCleaner")
STORE_SDDL = "O:BAD:P(A;;KA;;;BA)(A;;KA;;;SY)"

# ---- the journal format (schema/undo-format.md, version 3) ---------------------------------
MAGIC = b"DRVUNDO\0"
VALUE, FILE, DIRECTORY = 1, 4, 5
VIEW_64 = 0x100
CODE = 32
HEADER_CODES = 16 + CODE


def u32(value):
    return struct.pack("<I", value)


def text(value):
    units = value.encode("utf-16-le")
    return u32(len(units) // 2) + units


def blob(data):
    return u32(len(data)) + data


def value_payload(key_path, name, type_, data, after=None):
    """A Value record of the machine's hive; `after`: (type, data) the cleaning
    left, None when it deleted the value."""
    payload = b"\0" + text("") * 4 + u32(VIEW_64) + text(key_path) + text(name) + u32(type_) + blob(data)
    if after is None:
        return payload + b"\1" + u32(0) + blob(b"")
    return payload + b"\0" + u32(after[0]) + blob(after[1])


def file_payload(path, content):
    return text(path) + b"\1" + u32(0x20) + struct.pack("<QQQQ", 1, 1, 1, len(content)) + blob(content)


def directory_payload(path):
    return text(path) + u32(0x10) + struct.pack("<QQQ", 1, 1, 1)


def record(type_, payload, key, journal_code, index):
    """A whole record: framing, payload, CRC and the keyed checksum `key` gives
    (any bytes when `key` is None: the test build re-keys it)."""
    body = u32(len(payload)) + u32(type_) + payload
    body += u32(zlib.crc32(body))
    if key is None:
        return body + b"\0" * CODE
    return body + hmac.new(key, journal_code + struct.pack("<Q", index) + body, hashlib.sha256).digest()


class Parsed:
    """A version 3 journal: its header bytes, the header's keyed checksum and
    the number of records."""

    def __init__(self, data):
        assert data[:8] == MAGIC and struct.unpack_from("<I", data, 8)[0] == 3, data[:12]
        length = struct.unpack_from("<I", data, 12)[0]
        self.payload = data[16:16 + length]
        self.header_end = 16 + length + 4 + HEADER_CODES
        self.header = data[:self.header_end]
        self.code = data[self.header_end - CODE:self.header_end]
        self.count = 0
        at = self.header_end
        while at < len(data):
            at += 8 + struct.unpack_from("<I", data, at)[0] + 4 + CODE
            self.count += 1
        assert at == len(data)


def keyed_header(payload, key):
    """A version 3 header of its own, keyed with `key`: (bytes, keyed checksum)."""
    head = MAGIC + u32(3) + u32(len(payload)) + payload + u32(zlib.crc32(payload)) + os.urandom(16)
    code = hmac.new(key, head, hashlib.sha256).digest()
    return head + code, code


def bodies(result):
    return [b for _, b in winelib.log_records(result.log_text() or "")]


def errors(result):
    return [b for b in bodies(result) if b.startswith("ERROR: ")]


def journal_of(result):
    names = [f for f in os.listdir(result.cwd) if f.endswith(".undo")]
    assert len(names) == 1, os.listdir(result.cwd)
    return os.path.join(result.cwd, names[0])


class UndoTrust(unittest.TestCase):
    """One prefix: the threat's Run values cleaned once, its journal kept;
    every crafted journal is then refused on the cleaned machine."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = p = winelib.Prefix.clone("undo-trust")
        try:
            cls.user = [u for u in os.listdir(p.drive_c("users")) if u != "Public"][0]
            cls.roaming = "C:\\users\\%s\\AppData\\Roaming" % cls.user
            cls.run_key = reglib.user(reglib.DEFAULT_USER_SID, RUN)
            plan = reglib.Plan()
            for i, command in enumerate(INFECTED):
                plan.value(cls.run_key, "dvx%d" % i, reglib.REG_SZ, command, view=64)
            reglib.plant(p, plan)
            cls.store_before = reglib.snapshot(p, STORE, view=64)
            cls.cleaning = p.run_program([])
            cls.journal = journal_of(cls.cleaning)
            with open(cls.journal, "rb") as f:
                cls.good = f.read()
            cls.work = p.path + "-journals"
            shutil.rmtree(cls.work, ignore_errors=True)
            os.makedirs(cls.work)
        except BaseException:
            p.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.prefix.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    # -- helpers ----------------------------------------------------------------------------
    def write(self, name, data):
        path = os.path.join(self.work, name + ".undo")
        with open(path, "wb") as f:
            f.write(data)
        return path

    def undo(self, path):
        return self.prefix.run_program(["/u", reportlib.windows_path(path)])

    def resign(self, path):
        result = self.prefix.run_program(["/u", reportlib.windows_path(path)], program=winelib.SEAMS_PROGRAM,
                                         env={"DREVANIX_SEAM_RESIGN_JOURNAL": "1"})
        self.assertEqual(result.code, 0, result.output)

    def state(self):
        """The Run values, Winlogon and the files a crafted journal names."""
        run, winlogon = reglib.snapshots(self.prefix, [(self.run_key, 64), (WINLOGON, 64)])
        run_values = {n: v for n, v in run[""].values.items() if n.startswith("dvx")} if "" in run else {}
        files = {}
        for path in self.probe_files():
            unix = self.prefix.drive_c(*path[3:].split("\\"))
            files[path] = os.path.lexists(unix)
        return run_values, winlogon, files

    def probe_files(self):
        return ["C:\\windows\\system32\\probe-evil.dll", "C:\\drevanix-probe-dir", self.roaming + "\\probe-kept.txt"]

    def assert_refused(self, result, before, reason):
        self.assertEqual(result.code, 10, result.output)
        found = errors(result)
        self.assertEqual(len(found), 1, found)
        self.assertIn(reason, found[0])
        self.assertIn("nothing is restored", found[0])
        report = reportlib.report_of(result)
        self.assertEqual((report["result"], report["undo"]["restored"]), ("failed", 0))
        self.assertFalse([b for b in bodies(result) if b.startswith("INFO: Restored ")])
        self.assert_unchanged(before)

    def assert_unchanged(self, before):
        run_values, winlogon, files = self.state()
        self.assertEqual((run_values, files), (before[0], before[2]))
        self.assertEqual(reglib.diff(before[1], winlogon), [])

    # -- the tests --------------------------------------------------------------------------
    def test_the_cleaning_keeps_its_journal_keyed_with_a_secret_only_the_administration_reads(self):
        self.assertEqual(self.cleaning.code, 5, self.cleaning.output)
        self.assertEqual(errors(self.cleaning), [])
        self.assertEqual(self.store_before, {})  # no store before the first cleaning
        store = reglib.snapshot(self.prefix, STORE, view=64)
        self.assertEqual(sorted(store), [""])
        self.assertEqual(store[""].sddl, STORE_SDDL)
        type_, secret = store[""].values["UndoJournalKey"]
        self.assertEqual((type_, len(secret)), (reglib.REG_BINARY, 32))
        # The journal verifies with it, and with nothing else.
        journal = Parsed(self.good)
        self.assertEqual(hmac.new(secret, self.good[:journal.header_end - CODE], hashlib.sha256).digest(),
                         journal.code)
        self.assertNotEqual(hmac.new(b"\0" * 32, self.good[:journal.header_end - CODE], hashlib.sha256).digest(),
                            journal.code)

    def test_a_crafted_journal_without_the_secret_is_refused_whole(self):
        before = self.state()
        _, winlogon, _ = before
        self.assertIn("", winlogon)
        userinit = winlogon[""].values.get("Userinit")
        # What a naive undo would write: Userinit as the threat wants it (the
        # journal claims the cleaning left it as it is now), and a library
        # into system32.
        evil = "C:\\Windows\\system32\\userinit.exe,C:\\probe\\evil.exe,\0".encode("utf-16-le")
        payloads = [(VALUE, value_payload(WINLOGON, "Userinit", reglib.REG_SZ, evil, userinit)),
                    (FILE, file_payload("C:\\windows\\system32\\probe-evil.dll", b"MZ evil"))]
        guessed = os.urandom(32)
        real = Parsed(self.good)
        own_header, own_code = keyed_header(real.payload, guessed)

        def keyed(header, code):
            return header + b"".join(record(t, p, guessed, code, i) for i, (t, p) in enumerate(payloads))

        old = MAGIC + u32(2) + u32(len(real.payload)) + real.payload + u32(zlib.crc32(real.payload))
        for t, p in payloads:
            body = u32(len(p)) + u32(t) + p
            old += body + u32(zlib.crc32(body))
        cases = [
            ("the header of a real journal, records keyed with a guessed key", keyed(real.header, real.code),
             "Undo journal's record 0 at offset %d does not match its keyed checksum" % real.header_end),
            ("a header and records keyed with a guessed key", keyed(own_header, own_code),
             "Undo journal's header does not match its keyed checksum"),
            ("the older format, without keyed checksums", old,
             "is of format version 2, written before journals carried a keyed checksum"),
        ]
        for name, data, reason in cases:
            with self.subTest(journal=name):
                self.assert_refused(self.undo(self.write(name.split(",")[0].replace(" ", "-"), data)), before, reason)

    def test_a_file_record_outside_the_file_side_is_refused_whatever_the_checksums_say(self):
        before = self.state()
        real = Parsed(self.good)
        outside = [
            ("a file in system32", FILE, file_payload("C:\\windows\\system32\\probe-evil.dll", b"MZ")),
            ("a folder at the drive's root", DIRECTORY, directory_payload("C:\\drevanix-probe-dir")),
            ("a way out of a profile's application data",
             FILE, file_payload(self.roaming + "\\..\\..\\..\\..\\windows\\system32\\probe-evil.dll", b"MZ")),
        ]
        for name, type_, payload in outside:
            with self.subTest(record=name):
                path = self.write(name.replace(" ", "-"), self.good + record(type_, payload, None, None, real.count))
                self.resign(path)
                self.assert_refused(self.undo(path), before, "outside the folders a cleaning removes files from")

    def test_the_same_journal_with_a_record_inside_the_file_side_is_put_back(self):
        # It puts the cleaned values back: unittest runs it last (by name).
        real = Parsed(self.good)
        kept = self.roaming + "\\probe-kept.txt"
        path = self.write("inside", self.good + record(FILE, file_payload(kept, b"kept"), None, None, real.count))
        self.resign(path)
        result = self.undo(path)
        self.assertEqual(result.code, 0, result.output)
        self.assertEqual(errors(result), [])
        self.assertIn("INFO: Restored file " + kept, bodies(result))
        with open(self.prefix.drive_c(*kept[3:].split("\\")), "rb") as f:
            self.assertEqual(f.read(), b"kept")
        run_values, _, _ = self.state()
        self.assertEqual(sorted(run_values), ["dvx%d" % i for i in range(len(INFECTED))])


class UntrustedStore(unittest.TestCase):
    """A store of the secret that ordinary users may read is no secret: the
    undo refuses and leaves it as it is; back to the administration only,
    the same journal is put back."""

    def test_a_store_others_may_read_is_not_used(self):
        p = winelib.Prefix.clone("undo-trust-store")
        self.addCleanup(p.close)
        run_key = reglib.user(reglib.DEFAULT_USER_SID, RUN)
        plan = reglib.Plan()
        plan.value(run_key, "dvx0", reglib.REG_SZ, INFECTED[0], view=64)
        reglib.plant(p, plan)
        cleaning = p.run_program([])
        journal = reportlib.windows_path(journal_of(cleaning))
        readable = STORE_SDDL + "(A;;KR;;;BU)"
        reglib.plant(p, reglib.Plan().sddl(STORE, readable, view=64))
        store = reglib.snapshot(p, STORE, view=64)

        undo = p.run_program(["/u", journal])
        self.assertEqual(undo.code, 10, undo.output)
        self.assertEqual(len(errors(undo)), 1, errors(undo))
        self.assertIn("cannot be verified: the machine's undo journal key [\\Registry\\Machine\\SOFTWARE\\"
                      "DrevanixCleaner] cannot be used: its access list lets others", errors(undo)[0])
        self.assertEqual(reglib.diff(store, reglib.snapshot(p, STORE, view=64)), [])
        self.assertNotIn("dvx0", reglib.snapshot(p, run_key, view=64)[""].values)
        # A cleaning keys no journal with it either: nothing is changed.
        plan = reglib.Plan()
        plan.value(run_key, "dvx1", reglib.REG_SZ, INFECTED[1], view=64)
        reglib.plant(p, plan)
        again = p.run_program([])
        self.assertEqual(again.code, 10, again.output)
        self.assertTrue([e for e in errors(again) if "Could not create the undo journal" in e
                         and "its access list lets others" in e], errors(again))
        self.assertIn("dvx1", reglib.snapshot(p, run_key, view=64)[""].values)

        reglib.plant(p, reglib.Plan().sddl(STORE, STORE_SDDL, view=64))
        undo = p.run_program(["/u", journal])
        self.assertEqual(undo.code, 0, undo.output)
        self.assertIn("dvx0", reglib.snapshot(p, run_key, view=64)[""].values)


if __name__ == "__main__":
    unittest.main(verbosity=2)
