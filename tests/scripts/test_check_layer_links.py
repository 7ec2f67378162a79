"""The layer-link check: quiet on a chain of planted libraries whose objects
use only their own layer, lower layers and the runtime; loud, naming layer,
object, symbol and defining layer, on an object that uses a symbol only a
higher layer defines, even when no program pulls that object in."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(ROOT, "scripts", "check_layer_links.py")
PREFIX = "i686-w64-mingw32-"

# Layer -> {object name: C source}. app holds a weak copy of base's helper (as
# an inline function is emitted wherever it is used); puts comes from the
# runtime, which no layer defines.
CLEAN = {
    "base": {"Handle": "int puts(const char*); int baseHelper(void) { return puts(\"b\"); }\n"},
    "log": {"Sink": "int baseHelper(void); int logWrite(void) { return baseHelper(); }\n"},
    "app": {"Entry": "int logWrite(void); int appRun(void) { return logWrite(); }\n",
            "Copy": "__attribute__((weak)) int baseHelper(void) { return 0; }\n"},
}


def build(folder, layers):
    """Compiles each layer's objects into lib<layer>.a; returns the check's
    layer arguments, lowest first."""
    args = []
    for layer, objects in layers.items():
        members = []
        for name, text in objects.items():
            source = os.path.join(folder, "%s_%s.c" % (layer, name))
            with open(source, "w") as f:
                f.write(text)
            member = os.path.join(folder, "%s.obj" % name)
            subprocess.run([PREFIX + "gcc", "-c", source, "-o", member], check=True)
            members.append(member)
        library = os.path.join(folder, "lib%s.a" % layer)
        subprocess.run([PREFIX + "ar", "rcs", library] + members, check=True)
        for member in members:
            os.remove(member)
        args.append("%s=%s" % (layer, library))
    return args


def run(args):
    return subprocess.run([sys.executable, CHECK, PREFIX + "nm"] + args,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)


@unittest.skipUnless(shutil.which(PREFIX + "gcc"), "needs the mingw-w64 toolchain")
class LayerLinkCheck(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.folder)

    def test_a_clean_chain_passes(self):
        result = run(build(self.folder, CLEAN))
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))

    def test_a_use_of_a_higher_layer_is_named(self):
        layers = {layer: dict(objects) for layer, objects in CLEAN.items()}
        # Nothing calls logStart, so no link of a program would pull it in.
        layers["log"]["Start"] = "int appRun(void); int logStart(void) { return appRun(); }\n"
        result = run(build(self.folder, layers))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout,
                         "layer links: log: Start.obj uses appRun, which only app defines\n")

    def test_arguments_are_checked(self):
        self.assertEqual(run(["log"]).returncode, 2)


if __name__ == "__main__":
    unittest.main()
