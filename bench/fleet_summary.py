"""The fleet summary of a large fleet: 5,000 hand-made host folders (most
clean, some cleaned, some with a restart pending, some failed with the
places they could not read, some without an outcome record) merged by
fleet/merge_reports.py, then the page opened and printed by headless
Chromium at 1366 x 768.

Printed: the merge's time, the page's and the CSV's size, the time from the
start of navigation until the page is parsed and laid out (measured inside
the page by a script added to a copy of it, the median of a few loads), and
the wall time of printing it to a PDF on A4 landscape (less that of an
empty page) with the PDF's page count. DREVANIX_MERGE names another merge
script to measure instead (an earlier version, for a before and after);
DREVANIX_FLEET_HOSTS another fleet size, DREVANIX_PRINT_TIMEOUT the seconds
printing may take (default 900).
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.environ.get("DREVANIX_ROOT") or os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from fleetlib import MERGE, finding, outcome, place, report, write_host  # noqa: E402
from test_fleet_page import CHROMIUM, LAPTOP, Chromium, with_script  # noqa: E402

HOSTS = int(os.environ.get("DREVANIX_FLEET_HOSTS") or 5000)
LOADS = 3
PRINT_TIMEOUT = int(os.environ.get("DREVANIX_PRINT_TIMEOUT") or 900)
RUN = "\\Registry\\User\\S-1-5-21-1004336348-1177238915-682003330-%d\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"
# Reads the time since navigation began once the page is parsed and laid out.
TIMING = """
(function () {
  document.body.offsetHeight;
  var pre = document.createElement("pre");
  pre.id = "timing";
  pre.textContent = String(performance.now());
  document.body.appendChild(pre);
})();
"""


def name_of(i):
    return "ws-%05d.%s.eu-central-1.corp.example.internal" % (i, ("finance", "sales", "research", "legal")[i % 4])


def infected(i, n=6):
    return [finding(("autorun", "associations", "xsw")[k % 3], key=RUN % (1000 + i), value="Updater%d" % k,
                    data="rundll32.exe javascript:\"\\..\\mshtml,RunHTMLApplication \";document.write();close();")
            for k in range(n)]


def host_files(i):
    """Of every 100 hosts: 84 clean, 10 cleaned, 3 cleaned with a restart
    pending, 2 failed, 1 without an outcome record."""
    name, kind = name_of(i), i % 100
    if kind < 84:
        return {"outcome.json": outcome(name, "ok", False, 2, meaning="threat not found"),
                "detection.json": report(2, "clean", computer="WS%05d" % i)}
    found = infected(i)
    if kind < 97:
        code = 3010 if kind >= 94 else 0
        return {"outcome.json": outcome(name, "changed", code == 3010, 10, code, meaning="threat removed"),
                "detection.json": report(10, "infected", found, computer="WS%05d" % i),
                "cleaning.json": report(code, "removed", found + [finding(f["scan"], "removed") for f in found],
                                        removed=len(found), restart_needed=code == 3010, computer="WS%05d" % i)}
    if kind < 99:
        hive = place("user_hive", "C:\\Users\\user%d\\NTUSER.DAT" % i, "error 32",
                     sid="S-1-5-21-1004336348-1177238915-682003330-%d" % (1000 + i))
        return {"outcome.json": outcome(name, "failed", False, 10, 10,
                                        meaning="threat found and not removed, or the run failed"),
                "detection.json": report(10, "infected", found, places_not_read=[hive]),
                "cleaning.json": report(10, "failed", found[:1] + [finding("autorun", "removed", succeeded=False)],
                                        failed=1, places_not_read=[hive])}
    return {"detection.json": report(2, "clean")}


def pdf_pages(path):
    with open(path, "rb") as f:
        return len(re.findall(rb"/Type\s*/Page[^s]", f.read()))


def main():
    if not CHROMIUM:
        raise SystemExit("chromium is not installed (scripts/bootstrap.sh installs it)")
    merge = os.environ.get("DREVANIX_MERGE") or MERGE
    work = tempfile.mkdtemp(prefix="drevanix-bench-fleet-")
    try:
        root = os.path.join(work, "reports")
        os.makedirs(root)
        for i in range(HOSTS):
            write_host(root, name_of(i), host_files(i))
        page, table = os.path.join(work, "summary.html"), os.path.join(work, "summary.csv")
        started = time.perf_counter()
        subprocess.run([sys.executable, merge, root, "--csv", table, "--html", page], check=True,
                       stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        merged = time.perf_counter() - started
        print("fleet of %d hosts (%s)" % (HOSTS, os.path.relpath(merge, ROOT)))
        print("  merge:                 %.2f s" % merged)
        print("  page:                  %.2f MB" % (os.path.getsize(page) / 1e6))
        print("  CSV:                   %.2f MB" % (os.path.getsize(table) / 1e6))

        browser = Chromium(os.path.join(work, "chromium"))
        os.makedirs(browser.work)
        with open(page, encoding="utf-8") as f:
            timed = os.path.join(work, "timed.html")
            with open(timed, "w", encoding="utf-8") as out:
                out.write(with_script(f.read(), TIMING))
        loads = []
        for _ in range(LOADS):
            dom = browser.run("file://" + timed, LAPTOP, "--dump-dom", virtual_time=False)
            loads.append(float(re.search(r'<pre id="timing">([0-9.]+)</pre>', dom).group(1)) / 1000)
        print("  opened and laid out:   median %.2f s over %d loads (%s)"
              % (statistics.median(loads), LOADS, " ".join("%.2f" % t for t in loads)))

        empty = os.path.join(work, "empty.html")
        with open(empty, "w") as f:
            f.write("<!DOCTYPE html><title>empty</title>")
        timings = {}
        for label, path in (("empty", empty), ("page", page)):
            pdf = os.path.join(work, label + ".pdf")
            started = time.perf_counter()
            try:
                browser.run("file://" + path, LAPTOP, "--no-pdf-header-footer", "--print-to-pdf=" + pdf,
                            virtual_time=False, timeout=PRINT_TIMEOUT)
            except subprocess.TimeoutExpired:
                print("  printed:               did not finish in %d s" % PRINT_TIMEOUT)
                return
            timings[label] = time.perf_counter() - started
        print("  printed (A4 landscape): %.1f s, %d pages" % (timings["page"] - timings["empty"],
                                                             pdf_pages(os.path.join(work, "page.pdf"))))
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
