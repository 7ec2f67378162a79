"""The folder phase when files resist: a payload file held open by another
process is registered for deletion at the restart (and its directory with
it), with records and a report action that say so; when the restart
registration is refused too, the file gets an ERROR record, the folder phase
goes on with the next folder, and the run fails."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import reglib  # noqa: E402
import reportlib  # noqa: E402
import sleeperlib  # noqa: E402
import winelib  # noqa: E402

COMMAND = 'mshta javascript:a=new ActiveXObject("WScript.Shell");close();'
SESSION_MANAGER = reglib.machine("System\\CurrentControlSet\\Control\\Session Manager")
STARTUP_RECORDS = "SOFTWARE\\Microsoft\\Shared Tools\\MSConfig\\startupfolder"


def bodies(result):
    return [b for _, b in winelib.log_records(result.log_text())]


class HeldPayload(unittest.TestCase):
    def setUp(self):
        self.prefix = winelib.Prefix.clone("startup-failures-" + self._testMethodName)
        self.addCleanup(self.prefix.close)
        user = [u for u in os.listdir(self.prefix.drive_c("users")) if u != "Public"][0]
        self.roaming = "C:\\users\\%s\\AppData\\Roaming" % user
        self.payload_dir = self.roaming + "\\q"
        self.payload = self.payload_dir + "\\w.xyz"
        unix_dir = self.prefix.drive_c("users", user, "AppData", "Roaming", "q")
        os.makedirs(unix_dir)
        self.unix_payload = os.path.join(unix_dir, "w.xyz")
        with open(self.unix_payload, "wb") as f:
            f.write(b"payload")
        self.plan = reglib.Plan()
        classes = reglib.user(reglib.DEFAULT_USER_SID, "Software\\Classes")
        self.plan.value(classes + "\\xfile\\shell\\open\\command", "", reglib.REG_SZ, COMMAND)
        self.plan.value(classes + "\\.xyz", "", reglib.REG_SZ, "xfile")

    def hold_payload(self):
        holder = sleeperlib.Sleeper(self.prefix, self.prefix.drive_c("holder"), "holder.exe",
                                    hold=self.unix_payload)
        self.addCleanup(holder.stop)
        return holder

    def test_a_held_file_is_deleted_at_the_restart(self):
        reglib.plant(self.prefix, self.plan)
        self.hold_payload()
        result = self.prefix.run_program([])
        self.assertEqual(result.code, 5, result.output)
        records = bodies(result)
        # Held open, the file is still there: it is left to the restart and
        # never claimed deleted.
        self.assertIn("INFO: File will be deleted at the next restart " + self.payload, records)
        self.assertNotIn("INFO: Deleted file " + self.payload, records)
        report = reportlib.report_of(result)
        actions = [(x["data"]["text"], x["action"]) for x in report["findings"] if x["scan"] == "startup_folders"]
        self.assertIn((self.payload, "removed_at_restart"), actions)
        # The folder still holds the file: it goes at the restart, and the
        # record says so instead of claiming it gone.
        self.assertIn("INFO: Infected directory will be deleted at the next restart " + self.payload_dir, records)
        self.assertNotIn("INFO: Deleted infected directory " + self.payload_dir, records)
        self.assertTrue(os.path.exists(self.unix_payload))
        pending = reglib.snapshot(self.prefix, SESSION_MANAGER)[""].values["PendingFileRenameOperations"]
        names = [s for s in reglib.text_of(pending[1]).split("\0") if s]
        self.assertIn("\\??\\" + self.payload, names)
        self.assertIn("\\??\\" + self.payload_dir, names)

    def test_a_file_that_cannot_be_removed_at_all_fails_the_cleaning(self):
        self.plan.deny_all(SESSION_MANAGER)
        # A startup record of the threat naming a shortcut in the Startup
        # folder that cannot go either: the record, which leads to it, stays.
        user = self.roaming.split("\\")[2]
        startup = self.prefix.drive_c("users", user, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu",
                                      "Programs", "Startup")
        os.makedirs(startup, exist_ok=True)
        shortcut = os.path.join(startup, "r.lnk")
        with open(shortcut, "wb") as f:
            f.write(b"shortcut")
        record = reglib.machine(STARTUP_RECORDS + "\\rec1")
        self.plan.value(record, "command", reglib.REG_SZ, COMMAND, view=64)
        self.plan.value(record, "path", reglib.REG_SZ,
                        self.roaming + "\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\r.lnk", view=64)
        reglib.plant(self.prefix, self.plan)
        self.hold_payload()
        holder = sleeperlib.Sleeper(self.prefix, self.prefix.drive_c("holder2"), "holder2.exe", hold=shortcut)
        self.addCleanup(holder.stop)
        result = self.prefix.run_program([])
        self.assertEqual(result.code, 10, result.output)
        records = bodies(result)
        at = records.index("ERROR: Failed to deleted file " + self.payload)
        # The folder phase goes on with the next folder.
        self.assertTrue([b for b in records[at + 1:] if b.startswith("INFO: Processing ") and "Startup" in b], records)
        self.assertNotIn("INFO: Deleted infected directory " + self.payload_dir, records)
        self.assertTrue(os.path.exists(self.unix_payload))
        self.assertTrue(os.path.exists(shortcut))
        self.assertTrue([b for b in records if b.startswith("ERROR: Keeping key [") and b.endswith(
            "rec1]: a file it leads to could not be removed; it goes with the file")], records)
        self.assertIn("", reglib.snapshot(self.prefix, record, view=64))


if __name__ == "__main__":
    unittest.main(verbosity=2)
