"""The run report of a planted infection: the registry pieces in both views
and two user hives (a NUL-named value, a lone surrogate, a 1 MB value), a
script file class with its payload folder and startup record, and a host
process. Detection (/s), cleaning with /r (the seams build, so that a
restart request would show) and a second detection each leave a report that
matches the schema, lists every finding of its log one for one, and agrees
with the summary line. A removal that cannot be made is reported failed."""
import os
import shutil
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(__file__))
import reglib  # noqa: E402
import reportlib  # noqa: E402
import scanslib as s  # noqa: E402
import sleeperlib  # noqa: E402
import test_associations as assoc  # noqa: E402
import winelib  # noqa: E402
from reglib import REG_MULTI_SZ, REG_SZ, machine, user  # noqa: E402

# About 1 MB of UTF-16 that the autorun test finds malicious.
HUGE = 'rundll32.exe javascript:"\\..\\mshtml,RunHTMLApplication ";' + "x" * (1 << 19)
# A value name and data with surrogates that pair with nothing.
LONE_NAME = "Lone\ud800"
LONE_DATA = 'rundll32.exe javascript:"\\..\\mshtml,RunHTMLApplication ";x\udc01y'
U1 = "HKU\\" + s.CURRENT_USER
U2 = "HKU\\" + s.EXTRA_USER


def user_name(prefix):
    return [u for u in os.listdir(prefix.drive_c("users")) if u != "Public"][0]


class ReportOfAnInfection(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = winelib.Prefix.clone("report-scans")
        try:
            p = cls.prefix
            plan = s.infection_plan()
            cls.first = assoc.Profile(p, reglib.DEFAULT_USER_SID, "C:\\users\\" + user_name(p))
            assoc.plant_user(plan, cls.first)
            assoc.plant_files(cls.first)
            records = machine(assoc.STARTUP_RECORDS)
            cls.record_path = cls.first.startup + "\\w.lnk"
            cls.first.write(cls.record_path, b"shortcut")
            plan.value(records + "\\rec1", "command", REG_SZ, cls.first.roaming + "\\q\\w.xyz", view=64)
            plan.value(records + "\\rec1", "path", REG_SZ, cls.record_path, view=64)
            plan.value(records + "\\rec2", "command", REG_SZ, "mshta javascript:alert(1)", view=32)
            plan.value(machine(s.RUN), "Huge", REG_SZ, HUGE, view=64)
            plan.value(user(s.EXTRA_USER, s.RUN), LONE_NAME, REG_SZ, LONE_DATA)
            plan.lines.extend(s.lock_plan().lines)
            reglib.run_plan(p, plan)

            cls.work = tempfile.mkdtemp(prefix="drevanix-report-scans-")
            for part in ("detection", "cleaning", "again"):
                os.makedirs(os.path.join(cls.work, part))
            cls.detection = p.run_program(["/s"], cwd=os.path.join(cls.work, "detection"))
            cls.host = sleeperlib.Sleeper(p, p.drive_c("hosts"), "dllhost.exe")
            cls.mark = os.path.join(cls.work, "restart.txt")
            cls.cleaning = reportlib.run_full_code(
                p, ["/r"], cwd=os.path.join(cls.work, "cleaning"), program=winelib.SEAMS_PROGRAM,
                env={"DREVANIX_SEAM_RESTART_MARK": reportlib.windows_path(cls.mark)})
            cls.host_ended = cls.host.exit_code(wait=30)
            cls.again = p.run_program(["/s"], cwd=os.path.join(cls.work, "again"))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "host", None):
            cls.host.stop()
        cls.prefix.close()
        if getattr(cls, "work", None):
            shutil.rmtree(cls.work, ignore_errors=True)

    def findings(self, report, **fields):
        return [f for f in report["findings"] if all(f[k] == v for k, v in fields.items())]

    def test_detection_report(self):
        r = self.detection
        self.assertEqual(r.code, 10, r.output)
        report = reportlib.report_of(r)
        reportlib.check_summary(self, r, report)
        reportlib.check_against_log(self, r, report)
        self.assertEqual((report["result"], report["exit_code"], report["restart_needed"]), ("infected", 10, False))
        self.assertLessEqual({f["action"] for f in report["findings"]}, {"found", "kept"})
        self.assertEqual(report["processes_stopped"], [])
        self.assertEqual(report["unreadable_keys"], [])

        # Both registry views and both user hives. (The first user's hive
        # holds Software\Wow6432Node from the class planting, so its 32-bit
        # view of Software lies below that key, where nothing is planted.)
        autorun = self.findings(report, scan="autorun")
        self.assertEqual({(f["hive"], f["view"]) for f in autorun},
                         {("HKLM", "32"), ("HKLM", "64"), (U1, "64"), (U2, "32"), (U2, "64")})
        sync = self.findings(report, scan="autorun", hive="HKLM", view="32")
        self.assertEqual([reportlib.text_of(f["value_name"]) for f in sync], ["Sync"])
        self.assertEqual(sync[0]["key"], "\\Registry\\Machine\\" + s.RUN)
        self.assertEqual((sync[0]["value_type"], reportlib.text_of(sync[0]["data"])), (REG_SZ, s.POWERSHELL_DOWNLOAD))
        multi = [f for f in autorun if reportlib.text_of(f["value_name"]) == "Multi"]
        self.assertEqual([(f["value_type"], reportlib.text_of(f["data"])) for f in multi],
                         [(REG_MULTI_SZ, s.RUNDLL_MULTI)])

        # The NUL-named value: the NUL travels as \u0000.
        nul = [f for f in autorun if reportlib.text_of(f["value_name"]) == s.NUL_NAME]
        self.assertEqual(len(nul), 2)  # user keys are seen through both views
        self.assertEqual({f["hive"] for f in nul}, {U2})
        self.assertEqual(nul[0]["value_name"], {"text": s.NUL_NAME, "length": 7, "truncated": False,
                                                 "archive_entry": None})
        with open(reportlib.report_path(r), "rb") as f:
            self.assertIn(b'"Help\\u0000er"', f.read())

        # The lone surrogates: replaced in the text, exact in the hex.
        lone = [f for f in autorun if f["value_name"]["text"].startswith("Lone")]
        self.assertEqual(len(lone), 2)
        for f in lone:
            self.assertEqual(f["value_name"]["text"], "Lone\ufffd")
            self.assertEqual(f["value_name"]["hex"], reglib.utf16(LONE_NAME).hex())
            self.assertEqual(reportlib.text_of(f["value_name"]), LONE_NAME)
            self.assertEqual(reportlib.text_of(f["data"]), LONE_DATA)
            self.assertEqual(f["data"]["length"], len(LONE_DATA))

        # The megabyte value: cut, with its whole length.
        huge = [f for f in autorun if reportlib.text_of(f["value_name"]) == "Huge"]
        self.assertEqual(len(huge), 1)
        data = huge[0]["data"]
        self.assertEqual((data["truncated"], data["length"], data["archive_entry"]), (True, len(HUGE), None))
        self.assertEqual(data["text"], HUGE[:4096])
        self.assertLess(os.path.getsize(reportlib.report_path(r)), 512 * 1024)

        # Every scan that has something planted reports it.
        self.assertEqual({f["scan"] for f in report["findings"]},
                         {"autorun", "user_clsid", "local_server32", "clsid_registration", "xsw", "associations",
                          "startup_records"})

    def test_cleaning_report_with_the_restart_left_to_the_administrator(self):
        r = self.cleaning
        self.assertEqual(r.code, 3010, r.output)
        self.assertFalse(os.path.exists(self.mark), "a restart was requested")
        report = reportlib.report_of(r)
        summary = reportlib.check_summary(self, r, report)
        self.assertEqual((summary["restart"], summary["failed"]), ("yes", 0))
        reportlib.check_against_log(self, r, report)
        self.assertEqual((report["result"], report["exit_code"], report["restart_needed"]), ("removed", 3010, True))
        self.assertTrue(report["run"]["modes"]["leave_restart"])
        self.assertEqual(report["run"]["switches"], ["/r"])
        detection = reportlib.report_of(self.detection)
        # The same findings as detection, and the payload the folder phase
        # found (folders are looked at only when cleaning).
        folder_finds = self.findings(report, scan="startup_folders", action="found")
        self.assertEqual([reportlib.text_of(f["data"]) for f in folder_finds], [self.first.roaming + "\\q\\w.xyz"])
        self.assertEqual(report["counts"]["findings"], detection["counts"]["findings"] + 1)
        self.assertGreater(report["counts"]["removed"], 0)
        self.assertTrue(all(f["succeeded"] for f in report["findings"]))

        # The host process was stopped.
        self.assertIsNotNone(self.host_ended)
        self.assertEqual([(p["name"], p["pid"], p["terminated"]) for p in report["processes_stopped"]],
                         [("dllhost.exe", self.host.pid, True)])

        changes = [f for f in report["findings"] if f["action"] != "found" and f["action"] != "kept"]
        actions = {f["action"] for f in changes}
        self.assertEqual(actions, {"removed", "rewritten", "restored"})
        multi = [f for f in changes if f["value_name"] and reportlib.text_of(f["value_name"]) == "Multi"]
        self.assertEqual([f["action"] for f in multi], ["rewritten"])
        restored = [f for f in changes if f["action"] == "restored"]
        self.assertEqual({(f["view"], reportlib.text_of(f["data"])) for f in restored},
                         {("64", s.LOCAL_SERVER_64), ("32", s.LOCAL_SERVER_32)})
        self.assertTrue({"startup_folders", "startup_records"} <= {f["scan"] for f in changes})

        # Every removed string names its quarantine entry, which holds it
        # whole, even when the report keeps only its beginning.
        with zipfile.ZipFile(r.archive_path()) as z:
            entries = {i.filename: z.read(i, pwd=s.ARCHIVE_PASSWORD) for i in z.infolist()}
        archived = [f for f in changes if f["archive_entry"]]
        self.assertTrue(archived)
        for f in archived:
            content = entries[f["archive_entry"]][:-2].decode("utf-16-le", "surrogatepass")
            data = f["data"]
            self.assertEqual(len(content), data["length"], f["archive_entry"])
            self.assertTrue(content.startswith(reportlib.text_of(data)), f["archive_entry"])
        huge = [f for f in changes if f["value_name"] and reportlib.text_of(f["value_name"]) == "Huge"]
        self.assertEqual(len(huge), 1)
        self.assertTrue(huge[0]["data"]["truncated"])
        self.assertEqual(huge[0]["data"]["archive_entry"], huge[0]["archive_entry"])
        self.assertEqual(entries[huge[0]["archive_entry"]], reglib.utf16(HUGE) + b"\0\0")
        lone = [f for f in changes if f["value_name"] and f["value_name"]["text"].startswith("Lone")]
        self.assertEqual([reportlib.text_of(f["value_name"]) for f in lone], [LONE_NAME])

    def test_detection_after_cleaning_is_a_clean_run(self):
        r = self.again
        self.assertEqual(r.code, 2, r.output)
        report = reportlib.report_of(r)
        reportlib.check_summary(self, r, report)
        reportlib.check_against_log(self, r, report)
        self.assertEqual((report["result"], report["exit_code"], report["restart_needed"]), ("clean", 2, False))
        self.assertEqual([f for f in report["findings"] if f["action"] == "found"], [])


class ReportOfAFailedRemoval(unittest.TestCase):
    """A payload file held open and no way to delete it at the restart, and a
    hijacked class key with a subkey that administrators may not open, not
    even by taking it over: the report says which removals failed, and the
    run failed."""

    def test_failed_removal(self):
        prefix = winelib.Prefix.clone("report-failed-removal")
        self.addCleanup(prefix.close)
        roaming = "C:\\users\\%s\\AppData\\Roaming" % user_name(prefix)
        unix_dir = prefix.drive_c("users", user_name(prefix), "AppData", "Roaming", "q")
        os.makedirs(unix_dir)
        payload = os.path.join(unix_dir, "w.xyz")
        with open(payload, "wb") as f:
            f.write(b"payload")
        classes = user(reglib.DEFAULT_USER_SID, "Software\\Classes")
        plan = reglib.Plan()
        plan.value(classes + "\\xfile\\shell\\open\\command", "", REG_SZ,
                   'mshta javascript:a=new ActiveXObject("WScript.Shell");close();')
        plan.value(classes + "\\.xyz", "", REG_SZ, "xfile")
        plan.deny_all(machine("System\\CurrentControlSet\\Control\\Session Manager"))
        clsid = classes + "\\CLSID\\" + s.HIJACKED
        plan.value(clsid + "\\Locked", "", REG_SZ, "x")
        # A locked subkey is taken over and goes with its key; one owned by
        # SYSTEM with the administrators shut out cannot be taken over under
        # Wine, so the key stays.
        plan.sddl(clsid + "\\Locked", "O:SYD:P(A;;KA;;;SY)")
        reglib.plant(prefix, plan)
        holder = sleeperlib.Sleeper(prefix, prefix.drive_c("holder"), "holder.exe", hold=payload)
        self.addCleanup(holder.stop)

        cwd = tempfile.mkdtemp(prefix="drevanix-report-failed-")
        self.addCleanup(shutil.rmtree, cwd, True)
        r = prefix.run_program([], cwd=cwd)
        self.assertEqual(r.code, 10, r.output)
        report = reportlib.report_of(r)
        summary = reportlib.check_summary(self, r, report)
        reportlib.check_against_log(self, r, report)
        # The class key is tried in both views, the file once.
        native_clsid = "\\Registry\\User\\%s\\SOFTWARE\\Classes\\CLSID\\%s" % (reglib.DEFAULT_USER_SID, s.HIJACKED)
        self.assertEqual((report["result"], summary["failed"]), ("failed", 3))
        failed = [(f["scan"], f["action"], f["key"], f["view"], reportlib.text_of(f["data"]))
                  for f in report["findings"] if not f["succeeded"]]
        self.assertEqual(failed, [("user_clsid", "removed", native_clsid, "32", None),
                                  ("user_clsid", "removed", native_clsid, "64", None),
                                  ("startup_folders", "removed", None, None, roaming + "\\q\\w.xyz")])


if __name__ == "__main__":
    unittest.main(verbosity=2)
