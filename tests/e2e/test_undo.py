"""Putting a machine back from the undo journal, end to end.

The whole infection of the other suites is planted: every scan's items in
both registry views and two user hives, an offline profile whose hives are
mounted from their files, keys locked by the threat (a user's Run key, a key
of the variant) and a policy key denied to everyone, a component key, a
subkey with an access list of its own, registry links inside removed keys,
startup records with their files, payload folders and startup shortcuts.

A cleaning removes it; /u with the journal the cleaning left gives back
every value, every key's owner and access list, and every removed file with
its bytes and times; a second /u changes nothing. The same holds for a
cleaning stopped after its first, a middle and a late change, and for one
killed while it works. Journals that are no journal, of another version or
machine are refused and change nothing; one damaged in a record is put back
only up to the damage; one cut inside its last record up to the cut.

Key security and the second user's hive live in the wineserver's memory:
every prefix keeps one persistent wineserver from planting to its last
check."""
import collections
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import types
import unittest
import zlib

sys.path.insert(0, os.path.dirname(__file__))
import reglib  # noqa: E402
import reportlib  # noqa: E402
import scanslib as s  # noqa: E402
import winelib  # noqa: E402

REG_SZ, REG_EXPAND_SZ, REG_DWORD = reglib.REG_SZ, reglib.REG_EXPAND_SZ, reglib.REG_DWORD
U1, U2 = s.CURRENT_USER, s.EXTRA_USER
USERS = "\\Registry\\User"
SOFTWARE = reglib.machine("Software")
CURRENT_VERSION = "Software\\Microsoft\\Windows\\CurrentVersion"
STARTUP_RECORDS = "SOFTWARE\\Microsoft\\Shared Tools\\MSConfig\\startupfolder"
STARTUP = "Microsoft\\Windows\\Start Menu\\Programs\\Startup"

INSTALLER = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
COMPONENT = "O:BAD:P(A;CI;KA;;;%s)(A;CI;KR;;;BA)(A;CI;KR;;;SY)(A;CI;KR;;;BU)" % INSTALLER
THREAT_LOCK = "O:BAD:P(A;;KR;;;SY)"
USER_PARENT = "O:BAD:(A;CI;KA;;;BA)(A;CI;KA;;;SY)(A;CI;KA;;;%s)(A;CI;KR;;;RC)" % U1
XSW_LOCKED = "Software\\zqxswlock"
DECOY = "Software\\UndoDecoy"

# A class command that reads its script from the user's registry.
READER = ('mshta javascript:a=new ActiveXObject("WScript.Shell");'
          'v=a.RegRead("HKCU\\\\software\\\\abc\\\\x");eval(v);close();')

OFFLINE_SID, OFFLINE_DIR = "S-1-5-21-7-7-7-1003", "C:\\users\\offline"
OFFLINE_HIVE = OFFLINE_DIR + "\\NTUSER.DAT"
OFFLINE_CLASSES = OFFLINE_DIR + "\\AppData\\Local\\Microsoft\\Windows\\UsrClass.dat"
OFFLINE_COMMAND = ('mshta javascript:a=new ActiveXObject("WScript.Shell");'
                   'v=a.RegRead("HKCU\\\\software\\\\qread\\\\x");eval(v);close();')
NT_FIXTURE = reglib.machine("SOFTWARE\\DrevanixFixtureNtUser")
CLASS_FIXTURE = reglib.machine("SOFTWARE\\DrevanixFixtureClasses")
CHECK_MOUNT = "DrevanixUndoCheck"


def user(sid, sub):
    return reglib.user(sid, sub)


def machine(sub):
    return reglib.machine(sub)


def windows_user_name():
    return [u for u in os.listdir(os.path.join(winelib.BASE_PREFIX, "drive_c", "users")) if u != "Public"][0]


def profiles():
    """(SID, Windows profile folder) of the signed-in users the plan uses."""
    return [(U1, "C:\\users\\" + windows_user_name()), (U2, s.EXTRA_PROFILE)]


def unix_path(prefix, windows_path):
    return prefix.drive_c(*windows_path[3:].split("\\"))


def write_file(prefix, windows_path, data, mtime=None):
    path = unix_path(prefix, windows_path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


# ---- the infection ---------------------------------------------------------------------
# Keys whose access lists shut the snapshot out: their values are read
# before they are locked and, at the end, through a moment's opening.
LOCKED = [("user_run", user(U1, s.RUN), None), ("xsw", machine(XSW_LOCKED), 64),
          ("policy", machine(s.POLICY_RUN), 64)]
OPENED = "O:BAD:(A;;KA;;;BA)"


def offline_profile_plan(prefix, p):
    """The offline profile: its two hives made in the prefix from scratch
    keys, and its entry in the profile list."""
    os.makedirs(unix_path(prefix, OFFLINE_DIR + "\\AppData\\Local\\Microsoft\\Windows"), exist_ok=True)
    nt, uc = NT_FIXTURE, CLASS_FIXTURE
    p.value(nt + "\\" + s.RUN, "Updater", REG_SZ, s.RUNDLL_USER, view=64)
    p.value(nt + "\\" + s.RUN, "Vendor", REG_SZ, s.GENUINE_RUN, view=64)
    p.value(nt + "\\Software\\Classes\\CLSID\\" + s.HIJACKED, "", REG_SZ, "hijack", view=64)
    p.value(nt + "\\Software\\qread", "x", REG_SZ, "payload", view=64)
    p.value(nt + "\\Software\\Vendor", "Path", REG_SZ, "C:\\Vendor", view=64)
    p.value(uc + "\\ufile\\shell\\open\\command", "", REG_SZ, OFFLINE_COMMAND, view=64)
    p.value(uc + "\\.uqz", "", REG_SZ, "ufile", view=64)
    p.value(uc + "\\txtfile2\\shell\\open\\command", "", REG_SZ, "notepad.exe %1", view=64)
    p.save(nt, OFFLINE_HIVE, view=64)
    p.save(uc, OFFLINE_CLASSES, view=64)
    p.delete_tree(nt, view=64)
    p.delete_tree(uc, view=64)
    p.value(reglib.PROFILE_LIST + "\\" + OFFLINE_SID, "ProfileImagePath", REG_EXPAND_SZ, reglib.sz(OFFLINE_DIR),
            view=64)
    return p


def infection_plan(prefix, bulk=0):
    """Writes the infection's files and answers the plan of its registry side
    and the plan of the keys' security. `bulk` more infected values in the
    first user's Run key make a cleaning that works for a while."""
    p = s.infection_plan()  # autorun, class hijack, LocalServer32, XSW; two user hives
    roaming = {sid: home + "\\AppData\\Roaming" for sid, home in profiles()}

    # Associations: a script class, its extension, the key its script reads.
    for sid, _ in profiles():
        classes = "Software\\Classes"
        p.value(user(sid, classes + "\\xfile\\shell\\open\\command"), "", REG_SZ, READER, view=64)
        p.value(user(sid, classes + "\\xfile\\DefaultIcon"), "", REG_SZ, "icon.dll,1", view=64)
        p.value(user(sid, classes + "\\.xyz"), "", REG_SZ, "xfile", view=64)
        p.value(user(sid, "Software\\abc"), "x", REG_SZ, "payload", view=64)
        p.value(user(sid, "Software\\abc\\deeper"), "y", REG_SZ, "more", view=64)

    # Payload folders and startup shortcuts of both profiles; what stays.
    stamp = 1262304000  # 2010-01-01: no file a run writes has such a time
    for sid, _ in profiles():
        r = roaming[sid]
        write_file(prefix, r + "\\q\\w.xyz", b"payload script " + sid.encode(), stamp)
        write_file(prefix, r + "\\q\\readme.txt", b"companion\r\n" * 50, stamp + 60)
        write_file(prefix, r + "\\r\\only.txt", b"stays", stamp)
        write_file(prefix, r + "\\" + STARTUP + "\\reader.lnk",
                   b"L\0\0\0\x01\x14" + reglib.utf16("wscript q\\x.RegRead(k);") + b"\0\0", stamp + 120)
        write_file(prefix, r + "\\" + STARTUP + "\\clean.lnk",
                   b"L\0\0\0\x01\x14" + reglib.utf16("C:\\windows\\notepad.exe") + b"\0\0", stamp)

    # Startup records of the configuration tool, in both views, with the
    # shortcut and the backup copy they name.
    first = roaming[U1]
    record_path = first + "\\" + STARTUP + "\\w.lnk"
    record_backup = "C:\\windows\\pss\\w.lnk.Startup"
    write_file(prefix, record_path, b"shortcut", stamp + 180)
    write_file(prefix, record_backup, b"backup copy", stamp + 240)
    records = machine(STARTUP_RECORDS)
    p.value(records + "\\rec1", "command", REG_SZ, first + "\\q\\w.xyz", view=64)
    p.value(records + "\\rec1", "path", REG_SZ, record_path, view=64)
    p.value(records + "\\rec1", "backup", REG_SZ, record_backup, view=64)
    p.value(records + "\\rec2", "command", REG_SZ, "mshta javascript:alert(1)", view=32)
    p.value(records + "\\rec2", "path", REG_SZ, first + "\\" + STARTUP + "\\missing.lnk", view=32)
    p.value(records + "\\rec3", "command", REG_SZ, "C:\\windows\\notepad.exe", view=64)

    # A key of the variant with a subkey of its own security, and links
    # inside removed keys that point at a decoy that must stay.
    p.value(machine(XSW_LOCKED), "s1", REG_SZ, s.XSW_SCRIPT_MACHINE, view=64)
    p.value(machine(XSW_LOCKED), "n", REG_DWORD, reglib.dword(7), view=64)
    p.value(machine(XSW_LOCKED + "\\inner"), "v", REG_SZ, "inner value", view=64)
    p.value(machine(DECOY), "a", REG_SZ, "keep", view=64)
    p.value(machine(DECOY + "\\sub"), "b", REG_DWORD, reglib.dword(9), view=64)
    p.link(machine(XSW_LOCKED + "\\lnk"), "\\Registry\\Machine\\SOFTWARE\\UndoDecoy", view=64)
    p.link(user(U1, "Software\\" + s.XSW_KEY + "\\lnk"), "\\Registry\\Machine\\SOFTWARE\\UndoDecoy")

    for i in range(bulk):
        p.value(user(U1, s.RUN), "Bulk%05d" % i, REG_SZ, s.RUNDLL_USER + "//%d" % i)
    offline_profile_plan(prefix, p)

    # A subkey whose own access list must come back with its tree; the
    # threat's locks, a component key, a policy key denied to everyone.
    p.sddl(machine(XSW_LOCKED + "\\inner"), "O:BAD:P(A;;KA;;;BA)(A;;KR;;;BU)", view=64)
    security = reglib.Plan()
    security.sddl(user(U1, CURRENT_VERSION), USER_PARENT)
    security.sddl(user(U1, s.RUN), THREAT_LOCK)
    security.sddl(machine(XSW_LOCKED), THREAT_LOCK, view=64)
    for view in (64, 32):
        security.sddl(machine(s.LOCAL_SERVER), COMPONENT, view=view)
    security.lines.extend(s.lock_plan().lines)
    return p, security


def read_dumps(plan, keys):
    """Adds a dump of each (name, path, view) to the plan; answers a reader
    of the dumps once the plan ran."""
    tmp = tempfile.mkdtemp(prefix="drevanix-undo-dump-")
    outs = []
    for i, (_, path, view) in enumerate(keys):
        outs.append(os.path.join(tmp, "%d.txt" % i))
        plan.dump(path, outs[-1], view)

    def read():
        try:
            result = {}
            for (name, _, _), out in zip(keys, outs):
                with open(out, encoding="utf-8") as f:
                    result[name] = reglib.parse_dump(f.read())
            return result
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
    return read


def plant(prefix, bulk=0):
    """Plants the infection in one Wine start; answers the locked keys as
    they were just before they were locked."""
    plan, security = infection_plan(prefix, bulk)
    read = read_dumps(plan, LOCKED)
    plan.lines.append("view none")
    plan.lines.extend(security.lines)
    reglib.run_plan(prefix, plan)
    return read()


def behind_locks(prefix, state):
    """The locked keys, each opened for the moment and given back the
    security `state` found on it."""
    plan = reglib.Plan()
    found = {"user_run": state.registry["user1"]["Software\\Microsoft\\Windows\\CurrentVersion\\Run"],
             "xsw": state.registry["software64"]["zqxswlock"],
             "policy": state.registry["software64"]["Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\\Run"]}
    for name, path, view in LOCKED:
        plan.sddl(path, OPENED, view=view)
    read = read_dumps(plan, LOCKED)
    for name, path, view in LOCKED:
        plan.sddl(path, found[name].sddl, view=view)
    reglib.run_plan(prefix, plan)
    return read()


# ---- snapshots ---------------------------------------------------------------------------
# Registry roots compared before and after: the machine's SOFTWARE in both
# views, both user hives and the offline profile's hive (mounted from its
# file for the moment, at a scratch name).
ROOTS = [("software64", SOFTWARE, 64), ("software32", SOFTWARE, 32),
         ("user1", "\\Registry\\User\\" + U1, None), ("user2", "\\Registry\\User\\" + U2, None),
         ("offline", USERS + "\\" + CHECK_MOUNT, None), ("offline_classes", USERS + "\\" + CHECK_MOUNT + "_C", None)]
# Folders whose files are compared: every profile and the startup backups.
FILE_ROOTS = ["users", "windows\\pss"]


def wine_own(path):
    """Keys Wine rewrites whenever a program starts (SOFTWARE\\Wine, and a
    user hive's Software\\Wine)."""
    steps = path.split("\\")
    if steps[0].lower() == "software":
        steps = steps[1:]
    if steps and steps[0] == "Wow6432Node":
        steps = steps[1:]
    return bool(steps) and steps[0] == "Wine"


def file_state(prefix):
    """{path below drive_c: (bytes, modification time in 100 ns units),
    "dir" or "link"} of the compared folders; links (a profile's Documents
    leads out of the prefix) are listed, never followed."""
    state = {}
    for root in FILE_ROOTS:
        top = prefix.drive_c(*root.split("\\"))
        for folder, dirs, files in os.walk(top):
            rel_folder = os.path.relpath(folder, prefix.drive_c())
            for d in dirs:
                rel = os.path.join(rel_folder, d)
                state[rel] = "link" if os.path.islink(os.path.join(folder, d)) else "dir"
            for name in files:
                path = os.path.join(folder, name)
                rel = os.path.join(rel_folder, name)
                if os.path.islink(path):
                    state[rel] = "link"
                    continue
                with open(path, "rb") as f:
                    state[rel] = (f.read(), os.stat(path).st_mtime_ns // 100)
    return state


class State:
    """The registry roots, the names below \\Registry\\User and the files."""

    def __init__(self, registry, hives, files):
        self.registry, self.hives, self.files = registry, hives, files

    def diff(self, other):
        lines = []
        for name, _, _ in ROOTS:
            lines += ["%s: %s" % (name, line) for line in reglib.diff(self.registry[name], other.registry[name])]
        if self.hives != other.hives:
            lines.append("hives: %s -> %s" % (self.hives, other.hives))
        for path in sorted(set(self.files) | set(other.files)):
            a, b = self.files.get(path), other.files.get(path)
            if a == b:
                continue
            if a is None or b is None:
                lines.append("file %s: %s" % ("added" if a is None else "removed", path))
            elif a[0] != b[0]:
                lines.append("file changed: %s" % path)
            else:
                lines.append("file %s: modified %d -> %d" % (path, a[1], b[1]))
        return lines


def take_state(prefix):
    """Every compared root in one Wine start."""
    plan = reglib.Plan().load(CHECK_MOUNT, OFFLINE_HIVE).load(CHECK_MOUNT + "_C", OFFLINE_CLASSES)
    read = read_dumps(plan, ROOTS)
    plan.unload(CHECK_MOUNT).unload(CHECK_MOUNT + "_C")
    fd, hives_file = tempfile.mkstemp(prefix="drevanix-undo-hives-")
    os.close(fd)
    try:
        reglib.run_plan(prefix, plan.subkeys(USERS, hives_file))
        with open(hives_file, encoding="utf-8") as f:
            hives = sorted(bytes.fromhex(line).decode("utf-16-le") for line in f.read().split())
    finally:
        os.remove(hives_file)
    registry = {name: {p: k for p, k in snap.items() if not wine_own(p)} for name, snap in read().items()}
    return State(registry, hives, file_state(prefix))


# ---- the journal, as schema/undo-format.md lays it out -------------------------------------
MAGIC = b"DRVUNDO\0"
VALUE, KEY_TREE, KEY_SECURITY, FILE, DIRECTORY, PENDING, PROCESS = range(1, 8)
# Records each followed by exactly one change of the cleaning (a take-over
# and a stopped process are no change of their own).
CHANGES = (VALUE, KEY_TREE, FILE, DIRECTORY)


class Record:
    """One record: where it starts and ends in the file, its type, and the
    item it names as the undo run's log names it."""

    def __init__(self, start, end, type_, what, path, view):
        self.start, self.end, self.type, self.what, self.path, self.view = start, end, type_, what, path, view


# The journal's identity and the header's keyed checksum after the header's
# CRC; each record's keyed checksum after its CRC (format version 3).
HEADER_CODES, RECORD_CODE = 16 + 32, 32


class Journal:
    """A journal file: the machine GUID of its header and its records, each
    whole (a torn tail is refused)."""

    def __init__(self, data):
        self.data = data
        assert data[:8] == MAGIC, data[:16]
        version, self.header_length = struct.unpack_from("<II", data, 8)
        assert version == 3
        header_crc = 16 + self.header_length
        assert zlib.crc32(data[16:header_crc]) == struct.unpack_from("<I", data, header_crc)[0]
        self.machine_guid, _ = self._string(16)
        self.guid_at = 20  # the GUID's first character
        self.records = []
        at = header_crc + 4 + HEADER_CODES
        while at < len(data):
            length, type_ = struct.unpack_from("<II", data, at)
            end = at + 8 + length + 4 + RECORD_CODE
            assert end <= len(data), "torn journal"
            self.records.append(Record(at, end, type_, *self._item(type_, at + 8)))
            at = end

    def _string(self, at):
        """The counted UTF-16 string at `at`, and the offset after it."""
        end = at + 4 + 2 * struct.unpack_from("<I", self.data, at)[0]
        return self.data[at + 4:end].decode("utf-16-le", "surrogatepass"), end

    def _item(self, type_, at):
        """(what the undo run's log calls the item, its key path or file
        path, the registry view a key was opened in)"""
        if type_ in (VALUE, KEY_TREE, KEY_SECURITY):
            at += 1  # hive kind
            for _ in range(4):  # mount name, SID, hive file, classes hive file
                _, at = self._string(at)
            view = struct.unpack_from("<I", self.data, at)[0]
            key, at = self._string(at + 4)
            if type_ == VALUE:
                return "value [%s\\%s]" % (key, self._string(at)[0]), key, view
            if type_ == KEY_TREE:
                return "key [%s]" % key, key, view
            return "the owner and access list of key [%s]" % key, key, view
        if type_ in (FILE, DIRECTORY):
            path, _ = self._string(at)
            return ("file " if type_ == FILE else "directory ") + path, path, None
        return None, None, None

    def changes(self):
        return [r for r in self.records if r.type in CHANGES]

    def whats(self, records):
        """The items of `records` whose outcome has a log record of its own."""
        return collections.Counter(r.what for r in records if r.type in CHANGES)


def journal_of(result):
    names = [f for f in os.listdir(result.cwd) if f.endswith(".undo")]
    assert len(names) == 1, os.listdir(result.cwd)
    return os.path.join(result.cwd, names[0])


def locked_diff(a, b):
    """Differences of two snapshots of a locked key: everything, except the
    root's own security (opened for the reading)."""
    rest = lambda snap: {p: k for p, k in snap.items() if p}  # noqa: E731
    return reglib.diff(rest(a), rest(b)) + reglib.diff({"": a[""]}, {"": b[""]}, ignore_security=True)


# ---- runs ---------------------------------------------------------------------------------
OUTCOME_KINDS = {"INFO: Restored ": "restored", "INFO: In place: ": "in place", "INFO: Keeping ": "conflict"}
ITEMS = ("value [", "key [", "file ", "directory ")


def bodies(result):
    return [b for _, b in winelib.log_records(result.log_text() or "")]


def outcomes(result):
    """{kind: Counter of items} of an undo run's records about values, keys,
    files and directories (a key's security is left out: the records of a
    take-over read the same)."""
    found = collections.defaultdict(collections.Counter)
    for body in bodies(result):
        for head, kind in OUTCOME_KINDS.items():
            if body.startswith(head) and body[len(head):].startswith(ITEMS):
                what = body[len(head):]
                if kind == "conflict":
                    what = what[:-len(": changed since the cleaning")]
                found[kind][what] += 1
        if body.startswith("ERROR: Could not restore "):
            found["failed"][body] += 1
    return {kind: items for kind, items in found.items() if items}


class Infected:
    """A fresh copy of the test prefix with the whole infection planted, and
    what it held before any run."""

    def __init__(self, name, bulk=0):
        self.prefix = winelib.Prefix.clone(name)
        # The runs' folders outlive the prefix, for the checks after it.
        self.work = self.prefix.path + "-runs"
        shutil.rmtree(self.work, ignore_errors=True)
        self.runs = 0
        try:
            self.before_locking = plant(self.prefix, bulk)
            self.before = take_state(self.prefix)
        except BaseException:
            self.prefix.close()
            raise

    def close(self):
        self.prefix.close()

    def remove_runs(self):
        if not os.environ.get("DREVANIX_KEEP_PREFIX"):
            shutil.rmtree(self.work, ignore_errors=True)

    def cwd(self, name):
        self.runs += 1
        path = os.path.join(self.work, "%02d-%s" % (self.runs, name))
        os.makedirs(path)
        return path

    def run(self, name, args=(), program=None, env=None):
        return self.prefix.run_program(list(args), cwd=self.cwd(name), program=program, env=env)

    def undo(self, name, journal):
        return self.run(name, ["/u", reportlib.windows_path(journal)])

    def state(self):
        return take_state(self.prefix)

    def state_and_locks(self):
        """The state, and the locked keys' values read through a moment's
        opening."""
        state = take_state(self.prefix)
        return state, behind_locks(self.prefix, state)

    def assert_as_before(self, case, state_and_locks):
        state, opened = state_and_locks
        case.assertEqual(state.diff(self.before), [])
        for name, _, _ in LOCKED:
            case.assertEqual(locked_diff(self.before_locking[name], opened[name]), [], "behind the lock: " + name)


def check_undo_run(case, result, code):
    """Exit code, summary, report and the log's frame of an undo run: no
    detection, no restart."""
    case.assertEqual(result.code, code, result.output)
    report = reportlib.report_of(result)
    reportlib.check_summary(case, result, report)
    case.assertEqual((report["run"]["mode"], report["run"]["modes"]["undo"]), ("undo", True))
    case.assertEqual(report["result"], "restored" if code == 0 else "failed")
    case.assertFalse(report["restart_needed"])
    records = bodies(result)
    case.assertEqual(records[-1], "End")
    case.assertNotIn("INFO: Scanning for system infection...", records)
    return report


def expected(**kinds):
    return {kind.replace("_", " "): items for kind, items in kinds.items() if items}


def assert_outcomes(case, result, want):
    """The undo run's outcome records are exactly `want`; a mismatch is
    shown as what is missing and what is unexpected, per kind."""
    got = outcomes(result)
    wrong = {}
    for kind in set(got) | set(want):
        g, w = got.get(kind, collections.Counter()), want.get(kind, collections.Counter())
        if g != w:
            wrong[kind] = {"missing": dict(w - g), "unexpected": dict(g - w)}
    case.assertEqual(wrong, {})


def offline_item(what):
    """An item in the offline profile's hive, which the cleaning mounted under
    a name of its own holding the SID."""
    return ("\\Registry\\User\\DrevanixCleaner.%s." % OFFLINE_SID).upper() in what.upper()


def without_run(what):
    """An item's name with the process id of the run that mounted its hive
    left out: each run mounts the offline profile under a name of its own."""
    return re.sub(r"(DrevanixCleaner\.S-[0-9-]+)\.[0-9]+", r"\1.<run>", what) if what else what


def mount_of(result, sid):
    """Where the run mounted the profile of `sid`: the program's prefix, the
    SID and the run's process id (which its log's name ends with)."""
    pid = int(result.log_files()[-1].rsplit(".", 2)[-2])
    return "DrevanixCleaner.%s.%d" % (sid, pid)


def put_back(journal, restored, in_place=()):
    """The outcomes of an undo run that puts back `restored` and finds
    `in_place` as they were. Wine never writes a mounted hive back to its
    file, so the cleaning's changes to the offline profile's hive were gone
    when the run unloaded it: its items are always found in place."""
    restored = journal.whats(restored)
    offline = collections.Counter({w: n for w, n in restored.items() if offline_item(w)})
    return expected(restored=restored - offline, in_place=journal.whats(in_place) + offline)


# ---- clean, undo, undo again ------------------------------------------------------------
class Reference:
    """The module's prefix: cleaned, put back, put back again. Its journal
    also tells the other classes what the cleaning changes, in which order."""

    def __init__(self):
        self.infected = m = Infected("undo")
        try:
            self.cleaning = m.run("clean")
            self.journal_path = journal_of(self.cleaning)
            with open(self.journal_path, "rb") as f:
                self.journal = Journal(f.read())
            self.after_cleaning = m.state()
            self.undo = m.undo("undo", self.journal_path)
            self.after_undo = m.state_and_locks()
            self.again = m.undo("undo-again", self.journal_path)
            self.after_again = m.state()
        except BaseException:
            m.close()
            m.remove_runs()
            raise


REFERENCE = None


def setUpModule():
    global REFERENCE
    REFERENCE = Reference()


def tearDownModule():
    if REFERENCE:
        REFERENCE.infected.close()
        REFERENCE.infected.remove_runs()


class CleanThenUndo(unittest.TestCase):
    def test_the_cleaning_keeps_every_change_in_its_journal(self):
        r = REFERENCE
        self.assertEqual(r.cleaning.code, 5, r.cleaning.output)
        self.assertFalse([b for b in bodies(r.cleaning) if b.startswith("ERROR: ")])
        name = os.path.basename(r.journal_path)
        self.assertIn("INFO: Every change is kept in the undo journal " + name, bodies(r.cleaning))
        report = reportlib.report_of(r.cleaning)
        self.assertEqual((report["run"]["mode"], report["run"]["undo_journal"]), ("clean", name))
        self.assertEqual(r.journal.machine_guid.upper(), report["host"]["machine_guid"].upper())

    def test_the_cleaning_changed_every_root(self):
        # The offline profile's hive is left out: Wine never writes a mounted
        # hive back to its file (OfflineProfileWrittenBack checks that hive).
        r = REFERENCE
        changed = r.infected.before.diff(r.after_cleaning)
        for root in ("software64", "software32", "user1", "user2", "file"):
            with self.subTest(root=root):
                self.assertTrue([line for line in changed if line.startswith(root)], changed)
        # The locks gave way: what the cleaning left in the user's Run key is
        # readable, and the variant's locked key is gone.
        self.assertIn("Software\\Microsoft\\Windows\\CurrentVersion\\Run", r.after_cleaning.registry["user1"])
        self.assertNotIn("zqxswlock", r.after_cleaning.registry["software64"])

    def test_undo_gives_back_everything(self):
        r = REFERENCE
        r.infected.assert_as_before(self, r.after_undo)
        assert_outcomes(self, r.undo, put_back(r.journal, r.journal.records))
        records = bodies(r.undo)
        self.assertFalse([b for b in records if b.startswith("ERROR: ")], records)
        mount = mount_of(r.undo, OFFLINE_SID)
        self.assertIn("INFO: Profile %s [%s]: loaded %s at [%s\\%s] and %s at [%s\\%s_Classes]"
                      % (OFFLINE_SID, OFFLINE_DIR, OFFLINE_HIVE, USERS, mount, OFFLINE_CLASSES, USERS,
                         mount), records)
        report = check_undo_run(self, r.undo, 0)
        undo = report["undo"]
        self.assertEqual(report["run"]["undo_journal"], reportlib.windows_path(r.journal_path))
        self.assertEqual(undo["records"], len(r.journal.records))
        self.assertEqual((undo["conflicts"], undo["failed"], undo["not_restorable"]), (0, 0, 0))
        self.assertEqual(undo["restored"] + undo["in_place"], undo["records"])

    def test_a_second_undo_changes_nothing(self):
        r = REFERENCE
        after_undo, _ = r.after_undo
        self.assertEqual(r.after_again.diff(after_undo), [])
        assert_outcomes(self, r.again, expected(in_place=r.journal.whats(r.journal.records)))
        report = check_undo_run(self, r.again, 0)
        self.assertEqual((report["undo"]["restored"], report["undo"]["in_place"]), (0, len(r.journal.records)))


# ---- damaged journals ------------------------------------------------------------------------
def inside(path, ancestor):
    a, b = path.upper(), ancestor.upper()
    return a == b or a.startswith(b + "\\")


def stands_alone(journal, k):
    """No record before k names an item inside a key or folder that a record
    from k on removes: what comes before k can be put back without it."""
    later = [r.path for r in journal.records[k:] if r.type in (KEY_TREE, DIRECTORY)]
    return not any(inside(r.path, path) for r in journal.records[:k] if r.path for path in later)


def where(record):
    """(snapshot root, path in it) of the key or file a record removed; None
    for the offline profile's hive (Wine never wrote the removal into it)."""
    if record.type in (FILE, DIRECTORY):
        return "file", os.path.join(*record.path[3:].split("\\"))
    path = record.path.upper()
    software = "\\REGISTRY\\MACHINE\\SOFTWARE\\"
    if path.startswith(software):
        rel = record.path[len(software):]
        if record.view == 0x200:  # the 32-bit view's keys live below Wow6432Node
            rel = ("Classes\\Wow6432Node" + rel[7:]) if rel.upper().startswith("CLASSES\\") else "Wow6432Node\\" + rel
        return "software64", rel
    for root, sid in (("user1", U1), ("user2", U2)):
        hive = "\\REGISTRY\\USER\\%s\\" % sid
        if path.startswith(hive):
            return root, record.path[len(hive):]
    return None


def present(state, record):
    root, rel = where(record)
    names = state.files if root == "file" else state.registry[root]
    return rel.upper() in {name.upper() for name in names}


def rewrite_header(data, machine_guid):
    """The journal with another machine GUID of the same length, its header
    checksum made right."""
    journal = Journal(data)
    assert len(machine_guid) == len(journal.machine_guid)
    out = bytearray(data)
    out[journal.guid_at:journal.guid_at + 2 * len(machine_guid)] = machine_guid.encode("utf-16-le")
    end = 16 + journal.header_length
    out[end:end + 4] = struct.pack("<I", zlib.crc32(bytes(out[16:end])))
    return bytes(out)


NOT_A_JOURNAL = "ERROR: Not an undo journal (no valid header): "


class DamagedJournals(unittest.TestCase):
    """On the module's prefix, cleaned once more: journals refused whole
    (each must leave everything as the cleaning left it), then one damaged
    in a middle record, one cut inside its last record, and the whole
    journal after them."""

    @classmethod
    def setUpClass(cls):
        m = REFERENCE.infected
        cls.cleaning = m.run("clean-again")
        with open(journal_of(cls.cleaning), "rb") as f:
            good = f.read()
        cls.journal = j = Journal(good)
        cls.cleaned = m.state()
        folder = m.cwd("journals")

        def undo(name, data):
            path = os.path.join(folder, name + ".undo")
            with open(path, "wb") as f:
                f.write(data)
            return m.undo(name, path), reportlib.windows_path(path)

        guid = j.machine_guid
        other = ("0" if guid[0] != "0" else "1") + guid[1:]
        cls.refused = []
        for name, data, error in [
            ("empty", b"", NOT_A_JOURNAL),
            ("random", random.Random(7).randbytes(len(good)), NOT_A_JOURNAL),
            ("truncated-header", good[:16 + j.header_length // 2], NOT_A_JOURNAL),
            ("version-4", good[:8] + struct.pack("<I", 4) + good[12:],
             "ERROR: Undo journal of format version 4, which this program cannot read: "),
            ("other-machine", rewrite_header(good, other),
             "ERROR: Undo journal %s was made on another machine (" + other),
        ]:
            result, path = undo(name, data)
            cls.refused.append((name, result, error.replace("%s", path), m.state()))

        # The damage sits in a middle record that no earlier one depends on.
        n = len(j.records)
        cls.k = k = min((i for i in range(1, n - 1) if stands_alone(j, i)), key=lambda i: abs(i - n // 2))
        damaged = bytearray(good)
        damaged[(j.records[k].start + 8 + j.records[k].end - RECORD_CODE - 4) // 2] ^= 0xFF
        cls.damaged, cls.damaged_path = undo("damaged", bytes(damaged))
        cls.after_damage = m.state()
        last = j.records[-1]
        cls.cut, cls.cut_path = undo("cut", good[:(last.start + last.end) // 2])
        cls.whole = m.undo("whole", journal_of(cls.cleaning))
        cls.after = m.state_and_locks()

    def test_refused_journals_change_nothing(self):
        for name, result, error, after in self.refused:
            with self.subTest(journal=name):
                self.assertEqual(after.diff(self.cleaned), [])
                assert_outcomes(self, result, {})
                errors = [b for b in bodies(result) if b.startswith("ERROR: ")]
                self.assertEqual(len(errors), 1, errors)
                self.assertTrue(errors[0].startswith(error), (errors, error))
                report = check_undo_run(self, result, 10)
                self.assertEqual(report["undo"]["restored"], 0)

    def test_a_damaged_record_puts_back_only_what_comes_before_it(self):
        j, k = self.journal, self.k
        assert_outcomes(self, self.damaged, put_back(j, j.records[:k]))
        # What it says, the registry and the files say too: each key and
        # file removed before the damaged record is back, none after it.
        for i, record in enumerate(j.records):
            if record.type in (KEY_TREE, FILE, DIRECTORY) and where(record):
                self.assertEqual(present(self.after_damage, record), i < k, record.what)
        self.assertIn("ERROR: Undo journal damaged at record %d, offset %d (checksum or contents wrong); only the %d "
                      "records before it can be trusted: %s" % (k, j.records[k].start, k, self.damaged_path),
                      bodies(self.damaged))
        check_undo_run(self, self.damaged, 10)

    def test_a_journal_cut_inside_its_last_record_counts_up_to_the_cut(self):
        j, k, n = self.journal, self.k, len(self.journal.records)
        self.assertTrue(stands_alone(j, n - 1), "the last record holds earlier ones")
        # What the damaged journal put back is in place; the rest up to the
        # cut is put back now.
        assert_outcomes(self, self.cut, put_back(j, j.records[k:-1], j.records[:k]))
        self.assertIn("INFO: Undo journal ends inside record %d at offset %d (the writing run stopped there); the %d "
                      "records before it are the whole journal: %s"
                      % (n - 1, j.records[-1].start, n - 1, self.cut_path), bodies(self.cut))
        check_undo_run(self, self.cut, 0)

    def test_the_whole_journal_then_puts_back_the_last_record(self):
        j = self.journal
        REFERENCE.infected.assert_as_before(self, self.after)
        assert_outcomes(self, self.whole, put_back(j, j.records[-1:], j.records[:-1]))
        check_undo_run(self, self.whole, 0)


# ---- cleanings that did not end ---------------------------------------------------------------
class StoppedCleaning(unittest.TestCase):
    """The test build ends the process right after its N-th change, as a
    cleaning stopped from outside would end; each N on a fresh copy of the
    infected prefix. One journal also gets the first half of the record the
    run would have written next: a run stopped while writing it."""

    @classmethod
    def setUpClass(cls):
        reference = REFERENCE.journal
        changes = len(reference.changes())
        cls.cases = []
        try:
            for n, torn in ((1, False), (changes // 2, True), (changes - 1, False)):
                case = types.SimpleNamespace(n=n, torn=torn, infected=Infected("undo-stop-%d" % n))
                cls.cases.append(case)
                m = case.infected
                try:
                    case.stopped = m.run("stopped", program=winelib.SEAMS_PROGRAM,
                                         env={"DREVANIX_SEAM_STOP_AFTER_CHANGES": str(n)})
                    path = journal_of(case.stopped)
                    with open(path, "rb") as f:
                        case.journal = Journal(f.read())
                    if torn:
                        following = reference.records[len(case.journal.records)]
                        with open(path, "ab") as f:
                            f.write(reference.data[following.start:(following.start + following.end) // 2])
                    case.undo = m.undo("undo", path)
                    case.after = m.state_and_locks()
                finally:
                    m.close()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for case in cls.cases:
            case.infected.remove_runs()

    def test_the_journal_of_a_stopped_cleaning_gives_back_the_machine(self):
        reference = REFERENCE.journal
        for case in self.cases:
            with self.subTest(stopped_after=case.n):
                self.assertEqual(case.stopped.code, 9, case.stopped.output)
                # Each change made has its record, written before it.
                j = case.journal
                self.assertEqual(len(j.changes()), case.n)
                self.assertEqual([without_run(r.what) for r in j.records],
                                 [without_run(r.what) for r in reference.records[:len(j.records)]])
                case.infected.assert_as_before(self, case.after)
                assert_outcomes(self, case.undo, put_back(j, j.records))
                if case.torn:
                    self.assertTrue([b for b in bodies(case.undo) if b.startswith(
                        "INFO: Undo journal ends inside record %d at offset %d " % (len(j.records), len(j.data)))],
                        bodies(case.undo))
                check_undo_run(self, case.undo, 0)


class KilledCleaning(unittest.TestCase):
    """A cleaning killed while it works (many more infected values make it
    work for a while): the journal it left gives back the machine."""

    BULK = 600
    KILL_AT = 64 << 10  # journal bytes: a hundred or so records into the changes

    @classmethod
    def setUpClass(cls):
        cls.infected = m = Infected("undo-killed", bulk=cls.BULK)
        try:
            cwd = m.cwd("killed")
            with open(os.path.join(cwd, "output.txt"), "wb") as out:
                proc = subprocess.Popen(["wine", winelib.PROGRAM], cwd=cwd, env=m.prefix.env, stdout=out,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
                cls.journal_size = 0
                while proc.poll() is None:
                    names = [f for f in os.listdir(cwd) if f.endswith(".undo")]
                    cls.journal_size = os.path.getsize(os.path.join(cwd, names[0])) if names else 0
                    if cls.journal_size >= cls.KILL_AT:
                        proc.kill()
                        break
                    time.sleep(0.005)
                cls.code = proc.wait(timeout=120)
            cls.killed = winelib.Result(cls.code, "", cwd)
            cls.undo = m.undo("undo", journal_of(cls.killed))
            cls.after = m.state_and_locks()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.infected.close()
        cls.infected.remove_runs()

    def test_the_journal_of_a_killed_cleaning_gives_back_the_machine(self):
        self.assertEqual(self.code, -signal.SIGKILL,
                         "the cleaning ended before it was killed (journal of %d bytes)" % self.journal_size)
        # The run takes its report's name at its start; a run that ended
        # would have written the report into it.
        self.assertFalse([f for f in os.listdir(self.killed.cwd)
                          if f.endswith(".json") and os.path.getsize(os.path.join(self.killed.cwd, f)) > 0],
                         "the killed run ended")
        self.infected.assert_as_before(self, self.after)
        self.assertFalse([b for b in bodies(self.undo) if b.startswith("ERROR: ")], bodies(self.undo))
        check_undo_run(self, self.undo, 0)


# ---- the offline profile, written back as Windows does --------------------------------------------
class OfflineProfileWrittenBack(unittest.TestCase):
    """Windows writes a mounted hive back to its file when it is unloaded;
    Wine does not. Here the test build saves each mount as the run unloads
    it, and the test puts that copy in place of the profile's file, as
    Windows would have: the undo run then finds the cleaned hive and puts
    the removed items back into it."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = p = winelib.Prefix.clone("undo-offline")
        try:
            reglib.run_plan(p, offline_profile_plan(p, reglib.Plan()))
            cls.before = cls.hives()
            cls.cleaning = cls.saving_mounts("clean", [])
            cls.after_cleaning = cls.hives()
            journal = reportlib.windows_path(journal_of(cls.cleaning))
            cls.undo = cls.saving_mounts("undo", ["/u", journal])
            cls.after_undo = cls.hives()
            cls.again = cls.saving_mounts("again", ["/u", journal])
            cls.after_again = cls.hives()
        except BaseException:
            p.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.prefix.close()

    @classmethod
    def saving_mounts(cls, name, args):
        saved = cls.prefix.drive_c("saved-" + name)
        os.makedirs(saved)
        cwd = os.path.join(cls.prefix.path, "runs", name)
        os.makedirs(cwd)
        result = cls.prefix.run_program(args, cwd=cwd, program=winelib.SEAMS_PROGRAM,
                                        env={"DREVANIX_SEAM_SAVE_MOUNTS": "C:\\saved-" + name})
        for mount, file in ((OFFLINE_SID, OFFLINE_HIVE), (OFFLINE_SID + "_Classes", OFFLINE_CLASSES)):
            shutil.copyfile(os.path.join(saved, mount + ".hive"), unix_path(cls.prefix, file))
        return result

    @classmethod
    def hives(cls):
        plan = reglib.Plan().load(CHECK_MOUNT, OFFLINE_HIVE).load(CHECK_MOUNT + "_C", OFFLINE_CLASSES)
        roots = [(name, path, view) for name, path, view in ROOTS if name.startswith("offline")]
        read = read_dumps(plan, roots)
        plan.unload(CHECK_MOUNT).unload(CHECK_MOUNT + "_C")
        reglib.run_plan(cls.prefix, plan)
        return read()

    def diff(self, a, b):
        return [line for name in a for line in reglib.diff(a[name], b[name])]

    def test_the_cleaned_hive_gets_back_what_was_removed(self):
        self.assertEqual(self.cleaning.code, 5, self.cleaning.output)
        for name in self.before:
            with self.subTest(hive=name):
                self.assertTrue(reglib.diff(self.before[name], self.after_cleaning[name]))
        self.assertEqual(self.diff(self.before, self.after_undo), [])
        with open(journal_of(self.cleaning), "rb") as f:
            journal = Journal(f.read())
        assert_outcomes(self, self.undo, expected(restored=journal.whats(journal.records)))
        check_undo_run(self, self.undo, 0)
        # A second time: everything is in place.
        self.assertEqual(self.diff(self.after_undo, self.after_again), [])
        assert_outcomes(self, self.again, expected(in_place=journal.whats(journal.records)))
        check_undo_run(self, self.again, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
