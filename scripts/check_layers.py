#!/usr/bin/env python3
"""Checks that the source folders include one another in one direction only.

The layers, lowest first: base < platform < log < archive < report < cleaner
< app. A file may include files of its own layer and of lower ones, never of
a higher one; and no two units (a header and its source file count as one
unit) may include each other. Prints one line per offending include and
exits with 1; prints nothing and exits with 0 when the tree is in order.

    check_layers.py [ROOT]
"""
import os
import re
import sys

LAYERS = ["base", "platform", "log", "archive", "report", "cleaner", "app"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCES = (".h", ".hpp", ".cpp", ".c")


def layer_of(path):
    top = path.split("/", 1)[0]
    return LAYERS.index(top) if top in LAYERS else None


def unit_of(path):
    return os.path.splitext(path)[0]


def includes(root):
    """{file: [included project files]} for every source file of the layers."""
    found = {}
    for layer in LAYERS:
        for folder, _, names in os.walk(os.path.join(root, layer)):
            for name in sorted(names):
                if not name.endswith(SOURCES):
                    continue
                full = os.path.join(folder, name)
                rel = os.path.relpath(full, root).replace(os.sep, "/")
                with open(full, encoding="utf-8", errors="replace") as f:
                    found[rel] = [inc for inc in INCLUDE.findall(f.read()) if layer_of(inc) is not None]
    return found


def problems(root):
    found = includes(root)
    out = []
    for path, incs in sorted(found.items()):
        own = layer_of(path)
        for inc in incs:
            if layer_of(inc) > own:
                out.append("%s includes %s: %s may not include %s" % (path, inc, LAYERS[own], LAYERS[layer_of(inc)]))
    # Units that include each other.
    edges = {}
    for path, incs in found.items():
        for inc in incs:
            if unit_of(inc) != unit_of(path):
                edges.setdefault(unit_of(path), {})[unit_of(inc)] = (path, inc)
    for a, targets in sorted(edges.items()):
        for b, (path, inc) in sorted(targets.items()):
            if a < b and a in edges.get(b, {}):
                back_path, back_inc = edges[b][a]
                out.append("%s includes %s and %s includes %s: the two include each other"
                           % (path, inc, back_path, back_inc))
    return out


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    found = problems(root)
    for line in found:
        print("layer check: " + line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
