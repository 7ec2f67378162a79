"""Threat keys deleted whole and put back by /u, end to end.

A user's hijacked class key {73E709EA-...} holds a subkey that the threat
locked against the administrators, with a locked subkey of its own: the
cleaning takes each locked subkey over the way it takes a locked key over
(the security found kept in the journal first), deletes the class key
whole, and /u puts every key back with its values and its owner and access
list.

A user's registered class key {AB8902B4-...} and its subkey are volatile:
the journal records them so and /u creates them volatile again (they take
no persistent subkey, and a wineserver restart drops them, as a Windows
restart would), while the persistent class key beside them stays
persistent. Wine does not answer the key-flags query through which the
cleaning asks Windows whether a key is volatile: the cleaning here is the
test build's, which answers that query from what Wine keeps.

Key security lives in the wineserver's memory: each prefix keeps one
persistent wineserver from planting to its last check."""
import os
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import reglib  # noqa: E402
import reportlib  # noqa: E402
import scanslib as s  # noqa: E402
import winelib  # noqa: E402

REG_SZ = reglib.REG_SZ
U1 = s.CURRENT_USER
THREAT_LOCK = "O:BAD:P(A;;KR;;;SY)"
OPENED = "O:BAD:(A;;KA;;;BA)"
CLASS_KEY = reglib.user(U1, "Software\\Classes\\CLSID\\" + s.HIJACKED)
LOCKED = CLASS_KEY + "\\InprocServer32"
DEEPER = LOCKED + "\\Deeper"
# The tree as planted: relative path -> values.
TREE = {
    "": {"": (REG_SZ, reglib.sz("hijack"))},
    "InprocServer32": {"": (REG_SZ, reglib.sz("C:\\ProgramData\\x.dll")),
                       "ThreadingModel": (REG_SZ, reglib.sz("Both"))},
    "InprocServer32\\Deeper": {"Data": (reglib.REG_BINARY, bytes(range(7)))},
    "ProgID": {"": (REG_SZ, reglib.sz("x.y"))},
}


def bodies(result):
    return [b for _, b in winelib.log_records(result.log_text() or "")]


def journal_of(result):
    names = [f for f in os.listdir(result.cwd) if f.endswith(".undo")]
    assert len(names) == 1, os.listdir(result.cwd)
    return os.path.join(result.cwd, names[0])


class LockedSubkeys(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = p = winelib.Prefix.clone("undo-key-trees")
        plan = reglib.Plan()
        for rel, values in TREE.items():
            for name, (type_, data) in values.items():
                plan.value(CLASS_KEY + ("\\" + rel if rel else ""), name, type_, data, view=64)
        plan.sddl(DEEPER, THREAT_LOCK, view=64)
        plan.sddl(LOCKED, THREAT_LOCK, view=64)
        reglib.plant(p, plan)
        cls.cleaning = p.run_program([])
        cls.after_cleaning = reglib.snapshot(p, CLASS_KEY, view=64)
        cls.undo = reportlib.run_full_code(p, ["/u", reportlib.windows_path(journal_of(cls.cleaning))])
        cls.back = cls.behind_locks()

    @classmethod
    def tearDownClass(cls):
        cls.prefix.close()

    @classmethod
    def behind_locks(cls):
        """The tree as /u left it: as seen through its locks, with the outer
        lock opened for the moment, and with both opened (each put back as
        found after)."""
        locked = reglib.snapshot(cls.prefix, CLASS_KEY, view=64)
        outs = [os.path.join(cls.prefix.path, name) for name in ("half-open.txt", "open.txt")]
        plan = reglib.Plan()
        plan.sddl(LOCKED, OPENED, view=64)
        plan.dump(CLASS_KEY, outs[0], view=64)
        plan.sddl(DEEPER, OPENED, view=64)
        plan.dump(CLASS_KEY, outs[1], view=64)
        plan.sddl(DEEPER, THREAT_LOCK, view=64)
        plan.sddl(LOCKED, THREAT_LOCK, view=64)
        reglib.run_plan(cls.prefix, plan)
        dumps = []
        for out in outs:
            with open(out, encoding="utf-8") as f:
                dumps.append(reglib.parse_dump(f.read()))
            os.remove(out)
        return [locked] + dumps

    def test_the_cleaning_takes_each_locked_subkey_over_and_deletes_the_key_whole(self):
        self.assertEqual(self.cleaning.code, 5, self.cleaning.output)
        self.assertEqual(self.after_cleaning, {})
        records = bodies(self.cleaning)
        self.assertFalse([b for b in records if b.startswith("ERROR: ")], records)
        self.assertIn(("INFO: Deleted classid [%s]" % CLASS_KEY).upper(), [b.upper() for b in records])
        # Deleted: none of them is given anything back.
        self.assertFalse([b for b in records if b.startswith("INFO: Restored the owner")], records)
        taken = [b for b in records if b.startswith("INFO: Took over key [")]
        # Each locked subkey once, with the lock it had; the class key itself
        # was open to the administrators.
        self.assertEqual(sorted(b[len("INFO: Took over key ["):b.index("]")].upper() for b in taken),
                         sorted(k.upper() for k in (LOCKED, DEEPER)), records)
        for b in taken:
            self.assertTrue(b.endswith("D:P(A;;KR;;;SY))"), b)
        report = reportlib.report_of(self.cleaning)
        security = [(c["key"].upper(), c["action"]) for c in report["key_security"]]
        self.assertEqual(sorted(security), sorted((k.upper(), "taken_over") for k in (LOCKED, DEEPER)))

    def test_undo_puts_every_key_back_with_its_owner_and_access_list(self):
        self.assertEqual(self.undo.code, 0, self.undo.output)
        records = bodies(self.undo)
        self.assertFalse([b for b in records if b.startswith("ERROR: ")], records)
        self.assertIn(("INFO: Restored key [%s]" % CLASS_KEY).upper(), [b.upper() for b in records])
        # The security kept at each take-over is what the tree brought back.
        in_place = sorted(b.upper() for b in records if b.startswith("INFO: In place: the owner and access list"))
        self.assertEqual(in_place, sorted(("INFO: In place: the owner and access list of key [%s]" % k).upper()
                                          for k in (LOCKED, DEEPER)))
        locked, half_open, opened = self.back
        # Through the locks: the class key and its open subkey, the locked
        # subkey with the threat's lock.
        self.assertEqual(locked[""].values, TREE[""])
        self.assertEqual(locked["ProgID"].values, TREE["ProgID"])
        self.assertIsNotNone(locked["InprocServer32"].denied)
        self.assertEqual(locked["InprocServer32"].sddl, THREAT_LOCK)
        self.assertNotIn("InprocServer32\\Deeper", locked)
        # Behind the outer lock, the deeper key with its own lock.
        self.assertEqual(half_open["InprocServer32"].values, TREE["InprocServer32"])
        self.assertIsNotNone(half_open["InprocServer32\\Deeper"].denied)
        self.assertEqual(half_open["InprocServer32\\Deeper"].sddl, THREAT_LOCK)
        # Behind both: every value.
        self.assertEqual({rel: key.values for rel, key in opened.items()}, TREE)

# ---- volatile keys ----------------------------------------------------------------------
REGISTERED_KEY = reglib.user(U1, "Software\\Classes\\CLSID\\" + s.REGISTERED)
KEY_TREE = 2


def string_at(data, at):
    end = at + 4 + 2 * struct.unpack_from("<I", data, at)[0]
    return data[at + 4:end].decode("utf-16-le", "surrogatepass"), end


def node_at(data, at):
    """(name, is volatile, [children]) of the key node at `at`, and the
    offset after it (schema/undo-format.md, version 2)."""
    name, at = string_at(data, at)
    _, at = string_at(data, at)  # class
    at += 4 + struct.unpack_from("<I", data, at)[0]  # security
    at += 1  # is link
    _, at = string_at(data, at)  # link target
    is_volatile = data[at] == 1
    at += 1
    values = struct.unpack_from("<I", data, at)[0]
    at += 4
    for _ in range(values):
        _, at = string_at(data, at)
        at += 4
        at += 4 + struct.unpack_from("<I", data, at)[0]
    children = []
    count = struct.unpack_from("<I", data, at)[0]
    at += 4
    for _ in range(count):
        child, at = node_at(data, at)
        children.append(child)
    return (name, is_volatile, children), at


def journal_trees(path):
    """{key path: root node} of the journal's key tree records."""
    with open(path, "rb") as f:
        data = f.read()
    assert struct.unpack_from("<I", data, 8)[0] == 3
    at = 16 + struct.unpack_from("<I", data, 12)[0] + 4 + 16 + 32  # the identity and keyed checksum
    trees = {}
    while at < len(data):
        length, type_ = struct.unpack_from("<II", data, at)
        if type_ == KEY_TREE:
            body = at + 8 + 1  # the hive kind
            for _ in range(4):  # mount name, SID, hive file, classes hive file
                _, body = string_at(data, body)
            key, body = string_at(data, body + 4)  # after the view
            trees[key.upper()], _ = node_at(data, body)
        at += 8 + length + 4 + 32  # the CRC and keyed checksum
    return trees


class VolatileKeys(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = p = winelib.Prefix.clone("undo-volatile-keys")
        plan = reglib.Plan()
        plan.volatile_key(REGISTERED_KEY, view=64)
        plan.volatile_key(REGISTERED_KEY + "\\LocalServer32", view=64)
        plan.value(REGISTERED_KEY, "", REG_SZ, "registered", view=64)
        plan.value(REGISTERED_KEY + "\\LocalServer32", "", REG_SZ, "C:\\ProgramData\\y.exe", view=64)
        plan.value(CLASS_KEY + "\\InprocServer32", "", REG_SZ, "C:\\ProgramData\\x.dll", view=64)
        plan.value(CLASS_KEY, "", REG_SZ, "hijack", view=64)
        reglib.plant(p, plan)
        cls.planted = [reglib.is_volatile(p, key, view=64) for key in (REGISTERED_KEY, CLASS_KEY)]
        cls.before = reglib.snapshots(p, [(REGISTERED_KEY, 64), (CLASS_KEY, 64)])
        cls.cleaning = p.run_program([], program=winelib.SEAMS_PROGRAM,
                                     env={"DREVANIX_SEAM_KEY_FLAGS_BY_PROBE": "1"})
        cls.journal = journal_of(cls.cleaning)
        cls.after_cleaning = reglib.snapshots(p, [(REGISTERED_KEY, 64), (CLASS_KEY, 64)])
        cls.undo = reportlib.run_full_code(p, ["/u", reportlib.windows_path(cls.journal)])
        cls.after_undo = reglib.snapshots(p, [(REGISTERED_KEY, 64), (CLASS_KEY, 64)])
        cls.volatile = {key: reglib.is_volatile(p, key, view=64)
                        for key in (REGISTERED_KEY, REGISTERED_KEY + "\\LocalServer32", CLASS_KEY,
                                    CLASS_KEY + "\\InprocServer32")}
        # What a restart keeps: the wineserver saves the registry without its
        # volatile keys.
        subprocess.run(["wineserver", "-k"], env=p.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       stdin=subprocess.DEVNULL, timeout=120)
        subprocess.run(["wineserver", "-w"], env=p.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       stdin=subprocess.DEVNULL, timeout=120)
        p.start()
        cls.after_restart = reglib.snapshots(p, [(REGISTERED_KEY, 64), (CLASS_KEY, 64)])

    @classmethod
    def tearDownClass(cls):
        cls.prefix.close()

    def test_the_journal_records_which_keys_were_volatile(self):
        self.assertEqual(self.planted, [True, False])
        self.assertEqual(self.cleaning.code, 5, self.cleaning.output)
        self.assertEqual(self.after_cleaning, [{}, {}])
        trees = journal_trees(self.journal)
        # Each class key is kept once, as the 64-bit view names it.
        registered = [t for k, t in trees.items() if k.endswith(s.REGISTERED.upper())]
        hijacked = [t for k, t in trees.items() if k.endswith(s.HIJACKED.upper())]
        self.assertEqual(registered, [(s.REGISTERED, True, [("LocalServer32", True, [])])])
        self.assertEqual(hijacked, [(s.HIJACKED, False, [("InprocServer32", False, [])])])

    def test_undo_creates_them_volatile_again_and_the_others_persistent(self):
        self.assertEqual(self.undo.code, 0, self.undo.output)
        self.assertEqual([reglib.diff(a, b) for a, b in zip(self.before, self.after_undo)], [[], []])
        self.assertEqual(self.volatile, {REGISTERED_KEY: True, REGISTERED_KEY + "\\LocalServer32": True,
                                         CLASS_KEY: False, CLASS_KEY + "\\InprocServer32": False})
        registered, hijacked = self.after_restart
        self.assertEqual(registered, {})
        self.assertEqual(reglib.diff(self.before[1], hijacked, ignore_security=True), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
