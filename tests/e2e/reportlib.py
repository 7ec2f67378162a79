"""Reading the run report (the .json beside a run's log) and checking it
against its schema and against the summary line of the run's output."""
import json
import os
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
