"""The fleet run end to end: eight Wine prefixes stand in for Windows hosts,
each with its own planted infection (autorun values, the hijacked COM
server, the XSW variant, a script file association, the same association
with a payload file that can be neither deleted nor scheduled for deletion)
and one clean host; a ninth is infected too but given the program with
one byte changed, which its pinned SHA-256 refuses. Two hosts have the
restart phase turned on: one whose payload file is held, deleted at the
restart and found clean after it, and one whose RunOnce entry plants the
family again at the restart, found failed after it with what came back.
ansible-playbook runs fleet/clean_fleet.yml on them through the Wine
transport (local connection, the program under Wine in the host's prefix),
then fleet/merge_reports.py merges what was fetched. The checks: Ansible's own verdict per host, the
outcome records, the fetched files (the cleaning's undo journal among
them), the merged CSV and HTML, the registry of each host afterwards (the
refused host's infection untouched, no folder of the job left there), the
two restarted hosts, and a second fleet run that finds the cleaned hosts
clean (the re-infected host cleaned again and, its RunOnce entry spent,
clean after the restart). ansible-lint passes on the playbook.
"""
import csv
import hashlib
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import reglib  # noqa: E402
import winelib  # noqa: E402
from fleetlib import (BY_NAME, CLEANED, FLEET, HOSTS, MISSING_KEY, Fleet, host_details, host_rows,  # noqa: E402
                      parse_page, recap, run_to_file)

MERGE = os.path.join(FLEET, "merge_reports.py")
WORK = os.path.join(winelib.ROOT, "build", "fleet-e2e")
KINDS = ["autorun", "user_clsid", "local_server32", "clsid_registration", "xsw", "associations",
         "startup_records", "startup_folders"]
REACHABLE = [h for h in HOSTS if h.detection is not None]
PHASES = ("detection", "cleaning", "after_restart")
# The statuses Ansible shows as changed and as failed.
CHANGED, FAILED = ("changed", "clean after restart"), ("failed", "failed after restart")


class FleetRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fleet = Fleet("fleet", WORK, HOSTS).up()
        try:
            cls.first = cls.fleet.run("first")
            cls.rows, cls.page = cls.merge("first")
            cls.after = {h.name: reglib.snapshots(h.prefix, [(key, view) for key, view, _, _ in h.after])
                         for h in HOSTS if h.after}
            cls.second = cls.fleet.run("second")
            cls.second_rows, _ = cls.merge("second")
        except BaseException:
            cls.fleet.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.fleet.close()

    @classmethod
    def merge(cls, name):
        reports = os.path.join(WORK, name, "reports")
        csv_path, html_path = os.path.join(WORK, name, "fleet.csv"), os.path.join(WORK, name, "fleet.html")
        code, output = run_to_file([sys.executable, MERGE, reports, "--csv", csv_path, "--html", html_path],
                                   os.path.join(WORK, name, "merge.log"))
        assert code == 0, output
        with open(csv_path, newline="", encoding="utf-8") as f:
            rows = {r["host"]: r for r in csv.DictReader(f)}
        with open(html_path, encoding="utf-8") as f:
            page = f.read()
        return rows, page

    def outcome(self, host, run="first"):
        return self.fleet.outcome(run, host)

    # ---- the playbook ------------------------------------------------------------------------
    def test_ansible_lint_passes(self):
        code, output = run_to_file(["ansible-lint", "--offline", "clean_fleet.yml"],
                                   os.path.join(WORK, "ansible-lint.log"), env=self.fleet.ansible_env(), cwd=FLEET)
        self.assertEqual(code, 0, output)

    def test_ansible_reports_each_host_as_changed_failed_or_ok(self):
        code, output, _ = self.first
        # A failed host fails the play run.
        self.assertEqual(code, 2, output)
        got = {host: (r.get("changed"), r.get("failed"), r.get("unreachable")) for host, r in recap(output).items()}
        expected = {h.name: (1 if h.status in CHANGED else 0, 1 if h.status in FAILED else 0, 0) for h in HOSTS}
        self.assertEqual(got, expected, output)

    def test_outcome_records_the_exit_codes_and_the_fetched_files(self):
        for h in HOSTS:
            with self.subTest(host=h.name):
                o = self.outcome(h.name)
                self.assertEqual((o["status"], o["restart_pending"], o["transport"]),
                                 (h.status, h.restart_pending, "wine"))
                for phase, code, switches in (("detection", h.detection, ["/s"]), ("cleaning", h.cleaning, ["/r"]),
                                              ("after_restart", h.after_restart, ["/s"])):
                    if code is None:
                        self.assertIsNone(o[phase])
                    else:
                        self.assertEqual((o[phase]["exit_code"], o[phase]["switches"]), (code, switches))
                        # Every cleaning here changes something, so it leaves its undo journal.
                        journal = [phase + ".undo"] if phase == "cleaning" else []
                        self.assertEqual(o[phase]["files"], [phase + ".json", phase + ".log", phase + ".zip"] + journal)
                fetched = sorted(os.listdir(os.path.join(WORK, "first", "reports", h.name)))
                expected = ["outcome.json"] + [f for phase in PHASES if o[phase] for f in o[phase]["files"]]
                self.assertEqual(o["restarted"], h.restart)
                self.assertEqual(fetched, sorted(expected))
        self.assertIn("no Wine prefix at", self.outcome("ws-noprefix")["meaning"])

    def test_fetched_files_are_the_host_files(self):
        # Each fetched file is byte for byte the file the run left in its
        # folder on the host, whose program copy is gone.
        for h in REACHABLE:
            o = self.outcome(h.name)
            run_dir = h.prefix.drive_c("ProgramData", "DrevanixFleet", o["run"])
            self.assertFalse(os.path.exists(os.path.join(run_dir, "DrevanixCleaner.exe")))
            for phase in PHASES:
                if not o[phase]:
                    continue
                on_host = {f.rsplit(".", 1)[1]: f for f in os.listdir(os.path.join(run_dir, phase))
                           if f.startswith("DrevanixCleaner.exe_")}
                for name in o[phase]["files"]:
                    with self.subTest(host=h.name, file=name):
                        with open(os.path.join(run_dir, phase, on_host[name.rsplit(".", 1)[1]]), "rb") as f:
                            original = f.read()
                        with open(os.path.join(WORK, "first", "reports", h.name, name), "rb") as f:
                            self.assertEqual(f.read(), original)

    def test_the_job_folders_on_the_hosts_are_for_the_administration_only(self):
        # Wine gives a file the access its mode bits allow: the folder of the
        # runs, each run folder and its phase folders let no one but the
        # prefix's owner in, as the Windows transport's access list lets
        # only Administrators and SYSTEM in.
        for h in REACHABLE:
            runs = h.prefix.drive_c("ProgramData", "DrevanixFleet")
            folders = [runs]
            for run in os.listdir(runs):
                folders.append(os.path.join(runs, run))
                folders.extend(os.path.join(runs, run, p) for p in os.listdir(os.path.join(runs, run))
                               if os.path.isdir(os.path.join(runs, run, p)))
            self.assertGreaterEqual(len(folders), 3, folders)
            for folder in folders:
                with self.subTest(host=h.name, folder=folder):
                    self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)

    def test_a_program_that_is_not_the_pinned_one_runs_nowhere(self):
        # The other hosts ran the pinned program (above); the tampered one
        # fails with the hash it found, in both runs, and keeps nothing of
        # the job: no program, no run folder, not even the folder of the runs.
        h = BY_NAME["ws-tampered"]
        with open(self.fleet.tampered_program, "rb") as f:
            found = hashlib.sha256(f.read()).hexdigest()
        self.assertNotEqual(found, self.fleet.pinned)
        for run in ("first", "second"):
            with self.subTest(run=run):
                o = self.outcome(h.name, run)
                self.assertEqual((o["status"], o["detection"], o["cleaning"]), ("failed", None, None))
                self.assertIn("SHA-256 on the host %s, not the pinned one" % found, o["meaning"])
        self.assertFalse(os.path.exists(h.prefix.drive_c("ProgramData", "DrevanixFleet")))
        # The summary page gives the reason.
        details = host_details(parse_page(self.page))
        self.assertIn(found, details[h.name]["facts"]["meaning"])

    # ---- the merged summary ---------------------------------------------------------------------
    @staticmethod
    def expected_row(h):
        """The CSV columns the planting decides, as the merge must write them."""
        def code(c):
            return "" if c is None else str(c)
        reached = h.detection is not None
        row = {"status": h.status, "restart_pending": "yes" if h.restart_pending else "no",
               "detection_exit": code(h.detection), "cleaning_exit": code(h.cleaning),
               "findings": str(sum(h.kinds.values())) if reached else "",
               "other_kinds": "0" if reached else "", "notes": "",
               "result": {"ok": "clean", "changed": "removed", "failed": "failed", "clean after restart": "clean",
                          "failed after restart": "infected"}[h.status] if reached else "",
               "after_restart_exit": code(h.after_restart),
               "after_restart_findings": str(sum(h.after_restart_kinds.values())) if h.restart else "",
               "tool_version": "1.0.3.0" if reached else ""}
        row.update({k: str(h.kinds.get(k, 0)) if reached else "" for k in KINDS})
        return row

    def test_merged_csv_lists_what_was_planted_per_host(self):
        self.assertEqual(sorted(self.rows), sorted(BY_NAME))
        for h in HOSTS:
            with self.subTest(host=h.name):
                row = self.rows[h.name]
                expected = self.expected_row(h)
                self.assertEqual({k: row[k] for k in expected}, expected)
                if h.cleaning is not None:
                    # Only the held payload file resists.
                    self.assertGreater(int(row["removed"]), 0)
                    self.assertEqual(row["failed_changes"], "1" if h.status == "failed" else "0")

    def test_merged_page_shows_the_same_table_and_chart(self):
        parser = parse_page(self.page)
        table = host_rows(parser)
        self.assertEqual(sorted(table), sorted(BY_NAME))
        columns = {"status": "status", "restart_pending": "restart pending", "detection_exit": "detection exit",
                   "cleaning_exit": "cleaning exit", "findings": "findings", "result": "result"}
        details = host_details(parser)
        for h in HOSTS:
            expected = self.expected_row(h)
            self.assertEqual({page: table[h.name][page] for page in columns.values()},
                             {page: expected[csv_column] for csv_column, page in columns.items()}, h.name)
            # The per-kind counts are in the host's details; a host that
            # sent no detection report has none.
            self.assertEqual(details[h.name]["kinds"],
                             {**{k: expected[k] for k in KINDS}, "other": expected["other_kinds"]}
                             if h.detection is not None else {}, h.name)
        totals = {k: sum(h.kinds.get(k, 0) for h in REACHABLE) for k in KINDS}
        totals["other"] = 0
        self.assertEqual(parser.bars, totals)

    # ---- the hosts afterwards --------------------------------------------------------------------
    def test_cleaning_removed_the_planted_pieces_and_nothing_else(self):
        for name, snaps in self.after.items():
            for (key, view, value, expected), snap in zip(BY_NAME[name].after, snaps):
                with self.subTest(host=name, key=key, value=value):
                    if expected == MISSING_KEY:
                        self.assertEqual(snap, {})
                    elif expected is None:
                        self.assertNotIn(value, snap[""].values)
                    else:
                        self.assertEqual(snap[""].values[value], expected)
        self.assertFalse(os.path.exists(BY_NAME["ws-assoc"].payload))
        self.assertTrue(os.path.exists(BY_NAME["ws-stuck"].payload))

    def test_second_run_finds_every_reachable_host_clean(self):
        # Detection looks at the registry only: the held payload file of
        # ws-stuck is no finding once its association is gone. The
        # re-infected host is cleaned again; its RunOnce entry ran once, at
        # the first restart, so it is clean after this one.
        code, output, _ = self.second
        self.assertEqual(code, 2, output)
        got = {host: (r.get("changed"), r.get("failed")) for host, r in recap(output).items()}
        self.assertEqual(got, {h.name: (int(h.name == "ws-back"), 0 if h.detection else 1) for h in HOSTS}, output)
        for h in REACHABLE:
            row = self.second_rows[h.name]
            self.assertEqual((row["status"], row["detection_exit"], row["cleaning_exit"], row["findings"]),
                             ("clean after restart", "10", str(CLEANED), "2") if h.name == "ws-back" else
                             ("ok", "2", "", "0"), h.name)

    # ---- the restart phase -----------------------------------------------------------------
    def test_restart_deletes_the_held_payload_and_finds_the_host_clean(self):
        h = BY_NAME["ws-held"]
        o = self.outcome(h.name)
        self.assertEqual((o["status"], o["restart_pending"], o["cleaning"]["exit_code"],
                          o["after_restart"]["exit_code"]), ("clean after restart", False, CLEANED, 2))
        cleaning = self.read_report(h.name, "cleaning")
        self.assertIn("removed_at_restart", [f["action"] for f in cleaning["findings"]])
        # The restart ended the program that held the file, then deleted it.
        self.assertIsNotNone(h.holder.exit_code())
        self.assertFalse(os.path.exists(h.payload))
        self.assertEqual(self.read_report(h.name, "after_restart")["result"], "clean")

    def test_a_family_planted_again_at_the_restart_fails_the_host_with_its_findings(self):
        h = BY_NAME["ws-back"]
        o = self.outcome(h.name)
        self.assertEqual((o["status"], o["restart_pending"], o["cleaning"]["exit_code"],
                          o["after_restart"]["exit_code"]), ("failed after restart", False, CLEANED, 10))
        found = [f for f in self.read_report(h.name, "after_restart")["findings"] if f["action"] == "found"]
        self.assertEqual(sorted((f["scan"], f["value_name"]["text"]) for f in found), [("autorun", "Updater")] * 2)
        row = self.rows[h.name]
        self.assertEqual((row["status"], row["after_restart_exit"], row["after_restart_findings"]),
                         ("failed after restart", "10", "2"))
        reason = row["reason"].split("; ")
        self.assertEqual(reason[0], "detection after the restart exit 10: threat found again after the restart, "
                                    "or the detection after it failed")
        self.assertIn("found after the restart: autorun: %s value Updater" % found[0]["key"], reason)
        page = host_rows(parse_page(self.page))[h.name]
        self.assertEqual((page["status"], page["after restart exit"], page["after restart findings"]),
                         ("failed after restart", "10", "2"))
        self.assertIn(reason[1], page["meaning"])

    def read_report(self, host, phase, run="first"):
        with open(os.path.join(WORK, run, "reports", host, phase + ".json"), encoding="utf-8") as f:
            return json.load(f)


if __name__ == "__main__":
    unittest.main(verbosity=2)
