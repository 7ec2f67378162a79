"""The include-order check: quiet on the tree and on a planted tree that uses
every legal include form, loud on each planted fault (an include up the
layers in any spelling, an include loop, a test that reaches above its layer,
a folder no rule covers)."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(ROOT, "scripts", "check_layers.py")

# A small tree in order. It uses every include form the check reads: angle
# brackets, no space after #include, spaces after '#', a bare name and "../"
# against the including file's folder, test support through the tests/
# include directory; system and library headers that are not in the tree.
CLEAN = {
    "base/Handle.h": "#pragma once\n#include <windows.h>\n#include <string>\n",
    "platform/fs/Walker.h": "#pragma once\n#include<base/Handle.h>\n",
    "platform/fs/Walker.cpp": '#include "Walker.h"\n#include "../../base/Handle.h"\n',
    "log/Globals.h": '#pragma once\n#  include "platform/fs/Walker.h"\n',
    "archive/Zip.cpp": '#include "minizip/zip.h"\n#include <zlib.h>\n#include "log/Globals.h"\n',
    "report/Text.h": "#pragma once\n",
    "cleaner/A.h": '#pragma once\n#include "log/Globals.h"\n#include "report/Text.h"\n',
    "cleaner/A.cpp": '#include "A.h"\n',
    "app/Main.cpp": '#include "cleaner/A.h"\n#include "base/Handle.h"\n',
    "tests/support/TempDir.h": '#pragma once\n#include "log/Globals.h"\n',
    "tests/registry/Raw.h": '#pragma once\n#include "platform/fs/Walker.h"\n',
    "tests/unit/doctest_main.cpp": "#include <doctest/doctest.h>\n",
    "tests/unit/log/Helper.h": '#pragma once\n#include "support/TempDir.h"\n',
    "tests/unit/log/LogTest.cpp": '#include "Helper.h"\n#include "unit/log/Helper.h"\n#include "log/Globals.h"\n',
    "tests/unit/platform/fs/WalkerTest.cpp": '#include "registry/Raw.h"\n#include "platform/fs/Walker.h"\n',
    "tests/tools/probe.cpp": '#include "cleaner/A.h"\n#include "support/TempDir.h"\n#include "unit/log/Helper.h"\n',
    "bench/Timer.h": "#pragma once\n",
    "bench/walk_bench.cpp": '#include "Timer.h"\n#include "cleaner/A.h"\n#include "registry/Raw.h"\n',
    "demo/plant.cpp": "#include <windows.h>\n",
}

# Each case plants files into the clean tree; the check must print exactly
# these lines (without the "layer check: " prefix) and exit with 1.
FAULTS = [
    ("angle brackets up the order",
     {"platform/fs/Extra.cpp": "#include <report/Text.h>\n"},
     ["platform/fs/Extra.cpp:1 includes report/Text.h: platform may not include report"]),
    ("no space after #include",
     {"platform/fs/Extra.cpp": '#include"report/Text.h"\n'},
     ["platform/fs/Extra.cpp:1 includes report/Text.h: platform may not include report"]),
    ("a relative path up the order",
     {"platform/fs/Extra.cpp": '#pragma once\n#include "../../report/Text.h"\n'},
     ["platform/fs/Extra.cpp:2 includes report/Text.h: platform may not include report"]),
    ("three units in a loop",
     {"cleaner/B.h": '#include "cleaner/C.h"\n',
      "cleaner/C.h": '#include "D.h"\n',
      "cleaner/D.h": "#pragma once\n",
      "cleaner/D.cpp": '#include <cleaner/B.h>\n'},
     ["include loop: cleaner/B.h includes cleaner/C.h, cleaner/C.h includes cleaner/D.h, "
      "cleaner/D.cpp includes cleaner/B.h"]),
    ("two units that include each other",
     {"cleaner/E.h": '#include "cleaner/F.h"\n', "cleaner/F.h": "#pragma once\n",
      "cleaner/F.cpp": '#include "cleaner/E.h"\n'},
     ["include loop: cleaner/E.h includes cleaner/F.h, cleaner/F.cpp includes cleaner/E.h"]),
    ("a unit test including a higher layer",
     {"tests/unit/log/TextTest.cpp": '#include "report/Text.h"\n'},
     ["tests/unit/log/TextTest.cpp:1 includes report/Text.h: a log test may not include report"]),
    ("a unit test reaching a higher layer through shared support",
     {"tests/unit/platform/fs/TempTest.cpp": '#include "support/TempDir.h"\n'},
     ["tests/unit/platform/fs/TempTest.cpp:1 includes tests/support/TempDir.h, which brings in log/Globals.h: "
      "a platform test may not depend on log"]),
    ("a unit test including another layer's test folder",
     {"tests/unit/base/HandleTest.cpp": '#include "unit/log/Helper.h"\n'},
     ["tests/unit/base/HandleTest.cpp:1 includes tests/unit/log/Helper.h: a base test may not include tests/unit/log"]),
    ("shared test support above its ceiling",
     {"tests/support/Fixture.h": '#include "cleaner/A.h"\n'},
     ["tests/support/Fixture.h:1 includes cleaner/A.h: tests/support may not include cleaner"]),
    ("product code including test support",
     {"cleaner/G.cpp": '#include "tests/support/TempDir.h"\n'},
     ["cleaner/G.cpp:1 includes tests/support/TempDir.h: cleaner may not include tests/support"]),
    ("product code including a benchmark header",
     {"app/H.cpp": '#include "../bench/Timer.h"\n'},
     ["app/H.cpp:1 includes bench/Timer.h: app may not include bench"]),
    ("a cleaner part including a higher part",
     {"cleaner/traversal/Walk.h": '#include "cleaner/scans/Scan.h"\n', "cleaner/scans/Scan.h": "#pragma once\n"},
     ["cleaner/traversal/Walk.h:1 includes cleaner/scans/Scan.h: cleaner/traversal may not include cleaner/scans"]),
    ("a cleaner folder that is no part",
     {"cleaner/misc/Thing.h": "#pragma once\n"},
     ["cleaner/misc/Thing.h: cleaner/misc is no part of the cleaner; no include rule covers it"]),
    ("a unit-test folder that mirrors no layer",
     {"tests/unit/misc/MiscTest.cpp": '#include "app/Anything.h"\n'},
     ["tests/unit/misc/MiscTest.cpp: tests/unit/misc mirrors no source folder; no include rule covers it"]),
]


def run(root):
    proc = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
    return proc.returncode, proc.stdout


class LayerCheck(unittest.TestCase):
    def plant(self, files):
        tree = tempfile.mkdtemp(prefix="layers-")
        self.addCleanup(shutil.rmtree, tree, True)
        for path, text in files.items():
            full = os.path.join(tree, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        return tree

    def test_the_tree_is_in_order(self):
        code, out = run(ROOT)
        self.assertEqual((code, out), (0, ""))

    def test_a_clean_planted_tree_passes(self):
        self.assertEqual(run(self.plant(CLEAN)), (0, ""))

    def test_planted_faults_are_named(self):
        for name, planted, expected in FAULTS:
            with self.subTest(name):
                code, out = run(self.plant(dict(CLEAN, **planted)))
                self.assertEqual(code, 1)
                self.assertEqual(out.splitlines(), ["layer check: " + line for line in expected])


if __name__ == "__main__":
    unittest.main(verbosity=2)
