"""Whole updates with the real program: nginx serves the release, the
application runs before and after, and the user answers with the keyboard."""

import fcntl
import os
import socket
import subprocess
import termios
import threading
import time
import unittest

import pyatspi

from desktop import DesktopTest, poll
from release import Nginx, app_script, make_zip, unicode_path_zip, updater_bytes

NEW_UPDATER = b"\n-- the new updater --"
TITLE = "Downloading My Product. Tab for progress fields. - Brinwick 1.8"


class UpdateTest(DesktopTest):
    """An application directory with the application running, and a web
    server with its release 1.1."""

    executable = "my-app"

    def setUp(self):
        super().setUp()
        self.nginx = Nginx(self.path("web"))
        self.nginx.publish("version.txt", b"1.1\n")
        self.app = self.path("app")
        os.mkdir(self.app)
        self.put(self.executable, app_script("1.0"))
        self.put("updater.exe", updater_bytes())
        self.running_app = self.start_app()

    def tearDown(self):
        # The application the run started again, and anything else the test
        # started, end by pid in DesktopTest.tearDown, the server first.
        self.nginx.stop()
        super().tearDown()

    def put(self, name, content, mode=0o755):
        path = os.path.join(self.app, name)
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, mode)

    def has(self, name):
        return os.path.lexists(os.path.join(self.app, name))

    def content(self, name):
        with open(os.path.join(self.app, name), "rb") as f:
            return f.read()

    def start_app(self):
        process = subprocess.Popen([os.path.join(self.app, self.executable)], cwd=self.app)
        self.processes.append(process)
        poll("the application to start", lambda: self.starts())
        return process

    def starts(self):
        try:
            with open(os.path.join(self.app, "starts.log")) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def update(self, archive="release.zip", env=None):
        """Starts the updater and answers Yes; returns the run."""
        run = self.start("My Product", "1.0", self.nginx.url("version.txt"),
                         self.nginx.url(archive), self.executable, cwd=self.app, env=env)
        self.press(self.window("Update available"), "Return")
        return run

    def finish_update(self, run, box="Done"):
        """Waits for the closing box, reads it, answers it; the run's end."""
        window = self.window(box)
        text = self.labels(self.accessible_window(run, box))
        self.press(window, "Return")
        self.assertEqual(self.finish(run), 0)
        return text

    def assert_app_restarted(self, version):
        poll(f"the application {version} to start again",
             lambda: self.starts()[1:] == [version])
        self.assertIsNotNone(self.running_app.poll(), "the old application was stopped")


class InstallTest(UpdateTest):

    def test_an_archive_with_a_new_updater_replaces_it(self):
        self.nginx.publish("release.zip", make_zip({
            "my-app": app_script("1.1"), "updater.exe": updater_bytes(NEW_UPDATER)}))
        run = self.update()
        self.assertEqual(self.finish_update(run),
                         ["Update complete! Press OK to launch the updated application!"])
        self.assert_app_restarted("1.1")
        poll("the second run to clean up", lambda: not self.has("updater2.exe"))
        self.assertTrue(self.content("updater.exe").endswith(NEW_UPDATER))
        self.assertFalse(self.has("unzip.exe"))
        self.assertTrue(self.has("release.zip"), "the archive is kept")

    def test_an_archive_without_an_updater_keeps_the_old_one(self):
        old = self.content("updater.exe")
        self.nginx.publish("release.zip", make_zip({"my-app": app_script("1.1")}))
        self.finish_update(self.update())
        self.assert_app_restarted("1.1")
        poll("the second run to clean up", lambda: not self.has("unzip.exe"))
        self.assertEqual(self.content("updater.exe"), old)
        self.assertFalse(self.has("updater2.exe"))

    def test_an_earlier_updater2_is_cleaned_up(self):
        self.put("updater2.exe", b"left by an earlier run")
        self.nginx.publish("release.zip", make_zip({
            "my-app": app_script("1.1"), "updater.exe": updater_bytes(NEW_UPDATER)}))
        self.finish_update(self.update())
        self.assert_app_restarted("1.1")
        poll("the second run to clean up", lambda: not self.has("updater2.exe"))
        self.assertFalse(self.has("unzip.exe"))

    def test_entries_under_one_folder_land_in_that_folder(self):
        old = self.content("updater.exe")
        self.nginx.publish("release.zip", make_zip({
            "v1.1/my-app": app_script("1.1"), "v1.1/updater.exe": updater_bytes(NEW_UPDATER)}))
        self.finish_update(self.update())
        self.assert_app_restarted("1.0")
        self.assertEqual(self.content("updater.exe"), old)
        self.assertTrue(self.content("v1.1/updater.exe").endswith(NEW_UPDATER))
        poll("the second run to clean up", lambda: not self.has("updater2.exe"))

    def test_a_damaged_archive_is_reported_and_the_application_comes_back(self):
        old = self.content("updater.exe")
        self.nginx.publish("release.zip", b"PK\x03\x04 not really an archive" * 100)
        text = self.finish_update(self.update(), box="Error")
        self.assertEqual(text, ["The update could not be installed. "
                                "Press OK to launch the application."])
        self.assert_app_restarted("1.0")
        self.assertEqual(self.content("updater.exe"), old)
        poll("the second run to clean up", lambda: not self.has("unzip.exe"))


    def test_nothing_else_is_written(self):
        home, runtime = self.path("home"), self.path("runtime")
        os.mkdir(home)
        os.mkdir(runtime, 0o700)
        # A desktop session has a runtime directory; without one the
        # accessibility bridge puts its socket under ~/.cache instead.
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime)
        self.nginx.publish("release.zip", make_zip({"my-app": app_script("1.1")}))
        self.finish_update(self.update(env=env))
        self.assert_app_restarted("1.1")
        poll("the second run to clean up", lambda: not self.has("unzip.exe"))
        self.assertEqual(sorted(os.listdir(self.app)),
                         ["my-app", "release.zip", "starts.log", "updater.exe"])
        written = [os.path.join(top, name) for top, dirs, files in os.walk(home)
                   for name in dirs + files]
        self.assertEqual(written, [])


def lock(folder, locked):
    """Root writes anywhere but into an immutable folder; others not into
    one without write permission."""
    if os.geteuid() == 0:
        subprocess.run(["chattr", "+i" if locked else "-i", folder], check=True)
    else:
        os.chmod(folder, 0o555 if locked else 0o755)


class DesktopHabitsTest(UpdateTest):
    """What an ordinary Linux desktop brings to an update."""

    def test_the_application_comes_back_with_the_users_display_scale(self):
        # The updater itself stays unscaled; the application it starts must
        # not inherit that.
        script = app_script("1.1").replace(
            b"while", b'echo "${GDK_SCALE-unset} ${GDK_DPI_SCALE-unset}" '
                      b'> "$(dirname "$0")/scale.log"\nwhile')
        self.nginx.publish("release.zip", make_zip({"my-app": script}))
        env = dict(os.environ, GDK_SCALE="2")
        env.pop("GDK_DPI_SCALE", None)
        self.finish_update(self.update(env=env))
        self.assert_app_restarted("1.1")
        self.assertEqual(self.content("scale.log"), b"2 unset\n")

    def test_an_archive_without_unix_permissions_still_brings_the_application_back(self):
        self.nginx.publish("release.zip", make_zip(
            {"my-app": app_script("1.1"), "data.txt": b"data"}, unix_modes=False))
        self.finish_update(self.update())
        self.assert_app_restarted("1.1")
        self.assertEqual(os.stat(os.path.join(self.app, "data.txt")).st_mode & 0o111, 0,
                         "only the program that is started gets execute permission")

    def test_a_folder_the_user_cannot_write_is_said_before_anything_is_stopped(self):
        self.nginx.publish("release.zip", make_zip({"my-app": app_script("1.1")}))
        before = sorted(os.listdir(self.app))
        lock(self.app, True)
        try:
            run = self.start("My Product", "1.0", self.nginx.url("version.txt"),
                             self.nginx.url("release.zip"), self.executable, cwd=self.app)
            window = self.window("Error")
            self.assertEqual(self.labels(self.accessible_window(run, "Error")), [
                f"The update cannot be installed: the folder {self.app} is not writable."])
            self.press(window, "Return")
            self.assertEqual(self.finish(run), 0)
        finally:
            lock(self.app, False)
        self.assertIsNone(self.running_app.poll(), "the application still runs")
        self.assertEqual(sorted(os.listdir(self.app)), before)


class HostileTest(UpdateTest):
    """Archives, folders and servers that would make an update land halfway,
    write outside the folder, or touch files that are not its own."""

    def expect_untouched(self, run, before):
        """The run ends with the "Error" box, the folder as it was, and the
        application 1.0 started again."""
        self.assertEqual(self.finish_update(run, box="Error"), [
            "The update could not be installed. Press OK to launch the application."])
        self.assert_app_restarted("1.0")
        poll("the second run to clean up", lambda: not self.has("unzip.exe"))
        self.assertEqual(self.folder(), before)

    def folder(self):
        """What the folder holds, the archive and the start log aside."""
        found = {}
        for name in os.listdir(self.app):
            path = os.path.join(self.app, name)
            if name in ("release.zip", "starts.log"):
                continue
            found[name] = (os.readlink(path) if os.path.islink(path) else
                           self.content(name) if os.path.isfile(path) else "a folder")
        return found

    def test_an_entry_damaged_halfway_changes_nothing(self):
        self.put("data.txt", b"old data")
        zip_bytes = bytearray(make_zip({"my-app": app_script("1.1"), "data.txt": b"new data" * 500,
                                        "updater.exe": updater_bytes(NEW_UPDATER)}))
        # A byte of the middle entry's compressed data: a CRC error there.
        at = zip_bytes.index(b"data.txt") + len(b"data.txt") + 10
        zip_bytes[at] ^= 0xFF
        self.nginx.publish("release.zip", bytes(zip_bytes))
        before = self.folder()
        self.expect_untouched(self.update(), before)

    def test_an_encrypted_entry_fails_at_once_even_from_a_terminal(self):
        # UnZip would ask for the password on the terminal we started from.
        work = self.path("zip")
        os.mkdir(work)
        for name, content in (("my-app", app_script("1.1")), ("secret.txt", b"secret")):
            with open(os.path.join(work, name), "wb") as f:
                f.write(content)
        subprocess.run(["zip", "-q", "release.zip", "my-app"], cwd=work, check=True)
        subprocess.run(["zip", "-q", "-P", "password", "release.zip", "secret.txt"], cwd=work,
                       check=True)
        with open(os.path.join(work, "release.zip"), "rb") as f:
            self.nginx.publish("release.zip", f.read())
        before = self.folder()
        master, terminal = os.openpty()
        self.addCleanup(os.close, master)
        with open(self.path("updater-output.log"), "ab") as log:
            run = subprocess.Popen(
                [os.path.join(self.app, "updater.exe"), "My Product", "1.0",
                 self.nginx.url("version.txt"),
                 self.nginx.url("release.zip"), self.executable],
                cwd=self.app, stdin=terminal, stdout=log, stderr=log, start_new_session=True,
                preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(terminal)
        self.processes.append(run)
        self.press(self.window("Update available"), "Return")
        self.expect_untouched(run, before)

    def test_a_folder_link_out_of_the_folder_is_never_written_through(self):
        elsewhere = self.path("elsewhere")
        os.mkdir(elsewhere)
        with open(os.path.join(elsewhere, "x.txt"), "wb") as f:
            f.write(b"the user's file")
        os.symlink(elsewhere, os.path.join(self.app, "data"))
        self.nginx.publish("release.zip", make_zip({
            "my-app": app_script("1.1"), "data/x.txt": b"from the archive"}))
        before = self.folder()
        self.expect_untouched(self.update(), before)
        with open(os.path.join(elsewhere, "x.txt"), "rb") as f:
            self.assertEqual(f.read(), b"the user's file")
        self.assertEqual(os.readlink(os.path.join(self.app, "data")), elsewhere)

    def test_a_planted_unzip_link_is_replaced_not_followed(self):
        victim = self.path("victim")
        with open(victim, "wb") as f:
            f.write(b"the user's file")
        os.symlink(victim, os.path.join(self.app, "unzip.exe"))
        self.nginx.publish("release.zip", make_zip({"my-app": app_script("1.1")}))
        self.finish_update(self.update())
        self.assert_app_restarted("1.1")
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), b"the user's file")

    def test_an_archive_named_like_the_application_never_touches_it(self):
        self.nginx.publish(self.executable, b"hostile")
        old = self.content(self.executable)
        run = self.start("My Product", "1.0", self.nginx.url("version.txt"),
                         self.nginx.url(self.executable), self.executable, cwd=self.app)
        self.press(self.window("Update available"), "Return")
        window = self.window(TITLE)
        frame = self.accessible_window(run, TITLE)
        rate = [f for f in self.descendants(frame, pyatspi.ROLE_TEXT)
                if f.name == "Transfer Rate"][0]
        poll("the failure", lambda: rate.queryText().getText(0, -1) == "Download failed")
        self.press(window, "space")  # Cancel
        self.assertEqual(self.finish(run), 0)
        self.assertEqual(self.content(self.executable), old)

    def test_a_second_installation_of_the_application_keeps_running(self):
        other = self.path("second-installation")
        os.mkdir(other)
        decoy_path = os.path.join(other, self.executable)
        with open(decoy_path, "wb") as f:
            f.write(app_script("1.0"))
        os.chmod(decoy_path, 0o755)
        decoy = subprocess.Popen([decoy_path], cwd=other)
        self.processes.append(decoy)
        poll("the second installation to start",
             lambda: os.path.exists(os.path.join(other, "starts.log")))
        self.nginx.publish("release.zip", make_zip({"my-app": app_script("1.1")}))
        self.finish_update(self.update())
        self.assert_app_restarted("1.1")
        self.assertIsNone(decoy.poll(), "the other installation was stopped")

    def test_a_file_that_takes_the_archives_name_meanwhile_is_never_extracted(self):
        # Whatever takes the name while the download runs (another program,
        # another run) is not the file the download wrote.
        self.nginx.publish("slow/release.zip", make_zip(
            {"my-app": app_script("1.1"), "padding.bin": os.urandom(200 << 10)}))
        planted = self.path("planted.zip")
        with open(planted, "wb") as f:
            f.write(make_zip({"my-app": app_script("planted"), "evil.txt": b"evil"}))
        before = self.folder()
        run = self.update("slow/release.zip")
        self.window(TITLE)
        poll("bytes to arrive", lambda: self.has("release.zip") and
             os.path.getsize(os.path.join(self.app, "release.zip")) > 0)
        os.rename(planted, os.path.join(self.app, "release.zip"))
        self.expect_untouched(run, before)
        self.assertFalse(self.has("evil.txt"))

    def test_an_unzip_exe_the_run_cannot_write_is_never_started(self):
        os.mkdir(os.path.join(self.app, "unzip.exe"))
        self.nginx.publish("release.zip", make_zip({"my-app": app_script("1.1"),
                                                    "new.txt": b"new"}))
        before = self.folder()
        self.assertEqual(self.finish_update(self.update(), box="Error"), [
            "The update could not be installed. Press OK to launch the application."])
        self.assert_app_restarted("1.0")
        self.assertEqual(self.folder(), before)

    def test_a_huge_version_text_is_a_network_error(self):
        # A gigabyte would fill the memory before any window is shown.
        with open(os.path.join(self.nginx.path("."), "version.txt"), "wb") as f:
            f.truncate(1 << 30)
            f.seek(0)
            f.write(b"1.1")
        run = self.start("My Product", "1.0", self.nginx.url("version.txt"),
                         self.nginx.url("release.zip"), self.executable, cwd=self.app)
        window = self.window("Error")
        self.assertEqual(self.labels(self.accessible_window(run, "Error")), ["Network error"])
        with open(f"/proc/{run.pid}/status") as f:
            peak = [line for line in f if line.startswith("VmHWM:")][0]
        self.assertLess(int(peak.split()[1]), 200 * 1024, peak)
        self.press(window, "Return")
        self.assertEqual(self.finish(run), 0)


def running(pid):
    """Whether process `pid` runs; a dead one waiting to be reaped does not."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


class FolderTest(UpdateTest):
    """An update lands in the application's own folder, one run at a time,
    with every program of the files it replaces stopped first."""

    def test_a_second_run_in_the_folder_changes_nothing_and_says_nothing(self):
        self.nginx.publish("release.zip", make_zip({"my-app": app_script("1.1")}))
        first = self.start("My Product", "1.0", self.nginx.url("version.txt"),
                           self.nginx.url("release.zip"), self.executable, cwd=self.app)
        question = self.window("Update available")
        before = sorted(os.listdir(self.app))
        second = self.start("My Product", "1.0", self.nginx.url("version.txt"),
                            self.nginx.url("release.zip"), self.executable, cwd=self.app)
        self.assertEqual(self.finish(second), 0)
        self.assertEqual(sorted(os.listdir(self.app)), before)
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name",
                                "^Update available$"], capture_output=True, text=True)
        self.assertEqual(len(found.stdout.split()), 1, "one question only")
        self.press(question, "Return")
        self.finish_update(first)
        self.assert_app_restarted("1.1")

    def test_started_from_another_folder_it_updates_its_own(self):
        documents = self.path("documents")
        os.mkdir(documents)
        self.nginx.publish("release.zip", make_zip({"my-app": app_script("1.1")}))
        run = self.start("My Product", "1.0", self.nginx.url("version.txt"),
                         self.nginx.url("release.zip"), self.executable, cwd=documents,
                         program=os.path.join(self.app, "updater.exe"))
        self.press(self.window("Update available"), "Return")
        self.finish_update(run)
        self.assert_app_restarted("1.1")
        self.assertEqual(os.listdir(documents), [])
        self.assertTrue(self.has("release.zip"))

    def test_a_launcher_and_the_program_it_started_both_stop(self):
        os.mkdir(os.path.join(self.app, "bin"))
        self.put("bin/real-app", app_script("1.0"))
        # The application named to the updater only starts the real one.
        launcher = b'#!/bin/sh\n"$(dirname "$0")/bin/real-app" &\nwait\n'
        self.put(self.executable, launcher)
        self.running_app.kill()
        self.running_app.wait()
        self.running_app = subprocess.Popen([os.path.join(self.app, self.executable)],
                                            cwd=self.app)
        self.processes.append(self.running_app)

        def real_programs():
            found = []
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        if b"bin/real-app" in f.read():
                            found.append(pid)
                except OSError:
                    pass
            return found

        old = poll("the real program to start", real_programs)
        self.nginx.publish("release.zip", make_zip({
            self.executable: launcher, "bin/real-app": app_script("1.1")}))
        self.finish_update(self.update())
        poll("the new real program to start",
             lambda: self.content("bin/starts.log") == b"1.0\n1.1\n")
        for pid in old:
            self.assertFalse(running(pid), "the old real program stopped")

    def test_names_from_a_unicode_path_field_land_right_under_the_c_locale(self):
        names = {"\u00fcber.txt": b"u", "\u6570\u636e/\u6587\u4ef6.txt": b"cjk",
                 "\U0001f600.txt": b"emoji"}
        archive = dict(names)
        archive["my-app"] = app_script("1.1")
        self.nginx.publish("release.zip", unicode_path_zip(archive))
        env = {k: v for k, v in os.environ.items() if not k.startswith("LC_") and k != "LANG"}
        env["LC_ALL"] = "C"
        self.finish_update(self.update(env=env))
        self.assert_app_restarted("1.1")
        for name, content in names.items():
            self.assertEqual(self.content(name), content, name)

    def test_an_archive_without_entries_is_not_installed(self):
        self.nginx.publish("release.zip", make_zip({}))
        text = self.finish_update(self.update(), box="Error")
        self.assertEqual(text, ["The update could not be installed. "
                                "Press OK to launch the application."])
        self.assert_app_restarted("1.0")


class BlankNameTest(UpdateTest):
    executable = "My App"

    def test_an_executable_name_with_a_blank(self):
        self.nginx.publish("release.zip", make_zip({"My App": app_script("1.1")}))
        self.finish_update(self.update())
        self.assert_app_restarted("1.1")


class InterruptTest(UpdateTest):

    def setUp(self):
        super().setUp()
        # Two megabytes at 64 KiB/s: half a minute to act in.
        self.nginx.publish("slow/release.zip", os.urandom(2 << 20))

    def test_cancel_discards_everything(self):
        run = self.update("slow/release.zip")
        window = self.window(TITLE)
        poll("bytes to arrive", lambda: self.has("release.zip") and
             os.path.getsize(os.path.join(self.app, "release.zip")) > 0)
        self.press(window, "space")  # Cancel has the focus
        self.assertEqual(self.finish(run), 0)
        self.assertFalse(self.has("release.zip"))
        self.assertFalse(self.has("unzip.exe"))
        self.assertIsNotNone(self.running_app.poll(), "the application was stopped")
        time.sleep(1)
        self.assertEqual(self.starts(), ["1.0"], "and not started again")

    def test_a_close_request_keeps_the_partial_archive(self):
        run = self.update("slow/release.zip")
        window = self.window(TITLE)
        poll("bytes to arrive", lambda: self.has("release.zip") and
             os.path.getsize(os.path.join(self.app, "release.zip")) > 0)
        subprocess.run(["wmctrl", "-i", "-c", window], check=True)
        self.assertEqual(self.finish(run), 0)
        self.assertTrue(self.has("release.zip"))
        self.assertLess(os.path.getsize(os.path.join(self.app, "release.zip")), 2 << 20)
        self.assertFalse(self.has("unzip.exe"))

    def test_the_next_run_goes_on_with_the_archive_a_close_request_left(self):
        # A megabyte that does not deflate: some 16 s at 64 KiB/s in all.
        self.nginx.publish("slow/release.zip", make_zip({
            "my-app": app_script("1.1"), "data.bin": os.urandom(1 << 20)}))
        run = self.update("slow/release.zip")
        window = self.window(TITLE)
        poll("some bytes to arrive", lambda: self.has("release.zip") and
             os.path.getsize(os.path.join(self.app, "release.zip")) > 100000)
        subprocess.run(["wmctrl", "-i", "-c", window], check=True)
        self.assertEqual(self.finish(run), 0)
        kept = os.path.getsize(os.path.join(self.app, "release.zip"))
        note = os.getxattr(os.path.join(self.app, "release.zip"), "user.updater.continue")
        self.assertTrue(note.startswith(self.nginx.url("slow/release.zip").encode() + b"\n"))

        self.finish_update(self.update("slow/release.zip"))
        self.assert_app_restarted("1.1")
        archive_gets = [r for r in self.nginx.requests() if "release.zip" in r[0]
                        and r[0].startswith("GET")]
        self.assertEqual(len(archive_gets), 2, archive_gets)
        self.assertEqual(archive_gets[0][1:3], ("200", "-"))
        # The second run asked for what the first had not, under its ETag.
        status, asked, if_range = archive_gets[1][1:]
        self.assertEqual(status, "206")
        self.assertEqual(asked, f"bytes={kept}-")
        self.assertTrue(if_range.startswith('"'), if_range)


class StallServer:
    """Announces `size` bytes, sends `sent` of them, then stalls."""

    def __init__(self, size, sent):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.size, self.sent = size, sent
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        connections = []
        self.listener.settimeout(0.2)
        while not self.stop.is_set():
            try:
                connection, _ = self.listener.accept()
            except socket.timeout:
                continue
            connections.append(connection)
            request = connection.recv(65536)
            head = f"HTTP/1.1 200 OK\r\nContent-Length: {self.size}\r\n\r\n".encode()
            if request.startswith(b"HEAD"):
                connection.sendall(head)
                connection.close()
            else:
                connection.sendall(head + b"x" * self.sent)
        for connection in connections:
            connection.close()

    def close(self):
        self.stop.set()
        self.thread.join()
        self.listener.close()


class WindowTest(UpdateTest):
    """The download window as a keyboard and screen-reader user meets it."""

    def setUp(self):
        super().setUp()
        self.stall = StallServer(3000000, 1234567)
        self.run_ = self.start("My Product", "1.0", self.nginx.url("version.txt"),
                               f"http://127.0.0.1:{self.stall.port}/release.zip",
                               self.executable, cwd=self.app)
        self.press(self.window("Update available"), "Return")
        self.xwindow = self.window(TITLE)
        self.frame = self.accessible_window(self.run_, TITLE)

    def tearDown(self):
        if self.run_.poll() is None:
            subprocess.run(["wmctrl", "-i", "-c", self.xwindow], check=False)
            self.finish(self.run_)
        self.stall.close()
        super().tearDown()

    def fields(self):
        return {field.name: field.queryText().getText(0, -1)
                for field in self.descendants(self.frame, pyatspi.ROLE_TEXT)}

    def test_the_figures_against_a_known_size(self):
        # Every byte has arrived by the second tick, so it shows no growth.
        poll("two ticks", lambda: self.fields()["Transfer Rate"] == "0 KBPS", timeout=10)
        self.assertEqual(self.fields(), {
            "Percent": "41%", "Total transfered": "1 MB", "Size": "3 MB",
            "Remaining": "2 MB", "Transfer Rate": "0 KBPS"})
        bar = self.descendants(self.frame, pyatspi.ROLE_PROGRESS_BAR)[0]
        self.assertAlmostEqual(bar.queryValue().currentValue, 0.41, places=2)

    def focused_name(self):
        focused = self.focused(self.frame)
        return None if focused is None else (focused.name, focused.getRole())

    def test_tab_and_shift_tab_cycle_through_the_figures(self):
        order = ["Cancel", "Percent", "Total transfered", "Size", "Remaining", "Transfer Rate"]
        self.assertEqual(self.focused_name(), ("Cancel", pyatspi.ROLE_PUSH_BUTTON))
        seen = []
        for _ in range(len(order)):
            self.press(self.xwindow, "Tab")
            seen.append(poll("the focus", self.focused_name)[0])
        self.assertEqual(seen, order[1:] + order[:1])
        seen = []
        for _ in range(len(order)):
            self.press(self.xwindow, "shift+Tab")
            seen.append(poll("the focus", self.focused_name)[0])
        self.assertEqual(seen, list(reversed(order)))
        # Fields are read-only text that a screen reader names by its label.
        self.press(self.xwindow, "Tab")
        field = self.focused(self.frame)
        self.assertEqual(field.getRole(), pyatspi.ROLE_TEXT)
        self.assertFalse(field.getState().contains(pyatspi.STATE_EDITABLE))
        relation = [r for r in field.getRelationSet()
                    if r.getRelationType() == pyatspi.RELATION_LABELLED_BY]
        self.assertEqual(relation[0].getTarget(0).name, "Percent")
        # Keys without a binding change nothing.
        for key in ("Escape", "Return", "ctrl+Tab", "a"):
            self.press(self.xwindow, key)
            time.sleep(0.3)
            self.assertEqual(self.focused_name(), ("Percent", pyatspi.ROLE_TEXT), key)
            self.assertIsNone(self.run_.poll(), key)


if __name__ == "__main__":
    unittest.main()
