"""The run's own files against names planted before the run: with the run
stamp fixed by a test seam, a link planted at the log's, archive's, report's
or journal's name (or a folder at the journal's) ends the run at once with
exit 10: nothing is scanned or changed, and what the link points to stays
byte for byte. A run's files are for the administration only, and a run that
changed nothing leaves no journal. A process of the session holding an
object of the single-instance mutex's old, per-session name does not stop a
run."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import reglib  # noqa: E402
import sleeperlib  # noqa: E402
import winelib  # noqa: E402

STAMP = "20261213.101010.4242"
BASE = "DrevanixCleanerSeams.exe_" + STAMP
RUN_KEY = reglib.machine("Software\\Microsoft\\Windows\\CurrentVersion\\Run")
INFECTED = 'rundll32.exe javascript:"\\..\\mshtml,RunHTMLApplication ";document.write();close();'


class RunFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = winelib.Prefix.clone("run-files")

    @classmethod
    def tearDownClass(cls):
        cls.prefix.close()

    def run_seamed(self, cwd, args=()):
        return self.prefix.run_program(list(args), cwd=cwd, program=winelib.SEAMS_PROGRAM,
                                       env={"DREVANIX_SEAM_RUN_STAMP": STAMP})

    def test_a_planted_name_ends_the_run_before_anything_is_done(self):
        plan = reglib.Plan()
        plan.value(RUN_KEY, "dvxplanted", reglib.REG_SZ, INFECTED, view=64)
        reglib.plant(self.prefix, plan)
        for extension in ("log", "zip", "json", "undo", "undo-folder"):
            with self.subTest(name=extension):
                cwd = tempfile.mkdtemp(prefix="drevanix-names-")
                victim = os.path.join(tempfile.mkdtemp(prefix="drevanix-victim-"), "victim.txt")
                with open(victim, "wb") as f:
                    f.write(b"must stay as it is")
                if extension == "undo-folder":
                    os.mkdir(os.path.join(cwd, BASE + ".undo"))
                else:
                    os.symlink(victim, os.path.join(cwd, BASE + "." + extension))
                before = sorted(os.listdir(cwd))
                result = self.run_seamed(cwd)
                self.assertEqual(result.code, 10, result.output)
                self.assertNotIn("Scanning for system infection", result.output)
                self.assertIn("result=failed", result.output)
                with open(victim, "rb") as f:
                    self.assertEqual(f.read(), b"must stay as it is")
                # Nothing of the run stays behind, and the planted name is as
                # it was.
                self.assertEqual(sorted(os.listdir(cwd)), before)
        # The infected value is still there: nothing was changed.
        self.assertIn("dvxplanted", reglib.snapshot(self.prefix, RUN_KEY, view=64)[""].values)

    def test_a_clean_run_leaves_no_journal_and_an_old_session_mutex_does_not_stop_it(self):
        holder = sleeperlib.Sleeper(self.prefix, self.prefix.drive_c("mutex-holder"), "holder.exe",
                                    mutex="DrevanixCleanerSeams.exe-1BAA765A-E44E-469e-B638-A16AFF961FF0")
        self.addCleanup(holder.stop)
        cwd = tempfile.mkdtemp(prefix="drevanix-names-")
        result = self.run_seamed(cwd, ["/n"])
        self.assertIn(result.code, (2, 10), result.output)
        self.assertIn("Scanning for system infection", result.output)
        names = sorted(os.listdir(cwd))
        self.assertEqual(names, sorted(BASE + e for e in (".json", ".log", ".zip")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
