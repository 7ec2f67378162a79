"""Reading the run report (the .json beside a run's log) and checking it
against its schema and against the summary line of the run's output."""
import json
import os
import re
import tempfile

import jsonschema

import runlib
import winelib

SCHEMA_PATH = os.path.join(winelib.ROOT, "schema", "report.schema.json")
with open(SCHEMA_PATH, encoding="utf-8") as _f:
    SCHEMA = json.load(_f)
VALIDATOR = jsonschema.Draft202012Validator(SCHEMA)


def run_full_code(prefix, args=(), cwd=None, program=None, env=None):
    """Runs the cleaner like Prefix.run_program, through tests/tools/exit_code
    so that Result.code is the whole exit code (Wine passes on only its low
    8 bits, and 3010 would read as 194)."""
    cwd = cwd or tempfile.mkdtemp(prefix="drevanix-run-")
    fd, code_file = tempfile.mkstemp(prefix="drevanix-exit-", suffix=".txt")
    os.close(fd)
    try:
        target = program or winelib.PROGRAM
        _, text = prefix.wine([winelib.tool("exit_code"), windows_path(code_file), windows_path(target)] + list(args),
                              cwd=cwd, env=env)
        with open(code_file) as f:
            code = int(f.read())
    finally:
        os.remove(code_file)
    return winelib.Result(code, text, cwd)


def windows_path(unix_path):
    """The path as Windows programs in the prefix see it (drive Z: is /)."""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def report_path(result):
    """The report of a run: the log's base name with .json."""
    logs = result.log_files()
    assert logs, "the run created no log: %s" % os.listdir(result.cwd)
    return os.path.join(result.cwd, logs[-1][:-4] + ".json")


def load(path):
    """The report, decoded as strict UTF-8 JSON and validated."""
    with open(path, "rb") as f:
        raw = f.read()
    report = json.loads(raw.decode("utf-8"))
    errors = sorted(VALIDATOR.iter_errors(report), key=lambda e: list(e.path))
    assert not errors, "report does not match the schema:\n" + "\n".join(
        "%s: %s" % ("/".join(map(str, e.path)), e.message) for e in errors[:20])
    return report


def report_of(result):
    return load(report_path(result))


def text_of(obj):
    """The exact UTF-16 text a text object carries (from its hex when the
    text is not valid UTF-16), as a Python string with surrogates kept."""
    if obj is None:
        return None
    if "hex" in obj:
        return bytes.fromhex(obj["hex"]).decode("utf-16-le", "surrogatepass")
    return obj["text"]


def check_summary(case, result, report, report_name=True):
    """The summary is the last line of the output and tells what the report
    tells; answers its fields."""
    _, summary = runlib.split_summary(result.output)
    counts = report["counts"]
    case.assertEqual(summary["result"], report["result"])
    case.assertEqual((summary["findings"], summary["removed"], summary["failed"]),
                     (counts["findings"], counts["removed"], counts["failed"]))
    case.assertEqual(summary["restart"], "yes" if report["restart_needed"] else "no")
    case.assertEqual(summary["exit"], report["exit_code"])
    case.assertEqual(summary["exit"], result.code)
    if report_name:
        case.assertEqual(summary["report"], os.path.basename(report_path(result)))
    return summary


def counted(report):
    """The counts recomputed from the findings."""
    findings = report["findings"]
    changes = [f for f in findings if f["action"] in ("removed", "rewritten", "restored")]
    return {"findings": sum(f["action"] == "found" for f in findings),
            "removed": sum(f["succeeded"] for f in changes),
            "failed": sum(not f["succeeded"] for f in changes)}


# ---- the log and the report side by side -------------------------------------------
THREAT = "Win32/Drevanix Win32/Ombrek"

# Records that name a finding of detection (in the detection part of a log)
# and of the folder phase (in the cleaning part).
DETECTION_FOUND = re.compile(r"^(WARNING: Found |INFO: \(XSW\) Found xsw )")
CLEANING_FOUND = re.compile(r"^INFO: Found infected file ")
# Records of a change the cleaning made, or of its failure: each change has
# one (a change that failed has only its ERROR record).
CHANGE = re.compile(r"^(INFO: Deleted |WARNING: Deleted |INFO: Restored infected value |"
                    r"INFO: \(XSW\) Deleting XSW subkey |INFO: Infected directory will be deleted at the next restart |"
                    r"ERROR: Failed to delete infected file |ERROR: Failed to deleted |ERROR: Unknown OS version!|"
                    r"ERROR: Could not read the Windows folder!|"
                    r"ERROR: Failed to change value |ERROR: Failed to delete key |ERROR: Key tree too deep )")
# Records of a change that failed.
FAILURE = re.compile(r"^ERROR: (Failed to change value |Failed to delete key |Key tree too deep |"
                     r"Failed to delete infected file |Failed to deleted |Unknown OS version!|"
                     r"Could not read the Windows folder!)")
KEPT = re.compile(r"^(INFO: \(XSW\) Keeping system subkey|WARNING: Not removing system key |INFO: Keeping key \[)")


def log_bodies(result):
    """The record bodies of a run's log, decoded so that lone surrogates
    survive (the log is UTF-16 exactly as the registry held it)."""
    with open(os.path.join(result.cwd, result.log_files()[-1]), "rb") as f:
        data = f.read()
    assert data[:2] == b"\xff\xfe"
    text = data[2:].decode("utf-16-le", "surrogatepass")
    return [body for _, body in winelib.log_records(text)]


def log_parts(records):
    """(detection part, cleaning part) of a run's records: from the scan's
    start to the detection verdict, and from there to the cleaning status."""
    start = records.index("INFO: Scanning for system infection...")
    verdicts = ("INFO: %s found" % THREAT, "INFO: %s not found" % THREAT, "INFO: %s forced clean" % THREAT,
                "INFO: Detection failed")
    end = next(i for i in range(start, len(records)) if records[i] in verdicts)
    done = next((i for i in range(end, len(records)) if records[i].startswith("INFO: Cleaning status: ")),
                end)
    return records[start:end], records[end:done]


def evidence(finding):
    """Pieces of text that the finding's log record must hold."""
    if finding["key"] is None:
        return [text_of(finding["data"])]
    if finding["value_name"] is None:
        return [finding["key"].rsplit("\\", 1)[-1]]
    pieces = ["[" if not text_of(finding["value_name"]) else text_of(finding["value_name"])]
    data = finding["data"]
    if finding["scan"] == "autorun":
        pieces.append(text_of(data)[:1000])
    return pieces


def _match(findings, records):
    """A one-to-one pairing of findings with records that hold their
    evidence (augmenting paths); answers the findings left without one."""
    candidates = [[j for j, r in enumerate(records) if all(p in r for p in evidence(f))] for f in findings]
    owner = [None] * len(records)

    def assign(i, seen):
        for j in candidates[i]:
            if j in seen:
                continue
            seen.add(j)
            if owner[j] is None or assign(owner[j], seen):
                owner[j] = i
                return True
        return False

    return [findings[i] for i in range(len(findings)) if not assign(i, set())]


def check_against_log(case, result, report):
    """The report lists every finding the log lists, one for one, with the
    same counts."""
    records = log_bodies(result)
    detection, cleaning = log_parts(records)
    found_records = [r for r in detection if DETECTION_FOUND.match(r)] + \
                    [r for r in cleaning if CLEANING_FOUND.match(r)]
    change_records = [r for r in cleaning if CHANGE.match(r)]
    failure_records = [r for r in cleaning if FAILURE.match(r)]
    kept_records = [r for r in records if KEPT.match(r)]

    by_action = {}
    for f in report["findings"]:
        by_action.setdefault("change" if f["action"] in ("removed", "rewritten", "restored") else f["action"],
                             []).append(f)
    found, changes = by_action.get("found", []), by_action.get("change", [])
    case.assertEqual(len(found), len(found_records))
    case.assertEqual(len(changes), len(change_records))
    case.assertEqual(len(by_action.get("kept", [])), len(kept_records))
    case.assertEqual(sum(not f["succeeded"] for f in changes), len(failure_records))
    case.assertEqual(report["counts"], counted(report))
    case.assertEqual(report["counts"]["findings"], len(found_records))
    case.assertEqual(_match(found, found_records), [])
    case.assertEqual(_match(changes, change_records), [])
    case.assertEqual(_match(by_action.get("kept", []), kept_records), [])
    return records
