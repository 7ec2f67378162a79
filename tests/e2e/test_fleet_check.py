"""Ansible's check mode on the simulated fleet (see fleetlib): one
ansible-playbook --check run over two infected hosts, a clean one, one the
transport cannot reach and an infected one given the program with one byte
changed. Detection runs and its files are fetched, the cleaning never runs
and, with the restart phase turned on, no host is restarted;
the infected hosts show as changed, the clean one as ok, the unreachable
one and the one whose program is not the pinned one as failed (nothing ran
there); and every reached host is left as it was: its registry (Wine's own
keys left out) byte for byte, owners and access lists included, the
infection in place, no run folder in drive C.
"""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import reglib  # noqa: E402
import winelib  # noqa: E402
from fleetlib import BY_NAME, ROOTS, Fleet, planted_key, recap, registry  # noqa: E402

WORK = os.path.join(winelib.ROOT, "build", "fleet-check-e2e")
HOSTS = [BY_NAME[name] for name in ("ws-autorun", "ws-assoc", "ws-clean", "ws-noprefix", "ws-tampered")]
# Exit code of detection -> Ansible's verdict and the detection report's result.
VERDICTS = {10: ("changed", "infected"), 2: ("ok", "clean"), None: ("failed", None)}

class FleetCheckRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fleet = Fleet("fleet-check", WORK, HOSTS).up()
        try:
            cls.before = {h.name: registry(h.prefix) for h in cls.fleet.reachable}
            # With the restart phase turned on: check mode never restarts.
            cls.code, cls.output, cls.reports = cls.fleet.run("check", "--check", "-e", "drevanix_restart=true")
            cls.after = {h.name: registry(h.prefix) for h in cls.fleet.reachable}
        except BaseException:
            cls.fleet.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.fleet.close()

    def test_infected_hosts_show_as_changed_and_the_clean_one_as_ok(self):
        # The unreachable host fails, and fails the play run.
        self.assertEqual(self.code, 2, self.output)
        got = {host: (r.get("changed"), r.get("failed")) for host, r in recap(self.output).items()}
        expected = {h.name: (int(VERDICTS[h.detection][0] == "changed"), int(VERDICTS[h.detection][0] == "failed"))
                    for h in HOSTS}
        self.assertEqual(got, expected, self.output)

    def test_only_detection_ran_and_its_files_were_fetched(self):
        for h in HOSTS:
            status, result = VERDICTS[h.detection]
            with self.subTest(host=h.name):
                o = self.fleet.outcome("check", h.name)
                self.assertEqual((o["status"], o["restart_pending"], o["check_mode"], o["cleaning"]),
                                 (status, False, True, None))
                self.assertEqual((o["restarted"], o["after_restart"]), (False, None))
                fetched = sorted(os.listdir(os.path.join(self.reports, h.name)))
                if h.detection is None:
                    self.assertIsNone(o["detection"])
                    self.assertEqual(fetched, ["outcome.json"])
                    continue
                self.assertEqual((o["detection"]["exit_code"], o["detection"]["switches"]), (h.detection, ["/s"]))
                self.assertEqual(fetched, ["detection.json", "detection.log", "detection.zip", "outcome.json"])
                with open(os.path.join(self.reports, h.name, "detection.json"), encoding="utf-8") as f:
                    report = json.load(f)
                self.assertEqual((report["result"], report["run"]["switches"], report["counts"]["removed"]),
                                 (result, ["/s"], 0))

    def test_hosts_keep_their_registry_and_infection(self):
        for h in self.fleet.reachable:
            for (root, _), before, after in zip(ROOTS, self.before[h.name], self.after[h.name]):
                with self.subTest(host=h.name, root=root):
                    self.assertNotEqual(before, {})
                    self.assertEqual(reglib.diff(before, after), [])
            # The keys and values a cleaning run would change are as planted.
            for key, view, value, _ in h.after:
                with self.subTest(host=h.name, key=key, value=value):
                    snap = planted_key(self.after[h.name], key, view)
                    self.assertIsNotNone(snap)
                    if value is not None:
                        self.assertIn(value, snap.values)
        self.assertTrue(os.path.exists(BY_NAME["ws-assoc"].payload))

    def test_a_program_that_is_not_the_pinned_one_is_refused_as_in_a_real_run(self):
        o = self.fleet.outcome("check", "ws-tampered")
        self.assertIn("not the pinned one (drevanix_program_sha256): removed, nothing run", o["meaning"])
        self.assertIn("ws-tampered", self.output)

    def test_hosts_keep_no_run_folder(self):
        # The fleet's folder did not exist before: the check run takes away
        # the folder of its run and the one above it.
        for h in self.fleet.reachable:
            self.assertFalse(os.path.exists(h.prefix.drive_c("ProgramData", "DrevanixFleet")), h.name)


if __name__ == "__main__":
    unittest.main(verbosity=2)
