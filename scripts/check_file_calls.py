#!/usr/bin/env python3
"""Checks that the layers that clean reach files only through platform/fs.

Every file and folder the cleaning reads, lists, deletes, writes or puts back
is reached through the file-system component of platform/ (platform/fs/
Folder.h): by handle, relative to a folder opened without following links,
with names no Win32 path parsing rewrites; the run's own files (the log, the
archive, the report and the journal) are created and written through its
writers and platform/fs/RunFile.h. So no source above platform/ (app/,
archive/, cleaner/, log/, report/) may call a Win32 or native file function
itself.

Nor may they read or set the system's last error: the calls that leave one
live in platform/, which answers it in the call's typed result.

Prints one line per call found and exits with 1; prints nothing and exits
with 0 when there is none.

    check_file_calls.py [ROOT]
"""
import os
import re
import sys

CHECKED = ["app", "archive", "cleaner", "log", "report"]
SOURCES = (".h", ".cpp")
CALLS = re.compile(
    r"\b(?:dyn::)?("
    r"CreateFile[AW]?|OpenFile|ReOpenFile|DeleteFile[AW]?|MoveFile(?:Ex)?[AW]?|CopyFile(?:Ex)?[AW]?|"
    r"ReplaceFile[AW]?|CreateHardLink[AW]?|CreateSymbolicLink[AW]?|FindFirstFile(?:Ex)?[AW]?|"
    r"FindNextFile[AW]?|GetFileAttributes(?:Ex)?[AW]?|SetFileAttributes[AW]?|RemoveDirectory[AW]?|"
    r"CreateDirectory(?:Ex)?[AW]?|SetFileTime|GetFileTime|ReadFile|WriteFile|SetFileInformationByHandle|"
    r"GetFileInformationByHandle(?:Ex)?|(?:Nt|Zw)(?:Create|Open|Read|Write|Delete)File|"
    r"(?:Nt|Zw)(?:Query|Set)InformationFile|(?:Nt|Zw)QueryDirectoryFile|(?:Nt|Zw)FsControlFile"
    r")\s*\(")
ERROR_CALLS = re.compile(r"\b([GS]etLastError)\s*\(")
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)


def problems(root):
    found = []
    for layer in CHECKED:
        for base, _, files in os.walk(os.path.join(root, layer)):
            for name in sorted(files):
                if not name.endswith(SOURCES):
                    continue
                path = os.path.join(base, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = COMMENT.sub(lambda m: "\n" * m.group(0).count("\n"), f.read())
                for match in CALLS.finditer(text):
                    line = text.count("\n", 0, match.start()) + 1
                    found.append("%s:%d: calls %s; files are reached through platform/fs"
                                 % (os.path.relpath(path, root), line, match.group(1)))
                for match in ERROR_CALLS.finditer(text):
                    line = text.count("\n", 0, match.start()) + 1
                    found.append("%s:%d: calls %s; the system's error is answered by platform/ in a typed result"
                                 % (os.path.relpath(path, root), line, match.group(1)))
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    lines = problems(root)
    for line in lines:
        print(line)
    return 1 if lines else 0


if __name__ == "__main__":
    sys.exit(main())
