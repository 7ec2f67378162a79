"""Undoing a fleet cleaning on the simulated fleet (see fleetlib): an
infected host and a clean one are cleaned by the playbook, which fetches the
infected host's undo journal; a second run with drevanix_undo naming the
first run's reports folder puts the journal back on that host with /u and
leaves the clean host alone. The checks: the infected host's registry is
back as it was before the cleaning (Wine's own keys left out, owners and
access lists included), each host's outcome record and fetched files, the
merged summary, a further undo that finds everything in place, and the
runs the playbook refuses (check mode, reports that would replace those of
the run to undo, a run that did not include the hosts, no pinned SHA-256 of
the program), which touch no host and keep the journals; an undo whose
program is not the pinned one runs nothing on the host with a journal and
leaves it as it was.
"""
import csv
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import reglib  # noqa: E402
import winelib  # noqa: E402
from fleetlib import BY_NAME, FLEET, ROOTS, Fleet, recap, registry, run_to_file  # noqa: E402

WORK = os.path.join(winelib.ROOT, "build", "fleet-undo-e2e")
INFECTED, CLEAN = BY_NAME["ws-autorun"], BY_NAME["ws-clean"]
HOSTS = [INFECTED, CLEAN]


def fleet_folder(host):
    return host.prefix.drive_c("ProgramData", "DrevanixFleet")


class FleetUndo(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fleet = Fleet("fleet-undo", WORK, HOSTS).up()
        try:
            cls.before = {h.name: registry(h.prefix) for h in HOSTS}
            cls.clean = cls.fleet.run("clean")
            cls.cleaned = registry(INFECTED.prefix)
            undo = "drevanix_undo=" + cls.clean[2]
            cls.undo = cls.fleet.run("undo", "-e", undo)
            cls.after = {h.name: registry(h.prefix) for h in HOSTS}
            cls.again = cls.fleet.run("again", "-e", undo)
            # Refused before any host is touched.
            cls.run_folders = {h.name: sorted(os.listdir(fleet_folder(h))) for h in HOSTS}
            empty = os.path.join(WORK, "empty")
            os.makedirs(empty)
            cls.refused = {"check mode": cls.fleet.run("check", "--check", "-e", undo),
                           "same reports": cls.fleet.run("same", "-e", undo, reports=cls.clean[2]),
                           "hosts not in that run": cls.fleet.run("absent", "-e", "drevanix_undo=" + empty),
                           "no pinned hash": cls.fleet.run("unpinned", "-e", undo,
                                                           "-e", "drevanix_program_sha256=")}
            cls.other_pin = cls.fleet.run("other-pin", "-e", undo, "-e", "drevanix_program_sha256=" + "0" * 64)
            cls.after_other_pin = registry(INFECTED.prefix)
            code, output = run_to_file([sys.executable, os.path.join(FLEET, "merge_reports.py"), cls.undo[2],
                                        "--csv", os.path.join(WORK, "undo.csv"),
                                        "--html", os.path.join(WORK, "undo.html")],
                                       os.path.join(WORK, "merge.log"))
            assert code == 0, output
            with open(os.path.join(WORK, "undo.csv"), newline="", encoding="utf-8") as f:
                cls.rows = {r["host"]: r for r in csv.DictReader(f)}
        except BaseException:
            cls.fleet.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.fleet.close()

    def read(self, run, host, name):
        with open(os.path.join(WORK, run, "reports", host, name), encoding="utf-8") as f:
            return json.load(f)

    def test_cleaning_fetches_the_journal_of_the_host_it_changed(self):
        code, output, _ = self.clean
        self.assertEqual(code, 0, output)
        o = self.read("clean", INFECTED.name, "outcome.json")
        self.assertEqual((o["status"], o["cleaning"]["files"]),
                         ("changed", ["cleaning.json", "cleaning.log", "cleaning.zip", "cleaning.undo"]))
        journal = self.read("clean", INFECTED.name, "cleaning.json")["run"]["undo_journal"]
        on_host = os.path.join(fleet_folder(INFECTED), o["run"], "cleaning", journal)
        with open(on_host, "rb") as f, open(os.path.join(self.clean[2], INFECTED.name, "cleaning.undo"), "rb") as g:
            self.assertEqual(g.read(), f.read())
        self.assertIsNone(self.read("clean", CLEAN.name, "outcome.json")["cleaning"])

    def test_undo_puts_the_registry_back_as_it_was_before_the_cleaning(self):
        # The cleaning did change the infected host.
        changes = [line for before, cleaned in zip(self.before[INFECTED.name], self.cleaned)
                   for line in reglib.diff(before, cleaned)]
        self.assertNotEqual(changes, [])
        for h in HOSTS:
            for (root, _), before, after in zip(ROOTS, self.before[h.name], self.after[h.name]):
                with self.subTest(host=h.name, root=root):
                    self.assertNotEqual(before, {})
                    self.assertEqual(reglib.diff(before, after), [])

    def test_each_host_reports_its_undo(self):
        code, output, reports = self.undo
        self.assertEqual(code, 0, output)
        got = {host: (r.get("changed"), r.get("failed")) for host, r in recap(output).items()}
        self.assertEqual(got, {INFECTED.name: (1, 0), CLEAN.name: (0, 0)}, output)
        clean_run = {h.name: self.read("clean", h.name, "outcome.json")["run"] for h in HOSTS}
        for h, status, journal in ((INFECTED, "changed", True), (CLEAN, "ok", False)):
            with self.subTest(host=h.name):
                o = self.read("undo", h.name, "outcome.json")
                self.assertEqual((o["status"], o["restart_pending"], o["detection"], o["cleaning"]),
                                 (status, False, None, None))
                self.assertEqual(o["undo_of"], {
                    "reports": self.clean[2], "run": clean_run[h.name],
                    "journal": os.path.join(self.clean[2], h.name, "cleaning.undo") if journal else None})
                fetched = sorted(os.listdir(os.path.join(reports, h.name)))
                if not journal:
                    # Nothing ran there: no report, no run folder of the undo.
                    self.assertIsNone(o["undo"])
                    self.assertIn("left no journal", o["meaning"])
                    self.assertEqual(fetched, ["outcome.json"])
                    self.assertEqual(os.listdir(fleet_folder(h)), [clean_run[h.name]])
                    continue
                on_host = "C:\\ProgramData\\DrevanixFleet\\%s\\cleaning.undo" % o["run"]
                self.assertEqual((o["undo"]["exit_code"], o["undo"]["switches"], o["undo"]["files"]),
                                 (0, ["/u", on_host], ["undo.json", "undo.log", "undo.zip"]))
                self.assertEqual(fetched, ["outcome.json", "undo.json", "undo.log", "undo.zip"])
                report = self.read("undo", h.name, "undo.json")
                self.assertEqual((report["result"], report["exit_code"], report["run"]["mode"],
                                  report["run"]["undo_journal"]), ("restored", 0, "undo", on_host))
                self.assertGreater(report["undo"]["restored"], 0)
                self.assertEqual((report["undo"]["conflicts"], report["undo"]["failed"]), (0, 0))
                # The journal's copy left the host with the program.
                run_dir = os.path.join(fleet_folder(h), o["run"])
                self.assertEqual(sorted(os.listdir(run_dir)), ["undo"])

    def test_summary_shows_the_undo_per_host(self):
        report = self.read("undo", INFECTED.name, "undo.json")["undo"]
        expected = {INFECTED.name: {"status": "changed", "undo_exit": "0", "undo_journal": "yes", "result": "restored",
                                    **{"undo_" + k: str(report[k]) for k in ("restored", "in_place", "conflicts",
                                                                              "failed", "not_restorable")}},
                    CLEAN.name: {"status": "ok", "undo_exit": "", "undo_journal": "none", "result": "",
                                 **{"undo_" + k: "" for k in ("restored", "in_place", "conflicts", "failed",
                                                              "not_restorable")}}}
        self.assertEqual({h: {k: row[k] for k in expected[h]} for h, row in self.rows.items()}, expected)

    def test_a_further_undo_finds_everything_in_place(self):
        code, output, _ = self.again
        self.assertEqual(code, 0, output)
        got = {host: (r.get("changed"), r.get("failed")) for host, r in recap(output).items()}
        self.assertEqual(got, {INFECTED.name: (0, 0), CLEAN.name: (0, 0)}, output)
        o = self.read("again", INFECTED.name, "outcome.json")
        self.assertEqual((o["status"], o["undo"]["exit_code"]), ("ok", 0))
        self.assertIn("already put back", o["meaning"])

    def test_refused_runs_touch_no_host_and_keep_the_journals(self):
        for case, message in (("check mode", "check mode cannot undo"),
                              ("same reports", "would replace the reports of the run to undo"),
                              ("hosts not in that run", "that run did not include it"),
                              ("no pinned hash", "drevanix_program_sha256 must be the SHA-256 of the program")):
            code, output, _ = self.refused[case]
            with self.subTest(case=case):
                self.assertEqual(code, 2, output)
                got = {host: r.get("failed") for host, r in recap(output).items()}
                self.assertEqual(got, {h.name: 1 for h in HOSTS}, output)
                self.assertIn(message, output)
        for h in HOSTS:
            self.assertEqual(sorted(os.listdir(fleet_folder(h))), self.run_folders[h.name], h.name)
        self.assertTrue(os.path.isfile(os.path.join(self.clean[2], INFECTED.name, "cleaning.undo")))
        self.assertEqual(self.read("clean", CLEAN.name, "outcome.json")["status"], "ok")

    def test_an_undo_with_a_program_that_is_not_the_pinned_one_runs_nothing(self):
        # The host with a journal gets the program staged, finds its hash is
        # not the pinned one and runs nothing: no undo, the cleaning stays
        # undone as the earlier undo left it, the run folder goes (the
        # folder listing is checked with the refused runs above). The host
        # without a journal has nothing to undo, as before.
        code, output, _ = self.other_pin
        self.assertEqual(code, 2, output)
        got = {host: (r.get("changed"), r.get("failed")) for host, r in recap(output).items()}
        self.assertEqual(got, {INFECTED.name: (0, 1), CLEAN.name: (0, 0)}, output)
        o = self.read("other-pin", INFECTED.name, "outcome.json")
        self.assertEqual((o["status"], o["undo"]), ("failed", None))
        self.assertIn("not the pinned one (drevanix_program_sha256): removed, nothing run", o["meaning"])
        self.assertEqual(sorted(os.listdir(os.path.join(WORK, "other-pin", "reports", INFECTED.name))),
                         ["outcome.json"])
        for (root, _), before, after in zip(ROOTS, self.after[INFECTED.name], self.after_other_pin):
            with self.subTest(root=root):
                self.assertEqual(reglib.diff(before, after), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
