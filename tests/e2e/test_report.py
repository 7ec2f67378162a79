"""The run report and the summary line of the real program on a clean
machine: every mode ends with the summary as its last line, the report
beside the log matches the schema and the summary, the crash path still
leaves both, and /r never asks for nor makes the restart."""
import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import reportlib  # noqa: E402
import runlib  # noqa: E402
import winelib  # noqa: E402

STAMP = r"\d{8}\.\d{6}\.\d+"
UTC = r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z"


class ReportOfAClean(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = winelib.Prefix.shared()

    def run_program(self, args=(), seams=None, program=None):
        program = program or (winelib.SEAMS_PROGRAM if seams is not None else winelib.PROGRAM)
        env = {f"DREVANIX_SEAM_{k}": v for k, v in (seams or {}).items()}
        cwd = tempfile.mkdtemp(prefix="drevanix-report-")
        self.addCleanup(shutil.rmtree, cwd, True)
        return reportlib.run_full_code(self.prefix, list(args), cwd=cwd, program=program, env=env)

    def test_every_mode_ends_with_the_summary_and_a_report(self):
        cases = [
            # args, exit code, result, restart needed, modes set
            ([], 2, "clean", False, set()),
            (["/s"], 2, "clean", False, {"silent"}),
            (["-F"], 5, "clean", True, {"forced"}),
            (["/s", "/f", "/d"], 5, "clean", True, {"silent", "forced", "debug"}),
            (["/n", "x y.txt"], 2, "clean", False, {"list_only"}),
            (["/?"], 1, "usage", False, set()),
        ]
        for args, code, result, restart, modes in cases:
            with self.subTest(args=args):
                r = self.run_program(args)
                self.assertEqual(r.code, code, r.output)
                report = reportlib.report_of(r)
                reportlib.check_summary(self, r, report)
                self.assertEqual(report["result"], result)
                self.assertEqual(report["exit_code"], code)
                self.assertEqual(report["restart_needed"], restart)
                self.assertEqual(report["run"]["switches"], args)
                self.assertEqual({k for k, v in report["run"]["modes"].items() if v}, modes)
                self.assertEqual(report["findings"], [])
                self.assertEqual(report["counts"], {"findings": 0, "removed": 0, "failed": 0})
                # Named like the log, in the working directory.
                log = r.log_files()[0]
                self.assertRegex(log, r"^DrevanixCleaner\.exe_" + STAMP + r"\.log$")
                self.assertEqual(sorted(os.listdir(r.cwd)), sorted([log, log[:-4] + ".zip", log[:-4] + ".json"]))
                self.assertEqual(report["run"]["log_file"], log)
                self.assertEqual(report["run"]["archive_file"], log[:-4] + ".zip")
                self.assertRegex(report["run"]["started_utc"], UTC)
                self.assertLessEqual(report["run"]["started_utc"], report["run"]["ended_utc"])
                # The log still ends with its End record.
                self.assertEqual(runlib.bodies(r)[-1], "End")

    def test_host_and_account_facts(self):
        r = self.run_program(["/s"])
        report = reportlib.report_of(r)
        self.assertEqual(report["tool"], {"name": "DrevanixCleaner", "version": "1.0.3.0"})
        # The commit the program was built from (null when not built from a checkout).
        self.assertEqual(report["build"], {"commit": winelib.source_commit()})
        os_facts = report["host"]["os"]
        self.assertEqual((os_facts["major"], os_facts["minor"], os_facts["product_type"], os_facts["wow64"]),
                         (6, 1, 1, True))
        self.assertIn(f"OS: 6.1.{os_facts['build']} SP", r.output)
        self.assertIn("Machine guid: " + report["host"]["machine_guid"] + "\r\n", r.output)
        self.assertTrue(report["host"]["name"])
        # Wine runs programs as the prefix's one user.
        self.assertEqual(report["account"]["sid"], "S-1-5-21-0-0-0-1000")
        self.assertTrue(report["account"]["name"].endswith("\\" + os.environ.get("USER", "root")), report["account"])

    def test_crash_still_leaves_report_and_summary(self):
        r = self.run_program(seams={"THROW": "1"})
        self.assertEqual(r.code, 255, r.output)
        report = reportlib.report_of(r)
        self.assertEqual((report["result"], report["exit_code"]), ("crashed", 255))
        summary = reportlib.check_summary(self, r, report)
        self.assertEqual(summary["exit"], 255)
        before, _ = runlib.split_summary(r.output)
        self.assertTrue(before.endswith("Fatal error occured, consult support.\r\n"), before[-200:])
        self.assertEqual(runlib.bodies(r)[-2:], ["ERROR: Fatal error occured, consult support.", "End (crash)"])

    def test_no_log_no_report_but_a_summary(self):
        r = self.prefix.run_program([], cwd="/sys/kernel")
        self.assertEqual(r.code, 10, r.output)
        before, summary = runlib.split_summary(r.output)
        self.assertEqual(before, "Couldn't create log file!\r\n")
        self.assertEqual(summary, {"result": "failed", "findings": 0, "removed": 0, "failed": 0, "restart": "no",
                                   "exit": 10, "report": "none"})

    def test_leave_restart_never_requests_the_restart(self):
        marks = tempfile.mkdtemp(prefix="drevanix-restart-")
        self.addCleanup(shutil.rmtree, marks, True)
        mark = os.path.join(marks, "restart.txt")
        seams = {"RESTART_MARK": reportlib.windows_path(mark)}
        # Control: the forced cleaning of a clean machine asks for a restart.
        forced = self.run_program(["/f"], seams=seams)
        self.assertEqual(forced.code, 5, forced.output)
        with open(mark, "rb") as f:
            self.assertEqual(f.read(), b"restart\r\n")
        os.remove(mark)
        for args in (["/f", "/r"], ["/s", "/f", "-Restart"]):
            with self.subTest(args=args):
                r = self.run_program(args, seams=seams)
                self.assertEqual(r.code, 3010, r.output)
                self.assertFalse(os.path.exists(mark), "a restart was requested")
                report = reportlib.report_of(r)
                summary = reportlib.check_summary(self, r, report)
                self.assertEqual((summary["restart"], summary["exit"]), ("yes", 3010))
                self.assertTrue(report["run"]["modes"]["leave_restart"])
                self.assertNotIn("System Restart Required", r.output)
                self.assertIn("Restart the PC to finish the cleaning process.\r\n", r.output)
                records = runlib.bodies(r)
                self.assertIn("WARNING: LeaveRestartMode Enabled", records)
                self.assertIn("INFO: Restart left to the administrator.", records)

    def test_report_name_follows_the_program_name(self):
        exe_dir = tempfile.mkdtemp(prefix="drevanix-exe-")
        self.addCleanup(shutil.rmtree, exe_dir, True)
        exe = os.path.join(exe_dir, "My Cleaner.exe")
        shutil.copy(winelib.PROGRAM, exe)
        r = self.run_program(["/s"], program=exe)
        self.assertEqual(r.code, 2, r.output)
        report = reportlib.report_of(r)
        summary = reportlib.check_summary(self, r, report, report_name=False)
        name = os.path.basename(reportlib.report_path(r))
        self.assertTrue(name.startswith("My Cleaner.exe_"), name)
        self.assertEqual(summary["report"], name.replace(" ", "%20"))


class ReportOnTheConsole(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = winelib.Prefix.shared()

    def test_declined_on_the_console_and_the_summary_is_the_last_row(self):
        s = runlib.Screen(self.prefix, [winelib.SEAMS_PROGRAM], env={"DREVANIX_SEAM_CLEANER": "0,1"})
        self.addCleanup(s.close)
        s.wait_text("Do you want to remove it ?")
        s.press("n", lambda rows: any("Threat Still Present" in r for r in rows), "the notice")
        self.assertEqual(s.press_to_exit("a"), 10)
        # The summary is the last thing painted; a line wider than the
        # terminal wraps onto the rows below it.
        rows = [r for r in s.text() if r.strip()]
        start = max(i for i, r in enumerate(rows) if r.startswith("DrevanixCleaner result="))
        self.assertTrue(all(len(r) == runlib.Screen.WIDTH for r in rows[start:-1]), rows[start:])
        m = runlib.SUMMARY.fullmatch("".join(rows[start:]))
        self.assertIsNotNone(m, rows[start:])
        self.assertEqual((m["result"], m["exit"]), ("declined", "10"))
        logs = [f for f in os.listdir(s.cwd) if f.endswith(".log")]
        report = reportlib.load(os.path.join(s.cwd, logs[0][:-4] + ".json"))
        self.assertEqual((report["result"], report["exit_code"]), ("declined", 10))
        self.assertEqual(m["report"], logs[0][:-4] + ".json")


if __name__ == "__main__":
    unittest.main(verbosity=2)
