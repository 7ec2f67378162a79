"""The fleet summary page as an administrator reads it on a laptop.

Three fleets with fully qualified host names: a cleaning of 12 hosts and an
undo of 6, each with one name far longer than a column, and a fleet of 12
cleaned and undone hosts whose names are 48 to 66 characters long, one of
them failed because a user's hive could not be read. The page lists the
hosts that need attention first, gives cleaned and undone hosts tables of
their own, each with only its run's columns, keeps the per-kind counts in
each host's details (and the CSV, which keeps its columns and order and
adds its new ones at the end), and says why the failed host failed.

Headless Chromium renders each page at 1366 x 768, and a script added to a
copy of the page measures in the browser what a person would see: the page
is no wider than the window (the document's scrollWidth against its
clientWidth, the window's inner width less the vertical scrollbar), and
every host name is whole: all its text shown, nothing cut or hidden, inside
the window, and broken only between its labels (each label's line boxes,
from Range.getClientRects, lie on one line), in the host tables and in the
hosts' details, closed and opened; the failed host's reason is shown
whole. The script writes its measures into the page, which Chromium gives
back with --dump-dom. The print style is measured the same way: its rules
applied to the screen at the width that A4 landscape leaves inside the
page's margins.

With DREVANIX_PAGE_SHOTS set to a folder, the test leaves screenshots of
the pages there to look at.
"""
import base64
import csv
import hashlib
import html
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from fleetlib import (KINDS, UNDO_COUNTS, finding, host_details, host_rows, host_table, host_tables,  # noqa: E402
                      outcome, parse_page, place, report, run_merge, undo_outcome, write_host)

CHROMIUM = shutil.which("chromium")
LAPTOP = (1366, 768)
# A4 landscape is 297 mm wide; the page's @page margins take 10 mm each side.
# 277 mm at 96 CSS pixels per inch.
PRINT_WIDTH = int(277 / 25.4 * 96)
PAGE_RULE = "@page{size:A4 landscape;margin:10mm}"

# What the CSV has always had, in this order (scripts read it), then the
# columns added at its end.
CSV_COLUMNS = (["host", "status", "restart_pending", "detection_exit", "cleaning_exit", "findings", "removed",
                "failed_changes", "undo_exit", "undo_journal"] + ["undo_" + c for c in UNDO_COUNTS] + KINDS
               + ["other_kinds", "result", "computer", "tool_version", "notes"]
               + ["after_restart_exit", "after_restart_findings", "places_not_read", "came_back", "reason"])


def fqdn(name):
    return name + ".corp.example.internal"


# Longer than any column gives a name: shown whole, wrapped at its dots.
LONG = "ws-build-agent-0042.research-and-development.eu-central-1.compute.corp.example.internal"
UNREACHABLE = ("Failed to connect to the host via winrm: HTTPSConnectionPool(host='%s', port=5986): Max retries "
               "exceeded with url: /wsman (Caused by NewConnectionError: [Errno 111] Connection refused)")


def infected(*kinds):
    return [finding(k) for k in kinds]


def cleaned_host(name, code, kinds, restart):
    found = infected(*kinds)
    return {"outcome.json": outcome(name, "changed", restart, 10, code,
                                    meaning="threat removed" + (", restart pending" if restart else "")),
            "detection.json": report(10, "infected", found, computer=name.split(".")[0].upper()),
            "cleaning.json": report(code, "removed", found + [finding(k, "removed") for k in kinds],
                                    removed=len(kinds), restart_needed=restart)}


def clean_host(name):
    return {"outcome.json": outcome(name, "ok", False, 2, meaning="threat not found"),
            "detection.json": report(2, "clean", computer=name.split(".")[0].upper())}


def failed_cleaning(name):
    kinds = ["associations"] * 4 + ["startup_folders"]
    found = infected(*kinds)
    return {"outcome.json": outcome(name, "failed", False, 10, 10,
                                    meaning="threat found and not removed, or the run failed"),
            "detection.json": report(10, "infected", found),
            "cleaning.json": report(10, "failed", found + [finding("associations", "removed")] * 4
                                    + [finding("startup_folders", "removed", succeeded=False)], removed=4, failed=1)}


def unreachable(name):
    return {"outcome.json": outcome(name, "failed", False, None, meaning=UNREACHABLE % name)}


def crashed(name):
    # The report's exit code differs from the run's: the host gets a note.
    return {"outcome.json": outcome(name, "failed", False, 255, meaning="unexpected internal error"),
            "detection.json": report(10, "infected", infected("autorun"))}


def no_outcome(name):
    return {"detection.json": report(2, "clean")}


# (host, status, report folder)
CLEANING = [
    (fqdn("ws-finance-000"), "changed", cleaned_host(fqdn("ws-finance-000"), 3010, ["autorun", "autorun", "xsw"],
                                                     True)),
    (fqdn("ws-finance-001"), "ok", clean_host(fqdn("ws-finance-001"))),
    (fqdn("ws-finance-002"), "failed", failed_cleaning(fqdn("ws-finance-002"))),
    (fqdn("ws-finance-003"), "ok", clean_host(fqdn("ws-finance-003"))),
    (fqdn("ws-sales-000"), "changed", cleaned_host(fqdn("ws-sales-000"), 0, ["local_server32"], False)),
    (fqdn("ws-sales-001"), "failed", unreachable(fqdn("ws-sales-001"))),
    (fqdn("ws-sales-002"), "unknown", no_outcome(fqdn("ws-sales-002"))),
    (fqdn("ws-hr-000"), "ok", clean_host(fqdn("ws-hr-000"))),
    (fqdn("WS-HR-001"), "changed", cleaned_host(fqdn("WS-HR-001"), 3010, ["user_clsid", "startup_records"], True)),
    (fqdn("ws-hr-002"), "failed", crashed(fqdn("ws-hr-002"))),
    (LONG, "changed", cleaned_host(LONG, 3010, ["autorun"], True)),
    (fqdn("ws-legal-000"), "ok", clean_host(fqdn("ws-legal-000"))),
]


def undone(name, restored, status="changed", code=0, conflicts=0, meaning="cleaning undone"):
    files = undo_outcome(name, status, code, restored=restored)
    files["outcome.json"]["meaning"] = meaning
    files["undo.json"]["undo"]["conflicts"] = conflicts
    return files


def no_journal(name):
    files = undo_outcome(name, "ok", None)
    files["outcome.json"]["meaning"] = "nothing to undo: the run to undo left no journal of this host"
    return files


def undo_unreachable(name):
    files = undo_outcome(name, "failed", None)
    files["outcome.json"]["undo_of"]["journal"] = "/fleet/first/%s/cleaning.undo" % name
    files["outcome.json"]["meaning"] = UNREACHABLE % name
    return files


UNDO = [
    (fqdn("ws-finance-000"), "changed", undone(fqdn("ws-finance-000"), 5)),
    (fqdn("ws-finance-001"), "ok", no_journal(fqdn("ws-finance-001"))),
    (fqdn("ws-finance-002"), "failed", undone(fqdn("ws-finance-002"), 2, "failed", 10, conflicts=1,
                                              meaning="undo incomplete: a change could not be put back or the "
                                                      "journal was refused")),
    (fqdn("ws-sales-000"), "ok", undone(fqdn("ws-sales-000"), 0, "ok",
                                        meaning="nothing to undo: every change of the cleaning was already put "
                                                "back")),
    (fqdn("ws-sales-001"), "failed", undo_unreachable(fqdn("ws-sales-001"))),
    (LONG, "changed", undone(LONG, 1)),
]



def long_name(host, site):
    """A fully qualified name of 48 to 66 characters."""
    name = "%s.%s.eu-central-1.corp.example.internal" % (host, site)
    assert 48 <= len(name) <= 66, (name, len(name))
    return name


SID = "S-1-5-21-1004336348-1177238915-682003330-1001"
HIVE = place("user_hive", "C:\\Users\\anna.schmidt\\NTUSER.DAT", "error 32", sid=SID)
HIVE_REASON = "not read: user hive C:\\Users\\anna.schmidt\\NTUSER.DAT of %s (error 32)" % SID


def hive_not_read(name):
    """Failed because one user's hive could not be read: no finding, nothing removed."""
    return {"outcome.json": outcome(name, "failed", False, 10, 10,
                                    meaning="threat found and not removed, or the run failed"),
            "detection.json": report(10, "failed", places_not_read=[HIVE]),
            "cleaning.json": report(10, "failed", places_not_read=[HIVE])}


MIXED = [
    (long_name("ws-finance-0001", "fra"), "changed",
     cleaned_host(long_name("ws-finance-0001", "fra"), 3010, ["autorun", "xsw"], True)),
    (long_name("ws-finance-0002", "frankfurt-offic"), "failed", hive_not_read(long_name("ws-finance-0002",
                                                                                         "frankfurt-offic"))),
    (long_name("ws-sales-0003", "munich-branch"), "ok", clean_host(long_name("ws-sales-0003", "munich-branch"))),
    (long_name("ws-sales-0004", "mu"), "changed", cleaned_host(long_name("ws-sales-0004", "mu"), 0,
                                                               ["local_server32"], False)),
    (long_name("ws-hr-0005", "hamburg-harbour-01"), "failed", failed_cleaning(long_name("ws-hr-0005",
                                                                                     "hamburg-harbour-01"))),
    (long_name("ws-hr-0006", "ham"), "ok", clean_host(long_name("ws-hr-0006", "ham"))),
    (long_name("ws-legal-0007", "berlin-mitte-2"), "changed", undone(long_name("ws-legal-0007", "berlin-mitte-2"), 4)),
    (long_name("ws-legal-0008", "ber"), "ok", no_journal(long_name("ws-legal-0008", "ber"))),
    (long_name("ws-it-0009", "cologne-campus-003"), "failed",
     undone(long_name("ws-it-0009", "cologne-campus-003"), 1, "failed", 10, conflicts=2,
            meaning="undo incomplete: a change could not be put back or the journal was refused")),
    (long_name("ws-it-0010", "col"), "changed", undone(long_name("ws-it-0010", "col"), 2)),
    (long_name("ws-ops-0011", "stuttgart-west"), "failed", undo_unreachable(long_name("ws-ops-0011",
                                                                                      "stuttgart-west"))),
    (long_name("ws-ops-0012", "stuttgart-ost"), "ok", no_journal(long_name("ws-ops-0012", "stuttgart-ost"))),
]
MIXED_UNDONE = {name for name, _, files in MIXED if "undo_of" in files["outcome.json"]}

FLEETS = {"cleaning": CLEANING, "undo": UNDO, "mixed": MIXED}
ORDER = {"failed": 0, "changed": 1, "unknown": 2, "ok": 3}

# The host table's columns for each kind of run: the per-kind counts are
# never columns; a cleaning has no undo columns and an undo none of a
# cleaning's; notes only when a host has one (the undo fleet has none).
HEADS = {
    "cleaning": ["host", "status", "restart pending", "detection exit", "cleaning exit", "findings", "removed",
                 "failed changes", "result", "meaning", "notes"],
    "undo": ["host", "status", "restart pending", "undo exit", "undo journal", "undo restored", "undo in place",
             "undo conflicts", "undo failed", "undo not restorable", "result", "meaning"],
}
# A fleet of both has a table of each kind, with the columns of that kind.
MIXED_HEADS = {"hosts cleaning": HEADS["cleaning"][:-1], "hosts undo": HEADS["undo"]}

# Measures the page as laid out, opens every host's details and measures
# again, and writes the result into the page as JSON.
MEASURE = """
(function () {
  function lines(node) {
    var range = document.createRange(), tops = {};
    range.selectNodeContents(node);
    Array.prototype.forEach.call(range.getClientRects(), function (r) {
      if (r.width > 0) tops[Math.round(r.top)] = true;
    });
    return Object.keys(tops).length;
  }
  function measure() {
    var root = document.documentElement, tables = document.querySelectorAll("table.hosts");
    var out = {innerWidth: window.innerWidth, clientWidth: root.clientWidth, scrollWidth: root.scrollWidth,
               tableRight: Math.max.apply(null, Array.prototype.map.call(tables, function (t) {
                 return t.getBoundingClientRect().right; })), names: [], reasons: []};
    Array.prototype.forEach.call(document.querySelectorAll("span.host[title]"), function (span) {
      var box = span.getBoundingClientRect();
      out.names.push({where: span.closest("summary") ? "details" : "table", text: span.textContent,
                      title: span.title, lines: lines(span),
                      labels: Array.prototype.filter.call(span.children, function (l) {
                        return l.tagName === "SPAN"; }).map(function (l) {
                        return {text: l.textContent, lines: lines(l), right: l.getBoundingClientRect().right}; }),
                      cut: span.scrollWidth > span.clientWidth || span.scrollHeight > span.clientHeight,
                      shown: box.width > 0 && box.height > 0, right: box.right});
    });
    Array.prototype.forEach.call(document.querySelectorAll("table.hosts span.why"), function (span) {
      var box = span.getBoundingClientRect();
      out.reasons.push({text: span.textContent, right: box.right, width: box.width, height: box.height,
                        cut: span.scrollWidth > span.clientWidth || span.scrollHeight > span.clientHeight});
    });
    return out;
  }
  var closed = measure();
  Array.prototype.forEach.call(document.querySelectorAll("details"), function (d) { d.open = true; });
  var result = {closed: closed, open: measure()};
  var pre = document.createElement("pre");
  pre.id = "measured";
  pre.textContent = JSON.stringify(result);
  document.body.appendChild(pre);
})();
"""
CSP = "default-src 'none'; style-src 'unsafe-inline'"


def with_script(page, script, media_print=False):
    """A copy of the page that runs `script` (allowed by its hash alone) and,
    with media_print, applies its print rules on the screen."""
    digest = base64.b64encode(hashlib.sha256(script.encode("utf-8")).digest()).decode("ascii")
    marker = 'content="%s"' % CSP
    assert page.count(marker) == 1, "the page's content security policy changed"
    page = page.replace(marker, 'content="%s; script-src \'sha256-%s\'"' % (CSP, digest))
    if media_print:
        assert page.count("@media print{") == 1, "the page has no print style"
        page = page.replace("@media print{", "@media all{")
    return page.replace("</body>", "<script>%s</script></body>" % script)


class Chromium:
    """Headless Chromium with a new, empty profile per run and no network
    use of its own."""

    def __init__(self, work):
        self.work = work
        self.runs = 0

    def run(self, url, size, *action, virtual_time=True, timeout=300):
        """Runs Chromium on `url` with the window `size` and the `action`
        switches; its standard output. virtual_time lets the page's time
        run ahead (nothing waits on a clock); without it, times the page
        measures are real."""
        self.runs += 1
        profile = os.path.join(self.work, "profile-%d" % self.runs)
        os.makedirs(profile)
        out_path = os.path.join(self.work, "out-%d" % self.runs)
        env = dict(os.environ, HOME=profile, XDG_CONFIG_HOME=profile, XDG_CACHE_HOME=profile)
        args = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile, "--window-size=%d,%d" % size,
                *(["--virtual-time-budget=5000"] if virtual_time else []), *action, url]
        with open(out_path, "wb") as out, open(out_path + ".err", "wb") as err:
            code = subprocess.run(args, stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env,
                                  timeout=timeout).returncode
        with open(out_path, encoding="utf-8", errors="replace") as f:
            output = f.read()
        if code != 0:
            with open(out_path + ".err", encoding="utf-8", errors="replace") as f:
                raise AssertionError("chromium ended with %d:\n%s" % (code, f.read()[-3000:]))
        return output

    def measure(self, page, size, media_print=False):
        path = os.path.join(self.work, "measure-%d.html" % (self.runs + 1))
        with open(path, "w", encoding="utf-8") as f:
            f.write(with_script(page, MEASURE, media_print))
        dom = self.run("file://" + path, size, "--dump-dom")
        m = re.search(r'<pre id="measured">(.*?)</pre>', dom, re.S)
        if not m:
            raise AssertionError("the measuring script left nothing in the page:\n" + dom[-2000:])
        return json.loads(html.unescape(m.group(1)))

    def screenshot(self, page_path, size, png):
        self.run("file://" + page_path, size, "--screenshot=" + png)


class FleetPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="drevanix-page-")
        cls.pages, cls.csv, cls.paths = {}, {}, {}
        for kind, hosts in FLEETS.items():
            root = os.path.join(cls.work, kind)
            os.makedirs(root)
            for name, _, files in hosts:
                write_host(root, name, files)
            cls.csv[kind], cls.pages[kind] = run_merge(root)
            cls.paths[kind] = os.path.join(root, "summary.html")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, True)

    # ---- what the page holds ----------------------------------------------------------------
    def test_rows_come_failed_changed_unknown_ok_then_by_name(self):
        for kind, hosts in FLEETS.items():
            with self.subTest(fleet=kind):
                status = {name: s for name, s, _ in hosts}

                def in_order(names):
                    return sorted(names, key=lambda n: (ORDER[status[n]], n.casefold()))
                parsed = parse_page(self.pages[kind])
                tables = host_tables(parsed).values()
                self.assertEqual(sorted(row[0] for rows in tables for row in rows[1:]), sorted(status))
                for rows in tables:
                    self.assertEqual([(row[0], row[1]) for row in rows[1:]],
                                     [(name, status[name]) for name in in_order(row[0] for row in rows[1:])])
                self.assertEqual([d["host"] for d in parsed.details], in_order(status))

    def test_table_has_the_columns_of_its_run(self):
        for kind in ("cleaning", "undo"):
            with self.subTest(fleet=kind):
                self.assertEqual(len(host_tables(parse_page(self.pages[kind]))), 1)
                self.assertEqual(host_table(parse_page(self.pages[kind]))[0], HEADS[kind])
        # Cleaned and undone hosts in tables of their own, each with only
        # the columns of its kind of run.
        tables = host_tables(parse_page(self.pages["mixed"]))
        self.assertEqual({cls: rows[0] for cls, rows in tables.items()}, MIXED_HEADS)
        self.assertEqual({row[0] for row in tables["hosts undo"][1:]}, MIXED_UNDONE)

    def test_table_cells_match_the_csv(self):
        for kind in FLEETS:
            rows = host_rows(parse_page(self.pages[kind]))
            for csv_row in self.csv[kind]:
                with self.subTest(fleet=kind, host=csv_row["host"]):
                    row = rows[csv_row["host"]]
                    columns = [head for head in row if head not in ("host", "meaning")]
                    self.assertEqual({head: row[head] for head in columns},
                                     {head: csv_row[head.replace(" ", "_")] for head in columns})

    def test_failed_hosts_say_why(self):
        rows = {r["host"]: r for r in self.csv["mixed"]}
        failed = long_name("ws-finance-0002", "frankfurt-offic")
        self.assertEqual((rows[failed]["findings"], rows[failed]["removed"], rows[failed]["places_not_read"]),
                         ("0", "0", "1"))
        self.assertIn(HIVE_REASON, rows[failed]["reason"].split("; "))
        self.assertIn(HIVE_REASON, host_rows(parse_page(self.pages["mixed"]))[failed]["meaning"])
        self.assertIn(HIVE_REASON, host_details(parse_page(self.pages["mixed"]))[failed]["facts"]["reason"])
        # Every failed host has a reason; no other host has one.
        for kind in FLEETS:
            for row in self.csv[kind]:
                with self.subTest(fleet=kind, host=row["host"]):
                    self.assertEqual(bool(row["reason"]), row["status"] == "failed")

    def test_details_hold_the_per_kind_counts_and_facts_of_the_csv(self):
        for kind in FLEETS:
            details = host_details(parse_page(self.pages[kind]))
            for csv_row in self.csv[kind]:
                with self.subTest(fleet=kind, host=csv_row["host"]):
                    d = details[csv_row["host"]]
                    if csv_row["findings"]:
                        self.assertEqual(d["kinds"], {**{k: csv_row[k] for k in KINDS},
                                                      "other": csv_row["other_kinds"]})
                    else:
                        self.assertEqual(d["kinds"], {})
                    facts = {"result": "result", "computer": "computer", "version": "tool_version",
                             "notes": "notes", "restart pending": "restart_pending"}
                    self.assertEqual({k: d["facts"].get(k, "") for k in facts},
                                     {k: csv_row[c] for k, c in facts.items()})
                    self.assertEqual(d["facts"].get("reason", "").split("\n"), csv_row["reason"].split("; "))

    def test_csv_keeps_its_columns_and_order(self):
        for kind, hosts in FLEETS.items():
            with self.subTest(fleet=kind):
                with open(os.path.join(self.work, kind, "summary.csv"), newline="", encoding="utf-8") as f:
                    self.assertEqual(next(csv.reader(f)), CSV_COLUMNS)
                self.assertEqual([r["host"] for r in self.csv[kind]], sorted(name for name, _, _ in hosts))
        self.assertEqual([r[k] for r in self.csv["cleaning"] if r["host"] == fqdn("ws-finance-000")
                          for k in ("autorun", "xsw", "findings", "removed")], ["2", "1", "3", "3"])

    # ---- how it looks -----------------------------------------------------------------------
    def assert_reads_whole(self, measured, width, names):
        """No sideways scroll in a window `width` wide, and every host name
        whole: all of it shown inside the window, nothing cut, broken only
        between its labels (each label on one line)."""
        for state in ("closed", "open"):
            m = measured[state]
            with self.subTest(details=state):
                self.assertEqual(m["innerWidth"], width)
                self.assertLessEqual(m["scrollWidth"], m["clientWidth"], m)
                self.assertLessEqual(m["tableRight"], m["clientWidth"])
                self.assertEqual(sorted((n["where"], n["title"]) for n in m["names"]),
                                 sorted((where, name) for name in names for where in ("table", "details")))
                for n in m["names"]:
                    with self.subTest(where=n["where"], name=n["title"]):
                        self.assertEqual(n["text"], n["title"])
                        self.assertTrue(n["shown"])
                        self.assertFalse(n["cut"])
                        self.assertLessEqual(n["right"], m["clientWidth"])
                        self.assertEqual("".join(label["text"] for label in n["labels"]), n["title"])
                        self.assertEqual([label["lines"] for label in n["labels"]], [1] * len(n["labels"]))
                        self.assertLessEqual(n["lines"], len(n["labels"]))

    def assert_reason_shown(self, measured):
        """The failed host's reason is shown whole in its row."""
        for state in ("closed", "open"):
            reasons = [r for r in measured[state]["reasons"] if HIVE_REASON in r["text"]]
            with self.subTest(details=state):
                self.assertEqual(len(reasons), 1, measured[state]["reasons"])
                self.assertFalse(reasons[0]["cut"])
                self.assertGreater(reasons[0]["height"], 0)
                self.assertLessEqual(reasons[0]["right"], measured[state]["clientWidth"])

    def test_page_fits_a_laptop_window_with_names_whole(self):
        browser = Chromium(tempfile.mkdtemp(dir=self.work))
        shots = os.environ.get("DREVANIX_PAGE_SHOTS")
        for kind, hosts in FLEETS.items():
            with self.subTest(fleet=kind):
                measured = browser.measure(self.pages[kind], LAPTOP)
                self.assert_reads_whole(measured, LAPTOP[0], [name for name, _, _ in hosts])
                if kind == "mixed":
                    self.assert_reason_shown(measured)
            if shots:
                # What a person sees first, and the whole page.
                os.makedirs(shots, exist_ok=True)
                for label, size in (("laptop", LAPTOP), ("full", (LAPTOP[0], 2400))):
                    browser.screenshot(self.paths[kind], size, os.path.join(shots, "%s-%s.png" % (kind, label)))

    def test_print_style_fits_a4_landscape_with_names_whole(self):
        browser = Chromium(tempfile.mkdtemp(dir=self.work))
        for kind, hosts in FLEETS.items():
            with self.subTest(fleet=kind):
                self.assertIn(PAGE_RULE, self.pages[kind])
                measured = browser.measure(self.pages[kind], (PRINT_WIDTH, 740), media_print=True)
                self.assert_reads_whole(measured, PRINT_WIDTH, [name for name, _, _ in hosts])
                if kind == "mixed":
                    self.assert_reason_shown(measured)


if __name__ == "__main__":
    if not CHROMIUM:
        sys.exit("test_fleet_page: chromium is not installed (scripts/bootstrap.sh installs it)")
    unittest.main(verbosity=2)
