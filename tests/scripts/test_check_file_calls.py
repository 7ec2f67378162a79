"""The file-call check on small trees: a call of a Win32 or native file
function in a layer that cleans is reported with its file and line; the same
names in comments, in platform/ or as parts of longer names are not."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from checktree import run_check  # noqa: E402


def check(files):
    return run_check("check_file_calls.py", files)


class FileCalls(unittest.TestCase):
    def test_calls_above_the_platform_are_reported(self):
        cases = [
            ("cleaner/scans/X.cpp", "void f() {\n  DeleteFileW(p);\n}\n", "cleaner/scans/X.cpp:2: calls DeleteFileW"),
            ("report/Y.cpp", "int g() { return dyn::CreateFileW(a, b); }\n", "report/Y.cpp:1: calls CreateFileW"),
            ("log/Z.h", "bool h() { return GetFileAttributesExW (p, q, r); }\n", "log/Z.h:1: calls GetFileAttributesExW"),
            ("cleaner/W.cpp", "s = ZwQueryDirectoryFile(h);\n", "cleaner/W.cpp:1: calls ZwQueryDirectoryFile"),
            ("app/C.cpp", "ReadFile(h, b, n, &r, 0);\n", "app/C.cpp:1: calls ReadFile"),
            ("archive/J.cpp", "h = dyn::CreateFileW(p, a);\n", "archive/J.cpp:1: calls CreateFileW"),
            ("log/E.cpp", "x = 1;\nerror = GetLastError();\n", "log/E.cpp:2: calls GetLastError"),
            ("app/S.cpp", "SetLastError (0);\n", "app/S.cpp:1: calls SetLastError"),
        ]
        for path, text, line in cases:
            with self.subTest(path=path):
                code, lines = check({path: text})
                self.assertEqual(code, 1)
                self.assertEqual([l.split(";")[0] for l in lines], [line])

    def test_comments_other_layers_and_longer_names_pass(self):
        code, lines = check({
            "cleaner/A.cpp": "// DeleteFileW(p) is not called here\n/* MoveFileExW(a) */\nint x = myDeleteFileW(p);\n",
            "platform/fs/B.cpp": "DeleteFileW(p);\nreturn GetLastError();\n",
            "base/C.cpp": "ReadFile(h, b, n, &r, 0);\n",
        })
        self.assertEqual((code, lines), (0, []))


if __name__ == "__main__":
    unittest.main(verbosity=2)
