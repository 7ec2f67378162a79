"""The include-order check: quiet on the tree, loud on a planted include that
runs down the layers or on two units that include each other."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(ROOT, "scripts", "check_layers.py")


def run(root):
    proc = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
    return proc.returncode, proc.stdout


class LayerCheck(unittest.TestCase):
    def test_the_tree_is_in_order(self):
        code, out = run(ROOT)
        self.assertEqual((code, out), (0, ""))

    def test_planted_faults_are_named(self):
        tree = tempfile.mkdtemp(prefix="layers-")
        self.addCleanup(shutil.rmtree, tree, True)

        def write(path, text):
            full = os.path.join(tree, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)

        write("platform/fs/Walker.cpp", '#include "platform/fs/Walker.h"\n#include "log/Globals.h"\n')
        write("platform/fs/Walker.h", "#pragma once\n")
        write("log/Globals.h", "#pragma once\n")
        write("cleaner/A.h", '#pragma once\n#include "cleaner/B.h"\n')
        write("cleaner/B.cpp", '#include "cleaner/A.h"\n')
        write("app/Main.cpp", '#include "cleaner/A.h"\n#include "base/X.h"\n')
        code, out = run(tree)
        self.assertEqual(code, 1)
        self.assertIn("layer check: platform/fs/Walker.cpp includes log/Globals.h: platform may not include log", out)
        self.assertIn("cleaner/A.h includes cleaner/B.h and cleaner/B.cpp includes cleaner/A.h", out)
        self.assertNotIn("app/Main.cpp", out)  # upward includes are fine


if __name__ == "__main__":
    unittest.main(verbosity=2)
