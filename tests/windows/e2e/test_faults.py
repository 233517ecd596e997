"""Fatal faults in the test build of the Windows program (updater-faults.exe,
which raises the fault that UPDATER_TEST_FAULT names): the report box, and
Yes leaves the report on the clipboard; a fault on the main thread while the
download window is in front (on a tick, in the install, in the "Done" box)
is reported too. A stack overflow cannot be shown under Wine (see the
README), so it is not among them."""

import os
import subprocess
import unittest

import windows_run
from windows_run import (ENV, EXECUTABLE, FAULTY, IDNO, IDYES, WineRunTest, app_bytes,  # noqa: F401
                         find_window, make_zip, poll, read, setUpModule, tearDownModule)

TITLE = "Tessel Runtime Error"
DOWNLOADING = "Downloading My Product. Tab for progress fields. - Brinwick 1.8"
YES_NO = [(IDYES, "&Yes"), (IDNO, "&No")]
STAGING = ".updater staging "


def report_text(description):
    return ("A runtime error occured.\n\n" + description +
            "\nWould you like To copy this To the clipboard?")


def clipboard():
    done = subprocess.run(["xclip", "-o", "-selection", "clipboard"],
                          capture_output=True, timeout=30)
    return done.stdout.decode("utf-8", "replace") if done.returncode == 0 else None


class FaultTest(WineRunTest):

    def start_faulty(self, fault, archive="slow/release.zip"):
        """The test build as the folder's own updater.exe: the program works
        in the folder it lives in."""
        env = dict(ENV, UPDATER_TEST_FAULT=fault)
        self.put("updater.exe", read(FAULTY))
        return self.spawn(os.path.join(self.app, "updater.exe"), "My Product", "1.0",
                          self.web.url("version.txt"), self.web.url(archive),
                          "my-app.exe", env=env)

    def accept(self):
        self.answer("Update available",
                    "There is an update available for My Product. Your version: "
                    "1.0.0. Latest version: 1.1. Size: 1 MB. "
                    "Would you like To download this update?", YES_NO)

    def assert_reported(self, run, description, behind):
        """The report box comes within 30 s, over the windows titled
        `behind`, which stay while the faulting thread waits; Yes on it ends
        the run with exit code 0 within 30 s."""
        self.window(TITLE, timeout=30)
        for title in behind:
            self.assertTrue(find_window(title), f"{title!r} is up behind the report")
        self.answer(TITLE, report_text(description), YES_NO)
        self.assertEqual(self.finish(run, timeout=30), 0)

    def publish_release(self):
        """A whole release of 1 MB, served at full speed."""
        self.web.publish("release.zip", make_zip({EXECUTABLE: app_bytes("1.1"),
                                                  "data.bin": os.urandom(1 << 20)}))

    # The faulting thread owns the download window and waits for the report:
    # nothing the report does may wait for that window.
    def test_a_fault_on_a_tick_of_the_download_window(self):
        self.web.publish("slow/release.zip", os.urandom(1 << 20))
        run = self.start_faulty("tick:null")
        self.accept()
        self.window(DOWNLOADING)
        self.assert_reported(run, "Invalid memory access", [DOWNLOADING])
        self.assertTrue(self.has("release.zip"), "the partial archive stays")

    def test_a_fault_in_the_install(self):
        self.publish_release()
        run = self.start_faulty("install:div0", archive="release.zip")
        self.accept()
        self.assert_reported(run, "Division by zero ", [DOWNLOADING])
        # Extracted and checked, nothing moved yet: the next run removes the
        # staging folder.
        self.assertTrue(self.has(STAGING))
        self.assertEqual(self.content(EXECUTABLE), app_bytes("1.0"))
        self.assertEqual(self.content("updater.exe"), read(FAULTY))

    def test_a_fault_while_the_done_box_is_up(self):
        self.publish_release()
        run = self.start_faulty("box Done:null", archive="release.zip")
        self.accept()
        self.assert_reported(run, "Invalid memory access", ["Done", DOWNLOADING])
        self.assertEqual(self.content(EXECUTABLE), app_bytes("1.1"))

    def test_faults_on_the_main_thread_and_on_the_transfer_worker(self):
        self.web.publish("slow/release.zip", os.urandom(1 << 20))
        # Each case's report differs from the one before, so that the
        # clipboard shows this case's copy.
        cases = [("update", "null", "Invalid memory access"),
                 ("update", "div0", "Division by zero "),
                 ("worker", "null", "Invalid memory access"),
                 ("worker", "div0", "Division by zero ")]
        for point, kind, description in cases:
            with self.subTest(point=point, kind=kind):
                for name in ("unzip.exe", "release.zip"):
                    if self.has(name):
                        os.remove(os.path.join(self.app, name))
                run = self.start_faulty(f"{point}:{kind}")
                if point == "worker":
                    self.accept()
                self.answer(TITLE, report_text(description), YES_NO)
                self.assertEqual(self.finish(run), 0)
                # Read from X while a program of the prefix still runs.
                self.assertIsNone(windows_run.keeper.poll())
                poll(f"the report {description!r} on the clipboard (it holds {clipboard()!r})",
                     lambda: clipboard() == "\n" + description, timeout=30)
                # Nothing is cleaned up after a fault.
                self.assertTrue(self.has("unzip.exe"), "unzip.exe stays")
                if point == "worker":
                    self.assertTrue(self.has("release.zip"), "the partial archive stays")


if __name__ == "__main__":
    unittest.main()
