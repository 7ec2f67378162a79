#!/usr/bin/env python3
"""Checks that the product keeps no process-wide mutable state.

Everything a run needs is built by the entry point (app/EntryPoint.cpp) or by
the cleaner and passed down; nothing a run changes lives in the process
beyond the objects that hold it. So no product source (app/, archive/, base/,
cleaner/, log/, platform/, report/) may hold a variable that outlives its
objects and can still change:

  - a function-local `static` variable that is not const or constexpr;
  - a variable at namespace scope (anonymous namespaces included, `extern`
    declarations too) that is not const or constexpr;
  - a `static` data member that is not const or constexpr.

A pointer counts as const only when the pointer itself is (`const T* const`,
not `const T*`). Code that only the test build compiles (between
`#ifdef DREVANIX_TEST_SEAMS` and its `#else` or `#endif`, or after `#else` of
`#ifndef DREVANIX_TEST_SEAMS`) is left out: the seams are not the product.
ALLOWED names the files that may hold such state, and why.

The reading is a light one, made for this code base: comments, literals and
preprocessor lines are dropped, braces are followed as namespace, class,
function, block or initialiser scopes, and a namespace-scope declaration
with parentheses before any `=` reads as a function declaration (write a
variable's initialiser with `=` or braces).

Prints one line per variable found and exits with 1; prints nothing and
exits with 0 when there is none.

    check_static_state.py [ROOT]
"""
import os
import re
import sys

CHECKED = ["app", "archive", "base", "cleaner", "log", "platform", "report"]
SOURCES = (".h", ".cpp")

# Files that may keep process-wide state, with the reason.
ALLOWED = {
    "base/DynamicFunctions.h": "the dynamic function table: filled once, then only read",
    "base/DynamicFunctions.cpp": "the dynamic function table: filled once, then only read",
    "base/TestSeams.h": "the test seams: test builds only",
    "base/TestSeams.cpp": "the test seams: test builds only",
}

SEAM_MACRO = "DREVANIX_TEST_SEAMS"

TOKEN = re.compile(
    r"(?P<id>[A-Za-z_]\w*)|(?P<num>\.?\d(?:[\w.]|[eEpP][+-])*)|(?P<str>\"\")|"
    r"(?P<op>::|->|\+\+|--|<<=|>>=|<=|>=|==|!=|&&|\|\||\+=|-=|\*=|/=|%=|&=|\|=|\^=|\.\.\.|\S)")

KEYWORDS_NOT_TYPES = {"return", "else", "do", "try", "case", "default", "throw", "co_return"}
SKIPPED_DECLARATIONS = {"using", "typedef", "friend", "namespace", "static_assert", "class", "struct", "union",
                        "enum", "template", "operator"}
QUALIFIERS = {"extern", "inline", "static", "thread_local", "mutable", "volatile", "register"}


def strip_comments_and_literals(text):
    """Comments become blanks (their newlines kept), string and character
    literals an empty string token; a raw string's text is dropped too."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == "/" and text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
        elif c == "/" and text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append("\n" * text.count("\n", i, end) or " ")
            i = end
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")
                                                       or text[i - 1] in "LuU8"):
            open_paren = text.find("(", i + 2)
            delimiter = text[i + 2:open_paren]
            end = text.find(")" + delimiter + '"', open_paren)
            end = n if end < 0 else end + len(delimiter) + 2
            out.append('""' + "\n" * text.count("\n", i, end))
            i = end
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum() and _in_number(text, i):
                out.append(c)  # a digit separator
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append('""')
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def _in_number(text, i):
    j = i - 1
    while j >= 0 and (text[j].isalnum() or text[j] in "'."):
        j -= 1
    return text[j + 1].isdigit()


def drop_preprocessor(text):
    """Blanks preprocessor lines and the test-build-only branches of the
    seams' conditionals; line numbers stay."""
    lines = text.split("\n")
    stack = []  # per open conditional: [seam test, this branch is the test build's]
    continued = False
    for index, line in enumerate(lines):
        stripped = line.strip()
        if continued or stripped.startswith("#"):
            directive = stripped.lstrip("#").strip() if not continued else ""
            continued = line.endswith("\\")
            lines[index] = ""
            word = directive.split("(")[0].split()
            word = word[0] if word else ""
            seam = SEAM_MACRO in directive
            if word in ("if", "ifdef", "ifndef"):
                negated = word == "ifndef" or "!" in directive
                stack.append([seam, seam and not negated])
            elif word in ("else", "elif") and stack:
                top = stack[-1]
                top[1] = top[0] and not top[1]
            elif word == "endif" and stack:
                stack.pop()
            continue
        if any(test_build for _, test_build in stack):
            lines[index] = ""
    return "\n".join(lines)


def tokens(text):
    line = 1
    at = 0
    for match in TOKEN.finditer(text):
        line += text.count("\n", at, match.start())
        at = match.start()
        yield match.group(0), line


def top_level(statement):
    """The statement's tokens with their depth in parentheses and brackets."""
    depth = 0
    for token, line in statement:
        if token in ")]":
            depth -= 1
        yield token, line, depth
        if token in "([":
            depth += 1


def strip_template_header(statement):
    while statement and statement[0][0] == "template":
        depth = 0
        for i, (token, _) in enumerate(statement[1:], 1):
            if token == "<":
                depth += 1
            elif token == ">":
                depth -= 1
                if depth == 0:
                    statement = statement[i + 1:]
                    break
            elif token == ">>":
                depth -= 2
                if depth <= 0:
                    statement = statement[i + 1:]
                    break
        else:
            return []
    return statement


def strip_attributes(statement):
    out = []
    i = 0
    while i < len(statement):
        if statement[i][0] == "[" and i + 1 < len(statement) and statement[i + 1][0] == "[":
            depth = 0
            while i < len(statement):
                depth += {"[": 1, "]": -1}.get(statement[i][0], 0)
                i += 1
                if depth == 0:
                    break
            continue
        out.append(statement[i])
        i += 1
    return out


def declared_variable(statement):
    """(name, line, is_const) when the statement declares a variable, else None."""
    statement = strip_attributes(strip_template_header(statement))
    if not statement:
        return None
    words = [token for token, _ in statement]
    if words[0] in SKIPPED_DECLARATIONS or words[0] in KEYWORDS_NOT_TYPES or words == ["<classbody>"]:
        return None
    if "operator" in words:
        return None
    if "constexpr" in words or "consteval" in words or "constinit" in words and "const" in words:
        return None
    # The declarator ends at the first top-level '=' or initialiser.
    declarator = []
    function_pointer = None
    for i, (token, line, depth) in enumerate(top_level(statement)):
        if depth == 0 and token in ("=", "{}", "{"):
            break
        if depth == 0 and token == "(":
            inner = statement[i + 1:i + 4]
            if inner and inner[0][0] in ("*", "&"):
                function_pointer = i
            elif function_pointer is None:
                return None  # a function declaration
        declarator.append((token, line))
    if function_pointer is not None:
        group = []
        for token, line, depth in top_level(statement[function_pointer + 1:]):
            if depth < 0:
                break
            group.append((token, line))
        names = [(t, l) for t, l in group if re.match(r"[A-Za-z_]", t) and t != "const"]
        if not names:
            return None
        name, line = names[-1]
        after_star = [t for t, _ in group][[t for t, _ in group].index("*") + 1:] if "*" in [t for t, _ in group] else []
        return name, line, "const" in after_star
    # Drop array bounds after the name.
    while declarator and declarator[-1][0] == "]":
        depth = 0
        while declarator:
            token = declarator.pop()[0]
            depth += {"]": 1, "[": -1}.get(token, 0)
            if depth == 0:
                break
    if len(declarator) < 2:
        return None
    name, line = declarator[-1]
    if not re.match(r"[A-Za-z_]\w*$", name) or name in QUALIFIERS or name == "const":
        return None
    type_part = [token for token, _ in declarator[:-1]]
    # A static data member defined outside its class: "T Class::name".
    while len(type_part) >= 2 and type_part[-1] == "::" and re.match(r"[A-Za-z_]", type_part[-2]):
        type_part = type_part[:-2]
    if not any(re.match(r"[A-Za-z_]", t) and t not in QUALIFIERS for t in type_part):
        return None
    pointers = [i for i, t in enumerate(type_part) if t in ("*", "&", "&&")]
    if pointers:
        last = pointers[-1]
        if type_part[last] == "*":
            return name, line, "const" in type_part[last + 1:]
        return name, line, "const" in type_part[:last]
    return name, line, "const" in type_part


class Scope:
    def __init__(self, kind, continues):
        self.kind = kind  # "namespace", "class", "enum", "function", "block", "init"
        self.continues = continues  # the braces are part of the enclosing statement
        self.statement = []


def unbalanced_paren(statement):
    depth = 0
    for token, _ in statement:
        depth += {"(": 1, ")": -1}.get(token, 0)
    return depth > 0


def has_top_level_assignment(statement):
    words = [token for token, _ in statement]
    if "operator" in words:
        return False
    return any(t == "=" and d == 0 for t, _, d in top_level(statement))


def opening(scope, statement):
    """What a '{' opens, from its scope and the statement before it: the
    new scope's kind and whether the statement goes on past its braces."""
    words = [token for token, _ in strip_attributes(strip_template_header(statement))]
    previous = statement[-1][0] if statement else ""
    lambda_body = previous in (")", "]", "mutable", "noexcept")
    if scope.kind in ("init", "enum"):
        return ("block" if lambda_body else "init"), True
    if scope.kind in ("namespace", "class"):
        if words[:1] == ["namespace"] or words[:2] == ["inline", "namespace"]:
            return "namespace", False
        if words == ["extern", '""']:
            return "namespace", False
        if has_top_level_assignment(statement):
            return ("block" if lambda_body else "init"), True
        if words[:1] in (["class"], ["struct"], ["union"]) or words[:2] in (
                ["typedef", "struct"], ["typedef", "class"], ["typedef", "union"]):
            return "class", False
        if words[:1] == ["enum"] or words[:2] == ["typedef", "enum"]:
            return "enum", False
        if any(t == "(" and d == 0 for t, _, d in top_level(statement)):
            return "function", False
        return "init", True
    # Inside a function.
    if "static" in words or "thread_local" in words:
        return ("block" if lambda_body else "init"), True
    if words[:1] in (["class"], ["struct"], ["union"], ["enum"]):
        return "class", False
    if not words or lambda_body or previous in (";", ":", "else", "do", "try"):
        return "block", has_top_level_assignment(statement) or unbalanced_paren(statement)
    return "init", True


def problems_in(text, relpath):
    text = drop_preprocessor(strip_comments_and_literals(text))
    scopes = [Scope("namespace", False)]
    found = []

    def finish(scope):
        statement = scope.statement
        scope.statement = []
        if not statement:
            return
        words = [token for token, _ in statement]
        if scope.kind in ("function", "block"):
            if "static" not in words and "thread_local" not in words:
                return
            start = words.index("static") if "static" in words else words.index("thread_local")
            what = "function-local static"
            statement = statement[start:]
        elif scope.kind == "class":
            if "static" not in words:
                return
            what = "static data member"
            statement = statement[words.index("static"):]
        elif scope.kind == "namespace":
            what = "namespace-scope variable"
        else:
            return
        declared = declared_variable(statement)
        if declared and not declared[2]:
            name, line, _ = declared
            found.append("%s:%d: %s is a %s that is not const; a run's state is built by the entry point or "
                         "the cleaner and passed down" % (relpath, line, name, what))

    for token, line in tokens(text):
        scope = scopes[-1]
        if token == "{":
            kind, continues = opening(scope, scope.statement)
            if continues:
                scope.statement.append(("{", line))
            else:
                scope.statement = []
            scopes.append(Scope(kind, continues))
            continue
        if token == "}":
            if len(scopes) == 1:
                continue
            closed = scopes.pop()
            finish(closed)
            parent = scopes[-1]
            if closed.continues:
                if parent.statement and parent.statement[-1][0] == "{":
                    parent.statement[-1] = ("{}", parent.statement[-1][1])
            elif closed.kind in ("class", "enum"):
                parent.statement = [("<classbody>", line)]
            continue
        if scope.kind in ("init", "enum"):
            scope.statement.append((token, line))
            continue
        if token == ";":
            finish(scope)
            continue
        if token == ":" and scope.kind == "class" and scope.statement and \
                scope.statement[-1][0] in ("public", "private", "protected"):
            scope.statement = []
            continue
        scope.statement.append((token, line))
    return found


def problems(root):
    found = []
    for folder in CHECKED:
        for base, dirs, files in os.walk(os.path.join(root, folder)):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(SOURCES):
                    continue
                path = os.path.join(base, name)
                relpath = os.path.relpath(path, root).replace(os.sep, "/")
                if relpath in ALLOWED:
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    found.extend(problems_in(f.read(), relpath))
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    lines = problems(root)
    for line in lines:
        print(line)
    return 1 if lines else 0


if __name__ == "__main__":
    sys.exit(main())
