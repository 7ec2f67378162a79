"""The fleet summary tool (fleet/merge_reports.py) on hand-made report
folders: a fleet of well-formed reports gives exactly the expected CSV rows,
page table and chart; a fleet of hostile report folders (markup, formulas,
broken or oversized JSON, wrong types, links, control characters) still
gives a complete summary in which no markup gets through and no CSV cell
starts a formula."""
import copy
import csv
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from fleetlib import (KINDS, UNDO_COUNTS, finding, host_rows, outcome, parse_page, report, run_merge,  # noqa: E402
                      undo_outcome, write_host)


class WellFormedFleet(unittest.TestCase):
    """Four hosts as a fleet run leaves them: clean, cleaned with a restart
    pending, cleaning failed, and one whose host sent no report; and two as
    an undo leaves them: one whose cleaning was undone, one that had no
    journal to undo."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="drevanix-merge-")
        infected = [finding("autorun"), finding("autorun"), finding("xsw"), finding("local_server32")]
        write_host(cls.root, "ws-clean", {
            "outcome.json": outcome("ws-clean", "ok", False, 2),
            "detection.json": report(2, "clean", computer="WS-CLEAN")})
        write_host(cls.root, "ws-cleaned", {
            "outcome.json": outcome("ws-cleaned", "changed", True, 10, 3010),
            "detection.json": report(10, "infected", infected, computer="WS-CLEANED"),
            "cleaning.json": report(3010, "removed", infected + [finding("autorun", "removed")] * 2
                                    + [finding("xsw", "removed"), finding("local_server32", "restored")],
                                    removed=4, restart_needed=True, computer="WS-CLEANED")})
        write_host(cls.root, "ws-stuck", {
            "outcome.json": outcome("ws-stuck", "failed", False, 10, 10),
            "detection.json": report(10, "infected", [finding("associations"), finding("startup_folders")],
                                     computer="WS-STUCK"),
            "cleaning.json": report(10, "failed", [finding("associations", "removed"),
                                                   finding("startup_folders", "removed", succeeded=False)],
                                    removed=1, failed=1, computer="WS-STUCK")})
        write_host(cls.root, "ws-silent", {"outcome.json": outcome("ws-silent", "failed", False, 255)})
        write_host(cls.root, "ws-undone", undo_outcome("ws-undone", "changed", 0, restored=3))
        write_host(cls.root, "ws-unchanged", undo_outcome("ws-unchanged", "ok", None))
        cls.rows, cls.page = run_merge(cls.root)
        cls.parsed = parse_page(cls.page)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, True)

    def test_csv_has_one_exact_row_per_host(self):
        def counts(**kinds):
            return {k: str(kinds.get(k, 0)) for k in KINDS}

        def undo(code="", journal="", **undo_counts):
            return dict(undo_exit=code, undo_journal=journal,
                        **{"undo_" + c: undo_counts.get(c, "") for c in UNDO_COUNTS})
        expected = {
            "ws-clean": dict(status="ok", restart_pending="no", detection_exit="2", cleaning_exit="", findings="0",
                             removed="", failed_changes="", other_kinds="0", result="clean", computer="WS-CLEAN",
                             tool_version="1.0.3.0", notes="", **counts(), **undo()),
            "ws-cleaned": dict(status="changed", restart_pending="yes", detection_exit="10", cleaning_exit="3010",
                               findings="4", removed="4", failed_changes="0", other_kinds="0", result="removed",
                               computer="WS-CLEANED", tool_version="1.0.3.0", notes="",
                               **counts(autorun=2, xsw=1, local_server32=1), **undo()),
            "ws-stuck": dict(status="failed", restart_pending="no", detection_exit="10", cleaning_exit="10",
                             findings="2", removed="1", failed_changes="1", other_kinds="0", result="failed",
                             computer="WS-STUCK", tool_version="1.0.3.0", notes="",
                             **counts(associations=1, startup_folders=1), **undo()),
            "ws-silent": dict(status="failed", restart_pending="no", detection_exit="255", cleaning_exit="",
                              findings="", removed="", failed_changes="", other_kinds="", result="", computer="",
                              tool_version="", notes="detection report: missing", **{k: "" for k in KINDS},
                              **undo()),
            "ws-undone": dict(status="changed", restart_pending="no", detection_exit="", cleaning_exit="",
                              findings="", removed="", failed_changes="", other_kinds="", result="restored",
                              computer="WS-UNDONE", tool_version="1.0.3.0", notes="", **{k: "" for k in KINDS},
                              **undo("0", "yes", restored="3", in_place="1", conflicts="0", failed="0",
                                     not_restorable="0")),
            "ws-unchanged": dict(status="ok", restart_pending="no", detection_exit="", cleaning_exit="",
                                 findings="", removed="", failed_changes="", other_kinds="", result="",
                                 computer="", tool_version="", notes="", **{k: "" for k in KINDS},
                                 **undo(journal="none")),
        }
        got = {row["host"]: {k: v for k, v in row.items() if k != "host"} for row in self.rows}
        self.assertEqual(got, expected)

    def test_page_table_matches_the_csv(self):
        rows = host_rows(self.parsed)
        self.assertEqual(sorted(rows), sorted(["ws-clean", "ws-cleaned", "ws-stuck", "ws-silent", "ws-undone",
                                               "ws-unchanged"]))
        for csv_row in self.rows:
            row = rows[csv_row["host"]]
            self.assertEqual((row["status"], row["restart pending"], row["detection exit"], row["cleaning exit"],
                              row["findings"], row["removed"], row["undo exit"], row["undo journal"],
                              row["undo restored"], row["undo conflicts"]),
                             (csv_row["status"], csv_row["restart_pending"], csv_row["detection_exit"],
                              csv_row["cleaning_exit"], csv_row["findings"], csv_row["removed"],
                              csv_row["undo_exit"], csv_row["undo_journal"], csv_row["undo_restored"],
                              csv_row["undo_conflicts"]))

    def test_chart_counts_the_detected_findings_by_kind(self):
        expected = {k: 0 for k in KINDS + ["other"]}
        expected.update(autorun=2, xsw=1, local_server32=1, associations=1, startup_folders=1)
        self.assertEqual(self.parsed.bars, expected)

    def test_page_is_self_contained(self):
        self.assertEqual(self.parsed.tags - {"html", "head", "meta", "title", "style", "body", "h1", "h2", "p",
                                             "span", "svg", "text", "rect", "table", "thead", "tbody", "tr", "th",
                                             "td", "details", "summary"}, set())
        for tag, attribute in self.parsed.attributes:
            self.assertNotIn(attribute, ("src", "href", "xlink:href", "action", "style"), tag)
        self.assertIn("default-src 'none'", self.page)


# ---- hostile report folders ----------------------------------------------------------------
SCRIPT = "<script>alert(1)</script>"
IMG = '"><img src=x onerror=alert(1)>'
HOST_MARKUP = "<img src=x onerror=alert(2)>"  # a folder name cannot hold "/"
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
                "table", "thead", "tbody", "tr", "th", "td", "details", "summary"}
# A host name cut to fit its column carries the whole name as its title
# (escaped like every other text).
ALLOWED_ATTRIBUTES = {"lang", "charset", "http-equiv", "content", "class", "xmlns", "width", "height", "role",
                      "aria-label", "x", "y", "font-size", "text-anchor", "fill", "title"}


class HostileFleet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="drevanix-merge-hostile-")
        for name, files, _, _ in HOSTILE:
            write_host(cls.root, name, files)
        cls.rows, cls.page = run_merge(cls.root)
        cls.parsed = parse_page(cls.page)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, True)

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


if __name__ == "__main__":
    unittest.main(verbosity=2)
