"""The folders the fleet job makes on Windows hosts are for the
administration only.

No Windows host runs here, so the Windows transport's tasks are read: every
folder they create or take (the folder of the runs, the run folder, each
phase's folder, the temporary folder of an undo's journal) goes through
files/admin_folder.ps1, which gives it a protected access list for
Administrators and SYSTEM only; no task creates a folder any other way; the
run and phase folders must be new, and only the folder of the runs (which
earlier runs leave) and the journal's folder (just made by win_tempfile) may
exist before. The Wine transport's folders, whose access follows their mode
bits, are checked after a real fleet run (test_fleet.py).

The same reading shows that the Windows transport hashes the program's copy
on the host once it is made, and that a copy refused for its hash takes its
run folder with it (the Wine transport's refusal runs in test_fleet.py),
and that the restart phase restarts a Windows host with win_reboot, only
after a cleaning that ended with 3010 and never in check mode."""
import glob
import os
import re
import sys
import unittest

import yaml

sys.path.insert(0, os.path.dirname(__file__))
from fleetlib import FLEET  # noqa: E402

ROLE = os.path.join(FLEET, "roles", "drevanix_clean")
WINDOWS_TASKS = os.path.join(ROLE, "tasks", "windows")
SCRIPT = os.path.join(ROLE, "files", "admin_folder.ps1")
ADMIN_ONLY = "O:BAD:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)"
# The folders the Windows transport makes, and whether one may exist before.
EXPECTED = {
    "{{ drevanix_remote_dir }}": "allowed",
    "{{ drevanix_run_dir }}": "new",
    "{{ drevanix_run_dir }}\\{{ drevanix_phase }}": "new",
    "{{ drevanix_journal_dir.path }}": "allowed",
}


def windows_tasks():
    for path in sorted(glob.glob(os.path.join(WINDOWS_TASKS, "*.yml"))):
        with open(path, encoding="utf-8") as f:
            for task in yaml.safe_load(f) or []:
                yield os.path.basename(path), task


def module_of(task):
    for key, value in task.items():
        if key.startswith("ansible.windows.") or key.startswith("community.windows."):
            return key, value or {}
    return None, {}


class WindowsFolders(unittest.TestCase):
    def test_every_folder_goes_through_the_access_list_script(self):
        made = {}
        for file, task in windows_tasks():
            module, args = module_of(task)
            with self.subTest(file=file, task=task.get("name")):
                # No folder is created by a module that gives it the
                # parent's access list.
                if module == "ansible.windows.win_file":
                    self.assertNotEqual(args.get("state"), "directory")
                if module == "ansible.windows.win_powershell":
                    self.assertEqual(args.get("script"), "{{ lookup('ansible.builtin.file', 'admin_folder.ps1') }}")
                    # A refusal fails the task.
                    self.assertEqual(args.get("error_action"), "stop")
                    params = args.get("parameters") or {}
                    made[params["Path"]] = params["Existing"]
        self.assertEqual(made, EXPECTED)

    def test_the_journal_folder_gets_the_list_before_the_journal_goes_in(self):
        names = [(module_of(t)[0], module_of(t)[1]) for f, t in windows_tasks() if f == "journal.yml"]
        modules = [m for m, _ in names]
        protect = [i for i, (m, a) in enumerate(names) if m == "ansible.windows.win_powershell"]
        self.assertEqual(len(protect), 1)
        self.assertLess(modules.index("ansible.windows.win_tempfile"), protect[0])
        self.assertLess(protect[0], modules.index("ansible.windows.win_copy"))

    def test_the_run_folder_is_made_before_the_program_is_copied(self):
        names = [module_of(t)[0] for f, t in windows_tasks() if f == "stage.yml"]
        protect = [i for i, m in enumerate(names) if m == "ansible.windows.win_powershell"]
        self.assertEqual(len(protect), 2)
        self.assertLess(max(protect), names.index("ansible.windows.win_copy"))

    def test_the_script_sets_a_protected_list_for_administrators_and_system_only(self):
        with open(SCRIPT, encoding="utf-8") as f:
            text = f.read()
        self.assertEqual(re.findall(r"\$sddl = '([^']*)'", text), [ADMIN_ONLY])
        # Created with the list in one step, never first with the parent's.
        self.assertIn("[System.IO.Directory]::CreateDirectory($Path, $security)", text)
        self.assertNotIn("New-Item", text)
        # An existing folder: refused when new was asked, or when a link or
        # owned by someone other than the administration.
        for guard in ("a folder of this run must be new", "ReparsePoint", "not by the administration"):
            self.assertIn(guard, text)
        # What the folder holds afterwards is checked, not assumed.
        self.assertIn("AreAccessRulesProtected", text)
        self.assertIn("S-1-5-18:FullControl:Allow:False,S-1-5-32-544:FullControl:Allow:False", text)



class WindowsPinnedProgram(unittest.TestCase):
    def test_the_copy_on_the_host_is_hashed_once_it_is_made(self):
        tasks = [module_of(t) for f, t in windows_tasks() if f == "stage.yml"]
        modules = [m for m, _ in tasks]
        copy = modules.index("ansible.windows.win_copy")
        stat = modules.index("ansible.windows.win_stat", copy)
        args = tasks[stat][1]
        self.assertEqual((args["path"], args["get_checksum"], args["checksum_algorithm"]),
                         ("{{ drevanix_program_on_host }}", True, "sha256"))
        kept = [t for f, t in windows_tasks() if f == "stage.yml" and "drevanix_program_hash" in
                (t.get("ansible.builtin.set_fact") or {})]
        self.assertEqual(len(kept), 1)

    def test_a_refused_copy_takes_its_run_folder_with_it(self):
        removals = [t for f, t in windows_tasks() if f == "finish.yml"
                    and "drevanix_run_dir" in str((t.get("ansible.windows.win_file") or {}).get("path", ""))
                    + str(t.get("loop", ""))]
        self.assertEqual(len(removals), 1)
        self.assertIn("drevanix_program_refused", removals[0]["when"])


class WindowsRestart(unittest.TestCase):
    """The restart phase on Windows hosts: Windows' own restart through
    win_reboot, which waits until the host answers again; only after it
    does the detection after the restart run (the Wine transport's restart
    runs in test_fleet.py)."""

    def test_the_host_is_restarted_with_win_reboot_and_waited_for(self):
        tasks = [module_of(t) for f, t in windows_tasks() if f == "restart.yml" and module_of(t)[0]]
        self.assertEqual([m for m, _ in tasks], ["ansible.windows.win_reboot"])
        self.assertEqual(tasks[0][1]["reboot_timeout"], "{{ drevanix_restart_timeout }}")

    def test_only_a_cleaning_that_asked_for_a_restart_gets_one_and_never_in_check_mode(self):
        with open(os.path.join(ROLE, "tasks", "main.yml"), encoding="utf-8") as f:
            main = yaml.safe_load(f)
        block = next(t for t in main if "block" in t)["block"]
        names = [t["name"] for t in block]
        restart = block[names.index("Restart the host to finish the cleaning")]
        after = block[names.index("Detect again after the restart")]
        self.assertEqual(restart["ansible.builtin.include_tasks"], "{{ drevanix_transport }}/restart.yml")
        self.assertLess(names.index("Clean where the threat was found"), names.index(restart["name"]))
        self.assertEqual(names.index(after["name"]), names.index(restart["name"]) + 1)
        for task in (restart, after):
            self.assertEqual(task["when"], ["drevanix_restart | bool", "not ansible_check_mode",
                                            "not drevanix_undoing | bool", "'cleaning' in drevanix_phases",
                                            "drevanix_phases.cleaning.exit_code | int == 3010"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
