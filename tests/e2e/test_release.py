"""make release, once: scripts/release.sh exports the commit into two
folders at different paths and builds it in each (one after the other,
with another time zone, locale and umask), makes the whole release in both
and refuses to go on when they differ. The checks: the two builds' programs
and SHA256SUMS are byte for byte the same, the release folder holds the
program, its bill of materials, the licences, the administrator's README
and SHA256SUMS, and says it is unsigned. Then the same release folder is
signed with a throwaway certificate made here (release.sh --sign): the
signature verifies with osslsigncode, SHA256SUMS lists the unsigned and the
signed program, and the signed program still runs under Wine (/v, which
gives the commit and the SHA-256 of the signed file).
"""
import hashlib
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import winelib  # noqa: E402
from fleetlib import run_to_file  # noqa: E402

RELEASE = os.path.join(winelib.ROOT, "scripts", "release.sh")
WORK = os.path.join(winelib.ROOT, "build", "release-e2e")
VERSION = "1.0.3.0"
NAME = "DrevanixCleaner-" + VERSION
SIGNING = ("DREVANIX_SIGN_CERT", "DREVANIX_SIGN_KEY", "DREVANIX_SIGN_KEY_PASSWORD_FILE", "DREVANIX_SIGN_TIMESTAMP_URL")


def sums(path):
    """{file: digest} of a SHA256SUMS file."""
    with open(path, encoding="utf-8") as f:
        return {line[66:]: line[:64] for line in f.read().splitlines()}


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def environment(**extra):
    env = {k: v for k, v in os.environ.items() if k not in SIGNING}
    env.update(extra)
    return env


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORK, True)
        os.makedirs(WORK)
        # The commit the release is made of: the one checked out as it starts.
        cls.commit = subprocess.run(["git", "-C", winelib.ROOT, "rev-parse", "HEAD"], stdout=subprocess.PIPE,
                                    text=True, check=True).stdout.strip()
        cls.dist = os.path.join(WORK, "dist")
        cls.builds = os.path.join(WORK, "builds")
        cls.code, cls.output = run_to_file(
            [RELEASE], os.path.join(WORK, "release.log"), cwd=WORK, timeout=3000,
            env=environment(DREVANIX_DIST=cls.dist, DREVANIX_RELEASE_WORK=cls.builds, JOBS="2"))
        cls.folder = os.path.join(cls.dist, NAME)

    @classmethod
    def tearDownClass(cls):
        if not os.environ.get("DREVANIX_KEEP_PREFIX"):
            shutil.rmtree(WORK, True)

    def test_two_builds_in_two_folders_give_the_same_release(self):
        self.assertEqual(self.code, 0, self.output)
        made = sorted(os.listdir(self.builds))
        self.assertEqual(len(made), 2, made)
        first, second = (os.path.join(self.builds, b, "release", NAME) for b in made)
        with open(os.path.join(first, "SHA256SUMS"), "rb") as a, open(os.path.join(second, "SHA256SUMS"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        with open(os.path.join(first, "DrevanixCleaner.exe"), "rb") as a, \
                open(os.path.join(second, "DrevanixCleaner.exe"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        # The release is the first build's, as it was checked.
        with open(os.path.join(first, "SHA256SUMS"), "rb") as a, \
                open(os.path.join(self.folder, "SHA256SUMS"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        exe = sums(os.path.join(self.folder, "SHA256SUMS"))["DrevanixCleaner.exe"]
        self.assertIn("both builds are identical: %s  DrevanixCleaner.exe" % exe, self.output)

    def test_the_release_folder_holds_what_an_administrator_needs(self):
        self.assertEqual(self.code, 0, self.output)
        listed = sums(os.path.join(self.folder, "SHA256SUMS"))
        files = sorted(os.path.relpath(os.path.join(base, f), self.folder)
                       for base, _, names in os.walk(self.folder) for f in names if f != "SHA256SUMS")
        self.assertEqual(sorted(listed), files)
        for name, expected in listed.items():
            self.assertEqual(digest(os.path.join(self.folder, name)), expected, name)
        self.assertIn("DrevanixCleaner.exe", listed)
        self.assertIn("DrevanixCleaner.cdx.json", listed)
        self.assertIn("licenses/pcre2.copyright", listed)
        with open(os.path.join(self.folder, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        self.assertIn("## Using it on Windows", readme)
        self.assertIn("## Verifying a release", readme)
        self.assertNotIn("## Building and testing here", readme)
        self.assertIn("the program is NOT signed", self.output)
        self.assertFalse(os.path.exists(os.path.join(self.folder, "unsigned")))

    def test_a_throwaway_certificate_signs_the_program_and_it_still_runs(self):
        self.assertEqual(self.code, 0, self.output)
        signed = os.path.join(WORK, "signed", NAME)
        shutil.copytree(self.folder, signed)
        cert, key = os.path.join(WORK, "cert.pem"), os.path.join(WORK, "key.pem")
        code, output = run_to_file(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
             "-subj", "/CN=Drevanix Test Signing", "-addext", "extendedKeyUsage=codeSigning"],
            os.path.join(WORK, "openssl.log"))
        self.assertEqual(code, 0, output)
        code, output = run_to_file([RELEASE, "--sign", signed], os.path.join(WORK, "sign.log"),
                                   env=environment(DREVANIX_SIGN_CERT=cert, DREVANIX_SIGN_KEY=key))
        self.assertEqual(code, 0, output)
        self.assertIn("the program is signed (Authenticode, SHA-256)", output)

        listed = sums(os.path.join(signed, "SHA256SUMS"))
        unsigned = sums(os.path.join(self.folder, "SHA256SUMS"))["DrevanixCleaner.exe"]
        self.assertEqual(listed["unsigned/DrevanixCleaner.exe"], unsigned)
        self.assertNotEqual(listed["DrevanixCleaner.exe"], unsigned)
        for name, expected in listed.items():
            self.assertEqual(digest(os.path.join(signed, name)), expected, name)

        code, output = run_to_file(["osslsigncode", "verify", "-CAfile", cert, "-in",
                                    os.path.join(signed, "DrevanixCleaner.exe")], os.path.join(WORK, "verify.log"))
        self.assertEqual(code, 0, output)
        self.assertIn("Signature verification: ok", output)
        self.assertRegex(output, r"(?i)message digest algorithm\s*:\s*SHA256")
        # Signing twice is refused: the program as built is kept once.
        code, output = run_to_file([RELEASE, "--sign", signed], os.path.join(WORK, "again.log"),
                                   env=environment(DREVANIX_SIGN_CERT=cert, DREVANIX_SIGN_KEY=key))
        self.assertNotEqual(code, 0, output)
        self.assertIn("signed already", output)

        # A prefix of its own: the release's long build holds no lock the
        # other tests wait for.
        prefix = winelib.Prefix.clone("release")
        self.addCleanup(prefix.close)
        cwd = os.path.join(WORK, "run")
        os.makedirs(cwd)
        r = prefix.run_program(["/v"], cwd=cwd, program=os.path.join(signed, "DrevanixCleaner.exe"))
        self.assertEqual(r.code, 0, r.output)
        self.assertEqual(r.output, "Version: %s\r\nCommit: %s\r\nSHA-256: %s\r\n"
                         % (VERSION, self.commit, listed["DrevanixCleaner.exe"]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
