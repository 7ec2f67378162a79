"""The whole run with standard output redirected to a file: the opening
screen, the usage text, the modes, unsupported versions, and the dynamic
function table's replacements seen from the real program."""
import hashlib
import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import runlib  # noqa: E402
import winelib  # noqa: E402

THREAT = "Win32/Drevanix Win32/Ombrek"
GUID = re.compile(r"[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")


class RedirectedRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = winelib.Prefix.shared()

    def run_program(self, args=(), seams=None):
        program = winelib.SEAMS_PROGRAM if seams is not None else winelib.PROGRAM
        env = {f"DREVANIX_SEAM_{k}": v for k, v in (seams or {}).items()}
        cwd = tempfile.mkdtemp(prefix="drevanix-run-")
        self.addCleanup(shutil.rmtree, cwd, True)
        return self.prefix.run_program(list(args), cwd=cwd, program=program, env=env)

    def assert_opening_screen(self, r):
        out = runlib.lines(r.output)
        self.assertEqual(out[0], "")
        ids = [i for i, line in enumerate(out) if line.endswith(("Win32/Drevanix", "Version: 1.0.3.0",
                                                                 "Built: Jun 24 2020"))]
        self.assertEqual(len(ids), 3, r.output)
        self.assertEqual(ids, [ids[0], ids[0] + 1, ids[0] + 2])
        columns = {out[i].index(text) for i, text in zip(ids, ("Win32/Drevanix", "Version: ", "Built: "))}
        self.assertEqual(len(columns), 1, "identification texts start at one column")
        description = [line for line in out if line.startswith(("OS: ", "Product Type: ", "WoW64: ",
                                                                "Machine guid: "))]
        self.assertEqual(len(description), 4, r.output)
        records = runlib.bodies(r)
        for line in description:
            self.assertIn("INFO: " + line, records)
        # Every banner line is a log record with the same characters.
        first_rule = out.index("-" * 80)
        for line in out[1:first_rule - 1]:
            self.assertIn(line, records)
        return description

    def test_clean_machine(self):
        r = self.run_program()
        self.assertEqual(r.code, 2, r.output)
        os_line, product, wow64, guid = self.assert_opening_screen(r)
        self.assertRegex(os_line, r"^OS: 6\.1\.\d+ SP\d+$")
        self.assertEqual(product, "Product Type: Workstation")
        self.assertEqual(wow64, "WoW64: True")
        self.assertRegex(guid, "^Machine guid: " + GUID.pattern + "$")
        self.assertIn("Scanning for system infection...\r\n" + "-" * 80 + "\r\n\r\n"
                      f"Threat Not Found\r\nYou don't have {THREAT} in your system. [YES]\r\n", r.output)
        records = runlib.bodies(r)
        self.assertEqual(records[0], "Begin")
        self.assertEqual(records[-2:], [f"INFO: {THREAT} not found", "End"])
        self.assertNotIn("Enabled", r.output)

    def test_usage(self):
        r = self.run_program(["/?"])
        self.assertEqual(r.code, 1, r.output)
        usage = ("\r\nUsage:\r\nDrevanixCleaner.exe [options] <filename(s) or directory name(s)>\r\n\r\nOptions:\r\n"
                 "  /s - Silent mode.\r\n  /f - Forced clean.\r\n  /d - Debug mode.\r\n"
                 "  /n - Only list files for cleaning (don't clean).\r\n"
                 "  /r - Remove without asking; leave the restart to the administrator.\r\n"
                 "  /u <journal> - Put back what a cleaning run changed, from its .undo journal.\r\n"
                 "  /o <folder> - Clean the Windows installation in <folder> (its Windows folder, such as "
                 "D:\\Windows), which is not running.\r\n"
                 "  /v - Show the version, the commit and the SHA-256 of this program.\r\n"
                 "  /h or /? - Show usage.\r\n\r\n\r\n")
        before, summary = runlib.split_summary(r.output)
        self.assertTrue(before.endswith(usage), r.output[-600:])
        self.assertEqual((summary["result"], summary["exit"]), ("usage", 1))
        self.assertNotIn("Scanning", r.output)
        self.assertIn("  /h or /? - Show usage.", runlib.bodies(r))

    def test_version_answers_before_the_run_and_writes_nothing(self):
        # Any spelling whose first letter is v, with other switches too:
        # three lines, exit code 0, no log, archive, report or journal.
        with open(winelib.PROGRAM, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        commit = winelib.source_commit() or "unknown"
        for args in (["/v"], ["/s", "-VERSION", "/f"]):
            with self.subTest(args=args):
                r = self.run_program(args)
                self.assertEqual(r.code, 0, r.output)
                self.assertEqual(r.output, f"Version: 1.0.3.0\r\nCommit: {commit}\r\nSHA-256: {digest}\r\n")
                self.assertEqual(os.listdir(r.cwd), [])

    def test_silent_and_forced_announced_then_forced_clean_and_restart(self):
        r = self.run_program(["/S", "-f"])
        self.assertEqual(r.code, 5, r.output)
        rule = "-" * 80
        self.assertIn(f"{rule}\r\nSilentMode Enabled\r\nForcedMode Enabled\r\n{rule}\r\n\r\n", r.output)
        self.assertIn(f"Removing {THREAT} ...\r\n", r.output)
        self.assertNotIn("[YES]", r.output)  # forced: answered without showing
        self.assertNotIn("Restart Failed", r.output)
        records = runlib.bodies(r)
        for record in ("WARNING: SilentMode Enabled", "WARNING: ForcedMode Enabled", f"INFO: {THREAT} forced clean",
                       "INFO: Cleaning status: 1", "End"):
            self.assertIn(record, records)
        self.assertLess(records.index("WARNING: SilentMode Enabled"), records.index("WARNING: ForcedMode Enabled"))

    def test_list_only_never_cleans(self):
        for args in (["/n"], ["/n", "/f"]):
            r = self.run_program(args)
            self.assertEqual(r.code, 2, r.output)
            self.assertIn("NoCleaningMode Enabled", r.output)
            self.assertNotIn("Removing", r.output)
            self.assertNotIn(f"INFO: {THREAT} forced clean", runlib.bodies(r))
        for args in (["/n"], ["/n", "/f"]):
            infected = self.run_program(args, seams={"CLEANER": "0,1"})
            self.assertEqual(infected.code, 10, infected.output)
            shown = "Threat Still Present\r\nYour system is still infected! [YES]" in infected.output
            self.assertEqual(shown, "/f" not in args, infected.output)  # forced: answered without showing
            records = runlib.bodies(infected)
            self.assertIn("WARNING: Test cleaner found the threat", records)
            self.assertIn("INFO: Cleaning skipped (list-only mode)", records)
            self.assertNotIn("INFO: Test cleaner cleaning", records)

    def test_versions_outside_the_table_are_refused_after_the_description(self):
        for version in ("6.5", "10.1", "11.0"):
            r = self.run_program(["/f"], seams={"OS_VERSION": version})
            self.assertEqual(r.code, 8, r.output)
            self.assert_opening_screen(r)
            self.assertIn(f"OS: {version}.", r.output)
            before, summary = runlib.split_summary(r.output)
            self.assertTrue(before.endswith("\r\n\r\nSorry but this Windows version is not supported!\r\n"),
                            r.output[-200:])
            self.assertEqual((summary["result"], summary["exit"]), ("unsupported", 8))
            records = runlib.bodies(r)
            self.assertEqual(records[-2:], ["ERROR: Sorry but this Windows version is not supported!", "End"])

    def test_restart_falls_back_to_the_older_call_and_reports_failure(self):
        fallback = self.run_program(["/f"], seams={"MISSING": "InitiateSystemShutdownExW"})
        self.assertEqual(fallback.code, 5, fallback.output)
        self.assertNotIn("Restart Failed", fallback.output)

        failed = self.run_program(["/d"], seams={"CLEANER": "0,1",
                                                 "MISSING": "InitiateSystemShutdownExW,InitiateSystemShutdownW"})
        self.assertEqual(failed.code, 5, failed.output)
        before, summary = runlib.split_summary(failed.output)
        self.assertTrue(before.endswith(
            "The system will be Restarted now. [YES]\r\n"
            "Restart Failed\r\nCouldn't restart the system. Please restart manually. [YES]\r\n"), failed.output[-300:])
        self.assertEqual((summary["result"], summary["restart"], summary["exit"]), ("removed", "yes", 5))
        self.assertEqual(runlib.bodies(failed)[-1], "End")

    def test_advapi32_unavailable_leaves_the_machine_guid_empty(self):
        r = self.run_program(seams={"MISSING": "advapi32.dll"})
        self.assertEqual(r.code, 2, r.output)
        self.assertIn("\r\nMachine guid: \r\n", r.output)
        self.assertIn("INFO: Machine guid: ", runlib.bodies(r))

    def test_missing_coinitializeex_answers_s_false(self):
        code, text = self.prefix.wine([winelib.tool("app_probe"), "coinit"])
        self.assertEqual(code, 0, text)
        self.assertIn("CoInitializeEx=0x00000000 resolved=2 replaced=0", text)
        code, text = self.prefix.wine([winelib.tool("app_probe"), "coinit"],
                                      env={"DREVANIX_SEAM_MISSING": "CoInitializeEx"})
        self.assertIn("CoInitializeEx=0x00000001 resolved=2 replaced=1", text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
