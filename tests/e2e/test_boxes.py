"""Message boxes with texts longer than the screen, through the real
program: the box and its buttons stay within the work area, the text stays
whole and readable, and Return still answers."""

import subprocess
import unittest

import pyatspi

from desktop import DesktopTest, poll
from test_update import TITLE, StallServer, UpdateTest
from test_window import framed_geometry, work_area

QUESTION = ("There is an update available for My Product. Your version: 1.0.0. "
            "Latest version: {}. Size: 3 MB. Would you like To download this update?")


def captive_portal_page(size):
    """An HTML page of about `size` bytes, as a captive portal sends it
    with 200 OK for whatever was asked."""
    head = "<!DOCTYPE html>\n<html><head><title>Sign in</title></head><body>\n"
    line = "<p>Please sign in with your room number to use this network.</p>\n"
    tail = "</body></html>\n"
    return head + line * ((size - len(head) - len(tail)) // len(line)) + tail


def within(rect, area):
    x, y, width, height = rect
    ax, ay, aw, ah = area
    return ax <= x and ay <= y and x + width <= ax + aw and y + height <= ay + ah


class BoxTest(DesktopTest):

    def check_box(self, run, title, text, buttons):
        """Checks the box `title` of `run`, whose first button is the answer
        Return gives, and returns its X window and accessible frame."""
        window = self.window(title)
        box = self.accessible_window(run, title)
        self.assertEqual(self.labels(box), [text])
        poll(f"the focus on {buttons[0]}",
             lambda: getattr(self.focused(box), "name", None) == buttons[0], timeout=5)
        area = work_area()
        # The window manager may still be placing it.
        poll(f"{title!r} within the work area {area}",
             lambda: within(framed_geometry(window), area), timeout=5)
        found = self.descendants(box, pyatspi.ROLE_PUSH_BUTTON)
        self.assertEqual(sorted(button.name for button in found), sorted(buttons))
        for button in found:
            extents = button.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            self.assertTrue(within(extents, area), f"{button.name} at {extents} is off {area}")
        return window, box


class QuestionTest(UpdateTest, BoxTest):
    """The update question with what a server sent as the latest version."""

    def setUp(self):
        super().setUp()
        self.stall = StallServer(3000000, 1234567)

    def tearDown(self):
        self.stall.close()
        super().tearDown()

    def ask(self, latest):
        """Starts a run that asks about `latest`; returns the run, the box's
        X window and its accessible frame."""
        self.nginx.publish("version.txt", latest.encode())
        run = self.start("My Product", "1.0", self.nginx.url("version.txt"),
                         f"http://127.0.0.1:{self.stall.port}/release.zip",
                         self.executable, cwd=self.app)
        return (run, *self.check_box(run, "Update available", QUESTION.format(latest),
                                     ["Yes", "No"]))

    def answer_yes(self, run, window):
        """Return, and the download starts."""
        self.press(window, "Return")
        download = self.window(TITLE)
        subprocess.run(["wmctrl", "-i", "-c", download], check=True)
        self.assertEqual(self.finish(run), 0)

    def test_a_word_of_300_characters(self):
        run, window, _ = self.ask("2" + "x" * 299)
        self.answer_yes(run, window)

    def test_a_captive_portal_page_of_40_kb(self):
        run, window, box = self.ask(captive_portal_page(40 * 1024))
        # The keyboard reaches the rest of the text.
        bars = [bar.queryValue() for bar in self.descendants(box, pyatspi.ROLE_SCROLL_BAR)]
        self.assertEqual(len(bars), 1)
        self.assertEqual(bars[0].currentValue, bars[0].minimumValue)
        self.press(window, "Tab", "Page_Down")
        poll("the text to scroll", lambda: bars[0].currentValue > bars[0].minimumValue, timeout=5)
        self.answer_yes(run, window)


class ErrorBoxTest(BoxTest):

    def test_a_parameter_of_300_characters(self):
        product = "P" * 300
        run = self.start(product, "1.0", "", "http://127.0.0.1:9/a.zip", "app")
        text = (f"Invalid perametors. Name: {product}. Version: 1.0. Check URL: . "
                "ZIP URL: http://127.0.0.1:9/a.zip. EXE: app")
        window, _ = self.check_box(run, "Error", text, ["OK"])
        self.press(window, "Return")
        self.assertEqual(self.finish(run), 0)


if __name__ == "__main__":
    unittest.main()
