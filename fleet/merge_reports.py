#!/usr/bin/env python3
"""Merges the reports a fleet run fetched into one summary: a CSV file with
one row per host and a self-contained HTML page for a laptop screen and A4
landscape paper (a table of the hosts, those that need attention first, with
the columns of the run; a bar chart of the findings by kind; each host's
details with its findings by kind and the findings of each run).

    merge_reports.py REPORTS_DIR [--csv FILE] [--html FILE] [--title TEXT]

REPORTS_DIR holds one folder per host, as the playbook clean_fleet.yml
leaves it: outcome.json (written by the playbook on the control machine)
and, per run, detection.json / cleaning.json, or undo.json for a run that
undid an earlier cleaning (the program's own reports, fetched from the
host) beside the logs, archives and journals.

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
import html
import json
import os
import re
import stat
import sys

# The kinds of findings, in the order the program scans for them.
KINDS = ("autorun", "user_clsid", "local_server32", "clsid_registration", "xsw", "associations",
         "startup_records", "startup_folders")
STATUSES = ("ok", "changed", "failed", "unknown")
ACTIONS = ("found", "removed", "rewritten", "restored", "kept", "removed_at_restart")
RESULTS = ("clean", "infected", "removed", "failed", "declined", "usage", "unsupported", "already_running",
           "crashed", "restored")
PHASES = ("detection", "cleaning", "undo")
# What an undo's report counts, by its field in the report's "undo" object.
UNDO_COUNTS = ("restored", "in_place", "conflicts", "failed", "not_restorable")

MAX_FILE_BYTES = 16 * 1024 * 1024   # a report of the largest real infection is far smaller
MAX_TEXT = 200                      # characters of a text shown in a cell
MAX_NOTE = 300                      # characters of a note
MAX_FINDINGS_SHOWN = 200            # findings listed per host in the page
MAX_FINDINGS_READ = 1000000         # findings counted per report

CSV_COLUMNS = (["host", "status", "restart_pending", "detection_exit", "cleaning_exit", "findings", "removed",
                "failed_changes", "undo_exit", "undo_journal"] + ["undo_" + c for c in UNDO_COUNTS] + list(KINDS)
               + ["other_kinds", "result", "computer", "tool_version", "notes"])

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


# ---- reading untrusted files ----------------------------------------------------------
class Unreadable(Exception):
    pass


def _reject_constant(name):
    raise ValueError("not a JSON number: " + name)


def read_json(path):
    """The JSON document in `path`: a regular file (no link), at most
    MAX_FILE_BYTES, UTF-8, standard JSON. Raises Unreadable with a reason."""
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        raise Unreadable("missing")
    except OSError as e:
        raise Unreadable("cannot be read (%s)" % e.strerror)
    if not stat.S_ISREG(info.st_mode):
        raise Unreadable("not a regular file")
    if info.st_size > MAX_FILE_BYTES:
        raise Unreadable("larger than %d bytes" % MAX_FILE_BYTES)
    try:
        with open(path, "rb") as f:
            data = f.read(MAX_FILE_BYTES + 1)
    except OSError as e:
        raise Unreadable("cannot be read (%s)" % e.strerror)
    if len(data) > MAX_FILE_BYTES:
        raise Unreadable("larger than %d bytes" % MAX_FILE_BYTES)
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
        self.kinds = collections.Counter()
        self.other_kinds = 0
        self.findings = []
        self.found = 0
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
            if len(self.findings) < MAX_FINDINGS_SHOWN:
                f = Finding()
                f.scan = scan if scan in KINDS else "other"
                f.action = action
                f.succeeded = item.get("succeeded") is not False
                f.key = text_field(item, "key")
                f.value_name = text_field(item, "value_name")
                f.data = text_field(item, "data")
                self.findings.append(f)
        self.listed_all = len(raw) <= MAX_FINDINGS_SHOWN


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

    def note(self, text):
        self.notes.append(clean_text(text, MAX_NOTE))

    @property
    def detection(self):
        return self.reports["detection"]

    @property
    def cleaning(self):
        return self.reports["cleaning"]

    @property
    def undo(self):
        return self.reports["undo"]

    @property
    def last(self):
        return self.undo or self.cleaning or self.detection


def load_host(folder, name):
    host = Host(name)
    try:
        outcome = read_json(os.path.join(folder, "outcome.json"))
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
        if ran or os.path.lexists(os.path.join(folder, phase + ".json")):
            host.took_part.add("undo" if phase == "undo" else "cleaning")
        if ran:
            # Ansible may hand the code over as text; only digits count.
            code = field(outcome, phase, "exit_code")
            if isinstance(code, str) and re.fullmatch(r"-?[0-9]{1,10}", code):
                code = int(code)
            host.exits[phase] = code if isinstance(code, int) and not isinstance(code, bool) else None
        path = os.path.join(folder, phase + ".json")
        if not ran and not os.path.lexists(path):
            continue
        try:
            doc = read_json(path)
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


def load_fleet(reports_dir):
    hosts = []
    for entry in sorted(os.listdir(reports_dir)):
        folder = os.path.join(reports_dir, entry)
        if os.path.isdir(folder) and not os.path.islink(folder):
            hosts.append(load_host(folder, entry))
    return hosts


# ---- CSV ------------------------------------------------------------------------------------
def csv_rows(hosts):
    for h in hosts:
        d, c, last = h.detection, h.cleaning, h.last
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
# A host name is never broken: it stays on one line, cut with an ellipsis
# when longer than its column (the whole name is its title, shown on hover,
# and is in the CSV). The host table has the columns that tell how a host
# ended; only the texts (meaning, notes) wrap, anywhere if they must, so no
# text that a host sent can widen the table past the window or the paper.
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
.host{display:block;white-space:nowrap;overflow:hidden;text-overflow:ellipsis;max-width:min(24em,30vw)}
summary .host{display:inline-block;vertical-align:bottom;max-width:min(60em,75vw);font-weight:600}
.ok{background:#e3f4e1}.changed{background:#fff3cd}.failed{background:#f8d7da}.unknown{background:#e2e3e5}
.ok,.changed,.failed,.unknown{-webkit-print-color-adjust:exact;print-color-adjust:exact}
td.n.bad{color:#8a1c24;font-weight:700}td.n.zero{color:#8a9099}
.st{padding:0 .4em;border-radius:3px;margin:0 .5em}
.totals span{display:inline-block;margin:0 .9em .3em 0;padding:.1em .5em;border:1px solid #c8ccd1;border-radius:3px}
.muted{color:#555}
details{margin:0;border-top:1px solid #e3e5e8;padding:.25em 0}summary{cursor:pointer}
details>table,details>p{margin:.4em 0 .4em 1.2em}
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
.host{max-width:24em}
summary .host{max-width:60em}
details{break-inside:avoid}
svg{max-width:100%;height:auto}
}
"""

# Rows come failed first, then changed, unknown and ok: what needs an
# administrator is at the top of a fleet of hundreds.
STATUS_ORDER = {"failed": 0, "changed": 1, "unknown": 2, "ok": 3}


def page_order(hosts):
    return sorted(hosts, key=lambda h: (STATUS_ORDER.get(h.status, 2), h.name.casefold(), h.name))


def esc(value):
    return html.escape("" if value is None else str(value), quote=True)


def host_name(h):
    """The host's name on one line, cut by the style when too long for its
    place; the whole name is its title."""
    name = esc(clean_text(h.name, 255))
    return '<span class="host" title="%s">%s</span>' % (name, name)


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


CLEANING_HEADS = ["detection exit", "cleaning exit", "findings", "removed", "failed changes"]
UNDO_HEADS = ["undo exit", "undo journal"] + ["undo " + c.replace("_", " ") for c in UNDO_COUNTS]


def run_kinds(hosts):
    """(cleaning columns shown, undo columns shown). A fleet run is a
    cleaning (detection and maybe cleaning) or an undo; a host that took
    part in neither (its records are missing) counts as the run's kind, and
    a fleet of such hosts as a cleaning."""
    undo = any("undo" in h.took_part for h in hosts)
    cleaning = any("cleaning" in h.took_part for h in hosts) or not undo
    return cleaning, undo


def host_table(hosts):
    show_cleaning, show_undo = run_kinds(hosts)
    heads = (["host", "status", "restart pending"] + (CLEANING_HEADS if show_cleaning else [])
             + (UNDO_HEADS if show_undo else []) + ["result", "meaning"])
    # Notes tell of missing or unreadable records; a fleet without any gives
    # their room to the meaning.
    show_notes = any(h.notes for h in hosts)
    if show_notes:
        heads.append("notes")
    out = ['<table class="hosts"><thead><tr>'] + ["<th>%s</th>" % esc(h) for h in heads]
    out.append("</tr></thead><tbody>")
    for h in page_order(hosts):
        last = h.last
        cells = ["<td>%s</td>" % host_name(h), _text(h.status, h.status), _text(yes_no(h.restart_pending))]
        if show_cleaning:
            cells += _cleaning_cells(h)
        if show_undo:
            cells += _undo_cells(h)
        cells += [_text(last.result if last else ""), _clamped(h.meaning, "w m")]
        if show_notes:
            cells.append(_clamped("; ".join(h.notes), "w"))
        out.append('<tr class="%s">%s</tr>' % (h.status, "".join(cells)))
    out.append("</tbody></table>")
    return "".join(out)


def _brief(h):
    """What the summary line of a host's details says after its status."""
    parts = []
    d, c, u = h.detection, h.cleaning, h.undo
    if d:
        parts.append("%d finding%s" % (d.found, "" if d.found == 1 else "s"))
    if c and c.removed is not None:
        parts.append("%d removed" % c.removed)
    if c and c.failed:
        parts.append("%d failed change%s" % (c.failed, "" if c.failed == 1 else "s"))
    if u and u.undo["restored"] is not None:
        parts.append("%d put back" % u.undo["restored"])
    if h.notes:
        parts.append("%d note%s" % (len(h.notes), "" if len(h.notes) == 1 else "s"))
    return ", ".join(parts)


def host_details(h):
    """One host's details: the facts its records give, its detection's
    findings by kind, and the findings of each run."""
    last, d = h.last, h.detection
    brief = _brief(h)
    out = ['<details><summary>%s<span class="st %s">%s</span>%s</summary>'
           % (host_name(h), h.status, esc(h.status), '<span class="muted">%s</span>' % esc(brief) if brief else "")]
    facts = [("meaning", h.meaning), ("restart pending", yes_no(h.restart_pending)),
             ("result", last.result if last else ""), ("computer", last.computer if last else ""),
             ("version", last.tool_version if last else ""), ("notes", "; ".join(h.notes))]
    out.append('<table class="facts"><tbody>')
    out += ['<tr><th>%s</th><td>%s</td></tr>' % (esc(k), esc(v)) for k, v in facts if v]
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
        out.append("<p>%s: %d finding%s listed%s</p>"
                   % (esc(phase), len(r.findings), "" if len(r.findings) == 1 else "s",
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


def render_html(hosts, title):
    totals = collections.Counter()
    for h in hosts:
        if h.detection:
            totals.update(h.detection.kinds)
            totals["other"] += h.detection.other_kinds
    statuses = collections.Counter(h.status for h in hosts)
    pending = sum(1 for h in hosts if h.restart_pending)
    generated = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")
    summary = "".join('<span class="%s">%s: %d</span>' % (s, esc(s), statuses.get(s, 0))
                      for s in sorted(STATUSES, key=STATUS_ORDER.get))
    cleaning, undo = run_kinds(hosts)
    return "".join([
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">",
        # Nothing but the inline style may load or run, whatever a cell holds.
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">",
        "<title>%s</title><style>%s</style></head><body>" % (esc(title), STYLE),
        "<h1>%s</h1>" % esc(title),
        "<p class=\"totals\"><span>hosts: %d</span>%s<span>restart pending: %d</span></p>"
        % (len(hosts), summary, pending),
        "<p class=\"muted\">Generated %s. %s Hosts that need attention come first: failed, changed, unknown, "
        "then ok.</p>" % (esc(generated), "An undo of an earlier cleaning." if undo and not cleaning
                          else "Findings are those of each host's detection run."),
        "<h2>Hosts</h2>", host_table(hosts),
        # An undo run has no findings to chart.
        "<h2>Findings by kind</h2>" + chart_svg(totals) if cleaning else "",
        "<h2>Host details</h2>", "".join(host_details(h) for h in page_order(hosts)) or "<p>No hosts.</p>",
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
    print("%d hosts: %s; summary in %s and %s" % (
        len(hosts), ", ".join("%s %d" % (s, statuses[s]) for s in STATUSES if statuses[s]) or "none",
        csv_path, html_path))
    return 0


if __name__ == "__main__":
    sys.exit(main())
