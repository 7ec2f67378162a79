"""Copies of the script-host fixture (tests/tools/family_host.cpp) running
inside a Wine prefix under a host's image name with the threat's command
line, each keeping one registry value in place while it runs.

The fixture ignores its command line; its plan file beside the copy
(`<image>.plan`) says which value it keeps, where it writes its process id
once running and where its command line as Windows built it:

    host = FamilyHost(prefix, prefix.drive_c("family", "a"), "mshta.exe",
                      ["javascript:close()"], plan={"hive": "HKCU", "key": RUN,
                                                    "value": "Sync", "data": "..."})
    host.pid, host.command_line; host.exit_code(wait=30); host.stop()

Wine builds the Windows command line from the arguments given to `wine`:
the program's path first, quoted; an argument with a space or a tab in it
quoted; every '"' written as '\\"'. `command_line` is the result, as the
process itself read it.
"""
import os
import shutil
import subprocess
import time

from sleeperlib import Running
from winelib import tool

# The fixture of each bitness (the 64-bit one runs in the 64-bit Wine).
IMAGES = {32: "family_host", 64: "family_host64"}
PLAN_KEYS = ("hive", "key", "value", "data", "view", "seconds")


class FamilyHost(Running):
    """One running copy. `pid` is its Windows process id; `exit_code()` is
    None while it runs (the Wine process is the Unix process we started)."""

    def __init__(self, prefix, directory, image_name, args, bits=32, plan=None):
        os.makedirs(directory, exist_ok=True)
        self.image = os.path.join(directory, image_name)
        self.args = list(args)
        shutil.copy(tool(IMAGES[bits]), self.image)
        ready = self.image + ".ready"
        command_line = self.image + ".cmdline"
        for stale in (ready, command_line):
            if os.path.exists(stale):
                os.remove(stale)
        lines = ["ready=" + windows_path(ready), "command_line=" + windows_path(command_line)]
        for key, value in (plan or {}).items():
            if key not in PLAN_KEYS:
                raise ValueError("the fixture reads no plan key %r" % key)
            lines.append("%s=%s" % (key, value))
        with open(self.image + ".plan", "w", encoding="utf-8", newline="\r\n") as f:
            f.write("\n".join(lines) + "\n")

        self._out = open(self.image + ".out", "wb")
        self.proc = subprocess.Popen(["wine", self.image] + self.args, env=prefix.env, stdout=self._out,
                                     stderr=self._out, stdin=subprocess.DEVNULL)
        deadline = time.time() + 120
        while not os.path.exists(ready):
            if self.proc.poll() is not None or time.time() > deadline:
                code = self.proc.poll()
                self.stop()
                raise RuntimeError("fixture %s did not start (code %r): %s" % (image_name, code, self.output()))
            time.sleep(0.1)
        with open(ready) as f:
            self.pid = int(f.read().strip())
        with open(command_line, encoding="utf-8") as f:
            self.command_line = f.read()

    def output(self):
        with open(self.image + ".out", "rb") as f:
            return f.read().decode("utf-8", "replace")



def windows_path(unix_path):
    """The path as Windows programs in the prefix see it (drive Z: is /)."""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")
