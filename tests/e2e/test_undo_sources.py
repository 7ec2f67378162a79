"""What /u reads and where it writes: a journal that is a link (to a real
journal) is refused whole, nothing written; a cleaning's Run values come back
after an administrator deleted the whole Run key since, the key made again
as the journal knew it."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import reglib  # noqa: E402
import winelib  # noqa: E402

RUN = "Software\\Microsoft\\Windows\\CurrentVersion\\Run"
INFECTED = ['rundll32.exe javascript:"\\..\\mshtml,RunHTMLApplication ";document.write();close();//%d' % i
            for i in range(5)]


def bodies(result):
    return [b for _, b in winelib.log_records(result.log_text() or "")]


class UndoSources(unittest.TestCase):
    def setUp(self):
        self.prefix = winelib.Prefix.clone("undo-sources-" + self._testMethodName)
        self.addCleanup(self.prefix.close)
        self.run_key = reglib.user(reglib.DEFAULT_USER_SID, RUN)
        plan = reglib.Plan()
        for i, command in enumerate(INFECTED):
            plan.value(self.run_key, "dvx%d" % i, reglib.REG_SZ, command, view=64)
        reglib.plant(self.prefix, plan)
        self.cleaning = self.prefix.run_program(["/f", "/r"])
        self.assertEqual(self.cleaning.code & 0xFF, 3010 & 0xFF, self.cleaning.output)
        journals = [f for f in os.listdir(self.cleaning.cwd) if f.endswith(".undo")]
        self.assertEqual(len(journals), 1)
        self.journal = os.path.join(self.cleaning.cwd, journals[0])

    def values(self):
        snap = reglib.snapshot(self.prefix, self.run_key, view=64)
        return {n: v for n, v in snap[""].values.items() if n.startswith("dvx")} if "" in snap else {}

    def test_a_journal_that_is_a_link_is_refused(self):
        link = os.path.join(tempfile.mkdtemp(prefix="drevanix-link-"), "linked.undo")
        os.symlink(self.journal, link)
        undo = self.prefix.run_program(["/u", self.prefix.windows_path(link)])
        self.assertEqual(undo.code, 10, undo.output)
        self.assertTrue([b for b in bodies(undo) if b.startswith("ERROR: Undo journal ") and "not trusted" in b],
                        bodies(undo))
        self.assertEqual(self.values(), {})

    def test_values_come_back_into_a_run_key_deleted_since(self):
        plan = reglib.Plan()
        plan.delete_tree(self.run_key, view=64)
        reglib.plant(self.prefix, plan)
        undo = self.prefix.run_program(["/u", self.prefix.windows_path(self.journal)])
        self.assertEqual(undo.code, 0, undo.output)
        values = self.values()
        self.assertEqual(sorted(values), ["dvx%d" % i for i in range(len(INFECTED))])
        for i, command in enumerate(INFECTED):
            self.assertEqual(reglib.text_of(values["dvx%d" % i][1]).rstrip("\0"), command)


if __name__ == "__main__":
    unittest.main(verbosity=2)
