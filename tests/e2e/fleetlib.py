"""The simulated fleet of the fleet tests and the summary page as they read it.

The fleet: Wine prefixes stand in for Windows hosts, each with its own
planted infection (autorun values, the hijacked COM server, the XSW
variant, a script file association, the same association with a payload
file that can be neither deleted nor scheduled for deletion), one clean
host, one the transport cannot reach and one that gets the program with
one byte changed (its hash is not the pinned one). `Fleet` clones and
plants the prefixes of the hosts a test picks, writes their inventory for
the Wine transport (the program and its pinned SHA-256) and runs
fleet/clean_fleet.yml on them with ansible-playbook.

The registry: snapshots of everything detection reads and a cleaning may
change, without Wine's own keys, to compare a host before and after.

Hand-made report folders: run reports in the program's shape, the
outcome records the playbook writes, and the merge run on such a folder.

The page: the tags and attributes it uses, the cells of its tables (the
host table apart), the values of its chart's bars, and each host's details.
"""
import csv
import hashlib
import html.parser
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

import reglib
import scanslib as s
import sleeperlib
import winelib

FLEET = os.path.join(winelib.ROOT, "fleet")
PLAYBOOK = os.path.join(FLEET, "clean_fleet.yml")
MERGE = os.path.join(FLEET, "merge_reports.py")
KINDS = ["autorun", "user_clsid", "local_server32", "clsid_registration", "xsw", "associations",
         "startup_records", "startup_folders"]
UNDO_COUNTS = ["restored", "in_place", "conflicts", "failed", "not_restorable"]

# The cleaning switch leaves the restart to the administrator: exit 3010.
CLEANED = 3010

CLASSES = reglib.user(reglib.DEFAULT_USER_SID, "Software\\Classes")
SCRIPT_COMMAND = 'mshta javascript:a=new ActiveXObject("WScript.Shell");close();'
SESSION_MANAGER = reglib.machine("System\\CurrentControlSet\\Control\\Session Manager")
XSW_KEY = "abcxswdef"


def roaming(prefix):
    """(Windows path, Unix path) of the prefix user's roaming application data."""
    user = [u for u in os.listdir(prefix.drive_c("users")) if u != "Public"][0]
    return ("C:\\users\\%s\\AppData\\Roaming" % user,
            prefix.drive_c("users", user, "AppData", "Roaming"))


def plant_association(prefix, plan):
    """A script file class bound to .xyz, and a payload file of that type."""
    plan.value(CLASSES + "\\xfile\\shell\\open\\command", "", reglib.REG_SZ, SCRIPT_COMMAND, view=64)
    plan.value(CLASSES + "\\.xyz", "", reglib.REG_SZ, "xfile", view=64)
    _, unix = roaming(prefix)
    os.makedirs(os.path.join(unix, "q"), exist_ok=True)
    payload = os.path.join(unix, "q", "w.xyz")
    with open(payload, "wb") as f:
        f.write(b"payload")
    return payload


MISSING_KEY = "missing key"


class Host:
    """One simulated host: what is planted, what the fleet run must end with
    (exit codes, Ansible's verdict, findings of the detection report by
    kind), and the registry afterwards: `after` lists (key, view, value
    name, expected) with expected None for a value that must be gone,
    MISSING_KEY for a key that must be gone, or the value's (type, data)."""

    def __init__(self, name, detection, cleaning, status, restart_pending, kinds, after=(), has_prefix=True,
                 tampered=False, after_restart=None, after_restart_kinds=None):
        self.name, self.detection, self.cleaning = name, detection, cleaning
        self.status, self.restart_pending, self.kinds, self.after = status, restart_pending, kinds, after
        # has_prefix: the transport reaches the host; tampered: the host is
        # given a copy of the program with one byte changed.
        self.has_prefix, self.tampered = has_prefix, tampered
        # The restart phase is turned on for the host (drevanix_restart) when
        # it is given the exit code and findings by kind of the detection
        # after the restart.
        self.after_restart, self.after_restart_kinds = after_restart, after_restart_kinds or {}
        self.restart = after_restart is not None
        self.prefix = None
        self.payload = None
        self.holder = None

    def plant(self, prefix, work):
        plan = reglib.Plan()
        getattr(self, "plant_" + self.name.replace("-", "_"))(prefix, plan, work)
        if plan.lines:
            reglib.plant(prefix, plan)

    def plant_ws_clean(self, prefix, plan, work):
        pass

    def plant_ws_autorun(self, prefix, plan, work):
        plan.value(reglib.user(s.CURRENT_USER, s.RUN), "Updater", reglib.REG_SZ, s.RUNDLL_USER)
        plan.value(reglib.user(s.CURRENT_USER, s.RUN), "Genuine", reglib.REG_SZ, s.GENUINE_RUN)
        plan.value(reglib.machine(s.RUN), "Sync", reglib.REG_SZ, s.POWERSHELL_DOWNLOAD, view=32)

    def plant_ws_tampered(self, prefix, plan, work):
        self.plant_ws_autorun(prefix, plan, work)

    def plant_ws_comclass(self, prefix, plan, work):
        plan.value(reglib.machine(s.LOCAL_SERVER), "", reglib.REG_SZ, s.LOCAL_SERVER_64, view=64)

    def plant_ws_xsw(self, prefix, plan, work):
        plan.value(reglib.machine("Software\\" + XSW_KEY), "s1", reglib.REG_SZ, s.XSW_SCRIPT_MACHINE, view=64)
        plan.value(reglib.machine("Software\\" + XSW_KEY), "note", reglib.REG_SZ, "v1.0", view=64)

    def plant_ws_assoc(self, prefix, plan, work):
        self.payload = plant_association(prefix, plan)

    def plant_ws_held(self, prefix, plan, work):
        # The payload is held open without sharing: the cleaning leaves its
        # deletion to the restart, which ends the holder first.
        self.payload = plant_association(prefix, plan)
        self.holder = sleeperlib.Sleeper(prefix, os.path.join(work, "holder"), "holder.exe", seconds=3000,
                                         hold=self.payload)

    def plant_ws_back(self, prefix, plan, work):
        # Infected as ws-autorun, and a RunOnce entry, as the family's
        # dropper would leave one, plants the user's Run value again at the
        # next start.
        self.plant_ws_autorun(prefix, plan, work)
        os.makedirs(prefix.drive_c("fx"), exist_ok=True)
        with open(prefix.drive_c("fx", "back.reg"), "w", encoding="utf-16") as f:
            f.write('Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\%s]\r\n"Updater"="%s"\r\n'
                    % (s.RUN, s.RUNDLL_USER.replace("\\", "\\\\").replace('"', '\\"')))
        plan.value(reglib.machine(RUN_ONCE), "Fixture", reglib.REG_SZ, "reg import C:\\fx\\back.reg", view=64)

    def plant_ws_stuck(self, prefix, plan, work):
        # The payload is held open without sharing, and the restart-time
        # deletion list cannot be written: the cleaning fails.
        self.payload = plant_association(prefix, plan)
        plan.deny_all(SESSION_MANAGER)
        self.holder = sleeperlib.Sleeper(prefix, os.path.join(work, "holder"), "holder.exe", seconds=3000,
                                         hold=self.payload)


# Findings per kind as the detection report lists them. User keys are seen
# through both registry views, so user-hive pieces come twice: the user's
# Run value twice and the machine's once; the variant's marked key and its
# script value; the class's command and the extension bound to it, twice.
USER_RUN = reglib.user(s.CURRENT_USER, s.RUN)
RUN_ONCE = "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce"
HOSTS = [
    Host("ws-autorun", 10, CLEANED, "changed", True, {"autorun": 3},
         after=[(USER_RUN, None, "Updater", None), (reglib.machine(s.RUN), 32, "Sync", None),
                (USER_RUN, None, "Genuine", (reglib.REG_SZ, reglib.sz(s.GENUINE_RUN)))]),
    Host("ws-comclass", 10, CLEANED, "changed", True, {"local_server32": 1},
         after=[(reglib.machine(s.LOCAL_SERVER), 64, "", (reglib.REG_SZ, reglib.sz(s.WMI_HOST_NT6)))]),
    Host("ws-xsw", 10, CLEANED, "changed", True, {"xsw": 2},
         after=[(reglib.machine("Software\\" + XSW_KEY), 64, None, MISSING_KEY)]),
    Host("ws-assoc", 10, CLEANED, "changed", True, {"associations": 4},
         after=[(CLASSES + "\\xfile\\shell\\open\\command", 64, None, MISSING_KEY)]),
    # Its registry pieces go before the payload file stops the cleaning.
    Host("ws-stuck", 10, 10, "failed", False, {"associations": 4},
         after=[(CLASSES + "\\xfile\\shell\\open\\command", 64, None, MISSING_KEY)]),
    Host("ws-clean", 2, None, "ok", False, {}),
    # The restart phase: the held payload goes at the restart, which finds
    # the host clean; a RunOnce entry plants the family again at the
    # restart, whose detection finds the user's Run value (through both
    # views).
    Host("ws-held", 10, CLEANED, "clean after restart", False, {"associations": 4}, after_restart=2,
         after=[(CLASSES + "\\xfile\\shell\\open\\command", 64, None, MISSING_KEY)]),
    Host("ws-back", 10, CLEANED, "failed after restart", False, {"autorun": 3}, after_restart=10,
         after_restart_kinds={"autorun": 2}),
    # A host the transport cannot reach: its prefix does not exist.
    Host("ws-noprefix", None, None, "failed", False, {}, has_prefix=False),
    # Infected as ws-autorun, but the program it is given is not the pinned
    # one: nothing runs, its infection stays.
    Host("ws-tampered", None, None, "failed", False, {}, tampered=True,
         after=[(USER_RUN, None, "Updater", (reglib.REG_SZ, reglib.sz(s.RUNDLL_USER))),
                (reglib.machine(s.RUN), 32, "Sync", (reglib.REG_SZ, reglib.sz(s.POWERSHELL_DOWNLOAD)))]),
]
BY_NAME = {h.name: h for h in HOSTS}


# Everything detection reads, and where the cleaning would write: the
# machine's software (the 32-bit view is its Wow6432Node), the restart-time
# deletion list, every user hive.
MACHINE_SOFTWARE = reglib.machine("Software")
ROOTS = [(MACHINE_SOFTWARE, 64), (reglib.machine("System\\CurrentControlSet\\Control\\Session Manager"), 64),
         (reglib.USERS, None)]
# Wine's own keys change whenever a program starts.
WINE_KEYS = re.compile(r"\\Software(\\Wow6432Node)?\\Wine(\\|$)", re.IGNORECASE)


def registry(prefix):
    """Snapshots of ROOTS without Wine's own keys, relative paths in lower case."""
    return [{rel.lower(): key for rel, key in snap.items() if not WINE_KEYS.search(root + "\\" + rel)}
            for (root, _), snap in zip(ROOTS, reglib.snapshots(prefix, ROOTS))]


def planted_key(snaps, key, view):
    """The snapshot of a planted key (None when it is not there)."""
    for (root, _), snap in zip(ROOTS, snaps):
        if key.lower().startswith(root.lower() + "\\"):
            rel = key[len(root) + 1:]
            if root == MACHINE_SOFTWARE and view == 32:
                rel = "Wow6432Node\\" + rel
            return snap.get(rel.lower())
    raise AssertionError("no snapshot root holds " + key)


def recap(output):
    """{host: {"ok": n, "changed": n, "failed": n, ...}} from the PLAY RECAP."""
    result = {}
    for line in output.split("PLAY RECAP", 1)[-1].splitlines():
        m = re.match(r"^(\S+)\s+:\s+(.*)$", line)
        if m:
            result[m.group(1)] = {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", m.group(2))}
    return result


def run_to_file(args, log, env=None, cwd=None, timeout=1200):
    """Runs a command with its output in a file (Wine's helpers may inherit
    it); returns (exit code, output)."""
    with open(log, "wb") as out:
        code = subprocess.run(args, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env,
                              cwd=cwd, timeout=timeout).returncode
    with open(log, encoding="utf-8", errors="replace") as f:
        return code, f.read()


class Fleet:
    """The hosts a test picks, each reachable one a planted clone of the
    shared prefix named `<name>-<host>`, in the work folder `work`."""

    def __init__(self, name, work, hosts):
        self.name, self.work, self.hosts = name, work, hosts
        self.reachable = [h for h in hosts if h.has_prefix]
        self.inventory = os.path.join(work, "inventory.yml")
        # The program every host is given, its pinned hash, and the copy with
        # one byte changed that a tampered host is given instead.
        with open(winelib.PROGRAM, "rb") as f:
            self.program_bytes = f.read()
        self.pinned = hashlib.sha256(self.program_bytes).hexdigest()
        self.tampered_program = os.path.join(work, "tampered", "DrevanixCleaner.exe")
        self._cloned = []

    def up(self):
        shutil.rmtree(self.work, True)
        os.makedirs(self.work)
        try:
            for host in self.reachable:
                host.prefix = winelib.Prefix.clone(self.name + "-" + host.name)
                self._cloned.append(host)
                host.plant(host.prefix, os.path.join(self.work, host.name))
            # A byte of the DOS stub's message: the program still runs, only
            # its hash differs.
            stub = self.program_bytes.index(b"This program cannot be run in DOS mode")
            os.makedirs(os.path.dirname(self.tampered_program))
            with open(self.tampered_program, "wb") as f:
                f.write(self.program_bytes[:stub] + b"t" + self.program_bytes[stub + 1:])
            with open(self.inventory, "w") as f:
                # JSON is YAML: the inventory of the simulated fleet.
                json.dump({"all": {
                    "vars": {"drevanix_program": winelib.PROGRAM, "drevanix_program_sha256": self.pinned},
                    "hosts": {h.name: {
                        "ansible_connection": "local",
                        "ansible_python_interpreter": sys.executable,
                        "drevanix_transport": "wine",
                        "drevanix_wine_prefix": h.prefix.path if h.prefix else os.path.join(self.work, "no-prefix"),
                        **({"drevanix_program": self.tampered_program} if h.tampered else {}),
                        **({"drevanix_restart": True} if h.restart else {}),
                    } for h in self.hosts}}}, f, indent=2)
        except BaseException:
            self.close()
            raise
        return self

    def close(self):
        for host in self._cloned:
            if host.holder:
                host.holder.stop()
            host.prefix.close()
        self._cloned = []
        if not os.environ.get("DREVANIX_KEEP_PREFIX"):
            shutil.rmtree(self.work, True)

    def ansible_env(self):
        env = dict(os.environ)
        env.update({"ANSIBLE_LOCAL_TEMP": os.path.join(self.work, "ansible-local"),
                    "ANSIBLE_REMOTE_TEMP": os.path.join(self.work, "ansible-remote"),
                    "ANSIBLE_NOCOLOR": "1", "ANSIBLE_RETRY_FILES_ENABLED": "0", "ANSIBLE_FORKS": "3",
                    "HOME": os.path.join(self.work, "home")})
        env.pop("ANSIBLE_CONFIG", None)
        return env

    def run(self, name, *options, reports=None):
        """One ansible-playbook run over the whole fleet, with extra
        command-line options, its reports in `reports` (default: a folder of
        its own): (exit code, output, reports folder)."""
        reports = reports or os.path.join(self.work, name, "reports")
        os.makedirs(os.path.join(self.work, name), exist_ok=True)
        os.makedirs(reports, exist_ok=True)
        code, output = run_to_file(["ansible-playbook", "-i", self.inventory, PLAYBOOK, *options,
                                    "-e", "drevanix_reports_dir=" + reports],
                                   os.path.join(self.work, name, "ansible.log"), env=self.ansible_env(),
                                   cwd=self.work)
        return code, output, reports

    def outcome(self, run, host):
        with open(os.path.join(self.work, run, "reports", host, "outcome.json")) as f:
            return json.load(f)


class PageParser(html.parser.HTMLParser):
    """Collects the tags, attributes and text of a page: text per table cell
    (`rows` all rows of the page, `tables` the rows of each table with its
    class), the chart's bars, and per host's details the name its summary
    shows (the title of its host span) and the tables inside."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags, self.attributes, self.rows, self.bars = set(), set(), [], {}
        self.tables, self.details = [], []
        self._tables_open = []
        self._row = self._cell = None
        self._title = None
        self._details = None
        self._in_summary = False

    def handle_starttag(self, tag, attrs):
        self.tags.add(tag)
        attributes = dict(attrs)
        for name, value in attrs:
            self.attributes.add((tag, name))
        if tag == "table":
            table = {"class": attributes.get("class") or "", "rows": []}
            self.tables.append(table)
            self._tables_open.append(table)
            if self._details is not None:
                self._details["tables"].append(table)
        elif tag == "tr":
            self._row = []
        elif tag in ("td", "th"):
            self._cell = ""
        elif tag == "title" and self._row is None:
            self._title = ""
        elif tag == "details":
            self._details = {"host": None, "summary": "", "tables": []}
            self.details.append(self._details)
        elif tag == "summary":
            self._in_summary = True
        elif tag == "span" and self._in_summary and "host" in (attributes.get("class") or "").split():
            self._details["host"] = attributes.get("title")

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self._row is not None:
            self._row.append(self._cell)
            self._cell = None
        elif tag == "tr" and self._row is not None:
            self.rows.append(self._row)
            if self._tables_open:
                self._tables_open[-1]["rows"].append(self._row)
            self._row = None
        elif tag == "table" and self._tables_open:
            self._tables_open.pop()
        elif tag == "title" and self._title is not None:
            if ": " in self._title:
                kind, n = self._title.rsplit(": ", 1)
                self.bars[kind] = int(n)
            self._title = None
        elif tag == "summary":
            self._in_summary = False
        elif tag == "details":
            self._details = None

    def handle_data(self, data):
        if self._cell is not None:
            self._cell += data
        if self._title is not None:
            self._title += data
        if self._in_summary and self._details is not None:
            self._details["summary"] += data


def parse_page(page):
    p = PageParser()
    p.feed(page)
    p.close()
    return p


def host_table(parsed):
    """The rows of the hosts table (its head first)."""
    tables = [t for t in parsed.tables if "hosts" in t["class"].split()] or parsed.tables[:1]
    return tables[0]["rows"]


def host_tables(parsed):
    """The host tables of the page ({class: rows, head first}): one for a
    fleet of one kind of run, one of cleaned and one of undone hosts for a
    fleet of both."""
    return {t["class"]: t["rows"] for t in parsed.tables if "hosts" in t["class"].split()}


def host_rows(parsed):
    """The rows of every host table, by host name (first column), each with
    the heads of its own table."""
    result = {}
    for rows in host_tables(parsed).values() or [parsed.tables[0]["rows"]]:
        heads = rows[0]
        result.update({row[0]: dict(zip(heads, row)) for row in rows[1:] if len(row) == len(heads)})
    return result


def host_details(parsed):
    """Per host (the whole name its details' summary carries as title):
    {"facts": {name: text}, "kinds": {kind: count text} (empty without a
    detection report), "summary": the summary's text}."""
    result = {}
    for d in parsed.details:
        facts, kinds = {}, {}
        for table in d["tables"]:
            if "facts" in table["class"].split():
                facts.update({row[0]: row[1] for row in table["rows"] if len(row) == 2})
            elif "kinds" in table["class"].split() and len(table["rows"]) == 2:
                kinds = dict(zip(*table["rows"]))
        result[d["host"]] = {"facts": facts, "kinds": kinds, "summary": d["summary"]}
    return result


# ---- hand-made report folders ---------------------------------------------------------------
def text(value):
    return {"text": value, "length": len(value), "truncated": False, "archive_entry": None}


def finding(scan, action="found", key="\\Registry\\Machine\\SOFTWARE\\x", value="v", data="d", succeeded=True):
    return {"scan": scan, "hive": "HKLM", "view": "64", "key": key,
            "value_name": text(value) if value is not None else None, "value_type": 1,
            "data": text(data) if data is not None else None, "action": action, "succeeded": succeeded,
            "archive_entry": None}


def place(kind, where, reason, sid=None):
    """An entry of a report's places_not_read."""
    return {"kind": kind, "place": where, "sid": sid, "reason": reason}


def report(exit_code, result, findings=(), removed=0, failed=0, restart_needed=False, computer="WS",
           places_not_read=(), came_back=()):
    """A run report in the program's shape (schema_version 1)."""
    findings = list(findings)
    return {
        "schema_version": 1,
        "tool": {"name": "DrevanixCleaner", "version": "1.0.3.0"},
        "host": {"name": computer, "machine_guid": "4F308E56-97B9-46C1-AB5F-28DD58C48691",
                 "os": {"major": 6, "minor": 1, "build": 7601, "product_type": 1, "wow64": True}},
        "account": {"name": "WS\\admin", "sid": "S-1-5-21-0-0-0-1000"},
        "run": {"started_utc": "2026-12-12T10:15:00Z", "ended_utc": "2026-12-12T10:15:09Z", "switches": ["/s"],
                "modes": {"silent": True, "forced": False, "debug": False, "list_only": False,
                          "leave_restart": False},
                "log_file": "DrevanixCleaner.exe_20261212.101500.42.log",
                "archive_file": "DrevanixCleaner.exe_20261212.101500.42.zip"},
        "profiles": [], "findings": findings, "processes_stopped": [], "unreadable_keys": [],
        "places_not_read": list(places_not_read), "came_back": list(came_back),
        "restart_needed": restart_needed, "result": result, "exit_code": exit_code,
        "counts": {"findings": sum(1 for f in findings if isinstance(f, dict) and f["action"] == "found"),
                   "removed": removed,
                   "failed": failed},
    }


def outcome(host, status, restart_pending, detection, cleaning=None, meaning="m", after_restart=None):
    """The outcome record the playbook writes (after_restart: the exit code
    of the detection after the restart, None when the host was not restarted)."""
    def phase(name, code):
        return {"exit_code": code, "switches": ["/r" if name == "cleaning" else "/s"],
                "files": [name + ".json", name + ".log"]}
    return {"host": host, "transport": "windows", "run": "run-20261212-101500", "status": status,
            "restart_pending": restart_pending, "meaning": meaning,
            "detection": phase("detection", detection) if detection is not None else None,
            "cleaning": phase("cleaning", cleaning) if cleaning is not None else None,
            "after_restart": phase("after_restart", after_restart) if after_restart is not None else None}


def undo_outcome(host, status, undo, restored=0):
    """The outcome record and report of an undo run: `undo` is the exit code
    of /u, None when the run it undid left no journal of the host."""
    doc = outcome(host, status, False, None)
    doc["undo"] = None if undo is None else {"exit_code": undo, "switches": ["/u", "C:\\t\\cleaning.undo"],
                                             "files": ["undo.json", "undo.log"]}
    doc["undo_of"] = {"reports": "/fleet/first", "run": "run-20261212-101500",
                      "journal": None if undo is None else "/fleet/first/%s/cleaning.undo" % host}
    files = {"outcome.json": doc}
    if undo is not None:
        r = report(undo, "restored" if undo == 0 else "failed", computer=host.upper())
        r["undo"] = {"records": restored + 1, "restored": restored, "in_place": 1, "conflicts": 0, "failed": 0,
                     "not_restorable": 0}
        files["undo.json"] = r
    return files


def write_host(root, name, files):
    """files: {file name: dict (written as JSON) | bytes | callable(path)}."""
    folder = os.path.join(root, name)
    os.makedirs(folder)
    for file_name, content in files.items():
        path = os.path.join(folder, file_name)
        if callable(content):
            content(path)
        elif isinstance(content, bytes):
            with open(path, "wb") as f:
                f.write(content)
        else:
            with open(path, "w", encoding="utf-8") as f:
                json.dump(content, f)


def run_merge(root):
    """Runs the merge on a reports folder: (CSV rows as dicts, page text)."""
    csv_path, html_path = os.path.join(root, "summary.csv"), os.path.join(root, "summary.html")
    with tempfile.TemporaryFile() as out:
        code = subprocess.run([sys.executable, MERGE, root, "--csv", csv_path, "--html", html_path],
                              stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL).returncode
        out.seek(0)
        output = out.read().decode("utf-8", "replace")
    if code != 0:
        raise AssertionError("merge failed (%d):\n%s" % (code, output))
    with open(csv_path, newline="", encoding="utf-8") as f:
        rows = list(csv.DictReader(f))
    with open(html_path, encoding="utf-8") as f:
        page = f.read()
    return rows, page
