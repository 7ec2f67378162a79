"""The registry traversal against a planted registry: what a scan that removes
one string leaves behind, byte for byte, in both views and every user hive."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import reglib  # noqa: E402
from reglib import REG_BINARY, REG_DWORD, REG_EXPAND_SZ, REG_MULTI_SZ, REG_NONE, REG_SZ  # noqa: E402
from winelib import Prefix, tool  # noqa: E402

MARK = "DrevanixMark"
SUB = "Software\\DrevanixE2E"
EXTRA_SID = "S-1-5-21-5-5-5-1005"


def filler(plan, root, view):
    """Values and keys that no visit may change."""
    plan.value(root, "", REG_SZ, "default text", view)
    plan.value(root, "dword", REG_DWORD, reglib.dword(0xDEADBEEF), view)
    plan.value(root, "binary", REG_BINARY, bytes(range(256)), view)
    plan.value(root, "none-empty", REG_NONE, b"", view)
    plan.value(root, "odd", REG_SZ, b"a\x00b", view)
    plan.value(root, "unterminated", REG_EXPAND_SZ, reglib.utf16("%SystemRoot%\\x.exe"), view)
    plan.value(root, "zero-first", REG_SZ, b"\x00\x41" + reglib.sz(MARK), view)
    plan.value(root, "multi-empty", REG_MULTI_SZ, reglib.multi_sz(["one", "", MARK]), view)
    plan.value(root, "name\0with\0nuls", REG_SZ, "nul-named", view)
    plan.value(root, "name", REG_SZ, "twin of the NUL name", view)
    plan.fill(root, "huge", REG_BINARY, b"\x5a\xa5", 300000, view)
    plan.value(root + "\\Deeper", "hidden", REG_SZ, MARK + " below the visited key", view)
    plan.value(root + "\\Locked", "inside", REG_SZ, MARK + " in a locked key", view)
    plan.deny_all(root + "\\Locked", view)


class TraversalOnPlantedRegistry(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = Prefix.clone("registry-traversal")

    @classmethod
    def tearDownClass(cls):
        cls.prefix.close()

    def visit(self, hive, view, subpath):
        code, text = self.prefix.wine([tool("regvisit"), hive, str(view), subpath, MARK])
        self.assertEqual(code, 0, text)
        return [line.split("\t") for line in text.splitlines() if line.count("\t") == 3]

    def test_machine_value_loses_one_string_and_nothing_else(self):
        key = reglib.machine(SUB)
        plan = reglib.Plan()
        for view in (32, 64):
            filler(plan, key, view)
        plan.value(key, "evil", REG_MULTI_SZ,
                   reglib.multi_sz(["keep1", MARK + " run", "keep2"])[:-2] + reglib.sz("") + reglib.sz("after"),
                   64)
        # The 32-bit view holds its own copy with a path that the callback
        # sees redirected but that must go back exactly as stored.
        sysdir = "C:\\WINDOWS\\system32\\kept.exe"
        plan.value(key, "evil", REG_MULTI_SZ, reglib.multi_sz([sysdir, MARK]), 32)
        reglib.plant(self.prefix, plan)
        before64, before32 = reglib.snapshots(self.prefix, [(key, 64), (key, 32)])

        visits = self.visit("machine", 64, SUB)
        after64, after32 = reglib.snapshots(self.prefix, [(key, 64), (key, 32)])
        self.assertEqual(reglib.diff(before32, after32), [])
        changes = reglib.diff(before64, after64)
        self.assertEqual(len(changes), 1, changes)
        self.assertEqual(after64[""].values["evil"],
                         (REG_MULTI_SZ, reglib.utf16("keep1\0keep2\0\0after\0")))
        removed = [v for v in visits if v[3] == "remove"]
        self.assertEqual([v[2] for v in removed], [MARK + " run"])
        seen = {v[2] for v in visits}
        self.assertIn("one", seen)  # strings before the empty one
        self.assertNotIn(MARK + " below the visited key", seen)
        self.assertNotIn("after", seen)  # behind the empty string: never visited

        visits = self.visit("machine", 32, SUB)
        after32 = reglib.snapshot(self.prefix, key, 32)
        changes = reglib.diff(before32, after32)
        self.assertEqual(len(changes), 1, changes)
        self.assertEqual(after32[""].values["evil"], (REG_MULTI_SZ, reglib.sz(sysdir) + b"\0\0"))
        shown = [v[2] for v in visits if v[1] == reglib.utf16("evil").hex()]
        self.assertEqual(len(shown), 2)
        self.assertNotEqual(shown[0].lower(), sysdir.lower())  # handed over as the WOW64 directory
        self.assertTrue(shown[0].lower().endswith("\\kept.exe"))

    def test_user_values_in_every_hive_but_classes(self):
        sids = [".Default", reglib.DEFAULT_USER_SID, EXTRA_SID, EXTRA_SID + "_Classes"]
        plan = reglib.Plan().user_hive(EXTRA_SID, "C:\\users\\extra")
        plan.key(reglib.USERS + "\\" + EXTRA_SID + "_Classes")
        for sid in sids:
            root = reglib.user(sid, SUB)
            plan.value(root, "run", REG_SZ, MARK + " in " + sid)
            plan.value(root, "other", REG_SZ, "stays in " + sid)
        reglib.plant(self.prefix, plan)
        roots = [(reglib.user(sid, SUB), None) for sid in sids]
        before = reglib.snapshots(self.prefix, roots)
        profile = reglib.snapshot(self.prefix, reglib.PROFILE_LIST + "\\" + EXTRA_SID, 64)
        self.assertEqual(profile[""].values["ProfileImagePath"], (REG_EXPAND_SZ, reglib.sz("C:\\users\\extra")))

        visits = self.visit("user", 64, SUB)
        after = reglib.snapshots(self.prefix, roots)
        for sid, b, a in zip(sids, before, after):
            expected = [] if sid.endswith("_Classes") else ["value removed: <root> ['run']"]
            self.assertEqual(reglib.diff(b, a), expected, sid)
        visited = sorted({v[0] for v in visits})
        self.assertEqual(visited, sorted(reglib.user(sid, SUB) for sid in sids[:3]))


if __name__ == "__main__":
    unittest.main()
