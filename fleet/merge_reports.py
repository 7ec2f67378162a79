#!/usr/bin/env python3
"""Merges the reports a fleet run fetched into one summary: a CSV file with
one row per host and a self-contained HTML page for a laptop screen and A4
landscape paper (the hosts, those that need attention first, in a table of
cleaned hosts and one of undone hosts, each with only its own columns; why
each failed host failed, in words from its reports; a bar chart of the
findings by kind; each host's details with its findings by kind and the
findings of each run). In a large fleet the hosts that need nothing are
counted and named in a collapsed list, not given a row and details each.

    merge_reports.py REPORTS_DIR [--csv FILE] [--html FILE] [--title TEXT]

REPORTS_DIR holds one folder per host, as the playbook clean_fleet.yml
leaves it: outcome.json (written by the playbook on the control machine)
and, per run, detection.json / cleaning.json (and after_restart.json, the
detection after the restart that finished a cleaning), or undo.json for a
run that undid an earlier cleaning (the program's own reports, fetched from
the host) beside the logs, archives and journals. An entry that is not a
plain folder (a symbolic link, a folder that cannot be opened, a device)
is never followed or read: it is listed as a host with a note.

Everything in a host's folder came from that host, which may be
compromised: every file is read up to a size limit, every field is checked
for its type before use, texts are cut to a display length and cleared of
control characters, every text in the page is HTML-escaped, and CSV cells
that a spreadsheet would run as a formula are defused. A bad file costs its
host a note in the summary, never the summary itself.

Standard library only.
"""
import argparse
import collections
import csv
import datetime
import errno
import html
import json
import os
import re
import stat
import sys

# The kinds of findings, in the order the program scans for them.
KINDS = ("autorun", "user_clsid", "local_server32", "clsid_registration", "xsw", "associations",
         "startup_records", "startup_folders")
# What the playbook's outcome record may give as a host's status: Ansible's
# verdict, or the verdict of the detection that ran after the restart which
# finished a cleaning.
CLEAN_AFTER_RESTART, FAILED_AFTER_RESTART = "clean after restart", "failed after restart"
STATUSES = ("ok", "changed", "failed", "unknown", CLEAN_AFTER_RESTART, FAILED_AFTER_RESTART)
FAILED = ("failed", FAILED_AFTER_RESTART)
ACTIONS = ("found", "removed", "rewritten", "restored", "kept", "removed_at_restart")
RESULTS = ("clean", "infected", "removed", "failed", "declined", "usage", "unsupported", "already_running",
           "crashed", "restored")
# The runs of a host, in the order they run; after_restart is the detection
# after the restart that finished a cleaning.
PHASES = ("detection", "cleaning", "after_restart", "undo")
PHASE_NAMES = {"detection": "detection", "cleaning": "cleaning", "after_restart": "detection after the restart",
               "undo": "undo"}
# What an undo's report counts, by its field in the report's "undo" object.
UNDO_COUNTS = ("restored", "in_place", "conflicts", "failed", "not_restorable")
# The kinds of places a run could not read, as the reason names them.
PLACE_KINDS = {"user_hive": "user hive", "class_hive": "class hive", "key": "key", "folder": "folder",
               "process": "process"}

MAX_FILE_BYTES = 16 * 1024 * 1024   # a report of the largest real infection is far smaller
MAX_TEXT = 200                      # characters of a text shown in a cell
MAX_NOTE = 300                      # characters of a note
MAX_FINDINGS_SHOWN = 200            # findings listed per host in the page
MAX_FINDINGS_READ = 1000000         # findings counted per report
MAX_REASON_ITEMS = 20               # places and items a reason names per kind (the rest counted)
MAX_REASON_SHOWN = 3                # reason items in the host table (all of them in the details)
# Up to this many hosts every host has its row and details; above it the
# hosts that need nothing are counted and named in a collapsed list, so that
# a fleet of thousands gives a page that opens and prints quickly.
LIST_ALL_UP_TO = 200

CSV_COLUMNS = (["host", "status", "restart_pending", "detection_exit", "cleaning_exit", "findings", "removed",
                "failed_changes", "undo_exit", "undo_journal"] + ["undo_" + c for c in UNDO_COUNTS] + list(KINDS)
               + ["other_kinds", "result", "computer", "tool_version", "notes"]
               # Added later, at the end: readers of the columns above keep working.
               + ["after_restart_exit", "after_restart_findings", "places_not_read", "came_back", "reason"])

# Characters never shown as they are: C0 and C1 controls, DEL, lone
# surrogates (not encodable), and the bidirectional controls that can make a
# text read differently from what it holds.
_UNSAFE = re.compile("[\x00-\x1f\x7f-\x9f\ud800-\udfff\u202a-\u202e\u2066-\u2069\u200e\u200f\u061c]")
_FORMULA_START = ("=", "+", "-", "@", "\t", "\r", "\n")


def clean_text(value, limit=MAX_TEXT):
    """A text fit to show: str only, unsafe characters as U+FFFD, cut to
    `limit` characters (an ellipsis marks the cut)."""
    if not isinstance(value, str):
        return ""
    if len(value) > limit:
        value = value[:limit] + "\u2026"
    return _UNSAFE.sub("\ufffd", value)


def csv_cell(value):
    """A CSV cell that spreadsheets show as text: a leading = + - @ (or a
    control character) gets a quote in front."""
    text = "" if value is None else str(value)
    if text.startswith(_FORMULA_START):
        text = "'" + text
    return text


def exit_text(code):
    """An exit code as administrators read it: small codes in decimal,
    NTSTATUS-like codes (negative or large) as 0x%08X."""
    if code is None:
        return ""
    if 0 <= code <= 65535:
        return str(code)
    return "0x%08X" % (code & 0xFFFFFFFF)


def plural(n, word, words=None):
    return "%d %s" % (n, word if n == 1 else (words or word + "s"))


# ---- reading untrusted files ----------------------------------------------------------
class Unreadable(Exception):
    pass


def _reject_constant(name):
    raise ValueError("not a JSON number: " + name)


def read_json(name, folder_fd):
    """The JSON document in the file `name` of the opened folder
    `folder_fd`: a regular file (never through a link), at most
    MAX_FILE_BYTES, UTF-8, standard JSON. Raises Unreadable with a reason.
    The file is checked and read through the one handle it is opened as."""
    try:
        # O_NONBLOCK: a FIFO planted at the name does not hold the merge.
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY, dir_fd=folder_fd)
    except FileNotFoundError:
        raise Unreadable("missing")
    except OSError as e:
        if e.errno == errno.ELOOP:
            raise Unreadable("not a regular file")
        raise Unreadable("cannot be read (%s)" % e.strerror)
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise Unreadable("not a regular file")
        if info.st_size > MAX_FILE_BYTES:
            raise Unreadable("larger than %d bytes" % MAX_FILE_BYTES)
        chunks, size = [], 0
        while size <= MAX_FILE_BYTES:
            chunk = os.read(fd, min(1 << 20, MAX_FILE_BYTES + 1 - size))
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
    except OSError as e:
        raise Unreadable("cannot be read (%s)" % e.strerror)
    finally:
        os.close(fd)
    if size > MAX_FILE_BYTES:
        raise Unreadable("larger than %d bytes" % MAX_FILE_BYTES)
    data = b"".join(chunks)
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError:
        raise Unreadable("not UTF-8")
    try:
        return json.loads(text, parse_constant=_reject_constant)
    except RecursionError:
        raise Unreadable("nested too deeply")
    except ValueError as e:  # JSONDecodeError, huge integers, NaN
        raise Unreadable("not valid JSON (%s)" % clean_text(str(e), 80))


def field(obj, *path, kind=None):
    """obj[path0][path1]... when every step is a dict holding the key and
    the value has the given type(s); None otherwise. bool is not an int."""
    for key in path:
        if not isinstance(obj, dict) or key not in obj:
            return None
        obj = obj[key]
    if kind is None:
        return obj
    if kind is int and isinstance(obj, bool):
        return None
    return obj if isinstance(obj, kind) else None


def int_field(obj, *path, low=-(1 << 31), high=(1 << 32) - 1):
    value = field(obj, *path, kind=int)
    if value is None or not low <= value <= high:
        return None
    return value


def text_field(obj, *path, limit=MAX_TEXT):
    """A string field, or the "text" of a text object; "" when neither."""
    value = field(obj, *path)
    if isinstance(value, dict):
        value = value.get("text")
    return clean_text(value, limit) if isinstance(value, str) else ""


# ---- one host ---------------------------------------------------------------------------
class Finding:
    __slots__ = ("scan", "action", "succeeded", "key", "value_name", "data")

    def __init__(self, item):
        scan = item.get("scan")
        self.scan = scan if scan in KINDS or scan == "processes" else "other"
        action = item.get("action")
        self.action = action if action in ACTIONS else "other"
        self.succeeded = item.get("succeeded") is not False
        self.key = text_field(item, "key")
        self.value_name = text_field(item, "value_name")
        self.data = text_field(item, "data")

    def where(self):
        """The item as a reason names it: its kind, then its key and value,
        or the file or command line it concerns."""
        if self.key:
            return "%s: %s%s" % (self.scan, self.key, " value " + self.value_name if self.value_name else "")
        return "%s: %s" % (self.scan, self.data)


class Bounded:
    """The first MAX_REASON_ITEMS texts of a list, and how many there were."""
    __slots__ = ("items", "total")

    def __init__(self):
        self.items, self.total = [], 0

    def add(self, text):
        self.total += 1
        if len(self.items) < MAX_REASON_ITEMS:
            self.items.append(text)


class Report:
    """What the summary takes from one run report."""

    def __init__(self, doc):
        self.exit_code = int_field(doc, "exit_code")
        result = field(doc, "result", kind=str)
        self.result = result if result in RESULTS else ("" if result is None else "other")
        self.computer = text_field(doc, "host", "name", limit=64)
        self.tool_version = text_field(doc, "tool", "version", limit=32)
        self.restart_needed = field(doc, "restart_needed", kind=bool)
        self.removed = int_field(doc, "counts", "removed", low=0)
        self.failed = int_field(doc, "counts", "failed", low=0)
        self.undo = {c: int_field(doc, "undo", c, low=0) for c in UNDO_COUNTS}
        self.refusal = text_field(doc, "refusal")
        self.kinds = collections.Counter()
        self.other_kinds = 0
        self.findings = []
        self.found = 0
        # What a reason names: the places not read and why, the changes that
        # failed, what came back after the cleaning, what was found.
        self.not_read, self.not_changed, self.came_back, self.found_items = (Bounded(), Bounded(), Bounded(),
                                                                             Bounded())
        raw = field(doc, "findings", kind=list) or []
        for item in raw[:MAX_FINDINGS_READ]:
            if not isinstance(item, dict):
                continue
            action = item.get("action")
            if action not in ACTIONS:
                continue
            scan = item.get("scan")
            if action == "found":
                self.found += 1
                if scan in KINDS:
                    self.kinds[scan] += 1
                else:
                    self.other_kinds += 1
            needed = len(self.findings) < MAX_FINDINGS_SHOWN
            if not needed and not (item.get("succeeded") is False or action == "found"):
                continue
            f = Finding(item)
            if needed:
                self.findings.append(f)
            if not f.succeeded:
                self.not_changed.add(f.where())
            elif action == "found":
                self.found_items.add(f.where())
        self.listed_all = len(raw) <= MAX_FINDINGS_SHOWN
        for item in (field(doc, "came_back", kind=list) or [])[:MAX_FINDINGS_READ]:
            if isinstance(item, dict):
                self.came_back.add(Finding(item).where())
        for item in (field(doc, "places_not_read", kind=list) or [])[:MAX_FINDINGS_READ]:
            if isinstance(item, dict):
                kind = item.get("kind")
                sid = text_field(item, "sid", limit=80)
                self.not_read.add("%s %s%s (%s)" % (PLACE_KINDS.get(kind, "place"), text_field(item, "place"),
                                                   " of " + sid if sid else "", text_field(item, "reason", limit=60)
                                                   or "no reason given"))


class Host:
    def __init__(self, name):
        self.name = name
        self.status = "unknown"
        self.meaning = ""
        self.restart_pending = None
        self.exits = dict.fromkeys(PHASES)
        self.reports = dict.fromkeys(PHASES)
        # An undo run: "yes" when the host's journal was put back, "none"
        # when the run it undid left none of this host; "" otherwise.
        self.undo_journal = ""
        # Which runs the outcome record or the fetched reports show: a
        # detection or cleaning, an undo (a host of an undo run has its
        # undo_of record even when nothing ran there).
        self.took_part = set()
        self.notes = []
        # The host's folder was not read (a link, unreadable): the host is
        # listed with a note and nothing else.
        self.folder_skipped = False

    def note(self, text):
        self.notes.append(clean_text(text, MAX_NOTE))

    @property
    def detection(self):
        return self.reports["detection"]

    @property
    def cleaning(self):
        return self.reports["cleaning"]

    @property
    def after_restart(self):
        return self.reports["after_restart"]

    @property
    def undo(self):
        return self.reports["undo"]

    @property
    def last_phase(self):
        """The last run the outcome record or the fetched reports show."""
        for phase in reversed(PHASES):
            if self.reports[phase] or self.exits[phase] is not None:
                return phase
        return None

    @property
    def last(self):
        return self.undo or self.after_restart or self.cleaning or self.detection

    @property
    def failed(self):
        return self.status in FAILED

    @property
    def fine(self):
        """Needs nothing from an administrator: clean, or cleaned with no
        restart pending, and no note."""
        return (not self.notes and not self.restart_pending
                and self.status in ("ok", "changed", CLEAN_AFTER_RESTART))

    def reason(self):
        """Why a failed host failed, in parts ([] for any other host): the
        meaning of its last run's exit code (or the fleet run's error), the
        places that run could not read and why, the changes that failed,
        what came back after the cleaning, and what the detection after the
        restart found."""
        if not self.failed:
            return []
        phase = self.last_phase
        parts = []
        code = self.exits[phase] if phase else None
        if code is None and phase and self.reports[phase]:
            code = self.reports[phase].exit_code
        if code is not None:
            parts.append("%s exit %s: %s" % (PHASE_NAMES[phase], exit_text(code), self.meaning or "no meaning given"))
        elif self.meaning:
            parts.append(self.meaning)
        report = self.reports[phase] if phase else None
        if report:
            if report.refusal:
                parts.append("refused: " + report.refusal)
            for label, items in (("not read", report.not_read), ("could not change", report.not_changed),
                                 ("came back", report.came_back)):
                parts += ["%s: %s" % (label, item) for item in items.items]
                if items.total > len(items.items):
                    parts.append("%s: %d more in the report" % (label, items.total - len(items.items)))
            if phase == "after_restart":
                items = report.found_items
                parts += ["found after the restart: " + item for item in items.items]
                if items.total > len(items.items):
                    parts.append("found after the restart: %d more in the report" % (items.total - len(items.items)))
        return parts


def skipped_host(name, why):
    host = Host(name)
    host.folder_skipped = True
    host.note("host folder: " + why)
    return host


def load_host(folder_fd, name):
    """A host from its opened report folder; every file is read relative to
    that folder, never through a link."""
    host = Host(name)

    def present(file_name):
        try:
            os.stat(file_name, dir_fd=folder_fd, follow_symlinks=False)
            return True
        except OSError:
            return False

    try:
        outcome = read_json("outcome.json", folder_fd)
    except Unreadable as e:
        host.note("outcome record: %s" % e)
        outcome = None
    if outcome is not None:
        status = field(outcome, "status", kind=str)
        if status in STATUSES:
            host.status = status
        else:
            host.note("outcome record: no valid status")
        host.meaning = text_field(outcome, "meaning")
        host.restart_pending = field(outcome, "restart_pending", kind=bool)
        if isinstance(field(outcome, "undo_of"), dict):
            host.undo_journal = "yes" if field(outcome, "undo_of", "journal", kind=str) else "none"
            host.took_part.add("undo")
    for phase in PHASES:
        ran = isinstance(field(outcome, phase), dict)
        file_name = phase + ".json"
        there = ran or present(file_name)
        if there:
            host.took_part.add("undo" if phase == "undo" else "cleaning")
        if ran:
            # Ansible may hand the code over as text; only digits count.
            code = field(outcome, phase, "exit_code")
            if isinstance(code, str) and re.fullmatch(r"-?[0-9]{1,10}", code):
                code = int(code)
            host.exits[phase] = code if isinstance(code, int) and not isinstance(code, bool) else None
        if not there:
            continue
        try:
            doc = read_json(file_name, folder_fd)
        except Unreadable as e:
            host.note("%s report: %s" % (phase, e))
            continue
        if not isinstance(doc, dict):
            host.note("%s report: not a JSON object" % phase)
            continue
        if field(doc, "schema_version") != 1:
            host.note("%s report: unknown schema_version" % phase)
        report = Report(doc)
        host.reports[phase] = report
        if host.exits[phase] is not None and report.exit_code != host.exits[phase]:
            host.note("%s report: exit code %s, the run ended with %s"
                      % (phase, exit_text(report.exit_code) or "missing", exit_text(host.exits[phase])))
    return host


_FILE_KINDS = ((stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"), (stat.S_ISFIFO, "a FIFO"),
               (stat.S_ISSOCK, "a socket"))


def load_fleet(reports_dir):
    """Every host of the reports folder, by name. A plain folder is a host;
    a symbolic link (to a folder or anything else), a folder that cannot be
    opened and a device, FIFO or socket are hosts too, with a note, never
    followed or read; regular files (this summary's own among them) are
    no hosts."""
    hosts = []
    top = os.open(reports_dir, os.O_RDONLY | os.O_DIRECTORY)
    try:
        with os.scandir(top) as entries:
            names = sorted(entry.name for entry in entries)
        for name in names:
            try:
                info = os.stat(name, dir_fd=top, follow_symlinks=False)
            except OSError as e:
                hosts.append(skipped_host(name, "cannot be read (%s)" % e.strerror))
                continue
            if stat.S_ISLNK(info.st_mode):
                hosts.append(skipped_host(name, "a symbolic link, not followed"))
            elif stat.S_ISDIR(info.st_mode):
                try:
                    folder = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=top)
                except OSError as e:
                    hosts.append(skipped_host(name, "cannot be opened (%s)" % e.strerror))
                    continue
                try:
                    hosts.append(load_host(folder, name))
                finally:
                    os.close(folder)
            elif not stat.S_ISREG(info.st_mode):
                kind = next((text for test, text in _FILE_KINDS if test(info.st_mode)), "no folder")
                hosts.append(skipped_host(name, "%s, not read" % kind))
    finally:
        os.close(top)
    return hosts


# ---- CSV ------------------------------------------------------------------------------------
def csv_rows(hosts):
    for h in hosts:
        d, c, a, last = h.detection, h.cleaning, h.after_restart, h.last
        row = {
            "host": clean_text(h.name, 255),
            "status": h.status,
            "restart_pending": "" if h.restart_pending is None else ("yes" if h.restart_pending else "no"),
            "detection_exit": exit_text(h.exits["detection"]),
            "cleaning_exit": exit_text(h.exits["cleaning"]),
            "undo_exit": exit_text(h.exits["undo"]),
            "undo_journal": h.undo_journal,
            "findings": d.found if d else "",
            "removed": c.removed if c and c.removed is not None else "",
            "failed_changes": c.failed if c and c.failed is not None else "",
            "other_kinds": d.other_kinds if d else "",
            "result": last.result if last else "",
            "computer": last.computer if last else "",
            "tool_version": last.tool_version if last else "",
            "notes": "; ".join(h.notes),
            "after_restart_exit": exit_text(h.exits["after_restart"]),
            "after_restart_findings": a.found if a else "",
            "places_not_read": last.not_read.total if last else "",
            "came_back": c.came_back.total if c else "",
            "reason": "; ".join(h.reason()),
        }
        for kind in KINDS:
            row[kind] = d.kinds[kind] if d else ""
        for count in UNDO_COUNTS:
            value = h.undo.undo[count] if h.undo else None
            row["undo_" + count] = "" if value is None else value
        yield [csv_cell(row[column]) for column in CSV_COLUMNS]


def write_csv(hosts, path):
    with open(path, "w", newline="", encoding="utf-8") as f:
        writer = csv.writer(f, quoting=csv.QUOTE_MINIMAL)
        writer.writerow(CSV_COLUMNS)
        for row in csv_rows(hosts):
            writer.writerow(row)


# ---- HTML -----------------------------------------------------------------------------------
# The page is read on a laptop (1366 px wide) and printed on A4 landscape.
# A host name is shown whole: it wraps only after the dots between its
# labels (each label stays on one line; a label too long for any column may
# break anywhere), never cut, so it reads the same on paper, where there is
# no hover. Cleaned and undone hosts have tables of their own, each with
# only the columns its runs fill; the texts (meaning, reason, notes) wrap
# anywhere if they must, so no text that a host sent can widen a table past
# the window or the paper.
STYLE = """
body{font-family:system-ui,"Segoe UI",Helvetica,Arial,sans-serif;font-size:15px;line-height:1.35;margin:1.2em 1.5em;
color:#1b1f24}
h1{font-size:1.4em;margin:.2em 0 .5em}h2{font-size:1.15em;margin:1.5em 0 .5em}
p{margin:.4em 0}
table{border-collapse:collapse;font-size:.88em}
th,td{border:1px solid #c8ccd1;padding:.25em .45em;text-align:left;vertical-align:top}
th{background:#eef0f3;font-weight:600}
table.hosts{width:100%}
table.hosts thead th{position:sticky;top:0;vertical-align:bottom;box-shadow:inset 0 -1px #c8ccd1}
td.n{text-align:right;white-space:nowrap;font-variant-numeric:tabular-nums}
td.w{overflow-wrap:anywhere;min-width:9em}td.w.m{min-width:13em}
td.w span{display:-webkit-box;-webkit-box-orient:vertical;-webkit-line-clamp:4;line-clamp:4;overflow:hidden}
td.w span.why,.why{display:block;-webkit-line-clamp:none;line-clamp:none;overflow:visible;white-space:pre-line;
overflow-wrap:anywhere}
.host{display:inline-block;max-width:100%}
.host>span{white-space:nowrap}.host>span.any{white-space:normal;overflow-wrap:anywhere}
table.hosts td:first-child{min-width:6em}
summary .host{font-weight:600}
.ok{background:#e3f4e1}.changed{background:#fff3cd}.failed{background:#f8d7da}.unknown{background:#e2e3e5}
.ok,.changed,.failed,.unknown{-webkit-print-color-adjust:exact;print-color-adjust:exact}
td.n.bad{color:#8a1c24;font-weight:700}td.n.zero{color:#8a9099}
.st{padding:0 .4em;border-radius:3px;margin:0 .5em}
.totals span{display:inline-block;margin:0 .9em .3em 0;padding:.1em .5em;border:1px solid #c8ccd1;border-radius:3px}
.muted{color:#555}
details{margin:0;border-top:1px solid #e3e5e8;padding:.25em 0}summary{cursor:pointer}
details>table,details>p{margin:.4em 0 .4em 1.2em}
p.names{columns:18em;column-gap:2em}p.names .host{display:block;break-inside:avoid}
table.facts th{width:9em}table.facts td{overflow-wrap:anywhere;max-width:60em}
td.t{font-family:ui-monospace,Consolas,"DejaVu Sans Mono",monospace;font-size:.95em;overflow-wrap:anywhere;
max-width:40em}
@page{size:A4 landscape;margin:10mm}
@media print{
body{font-size:9pt;margin:0}
h2{break-after:avoid}
th,td{padding:.2em .35em}
table.hosts thead th{position:static;box-shadow:none}
table.hosts tr{break-inside:avoid}
td.w.m{min-width:10em}td.w{min-width:7em}
td.w span{display:inline;-webkit-line-clamp:none;line-clamp:none}
td.w span.why{display:block}
details{break-inside:avoid}
svg{max-width:100%;height:auto}
}
"""

# Rows come failed first, then changed, unknown and ok: what needs an
# administrator is at the top of a fleet of hundreds. A host that failed
# after its restart is failed, one clean after it changed.
STATUS_ORDER = {"failed": 0, FAILED_AFTER_RESTART: 0, "changed": 1, CLEAN_AFTER_RESTART: 1, "unknown": 2, "ok": 3}
# The colour of a status (a status after the restart has the colour of its verdict).
STATUS_CLASS = {"ok": "ok", "changed": "changed", "failed": "failed", "unknown": "unknown",
                CLEAN_AFTER_RESTART: "changed", FAILED_AFTER_RESTART: "failed"}
# A label longer than this may break anywhere: no column holds it whole.
LONG_LABEL = 30
REASON_CELL_TEXT = 160


def page_order(hosts):
    return sorted(hosts, key=lambda h: (STATUS_ORDER.get(h.status, 2), h.name.casefold(), h.name))


def esc(value):
    return html.escape("" if value is None else str(value), quote=True)


_LABELS = re.compile(r"[^.]*\.|[^.]+$")


def host_name(h, titled=True):
    """The host's whole name, a line break allowed only after each dot
    between its labels; its title holds the name too (the host's details
    are found by it)."""
    name = clean_text(h.name, 255)
    labels = "<wbr>".join('<span%s>%s</span>' % (' class="any"' if len(label) > LONG_LABEL else "", esc(label))
                          for label in _LABELS.findall(name))
    return '<span class="host"%s>%s</span>' % (' title="%s"' % esc(name) if titled else "", labels)


def yes_no(value):
    return "" if value is None else ("yes" if value else "no")


def chart_svg(totals):
    """Horizontal bars of the findings by kind (inline SVG, fixed labels)."""
    labels = list(KINDS) + ["other"]
    top = max([totals.get(k, 0) for k in labels] + [1])
    row, label_w, bar_w = 22, 150, 360
    height = row * len(labels) + 8
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" role="img" '
             'aria-label="findings by kind">' % (label_w + bar_w + 70, height)]
    for i, kind in enumerate(labels):
        n = totals.get(kind, 0)
        y = 4 + i * row
        w = round(bar_w * n / top)
        parts.append('<text x="%d" y="%d" font-size="12" text-anchor="end">%s</text>'
                     % (label_w - 6, y + 14, esc(kind)))
        parts.append('<rect x="%d" y="%d" width="%d" height="16" fill="#3b6ea8"><title>%s: %d</title></rect>'
                     % (label_w, y + 1, w, esc(kind), n))
        parts.append('<text x="%d" y="%d" font-size="12">%d</text>' % (label_w + w + 6, y + 14, n))
    parts.append("</svg>")
    return "".join(parts)


def _num(value, bad=False):
    return '<td class="n%s">%s</td>' % (" bad" if bad and value not in (None, "", 0, "0") else "",
                                         esc("" if value is None else value))


def _count(value):
    """A count of the kinds table: zeros shown faint, so the kinds found stand out."""
    return '<td class="n%s">%d</td>' % (" zero" if value == 0 else "", value)


def _text(value, cls=""):
    return '<td%s>%s</td>' % (' class="%s"' % cls if cls else "", esc(value))


def _cleaning_cells(h):
    d, c = h.detection, h.cleaning
    return [_num(exit_text(h.exits["detection"])), _num(exit_text(h.exits["cleaning"])),
            _num(d.found if d else None), _num(c.removed if c else None), _num(c.failed if c else None, bad=True)]


def _restart_cells(h):
    a = h.after_restart
    return [_num(exit_text(h.exits["after_restart"])), _num(a.found if a else None, bad=True)]


def _undo_cells(h):
    u = h.undo
    return ([_num(exit_text(h.exits["undo"])), _text(h.undo_journal)]
            + [_num(u.undo[k] if u else None, bad=k in ("conflicts", "failed", "not_restorable"))
               for k in UNDO_COUNTS])


def _clamped(value, cls):
    """A text cell cut to four lines on the screen (the whole text is its
    title and in the host's details; print shows it all)."""
    if not value:
        return '<td class="%s"></td>' % cls
    return '<td class="%s"><span title="%s">%s</span></td>' % (cls, esc(value), esc(value))


def _meaning_cell(h):
    """The meaning of the outcome; for a failed host its reason instead (the
    first parts, each shortened; all of it in the details and the CSV),
    shown whole on the screen."""
    reason = h.reason()
    if not reason:
        return _clamped(h.meaning, "w m")
    shown = [clean_text(part, REASON_CELL_TEXT) for part in reason[:MAX_REASON_SHOWN + 1]]
    if len(reason) > len(shown):
        shown.append("and %d more in the host's details" % (len(reason) - len(shown)))
    return '<td class="w m"><span class="why">%s</span></td>' % esc("\n".join(shown))


CLEANING_HEADS = ["detection exit", "cleaning exit", "findings", "removed", "failed changes"]
RESTART_HEADS = ["after restart exit", "after restart findings"]
UNDO_HEADS = ["undo exit", "undo journal"] + ["undo " + c.replace("_", " ") for c in UNDO_COUNTS]


def run_kinds(hosts):
    """(cleaning columns shown, undo columns shown). A fleet run is a
    cleaning (detection and maybe cleaning) or an undo; a host that took
    part in neither (its records are missing) counts as the run's kind, and
    a fleet of such hosts as a cleaning."""
    undo = any("undo" in h.took_part for h in hosts)
    cleaning = any("cleaning" in h.took_part for h in hosts) or not undo
    return cleaning, undo


def split_by_run(hosts):
    """(cleaned hosts, undone hosts): an undo host is one whose records show
    an undo; a host whose records show neither run goes with the cleaned
    hosts, unless the whole fleet is an undo."""
    cleaning, _ = run_kinds(hosts)
    cleaned, undone = [], []
    for h in hosts:
        (undone if "undo" in h.took_part or (not cleaning and not h.took_part) else cleaned).append(h)
    return cleaned, undone


def host_table(hosts, undo, cls):
    """The table of one kind of run: the hosts in page order, with the
    columns of that run (the restart's when a host of it restarted, notes
    when a host has one)."""
    show_restart = not undo and any(h.exits["after_restart"] is not None or h.after_restart for h in hosts)
    heads = (["host", "status", "restart pending"] + (UNDO_HEADS if undo else CLEANING_HEADS)
             + (RESTART_HEADS if show_restart else []) + ["result", "meaning"])
    # Notes tell of missing or unreadable records; a table without any gives
    # their room to the meaning.
    show_notes = any(h.notes for h in hosts)
    if show_notes:
        heads.append("notes")
    out = ['<table class="hosts %s"><thead><tr>' % cls] + ["<th>%s</th>" % esc(h) for h in heads]
    out.append("</tr></thead><tbody>")
    for h in page_order(hosts):
        last = h.last
        status_class = STATUS_CLASS.get(h.status, "unknown")
        cells = ["<td>%s</td>" % host_name(h), _text(h.status, status_class), _text(yes_no(h.restart_pending))]
        cells += _undo_cells(h) if undo else _cleaning_cells(h)
        if show_restart:
            cells += _restart_cells(h)
        cells += [_text(last.result if last else ""), _meaning_cell(h)]
        if show_notes:
            cells.append(_clamped("; ".join(h.notes), "w"))
        out.append('<tr class="%s">%s</tr>' % (status_class, "".join(cells)))
    out.append("</tbody></table>")
    return "".join(out)


def host_tables(hosts):
    """The host tables: one for a fleet of one kind of run, a table of
    cleaned hosts and one of undone hosts for a fleet of both."""
    cleaned, undone = split_by_run(hosts)
    if not undone:
        return "<h2>Hosts</h2>" + host_table(cleaned, False, "cleaning")
    if not cleaned:
        return "<h2>Hosts</h2>" + host_table(undone, True, "undo")
    return ("<h2>Cleaned hosts</h2>" + host_table(cleaned, False, "cleaning")
            + "<h2>Undone hosts</h2>" + host_table(undone, True, "undo"))


def _brief(h):
    """What the summary line of a host's details says after its status."""
    parts = []
    d, c, a, u = h.detection, h.cleaning, h.after_restart, h.undo
    if d:
        parts.append(plural(d.found, "finding"))
    if c and c.removed is not None:
        parts.append("%d removed" % c.removed)
    if c and c.failed:
        parts.append(plural(c.failed, "failed change"))
    if a:
        parts.append("%d found after the restart" % a.found)
    if u and u.undo["restored"] is not None:
        parts.append("%d put back" % u.undo["restored"])
    if h.notes:
        parts.append(plural(len(h.notes), "note"))
    return ", ".join(parts)


def host_details(h):
    """One host's details: the facts its records give, its detection's
    findings by kind, and the findings of each run."""
    last, d = h.last, h.detection
    brief = _brief(h)
    status_class = STATUS_CLASS.get(h.status, "unknown")
    out = ['<details><summary>%s<span class="st %s">%s</span>%s</summary>'
           % (host_name(h), status_class, esc(h.status),
              '<span class="muted">%s</span>' % esc(brief) if brief else "")]
    facts = [("meaning", h.meaning), ("restart pending", yes_no(h.restart_pending)),
             ("result", last.result if last else ""), ("computer", last.computer if last else ""),
             ("version", last.tool_version if last else ""), ("notes", "; ".join(h.notes))]
    out.append('<table class="facts"><tbody>')
    out += ['<tr><th>%s</th><td>%s</td></tr>' % (esc(k), esc(v)) for k, v in facts if v]
    reason = h.reason()
    if reason:
        out.append('<tr><th>reason</th><td><span class="why">%s</span></td></tr>' % esc("\n".join(reason)))
    out.append("</tbody></table>")
    if d:
        # The same counts as the CSV's per-kind columns.
        out.append('<table class="kinds"><thead><tr>%s</tr></thead><tbody><tr>%s</tr></tbody></table>'
                   % ("".join("<th>%s</th>" % esc(k) for k in KINDS + ("other",)),
                      "".join(_count(d.kinds[k]) for k in KINDS) + _count(d.other_kinds)))
    for phase in PHASES:
        r = h.reports[phase]
        if not r or not r.findings:
            continue
        out.append("<p>%s: %s listed%s</p>"
                   % (esc(PHASE_NAMES[phase]), plural(len(r.findings), "finding"),
                      "" if r.listed_all else ", more in the report"))
        out.append('<table class="findings"><thead><tr><th>kind</th><th>action</th><th>succeeded</th><th>key</th>'
                   "<th>value</th><th>data</th></tr></thead><tbody>")
        for f in r.findings:
            out.append('<tr><td>%s</td><td>%s</td><td>%s</td><td class="t">%s</td><td class="t">%s</td>'
                       '<td class="t">%s</td></tr>'
                       % (esc(f.scan), esc(f.action), "yes" if f.succeeded else "no", esc(f.key),
                          esc(f.value_name), esc(f.data)))
        out.append("</tbody></table>")
    out.append("</details>")
    return "".join(out)


def fine_hosts_section(fine):
    """The hosts that need nothing, in a fleet too large to give each a row:
    their count by status and their names in a collapsed list."""
    statuses = collections.Counter(h.status for h in fine)
    counts = ", ".join("%s %d" % (s, statuses[s]) for s in sorted(statuses, key=lambda s: (STATUS_ORDER.get(s, 2), s)))
    return ("<h2>Hosts that need nothing</h2><p>%s (%s): clean, or cleaned with no restart pending and no note. "
            "Each has its row in the CSV.</p><details><summary>Their names</summary><p class=\"names\">%s</p>"
            "</details>" % (esc(plural(len(fine), "host")), esc(counts),
                            "".join(host_name(h, titled=False) for h in page_order(fine))))


def render_html(hosts, title):
    totals = collections.Counter()
    for h in hosts:
        if h.detection:
            totals.update(h.detection.kinds)
            totals["other"] += h.detection.other_kinds
    statuses = collections.Counter(h.status for h in hosts)
    pending = sum(1 for h in hosts if h.restart_pending)
    skipped = sum(1 for h in hosts if h.folder_skipped)
    generated = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")
    # The statuses after a restart are counted only in a fleet that has them.
    shown = [s for s in STATUSES if s in ("ok", "changed", "failed", "unknown") or statuses.get(s)]
    summary = "".join('<span class="%s">%s: %d</span>' % (STATUS_CLASS[s], esc(s), statuses.get(s, 0))
                      for s in sorted(shown, key=lambda s: (STATUS_ORDER[s], s)))
    cleaning, undo = run_kinds(hosts)
    # A large fleet lists in full only the hosts that need attention.
    listed, fine = hosts, []
    if len(hosts) > LIST_ALL_UP_TO:
        listed = [h for h in hosts if not h.fine]
        fine = [h for h in hosts if h.fine]
    return "".join([
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">",
        # Nothing but the inline style may load or run, whatever a cell holds.
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">",
        "<title>%s</title><style>%s</style></head><body>" % (esc(title), STYLE),
        "<h1>%s</h1>" % esc(title),
        "<p class=\"totals\"><span>hosts: %d</span>%s<span>restart pending: %d</span>%s</p>"
        % (len(hosts), summary, pending,
           "<span class=\"unknown\">host folders not read: %d (listed as hosts, with a note)</span>" % skipped
           if skipped else ""),
        "<p class=\"muted\">Generated %s. %s Hosts that need attention come first: failed, changed, unknown, "
        "then ok.%s</p>" % (esc(generated), "An undo of an earlier cleaning." if undo and not cleaning
                            else "Findings are those of each host's detection run.",
                            " The %s that need nothing are counted below the tables, not listed."
                            % plural(len(fine), "host") if fine else ""),
        host_tables(listed) if listed else "<h2>Hosts</h2><p>No host needs attention.</p>",
        fine_hosts_section(fine) if fine else "",
        # An undo run has no findings to chart.
        "<h2>Findings by kind</h2>" + chart_svg(totals) if cleaning else "",
        "<h2>Host details</h2>", "".join(host_details(h) for h in page_order(listed)) or "<p>No hosts.</p>",
        "</body></html>\n",
    ])


def main(argv=None):
    parser = argparse.ArgumentParser(description="Merge the fetched reports of a fleet run into a summary.")
    parser.add_argument("reports_dir", help="the folder with one subfolder per host")
    parser.add_argument("--csv", help="CSV file to write (default: REPORTS_DIR/summary.csv)")
    parser.add_argument("--html", help="HTML file to write (default: REPORTS_DIR/summary.html)")
    parser.add_argument("--title", default="DrevanixCleaner fleet summary")
    args = parser.parse_args(argv)
    if not os.path.isdir(args.reports_dir):
        parser.error("no such folder: %s" % args.reports_dir)
    hosts = load_fleet(args.reports_dir)
    csv_path = args.csv or os.path.join(args.reports_dir, "summary.csv")
    html_path = args.html or os.path.join(args.reports_dir, "summary.html")
    write_csv(hosts, csv_path)
    with open(html_path, "w", encoding="utf-8") as f:
        f.write(render_html(hosts, clean_text(args.title, 120)))
    statuses = collections.Counter(h.status for h in hosts)
    skipped = sum(1 for h in hosts if h.folder_skipped)
    print("%d hosts: %s%s; summary in %s and %s" % (
        len(hosts), ", ".join("%s %d" % (s, statuses[s]) for s in STATUSES if statuses[s]) or "none",
        ", %d host folder%s not read (listed with a note)" % (skipped, "" if skipped == 1 else "s") if skipped else "",
        csv_path, html_path))
    return 0


if __name__ == "__main__":
    sys.exit(main())
