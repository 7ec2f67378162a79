#!/usr/bin/env python3
"""Checks that no layer library uses a symbol that only a higher layer defines.

The linker finds such a use only when it pulls in the object that makes it,
so a unit test program that links a low layer misses an object none of its
tests reaches. This check reads every object of every layer library instead:
for each symbol an object leaves undefined, a definition in its own layer or
a lower one settles it; one found only in a higher layer is a problem (a
symbol no layer defines comes from the runtime or a third-party library).

Prints one line per problem and exits with 1; prints nothing and exits with 0
when every layer links with the ones below it alone.

    check_layer_links.py NM LAYER=LIBRARY...   (lowest layer first)
"""
import re
import subprocess
import sys

# "library.a:member.obj:00000000 T name" or "library.a:member.obj:         U name"
LINE = re.compile(r"^(.*?\.a):([^:]+):\s*[0-9a-fA-F]*\s+(\S)\s+(.+)$")
UNDEFINED = "Uw"


def symbols(nm, library):
    """(defined names, [(member, undefined name)]) of a static library."""
    out = subprocess.run([nm, "-A", "-g", "-C", library], check=True,
                         stdout=subprocess.PIPE, universal_newlines=True).stdout
    defined, undefined = set(), []
    for line in out.splitlines():
        match = LINE.match(line)
        if not match:
            continue
        member, kind, name = match.group(2), match.group(3), match.group(4)
        if kind in UNDEFINED:
            undefined.append((member, name))
        else:
            defined.add(name)
    return defined, undefined


def problems(nm, layers):
    """layers: [(name, library)], lowest first."""
    tables = [(name, symbols(nm, library)) for name, library in layers]
    out = []
    for i, (name, (_, undefined)) in enumerate(tables):
        below = set().union(*(defined for _, (defined, _) in tables[:i + 1]))
        for member, symbol in sorted(set(undefined)):
            if symbol in below:
                continue
            higher = [other for other, (defined, _) in tables[i + 1:] if symbol in defined]
            if higher:
                out.append("%s: %s uses %s, which only %s defines" % (name, member, symbol, higher[0]))
    return out


def main():
    if len(sys.argv) < 3 or any("=" not in arg for arg in sys.argv[2:]):
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    layers = [tuple(arg.split("=", 1)) for arg in sys.argv[2:]]
    found = problems(sys.argv[1], layers)
    for line in found:
        print("layer links: " + line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
