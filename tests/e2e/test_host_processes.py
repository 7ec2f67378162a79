"""Stopping the script host processes: copies of a sleeper running as
dllhost.exe and REGSVR32.EXE are terminated by the cleaning run, each with
its "process: " record first; look-alike names survive; detection touches no
process; a process whose id was taken over by another since the process list
was read is left running."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import reportlib  # noqa: E402
import sleeperlib  # noqa: E402
import winelib  # noqa: E402


def bodies(result):
    return [b for _, b in winelib.log_records(result.log_text())]


class HostProcesses(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = winelib.Prefix.clone("host-processes")

    @classmethod
    def tearDownClass(cls):
        cls.prefix.close()

    def start(self, name):
        s = sleeperlib.Sleeper(self.prefix, self.prefix.drive_c("hosts"), name)
        self.addCleanup(s.stop)
        return s

    def test_cleaning_stops_host_processes_and_detection_does_not(self):
        dllhost = self.start("dllhost.exe")
        regsvr = self.start("REGSVR32.EXE")
        lookalike = self.start("mydllhost.exe")
        backup = self.start("dllhost.exe.bak")

        detection = self.prefix.run_program(["/s"])
        self.assertEqual(detection.code, 2, detection.output)
        self.assertFalse([b for b in bodies(detection) if "process: " in b or "pid" in b])
        for s in (dllhost, regsvr, lookalike, backup):
            self.assertIsNone(s.exit_code(), s.image)

        cleaning = self.prefix.run_program(["/f"])
        self.assertEqual(cleaning.code, 5, cleaning.output)
        records = bodies(cleaning)
        # Both have ended (they would sleep for minutes otherwise).
        self.assertIsNotNone(dllhost.exit_code(wait=30))
        self.assertIsNotNone(regsvr.exit_code(wait=30))
        self.assertIsNone(lookalike.exit_code())
        self.assertIsNone(backup.exit_code())

        process_records = [b for b in records if b.startswith("INFO: process: ")]
        self.assertEqual(len(process_records), 2, records)
        for s, name in ((dllhost, "dllhost.exe"), (regsvr, "REGSVR32.EXE")):
            pattern = r"INFO: process: %s, pid %d, parent \d+" % (re.escape(name), s.pid)
            at = [i for i, b in enumerate(records) if re.fullmatch(pattern, b)]
            self.assertEqual(len(at), 1, (pattern, records))
            mentions = [i for i, b in enumerate(records) if b.endswith("pid = %d" % s.pid)]
            self.assertEqual(mentions, [at[0] + 1], records)
            self.assertEqual(records[at[0] + 1], "INFO: Terminated process pid = %d" % s.pid)
        # Both are stopped when the cleaning starts, before its sub-scans.
        cleaning_starts = records.index("INFO: Win32/Drevanix Win32/Ombrek forced clean")
        association_scan = max(i for i, b in enumerate(records)
                               if b == "INFO: Processing [HKCU\\Classes\\*\\shell\\open\\command]")
        for r in process_records:
            self.assertTrue(cleaning_starts < records.index(r) < association_scan, records)

    def test_a_process_whose_id_was_taken_over_is_not_stopped(self):
        # The test build dates the process snapshot an hour back: each
        # process listed then started after the snapshot, as a process
        # does that took over the id of a host that ended meanwhile.
        dllhost = self.start("dllhost.exe")
        cleaning = reportlib.run_full_code(self.prefix, ["/f"], program=winelib.SEAMS_PROGRAM,
                                           env={"DREVANIX_SEAM_PROCESS_SNAPSHOT_AGE": "3600"})
        self.assertEqual(cleaning.code, 5, cleaning.output)
        self.assertIsNone(dllhost.exit_code(), "a process that is not the one found was stopped")
        records = bodies(cleaning)
        pattern = r"INFO: process: dllhost\.exe, pid %d, parent \d+" % dllhost.pid
        at = [i for i, b in enumerate(records) if re.fullmatch(pattern, b)]
        self.assertEqual(len(at), 1, records)
        at = at[0]
        self.assertEqual(records[at + 1], "WARNING: Process pid = %d is no longer the dllhost.exe found: it ended, "
                         "and its id now names another process, which is not stopped" % dllhost.pid)
        self.assertFalse([b for b in records if b.endswith("pid = %d" % dllhost.pid)], records)
        stopped = [p for p in reportlib.report_of(cleaning)["processes_stopped"] if p["pid"] == dllhost.pid]
        self.assertEqual([(p["name"], p["terminated"]) for p in stopped], [("dllhost.exe", False)])


if __name__ == "__main__":
    unittest.main(verbosity=2)
