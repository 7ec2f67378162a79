"""A cleaning whose working folder runs out of space while it works.

As root the test mounts a small tmpfs and makes it the working folder of a
cleaning of 400 infected values: the run's files (log, quarantine archive,
report, undo journal) fill it while the values go. The first write that
fails stops the run cleanly: exit 10, an ERROR line on the console naming
the file that could not be written, no crash, no empty or cut report, the
summary says result=failed. What was changed before is in the journal: /u
of that journal, copied to a folder with space as an administrator would do
(the undo writes its own log and report beside it), puts every value back
exactly.

The volumes of the table leave room for the run's files at the start and
for part of the cleaning, never for all of it; which file meets the full
disk first depends on the sizes of the records: with today's records
168 KiB stops at the journal, 176 KiB at the archive, 184 KiB at the log.

Skipped, with the reason, where the test cannot mount (not root, or mounts
not permitted)."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import reglib  # noqa: E402
import runlib  # noqa: E402
import winelib  # noqa: E402

RUN_KEY = reglib.machine("Software\\Microsoft\\Windows\\CurrentVersion\\Run")
INFECTED = 'rundll32.exe javascript:"\\..\\mshtml,RunHTMLApplication ";document.write(%d);close();'
VALUES = 400
# Room for the run's files at the start and for part of the cleaning, not
# for all of it (each removed value leaves records in the log, a copy in the
# archive and a record in the journal).
VOLUMES = ["168k", "176k", "184k"]
RUN_FILES = (".log", ".zip", ".json", ".undo")


def mount_small_volume(path, size):
    """Mounts a tmpfs of `size` at `path`; answers why not, or None."""
    if os.geteuid() != 0:
        return "needs root to mount a small volume"
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size + ",mode=0755", "tmpfs", path],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        return "mounting a tmpfs is not permitted here: " + (done.stderr or done.stdout).strip()
    return None


def unmount(path):
    if subprocess.run(["umount", path], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        subprocess.run(["umount", "-l", path], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


class FullDisk(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        probe = tempfile.mkdtemp(prefix="drevanix-full-")
        reason = mount_small_volume(probe, VOLUMES[0])
        if not reason:
            unmount(probe)
        os.rmdir(probe)
        if reason:
            raise unittest.SkipTest(reason)
        cls.prefix = winelib.Prefix.clone("full-disk")

    @classmethod
    def tearDownClass(cls):
        cls.prefix.close()

    def small_volume(self, size):
        volume = tempfile.mkdtemp(prefix="drevanix-full-")
        self.addCleanup(os.rmdir, volume)
        reason = mount_small_volume(volume, size)
        self.assertIsNone(reason)
        self.addCleanup(unmount, volume)
        return volume

    def test_a_full_working_folder_stops_the_cleaning_cleanly_and_undo_puts_everything_back(self):
        plan = reglib.Plan()
        for i in range(VALUES):
            plan.value(RUN_KEY, "dvxfull%03d" % i, reglib.REG_SZ, INFECTED % i, view=64)
        plan.value(RUN_KEY, "Vendor", reglib.REG_SZ, "C:\\Program Files\\Vendor\\agent.exe", view=64)
        for size in VOLUMES:
            with self.subTest(volume=size):
                reglib.plant(self.prefix, plan)
                self.check_full_volume(self.small_volume(size))

    def check_full_volume(self, volume):
        before = reglib.snapshot(self.prefix, RUN_KEY, view=64)[""].values
        self.assertEqual(len(before), VALUES + 1)

        result = self.prefix.run_program([], cwd=volume)
        output = result.output

        # A clean failure, not a crash.
        self.assertEqual(result.code, 10, output[-3000:])
        self.assertNotIn("Fatal error", output)
        head, summary = runlib.split_summary(output)
        self.assertEqual((summary["result"], summary["exit"]), ("failed", 10), summary)
        # The console names the run's file that could not be written.
        names = sorted(os.listdir(volume))
        base = [n for n in names if n.endswith(".log")][0][:-len(".log")]
        failed = [line for line in runlib.lines(head) if line.startswith("ERROR: Could not write ")]
        self.assertTrue(failed, head[-3000:])
        self.assertTrue(any(failed[0].startswith("ERROR: Could not write " + base + ext + " (") for ext in RUN_FILES),
                        failed)
        self.assertTrue(failed[0].endswith("): the run stopped, nothing more was changed"), failed)

        # No empty or cut report: either a whole one that says the run
        # failed, or none (and the summary names none).
        report_path = os.path.join(volume, base + ".json")
        if os.path.exists(report_path):
            with open(report_path, encoding="utf-8") as f:
                report = json.load(f)
            self.assertEqual((report["result"], report["exit_code"]), ("failed", 10))
            self.assertEqual(summary["report"], base + ".json")
        else:
            self.assertEqual(summary["report"], "none")
            self.assertIn("ERROR: Could not write " + base + ".json", head)

        # The run stopped in the middle: some values went, not all, and
        # nothing else changed.
        after = reglib.snapshot(self.prefix, RUN_KEY, view=64)[""].values
        removed = set(before) - set(after)
        self.assertTrue(removed, "nothing was removed before the volume was full")
        self.assertTrue(len(after) > 1, "every value went: the volume was never full")
        self.assertEqual(set(after) - set(before), set())
        for name in after:
            self.assertEqual(after[name], before[name], name)
        self.assertIn("Vendor", after)

        # The journal, copied off the full volume: /u from a folder with
        # space puts the registry back exactly.
        journal = os.path.join(volume, base + ".undo")
        self.assertTrue(os.path.getsize(journal) > 0)
        self.assertIn("\r\nEvery change made is kept in the undo journal " + base + ".undo\r\n", head)
        spare = tempfile.mkdtemp(prefix="drevanix-spare-")
        self.addCleanup(shutil.rmtree, spare, True)
        shutil.copyfile(journal, os.path.join(spare, "cleaning.undo"))
        undo = self.prefix.run_program(["/u", "cleaning.undo"], cwd=spare)
        self.assertEqual(undo.code, 0, undo.output[-3000:])
        _, undo_summary = runlib.split_summary(undo.output)
        self.assertEqual(undo_summary["result"], "restored")
        self.assertEqual(reglib.snapshot(self.prefix, RUN_KEY, view=64)[""].values, before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
