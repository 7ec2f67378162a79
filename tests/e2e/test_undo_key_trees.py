"""Threat keys deleted whole and put back by /u, end to end.

A user's hijacked class key {73E709EA-...} holds a subkey that the threat
locked against the administrators, with a locked subkey of its own: the
cleaning takes each locked subkey over the way it takes a locked key over
(the security found kept in the journal first), deletes the class key
whole, and /u puts every key back with its values and its owner and access
list.

Key security lives in the wineserver's memory: the prefix keeps one
persistent wineserver from planting to its last check."""
import os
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

if __name__ == "__main__":
    unittest.main(verbosity=2)
