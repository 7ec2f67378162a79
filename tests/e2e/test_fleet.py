"""The fleet run end to end: six Wine prefixes stand in for Windows hosts,
each with its own planted infection (autorun values, the hijacked COM
server, the XSW variant, a script file association, the same association
with a payload file that can be neither deleted nor scheduled for deletion)
and one clean host. ansible-playbook runs fleet/clean_fleet.yml on them
through the Wine transport (local connection, the program under Wine in the
host's prefix), then fleet/merge_reports.py merges what was fetched. The
checks: Ansible's own verdict per host, the outcome records, the fetched
files, the merged CSV and HTML, the registry of each host afterwards, and a
second fleet run that finds the cleaned hosts clean. ansible-lint passes on
the playbook.
"""
import csv
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import reglib  # noqa: E402
import scanslib as s  # noqa: E402
import sleeperlib  # noqa: E402
import winelib  # noqa: E402
from fleetlib import host_rows, parse_page  # noqa: E402

FLEET = os.path.join(winelib.ROOT, "fleet")
PLAYBOOK = os.path.join(FLEET, "clean_fleet.yml")
MERGE = os.path.join(FLEET, "merge_reports.py")
WORK = os.path.join(winelib.ROOT, "build", "fleet-e2e")
KINDS = ["autorun", "user_clsid", "local_server32", "clsid_registration", "xsw", "associations",
         "startup_records", "startup_folders"]

# The cleaning switch leaves the restart to the administrator: exit 3010.
CLEANED = 3010

CLASSES = reglib.user(reglib.DEFAULT_USER_SID, "Software\\Classes")
SCRIPT_COMMAND = 'mshta javascript:a=new ActiveXObject("WScript.Shell");close();'
SESSION_MANAGER = reglib.machine("System\\CurrentControlSet\\Control\\Session Manager")
XSW_KEY = "abcxswdef"


def roaming(prefix):
    """(Windows path, Unix path) of the prefix user's roaming application data."""
    user = [u for u in os.listdir(prefix.drive_c("users")) if u != "Public"][0]
    return ("C:\\users\\%s\\AppData\\Roaming" % user,
            prefix.drive_c("users", user, "AppData", "Roaming"))


def plant_association(prefix, plan):
    """A script file class bound to .xyz, and a payload file of that type."""
    plan.value(CLASSES + "\\xfile\\shell\\open\\command", "", reglib.REG_SZ, SCRIPT_COMMAND, view=64)
    plan.value(CLASSES + "\\.xyz", "", reglib.REG_SZ, "xfile", view=64)
    _, unix = roaming(prefix)
    os.makedirs(os.path.join(unix, "q"), exist_ok=True)
    payload = os.path.join(unix, "q", "w.xyz")
    with open(payload, "wb") as f:
        f.write(b"payload")
    return payload


MISSING_KEY = "missing key"


class Host:
    """One simulated host: what is planted, what the fleet run must end with
    (exit codes, Ansible's verdict, findings of the detection report by
    kind), and the registry afterwards: `after` lists (key, view, value
    name, expected) with expected None for a value that must be gone,
    MISSING_KEY for a key that must be gone, or the value's (type, data)."""

    def __init__(self, name, detection, cleaning, status, restart_pending, kinds, after=()):
        self.name, self.detection, self.cleaning = name, detection, cleaning
        self.status, self.restart_pending, self.kinds, self.after = status, restart_pending, kinds, after
        self.prefix = None
        self.payload = None

    def plant(self, prefix, work):
        plan = reglib.Plan()
        getattr(self, "plant_" + self.name.replace("-", "_"))(prefix, plan, work)
        if plan.lines:
            reglib.plant(prefix, plan)

    def plant_ws_clean(self, prefix, plan, work):
        pass

    def plant_ws_autorun(self, prefix, plan, work):
        plan.value(reglib.user(s.CURRENT_USER, s.RUN), "Updater", reglib.REG_SZ, s.RUNDLL_USER)
        plan.value(reglib.user(s.CURRENT_USER, s.RUN), "Genuine", reglib.REG_SZ, s.GENUINE_RUN)
        plan.value(reglib.machine(s.RUN), "Sync", reglib.REG_SZ, s.POWERSHELL_DOWNLOAD, view=32)

    def plant_ws_comclass(self, prefix, plan, work):
        plan.value(reglib.machine(s.LOCAL_SERVER), "", reglib.REG_SZ, s.LOCAL_SERVER_64, view=64)

    def plant_ws_xsw(self, prefix, plan, work):
        plan.value(reglib.machine("Software\\" + XSW_KEY), "s1", reglib.REG_SZ, s.XSW_SCRIPT_MACHINE, view=64)
        plan.value(reglib.machine("Software\\" + XSW_KEY), "note", reglib.REG_SZ, "v1.0", view=64)

    def plant_ws_assoc(self, prefix, plan, work):
        self.payload = plant_association(prefix, plan)

    def plant_ws_stuck(self, prefix, plan, work):
        # The payload is held open without sharing, and the restart-time
        # deletion list cannot be written: the cleaning fails.
        self.payload = plant_association(prefix, plan)
        plan.deny_all(SESSION_MANAGER)
        self.holder = sleeperlib.Sleeper(prefix, os.path.join(work, "holder"), "holder.exe", seconds=3000,
                                         hold=self.payload)


# Findings per kind as the detection report lists them. User keys are seen
# through both registry views, so user-hive pieces come twice: the user's
# Run value twice and the machine's once; the variant's marked key and its
# script value; the class's command and the extension bound to it, twice.
USER_RUN = reglib.user(s.CURRENT_USER, s.RUN)
HOSTS = [
    Host("ws-autorun", 10, CLEANED, "changed", True, {"autorun": 3},
         after=[(USER_RUN, None, "Updater", None), (reglib.machine(s.RUN), 32, "Sync", None),
                (USER_RUN, None, "Genuine", (reglib.REG_SZ, reglib.sz(s.GENUINE_RUN)))]),
    Host("ws-comclass", 10, CLEANED, "changed", True, {"local_server32": 1},
         after=[(reglib.machine(s.LOCAL_SERVER), 64, "", (reglib.REG_SZ, reglib.sz(s.WMI_HOST_NT6)))]),
    Host("ws-xsw", 10, CLEANED, "changed", True, {"xsw": 2},
         after=[(reglib.machine("Software\\" + XSW_KEY), 64, None, MISSING_KEY)]),
    Host("ws-assoc", 10, CLEANED, "changed", True, {"associations": 4},
         after=[(CLASSES + "\\xfile\\shell\\open\\command", 64, None, MISSING_KEY)]),
    # Its registry pieces go before the payload file stops the cleaning.
    Host("ws-stuck", 10, 10, "failed", False, {"associations": 4},
         after=[(CLASSES + "\\xfile\\shell\\open\\command", 64, None, MISSING_KEY)]),
    Host("ws-clean", 2, None, "ok", False, {}),
    # A host the transport cannot reach: its prefix does not exist.
    Host("ws-noprefix", None, None, "failed", False, {}),
]
REACHABLE = [h for h in HOSTS if h.detection is not None]
BY_NAME = {h.name: h for h in HOSTS}


def recap(output):
    """{host: {"ok": n, "changed": n, "failed": n, ...}} from the PLAY RECAP."""
    result = {}
    for line in output.split("PLAY RECAP", 1)[-1].splitlines():
        m = re.match(r"^(\S+)\s+:\s+(.*)$", line)
        if m:
            result[m.group(1)] = {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", m.group(2))}
    return result


def run_to_file(args, log, env=None, cwd=None, timeout=1200):
    """Runs a command with its output in a file (Wine's helpers may inherit
    it); returns (exit code, output)."""
    with open(log, "wb") as out:
        code = subprocess.run(args, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env,
                              cwd=cwd, timeout=timeout).returncode
    with open(log, encoding="utf-8", errors="replace") as f:
        return code, f.read()


class FleetRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORK, True)
        os.makedirs(WORK)
        cls.hosts = []
        try:
            for host in REACHABLE:
                host.prefix = winelib.Prefix.clone("fleet-" + host.name)
                cls.hosts.append(host)
                host.plant(host.prefix, os.path.join(WORK, host.name))
            cls.inventory = os.path.join(WORK, "inventory.yml")
            with open(cls.inventory, "w") as f:
                # JSON is YAML: the inventory of the simulated fleet.
                json.dump({"all": {"hosts": {h.name: {
                    "ansible_connection": "local",
                    "ansible_python_interpreter": sys.executable,
                    "drevanix_transport": "wine",
                    "drevanix_wine_prefix": h.prefix.path if h.prefix else os.path.join(WORK, "no-prefix"),
                } for h in HOSTS}}}, f, indent=2)
            cls.first = cls.fleet_run("first")
            cls.rows, cls.page = cls.merge("first")
            cls.after = {h.name: reglib.snapshots(h.prefix, [(key, view) for key, view, _, _ in h.after])
                         for h in HOSTS if h.after}
            cls.second = cls.fleet_run("second")
            cls.second_rows, _ = cls.merge("second")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for host in cls.hosts:
            if getattr(host, "holder", None):
                host.holder.stop()
            host.prefix.close()
        if not os.environ.get("DREVANIX_KEEP_PREFIX"):
            shutil.rmtree(WORK, True)

    @classmethod
    def ansible_env(cls):
        env = dict(os.environ)
        env.update({"ANSIBLE_LOCAL_TEMP": os.path.join(WORK, "ansible-local"),
                    "ANSIBLE_REMOTE_TEMP": os.path.join(WORK, "ansible-remote"),
                    "ANSIBLE_NOCOLOR": "1", "ANSIBLE_RETRY_FILES_ENABLED": "0", "ANSIBLE_FORKS": "3",
                    "HOME": os.path.join(WORK, "home")})
        env.pop("ANSIBLE_CONFIG", None)
        return env

    @classmethod
    def fleet_run(cls, name):
        """One ansible-playbook run over the whole fleet: (exit code, output, reports folder)."""
        reports = os.path.join(WORK, name, "reports")
        os.makedirs(reports)
        code, output = run_to_file(["ansible-playbook", "-i", cls.inventory, PLAYBOOK,
                                    "-e", "drevanix_reports_dir=" + reports,
                                    "-e", "drevanix_program=" + winelib.PROGRAM],
                                   os.path.join(WORK, name, "ansible.log"), env=cls.ansible_env(), cwd=WORK)
        return code, output, reports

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
        with open(os.path.join(WORK, run, "reports", host, "outcome.json")) as f:
            return json.load(f)

    # ---- the playbook ------------------------------------------------------------------------
    def test_ansible_lint_passes(self):
        code, output = run_to_file(["ansible-lint", "--offline", "clean_fleet.yml"],
                                   os.path.join(WORK, "ansible-lint.log"), env=self.ansible_env(), cwd=FLEET)
        self.assertEqual(code, 0, output)

    def test_ansible_reports_each_host_as_changed_failed_or_ok(self):
        code, output, _ = self.first
        # A failed host fails the play run.
        self.assertEqual(code, 2, output)
        got = {host: (r.get("changed"), r.get("failed"), r.get("unreachable")) for host, r in recap(output).items()}
        expected = {h.name: (1 if h.status == "changed" else 0, 1 if h.status == "failed" else 0, 0) for h in HOSTS}
        self.assertEqual(got, expected, output)

    def test_outcome_records_the_exit_codes_and_the_fetched_files(self):
        for h in HOSTS:
            with self.subTest(host=h.name):
                o = self.outcome(h.name)
                self.assertEqual((o["status"], o["restart_pending"], o["transport"]),
                                 (h.status, h.restart_pending, "wine"))
                for phase, code, switches in (("detection", h.detection, ["/s"]), ("cleaning", h.cleaning, ["/r"])):
                    if code is None:
                        self.assertIsNone(o[phase])
                    else:
                        self.assertEqual((o[phase]["exit_code"], o[phase]["switches"]), (code, switches))
                        self.assertEqual(o[phase]["files"], [phase + ".json", phase + ".log", phase + ".zip"])
                fetched = sorted(os.listdir(os.path.join(WORK, "first", "reports", h.name)))
                expected = ["outcome.json"] + [f for phase in ("detection", "cleaning") if o[phase]
                                               for f in o[phase]["files"]]
                self.assertEqual(fetched, sorted(expected))
        self.assertIn("no Wine prefix at", self.outcome("ws-noprefix")["meaning"])

    def test_fetched_files_are_the_host_files(self):
        # Each fetched file is byte for byte the file the run left in its
        # folder on the host, whose program copy is gone.
        for h in REACHABLE:
            o = self.outcome(h.name)
            run_dir = h.prefix.drive_c("ProgramData", "DrevanixFleet", o["run"])
            self.assertFalse(os.path.exists(os.path.join(run_dir, "DrevanixCleaner.exe")))
            for phase in ("detection", "cleaning"):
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
               "result": {"ok": "clean", "changed": "removed", "failed": "failed"}[h.status] if reached else "",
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
                   "cleaning_exit": "cleaning exit", "findings": "findings", "result": "result",
                   **{k: k for k in KINDS}}
        for h in HOSTS:
            expected = self.expected_row(h)
            self.assertEqual({page: table[h.name][page] for page in columns.values()},
                             {page: expected[csv_column] for csv_column, page in columns.items()}, h.name)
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
        # ws-stuck is no finding once its association is gone.
        code, output, _ = self.second
        self.assertEqual(code, 2, output)
        got = {host: (r.get("changed"), r.get("failed")) for host, r in recap(output).items()}
        self.assertEqual(got, {h.name: (0, 0 if h.detection else 1) for h in HOSTS}, output)
        for h in REACHABLE:
            row = self.second_rows[h.name]
            self.assertEqual((row["status"], row["detection_exit"], row["cleaning_exit"], row["findings"]),
                             ("ok", "2", "", "0"), h.name)


if __name__ == "__main__":
    unittest.main(verbosity=2)
