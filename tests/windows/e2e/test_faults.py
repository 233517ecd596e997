"""Fatal faults in the test build of the Windows program (updater-faults.exe,
which raises the fault that UPDATER_TEST_FAULT names): the report box, and
Yes leaves the report on the clipboard. A stack overflow cannot be shown
under Wine (see the README), so it is not among them."""

import os
import subprocess
import unittest

import windows_run
from windows_run import (ENV, FAULTY, IDNO, IDYES, WineRunTest, poll, read, setUpModule,  # noqa: F401
                         tearDownModule)

TITLE = "Tessel Runtime Error"


def clipboard():
    done = subprocess.run(["xclip", "-o", "-selection", "clipboard"],
                          capture_output=True, timeout=30)
    return done.stdout.decode("utf-8", "replace") if done.returncode == 0 else None


class FaultTest(WineRunTest):

    def start_faulty(self, fault):
        """The test build as the folder's own updater.exe: the program works
        in the folder it lives in."""
        env = dict(ENV, UPDATER_TEST_FAULT=fault)
        self.put("updater.exe", read(FAULTY))
        return self.spawn(os.path.join(self.app, "updater.exe"), "My Product", "1.0",
                          self.web.url("version.txt"), self.web.url("slow/release.zip"),
                          "my-app.exe", env=env)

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
                    self.answer("Update available",
                                "There is an update available for My Product. Your version: "
                                "1.0.0. Latest version: 1.1. Size: 1 MB. "
                                "Would you like To download this update?",
                                [(IDYES, "&Yes"), (IDNO, "&No")])
                self.answer(TITLE, "A runtime error occured.\n\n" + description +
                            "\nWould you like To copy this To the clipboard?",
                            [(IDYES, "&Yes"), (IDNO, "&No")])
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
