"""Running the real program inside Wine prefixes for end-to-end tests.

Every prefix lives under build/. The shared test prefix (build/wine/test) is
booted by scripts/run-tests.sh; tests that change the registry or files work
on a clone of it so that they never see each other's plantings.
"""
import os
import shutil
import subprocess
import tempfile
import time

ROOT = os.environ.get("DREVANIX_ROOT") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("DREVANIX_BUILD") or os.path.join(ROOT, "build", "cmake")
PROGRAM = os.path.join(ROOT, "build", "DrevanixCleaner.exe")
SEAMS_PROGRAM = os.path.join(BUILD, "tools", "DrevanixCleanerSeams.exe")
TOOLS = os.path.join(BUILD, "tools")
BASE_PREFIX = os.path.join(ROOT, "build", "wine", "test")
CLONES = os.path.join(ROOT, "build", "wine", "e2e")


def tool(name):
    return os.path.join(TOOLS, name + ".exe")


def source_commit():
    """The commit the sources are checked out at, which the build compiles
    into the program; None when they are no git checkout."""
    proc = subprocess.run(["git", "-C", ROOT, "rev-parse", "--show-toplevel", "HEAD"], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True)
    lines = proc.stdout.split()
    if proc.returncode != 0 or len(lines) != 2 or os.path.realpath(lines[0]) != os.path.realpath(ROOT):
        return None
    return lines[1]


class Result:
    def __init__(self, code, output, cwd):
        self.code = code
        self.output = output
        self.cwd = cwd

    def log_files(self):
        return sorted(f for f in os.listdir(self.cwd) if f.endswith(".log"))

    def log_text(self):
        """The newest log in the working directory, decoded (BOM kept out)."""
        logs = self.log_files()
        if not logs:
            return None
        with open(os.path.join(self.cwd, logs[-1]), "rb") as f:
            data = f.read()
        return data[2:].decode("utf-16-le") if data[:2] == b"\xff\xfe" else data.decode("utf-16-le")

    def log_bytes(self):
        logs = self.log_files()
        with open(os.path.join(self.cwd, logs[-1]), "rb") as f:
            return f.read()

    def archive_path(self):
        zips = sorted(f for f in os.listdir(self.cwd) if f.endswith(".zip"))
        return os.path.join(self.cwd, zips[-1]) if zips else None


class Prefix:
    """A Wine prefix with a persistent wineserver while it is in use."""

    def __init__(self, path, arch=None):
        self.path = path
        self.arch = arch
        self.env = dict(os.environ)
        self.env.update({"WINEPREFIX": path, "WINEDEBUG": "-all",
                         "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d"})
        if arch:
            self.env["WINEARCH"] = arch
        self._log = path + ".server.log"

    # -- life cycle ---------------------------------------------------------
    @classmethod
    def shared(cls):
        """The shared test prefix (booted by the test runner, read-mostly)."""
        p = cls(BASE_PREFIX)
        p.ensure_booted()
        p.start()
        return p

    @classmethod
    def clone(cls, name):
        """A private copy of the shared prefix, removed by close()."""
        return cls._copy_of(_template(None, None), name)

    @classmethod
    def fresh(cls, name, arch=None, version=None):
        """A prefix of its own as newly booted (for 32-bit prefixes or other
        versions): a copy of a template booted once per build tree."""
        return cls._copy_of(_template(arch, version), name, arch)

    @classmethod
    def _copy_of(cls, template, name, arch=None):
        os.makedirs(CLONES, exist_ok=True)
        path = os.path.join(CLONES, name)
        if os.path.exists(path):
            shutil.rmtree(path)
        _copy_prefix(template, path)
        p = cls(path, arch)
        p.owned = True
        p.start()
        return p

    def ensure_booted(self):
        if os.path.exists(os.path.join(self.path, "system.reg")):
            return
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        with open(self.path + ".boot.log", "wb") as log:
            subprocess.run(["wineboot", "-i"], env=self.env, stdout=log, stderr=log,
                           stdin=subprocess.DEVNULL, timeout=600)
        subprocess.run(["wineserver", "-w"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=600)

    def start(self):
        with open(self._log, "ab") as log:
            subprocess.run(["wineserver", "-p"], env=self.env, stdout=log, stderr=log,
                           stdin=subprocess.DEVNULL, timeout=60)
            # The first program starts Wine's helper processes; they inherit
            # this file, never a pipe of the test runner.
            subprocess.run(["wine", "cmd", "/c", "exit"], env=self.env, stdout=log, stderr=log,
                           stdin=subprocess.DEVNULL, timeout=300)

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=60)
        if getattr(self, "owned", False) and not os.environ.get("DREVANIX_KEEP_PREFIX"):
            shutil.rmtree(self.path, ignore_errors=True)
            for suffix in (".server.log", ".boot.log"):
                try:
                    os.remove(self.path + suffix)
                except OSError:
                    pass

    # -- running programs ----------------------------------------------------
    def wine(self, args, cwd=None, env=None, timeout=600, stdin_data=None):
        """Runs `wine args...` with output to a file; returns (code, text)."""
        run_env = dict(self.env)
        if env:
            run_env.update(env)
        with tempfile.TemporaryFile() as out:
            stdin = subprocess.DEVNULL
            if stdin_data is not None:
                stdin = tempfile.TemporaryFile()
                stdin.write(stdin_data)
                stdin.seek(0)
            proc = subprocess.run(["wine"] + list(args), env=run_env, cwd=cwd, stdout=out,
                                  stderr=subprocess.STDOUT, stdin=stdin, timeout=timeout)
            out.seek(0)
            text = out.read().decode("utf-8", "replace")
        return proc.returncode, text

    def run_program(self, args=(), cwd=None, program=None, env=None, timeout=900):
        """Runs the cleaner with output redirected to a file."""
        cwd = cwd or tempfile.mkdtemp(prefix="drevanix-run-")
        code, text = self.wine([program or PROGRAM] + list(args), cwd=cwd, env=env, timeout=timeout)
        return Result(code, text, cwd)

    def windows_path(self, unix_path):
        code, text = self.wine(["winepath", "-w", unix_path])
        return text.strip().splitlines()[-1]

    def drive_c(self, *parts):
        return os.path.join(self.path, "drive_c", *parts)



# ---- templates ----------------------------------------------------------------
# A clone is copied from a template prefix in which no wineserver ever runs
# after it was made, so that copying needs no server stopped: tests run side
# by side (CTest -j) while others clone, and the shared prefix's persistent
# server (unit tests, read-mostly tests) is never stopped under them.
TEMPLATES = os.path.join(ROOT, "build", "wine", "templates")


def _template(arch, version):
    """The template of a prefix of `arch` reporting `version` (None: the
    defaults), made once per build tree under a lock."""
    import fcntl
    name = "%s-%s" % (arch or "default", version or "default")
    path = os.path.join(TEMPLATES, name)
    os.makedirs(TEMPLATES, exist_ok=True)
    with open(path + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(os.path.join(path, ".complete")):
            shutil.rmtree(path, ignore_errors=True)
            if arch is None and version is None:
                _copy_shared_prefix(path)
            else:
                t = Prefix(path, arch)
                t.ensure_booted()
                if version:
                    t.start()
                    t.wine(["winecfg", "-v", version])
                _stop_server(t.env)
            open(os.path.join(path, ".complete"), "w").close()
    return path


def template_of_shared_prefix():
    """Makes the template of the clones (the test runner calls it first)."""
    return _template(None, None)


def _stop_server(env):
    for flag in ("-k", "-w"):
        subprocess.run(["wineserver", flag], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=120)


def _copy_shared_prefix(path):
    """Copies the shared test prefix with its registry complete: its
    persistent wineserver keeps the registry in memory, so it is stopped
    for the copy (only here, once per build tree) and brought back."""
    base = Prefix(BASE_PREFIX)
    base.ensure_booted()
    _stop_server(base.env)
    try:
        _copy_prefix(BASE_PREFIX, path, link_windows=False)
    finally:
        base.start()


def _copy_prefix(src_root, path, link_windows=True):
    os.makedirs(path)
    for entry in os.listdir(src_root):
        src = os.path.join(src_root, entry)
        dst = os.path.join(path, entry)
        if entry == "drive_c":
            # The Windows tree is hard-linked (tests never change its files
            # in place); users and the rest are copied.
            os.makedirs(dst)
            for sub in os.listdir(src):
                s, d = os.path.join(src, sub), os.path.join(dst, sub)
                if sub.lower() == "windows" and link_windows:
                    subprocess.run(["cp", "-al", s, d], check=True)
                else:
                    subprocess.run(["cp", "-a", s, d], check=True)
        elif os.path.islink(src) or entry == "dosdevices":
            subprocess.run(["cp", "-a", src, dst], check=True)
        elif os.path.isfile(src) and entry != ".complete":
            shutil.copy2(src, dst)


def log_records(text):
    """Splits a log into records: (time, body) pairs."""
    records = []
    for line in text.split("\r\n"):
        if not line:
            continue
        if line.startswith("[") and "] - " in line:
            stamp, body = line[1:].split("] - ", 1)
            records.append((stamp, body))
        else:
            records.append((None, line))
    return records
