"""Updates that meet a file another program holds, as an antivirus scanner,
the search indexer or a sync client holds a file for a moment: the real
updater.exe waits for a brief hold and fails whole on one that lasts; the
test build (updater-faults.exe as the folder's updater.exe) holds a file as
it lands, so that the undo meets it too, and says which calls it tried
again (UPDATER_TEST_FILE_TRACE). hold_file.exe (HOLD_EXE) holds a file the
way a scanner does: reading, sharing only reading."""

import os
import subprocess
import unittest

from windows_run import (ENV, EXECUTABLE, FAULTY, IDNO, IDOK, IDYES, WINE, WineRunTest,
                         app_bytes, find_window, make_zip, poll, read,
                         setUpModule, tearDownModule)  # noqa: F401

HOLD = os.environ["HOLD_EXE"]
STAGING = ".updater staging "
DONE = "Update complete! Press OK to launch the updated application!"
NOT_INSTALLED = "The update could not be installed. Press OK to launch the application."
YES_NO = [(IDYES, "&Yes"), (IDNO, "&No")]
# Stopping the application, extracting, up to 10 s for each held file and
# the undo's two renames of one: the box may take this long.
BOX_TIMEOUT = 150


def windows_path(path):
    """A Linux path as Wine's drive Z: names it."""
    return "Z:" + path.replace("/", "\\")


class HeldFileTest(WineRunTest):

    def setUp(self):
        super().setUp()
        self.put("data.txt", b"1.0")
        self.put("z.txt", b"1.0")
        self.running_app = self.start_app()

    def snapshot(self):
        """Every file of the folder and what it holds, but for the run's
        own leftovers (the archive) and the application's start log."""
        files = {}
        for top, dirs, names in os.walk(self.app):
            for name in dirs + names:
                path = os.path.join(top, name)
                relative = os.path.relpath(path, self.app)
                if relative in ("release.zip", "starts.log"):
                    continue
                files[relative] = None if os.path.isdir(path) else read(path)
        return files

    def hold(self, name, seconds, sharing="read"):
        """hold_file.exe holding `name` of the folder for `seconds` ("0": until
        the test ends); back once it holds it."""
        log = self.path(f"hold-{name}.log")
        with open(log, "ab") as out:
            holder = subprocess.Popen([WINE, HOLD, name, seconds, sharing], cwd=self.app,
                                      env=ENV, stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        self.processes.append(holder)
        poll(f"hold_file.exe to hold {name}",
             lambda: b"holding" in read(log) or holder.poll() is not None, timeout=60)
        self.assertIn(b"holding", read(log), f"hold_file.exe: {read(log)!r}")
        return holder

    def publish(self, entries):
        archive = make_zip(entries)
        self.web.publish("release.zip", archive)
        # Whole megabytes, half away from zero.
        self.size_mb = (len(archive) + (1 << 19)) >> 20

    def question(self):
        """The X id of the question box, read and checked, not yet answered."""
        xid, texts, buttons = self.box("Update available")
        self.assertEqual(texts, ["There is an update available for My Product. Your version: "
                                 f"1.0.0. Latest version: 1.1. Size: {self.size_mb} MB. "
                                 "Would you like To download this update?"])
        self.assertEqual(buttons, YES_NO)
        return xid

    def press_yes(self, xid):
        self.press(xid, "Return")
        poll("the question to close", lambda: not find_window("Update available"), timeout=30)

    def end(self, title, text, run):
        """Waits for the box that ends the run, checks it and answers OK."""
        self.window(title, timeout=BOX_TIMEOUT)
        self.answer(title, text, [(IDOK, "OK")])
        self.assertEqual(self.finish(run), 0)

    def assert_app_started_again(self, version):
        poll(f"the application {version} to start again (starts: {self.starts()})",
             lambda: len(self.starts()) >= 2, timeout=60)
        self.assertEqual([s[0] for s in self.starts()], ["1.0", version])
        self.assertIsNotNone(self.running_app.poll(), "the running application was stopped")

    def assert_cleaned_up(self):
        poll(f"the second run to clean up (folder: {self.listing()})",
             lambda: not self.has(STAGING) and not self.has("unzip.exe")
             and not self.has("updater2.exe"), timeout=60)

    def test_a_file_held_for_3_s_when_yes_is_pressed_is_waited_for(self):
        self.publish({EXECUTABLE: app_bytes("1.1"), "data.txt": b"1.1"})
        run = self.start_update()
        xid = self.question()
        # The application's own program, as a scanner holds it the moment
        # the application has ended.
        self.hold(EXECUTABLE, "3")
        self.press_yes(xid)
        self.end("Done", DONE, run)
        self.assert_app_started_again("1.1")
        self.assert_cleaned_up()
        self.assertEqual(self.content(EXECUTABLE), app_bytes("1.1"))
        self.assertEqual(self.content("data.txt"), b"1.1")
        self.assertEqual(self.listing(), ["data.txt", EXECUTABLE, "release.zip", "starts.log",
                                          "updater.exe", "z.txt"])

    def test_a_file_held_for_ever_fails_the_update_whole(self):
        before = self.snapshot()
        # The moves go in name order: data.txt, the application and new.txt
        # have landed when z.txt cannot be kept aside.
        self.publish({EXECUTABLE: app_bytes("1.1"), "data.txt": b"1.1", "new.txt": b"new",
                      "z.txt": b"1.1"})
        run = self.start_update()
        xid = self.question()
        self.hold("z.txt", "0")
        self.press_yes(xid)
        self.end("Error", NOT_INSTALLED, run)
        self.assert_app_started_again("1.0")
        self.assert_cleaned_up()
        self.assertEqual(self.snapshot(), before, "the folder is as it was")

    def test_an_undo_that_meets_a_held_file_is_finished_by_the_next_run(self):
        self.put("a.txt", b"1.0")
        self.put("updater.exe", read(FAULTY))
        before = self.snapshot()
        self.publish({"a.txt": b"1.1", EXECUTABLE: app_bytes("1.1"), "z.txt": b"1.1"})
        trace = self.path("trace.log")
        # The new a.txt is held the moment it lands, until the run ends: the
        # undo can neither put the old one back nor move the new one away.
        env = dict(ENV, UPDATER_TEST_FILE_FAULT="hold:a.txt:always",
                   UPDATER_TEST_FILE_TRACE=windows_path(trace))
        run = self.spawn(os.path.join(self.app, "updater.exe"), "My Product", "1.0",
                         self.web.url("version.txt"), self.web.url("release.zip"), EXECUTABLE,
                         env=env)
        xid = self.question()
        self.hold("z.txt", "0")
        self.press_yes(xid)
        self.window("Error", timeout=BOX_TIMEOUT)
        # The undo is left for the next run: the staging folder and its
        # journal stay, the new a.txt with them.
        self.assertTrue(os.path.isfile(os.path.join(self.app, STAGING, "journal")),
                        f"the journal stays (folder: {self.listing()})")
        self.assertEqual(self.content("a.txt"), b"1.1")
        lines = read(trace).decode("utf-8", "replace").splitlines()
        self.assertTrue([line for line in lines if "z.txt" in line], lines)
        self.assertTrue([line for line in lines if "a.txt" in line], lines)
        # Another holder meanwhile, as a scanner looks at a.txt once more.
        self.hold("a.txt", "3")
        self.answer("Error", NOT_INSTALLED, [(IDOK, "OK")])
        self.assertEqual(self.finish(run), 0)
        # The second run ("cln") puts the folder back once a.txt is free.
        self.assert_app_started_again("1.0")
        self.assert_cleaned_up()
        self.assertEqual(self.snapshot(), before, "the folder is as it was")

    def test_a_folder_the_user_cannot_write_is_said_without_waiting(self):
        # Root writes anywhere but into an immutable folder: a denial there
        # lasts, and neither the start (unzip.exe) nor the check waits for
        # it to pass. Yes starts the program again elevated (Wine's "runas"
        # as the same user, without a prompt), which cannot write it either
        # and says so, without asking again.
        self.put("updater.exe", read(FAULTY))
        self.publish({EXECUTABLE: app_bytes("1.1")})
        before = self.snapshot()
        trace = self.path("trace.log")
        env = dict(ENV, UPDATER_TEST_FILE_TRACE=windows_path(trace))
        subprocess.run(["chattr", "+i", self.app], check=True)
        try:
            run = self.spawn(os.path.join(self.app, "updater.exe"), "My Product", "1.0",
                             self.web.url("version.txt"), self.web.url("release.zip"),
                             EXECUTABLE, env=env)
            xid = self.question()
            asker = int(self.state("Update available")[0]["pid"])
            self.press_yes(xid)
            self.window("Error")
            self.assertNotEqual(int(self.state("Error")[0]["pid"]), asker,
                                "the elevated run says it")
            self.answer("Error", "The update cannot be installed: the folder "
                        f"{windows_path(self.app)} is not writable.", [(IDOK, "OK")])
            self.assertEqual(self.finish(run), 0)
        finally:
            subprocess.run(["chattr", "-i", self.app], check=True)
        self.assertFalse(os.path.exists(trace) and read(trace),
                         f"calls tried again: {os.path.exists(trace) and read(trace)!r}")
        self.assertIsNone(self.running_app.poll(), "the application still runs")
        self.assertEqual(self.snapshot(), before)


if __name__ == "__main__":
    unittest.main()
