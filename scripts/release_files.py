#!/usr/bin/env python3
"""The files of a release beside the program, made from what the build used.

    release_files.py sbom --map MAP --build BUILD --deps DEPS --root ROOT
                          --exe EXE --version V --commit C --commit-time T
                          --out SBOM --licenses FOLDER
    release_files.py readme README OUT

sbom: the bill of materials of the program, CycloneDX 1.5 JSON. Every
component comes from what the build really used, nothing typed by hand:

  - the archives and objects the linker took (its map: the archive members
    it included, the objects it loaded), each found in the installed Debian
    package that holds it (dpkg -S) or, for minizip and PCRE2, which the
    bootstrap cross-compiled, in build/deps/sources/sources.tsv (the Debian
    source package and version they were built from);
  - the headers compiled into the program's objects (the compiler's
    dependency files of the product's targets), for libraries that are
    headers only (nlohmann-json) and the system headers;
  - each package's version from dpkg-query, its licence from its copyright
    file (/usr/share/doc/<package>/copyright; a source package's own
    debian/copyright for those built here): the licence of the file's
    "Files: *" paragraph in Debian's machine-readable format, or, for a file
    in free form, the statement it makes for the runtime libraries. A
    component whose licence cannot be read fails the run.

Each copyright file is copied into FOLDER as <component>.copyright, and the
component names it. The output holds no path of the build machine and no
time but the commit's, so that the same commit gives the same file.

readme: the administrator's part of the README (everything but the
sections on building and developing) into OUT.
"""
import argparse
import datetime
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import urllib.parse
import uuid

# The product's own targets, whose dependency files name the headers
# compiled into it (CMakeLists.txt: one library per layer, the program).
OWN_TARGETS = re.compile(r"^(drevanix_(base|platform|log|archive|report|cleaner|app)|DrevanixCleaner)\.dir$")
# Copies of system headers that CMakeLists.txt puts into the build tree, by
# the folder they were copied from.
HEADER_COPIES = {"json-include": "/usr/include"}
# Copyright files in free form: the statement that names the licence of
# the runtime libraries a program links, and that licence (SPDX).
FREE_FORM_LICENCES = [
    (re.compile(r"GNU General Public License \(v3 or later\) with version 3\.1 of the GCC\s+"
                r"Runtime Library Exception"), "GPL-3.0-or-later WITH GCC-exception-3.1"),
]
MAP_MEMBER = re.compile(r"^(\S.*?)\(([^()]+)\)$")


def linked_files(map_path):
    """{path as the linker named it: set of members} of what the linker took
    from archives, and the plain objects it loaded (members empty)."""
    files = {}
    with open(map_path, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    section = None
    for line in lines:
        if line.startswith("Archive member included"):
            section = "members"
            continue
        if line.startswith(("Discarded input sections", "Memory Configuration", "Allocating common symbols")):
            section = None
        if line.startswith("Linker script and memory map"):
            section = "load"
            continue
        if section == "members" and line and not line[0].isspace():
            m = MAP_MEMBER.match(line.strip())
            if m:
                files.setdefault(m.group(1), set()).add(m.group(2))
        elif section == "load" and line.startswith("LOAD "):
            path = line[5:].strip()
            if not path.endswith(".a") and path != "dll stuff":
                files.setdefault(path, set())
    return files


def depfile_headers(build):
    """Every header the product's objects were compiled with."""
    headers = set()
    folder = os.path.join(build, "CMakeFiles")
    for target in sorted(os.listdir(folder)):
        if not OWN_TARGETS.match(target):
            continue
        for base, _, names in os.walk(os.path.join(folder, target)):
            for name in names:
                if not name.endswith(".d"):
                    continue
                with open(os.path.join(base, name), encoding="utf-8", errors="replace") as f:
                    text = f.read().replace("\\\n", " ")
                for line in text.splitlines():
                    _, _, deps = line.partition(": ")
                    for dep in re.split(r"(?<!\\)\s+", deps.strip()):
                        dep = dep.replace("\\ ", " ")
                        if dep.endswith((".h", ".hpp", ".hxx", ".inc", ".tcc")) or "/include/c++/" in dep:
                            headers.add(os.path.normpath(os.path.join(build, dep)))
    return headers


def dpkg_owners(paths):
    """{path: package} for the paths an installed package holds (the path as
    given, or where it leads through links)."""
    candidates = {}
    for path in paths:
        for form in (os.path.normpath(path), os.path.realpath(path)):
            candidates.setdefault(form, set()).add(path)
    owners = {}
    names = sorted(candidates)
    for i in range(0, len(names), 200):
        out = subprocess.run(["dpkg", "-S", *names[i:i + 200]], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True).stdout
        for line in out.splitlines():
            if line.startswith("diversion ") or ": " not in line:
                continue
            packages, _, path = line.partition(": ")
            for original in candidates.get(path, ()):
                owners.setdefault(original, packages.split(",")[0].strip().split(":")[0])
    return owners


def package_facts(package):
    fields = ["Package", "Version", "Architecture", "source:Package", "source:Version", "Homepage"]
    out = subprocess.run(["dpkg-query", "-W", "-f=" + "\t".join("${%s}" % f for f in fields), package],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, check=True).stdout
    return dict(zip(fields, out.split("\t")))


def dep5_paragraphs(text):
    """The paragraphs of a machine-readable copyright file, each a dict of
    its fields (continuation lines dropped)."""
    paragraphs = []
    for block in re.split(r"\n\s*\n", text):
        fields = {}
        for line in block.splitlines():
            m = re.match(r"^([A-Za-z-]+):\s*(.*)$", line)
            if m:
                fields[m.group(1).lower()] = m.group(2).strip()
        if fields:
            paragraphs.append(fields)
    return paragraphs


def licences_of(copyright_text, source_files=()):
    """(licence names, every licence the file names) of a copyright file:
    in Debian's machine-readable format the licences of the "Files: *"
    paragraph and of the paragraphs naming `source_files` patterns; in free
    form the licence of a known statement. Empty when none is found."""
    if copyright_text.startswith("Format:"):
        paragraphs = dep5_paragraphs(copyright_text)
        named = sorted({p["license"] for p in paragraphs if p.get("license")})
        chosen = []
        for p in paragraphs:
            patterns = p.get("files", "").split()
            if p.get("license") and ("*" in patterns or any(s in patterns for s in source_files)):
                if p["license"] not in chosen:
                    chosen.append(p["license"])
        return chosen, named
    for statement, licence in FREE_FORM_LICENCES:
        if statement.search(copyright_text):
            return [licence], [licence]
    return [], []


def purl(name, version, arch):
    return "pkg:deb/debian/%s@%s?arch=%s" % (name, urllib.parse.quote(version, safe=".-~_"), arch)


def make_sbom(args):
    root = os.path.realpath(args.root)
    build = os.path.realpath(args.build)
    deps = os.path.realpath(args.deps)

    def shown(path):
        """A path as the bill of materials names it: a system path as it is,
        one in the project's folder relative to it."""
        path = os.path.normpath(path)
        real = os.path.realpath(path)
        return os.path.relpath(real, root) if real.startswith(root + os.sep) else path

    # What was built here from Debian source packages, by library file name.
    built_here = {}
    with open(os.path.join(deps, "sources", "sources.tsv"), encoding="utf-8") as f:
        next(f)
        for line in f:
            library, name, source, version = line.rstrip("\n").split("\t")
            built_here[library] = {"name": name, "source": source, "version": version}
    # Which files of a source package a library built here comes from.
    source_files = {"minizip": ("contrib/minizip/*",), "pcre2": ("src/*", "src/sljit/*")}

    components = {}  # key -> {"facts", "files", "how"}

    def add(key, facts, path, how):
        c = components.setdefault(key, {"facts": facts, "files": set(), "headers": 0, "how": set()})
        if how == "linked":
            c["files"].add(shown(path))
        else:
            c["headers"] += 1
        c["how"].add(how)

    linked = linked_files(args.map)
    system = {}
    for path in linked:
        absolute = os.path.normpath(path if os.path.isabs(path) else os.path.join(build, path))
        if absolute.startswith(deps + os.sep):
            here = built_here.get(os.path.basename(absolute))
            if not here:
                sys.exit("release_files: %s was linked but build/deps/sources/sources.tsv does not name it"
                         % absolute)
            add(("built", here["name"]), here, absolute, "linked")
        elif absolute.startswith(build + os.sep) or absolute.startswith(root + os.sep):
            continue  # the program's own objects and libraries
        else:
            system[absolute] = "linked"
    for header in depfile_headers(build):
        rel = os.path.relpath(header, build)
        top = rel.split(os.sep, 1)[0]
        if top in HEADER_COPIES:
            system.setdefault(os.path.join(HEADER_COPIES[top], rel.split(os.sep, 1)[1]), "headers")
        elif header.startswith(deps + os.sep + "include" + os.sep):
            # The headers each built-here library installed: minizip's
            # folder, pcre2.h.
            for here in built_here.values():
                if os.path.relpath(header, os.path.join(deps, "include")).startswith(here["name"]):
                    add(("built", here["name"]), here, header, "headers")
        elif not header.startswith(root + os.sep):
            system.setdefault(header, "headers")
    owners = dpkg_owners(system)
    missing = sorted(p for p in system if system[p] == "linked" and p not in owners)
    if missing:
        sys.exit("release_files: no installed package holds " + ", ".join(missing))
    for path, how in sorted(system.items()):
        if path in owners:
            add(("deb", owners[path]), None, path, how)

    os.makedirs(args.licenses, exist_ok=True)
    entries = []
    for key in sorted(components):
        c = components[key]
        kind, name = key
        if kind == "deb":
            facts = package_facts(name)
            copyright_path = os.path.join("/usr/share/doc", name, "copyright")
            version, arch = facts["Version"], facts["Architecture"]
            ref = purl(name, version, arch)
            properties = [{"name": "debian:package", "value": name},
                          {"name": "debian:source", "value": "%s %s" % (facts["source:Package"],
                                                                         facts["source:Version"])}]
            files_of_source = ()
        else:
            facts = c["facts"]
            copyright_path = os.path.join(deps, "sources", name + ".copyright")
            version = facts["version"]
            ref = purl(facts["source"], version, "source")
            properties = [{"name": "debian:source", "value": "%s %s" % (facts["source"], version)},
                          {"name": "drevanix:built-by", "value": "scripts/bootstrap.sh"}]
            files_of_source = source_files.get(name, ())
        with open(copyright_path, encoding="utf-8", errors="replace") as f:
            copyright_text = f.read()
        chosen, named = licences_of(copyright_text, files_of_source)
        if not chosen:
            sys.exit("release_files: no licence found for %s in %s" % (name, copyright_path))
        licence_file = name + ".copyright"
        shutil.copyfile(copyright_path, os.path.join(args.licenses, licence_file))
        licences = ([{"expression": chosen[0]}] if len(chosen) == 1 and " WITH " in chosen[0]
                    else [{"license": {"name": n}} for n in chosen])
        properties += [{"name": "drevanix:how", "value": how} for how in sorted(c["how"])]
        properties += [{"name": "drevanix:linked-file", "value": path} for path in sorted(c["files"])]
        if c["headers"]:
            properties.append({"name": "drevanix:headers-compiled-in", "value": str(c["headers"])})
        properties += [{"name": "debian:copyright-license", "value": n} for n in named]
        properties.append({"name": "drevanix:license-file",
                           "value": os.path.basename(args.licenses.rstrip("/")) + "/" + licence_file})
        entries.append({"type": "library", "bom-ref": ref, "name": name, "version": version, "purl": ref,
                        "licenses": licences, "properties": properties})

    with open(args.exe, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    when = datetime.datetime.fromtimestamp(int(args.commit_time), datetime.timezone.utc)
    program = "DrevanixCleaner@" + args.version
    sbom = {
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        "serialNumber": "urn:uuid:%s" % uuid.uuid5(uuid.NAMESPACE_URL,
                                                   "drevanix-cleaner:%s:%s:%s" % (args.version, args.commit, digest)),
        "version": 1,
        "metadata": {
            "timestamp": when.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "tools": {"components": [{"type": "application", "name": "scripts/release_files.py"}]},
            "component": {"type": "application", "bom-ref": program, "name": "DrevanixCleaner",
                          "version": args.version,
                          "hashes": [{"alg": "SHA-256", "content": digest}],
                          "properties": [{"name": "drevanix:commit", "value": args.commit},
                                         {"name": "drevanix:file", "value": os.path.basename(args.exe)}]},
        },
        "components": entries,
        "dependencies": [{"ref": program, "dependsOn": [e["bom-ref"] for e in entries]}]
                        + [{"ref": e["bom-ref"], "dependsOn": []} for e in entries],
    }
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(sbom, f, indent=2, sort_keys=False)
        f.write("\n")


# The README's sections for developers: everything else is for the
# administrators who run the program.
DEVELOPER_SECTIONS = ("Two commands", "Building and testing here")


def make_readme(readme, out):
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    parts = re.split(r"(?m)^(?=## )", text)
    kept = [p for p in parts if not p.startswith(tuple("## " + s for s in DEVELOPER_SECTIONS))]
    with open(out, "w", encoding="utf-8") as f:
        f.write("".join(kept).rstrip("\n") + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    s = sub.add_parser("sbom")
    for option in ("map", "build", "deps", "root", "exe", "version", "commit", "commit-time", "out", "licenses"):
        s.add_argument("--" + option, required=True)
    r = sub.add_parser("readme")
    r.add_argument("readme")
    r.add_argument("out")
    args = parser.parse_args()
    if args.command == "sbom":
        make_sbom(args)
    else:
        make_readme(args.readme, args.out)


if __name__ == "__main__":
    main()
