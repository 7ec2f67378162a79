"""Helpers for the tests of the user-visible run: reading the program's
plain output, and running a program on a terminal inside tmux to read the
painted screen back (characters with their colours) and to press keys."""
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import time
import uuid

import winelib

# Console character attributes as the terminal shows them (SGR colour codes).
FG = {7: 39, 10: 92, 11: 96, 12: 91, 14: 93, 15: 97}
BG = {0: 49, 1: 44, 4: 41}


def lines(output):
    """The program's redirected output as lines (CR LF line ends)."""
    return output.replace("\r\n", "\n").split("\n")


SUMMARY = re.compile(r"DrevanixCleaner result=(?P<result>[a-z_]+) findings=(?P<findings>\d+) "
                     r"removed=(?P<removed>\d+) failed=(?P<failed>\d+) restart=(?P<restart>yes|no) "
                     r"exit=(?P<exit>-?\d+) report=(?P<report>[!-~]+)")


def split_summary(output):
    """(everything before the summary line, the summary's fields). The
    summary must be the last line of the output: printable ASCII, shorter
    than 2,048 characters, with nothing after its line end."""
    assert output.endswith("\r\n"), "output does not end with a line end: %r" % output[-200:]
    head, _, last = output[:-2].rpartition("\r\n")
    m = SUMMARY.fullmatch(last)
    assert m, "last line is not the summary: %r" % last
    assert len(last) < 2048 and all(" " <= c <= "~" for c in last), last
    fields = m.groupdict()
    for key in ("findings", "removed", "failed", "exit"):
        fields[key] = int(fields[key])
    return (head + "\r\n" if head else ""), fields


def bodies(result):
    """The log record bodies (time stamps removed) of a run."""
    return [body for _, body in winelib.log_records(result.log_text() or "")]


class Cell:
    __slots__ = ("char", "fg", "bg")

    def __init__(self, char, fg, bg):
        self.char, self.fg, self.bg = char, fg, bg


def parse_screen(text):
    """Turns `tmux capture-pane -p -e` output into rows of cells."""
    rows = []
    fg, bg = 39, 49
    for raw in text.split("\n"):
        row = []
        i = 0
        while i < len(raw):
            m = re.match(r"\x1b\[([0-9;]*)m", raw[i:])
            if m:
                codes = [int(c) if c else 0 for c in m.group(1).split(";")]
                j = 0
                while j < len(codes):
                    c = codes[j]
                    if c == 0:
                        fg, bg = 39, 49
                    elif 30 <= c <= 37 or 90 <= c <= 97 or c == 39:
                        fg = c
                    elif 40 <= c <= 47 or 100 <= c <= 107 or c == 49:
                        bg = c
                    elif c in (38, 48) and j + 1 < len(codes):
                        j += 2 if codes[j + 1] == 5 else 4
                    j += 1
                i += len(m.group(0))
                continue
            if raw[i] == "\x1b":  # other sequences carry no cell
                m = re.match(r"\x1b\[[0-9;?]*[A-Za-z]", raw[i:])
                i += len(m.group(0)) if m else 1
                continue
            row.append(Cell(raw[i], fg, bg))
            i += 1
        rows.append(row)
    return rows


class Screen:
    """A program running on a 100x30 terminal in a private tmux server."""

    WIDTH, HEIGHT = 100, 30

    def __init__(self, prefix, args, cwd=None, env=None, stdin=None):
        self.socket = "drevanix-" + uuid.uuid4().hex[:12]
        self.cwd = cwd or tempfile.mkdtemp(prefix="drevanix-tty-")
        self.exit_file = os.path.join(self.cwd, "exit-code.txt")
        run_env = {"WINEPREFIX": prefix.path, "WINEDEBUG": "-all",
                   "WINEDLLOVERRIDES": prefix.env.get("WINEDLLOVERRIDES", "")}
        run_env.update(env or {})
        command = "env " + " ".join(f"{k}={shlex.quote(v)}" for k, v in run_env.items())
        command += " wine " + " ".join(shlex.quote(a) for a in args)
        if stdin:
            command += " < " + shlex.quote(stdin)
        command = f"cd {shlex.quote(self.cwd)} && {command}; echo $? > {shlex.quote(self.exit_file)}.tmp; " \
                  f"mv {shlex.quote(self.exit_file)}.tmp {shlex.quote(self.exit_file)}; sleep 600"
        subprocess.run(["tmux", "-L", self.socket, "new-session", "-d", "-s", "run", "-x", str(self.WIDTH),
                        "-y", str(self.HEIGHT), command], check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        socket_path = os.path.join(os.environ.get("TMUX_TMPDIR", "/tmp"), f"tmux-{os.getuid()}", self.socket)
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            os.remove(socket_path)
        except OSError:
            pass
        shutil.rmtree(self.cwd, ignore_errors=True)

    def capture(self):
        out = subprocess.run(["tmux", "-L", self.socket, "capture-pane", "-p", "-e", "-N", "-t", "run"],
                             capture_output=True, text=True, stdin=subprocess.DEVNULL).stdout
        return parse_screen(out)

    def text(self):
        return ["".join(c.char for c in row).rstrip() for row in self.capture()]

    def wait_for(self, predicate, what, limit=180):
        """Waits until predicate(rows of text) holds; fails after `limit` s."""
        deadline = time.time() + limit
        while True:
            rows = self.text()
            if predicate(rows):
                return rows
            if time.time() > deadline:
                raise AssertionError(f"screen never showed {what}:\n" + "\n".join(rows))
            time.sleep(0.3)

    def wait_text(self, text, limit=180):
        return self.wait_for(lambda rows: any(text in r for r in rows), repr(text), limit)

    def count(self, text):
        return sum(r.count(text) for r in self.text())

    def wait_count(self, text, n, limit=180):
        return self.wait_for(lambda rows: sum(r.count(text) for r in rows) >= n, f"{n} x {text!r}", limit)

    def send(self, *keys):
        subprocess.run(["tmux", "-L", self.socket, "send-keys", "-t", "run"] + list(keys), check=True,
                       stdin=subprocess.DEVNULL)

    def press(self, key, until, what, retry_after=10, limit=180):
        """Sends a key until the screen satisfies until(rows). A key that
        arrives while the program is between painting a prompt and starting
        to read is discarded with the pending input, so it is sent again
        when nothing happened."""
        deadline = time.time() + limit
        while True:
            self.send(key)
            try:
                return self.wait_for(until, what, retry_after)
            except AssertionError:
                if time.time() > deadline:
                    raise

    def press_to_exit(self, key, retry_after=10, limit=180):
        """Sends a key until the program ends; answers its exit code."""
        deadline = time.time() + limit
        while True:
            self.send(key)
            try:
                return self.exit_code(retry_after)
            except AssertionError:
                if time.time() > deadline:
                    raise

    def exit_code(self, limit=180):
        deadline = time.time() + limit
        while not os.path.exists(self.exit_file):
            if time.time() > deadline:
                raise AssertionError("program did not end:\n" + "\n".join(self.text()))
            time.sleep(0.3)
        with open(self.exit_file) as f:
            return int(f.read().strip())

    def find(self, text):
        """(row, column) of the last occurrence of text on the screen."""
        for r, line in reversed(list(enumerate(self.text()))):
            c = line.rfind(text)
            if c >= 0:
                return r, c
        raise AssertionError(f"{text!r} not on screen:\n" + "\n".join(self.text()))

    def cells(self, row, column, length):
        return self.capture()[row][column:column + length]

    def log_text(self):
        logs = sorted(f for f in os.listdir(self.cwd) if f.endswith(".log"))
        if not logs:
            return ""
        with open(os.path.join(self.cwd, logs[-1]), "rb") as f:
            return f.read()[2:].decode("utf-16-le")
