"""The resources embedded in the built program, read from the file itself:
the version resource (fixed numbers and strings) and the manifest (identity
version, administrator rights, common controls 6)."""
import os
import struct
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(__file__))
import winelib  # noqa: E402

RT_VERSION = 16
RT_MANIFEST = 24
VERSION = "1.0.3.0"


def resources(path):
    """{(type id, name id): data} of a 32-bit PE file's resource tree (first
    language of each name)."""
    with open(path, "rb") as f:
        image = f.read()
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    assert image[pe:pe + 4] == b"PE\0\0"
    sections, optional_size = struct.unpack_from("<H12xH", image, pe + 6)
    optional = pe + 24
    assert struct.unpack_from("<H", image, optional)[0] == 0x10B, "not a PE32 image"
    root_rva = struct.unpack_from("<I", image, optional + 96 + 2 * 8)[0]
    table = []
    for i in range(sections):
        size, rva, raw_size, raw = struct.unpack_from("<IIII", image, optional + optional_size + 40 * i + 8)
        table.append((rva, max(size, raw_size), raw))

    def offset(rva):
        for start, size, raw in table:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError("RVA %#x outside every section" % rva)

    root = offset(root_rva)

    def entries(directory):
        named, ids = struct.unpack_from("<HH", image, root + directory + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", image, root + directory + 16 + 8 * i)
            yield name, target

    found = {}
    for type_id, names in entries(0):
        for name_id, languages in entries(names & 0x7FFFFFFF):
            _, leaf = next(entries(languages & 0x7FFFFFFF))
            data_rva, size = struct.unpack_from("<II", image, root + leaf)
            found[(type_id, name_id)] = image[offset(data_rva):offset(data_rva) + size]
    return found


def version_blocks(data, at=0):
    """(key, value, children) of one VS_VERSIONINFO-shaped block."""
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_end = at + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at + 6:key_end].decode("utf-16-le")
    value_at = (key_end + 2 + 3) & ~3
    value_size = value_length * 2 if kind == 1 else value_length
    value = data[value_at:value_at + value_size]
    if kind == 1:
        value = value.decode("utf-16-le").rstrip("\0")
    children = []
    child = (value_at + value_size + 3) & ~3
    while child < end:
        children.append(version_blocks(data, child))
        child = (child + struct.unpack_from("<H", data, child)[0] + 3) & ~3
    return key, value, children


class VersionResource(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.resources = resources(winelib.PROGRAM)

    def test_fixed_numbers_and_strings_carry_the_version(self):
        key, fixed, children = version_blocks(self.resources[(RT_VERSION, 1)])
        self.assertEqual(key, "VS_VERSION_INFO")
        signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
        self.assertEqual(signature, 0xFEEF04BD)
        numbers = tuple(int(n) for n in VERSION.split("."))
        self.assertEqual((file_ms >> 16, file_ms & 0xFFFF, file_ls >> 16, file_ls & 0xFFFF), numbers)
        self.assertEqual((product_ms >> 16, product_ms & 0xFFFF, product_ls >> 16, product_ls & 0xFFFF), numbers)
        string_info = [c for c in children if c[0] == "StringFileInfo"]
        self.assertEqual(len(string_info), 1)
        tables = string_info[0][2]
        self.assertEqual([t[0] for t in tables], ["040904b0"])
        strings = {k: v for k, v, _ in tables[0][2]}
        self.assertEqual(strings, {
            "CompanyName": "Drevanix Cleaner",
            "FileDescription": "Win32/Drevanix and Win32/Ombrek cleaner",
            "FileVersion": VERSION,
            "InternalName": "DrevanixCleaner",
            "OriginalFilename": "DrevanixCleaner.exe",
            "ProductName": "Drevanix Cleaner",
            "ProductVersion": VERSION,
        })

    def test_manifest_names_the_version_administrator_rights_and_common_controls(self):
        manifest = ET.fromstring(self.resources[(RT_MANIFEST, 1)])
        v1 = "{urn:schemas-microsoft-com:asm.v1}"
        v3 = "{urn:schemas-microsoft-com:asm.v3}"
        identity = manifest.find(v1 + "assemblyIdentity")
        self.assertEqual(identity.get("version"), VERSION)
        self.assertEqual(identity.get("name"), "Drevanix.Cleaner")
        self.assertEqual(identity.get("processorArchitecture"), "x86")
        controls = manifest.find(f"{v1}dependency/{v1}dependentAssembly/{v1}assemblyIdentity")
        self.assertEqual((controls.get("name"), controls.get("version")),
                         ("Microsoft.Windows.Common-Controls", "6.0.0.0"))
        level = manifest.find(f"{v3}trustInfo/{v3}security/{v3}requestedPrivileges/{v3}requestedExecutionLevel")
        self.assertEqual((level.get("level"), level.get("uiAccess")), ("requireAdministrator", "false"))
        ws = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
        long_paths = manifest.find(f"{v3}application/{v3}windowsSettings/{ws}longPathAware")
        self.assertIsNotNone(long_paths)
        self.assertEqual(long_paths.text, "true")


if __name__ == "__main__":
    unittest.main(verbosity=2)
