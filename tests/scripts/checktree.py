"""Runs one of the source checks in scripts/ on a small tree written for the
test: {relative path: text}. Answers the exit code and the lines printed."""
import os
import subprocess
import sys
import tempfile

SCRIPTS = os.path.join(os.path.dirname(__file__), "..", "..", "scripts")


def run_check(script, files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        proc = subprocess.run([sys.executable, os.path.join(SCRIPTS, script), root], capture_output=True, text=True)
        return proc.returncode, proc.stdout.splitlines()
