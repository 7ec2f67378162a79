"""The fleet summary tool (fleet/merge_reports.py) on hand-made report
folders: a fleet of well-formed reports gives exactly the expected CSV rows,
page table and chart; a fleet of hostile report folders (markup, formulas,
broken or oversized JSON, wrong types, links, control characters) still
gives a complete summary in which no markup gets through and no CSV cell
starts a formula."""
import copy
import csv
import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from fleetlib import (KINDS, UNDO_COUNTS, finding, host_details, host_rows, host_tables, outcome,  # noqa: E402
                      parse_page, place, report, run_merge, undo_outcome, write_host)


class MergedFleet(unittest.TestCase):
    """A reports folder that the class's plant(root) fills, merged once for
    all its tests: `rows` (the CSV), `page`, `parsed`; `top` holds `root`
    and anything else the class makes, and goes afterwards."""

    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="drevanix-merge-")
        cls.root = os.path.join(cls.top, "reports")
        os.makedirs(cls.root)
        cls.plant(cls.root)
        cls.rows, cls.page = run_merge(cls.root)
        cls.parsed = parse_page(cls.page)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top, True)


class WellFormedFleet(MergedFleet):
    """Four hosts as a fleet run leaves them: clean, cleaned with a restart
    pending, cleaning failed, and one whose host sent no report; and two as
    an undo leaves them: one whose cleaning was undone, one that had no
    journal to undo."""

    @classmethod
    def plant(cls, root):
        infected = [finding("autorun"), finding("autorun"), finding("xsw"), finding("local_server32")]
        write_host(root, "ws-clean", {
            "outcome.json": outcome("ws-clean", "ok", False, 2),
            "detection.json": report(2, "clean", computer="WS-CLEAN")})
        write_host(root, "ws-cleaned", {
            "outcome.json": outcome("ws-cleaned", "changed", True, 10, 3010),
            "detection.json": report(10, "infected", infected, computer="WS-CLEANED"),
            "cleaning.json": report(3010, "removed", infected + [finding("autorun", "removed")] * 2
                                    + [finding("xsw", "removed"), finding("local_server32", "restored")],
                                    removed=4, restart_needed=True, computer="WS-CLEANED")})
        write_host(root, "ws-stuck", {
            "outcome.json": outcome("ws-stuck", "failed", False, 10, 10),
            "detection.json": report(10, "infected", [finding("associations"), finding("startup_folders")],
                                     computer="WS-STUCK"),
            "cleaning.json": report(10, "failed", [finding("associations", "removed"),
                                                   finding("startup_folders", "removed", succeeded=False)],
                                    removed=1, failed=1, computer="WS-STUCK")})
        write_host(root, "ws-silent", {"outcome.json": outcome("ws-silent", "failed", False, 255)})
        write_host(root, "ws-undone", undo_outcome("ws-undone", "changed", 0, restored=3))
        write_host(root, "ws-unchanged", undo_outcome("ws-unchanged", "ok", None))

    def test_csv_has_one_exact_row_per_host(self):
        def counts(**kinds):
            return {k: str(kinds.get(k, 0)) for k in KINDS}

        def undo(code="", journal="", **undo_counts):
            return dict(undo_exit=code, undo_journal=journal,
                        **{"undo_" + c: undo_counts.get(c, "") for c in UNDO_COUNTS})

        def later(places="", came_back="", reason=""):
            """The columns added at the end: no host here was restarted."""
            return dict(after_restart_exit="", after_restart_findings="", places_not_read=places,
                        came_back=came_back, reason=reason)
        expected = {
            "ws-clean": dict(status="ok", restart_pending="no", detection_exit="2", cleaning_exit="", findings="0",
                             removed="", failed_changes="", other_kinds="0", result="clean", computer="WS-CLEAN",
                             tool_version="1.0.3.0", notes="", **counts(), **undo(), **later("0")),
            "ws-cleaned": dict(status="changed", restart_pending="yes", detection_exit="10", cleaning_exit="3010",
                               findings="4", removed="4", failed_changes="0", other_kinds="0", result="removed",
                               computer="WS-CLEANED", tool_version="1.0.3.0", notes="",
                               **counts(autorun=2, xsw=1, local_server32=1), **undo(), **later("0", "0")),
            "ws-stuck": dict(status="failed", restart_pending="no", detection_exit="10", cleaning_exit="10",
                             findings="2", removed="1", failed_changes="1", other_kinds="0", result="failed",
                             computer="WS-STUCK", tool_version="1.0.3.0", notes="",
                             **counts(associations=1, startup_folders=1), **undo(),
                             **later("0", "0", "cleaning exit 10: m; could not change: startup_folders: "
                                               "\\Registry\\Machine\\SOFTWARE\\x value v")),
            "ws-silent": dict(status="failed", restart_pending="no", detection_exit="255", cleaning_exit="",
                              findings="", removed="", failed_changes="", other_kinds="", result="", computer="",
                              tool_version="", notes="detection report: missing", **{k: "" for k in KINDS},
                              **undo(), **later(reason="detection exit 255: m")),
            "ws-undone": dict(status="changed", restart_pending="no", detection_exit="", cleaning_exit="",
                              findings="", removed="", failed_changes="", other_kinds="", result="restored",
                              computer="WS-UNDONE", tool_version="1.0.3.0", notes="", **{k: "" for k in KINDS},
                              **undo("0", "yes", restored="3", in_place="1", conflicts="0", failed="0",
                                     not_restorable="0"), **later("0")),
            "ws-unchanged": dict(status="ok", restart_pending="no", detection_exit="", cleaning_exit="",
                                 findings="", removed="", failed_changes="", other_kinds="", result="",
                                 computer="", tool_version="", notes="", **{k: "" for k in KINDS},
                                 **undo(journal="none"), **later()),
        }
        got = {row["host"]: {k: v for k, v in row.items() if k != "host"} for row in self.rows}
        self.assertEqual(got, expected)

    def test_page_tables_match_the_csv(self):
        # Cleaned and undone hosts have tables of their own, each with only
        # the columns its run fills.
        tables = host_tables(self.parsed)
        self.assertEqual(sorted(tables), ["hosts cleaning", "hosts undo"])
        cleaning_heads, undo_heads = tables["hosts cleaning"][0], tables["hosts undo"][0]
        self.assertEqual([h for h in cleaning_heads if h.startswith("undo")], [])
        self.assertEqual([h for h in undo_heads if h in ("detection exit", "cleaning exit", "findings", "removed")],
                         [])
        self.assertEqual(sorted(row[0] for row in tables["hosts undo"][1:]), ["ws-unchanged", "ws-undone"])
        rows = host_rows(self.parsed)
        self.assertEqual(sorted(rows), sorted(["ws-clean", "ws-cleaned", "ws-stuck", "ws-silent", "ws-undone",
                                               "ws-unchanged"]))
        for csv_row in self.rows:
            row = rows[csv_row["host"]]
            columns = [head for head in row if head not in ("host", "meaning", "notes")]
            self.assertGreaterEqual(len(columns), 6, row)
            self.assertEqual({head: row[head] for head in columns},
                             {head: csv_row[head.replace(" ", "_")] for head in columns})

    def test_chart_counts_the_detected_findings_by_kind(self):
        expected = {k: 0 for k in KINDS + ["other"]}
        expected.update(autorun=2, xsw=1, local_server32=1, associations=1, startup_folders=1)
        self.assertEqual(self.parsed.bars, expected)

    def test_page_is_self_contained(self):
        self.assertEqual(self.parsed.tags - {"html", "head", "meta", "title", "style", "body", "h1", "h2", "p",
                                             "span", "svg", "text", "rect", "table", "thead", "tbody", "tr", "th",
                                             "td", "details", "summary", "wbr"}, set())
        for tag, attribute in self.parsed.attributes:
            self.assertNotIn(attribute, ("src", "href", "xlink:href", "action", "style"), tag)
        self.assertIn("default-src 'none'", self.page)


# ---- hostile report folders ----------------------------------------------------------------
SCRIPT = "<script>alert(1)</script>"
IMG = '"><img src=x onerror=alert(1)>'
HOST_MARKUP = "<img src=x onerror=alert(2)>"  # a folder name cannot hold "/"
# Markup cut at the dots where a host name may wrap.
DOTTED_MARKUP = "<img src=x.y onerror=alert(3)>.corp.example"
FORMULAS = ['=HYPERLINK("http://x.example","x")', "+cmd|' /C calc'!A0", "-2+3", "@SUM(1,2)", "\t=1+1",
            "\r=1+1"]


def hostile_report():
    r = report(10, "infected", [
        finding("autorun", key=SCRIPT, value=IMG, data="</td></tr></table><iframe src=//x>"),
        finding("<script>", data="\ud800\x00\x1b[31m\u202ereversed"),
        finding("xsw", action="<b>found</b>"),
        "not a finding", 17, None,
    ], computer=FORMULAS[0])
    r["tool"]["version"] = "<svg onload=alert(1)>"
    r["result"] = "<i>"
    return r


def with_changes(base, **changes):
    doc = copy.deepcopy(base)
    doc.update(changes)
    return doc


def write_big(path):
    with open(path, "wb") as f:
        f.write(b'{"findings": [' + b'"x",' * (5 * 1024 * 1024) + b'"x"]}')


def link_to_passwd(path):
    os.symlink("/etc/passwd", path)


# Each case is one host folder: (name, files, expected status, note that must appear).
OK = outcome("h", "changed", True, 10, 3010)
HOSTILE = [
    ("markup-in-fields", {"outcome.json": OK, "detection.json": hostile_report()}, "changed", ""),
    (HOST_MARKUP, {"outcome.json": OK}, "changed", "detection report: missing"),
    (DOTTED_MARKUP, {"outcome.json": OK}, "changed", "detection report: missing"),
    ("=cmd|calc", {"outcome.json": OK}, "changed", "detection report: missing"),
    ("formula-computers", {"outcome.json": OK,
                           "detection.json": report(10, "infected", computer=FORMULAS[1]),
                           "cleaning.json": report(3010, "removed", computer=FORMULAS[2])}, "changed", ""),
    ("status-markup", {"outcome.json": with_changes(OK, status="<b>ok</b>", meaning=SCRIPT + FORMULAS[3],
                                                    restart_pending="yes")}, "unknown", "no valid status"),
    ("exit-code-types", {"outcome.json": outcome("h", "failed", False, "10; rm -rf /", [3010]),
                         "detection.json": with_changes(report(10, "infected"), exit_code="10",
                                                        counts=[], findings="x")}, "failed", ""),
    ("mismatched-exit", {"outcome.json": OK, "detection.json": report(2, "clean")}, "changed",
     "detection report: exit code 2, the run ended with 10"),
    ("huge-exit", {"outcome.json": outcome("h", "failed", False, -1073741819),
                   "detection.json": report(10 ** 30, "crashed")}, "failed", "exit code missing"),
    ("not-json", {"outcome.json": OK, "detection.json": b"{\"findings\": [", "cleaning.json": b"\xff\xfe<\x00"},
     "changed", "detection report: not valid JSON"),
    ("nan", {"outcome.json": OK, "detection.json": b'{"exit_code": NaN, "findings": [Infinity]}'}, "changed",
     "detection report: not valid JSON"),
    ("deep", {"outcome.json": OK, "detection.json": b"[" * 200000 + b"]" * 200000}, "changed",
     "detection report: nested too deeply"),
    ("huge-integer", {"outcome.json": OK, "detection.json": b'{"exit_code": 1' + b"0" * 20000 + b"}"},
     "changed", "detection report: not valid JSON"),
    ("too-large", {"outcome.json": OK, "detection.json": write_big}, "changed", "detection report: larger than"),
    ("a-list", {"outcome.json": [OK], "detection.json": [1, 2]}, "unknown", "detection report: not a JSON object"),
    ("link", {"outcome.json": OK, "detection.json": link_to_passwd}, "changed", "not a regular file"),
    ("directory", {"outcome.json": OK, "detection.json": lambda p: os.mkdir(p)}, "changed", "not a regular file"),
    ("long-texts", {"outcome.json": with_changes(OK, meaning="m" * 1000000),
                    "detection.json": report(10, "infected", [finding("autorun", key="k" * 1000000,
                                                                      data="<" * 1000000)]
                                             + [finding("autorun")] * 299)},
     "changed", ""),
    ("no-outcome", {"detection.json": report(2, "clean")}, "unknown", "outcome record: missing"),
    ("undo-types", {"outcome.json": with_changes(undo_outcome("h", "changed", 0)["outcome.json"], undo_of=[SCRIPT]),
                    "undo.json": with_changes(report(10, "<b>restored</b>"),
                                              undo={"restored": "3", "failed": -1, "conflicts": True, "in_place": 1e9,
                                                    "not_restorable": SCRIPT})},
     "changed", "undo report: exit code 10, the run ended with 0"),
]

ALLOWED_TAGS = {"html", "head", "meta", "title", "style", "body", "h1", "h2", "p", "span", "svg", "text", "rect",
                "table", "thead", "tbody", "tr", "th", "td", "details", "summary", "wbr"}
# A host name cut to fit its column carries the whole name as its title
# (escaped like every other text).
ALLOWED_ATTRIBUTES = {"lang", "charset", "http-equiv", "content", "class", "xmlns", "width", "height", "role",
                      "aria-label", "x", "y", "font-size", "text-anchor", "fill", "title"}


class HostileFleet(MergedFleet):
    @classmethod
    def plant(cls, root):
        for name, files, _, _ in HOSTILE:
            write_host(root, name, files)

    def row(self, name):
        """The CSV row of a host (names that start a formula carry a quote)."""
        shown = "'" + name if name[:1] in "=+-@" else name
        matches = [r for r in self.rows if r["host"] == shown]
        self.assertEqual(len(matches), 1, (name, [r["host"] for r in self.rows]))
        return matches[0]

    def test_every_host_has_its_row_status_and_note(self):
        self.assertEqual(len(self.rows), len(HOSTILE))
        for name, _, status, note in HOSTILE:
            with self.subTest(host=name):
                row = self.row(name)
                self.assertEqual(row["status"], status)
                if note:
                    self.assertIn(note, row["notes"])

    def test_no_markup_gets_into_the_page(self):
        self.assertEqual(self.parsed.tags - ALLOWED_TAGS, set())
        self.assertEqual({a for _, a in self.parsed.attributes} - ALLOWED_ATTRIBUTES, set())
        for needle in ("<script", "<img", "<iframe", "<svg onload", "<b>", "<i>"):
            self.assertNotIn(needle, self.page)
        # The hostile texts are shown, escaped.
        self.assertIn("&lt;script&gt;alert(1)&lt;/script&gt;", self.page)
        self.assertIn("&quot;&gt;&lt;img src=x onerror=alert(1)&gt;", self.page)
        self.assertIn(HOST_MARKUP, host_rows(self.parsed))
        self.assertIn('title="&lt;img src=x onerror=alert(2)&gt;"', self.page)
        self.assertIn(DOTTED_MARKUP, host_rows(self.parsed))
        self.assertIn('title="&lt;img src=x.y onerror=alert(3)&gt;.corp.example"', self.page)

    def test_no_csv_cell_starts_a_formula(self):
        with open(os.path.join(self.root, "summary.csv"), newline="", encoding="utf-8") as f:
            cells = [cell for row in csv.reader(f) for cell in row]
        for cell in cells:
            self.assertFalse(cell[:1] in ("=", "+", "-", "@", "\t", "\r"), repr(cell[:60]))
        self.assertEqual(self.row("formula-computers")["computer"], "'" + FORMULAS[2])
        self.assertEqual(self.row("huge-exit")["detection_exit"], "0xC0000005")

    def test_outputs_hold_no_control_characters_and_stay_small(self):
        for name in ("summary.csv", "summary.html"):
            path = os.path.join(self.root, name)
            with open(path, encoding="utf-8") as f:
                content = f.read()
            stray = {c for c in content if (ord(c) < 0x20 and c not in "\r\n") or 0x7f <= ord(c) <= 0x9f
                     or c in "\u202e\u2066"}
            self.assertEqual(stray, set(), name)
            self.assertLess(os.path.getsize(path), 2 * 1024 * 1024, name)

    def test_unknown_kinds_and_actions_are_counted_apart(self):
        row = self.row("markup-in-fields")
        self.assertEqual((row["findings"], row["autorun"], row["other_kinds"], row["result"]), ("2", "1", "1", "other"))
        self.assertEqual(row["tool_version"], "<svg onload=alert(1)>")  # text in a CSV cell, not markup

    def test_undo_fields_of_a_wrong_type_stay_empty(self):
        row = self.row("undo-types")
        undo_columns = ["undo_exit", "undo_journal", "result"] + ["undo_" + c for c in UNDO_COUNTS]
        self.assertEqual({k: row[k] for k in undo_columns},
                         {"undo_exit": "0", "undo_journal": "", "result": "other",
                          **{"undo_" + c: "" for c in UNDO_COUNTS}})


# ---- why hosts failed, restarts, host folders that are no folders -----------------------
CLEAN_FAILED = "threat found and not removed, or the run failed"
RUN = "\\Registry\\User\\S-1-5-21-1-2-3-1001\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"
HIVE = place("user_hive", "C:\\Users\\anna\\NTUSER.DAT", "error 32", sid="S-1-5-21-1-2-3-1001")
UPDATER = finding("autorun", key=RUN, value="Updater", data="rundll32.exe javascript:...")


def failed_host(name, cleaning, findings=()):
    """A host whose detection found `findings` and whose cleaning report is `cleaning`."""
    return {"outcome.json": outcome(name, "failed", False, 10, 10, meaning=CLEAN_FAILED),
            "detection.json": report(10, "infected" if findings else "failed", findings),
            "cleaning.json": cleaning}


def restarted_host(name, status, code, findings, meaning):
    return {"outcome.json": outcome(name, status, False, 10, 3010, after_restart=code, meaning=meaning),
            "detection.json": report(10, "infected", [UPDATER]),
            "cleaning.json": report(3010, "removed", [finding("autorun", "removed", key=RUN, value="Updater")],
                                    removed=1, restart_needed=True),
            "after_restart.json": report(code, "infected" if findings else "clean", findings)}


def link_to(target):
    return lambda path: os.symlink(target, path)


# (host, files or a function making the entry, status, CSV columns expected, parts the reason must hold)
REASONS = [
    ("ws-hive.corp.example", failed_host("ws-hive.corp.example", report(10, "failed", places_not_read=[HIVE])),
     "failed", {"places_not_read": "1", "came_back": "0", "findings": "0", "removed": "0"},
     ["cleaning exit 10: " + CLEAN_FAILED,
      "not read: user hive C:\\Users\\anna\\NTUSER.DAT of S-1-5-21-1-2-3-1001 (error 32)"]),
    ("ws-back.corp.example", failed_host("ws-back.corp.example",
                                         report(10, "failed", [finding("autorun", "removed", key=RUN, value="Updater")],
                                                removed=1, came_back=[UPDATER]), [UPDATER]),
     "failed", {"places_not_read": "0", "came_back": "1", "removed": "1"},
     ["cleaning exit 10: " + CLEAN_FAILED, "came back: autorun: %s value Updater" % RUN]),
    ("ws-held.corp.example", failed_host("ws-held.corp.example",
                                         report(10, "failed", [finding("startup_folders", "removed", key=None,
                                                                       value=None, data="C:\\u\\x.lnk",
                                                                       succeeded=False)], failed=1)),
     "failed", {"failed_changes": "1"}, ["could not change: startup_folders: C:\\u\\x.lnk"]),
    ("ws-many.corp.example", failed_host("ws-many.corp.example", report(10, "failed", places_not_read=[
        place("key", "\\Registry\\Machine\\SOFTWARE\\k%02d" % i, "status 0xC0000022") for i in range(25)])),
     "failed", {"places_not_read": "25"},
     ["cleaning exit 10: " + CLEAN_FAILED, "not read: key \\Registry\\Machine\\SOFTWARE\\k00 (status 0xC0000022)",
      "not read: key \\Registry\\Machine\\SOFTWARE\\k19 (status 0xC0000022)", "not read: 5 more in the report"]),
    ("ws-restarted.corp.example",
     restarted_host("ws-restarted.corp.example", "clean after restart", 2, [], "clean after the restart"),
     "clean after restart", {"after_restart_exit": "2", "after_restart_findings": "0", "result": "clean",
                             "reason": ""}, []),
    ("ws-reinfected.corp.example",
     restarted_host("ws-reinfected.corp.example", "failed after restart", 10, [UPDATER, UPDATER],
                    "threat found again after the restart"),
     "failed after restart", {"after_restart_exit": "10", "after_restart_findings": "2", "result": "infected"},
     ["detection after the restart exit 10: threat found again after the restart",
      "found after the restart: autorun: %s value Updater" % RUN]),
    # Entries that are no plain folders: listed, never followed or read.
    ("ws-linked", link_to("../elsewhere/ws-linked"), "unknown",
     {"notes": "host folder: a symbolic link, not followed", "computer": ""}, []),
    ("ws-to-etc", link_to("/etc"), "unknown", {"notes": "host folder: a symbolic link, not followed"}, []),
    ("ws-dangling", link_to("/nonexistent/ws-dangling"), "unknown",
     {"notes": "host folder: a symbolic link, not followed"}, []),
    ("ws-fifo", os.mkfifo, "unknown", {"notes": "host folder: a FIFO, not read"}, []),
]


class ReasonsRestartsAndFolders(MergedFleet):
    """Why each failed host failed, in the CSV and on the page; hosts that
    were restarted after their cleaning; entries of the reports folder that
    are links or no folders at all."""

    @classmethod
    def plant(cls, root):
        # What the link points to looks like a host that was cleaned: none of it may show.
        write_host(os.path.join(cls.top, "elsewhere"), "ws-linked", {
            "outcome.json": outcome("ws-linked", "changed", False, 10, 0),
            "detection.json": report(10, "infected", [finding("autorun")], computer="LINKED")})
        for name, files, _, _, _ in REASONS:
            if callable(files):
                files(os.path.join(root, name))
            else:
                write_host(root, name, files)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.rows = {r["host"]: r for r in cls.rows}

    def test_csv_gives_each_host_its_status_counts_and_reason(self):
        self.assertEqual(sorted(self.rows), sorted(name for name, _, _, _, _ in REASONS))
        for name, _, status, columns, reason in REASONS:
            with self.subTest(host=name):
                row = self.rows[name]
                self.assertEqual(row["status"], status)
                self.assertEqual({k: row[k] for k in columns}, columns)
                parts = row["reason"].split("; ") if row["reason"] else []
                for part in reason:
                    self.assertIn(part, parts)
                self.assertEqual(bool(parts), status.startswith("failed"))

    def test_page_shows_each_failed_hosts_reason(self):
        rows, details = host_rows(self.parsed), host_details(self.parsed)
        for name, _, status, _, reason in REASONS:
            with self.subTest(host=name):
                self.assertEqual(rows[name]["status"], status)
                # All of it in the details, its first parts in the table.
                self.assertEqual(details[name]["facts"].get("reason", "").split("\n"),
                                 self.rows[name]["reason"].split("; ") if reason else [""])
                for part in reason[:2]:
                    self.assertIn(part, rows[name]["meaning"])
        # 20 places named and one line for the rest: the table shows the first three.
        self.assertIn("and 18 more in the host's details", rows["ws-many.corp.example"]["meaning"])

    def test_restarted_hosts_have_the_columns_of_the_detection_after_the_restart(self):
        rows = host_rows(self.parsed)
        self.assertEqual({k: rows["ws-reinfected.corp.example"][k] for k in ("after restart exit",
                                                                              "after restart findings")},
                         {"after restart exit": "10", "after restart findings": "2"})
        self.assertEqual(rows["ws-hive.corp.example"]["after restart exit"], "")
        self.assertIn("clean after restart: 1", self.page)
        self.assertIn("failed after restart: 1", self.page)

    def test_entries_that_are_no_folders_are_hosts_with_a_note_and_counted(self):
        rows = host_rows(self.parsed)
        for name in ("ws-linked", "ws-to-etc", "ws-dangling", "ws-fifo"):
            self.assertIn(self.rows[name]["notes"], rows[name]["notes"])
        self.assertIn("hosts: %d" % len(REASONS), self.page)
        self.assertIn("host folders not read: 4", self.page)
        self.assertNotIn("LINKED", self.page)
        self.assertNotIn("root:", self.page)


class LargeFleet(MergedFleet):
    """A fleet too large to give every host a row: the hosts that need
    attention have their rows and details, those that need nothing are
    counted and named in a collapsed list; the CSV lists them all."""
    FINE = ["ws-%04d.corp.example" % i for i in range(240)]
    ATTENTION = {"ws-failed.corp.example": "failed", "ws-pending.corp.example": "changed",
                 "ws-odd.corp.example": "ok"}

    @classmethod
    def plant(cls, root):
        for name in cls.FINE:
            write_host(root, name, {"outcome.json": outcome(name, "ok", False, 2),
                                    "detection.json": report(2, "clean")})
        write_host(root, "ws-failed.corp.example",
                   failed_host("ws-failed.corp.example", report(10, "failed", places_not_read=[HIVE])))
        write_host(root, "ws-pending.corp.example", {
            "outcome.json": outcome("ws-pending.corp.example", "changed", True, 10, 3010),
            "detection.json": report(10, "infected", [UPDATER]),
            "cleaning.json": report(3010, "removed", removed=1, restart_needed=True)})
        # Clean, but its report's exit code is not the run's: a note to read.
        write_host(root, "ws-odd.corp.example", {"outcome.json": outcome("ws-odd.corp.example", "ok", False, 2),
                                                  "detection.json": report(10, "infected")})

    def test_only_hosts_that_need_attention_have_rows_and_details(self):
        self.assertEqual({n: r["status"] for n, r in host_rows(self.parsed).items()}, self.ATTENTION)
        # The collapsed list of names is the one details element of no host.
        self.assertEqual(sorted(h or "" for h in host_details(self.parsed)), [""] + sorted(self.ATTENTION))
        self.assertIn("hosts: %d" % (len(self.FINE) + len(self.ATTENTION)), self.page)

    def test_fine_hosts_are_counted_and_named_in_a_collapsed_list(self):
        self.assertIn("%d hosts (ok %d)" % (len(self.FINE), len(self.FINE)), self.page)
        names = re.search(r'<details><summary>Their names</summary><p class="names">(.*?)</p></details>', self.page)
        listed = re.findall(r'<span class="host">(.*?)</span>(?=<span class="host">|$)', names.group(1))
        self.assertEqual([re.sub(r"<[^>]*>", "", n) for n in listed], self.FINE)

    def test_csv_lists_every_host(self):
        self.assertEqual([r["host"] for r in self.rows], sorted(self.FINE + list(self.ATTENTION)))


if __name__ == "__main__":
    unittest.main(verbosity=2)
