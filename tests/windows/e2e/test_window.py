"""The download window of the real Windows program while a long download
runs: what it shows, the keyboard, Cancel and a close request."""

import os
import subprocess
import unittest

from windows_run import (ENV, EXECUTABLE, IDNO, IDYES, INSPECT, UPDATER, WINE,  # noqa: F401
                         WineRunTest, numbers, poll, setUpModule, tearDownModule, wine_desktop)

TITLE = "Downloading My Product. Tab for progress fields. - Brinwick 1.8"
SIZE = 4 << 20  # at 64 KiB/s: a minute, longer than any case here

# class, id, x, y, width, height, and the text of each label and of Size
CONTROLS = [
    ("msctls_progress32", 0, 0, 15, 200, 20, None),
    ("Button", 1, 20, 35, 200, 20, "Cancel"),
    ("Static", 2, 40, 65, 200, 20, "Percent"),
    ("Edit", 3, 40, 65, 200, 20, None),
    ("Static", 4, 60, 85, 200, 20, "Total transfered"),
    ("Edit", 5, 60, 85, 200, 20, None),
    ("Static", 6, 80, 105, 200, 20, "Size"),
    ("Edit", 7, 80, 105, 200, 20, "4 MB"),
    ("Static", 8, 110, 135, 200, 20, "Remaining"),
    ("Edit", 9, 110, 135, 200, 20, None),
    ("Static", 10, 130, 155, 200, 20, "Transfer Rate"),
    ("Edit", 11, 130, 155, 200, 20, None),
]
FOCUS_ORDER = [1, 3, 5, 7, 9, 11]
# A screen reader's name for each control, through Active Accessibility: a
# field's is its label's.
NAMES = {1: "Cancel", 3: "Percent", 5: "Total transfered", 7: "Size", 9: "Remaining",
         11: "Transfer Rate"}


class DownloadWindow:
    """The download window of a run that asked and was answered Yes."""

    def open_window(self):
        self.web.publish("slow/release.zip", os.urandom(SIZE))
        self.running_app = self.start_app()
        self.run_ = self.start_update("slow/release.zip")
        self.answer("Update available",
                    "There is an update available for My Product. Your version: 1.0.0. "
                    "Latest version: 1.1. Size: 4 MB. Would you like To download this update?",
                    [(IDYES, "&Yes"), (IDNO, "&No")])
        self.xid = self.window(TITLE)
        poll("the download window activated",
             lambda: self.state(TITLE)[0].get("foreground") == "1", timeout=30)

    def controls(self):
        return self.state(TITLE)[1]

    def field(self, id):
        return next(c for c in self.controls() if c["id"] == str(id))["text"]

    def focus(self):
        return self.state(TITLE)[0]["focus"]

    def wait_focus(self, id):
        poll(f"the focus on control {id} (it is on {self.focus()!r})",
             lambda: self.focus() == str(id), timeout=30)

    def received(self):
        return os.path.getsize(os.path.join(self.app, "release.zip"))

    def assert_download_goes_on(self):
        before = self.received()
        poll(f"more than {before} bytes of the archive", lambda: self.received() > before,
             timeout=30)
        self.assertIsNone(self.run_.poll(), "the run goes on")

    def assert_not_started_again(self):
        self.assertIsNotNone(self.running_app.poll(), "the application was stopped")
        self.assertEqual([s[0] for s in self.starts()], ["1.0"], "nor started again")


class DownloadWindowTest(DownloadWindow, WineRunTest):

    def setUp(self):
        super().setUp()
        self.open_window()

    def test_fields_keys_and_cancel(self):
        window, controls = self.state(TITLE)
        self.assertEqual(window["zoomed"], "1")
        # The figures change with every tick; the names and the size do not.
        self.assertEqual([(c["class"], int(c["id"]), *numbers(c["rect"]),
                           None if row[6] is None else c["text"])
                          for c, row in zip(controls, CONTROLS)], CONTROLS)
        self.assertEqual(len(controls), len(CONTROLS))
        self.assertEqual({int(c["id"]): c["name"] for c in controls if int(c["id"]) in NAMES},
                         NAMES)
        self.assertEqual(window["focus"], "1")
        poll("a tick's figures", lambda: self.field(11).endswith(" KBPS"), timeout=30)
        self.assertRegex(self.field(3), r"^\d+%$")
        self.assertRegex(self.field(5), r"^\d+ MB$")

        # Tab and Shift+Tab go round the button and the five fields.
        for id in FOCUS_ORDER[1:] + FOCUS_ORDER[:2]:
            self.press(self.xid, "Tab")
            self.wait_focus(id)
        for id in [1, 11, 9, 7, 5, 3, 1, 11]:
            self.press(self.xid, "shift+Tab")
            self.wait_focus(id)
        self.press(self.xid, "Tab")
        self.wait_focus(1)

        # Return and Escape do nothing, on Cancel too: keys arrive in order,
        # so once Tab has moved the focus, those before it were handled.
        self.press(self.xid, "Return", "KP_Enter", "Escape")
        self.press(self.xid, "Tab")
        self.wait_focus(3)
        self.assert_download_goes_on()
        self.press(self.xid, "shift+Tab")
        self.wait_focus(1)

        # Space on Cancel: the archive and unzip.exe go, the run ends.
        self.press(self.xid, "space")
        self.assertEqual(self.finish(self.run_), 0)
        # The archive, deleted while the transfer still holds it, goes with
        # the last handle: Wine's server closes a finished process's handles
        # a moment after the process itself is gone.
        expected = [EXECUTABLE, "starts.log", "updater.exe"]
        try:
            poll("the archive to go", lambda: self.listing() == expected, timeout=10)
        except AssertionError:
            self.assertEqual(self.listing(), expected)
        self.assert_not_started_again()

    def test_a_close_request_keeps_the_partial_archive(self):
        poll("the first bytes of the archive", lambda: self.has("release.zip") and self.received(),
             timeout=30)
        subprocess.run(["wmctrl", "-i", "-c", self.xid], timeout=30, check=True)
        self.assertEqual(self.finish(self.run_), 0)
        self.assertEqual(self.listing(), [EXECUTABLE, "release.zip", "starts.log", "updater.exe"])
        self.assertLess(self.received(), SIZE, "the archive was not complete")
        self.assert_not_started_again()



class ScaledDownloadWindowTest(DownloadWindow, WineRunTest):
    """The window at a display scale of 150 %."""

    def setUp(self):
        super().setUp()
        wine_desktop.set_display_scale(ENV, 144)
        self.addCleanup(wine_desktop.set_display_scale, ENV, 96)
        self.open_window()

    def test_controls_are_laid_out_at_the_scale(self):
        window, controls = self.state(TITLE)
        self.assertEqual(window["zoomed"], "1")
        self.assertEqual([(c["class"], int(c["id"]), *numbers(c["rect"])) for c in controls],
                         [(row[0], row[1], *(wine_desktop.scaled(n, 144) for n in row[2:6]))
                          for row in CONTROLS])
        self.assertEqual({int(c["id"]): c["name"] for c in controls if int(c["id"]) in NAMES},
                         NAMES)
        self.press(self.xid, "space")
        self.assertEqual(self.finish(self.run_), 0)
        self.assert_not_started_again()


class ManifestTest(unittest.TestCase):

    def test_the_program_is_aware_of_each_monitors_dpi(self):
        # As the system reads the manifest: per monitor, v2 from Windows 10
        # 1703 and v1 before, so that Windows stretches no bitmap of ours.
        done = subprocess.run([WINE, INSPECT, "--dpi-awareness", UPDATER], env=ENV,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.decode().split("\t")[1:],
                         ["dpiAware=true/pm", "dpiAwareness=PerMonitorV2, PerMonitor\n"])


if __name__ == "__main__":
    unittest.main()
