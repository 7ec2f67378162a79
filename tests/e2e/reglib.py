"""Registry fixtures for tests: plant keys and values, snapshot a subtree, diff.

Everything runs through the fixture program tests/tools/regfix.exe inside a
Wine prefix (see winelib.Prefix), one Wine process per call, so batch your
work: build one Plan with every key, value and lock, plant it once, and take
all snapshots of a check in one `snapshots` call.

Paths are full native paths: machine keys r"\\Registry\\Machine\\Software\\X",
user keys r"\\Registry\\User\\<SID>\\Software\\X" (see `machine()` and
`user()`). Views: `view=32` or `view=64` adds KEY_WOW64_32KEY or
KEY_WOW64_64KEY to every open of that step; `None` is the process default,
which for the 32-bit programs here is the 32-bit view (HKLM\\Software then
lands in Wow6432Node on a 64-bit prefix).

Planting (each method returns the plan, so calls chain):

    plan = reglib.Plan()
    plan.value(key, "name", reglib.REG_SZ, "text")            # str -> UTF-16LE + NUL
    plan.value(key, "a\\0b", reglib.REG_MULTI_SZ, reglib.multi_sz(["x", "", "y"]))
    plan.value(key, "raw", reglib.REG_SZ, b"a\\x00b")            # bytes as given: odd
                                                             # length, unterminated...
    plan.fill(key, "huge", reglib.REG_BINARY, b"\\xab", 1 << 20) # repeated pattern
    plan.key(key, view=64)                                   # create an empty key
    plan.volatile_key(key, view=64)                          # ... volatile (gone at a wineserver restart)
    plan.deny_all(key)                                       # DACL: Everyone denied all
    plan.sddl(key, "O:BAD:P(A;;KR;;;SY)")                    # owner and DACL from SDDL
    plan.user_hive("S-1-5-21-1-2-3-1001", r"C:\\users\\extra") # \\Registry\\User\\SID + ProfileList
    plan.delete_tree(key); plan.delete_value(key, name)
    reglib.plant(prefix, plan)          # raises PlantError when a step fails

Extra user hives exist only while the prefix's wineserver runs (winelib
starts a persistent one): plant them and check before `prefix.close()`.

Snapshots:

    snap = reglib.snapshot(prefix, key, view=32)
    # {"": Key, "Sub": Key, "Sub\\Deeper": Key, ...}  (paths relative to `key`)
    # Key.values: {name: (type, bytes)}; Key.owner: "S-1-5-32-544" or None;
    # Key.aces: [("A"|"D"|"?n", flags, mask, sid), ...] or None (no DACL);
    # Key.denied: NTSTATUS when the key could not be opened to read (no
    # values, owner or aces then), else None.
    # Key.sddl: owner and access list as SDDL ("O:BAD:P(A;;KR;;;SY)"), read
    # even for a denied key when its security can be read; else None.
    # A missing root gives {}.
    a, b = reglib.snapshots(prefix, [(key, 32), (key, 64)])  # one Wine start
    reglib.diff(before, after)  # [] when identical; else readable lines
    reglib.diff(before, after, ignore_security=True)
    reglib.is_volatile(prefix, key, view=64)  # it takes no persistent subkey

Command-line use of the program itself is documented in tests/tools/regfix.cpp.
"""
import os
import struct
import tempfile

from winelib import tool

REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD = 0, 1, 2, 3, 4
REG_MULTI_SZ, REG_QWORD = 7, 11

MACHINE = "\\Registry\\Machine"
USERS = "\\Registry\\User"
DEFAULT_USER_SID = "S-1-5-21-0-0-0-1000"
PROFILE_LIST = MACHINE + "\\Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList"


def machine(subpath):
    return MACHINE + "\\" + subpath


def user(sid, subpath):
    return USERS + "\\" + sid + "\\" + subpath


# -- data helpers ----------------------------------------------------------------
def utf16(text):
    return text.encode("utf-16-le", "surrogatepass")


def sz(text):
    """REG_SZ / REG_EXPAND_SZ data: the text with its NUL."""
    return utf16(text + "\0")


def multi_sz(strings):
    """REG_MULTI_SZ data: every string with its NUL, then the closing NUL."""
    return b"".join(utf16(s + "\0") for s in strings) + b"\0\0"


def dword(value):
    return struct.pack("<I", value)


def text_of(data):
    """Decodes UTF-16LE data (a lone odd byte is dropped)."""
    return data[: len(data) // 2 * 2].decode("utf-16-le", "surrogatepass")


# -- planting ----------------------------------------------------------------------
def _text_token(text):
    return "u:" + utf16(text).hex() if text else "-"


def _data_token(data):
    return data.hex() if data else "-"


def _view_token(view):
    return {None: "none", 32: "32", 64: "64"}[view]


def _windows_path(unix_path):
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


class PlantError(Exception):
    pass


class Plan:
    """An ordered list of regfix commands."""

    def __init__(self):
        self.lines = []
        self._view = None

    def _line(self, view, *tokens):
        if view != self._view:
            self.lines.append("view " + _view_token(view))
            self._view = view
        self.lines.append(" ".join(tokens))
        return self

    def key(self, path, view=None):
        return self._line(view, "key", _text_token(path))

    def value(self, path, name, type_, data, view=None):
        if isinstance(data, str):
            data = sz(data)
        return self._line(view, "set", _text_token(path), _text_token(name), str(type_), _data_token(data))

    def fill(self, path, name, type_, pattern, count, view=None):
        return self._line(view, "fill", _text_token(path), _text_token(name), str(type_),
                          _data_token(pattern), str(count))

    def delete_value(self, path, name, view=None):
        return self._line(view, "delvalue", _text_token(path), _text_token(name))

    def delete_tree(self, path, view=None):
        return self._line(view, "deltree", _text_token(path))

    def volatile_key(self, path, view=None):
        """Creates `path` with its last step volatile (its parents persistent
        where missing)."""
        return self._line(view, "volatile", _text_token(path))

    def volatility(self, path, out_file, view=None):
        return self._line(view, "volatility", _text_token(path), _text_token(_windows_path(out_file)))

    def link(self, path, target, view=None):
        """Creates `path` as a registry symbolic link to the native path `target`."""
        return self._line(view, "link", _text_token(path), _text_token(target))

    def save(self, path, windows_file, view=None):
        """Writes `path`'s subtree as a hive file (a Windows path in the prefix)."""
        return self._line(view, "save", _text_token(path), _text_token(windows_file))

    def load(self, name, windows_file):
        """Mounts a hive file at \\Registry\\User\\<name>."""
        return self._line(self._view, "load", _text_token(name), _text_token(windows_file))

    def unload(self, name):
        return self._line(self._view, "unload", _text_token(name))

    def subkeys(self, path, out_file, view=None):
        return self._line(view, "subkeys", _text_token(path), _text_token(_windows_path(out_file)))

    def deny_all(self, path, view=None):
        return self._line(view, "denyall", _text_token(path))

    def sddl(self, path, sddl, view=None):
        """Sets the key's owner, group (when given) and access list from SDDL."""
        return self._line(view, "sddl", _text_token(path), sddl)

    def user_hive(self, sid, profile_dir):
        return self._line(self._view, "user", _text_token(sid), _text_token(profile_dir))

    def dump(self, path, out_file, view=None):
        return self._line(view, "dump", _text_token(path), _text_token(_windows_path(out_file)))


def run_plan(prefix, plan):
    """Runs a plan in the prefix; raises PlantError with regfix's message."""
    fd, script = tempfile.mkstemp(prefix="regfix-", suffix=".txt")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write("\n".join(plan.lines) + "\n")
        code, text = prefix.wine([tool("regfix"), _windows_path(script)])
    finally:
        os.remove(script)
    if code != 0:
        raise PlantError("regfix failed (%d): %s" % (code, text.strip()))
    return text


def plant(prefix, *plans):
    """Runs one or more plans in one Wine start."""
    merged = Plan()
    for plan in plans:
        merged.lines.append("view none")
        merged.lines.extend(plan.lines)
    return run_plan(prefix, merged)


# -- snapshots -----------------------------------------------------------------------
class Key:
    __slots__ = ("values", "owner", "aces", "denied", "sddl")

    def __init__(self):
        self.values = {}
        self.owner = None
        self.aces = None
        self.denied = None
        self.sddl = None

    def __repr__(self):
        return "Key(values=%r, owner=%r, aces=%r, denied=%r, sddl=%r)" % (
            self.values, self.owner, self.aces, self.denied, self.sddl)


def parse_dump(text):
    lines = text.splitlines()
    if not lines or lines[0] != "regfix-dump 1":
        raise ValueError("not a regfix snapshot")
    keys = {}
    current = None
    for line in lines[1:]:
        parts = line.split(" ")
        kind = parts[0]
        if kind == "missing":
            return {}
        if kind in ("key", "denied"):
            rel = "" if parts[1] == "-" else bytes.fromhex(parts[1]).decode("utf-16-le", "surrogatepass")
            current = keys[rel] = Key()
            if kind == "denied":
                current.denied = int(parts[2], 16)
        elif kind == "owner":
            current.owner = None if parts[1] == "-" else parts[1]
            current.aces = []
        elif kind == "ace":
            current.aces.append((parts[1], int(parts[2], 16), int(parts[3], 16), parts[4]))
        elif kind == "sddl":
            current.sddl = None if parts[1] == "-" else parts[1]
        elif kind == "nodacl":
            current.aces = None
        elif kind == "value":
            name = "" if parts[1] == "-" else bytes.fromhex(parts[1]).decode("utf-16-le", "surrogatepass")
            data = b"" if parts[3] == "-" else bytes.fromhex(parts[3])
            current.values[name] = (int(parts[2]), data)
    return keys


def snapshots(prefix, roots):
    """Snapshots of several (path, view) roots, one Wine start."""
    tmp = tempfile.mkdtemp(prefix="regfix-dump-")
    plan = Plan()
    files = []
    for i, (path, view) in enumerate(roots):
        out = os.path.join(tmp, "%d.txt" % i)
        files.append(out)
        plan.dump(path, out, view)
    run_plan(prefix, plan)
    result = []
    for out in files:
        with open(out, encoding="utf-8") as f:
            result.append(parse_dump(f.read()))
        os.remove(out)
    os.rmdir(tmp)
    return result


def snapshot(prefix, root, view=None):
    return snapshots(prefix, [(root, view)])[0]


def _show(data, type_):
    if type_ in (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) and len(data) % 2 == 0:
        return "%r (%s)" % (text_of(data), data.hex())
    return data.hex() or "<empty>"


def diff(a, b, ignore_security=False):
    """Differences from snapshot a to snapshot b, as readable lines."""
    out = []
    for path in sorted(set(a) | set(b)):
        shown = path or "<root>"
        if path not in b:
            out.append("key removed: %s" % shown)
            continue
        if path not in a:
            out.append("key added: %s" % shown)
            continue
        ka, kb = a[path], b[path]
        if ka.denied != kb.denied:
            out.append("key %s: denied %r -> %r" % (shown, ka.denied, kb.denied))
        if not ignore_security:
            if ka.owner != kb.owner:
                out.append("key %s: owner %s -> %s" % (shown, ka.owner, kb.owner))
            if ka.aces != kb.aces:
                out.append("key %s: access list %r -> %r" % (shown, ka.aces, kb.aces))
            if ka.sddl != kb.sddl:
                out.append("key %s: security %s -> %s" % (shown, ka.sddl, kb.sddl))
        for name in sorted(set(ka.values) | set(kb.values)):
            label = "%s [%r]" % (shown, name)
            if name not in kb.values:
                out.append("value removed: %s" % label)
            elif name not in ka.values:
                out.append("value added: %s = %s" % (label, _show(kb.values[name][1], kb.values[name][0])))
            elif ka.values[name] != kb.values[name]:
                (ta, da), (tb, db) = ka.values[name], kb.values[name]
                out.append("value changed: %s type %d -> %d, %s -> %s" % (label, ta, tb, _show(da, ta), _show(db, tb)))
    return out


def is_volatile(prefix, path, view=None):
    """Whether the key at `path` is volatile: it takes no persistent subkey
    (one Wine start; a probe subkey is deleted again)."""
    fd, out = tempfile.mkstemp(prefix="regfix-volatility-")
    os.close(fd)
    try:
        run_plan(prefix, Plan().volatility(path, out, view))
        with open(out, encoding="utf-8") as f:
            return f.read().strip() == "volatile"
    finally:
        os.remove(out)


def subkey_names(prefix, path, view=None):
    """The names of the subkeys of `path` (one Wine start)."""
    fd, out = tempfile.mkstemp(prefix="regfix-subkeys-")
    os.close(fd)
    try:
        run_plan(prefix, Plan().subkeys(path, out, view))
        with open(out, encoding="utf-8") as f:
            return [bytes.fromhex(line).decode("utf-16-le") for line in f.read().split()]
    finally:
        os.remove(out)
