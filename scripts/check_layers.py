#!/usr/bin/env python3
"""Checks that the sources and their tests include one another in one
direction only.

The product layers, lowest first: base < platform < log < archive < report <
cleaner < app. A product file may include files of its own layer and of lower
ones, and nothing outside the product layers. Inside the cleaner the same
holds for its parts (CLEANER_PARTS): the contract at cleaner/ < patterns <
traversal < profiles < undo < execution < scans < composition.

The tests mirror the layers:
  - tests/unit/<layer>/... (one unit-test program per folder) may include the
    product files of that layer and the layers below, the test support shared
    by all (tests/support/, tests/registry/) and the files of its own
    tests/unit/<layer>/ folder. A test is charged with every product file that
    a shared support header brings in, directly or through other support
    headers: a platform test may not pull in log through a log capture.
  - tests/support/ and tests/registry/ are shared by every unit test, so they
    reach only as high as SHARED_SUPPORT says (and include nothing but
    product files and each other).
  - the files directly in tests/unit/ (the doctest main linked into every
    unit program) may include only base and the shared support; no test
    includes them.
  - tests/tools/, bench/, demo/ and any other folder under tests/ are the
    top: they may include anything, and nothing but the top includes them.
  - a folder under tests/unit/ that mirrors no layer is an error: its tests
    would escape the order.

Every include form is read: quotes or angle brackets, with or without a space
after #include. A quoted name is looked up as the compiler does: first in the
including file's folder (so "../x.h" and a bare "Name.h" resolve there), then
in the include directories the build gives (the root; for tests, benchmarks
and the demo tests/ first, then the root). Angle brackets search only the
include directories. A name that resolves to no file of the tree (a system or
library header) is ignored.

No include loop may join project units (a header and its source file of the
same name count as one unit), whatever its length; each loop is printed with
its path. A loop is reported once per set of units that reach one another,
through a shortest path.

Prints one line per problem and exits with 1; prints nothing and exits with 0
when the tree is in order.

    check_layers.py [ROOT]
"""
import collections
import os
import re
import sys

LAYERS = ["base", "platform", "log", "archive", "report", "cleaner", "app"]
# The cleaner's own parts, lowest first, after the contract at its root
# (cleaner/ICleaner.h): the content patterns, the registry traversal with its
# records and change path, the user profiles, the undo journal, the executor
# that carries out what the scans find (with its findings and quarantine
# copies), the scans that decide, and the composition root (the cleaner class
# that builds them and runs them in order). A cleaner file includes cleaner
# files of its own part and lower ones only.
CLEANER_PARTS = ["", "patterns", "traversal", "profiles", "undo", "execution", "scans", "composition"]
# The highest product layer each folder of shared test support may include:
# the registry fixtures need the platform's native key services (deleteTree
# takes over locked keys with them); the log and run captures open the log
# sinks of log/.
SHARED_SUPPORT = {"tests/support": "log", "tests/registry": "platform"}
UNIT = "tests/unit"
# Test folders at the top besides everything else under tests/.
TOP_FOLDERS = ["bench", "demo"]
SOURCES = (".h", ".hpp", ".hh", ".inl", ".inc", ".cpp", ".cc", ".cxx", ".c")
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*(?:"([^"\n]+)"|<([^>\n]+)>)', re.M)


class Area:
    """Where a file sits and what it may include.

    kind: "product", "unit" (a unit-test folder), "unit-main" (files directly
    in tests/unit), "shared" (tests/support, tests/registry), "top", or
    "unknown". limit: the highest product layer it may reach (an index into
    LAYERS). name: how messages call it. folder: the folder whose files it may
    include besides product files and shared support (a unit test's own
    folder)."""

    def __init__(self, kind, limit, name, folder=None):
        self.kind, self.limit, self.name, self.folder = kind, limit, name, folder


def under(path, folder):
    return path == folder or path.startswith(folder + "/")


def area_of(path):
    top = path.split("/", 1)[0]
    if top in LAYERS:
        return Area("product", LAYERS.index(top), top)
    for folder, highest in SHARED_SUPPORT.items():
        if under(path, folder):
            return Area("shared", LAYERS.index(highest), folder)
    if under(path, UNIT):
        parts = path.split("/")
        if len(parts) == 3:
            return Area("unit-main", 0, UNIT)
        layer, folder = parts[2], "/".join(parts[:3])
        if layer in LAYERS:
            article = "an" if layer[0] in "aeiou" else "a"
            return Area("unit", LAYERS.index(layer), "%s %s test" % (article, layer), folder)
        return Area("unknown", None, folder)
    if top == "tests" or top in TOP_FOLDERS:
        return Area("top", len(LAYERS) - 1, "/".join(path.split("/")[:2]) if top == "tests" else top)
    return Area("unknown", None, top)


def place_of(path):
    """How a message names the folder of an included file."""
    area = area_of(path)
    return area.folder if area.kind == "unit" else area.name


def unit_of(path):
    return os.path.splitext(path)[0]


def source_files(root):
    """Every source file the check covers, relative to root with '/'."""
    out = []
    for top in LAYERS + ["tests"] + TOP_FOLDERS:
        for folder, dirs, names in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(names):
                if name.endswith(SOURCES):
                    out.append(os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/"))
    return out


def resolve(root, path, name, quoted):
    """The project file an include names, relative to root, or None."""
    search = [os.path.dirname(path)] if quoted else []
    if area_of(path).kind != "product":
        search.append("tests")  # before the root, as in the unit programs' flags
    search.append("")
    for folder in search:
        full = os.path.normpath(os.path.join(root, folder, name))
        rel = os.path.relpath(full, root).replace(os.sep, "/")
        if rel.startswith("../") or rel == "..":
            continue
        if os.path.isfile(full):
            return rel
    return None


def includes(root):
    """{file: [(line, included project file)]} for every covered file."""
    found = {}
    for path in source_files(root):
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        incs = []
        for match in INCLUDE.finditer(text):
            name = match.group(1) if match.group(1) is not None else match.group(2)
            target = resolve(root, path, name.strip(), match.group(1) is not None)
            if target is not None:
                incs.append((text.count("\n", 0, match.start()) + 1, target))
        found[path] = incs
    return found


def product_reach(found, start):
    """The product files a shared support file brings in, directly or through
    other shared support files."""
    out, seen, todo = set(), {start}, [start]
    while todo:
        for _, target in found.get(todo.pop(), []):
            kind = area_of(target).kind
            if kind == "product":
                out.add(target)
            elif kind == "shared" and target not in seen:
                seen.add(target)
                todo.append(target)
    return out


def may_include(area, target):
    """Whether a file of `area` may include the non-product file `target`."""
    other = area_of(target)
    if area.kind == "top":
        return True
    if other.kind == "shared":
        return area.kind in ("unit", "unit-main", "shared")
    if area.kind == "unit":
        return under(target, area.folder)
    return False


def cleaner_part(path):
    """The index in CLEANER_PARTS of a cleaner file's part (0: the root)."""
    parts = path.split("/")
    if len(parts) == 2:
        return 0
    return CLEANER_PARTS.index(parts[1]) if parts[1] in CLEANER_PARTS else None


def cleaner_problems(found):
    out = []
    for path, incs in sorted(found.items()):
        if not under(path, "cleaner"):
            continue
        mine = cleaner_part(path)
        if mine is None:
            out.append("%s: cleaner/%s is no part of the cleaner; no include rule covers it" % (path, path.split("/")[1]))
            continue
        for line, target in incs:
            if not under(target, "cleaner"):
                continue
            theirs = cleaner_part(target)
            if theirs is not None and theirs > mine:
                out.append("%s:%d includes %s: cleaner/%s may not include cleaner/%s"
                           % (path, line, target, CLEANER_PARTS[mine] or "", CLEANER_PARTS[theirs]))
    return out


def order_problems(found):
    out = cleaner_problems(found)
    for path, incs in sorted(found.items()):
        area = area_of(path)
        if area.kind == "unknown":
            out.append("%s: %s mirrors no source folder; no include rule covers it" % (path, area.name))
            continue
        for line, target in incs:
            where = "%s:%d includes %s" % (path, line, target)
            other = area_of(target)
            if other.kind == "product":
                if other.limit > area.limit:
                    out.append("%s: %s may not include %s" % (where, area.name, other.name))
            elif not may_include(area, target):
                out.append("%s: %s may not include %s" % (where, area.name, place_of(target)))
            elif other.kind == "shared":
                above = [p for p in product_reach(found, target) if area_of(p).limit > area.limit]
                if above:
                    worst = max(sorted(above), key=lambda p: area_of(p).limit)
                    out.append("%s, which brings in %s: %s may not depend on %s"
                               % (where, worst, area.name, area_of(worst).name))
    return out


def loop_problems(found):
    """One line per set of units that include one another, with a shortest loop."""
    edges = collections.defaultdict(dict)  # unit -> {unit: "file includes file"}
    for path, incs in sorted(found.items()):
        for _, target in incs:
            a, b = unit_of(path), unit_of(target)
            if a != b and b not in edges[a]:
                edges[a][b] = (path, target)
    # Tarjan's strongly connected components, iteratively.
    index, low, on_stack, stack, groups = {}, {}, set(), [], []
    counter = [0]
    for start in sorted(edges):
        if start in index:
            continue
        work = [(start, iter(sorted(edges[start])))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = counter[0]
                    counter[0] += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(edges.get(child, {})))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                group = set()
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.add(member)
                    if member == node:
                        break
                if len(group) > 1:
                    groups.append(group)
    out = []
    for group in sorted(groups, key=min):
        first = min(group)
        # Breadth-first search inside the group for a shortest way back to `first`.
        came = {first: None}
        queue = collections.deque([first])
        end = None
        while queue and end is None:
            node = queue.popleft()
            for child in sorted(edges[node]):
                if child == first:
                    end = node
                    break
                if child in group and child not in came:
                    came[child] = node
                    queue.append(child)
        chain = [end]
        while came[chain[-1]] is not None:
            chain.append(came[chain[-1]])
        chain.reverse()
        steps = []
        for a, b in zip(chain, chain[1:] + [first]):
            steps.append("%s includes %s" % edges[a][b])
        out.append("include loop: %s" % ", ".join(steps))
    return out


def problems(root):
    found = includes(root)
    return order_problems(found) + loop_problems(found)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    found = problems(os.path.abspath(root))
    for line in found:
        print("layer check: " + line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
