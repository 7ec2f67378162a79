"""No run leaves a key weaker than it found it. Keys carry access lists shaped
like Windows' own: the Explorer Run policy keys and Run keys as Windows
protects them, a COM class and its LocalServer32 as a component key (only
the installer may change it), a user's Run key and one of the threat's own
keys locked by the threat. Detection, list-only and a forced cleaning of a
clean machine change nothing, owners and access lists included; detection of
an infected one neither; cleaning removes the threat's items and puts every
key's security back, except the threat's lock, which gives way to what the
parent passes down. Wine keeps key security in memory only: each class keeps
one persistent wineserver from planting to its last check."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import reglib  # noqa: E402
import reportlib  # noqa: E402
import scanslib as s  # noqa: E402
import winelib  # noqa: E402

REG_SZ = reglib.REG_SZ
SID = reglib.DEFAULT_USER_SID
INSTALLER = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
# Owner Administrators: Wine grants no WRITE_OWNER through the privilege, so
# the installer cannot be the owner here as it is on Windows.
COMPONENT = "O:BAD:P(A;CI;KA;;;%s)(A;CI;KR;;;BA)(A;CI;KR;;;SY)(A;CI;KR;;;BU)" % INSTALLER
POLICY = "O:BAD:P(A;CI;KA;;;BA)(A;CI;KA;;;SY)(A;CI;KR;;;BU)"
THREAT_LOCK = "O:BAD:P(A;;KR;;;SY)"
USER_PARENT = "O:BAD:(A;CI;KA;;;BA)(A;CI;KA;;;SY)(A;CI;KA;;;%s)(A;CI;KR;;;RC)" % SID
USER_RUN_AFTER = "O:BAD:AI(A;CIID;KA;;;BA)(A;CIID;KA;;;SY)(A;CIID;KA;;;%s)(A;CIID;KR;;;RC)" % SID

CURRENT_VERSION = "Software\\Microsoft\\Windows\\CurrentVersion"
XSW_LOCKED = "Software\\zqxswlock"
ROOTS = [(reglib.machine("Software"), 64), (reglib.user(SID, "Software"), None)]


def user(sub):
    return reglib.user(SID, sub)


def machine(sub):
    return reglib.machine(sub)


def without_wine(snap):
    """Wine rewrites its own keys whenever a program starts."""
    return {p: k for p, k in snap.items()
            if not (p == "Wine" or p.startswith("Wine\\") or p.startswith("Wow6432Node\\Wine"))}


def protected_plan(infected):
    """The protected keys, with clean values; with `infected`, the threat's
    items in them and its locks."""
    p = reglib.Plan()
    for view in (64, 32):
        p.value(machine(s.POLICY_RUN), "SvcKeep", REG_SZ, s.GENUINE_RUN, view=view)
        p.value(machine(s.RUN), "VendorAgent", REG_SZ, s.GENUINE_RUN, view=view)
        p.value(machine(s.HIJACKED_CLASS), "", REG_SZ, "Drevanix class", view=view)
        p.value(machine(s.LOCAL_SERVER), "", REG_SZ,
                (s.LOCAL_SERVER_64 if view == 64 else s.LOCAL_SERVER_32) if infected else s.WMI_HOST_NT6,
                view=view)
    p.value(user(s.POLICY_RUN), "PolKeep", REG_SZ, s.GENUINE_RUN)
    p.value(user(s.RUN), "Genuine", REG_SZ, s.GENUINE_RUN)
    if infected:
        p.value(machine(s.POLICY_RUN), "Svc", REG_SZ, s.POLICY_MACHINE, view=64)
        p.value(user(s.POLICY_RUN), "Pol", REG_SZ, s.POLICY_USER)
        p.value(user(s.RUN), "Updater", REG_SZ, s.RUNDLL_USER)
        p.value(machine(XSW_LOCKED), "s1", REG_SZ, s.XSW_SCRIPT_MACHINE, view=64)
    for view in (64, 32):
        p.sddl(machine(s.POLICY_RUN), POLICY, view=view)
        p.sddl(machine(s.RUN), POLICY, view=view)
        p.sddl(machine(s.HIJACKED_CLASS), COMPONENT, view=view)
        p.sddl(machine(s.LOCAL_SERVER), COMPONENT, view=view)
    p.sddl(user(s.POLICY_RUN), POLICY)
    if infected:
        p.sddl(user(CURRENT_VERSION), USER_PARENT)
        p.sddl(user(s.RUN), THREAT_LOCK)
        p.sddl(machine(XSW_LOCKED), THREAT_LOCK, view=64)
    else:
        p.sddl(user(s.RUN), POLICY)
    return p


def everyone_entries(snaps):
    return {(i, path) for i, snap in enumerate(snaps) for path, key in snap.items()
            if key.sddl and ";WD)" in key.sddl}


class LeastPrivilege(unittest.TestCase):
    infected = None

    @classmethod
    def setUpClass(cls):
        cls.prefix = winelib.Prefix.clone("least-privilege-%s" % ("infected" if cls.infected else "clean"))
        try:
            reglib.plant(cls.prefix, protected_plan(cls.infected))
            cls.before = cls.snap()
        except BaseException:
            cls.prefix.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.prefix.close()

    @classmethod
    def snap(cls):
        return [without_wine(snap) for snap in reglib.snapshots(cls.prefix, ROOTS)]

    @classmethod
    def run_in(cls, name, args):
        cwd = os.path.join(cls.prefix.path, "runs", name)
        os.makedirs(cwd, exist_ok=True)
        return cls.prefix.run_program(args, cwd=cwd)

    def assert_unchanged(self, after, what):
        changes = [line for before, now in zip(self.before, after) for line in reglib.diff(before, now)]
        self.assertEqual(changes, [], what)

    def report(self, result):
        return reportlib.report_of(result)


class CleanMachine(LeastPrivilege):
    infected = False

    def test_no_run_changes_any_key(self):
        # The planting really gave the keys Windows-like lists.
        self.assertEqual(self.before[0]["Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\\Run"].sddl,
                         POLICY)
        for name, args in (("detect", ["/s"]), ("list", ["/n"]), ("forced", ["/f"])):
            with self.subTest(run=name):
                result = self.run_in(name, args)
                self.assertIn(result.code, (2, 5) if name == "forced" else (2,), result.output)
                self.assert_unchanged(self.snap(), name)
                self.assertEqual(self.report(result)["key_security"], [])


class InfectedMachine(LeastPrivilege):
    infected = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.detection = cls.run_in("detect", ["/s"])
            cls.after_detection = cls.snap()
            cls.cleaning = cls.run_in("clean", [])
            cls.after_cleaning = cls.snap()
        except BaseException:
            cls.prefix.close()
            raise

    def test_planting_is_in_place(self):
        run = self.before[1]["Microsoft\\Windows\\CurrentVersion\\Run"]
        self.assertIsNotNone(run.denied)
        self.assertEqual(run.sddl, THREAT_LOCK)
        self.assertEqual(self.before[0]["Classes\\CLSID\\%s\\LocalServer32" % s.HIJACKED].sddl, COMPONENT)

    def test_detection_finds_everything_and_changes_nothing(self):
        r = self.detection
        self.assertEqual(r.code, 10, r.output)
        records = [b for _, b in winelib.log_records(r.log_text())]
        for expected in ("WARNING: Found infected value [Svc] = '%s'" % s.POLICY_MACHINE,
                         "WARNING: Found infected value [Pol] = '%s'" % s.POLICY_USER,
                         "WARNING: Found infected value [Updater] = '%s'" % s.RUNDLL_USER,
                         "WARNING: Found infected value [] = '%s'" % s.LOCAL_SERVER_64,
                         "WARNING: Found infected value [s1]"):
            self.assertIn(expected, records)
        self.assertFalse([b for b in records if b.startswith("ERROR: ")], records)
        self.assert_unchanged(self.after_detection, "detection")
        # The locked keys were read through a take-over that was undone.
        security = self.report(r)["key_security"]
        self.assertTrue(security)
        self.assertTrue(all(item["succeeded"] for item in security), security)
        self.assertEqual({item["action"] for item in security}, {"taken_over", "restored"})

    def test_cleaning_removes_the_threat_and_puts_security_back(self):
        r = self.cleaning
        self.assertEqual(r.code, 5, r.output)
        after, before = self.after_cleaning, self.before
        for view_root in ("Classes\\CLSID\\%s" % s.HIJACKED, "Classes\\Wow6432Node\\CLSID\\%s" % s.HIJACKED):
            with self.subTest(key=view_root):
                server = after[0][view_root + "\\LocalServer32"]
                self.assertEqual(server.values[""], (REG_SZ, reglib.sz(s.WMI_HOST_NT6)))
                self.assertEqual(server.sddl, COMPONENT)
                self.assertEqual(after[0][view_root].sddl, before[0][view_root].sddl)
        policy = after[0]["Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\\Run"]
        self.assertEqual(sorted(policy.values), ["SvcKeep"])
        self.assertEqual(policy.sddl, POLICY)
        user_policy = after[1]["Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\\Run"]
        self.assertEqual(sorted(user_policy.values), ["PolKeep"])
        self.assertEqual(user_policy.sddl, POLICY)
        run = after[1]["Microsoft\\Windows\\CurrentVersion\\Run"]
        self.assertIsNone(run.denied)
        self.assertEqual(sorted(run.values), ["Genuine"])
        self.assertEqual(run.sddl, USER_RUN_AFTER)
        self.assertNotIn("zqxswlock", after[0])

    def test_cleaning_changes_nothing_else_and_grants_nothing(self):
        expected = [dict(snap) for snap in self.before]
        for path in [p for p in expected[0] if p == "zqxswlock" or p.startswith("zqxswlock\\")]:
            del expected[0][path]
        changed = {
            (0, "Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\\Run"),
            (0, "Classes\\CLSID\\%s\\LocalServer32" % s.HIJACKED),
            (0, "Classes\\Wow6432Node\\CLSID\\%s\\LocalServer32" % s.HIJACKED),
            (1, "Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\\Run"),
            (1, "Microsoft\\Windows\\CurrentVersion\\Run"),
        }
        for root, path in changed:  # checked by the test above
            expected[root].pop(path)
        actual = [{p: k for p, k in snap.items() if (i, p) not in changed} for i, snap in enumerate(self.after_cleaning)]
        lines = [line for e, a in zip(expected, actual) for line in reglib.diff(e, a)]
        self.assertEqual(lines, [])
        self.assertEqual(everyone_entries(self.after_cleaning) - everyone_entries(self.before), set())

    def test_cleaning_records_each_take_over_and_put_back(self):
        records = [b for _, b in winelib.log_records(self.cleaning.log_text())]
        self.assertFalse([b for b in records if b.startswith("ERROR: ")], records)
        run_key = "\\Microsoft\\Windows\\CurrentVersion\\Run]"
        self.assertTrue(any(b.startswith("INFO: Key [") and b.endswith(
            run_key + " shut Administrators and SYSTEM out: it now has only the entries its parent passes down")
            for b in records), records)
        taken = [b for b in records if b.startswith("INFO: Took over key [")]
        restored = [b for b in records if b.startswith("INFO: Restored the owner and access list of key [")]
        self.assertTrue(taken and restored, records)
        security = self.report(self.cleaning)["key_security"]
        inherited = [item for item in security if item["action"] == "inherited"]
        self.assertEqual(len(inherited), 1, security)
        self.assertTrue(inherited[0]["key"].endswith(run_key[:-1]), inherited)
        self.assertEqual(inherited[0]["owner_before"], "O:BA")
        self.assertEqual(inherited[0]["access_list_before"], "D:P(A;;KR;;;SY)")
        self.assertTrue(all(item["succeeded"] for item in security), security)


if __name__ == "__main__":
    unittest.main()
