#!/usr/bin/env python3
"""What the lock-file fetcher refuses: a tarball whose digest is not the
lock's, and members that would land outside the package's folder."""
import base64
import hashlib
import io
import os
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fetchlocked  # noqa: E402


def tarball(members):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for name, kind in members:
            info = tarfile.TarInfo(name)
            if kind == "link":
                info.type, info.linkname = tarfile.SYMTYPE, "/etc/passwd"
                tar.addfile(info)
            else:
                info.size = 2
                tar.addfile(info, io.BytesIO(b"ok"))
    return buf.getvalue()


class FetchLocked(unittest.TestCase):
    def test_the_digest_is_the_locks(self):
        data = tarball([("package/index.js", "file")])
        good = "sha512-" + base64.b64encode(hashlib.sha512(data).digest()).decode()
        self.assertTrue(fetchlocked.check_integrity(data, good))
        self.assertFalse(fetchlocked.check_integrity(data + b"x", good))

    def test_only_plain_files_inside_the_package_are_unpacked(self):
        cases = [("package/../../evil", "file"), ("/abs/evil", "file"), ("package/lib/../../evil", "file"),
                 ("package/link", "link")]
        for member in cases:
            with self.subTest(member=member), tempfile.TemporaryDirectory() as d:
                dest = os.path.join(d, "node_modules", "pkg")
                with self.assertRaises(SystemExit):
                    fetchlocked.unpack(tarball([("package/index.js", "file"), member]), dest)
                written = [os.path.join(r, f) for r, _, fs in os.walk(d) for f in fs]
                self.assertEqual(written, [])
                self.assertFalse(os.path.exists(os.path.join(os.path.dirname(d), "evil")))
        with tempfile.TemporaryDirectory() as d:
            dest = os.path.join(d, "pkg")
            fetchlocked.unpack(tarball([("package/lib/a.js", "file")]), dest)
            with open(os.path.join(dest, "lib", "a.js")) as f:
                self.assertEqual(f.read(), "ok")


if __name__ == "__main__":
    unittest.main()
