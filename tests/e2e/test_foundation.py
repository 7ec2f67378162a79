"""The program's lifecycle seen from outside: file names, the log's first
bytes and records, exit codes, the fatal path, and the import table."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import winelib  # noqa: E402

TIME = r"\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}\.\d{3}"


class Lifecycle(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = winelib.Prefix.shared()

    def run_in_new_dir(self, args=(), program=None, env=None, name="DrevanixCleaner.exe"):
        cwd = tempfile.mkdtemp(prefix="drevanix-cwd-")
        self.addCleanup(shutil.rmtree, cwd, True)
        exe_dir = tempfile.mkdtemp(prefix="drevanix-exe-")
        self.addCleanup(shutil.rmtree, exe_dir, True)
        exe = os.path.join(exe_dir, name)
        shutil.copy(program or winelib.PROGRAM, exe)
        return self.prefix.run_program(args, cwd=cwd, program=exe, env=env)

    def test_normal_run_names_files_and_brackets_the_log(self):
        r = self.run_in_new_dir(["/s"], name="tool.exe")
        self.assertEqual(r.code, 2, r.output)
        logs = r.log_files()
        self.assertEqual(len(logs), 1, os.listdir(r.cwd))
        m = re.fullmatch(r"tool\.exe_(\d{8})\.(\d{6})\.(\d+)\.log", logs[0])
        self.assertIsNotNone(m, logs[0])
        # The archive carries the same base name, in the same directory.
        self.assertTrue(os.path.isfile(os.path.join(r.cwd, logs[0][:-4] + ".zip")), os.listdir(r.cwd))
        raw = r.log_bytes()
        self.assertEqual(raw[:2], b"\xff\xfe")
        records = winelib.log_records(r.log_text())
        self.assertTrue(re.fullmatch(TIME, records[0][0]), records[0])
        self.assertEqual(records[0][1], "Begin")
        self.assertEqual(records[-1][1], "End")
        bodies = [b for _, b in records]
        self.assertEqual(bodies.count("Begin"), 1)
        self.assertEqual(bodies.count("End"), 1)
        for stamp, _ in records:
            self.assertTrue(stamp and re.fullmatch(TIME, stamp), stamp)
        # The record date is the run stamp's date.
        self.assertEqual(records[0][0][:10].replace(".", ""), m.group(1))

    def test_escaped_exception_takes_the_fatal_path(self):
        r = self.run_in_new_dir(program=winelib.SEAMS_PROGRAM, env={"DREVANIX_SEAM_THROW": "1"})
        self.assertEqual(r.code, 255, r.output)
        self.assertIn("Fatal error occured, consult support.", r.output)
        bodies = [b for _, b in winelib.log_records(r.log_text())]
        self.assertEqual(bodies[0], "Begin")
        self.assertEqual(bodies[-2:], ["ERROR: Fatal error occured, consult support.", "End (crash)"])
        self.assertNotIn("End", bodies)

    def test_log_not_creatable_is_a_failed_run(self):
        # /sys is a read-only file system even for root.
        r = self.prefix.run_program([], cwd="/sys/kernel")
        self.assertEqual(r.code, 10, r.output)
        self.assertIn("Couldn't create log file!", r.output)
        self.assertNotIn("Scanning", r.output)


class ImportTable(unittest.TestCase):
    """Every import must exist on Windows XP SP3; newer functions go through
    the dynamic function table."""

    def test_imports_exist_on_windows_xp(self):
        allowed = set()
        with open(os.path.join(winelib.ROOT, "tests", "data", "xp_sp3_imports.txt")) as f:
            for line in f:
                line = line.split("#", 1)[0].strip()
                if line:
                    allowed.add(line.lower())
        dump = subprocess.run(["i686-w64-mingw32-objdump", "-p", winelib.PROGRAM], capture_output=True,
                              text=True, check=True).stdout
        dll = None
        unknown = []
        for line in dump.splitlines():
            m = re.match(r"\s*DLL Name: (\S+)", line)
            if m:
                dll = m.group(1).lower()
                continue
            m = re.match(r"\s+[0-9a-f]+\s+([0-9a-f]+\s+)?(\w+)$", line)
            if dll and m and not line.strip().startswith("vma"):
                name = m.group(2)
                if f"{dll}!{name}".lower() not in allowed:
                    unknown.append(f"{dll}!{name}")
        self.assertEqual(unknown, [], "imports not known to exist on Windows XP SP3")


if __name__ == "__main__":
    unittest.main(verbosity=2)
