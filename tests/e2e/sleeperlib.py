"""Copies of the sleeper tool (tests/tools/host_sleeper.cpp) running inside a
Wine prefix under chosen image names, for tests that watch the cleaner stop
(or spare) processes, or that need a file held open without sharing or a
named mutex held."""
import os
import shutil
import subprocess
import time

from winelib import tool


class Running:
    """A fixture program started with `wine` (`proc`, its output in `_out`)."""

    def exit_code(self, wait=0):
        try:
            return self.proc.wait(timeout=wait) if wait else self.proc.poll()
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=60)
        self._out.close()


class Sleeper(Running):
    """One running copy. `pid` is its Windows process id; `exit_code()` is
    None while it runs (the Wine process is the Unix process we started)."""

    def __init__(self, prefix, directory, image_name, seconds=300, hold=None, mutex=None):
        os.makedirs(directory, exist_ok=True)
        self.image = os.path.join(directory, image_name)
        shutil.copy(tool("host_sleeper"), self.image)
        ready = self.image + ".ready"
        if os.path.exists(ready):
            os.remove(ready)
        args = ["wine", self.image, str(seconds), "--ready", prefix.windows_path(ready)]
        if hold:
            args += ["--hold", prefix.windows_path(hold)]
        if mutex:
            args += ["--mutex", mutex]
        self._out = open(self.image + ".out", "wb")
        self.proc = subprocess.Popen(args, env=prefix.env, stdout=self._out, stderr=self._out,
                                     stdin=subprocess.DEVNULL)
        deadline = time.time() + 120
        while not os.path.exists(ready):
            if self.proc.poll() is not None or time.time() > deadline:
                raise RuntimeError("sleeper %s did not start (code %r)" % (image_name, self.proc.poll()))
            time.sleep(0.1)
        with open(ready) as f:
            self.pid = int(f.read().strip())
