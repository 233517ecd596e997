#!/usr/bin/env python3
"""Runs the cross-built unzip.exe under Wine the way the updater does
("unzip.exe -o -qq ARCHIVE" in the folder it extracts into) on an archive
that Python's zipfile makes, and compares what comes out.

    unzip_test.py UNZIP_EXE WINE_RUN
"""
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

FILES = {
    "demo-app.txt": b"Demo 1.1\n",
    "data/blob.bin": bytes(range(256)) * 512,  # deflates well, spans blocks
    "data/random.bin": os.urandom(70000),  # does not deflate: stored
    "data/empty.txt": b"",
}


def main():
    unzip_exe, wine_run = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="unzip-test-") as folder:
        archive = os.path.join(folder, "demo-1.1.zip")
        with zipfile.ZipFile(archive, "w") as zip_file:
            for name, data in FILES.items():
                method = zipfile.ZIP_STORED if name.endswith("random.bin") else zipfile.ZIP_DEFLATED
                zip_file.writestr(name, data, compress_type=method)
        # -o must replace what the folder already holds.
        with open(os.path.join(folder, "demo-app.txt"), "wb") as old:
            old.write(b"Demo 1.0, the old one\n")
        shutil.copyfile(unzip_exe, os.path.join(folder, "unzip.exe"))

        run = subprocess.run([wine_run, "unzip.exe", "-o", "-qq", "demo-1.1.zip"],
                             cwd=folder, capture_output=True, timeout=120)
        if run.returncode != 0:
            sys.exit(f"unzip.exe exited with {run.returncode} in {folder}\n"
                     f"stdout: {run.stdout!r}\nstderr: {run.stderr!r}")
        failures = []
        for name, data in FILES.items():
            path = os.path.join(folder, name)
            if not os.path.isfile(path):
                failures.append(f"{name}: not extracted")
                continue
            with open(path, "rb") as extracted:
                got = extracted.read()
            if got != data:
                failures.append(f"{name}: {len(got)} bytes differ from the {len(data)} archived")
        if failures:
            sys.exit("unzip.exe extracted wrongly:\n  " + "\n  ".join(failures))
    print(f"unzip.exe extracted {len(FILES)} files correctly")


if __name__ == "__main__":
    main()
