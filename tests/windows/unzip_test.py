#!/usr/bin/env python3
"""Runs the cross-built unzip.exe under Wine the way the updater does and
compares what comes out, names included.

    unzip_test.py UNZIP_EXE WINE_RUN [CASE...]

Without CASE, runs them all. The cases:

  ascii       "unzip.exe -o -qq ARCHIVE" in the folder it extracts into, on
              an archive that Python's zipfile makes
  utf8-flag   names with general purpose bit 11 (Python, .NET and Java set
              it): Latin, CJK in nested folders, emoji
  unicode-path-field
              no bit 11, a Unicode Path extra field (0x7075) whose CRC
              matches the raw name; a stale or unknown one is ignored
  cp437       no bit 11, no such field: the raw name is CP437, whichever
              system made the archive
  kept        what UnZip did before and must keep doing: "../" and
              absolute paths stripped, characters Windows refuses replaced,
              trailing dots and blanks dropped, attributes, times
  ansi-d      the CP437 archive into a folder whose name is not ASCII but
              in the ANSI code page, as the command line gives it

All but "ascii" extract as the updater does, "-o -qq ARCHIVE -d DIR" with
DIR relative and one of its folders' names ending in a blank, twice: the
second run replaces every file, read-only ones too.

Wine runs in the C.UTF-8 locale: it keeps Windows names as UTF-8 on the
Linux side, so what unzip.exe made is read back here with os.listdir and
decoded as UTF-8; and its ANSI code page is 1252, which holds "ü".
"""
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib

# The updater's staging folder (kStagingFolder in platform/files-win32.cc)
# and the "-d" it gives UnZip (extract_whole in update/install.cc).
STAGING = ".updater staging "
STAGED_FILES = STAGING + "/files"

# Every entry of the hand-made archives carries this time (DOS time, local,
# even seconds); zipfile's entries carry it too.
DATE_TIME = (2021, 3, 4, 5, 6, 8)


def dos_date_time():
    year, month, day, hour, minute, second = DATE_TIME
    return (hour << 11) | (minute << 5) | (second // 2), ((year - 1980) << 9) | (month << 5) | day


def unicode_path(raw_name, name, crc=None, version=1):
    """The Info-ZIP Unicode Path extra field: version, CRC-32 of the raw
    name, the UTF-8 name."""
    utf8 = name.encode("utf-8")
    if crc is None:
        crc = zlib.crc32(raw_name)
    return struct.pack("<HHBI", 0x7075, 5 + len(utf8), version, crc) + utf8


def raw_zip(path, entries):
    """Writes a ZIP whose names are exactly the bytes given, stored.
    entries: (raw name, data, general purpose flags, extra field, host
    system, external attributes); a name ending in "/" is a folder."""
    dos_time, dos_date = dos_date_time()
    local, central = bytearray(), bytearray()
    for name, data, flags, extra, system, attributes in entries:
        offset = len(local)
        crc = zlib.crc32(data)
        local += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, 0, dos_time, dos_date, crc,
                             len(data), len(data), len(name), len(extra))
        local += name + extra + data
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (system << 8) | 20, 20, flags, 0,
                               dos_time, dos_date, crc, len(data), len(data), len(name),
                               len(extra), 0, 0, 0, attributes, offset)
        central += name + extra
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central),
                      len(local), 0)
    with open(path, "wb") as out:
        out.write(local + central + end)


MSDOS, UNIX, NTFS = 0, 3, 11
DIRECTORY = 0x10
READ_ONLY = 0x01


def entry(name, data=b"", flags=0, extra=b"", system=MSDOS, attributes=0):
    if name.endswith(b"/"):
        attributes |= DIRECTORY
    return (name, data, flags, extra, system, attributes)


def make_utf8_flag(path):
    """Python's zipfile sets bit 11 for any name that is not ASCII."""
    files = {
        "ü-utf8.txt": b"u umlaut\n",
        "数据/文件.txt": b"nested CJK\n",
        "😀.txt": b"emoji, a surrogate pair in UTF-16\n",
        "Ærø/ñandú/ça.txt": "deeper Latin ü\n".encode("utf-8"),
        "数据/😀/更深.bin": bytes(range(256)) * 64,  # deflated
        # Within MAX_PATH UTF-16 units, but longer than 260 bytes in UTF-8.
        "长" * 40 + "/" + "名" * 40 + ".txt": b"long name\n",
    }
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr(zipfile.ZipInfo("Ærø/", DATE_TIME), b"")  # a folder entry
        for name, data in files.items():
            archive.writestr(zipfile.ZipInfo(name, DATE_TIME), data,
                             compress_type=zipfile.ZIP_DEFLATED)
        # An extra field besides bit 11: UnZip reads names in two places.
        info = zipfile.ZipInfo("zip64-ĳ.txt", DATE_TIME)
        with archive.open(info, "w", force_zip64=True) as out:
            out.write(b"zip64 extra field\n")
    expected = dict(files, **{"zip64-ĳ.txt": b"zip64 extra field\n"})
    return expected, {"Ærø", "Ærø/ñandú", "数据", "数据/😀", "长" * 40}, {"Ærø"}


def make_unicode_path_field(path):
    """What Info-ZIP Zip writes: a CP437 name or "?" for what CP437 lacks,
    and the UTF-8 name in the field; bit 11 clear."""
    named = [  # raw name, name in the field
        (b"Gr\x81\xe1e.txt", "Grüße.txt"),
        (b"Caf?.txt", "Café.txt"),
        (b"??/", "数据/"),
        (b"??/??.txt", "数据/文件.txt"),
        (b"?.txt", "😀.txt"),
        (b"?-\x9c.txt", "€-£.txt"),
    ]
    entries = [entry(raw, name.encode("utf-8") if not name.endswith("/") else b"",
                     extra=unicode_path(raw, name))
               for raw, name in named]
    # The CRC of another name: the raw name was changed after the field was
    # written, so the field is stale and the raw name (CP437) counts.
    entries.append(entry(b"\x81ber-stale.txt", b"stale", extra=unicode_path(
        b"other", "wrong-stale.txt")))
    # A version UnZip does not know: ignored likewise.
    entries.append(entry(b"v2-\x81.txt", b"version 2", extra=unicode_path(
        b"v2-\x81.txt", "wrong-v2.txt", version=2)))
    raw_zip(path, entries)
    expected = {name: name.encode("utf-8") for _, name in named if not name.endswith("/")}
    expected.update({"über-stale.txt": b"stale", "v2-ü.txt": b"version 2"})
    return expected, {"数据"}, {"数据"}


def make_cp437(path):
    """No bit 11, no Unicode Path field: CP437, also from a Unix host (for
    which UnZip used to take the system's ANSI code page)."""
    named = [  # raw name, host
        (b"\x81ber.txt", MSDOS),
        (b"\xc9\xcd\xbb-box.txt", MSDOS),
        (b"stra\xe1e/\xb0\xb1\xb2.txt", MSDOS),
        (b"\xe0\xe1\xe2\xe3-greek.txt", UNIX),
        (b"\x9c\x9d\xa8\xad.txt", NTFS),
        (b"\x80\x87\xa4/\x8e\x99\x9a.txt", UNIX),
    ]
    raw_zip(path, [entry(raw, raw, system=system) for raw, system in named])
    expected = {raw.decode("cp437"): raw for raw, _ in named}
    return expected, {"straße", "Ççñ"}, set()


def make_kept(path):
    """Names UnZip changes on Windows, and read-only attributes."""
    entries = [
        entry(b"../escape.txt", b"dot-dot"),
        entry(b"/absolute.txt", b"absolute"),
        entry(b"a<b>c|d.txt", b"refused characters"),
        entry("数据:?.txt".encode("utf-8"), b"refused, not ASCII", flags=0x800),
        entry(b"trailing. .", b"trailing dots and blanks"),
        entry("ü-trailing. ".encode("utf-8"), b"same, not ASCII", flags=0x800),
        entry(b"read-only.txt", b"read-only", attributes=READ_ONLY),
        entry("只读.txt".encode("utf-8"), b"read-only, not ASCII", flags=0x800,
              attributes=READ_ONLY),
    ]
    raw_zip(path, entries)
    expected = {
        "escape.txt": b"dot-dot",
        "absolute.txt": b"absolute",
        "a_b_c_d.txt": b"refused characters",
        "数据__.txt": b"refused, not ASCII",
        "trailing": b"trailing dots and blanks",
        "ü-trailing": b"same, not ASCII",
        "read-only.txt": b"read-only",
        "只读.txt": b"read-only, not ASCII",
    }
    return expected, set(), set()


# Case: the function that makes its archive at the path given and returns
# the files (name: content) and folders that must come out, and which of
# those folders have an entry of their own; the "-d" folder; the exit code.
CASES = {
    "utf8-flag": (make_utf8_flag, STAGED_FILES, 0),
    "unicode-path-field": (make_unicode_path_field, STAGED_FILES, 0),
    "cp437": (make_cp437, STAGED_FILES, 0),
    # UnZip warns (exit code 1) when it strips "../" or a leading "/".
    "kept": (make_kept, STAGED_FILES, 1),
    "ansi-d": (make_cp437, "ü-staging /files", 0),
}
READ_ONLY_NAMES = {"read-only.txt", "只读.txt"}


def run_unzip(wine_run, folder, arguments):
    run = subprocess.run([wine_run, "unzip.exe"] + arguments, cwd=folder, capture_output=True,
                         timeout=120, env=dict(os.environ, LC_ALL="C.UTF-8"))
    return run.returncode, (run.stdout + run.stderr).decode("utf-8", "replace").strip()


def tree(top):
    """Files (name: content) and folders under top, names decoded as UTF-8
    from what Linux holds."""
    files, folders = {}, set()
    for path, dir_names, file_names in os.walk(os.fsencode(top)):
        relative = os.path.relpath(path, os.fsencode(top))
        for name in dir_names:
            folders.add(os.path.normpath(os.path.join(relative, name)).decode("utf-8", "replace"))
        for name in file_names:
            with open(os.path.join(path, name), "rb") as extracted:
                key = os.path.normpath(os.path.join(relative, name)).decode("utf-8", "replace")
                files[key] = extracted.read()
    return files, folders


def compare(files, folders, expected, expected_folders):
    failures = []
    for name in sorted(set(expected) - set(files)):
        failures.append(f"{name!r}: not extracted")
    for name in sorted(set(files) - set(expected)):
        failures.append(f"{name!r}: extracted but not expected")
    for name in sorted(set(expected) & set(files)):
        if files[name] != expected[name]:
            failures.append(f"{name!r}: {len(files[name])} bytes differ from the "
                            f"{len(expected[name])} archived")
    for name in sorted(expected_folders ^ folders):
        failures.append(f"folder {name!r}: " +
                        ("not made" if name in expected_folders else "made but not expected"))
    return failures


def check_times_and_attributes(top, expected, timed_folders):
    """Files, and the folders that have an entry of their own, carry the
    archived time; read-only ones lost their write permission."""
    failures = []
    want = time.mktime(DATE_TIME + (0, 0, -1))
    for name in list(expected) + sorted(timed_folders):
        path = os.path.join(top, name)
        if not os.path.exists(path):
            continue
        got = os.stat(path).st_mtime
        if abs(got - want) > 2:
            failures.append(f"{name!r}: modified {time.ctime(got)}, archived {time.ctime(want)}")
        writable = bool(os.stat(path).st_mode & stat.S_IWUSR)
        if name in READ_ONLY_NAMES and writable:
            failures.append(f"{name!r}: writable, archived read-only")
        elif name not in READ_ONLY_NAMES and not writable:
            failures.append(f"{name!r}: read-only, archived writable")
    return failures


def ascii_case(unzip_exe, wine_run, folder):
    """The updater's first use of UnZip: in the folder, without -d."""
    files = {
        "demo-app.txt": b"Demo 1.1\n",
        "data/blob.bin": bytes(range(256)) * 512,  # deflates well, spans blocks
        "data/random.bin": os.urandom(70000),  # does not deflate: stored
        "data/empty.txt": b"",
    }
    with zipfile.ZipFile(os.path.join(folder, "demo-1.1.zip"), "w") as zip_file:
        for name, data in files.items():
            method = zipfile.ZIP_STORED if name.endswith("random.bin") else zipfile.ZIP_DEFLATED
            zip_file.writestr(name, data, compress_type=method)
    # -o must replace what the folder already holds.
    with open(os.path.join(folder, "demo-app.txt"), "wb") as old:
        old.write(b"Demo 1.0, the old one\n")
    shutil.copyfile(unzip_exe, os.path.join(folder, "unzip.exe"))
    status, output = run_unzip(wine_run, folder, ["-o", "-qq", "demo-1.1.zip"])
    if status != 0:
        return [f"exit code {status}: {output}"]
    extracted, folders = tree(folder)
    extracted = {name: data for name, data in extracted.items() if name in files}
    return compare(extracted, folders, files, {"data"})


def staged_case(unzip_exe, wine_run, folder, name):
    """Extracts as the updater does, into a folder the test made first."""
    make, target, exit_code = CASES[name]
    archive = name + ".zip"
    expected, expected_folders, timed_folders = make(os.path.join(folder, archive))
    staged = os.path.join(folder, target)
    os.makedirs(staged)
    shutil.copyfile(unzip_exe, os.path.join(folder, "unzip.exe"))
    for attempt in ("first run", "second run, over the first"):
        failures = []
        status, output = run_unzip(wine_run, folder, ["-o", "-qq", archive, "-d", target])
        if status != exit_code:
            failures.append(f"exit code {status}: {output}")
        files, folders = tree(staged)
        failures += compare(files, folders, expected, expected_folders)
        # UnZip sets a folder's time only when it makes the folder.
        failures += check_times_and_attributes(
            staged, expected, timed_folders if attempt == "first run" else set())
        if failures:
            return [f"{attempt}: {failure}" for failure in failures]
    # Nothing lands outside the "-d" folder.
    top = target.split("/")[0]
    beside = sorted(set(os.listdir(folder)) - {"unzip.exe", archive, top})
    beside += sorted(set(os.listdir(os.path.join(folder, top))) - {"files"})
    return [f"{stray!r}: extracted outside {target!r}" for stray in beside]


def main():
    unzip_exe, wine_run = sys.argv[1], sys.argv[2]
    names = sys.argv[3:] or ["ascii"] + list(CASES)
    unknown = [name for name in names if name != "ascii" and name not in CASES]
    if unknown:
        sys.exit(f"unzip_test.py: no case {', '.join(unknown)} (cases: ascii, {', '.join(CASES)})")
    failed = 0
    for name in names:
        with tempfile.TemporaryDirectory(prefix=f"unzip-test-{name}-") as folder:
            if name == "ascii":
                failures = ascii_case(unzip_exe, wine_run, folder)
            else:
                failures = staged_case(unzip_exe, wine_run, folder, name)
            if failures:
                failed += 1
                print(f"{name}: unzip.exe extracted wrongly:\n  " + "\n  ".join(failures))
            else:
                print(f"{name}: extracted as expected")
            # Read-only files would stop the temporary folder's removal.
            for path, _, file_names in os.walk(folder):
                for file_name in file_names:
                    os.chmod(os.path.join(path, file_name), 0o644)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
