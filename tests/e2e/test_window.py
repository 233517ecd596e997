"""The download window's keys, its look, and what it tells the window
manager, with the real program on a private desktop."""

import ctypes
import ctypes.util
import os
import subprocess
import time
import unittest

import pyatspi

from desktop import poll, xdotool
from test_update import TITLE, StallServer, UpdateTest

NAMES = ["Percent", "Total transfered", "Size", "Remaining", "Transfer Rate"]
ARROWS = ["Up", "Down", "Left", "Right", "KP_Up", "KP_Down", "KP_Left", "KP_Right"]


def ensure_key_repeat(keysym_name):
    """Turns the X server's key repeat on, and fails unless `keysym_name`
    repeats: a test of held keys would otherwise prove nothing."""

    class KeyboardState(ctypes.Structure):
        _fields_ = [("key_click_percent", ctypes.c_int), ("bell_percent", ctypes.c_int),
                    ("bell_pitch", ctypes.c_uint), ("bell_duration", ctypes.c_uint),
                    ("led_mask", ctypes.c_ulong), ("global_auto_repeat", ctypes.c_int),
                    ("auto_repeats", ctypes.c_ubyte * 32)]

    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XStringToKeysym.restype = ctypes.c_ulong
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XAutoRepeatOn.argtypes = [ctypes.c_void_p]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XGetKeyboardControl.argtypes = [ctypes.c_void_p, ctypes.POINTER(KeyboardState)]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(os.environ["DISPLAY"].encode())
    if not display:
        raise AssertionError(f"cannot open display {os.environ['DISPLAY']!r}")
    try:
        x11.XAutoRepeatOn(display)
        x11.XSync(display, 0)
        state = KeyboardState()
        x11.XGetKeyboardControl(display, ctypes.byref(state))
        code = x11.XKeysymToKeycode(display, x11.XStringToKeysym(keysym_name.encode()))
        repeats = state.auto_repeats[code >> 3] & (1 << (code & 7))
        if state.global_auto_repeat != 1 or not repeats:
            raise AssertionError(f"key repeat is off on {os.environ['DISPLAY']} "
                                 f"(global {state.global_auto_repeat}, {keysym_name} {repeats})")
    finally:
        x11.XCloseDisplay(display)


def screen_pixels():
    """The screen as (width, height, RGB bytes)."""
    done = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"],
                          capture_output=True, timeout=30)
    if done.returncode != 0:
        raise AssertionError(f"import -window root failed: {done.stderr.decode()}")
    # P6 header: magic, width, height, maximum, each followed by one blank.
    fields, at = [], 0
    data = done.stdout
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    if fields[0] != b"P6" or fields[3] != b"255":
        raise AssertionError(f"unexpected screenshot header {fields}")
    return int(fields[1]), int(fields[2]), data[at + 1:]


class DownloadWindowTest(UpdateTest):
    """A download that stalls at 1234567 of 3000000 bytes, so that the
    window stays open with known figures."""

    def setUp(self):
        super().setUp()
        self.stall = StallServer(3000000, 1234567)
        self.run_ = None
        self.xwindow = None

    def tearDown(self):
        if self.run_ is not None and self.run_.poll() is None and self.xwindow is not None:
            subprocess.run(["wmctrl", "-i", "-c", self.xwindow], check=False)
            self.finish(self.run_)
        self.stall.close()
        super().tearDown()

    def start_run(self, archive_url=None):
        self.run_ = self.start("My Product", "1.0", self.nginx.url("version.txt"),
                               archive_url or f"http://127.0.0.1:{self.stall.port}/release.zip",
                               self.executable, cwd=self.app)
        return self.window("Update available")

    def open_window(self, archive_url=None):
        """Answers Yes with one press of Return; returns the window's frame
        on the accessibility bus."""
        self.press(self.start_run(archive_url), "Return")
        self.xwindow = self.window(TITLE)
        self.frame = self.accessible_window(self.run_, TITLE)
        return self.frame

    def fields(self):
        return {field.name: field for field in self.descendants(self.frame, pyatspi.ROLE_TEXT)}

    def texts(self):
        return {name: field.queryText().getText(0, -1) for name, field in self.fields().items()}

    def wait_for_ticks(self):
        # Everything has arrived by the second tick, which so shows no growth.
        poll("two ticks", lambda: self.texts()["Transfer Rate"] == "0 KBPS", timeout=10)

    def focused_name(self):
        focused = self.focused(self.frame)
        return None if focused is None else focused.name

    def archive_size(self):
        return os.path.getsize(os.path.join(self.app, "release.zip"))


class KeyTest(DownloadWindowTest):

    def test_return_held_through_the_question_does_not_cancel(self):
        ensure_key_repeat("Return")
        box = self.start_run()
        xdotool("windowactivate", "--sync", box)
        xdotool("windowfocus", "--sync", box)
        xdotool("keydown", "Return")
        try:
            self.xwindow = self.window(TITLE)
            # Well past the repeat delay: the window has had many repeats.
            time.sleep(1.5)
        finally:
            xdotool("keyup", "Return")
        time.sleep(1)
        self.assertIsNone(self.run_.poll(), "the run ended")
        self.assertTrue(self.has("release.zip"), "the archive was deleted")
        self.frame = self.accessible_window(self.run_, TITLE)
        self.assertEqual(self.focused_name(), "Cancel")
        self.wait_for_ticks()

    def test_keys_without_a_binding_neither_cancel_nor_move_the_focus(self):
        self.open_window()
        self.wait_for_ticks()
        # On the button, and on a field with its caret at either end.
        for focus, moves in (("Cancel", []), ("Percent", ["Home"]), ("Percent", ["End"])):
            if self.focused_name() != focus:
                self.press(self.xwindow, "Tab")
            if moves:
                self.press(self.xwindow, *moves)
            for key in ["Return", "KP_Enter", "Escape"] + ARROWS:
                self.press(self.xwindow, key)
                time.sleep(0.2)
                self.assertIsNone(self.run_.poll(), f"{key} on {focus} ended the run")
                self.assertEqual(self.focused_name(), focus, f"{key} on {focus} after {moves}")
        self.assertTrue(self.has("release.zip"))

    def test_left_and_right_still_move_the_caret_in_a_field(self):
        self.open_window()
        self.wait_for_ticks()
        self.press(self.xwindow, "Tab")
        text = self.fields()["Percent"].queryText()
        self.assertEqual(text.getText(0, -1), "41%")
        for keys, caret in ((["Home", "Right"], 1), (["End", "Left"], 2), (["Right", "Right"], 3)):
            self.press(self.xwindow, *keys)
            poll(f"the caret at {caret} after {keys}", lambda: text.caretOffset == caret, timeout=5)

    def test_a_click_on_cancel_still_cancels(self):
        self.open_window()
        poll("bytes to arrive", lambda: self.has("release.zip") and self.archive_size() > 0)
        cancel = [b for b in self.descendants(self.frame, pyatspi.ROLE_PUSH_BUTTON)
                  if b.name == "Cancel"][0]
        x, y, width, height = cancel.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        xdotool("mousemove", "--sync", str(x + width // 2), str(y + height // 2))
        xdotool("click", "1")
        self.assertEqual(self.finish(self.run_), 0)
        self.assertFalse(self.has("release.zip"))
        self.assertFalse(self.has("unzip.exe"))


class LookTest(DownloadWindowTest):
    """Each figure's name is drawn, dimmed, at the right end of its field,
    where it can be read together with the figure and never under it."""

    def check_names_beside_figures(self, expected):
        fields = self.fields()
        self.assertEqual(self.texts(), expected)
        labels = {label.name: label for label in self.descendants(self.frame, pyatspi.ROLE_LABEL)}
        width, _, pixels = screen_pixels()
        coords = pyatspi.DESKTOP_COORDS
        for name in NAMES:
            with self.subTest(name=name):
                self.assertIn(name, labels)
                label = labels[name]
                self.assertTrue(label.getState().contains(pyatspi.STATE_SHOWING))
                fx, fy, fw, fh = fields[name].queryComponent().getExtents(coords)
                lx, ly, lw, lh = label.queryComponent().getExtents(coords)
                self.assertTrue(fx <= lx and lx + lw <= fx + fw and fy <= ly and ly + lh <= fy + fh,
                                f"label {(lx, ly, lw, lh)} outside field {(fx, fy, fw, fh)}")
                nx, ny, nw, nh = label.queryText().getRangeExtents(0, len(name), coords)
                self.assertTrue(fx < nx and nx + nw <= fx + fw, f"name at {(nx, nw)} in {(fx, fw)}")
                figure = expected[name]
                if figure:
                    tx, _, tw, _ = fields[name].queryText().getRangeExtents(0, len(figure), coords)
                    self.assertLess(tx + tw, nx, f"{figure!r} runs into {name!r}")
                # The name is visible: the field's background, taken at its
                # left end, is not all there is where the name is.
                background = self.pixel(pixels, width, fx + 3, fy + fh // 2)
                ink = sum(1 for x in range(nx, nx + nw) for y in range(ny, ny + nh)
                          if max(abs(a - b) for a, b in
                                 zip(self.pixel(pixels, width, x, y), background)) > 64)
                self.assertGreater(ink, 10, f"{name!r} is not drawn")

    @staticmethod
    def pixel(pixels, width, x, y):
        at = (y * width + x) * 3
        return pixels[at:at + 3]

    def test_figures_and_their_names(self):
        self.open_window()
        self.wait_for_ticks()
        self.check_names_beside_figures({
            "Percent": "41%", "Total transfered": "1 MB", "Size": "3 MB",
            "Remaining": "2 MB", "Transfer Rate": "0 KBPS"})

    def test_the_longest_texts_stay_clear_of_the_names(self):
        # Nothing listens on port 9: the download fails at once.
        self.open_window("http://127.0.0.1:9/release.zip")
        poll("the failure", lambda: self.texts()["Transfer Rate"] == "Download failed", timeout=10)
        self.check_names_beside_figures({
            "Percent": "", "Total transfered": "", "Size": "0 MB",
            "Remaining": "0 MB", "Transfer Rate": "Download failed"})


def xprop(window, name):
    """The values of property `name` of `window` ("-root" for the root)."""
    where = ["-root"] if window == "-root" else ["-id", window]
    done = subprocess.run(["xprop", *where, "-notype", name],
                          capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise AssertionError(f"xprop {' '.join(where)} {name}: {done.stderr.strip()}")
    value = done.stdout.partition("=")[2]
    return [item.strip() for item in value.split(",") if item.strip()]


def geometry(window):
    """x, y, width and height of `window` on the screen, without its frame."""
    done = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise AssertionError(f"xwininfo -id {window}: {done.stderr.strip()}")
    values = dict(line.strip().split(":", 1) for line in done.stdout.splitlines()
                  if line.strip().startswith(("Absolute upper-left", "Width", "Height")))
    return tuple(int(values[key]) for key in (
        "Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))


def framed_geometry(window):
    """x, y, width and height of `window` with the frame around it."""
    x, y, width, height = geometry(window)
    left, right, top, bottom = (int(v) for v in xprop(window, "_NET_FRAME_EXTENTS"))
    return x - left, y - top, width + left + right, height + top + bottom


def work_area():
    return tuple(int(v) for v in xprop("-root", "_NET_WORKAREA")[:4])


class WindowManagerTest(DownloadWindowTest):
    """A title bar without a window menu, minimize or maximize button or
    sizing border, opened maximized, that hears the desktop's close
    request."""

    # Motif hints: flags, functions, decorations.
    MWM_HINTS_FUNCTIONS, MWM_HINTS_DECORATIONS = 1, 2
    MWM_FUNC_CLOSE = 32
    MWM_DECOR_BORDER, MWM_DECOR_TITLE = 2, 8
    # xfwm4 offers closing, shading, fullscreen, stacking and desktops to
    # every such window whatever its hints, and recomputes the list only at
    # mapping, hiding and maximizing: maximizing, taken away after that,
    # usually stays listed.
    not_offered = ("MINIMIZE", "MOVE", "RESIZE")

    def hints(self):
        """Motif flags, functions and decorations, once closing is the only
        function left: the window takes maximizing away once maximized."""
        def read():
            hints = [int(value, 16) for value in xprop(self.xwindow, "_MOTIF_WM_HINTS")[:3]]
            return hints if len(hints) == 3 and hints[1] == self.MWM_FUNC_CLOSE else None
        return poll("closing as the only function", read)

    def test_only_a_title_and_nothing_to_minimize_or_move(self):
        self.open_window()
        flags, functions, decorations = self.hints()
        self.assertEqual(flags & (self.MWM_HINTS_FUNCTIONS | self.MWM_HINTS_DECORATIONS),
                         self.MWM_HINTS_FUNCTIONS | self.MWM_HINTS_DECORATIONS)
        self.assertEqual(decorations, self.MWM_DECOR_BORDER | self.MWM_DECOR_TITLE)
        self.assertEqual(functions, self.MWM_FUNC_CLOSE)
        # Still maximized, not merely said to be.
        state = xprop(self.xwindow, "_NET_WM_STATE")
        self.assertIn("_NET_WM_STATE_MAXIMIZED_HORZ", state)
        self.assertIn("_NET_WM_STATE_MAXIMIZED_VERT", state)
        area = work_area()
        poll(f"the framed window to cover the work area {area}",
             lambda: framed_geometry(self.xwindow) == area, timeout=5)
        # The window manager may still be reading the hints.
        def offered():
            actions = xprop(self.xwindow, "_NET_WM_ALLOWED_ACTIONS")
            return "_NET_WM_ACTION_CLOSE" in actions and not any(
                "_NET_WM_ACTION_" + action in actions for action in self.not_offered)
        poll(f"closing and no {', '.join(self.not_offered)} among the allowed actions", offered,
             timeout=5)

    def check_close_request(self, request):
        """`request` ends the run as a close request does: the partial
        archive stays for the next run, and UnZip never ran."""
        self.open_window()
        poll("bytes to arrive", lambda: self.has("release.zip") and self.archive_size() > 0)
        request()
        self.assertEqual(self.finish(self.run_), 0)
        self.assertTrue(self.has("release.zip"), "a close request keeps the partial archive")
        self.assertLess(self.archive_size(), 3000000)
        self.assertFalse(self.has("unzip.exe"))

    def test_alt_f4_is_a_close_request(self):
        self.check_close_request(lambda: self.press(self.xwindow, "alt+F4"))

    def test_the_task_bars_close_is_a_close_request(self):
        # What a task bar or pager sends: _NET_CLOSE_WINDOW.
        self.check_close_request(
            lambda: subprocess.run(["wmctrl", "-i", "-c", self.xwindow], check=True))


class MetacityTest(WindowManagerTest):
    """The same under metacity, a GNOME-style window manager (mutter
    descends from it), whose close shortcut does nothing to a window whose
    hints take the close function away."""

    window_manager = ["metacity", "--no-composite", "--sm-disable"]
    window_manager_name = "Metacity"
    # It lists closing only while the hints keep it. Resizing it takes from
    # the size hints alone, never from these (Alt+F8 does nothing to this
    # window, maximized), and maximizing, taken away once the window is
    # maximized, may stay listed.
    not_offered = ("MINIMIZE", "MOVE")


if __name__ == "__main__":
    unittest.main()
