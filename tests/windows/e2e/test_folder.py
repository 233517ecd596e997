"""What keeps an update whole on Windows, through the real program under
Wine: one run per folder, the folder of the program's own file, names in
every character set a ZIP writer uses, only an unzip.exe the run wrote, the
programs of the replaced files stopped, and the journal a later run undoes."""

import os
import struct
import subprocess
import unittest
import zlib

from test_update import DONE, NOT_INSTALLED, UpdateBase
from windows_run import (ENV, EXECUTABLE, IDOK, WINE, app_bytes, make_zip, poll,  # noqa: F401
                         setUpModule, tearDownModule, updater_bytes)

# Wine keeps a Windows name as it is on the Linux side, trailing blank too.
STAGING = ".updater staging "
NEW_UPDATER = b"\n-- the new updater --"


def raw_zip(entries):
    """ZIP bytes of stored entries, each (raw name bytes, general purpose
    flags, the name of a Unicode Path extra field or None, the system that
    made it, content), written as other ZIP writers do, which Python's
    zipfile cannot all do."""
    archive, directory = b"", b""
    for raw, flags, unicode_path, made_by, content in entries:
        extra = b""
        if unicode_path is not None:
            field = struct.pack("<BI", 1, zlib.crc32(raw)) + unicode_path.encode()
            extra = struct.pack("<HH", 0x7075, len(field)) + field
        common = struct.pack("<HHHHHIIIHH", 20, flags, 0, 0, 0x21, zlib.crc32(content),
                             len(content), len(content), len(raw), len(extra))
        directory += (struct.pack("<IH", 0x02014B50, made_by << 8 | 20) + common +
                      struct.pack("<HHHII", 0, 0, 0, 0, len(archive)) + raw + extra)
        archive += struct.pack("<I", 0x04034B50) + common + raw + extra + content
    return (archive + directory +
            struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries),
                        len(directory), len(archive), 0))


def running(text):
    """Whether a process runs whose command line holds `text`: Wine shows
    a program's Windows command line there."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                line = f.read()
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if text.encode() in line and state not in ("Z", "X"):
            return True
    return False


class FolderTest(UpdateBase):

    def test_a_second_run_in_the_folder_changes_nothing_and_says_nothing(self):
        self.publish(make_zip({EXECUTABLE: app_bytes("1.1")}))
        first = self.start_update()
        self.window("Update available")
        before = self.listing()
        second = self.start_update()
        self.assertEqual(self.finish(second), 0)
        self.assertEqual(self.listing(), before)
        self.assertEqual(self.visible().count("Update available"), 1, "one question only")
        self.accept()
        self.answer("Done", DONE, [(IDOK, "OK")])
        self.assertEqual(self.finish(first), 0)
        self.assert_app_started_again("1.1")

    def test_started_from_another_folder_it_updates_its_own(self):
        documents = self.path("documents")
        os.mkdir(documents)
        self.publish(make_zip({EXECUTABLE: app_bytes("1.1")}))
        with open(self.log, "ab") as log:
            run = subprocess.Popen(
                [WINE, os.path.join(self.app, "updater.exe"), "My Product", "1.0",
                 self.web.url("version.txt"), self.web.url("release.zip"), EXECUTABLE],
                cwd=documents, env=ENV, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        self.processes.append(run)
        self.accept()
        self.answer("Done", DONE, [(IDOK, "OK")])
        self.assertEqual(self.finish(run), 0)
        self.assert_app_started_again("1.1")
        self.assert_cleaned_up()
        self.assertEqual(os.listdir(documents), [])
        self.assertEqual(self.content(EXECUTABLE), app_bytes("1.1"))

    def test_an_unzip_exe_the_run_cannot_write_is_never_started(self):
        # A folder under the name: nothing can be written there, and what
        # stands there is not the run's own UnZip.
        os.mkdir(os.path.join(self.app, "unzip.exe"))
        old = self.content(EXECUTABLE)
        self.publish(make_zip({EXECUTABLE: app_bytes("1.1"), "new.txt": b"new"}))
        run = self.start_update()
        self.accept()
        self.answer("Error", NOT_INSTALLED, [(IDOK, "OK")])
        self.assertEqual(self.finish(run), 0)
        self.assert_app_started_again("1.0")
        self.assertEqual(self.content(EXECUTABLE), old)
        self.assertFalse(self.has("new.txt"))
        self.assertFalse(self.has(STAGING))

    def test_names_land_as_the_archive_names_them(self):
        names = {
            # The UTF-8 flag, as Python, .NET and Java write names.
            "\u00fc-utf8.txt": (0x800, None, 3),
            "\u6570\u636e/\u6587\u4ef6.txt": (0x800, None, 3),
            "\U0001f600.txt": (0x800, None, 3),
            # A Unicode Path field over a stand-in, as Info-ZIP and 7-Zip do.
            "\u00fcber-field.txt": (0, "field", 3),
            "\u5b57/\U0001f600-field.txt": (0, "field", 3),
            # Code page 437, as a DOS or an older Windows tool writes them.
            "stra\u00dfe \u2592.txt": (0, None, 0),
        }
        entries = [(EXECUTABLE.encode(), 0, None, 0, app_bytes("1.1"))]
        for number, (name, (flags, field, made_by)) in enumerate(names.items()):
            if field:
                raw = f"entry{number}.txt".encode()
                if "/" in name:
                    raw = b"x/" + raw
                entries.append((raw, flags, name, made_by, name.encode()))
            elif flags:
                entries.append((name.encode(), flags, None, made_by, name.encode()))
            else:
                entries.append((name.encode("cp437"), flags, None, made_by, name.encode()))
        self.update(raw_zip(entries), "Done", DONE, "1.1")
        for name in names:
            self.assertEqual(self.content(name), name.encode(), name)

    def test_an_archive_without_entries_is_not_installed(self):
        self.update(raw_zip([]), "Error", NOT_INSTALLED, "1.0")

    def test_a_launchers_program_is_stopped_and_replaced(self):
        # The application is a launcher that starts the real program.
        os.mkdir(os.path.join(self.app, "bin"))
        self.put("bin/real-app.exe", app_bytes("real 1.0"))
        self.running_app.kill()
        self.running_app.wait()
        os.remove(os.path.join(self.app, "starts.log"))
        self.running_app = self.spawn(os.path.join(self.app, EXECUTABLE), "stay",
                                      env=dict(ENV, APP_LAUNCHES="bin\\real-app.exe"))
        poll("the real program to start", lambda: running("real-app.exe"), timeout=60)
        self.publish(make_zip({EXECUTABLE: app_bytes("1.1"),
                               "bin/real-app.exe": app_bytes("real 1.1")}))
        run = self.start_update()
        self.accept()
        self.answer("Done", DONE, [(IDOK, "OK")])
        self.assertEqual(self.finish(run), 0)
        poll("the launcher 1.1 to start", lambda: self.starts()[-1][0] == "1.1", timeout=60)
        self.assertFalse(running("real-app.exe"), "the old real program was stopped")
        self.assertEqual(self.content("bin/real-app.exe"), app_bytes("real 1.1"))
        poll("the staging folder to go", lambda: not self.has(STAGING), timeout=30)

    def test_a_move_phase_cut_short_is_undone_by_the_next_run(self):
        # What a run killed in its move phase leaves: its journal, the old
        # updater aside as updater2.exe and the new one, which is the program
        # the next run starts, in its place; the application moved in; a
        # file kept aside but not yet replaced.
        old_updater, old_app = self.content("updater.exe"), self.content(EXECUTABLE)
        self.put("data.txt", b"old data")
        staging = os.path.join(self.app, STAGING)
        for folder in ("files", "old"):
            os.makedirs(os.path.join(staging, folder))
        os.rename(os.path.join(self.app, "updater.exe"), os.path.join(self.app, "updater2.exe"))
        self.put("updater.exe", updater_bytes(NEW_UPDATER))
        os.rename(os.path.join(self.app, EXECUTABLE), os.path.join(staging, "old", "1"))
        self.put(EXECUTABLE, app_bytes("1.1"))
        self.put("new.txt", b"new")
        os.rename(os.path.join(self.app, "data.txt"), os.path.join(staging, "old", "3"))
        with open(os.path.join(staging, "files", "data.txt"), "wb") as f:
            f.write(b"new data")
        moves = [("files/updater.exe", "updater.exe", "updater2.exe"),
                 ("files/" + EXECUTABLE, EXECUTABLE, STAGING + "/old/1"),
                 ("files/new.txt", "new.txt", ""),
                 ("files/data.txt", "data.txt", STAGING + "/old/3"),
                 ("files/later.txt", "later.txt", "")]
        with open(os.path.join(staging, "journal"), "w") as f:
            f.write("updater moves 1\n")
            for source, target, backup in moves:
                f.write(f"{STAGING}/{source}\t{target}\t{backup}\n")
            f.write("end\n")
        with open(os.path.join(staging, "files", "later.txt"), "wb") as f:
            f.write(b"not moved yet")
        # The application, the new one in part, finds no update.
        self.web.publish("version.txt", b"1.0")
        run = self.start_update()
        self.assertEqual(self.finish(run), 0)
        self.assertEqual(self.content("updater.exe"), old_updater)
        self.assertEqual(self.content(EXECUTABLE), old_app)
        self.assertEqual(self.content("data.txt"), b"old data")
        self.assertFalse(self.has("new.txt"))
        self.assertFalse(self.has("later.txt"))
        self.assertFalse(self.has("updater2.exe"))
        self.assertFalse(self.has(os.path.join(STAGING, "journal")))
        # The run's own program was moved into the staging folder, which a
        # later run removes once it has ended.
        run = self.start_update()
        self.assertEqual(self.finish(run), 0)
        self.assertFalse(self.has(STAGING))


if __name__ == "__main__":
    unittest.main()
