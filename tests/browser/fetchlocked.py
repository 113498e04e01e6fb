#!/usr/bin/env python3
"""Installs the packages that package-lock.json pins into node_modules, for a
machine without npm (Debian's nodejs has none, and its npm package is some
350 packages more). Each tarball is checked against the lock's integrity
digest before anything of it is unpacked, and only plain files and folders
inside the package's own folder are written.

    tests/browser/fetchlocked.py [FOLDER]   (default: this script's folder)
"""
import base64
import hashlib
import io
import json
import os
import shutil
import sys
import tarfile
import urllib.request

REGISTRY = "https://registry.npmjs.org/"


def fail(msg):
    sys.exit("fetchlocked: " + msg)


def check_integrity(data, integrity):
    algo, _, want = integrity.partition("-")
    if algo not in ("sha512", "sha384", "sha256"):
        fail(f"unsupported integrity {integrity[:20]}")
    got = base64.b64encode(hashlib.new(algo, data).digest()).decode()
    return got == want


def unpack(data, dest):
    """The package's files (under the tarball's one top folder) into dest."""
    tmp = dest + ".part"
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as tar:
        members = []
        # All of it is looked at before anything is written.
        for m in tar.getmembers():
            parts = m.name.replace("\\", "/").split("/")[1:]  # past "package/"
            if m.name.startswith("/") or ".." in parts or not (m.isfile() or m.isdir()):
                fail(f"refusing tar member {m.name!r}")
            if parts and parts != [""]:
                members.append((m, parts))
        shutil.rmtree(tmp, ignore_errors=True)
        os.makedirs(tmp)
        for m, parts in members:
            path = os.path.join(tmp, *parts)
            if m.isdir():
                os.makedirs(path, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with tar.extractfile(m) as src, open(path, "wb") as out:
                shutil.copyfileobj(src, out)
            os.chmod(path, 0o755 if m.mode & 0o111 else 0o644)
    shutil.rmtree(dest, ignore_errors=True)
    os.rename(tmp, dest)


def main():
    top = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(__file__))
    with open(os.path.join(top, "package-lock.json")) as f:
        lock = json.load(f)
    for where, pkg in lock.get("packages", {}).items():
        if not where:
            continue
        if not where.startswith("node_modules/") or ".." in where.split("/"):
            fail(f"unexpected package path {where!r}")
        name, version = where[len("node_modules/"):], pkg.get("version", "")
        # The lock may leave out the address; the registry's is fixed by name and version.
        url = pkg.get("resolved") or f"{REGISTRY}{name}/-/{name.split('/')[-1]}-{version}.tgz"
        integrity = pkg.get("integrity", "")
        if not url.startswith(REGISTRY) or not integrity or not version:
            fail(f"{where}: no registry address or integrity in the lock")
        dest = os.path.join(top, *where.split("/"))
        stamp = os.path.join(dest, ".integrity")
        try:
            with open(stamp) as f:
                if f.read() == integrity:
                    continue
        except OSError:
            pass
        with urllib.request.urlopen(url, timeout=60) as r:
            data = r.read()
        if not check_integrity(data, integrity):
            fail(f"{where}: {url} does not match the lock's digest")
        unpack(data, dest)
        with open(stamp, "w") as f:
            f.write(integrity)
        print(f"fetchlocked: {name} {version}")


if __name__ == "__main__":
    main()
