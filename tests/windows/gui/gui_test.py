"""The Windows download window, message boxes and clipboard under Wine, on a
private desktop: driven with xdotool as a keyboard user would, and read with
the inspection tool, since no accessibility bus sees Wine's windows.

Runs inside scripts/desktop-session with GUI_TEST_EXE, INSPECT_EXE,
GUI_WINEPREFIX (a prefix of this test's own) and WINE_RUN set; see
CMakeLists.txt. Every process it starts is ended by its pid.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import wine_desktop  # noqa: E402
from wine_desktop import WINE, numbers, poll, scaled, xdotool  # noqa: E402

GUI_TEST = os.environ["GUI_TEST_EXE"]
INSPECT = os.environ["INSPECT_EXE"]
PREFIX = os.environ["GUI_WINEPREFIX"]
WINE_RUN = os.environ["WINE_RUN"]
ENV = wine_desktop.wine_env(PREFIX)

TITLE = "Downloading Exämple. Tab for progress fields. - Brinwick 1.8"

# class, id, x, y, width, height, text when created
TABLE = [
    ("msctls_progress32", 0, 0, 15, 200, 20, ""),
    ("Button", 1, 20, 35, 200, 20, "Cancel"),
    ("Static", 2, 40, 65, 200, 20, "Percent"),
    ("Edit", 3, 40, 65, 200, 20, ""),
    ("Static", 4, 60, 85, 200, 20, "Total transfered"),
    ("Edit", 5, 60, 85, 200, 20, ""),
    ("Static", 6, 80, 105, 200, 20, "Size"),
    ("Edit", 7, 80, 105, 200, 20, "10 MB"),
    ("Static", 8, 110, 135, 200, 20, "Remaining"),
    ("Edit", 9, 110, 135, 200, 20, "10 MB"),
    ("Static", 10, 130, 155, 200, 20, "Transfer Rate"),
    ("Edit", 11, 130, 155, 200, 20, "No data yet."),
]
FOCUS_ORDER = [1, 3, 5, 7, 9, 11]
# What a screen reader reads as each control's name: a field's is its label's.
NAMES = {1: "Cancel", 3: "Percent", 5: "Total transfered", 7: "Size", 9: "Remaining",
         11: "Transfer Rate"}
# The font's height at 96 DPI: DEFAULT_GUI_FONT's 8 points.
FONT_HEIGHT = 11

WS_CAPTION, WS_SYSMENU, WS_THICKFRAME = 0x00C00000, 0x00080000, 0x00040000
WS_MINIMIZEBOX, WS_MAXIMIZEBOX, WS_TABSTOP = 0x00020000, 0x00010000, 0x00010000
WS_EX_CLIENTEDGE, ES_READONLY, SS_NOPREFIX = 0x200, 0x800, 0x80
BS_DEFPUSHBUTTON, PBS_MARQUEE = 0x1, 0x8
IDOK, IDYES, IDNO = 1, 6, 7

keeper = None


def setUpModule():
    """Makes the prefix once, and keeps a Wine program running throughout:
    the prefix's background processes, the clipboard's among them, live only
    while one does, and starting them again for every program is slow."""
    global keeper
    subprocess.run([WINE_RUN, "cmd.exe", "/c", "exit", "0"],
                   env=dict(ENV, UPDATER_WINEPREFIX=PREFIX), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300, check=True)
    keeper = subprocess.Popen([WINE, GUI_TEST, "idle", "900"], env=ENV, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def tearDownModule():
    keeper.kill()
    keeper.wait()
    # The prefix is this test's own: let its server end with its last program.
    subprocess.run(["wineserver", "-w"], env=ENV, timeout=60)


def inspect(title):
    return wine_desktop.inspect(INSPECT, ENV, title)


def screenshot():
    """The whole screen as (width, height, rgb bytes)."""
    data = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"],
                          capture_output=True, timeout=30, check=True).stdout
    header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)
    return int(header[1]), int(header[2]), data[header.end():]


def dark_pixels(shot, x, y, width, height):
    """How many pixels of the screen rectangle are much darker than the
    light grey of an empty field: the strokes of text."""
    screen_width, _, rgb = shot
    count = 0
    for row in range(y, y + height):
        for column in range(x, x + width):
            at = (row * screen_width + column) * 3
            if sum(rgb[at:at + 3]) < 3 * 200:
                count += 1
    return count


class GuiTest(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="windows-gui-test-")
        self.log = os.path.join(self.dir, "output.log")
        self.processes = []

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, *args):
        # A file, not a pipe: Wine processes the program starts would hold a
        # pipe open.
        with open(self.log, "ab") as log:
            process = subprocess.Popen([WINE, GUI_TEST, *args], env=ENV, stdin=subprocess.DEVNULL,
                                       stdout=log, stderr=subprocess.DEVNULL)
        self.processes.append(process)
        return process

    def lines(self):
        with open(self.log, encoding="utf-8") as log:
            return log.read().splitlines()

    def wait_line(self, line, count=1, timeout=15.0):
        poll(f"{count} line(s) {line!r} from gui_test.exe (got {self.lines()})",
             lambda: self.lines().count(line) >= count, timeout)

    def ticks(self):
        return [line.split() for line in self.lines() if line.startswith("tick ")]

    def open_window(self, *mode):
        process = self.start("window", *mode)
        self.wait_line("ready")
        pattern = "^" + re.escape(TITLE) + "$"
        # Wine shows other windows for a moment, a "Wine" one while it sets up.
        self.xid = poll("the window on the X server",
                        lambda: xdotool("search", "--onlyvisible", "--name", pattern).split())[-1]
        poll("the window activated", lambda: (inspect(TITLE) or ({},))[0].get("foreground") == "1")
        return process

    def press(self, *keys, xid=None):
        xdotool("windowactivate", "--sync", xid or self.xid)
        xdotool("key", "--clearmodifiers", *keys)

    def state(self, title=TITLE):
        found = inspect(title)
        self.assertIsNotNone(found, f"no window titled {title!r}")
        return found

    def control(self, id, title=TITLE):
        return next(c for c in self.state(title)[1] if c["id"] == str(id))

    def focus(self):
        return self.state()[0]["focus"]

    def wait_focus(self, id):
        poll(f"the focus on control {id} (it is on {self.focus()!r})",
             lambda: self.focus() == str(id), timeout=10)

    # -- the download window ------------------------------------------------

    def test_window_is_maximized_with_a_caption_only(self):
        self.open_window("quiet")
        window, _ = self.state()
        style = int(window["style"], 16)
        self.assertEqual(style & WS_CAPTION, WS_CAPTION)
        for name, bit in [("WS_SYSMENU", WS_SYSMENU), ("WS_THICKFRAME", WS_THICKFRAME),
                          ("WS_MINIMIZEBOX", WS_MINIMIZEBOX), ("WS_MAXIMIZEBOX", WS_MAXIMIZEBOX)]:
            self.assertEqual(style & bit, 0, name)
        self.assertEqual(window["zoomed"], "1")
        self.assertEqual(window["foreground"], "1")
        geometry = xdotool("getdisplaygeometry").split()
        client = numbers(window["client"])
        self.assertEqual(client[0], int(geometry[0]))
        self.assertGreater(client[1], int(geometry[1]) * 9 // 10)

    def test_controls_follow_the_table(self):
        self.open_window("quiet")
        window, controls = self.state()
        self.assertEqual([(c["class"], int(c["id"]), *numbers(c["rect"]), c["text"])
                          for c in controls], TABLE)
        self.assertEqual(window["focus"], "1")
        for c in controls:
            style, exstyle = int(c["style"], 16), int(c["exstyle"], 16)
            self.assertEqual(c["enabled"] + c["visible"], "11", c)
            takes_focus = int(c["id"]) in FOCUS_ORDER
            self.assertEqual(bool(style & WS_TABSTOP), takes_focus, c)
            if c["class"] == "Edit":
                self.assertTrue(style & ES_READONLY, c)
                self.assertTrue(exstyle & WS_EX_CLIENTEDGE, c)
            if c["class"] == "Static":
                self.assertTrue(style & SS_NOPREFIX, c)
        bar = controls[0]
        self.assertEqual((bar["range"], bar["pos"]), ("0,100", "0"))
        # The bar draws no text.
        self.assertEqual([line for line in self.lines() if line.startswith("font ")],
                         [f"font {id} -{FONT_HEIGHT} gui face" for id in range(1, 12)])
        # Active Accessibility names each field by the label created just
        # before it, as Windows' own proxy does.
        self.assertEqual({int(c["id"]): c["name"] for c in controls
                          if int(c["id"]) in NAMES}, NAMES)

    def test_names_sit_at_the_right_end_of_their_fields_beside_the_figures(self):
        self.open_window("quiet")
        window, controls = self.state()
        origin = numbers(window["origin"])
        shot = screenshot()
        for label, field in zip(controls[2::2], controls[3::2]):
            x, y, width, height = numbers(field["rect"])
            # The label covers only its region, inside the field's border
            # (2 px); the field's text stops short of it.
            rx, ry, rwidth, rheight = numbers(label["region"])
            self.assertGreaterEqual(rx, 2, label)
            self.assertEqual(rx + rwidth, width - 2, label)
            self.assertEqual((ry, ry + rheight), (2, height - 2), label)
            right_margin = numbers(field["margins"])[1]
            self.assertGreater(right_margin, rwidth, (label, field))
            # Both show: the name in its region, the figure left of it.
            name_ink = dark_pixels(shot, origin[0] + x + rx, origin[1] + y + ry, rwidth, rheight)
            self.assertGreater(name_ink, 20, f"{label['text']!r} is not drawn")
            if field["text"]:
                figure_ink = dark_pixels(shot, origin[0] + x + 2, origin[1] + y + 2,
                                         width - 4 - right_margin, height - 4)
                self.assertGreater(figure_ink, 20, f"{field['text']!r} is not drawn")

    def at_display_scale(self, dpi):
        """Programs started from now on in this test see `dpi`; the next
        test, 96 again."""
        wine_desktop.set_display_scale(ENV, dpi)
        self.addCleanup(wine_desktop.set_display_scale, ENV, 96)

    def printed(self, word):
        """{id: [numbers]} of the last "font"/"extent" lines gui_test.exe
        printed."""
        found = {}
        for line in self.lines():
            parts = line.split()
            if parts and parts[0] == word:
                found[int(parts[1])] = [int(n) for n in parts[2:] if n.lstrip("-").isdigit()]
        return found

    def assert_laid_out_at(self, dpi):
        """Every control at its 96-DPI rectangle scaled to `dpi`, in a font
        of its height scaled, and every text whole inside its control."""
        window, controls = self.state()
        self.assertEqual([(int(c["id"]), numbers(c["rect"])) for c in controls],
                         [(row[1], [scaled(n, dpi) for n in row[2:6]]) for row in TABLE], dpi)
        fonts, extents = self.printed("font"), self.printed("extent")
        self.assertEqual(fonts, {id: [-scaled(FONT_HEIGHT, dpi)] for id in range(1, 12)})
        by_id = {int(c["id"]): c for c in controls}
        for label_id in (2, 4, 6, 8, 10):
            label, field = by_id[label_id], by_id[label_id + 1]
            _, _, width, height = numbers(field["rect"])
            rx, border, rwidth, rheight = numbers(label["region"])
            # The name: its whole extent inside the label's region, which
            # lies inside the field's border.
            name_width, name_height = extents[label_id]
            self.assertGreaterEqual(rwidth, name_width, (dpi, label))
            self.assertGreaterEqual(rx, border, (dpi, label))
            self.assertLessEqual(name_height, rheight, (dpi, label))
            # The figure: between the left margin and the name.
            left, right = numbers(field["margins"])
            figure_width, figure_height = extents[label_id + 1]
            self.assertLessEqual(figure_width, width - 2 * border - left - right, (dpi, field))
            self.assertLessEqual(figure_height, height - 2 * border, (dpi, field))
            self.assertGreater(right, rwidth, (dpi, label, field))
        # "Cancel", inside the button's edges.
        _, _, width, height = numbers(by_id[1]["rect"])
        self.assertLessEqual(extents[1][0], width - 8, dpi)
        self.assertLessEqual(extents[1][1], height - 4, dpi)
        self.assertEqual({id: c["name"] for id, c in by_id.items() if id in NAMES}, NAMES)
        # On the screen: each name in its region, each figure left of it.
        origin = numbers(window["origin"])
        shot = screenshot()
        for label_id in (2, 4, 6, 8, 10):
            label, field = by_id[label_id], by_id[label_id + 1]
            x, y, width, height = numbers(field["rect"])
            rx, ry, rwidth, rheight = numbers(label["region"])
            name_ink = dark_pixels(shot, origin[0] + x + rx, origin[1] + y + ry, rwidth, rheight)
            self.assertGreater(name_ink, 20 * dpi // 96, f"{label['text']!r} at {dpi} DPI")
            if field["text"]:
                right = numbers(field["margins"])[1]
                figure_ink = dark_pixels(shot, origin[0] + x + ry, origin[1] + y + ry,
                                         width - 2 * ry - right, height - 2 * ry)
                self.assertGreater(figure_ink, 20 * dpi // 96,
                                   f"{field['text']!r} at {dpi} DPI")

    def test_controls_and_font_scale_with_the_display(self):
        for dpi in (96, 144, 192):
            with self.subTest(dpi=dpi):
                self.at_display_scale(dpi)
                self.log = os.path.join(self.dir, f"output-{dpi}.log")
                process = self.open_window("quiet")
                try:
                    # Wine 8 makes every program aware of the monitor's DPI;
                    # Windows, only one whose manifest says so.
                    self.assertIn(f"dpi {dpi} 2", self.lines())
                    self.assert_laid_out_at(dpi)
                finally:
                    process.kill()
                    process.wait()

    def test_a_change_of_dpi_lays_the_window_out_again(self):
        # As when Windows moves the window to a monitor of another scale.
        self.open_window("quiet", "dpi=192")
        self.wait_line("dpi changed to 10,10,800,600")
        self.assert_laid_out_at(192)
        self.assertEqual(self.focus(), "1")

    def test_timer_123_ticks_every_second_and_sets_the_figures(self):
        self.open_window()
        # Tick 1 sets the bar to 42; tick 3 sets it to 250, which it shows
        # as 100. Seen between the two, or the machine was too slow.
        def bar_after_tick_one():
            before = len(self.ticks())
            bar = self.control(0)
            after = len(self.ticks())
            if before >= 3:
                raise AssertionError("tick 3 came before the bar of tick 1 was read")
            return before == after and before >= 1 and bar
        self.assertEqual(poll("tick 1", bar_after_tick_one)["pos"], "42")
        poll("tick 3", lambda: len(self.ticks()) >= 3, timeout=10)
        controls = self.state()[1]
        self.assertEqual(controls[0]["pos"], "100")
        self.assertEqual([controls[i]["text"] for i in (3, 5, 7, 9, 11)],
                         ["42%", "Übertragen – 5 MB", "10 MB", "10 MB", "Download failed"])
        ticks = self.ticks()
        self.assertEqual({tick[1] for tick in ticks}, {"123"})
        times = [int(tick[3]) for tick in ticks]
        for n, ms in enumerate(times, 1):
            self.assertGreaterEqual(ms, n * 1000 - 50, times)
        self.assertLess(times[2], 3000 + 2000, times)

    def test_pulse_moves_the_bar_by_itself(self):
        self.open_window("pulse")
        self.assertFalse(int(self.control(0)["style"], 16) & PBS_MARQUEE)
        poll("tick 1", lambda: self.ticks())
        self.assertTrue(int(self.control(0)["style"], 16) & PBS_MARQUEE)

    def test_tab_and_shift_tab_go_round_in_creation_order(self):
        self.open_window("quiet")
        self.assertEqual(self.focus(), "1")
        for id in FOCUS_ORDER[1:] + FOCUS_ORDER[:2]:
            self.press("Tab")
            self.wait_focus(id)
        for id in [1, 11, 9, 7, 5, 3, 1, 11]:
            self.press("shift+Tab")
            self.wait_focus(id)

    def test_without_a_focus_tab_goes_to_cancel_and_shift_tab_to_the_last_field(self):
        for key, id in [("Tab", 1), ("shift+Tab", 11)]:
            process = self.open_window("quiet", "nofocus")
            self.assertEqual(self.focus(), "")
            self.press(key)
            self.wait_focus(id)
            process.kill()
            process.wait()

    def test_return_escape_ctrl_tab_and_arrows_do_nothing_on_cancel(self):
        process = self.open_window("quiet")
        self.press("Return", "KP_Enter", "Escape", "ctrl+Tab", "Up", "Down", "Left", "Right",
                   "ctrl+m")
        # Keys arrive in order: once Tab has moved the focus, those before it
        # were handled.
        self.press("Tab")
        self.wait_focus(3)
        self.assertNotIn("cancel", self.lines())
        self.assertIsNone(process.poll())

    def test_arrows_move_the_caret_in_a_field_and_keep_the_focus(self):
        process = self.open_window("quiet")
        self.press("Tab", "Tab", "Tab")
        self.wait_focus(7)
        self.assertEqual(self.control(7)["sel"], "0,5")  # "10 MB", selected by Tab
        for keys, selection in [(["Home"], "0,0"), (["Right", "Right"], "2,2"), (["Left"], "1,1"),
                                (["Down", "Up"], "1,1"), (["Return", "Escape"], "1,1")]:
            self.press(*keys)
            poll(f"the selection {selection} after {keys}",
                 lambda: self.control(7)["sel"] == selection, timeout=5)
        self.press("Tab")
        self.wait_focus(9)
        self.assertNotIn("cancel", self.lines())
        self.assertIsNone(process.poll())

    def test_space_on_cancel_calls_the_handler(self):
        process = self.open_window("quiet")
        self.press("space")
        self.wait_line("cancel")
        self.assertEqual(process.wait(timeout=15), 0)

    def click(self, control):
        """Clicks the middle of the part of `control` that shows."""
        window, _ = self.state()
        origin = numbers(window["origin"])
        x, y, width, height = numbers(control["rect"])
        if "region" in control:
            rx, ry, width, height = numbers(control["region"])
            x, y = x + rx, y + ry
        xdotool("windowactivate", "--sync", self.xid)
        xdotool("mousemove", "--sync", str(origin[0] + x + width // 2),
                str(origin[1] + y + height // 2))
        xdotool("click", "1")

    def test_a_click_on_a_name_focuses_its_field_and_one_on_cancel_cancels(self):
        process = self.open_window("quiet")
        label = self.control(8)  # "Remaining", over field 9
        self.click(label)
        self.wait_focus(9)
        self.assertNotIn("cancel", self.lines())
        self.click(self.control(1))
        self.wait_line("cancel")
        self.assertEqual(process.wait(timeout=15), 0)

    def test_a_close_request_is_an_event_and_the_window_stays(self):
        process = self.open_window("quiet", "box")
        self.press("Tab", "Tab")
        self.wait_focus(5)
        subprocess.run(["wmctrl", "-i", "-c", self.xid], timeout=30, check=True)
        self.wait_line("close")
        # The program answers with a box of its own, owned by its window,
        # which it disables meanwhile.
        box, controls = poll("the box", lambda: inspect("Closing"))
        self.assertEqual(box["owner"], TITLE)
        self.assertEqual(self.state()[0]["enabled"], "0")
        self.assertEqual([(c["id"], c["text"]) for c in controls if c["class"] == "Button"],
                         [(str(IDOK), "OK")])
        box_xid = poll("the box on the X server",
                       lambda: xdotool("search", "--onlyvisible", "--name", "^Closing$").split())[-1]
        self.press("Return", xid=box_xid)
        self.wait_line("box closed")
        window = self.state()[0]
        self.assertEqual(window["enabled"], "1")
        # The focus goes back where it was.
        self.wait_focus(5)
        # The desktop's close shortcut is a close request too.
        self.press("alt+F4")
        self.wait_line("close", count=2)
        box_xid = poll("the second box",
                       lambda: xdotool("search", "--onlyvisible", "--name", "^Closing$").split())[-1]
        self.press("Return", xid=box_xid)
        self.wait_line("box closed", count=2)
        self.wait_focus(5)
        self.assertIsNone(process.poll())
        self.assertNotIn("cancel", self.lines())

    # -- message boxes -------------------------------------------------------

    def show_box(self, kind, title, text):
        process = self.start("box", kind, title, text)
        self.wait_line("shown")
        box, controls = poll(f"the box {title!r}", lambda: inspect(title))
        xid = poll("the box on the X server",
                   lambda: xdotool("search", "--onlyvisible", "--name",
                                   "^" + re.escape(title) + "$").split())[-1]
        return process, box, controls, xid

    @staticmethod
    def buttons(controls):
        return [(int(c["id"]), c["text"]) for c in controls if c["class"] == "Button"]

    @staticmethod
    def icons(controls):
        return [c for c in controls if c.get("icon") == "1" and c["visible"] == "1"]

    def test_yes_no_box_answers_yes_to_return(self):
        text = "There is an update available for Démo ✓. Would you like To download this update?"
        process, box, controls, xid = self.show_box("yes_no", "Update available", text)
        self.assertEqual(box["owner"], "")  # no window of the program in front
        self.assertIn(text, [c["text"] for c in controls if c["class"] == "Static"])
        self.assertEqual(self.buttons(controls), [(IDYES, "&Yes"), (IDNO, "&No")])
        yes = next(c for c in controls if c["id"] == str(IDYES))
        self.assertEqual(int(yes["style"], 16) & 0xF, BS_DEFPUSHBUTTON)
        self.assertEqual(yes["focused"], "1")
        self.assertEqual(self.icons(controls), [])
        self.press("Return", xid=xid)
        self.wait_line("answer yes")
        self.assertEqual(process.wait(timeout=15), 0)

    def test_box_shows_the_lines_of_a_fault_report(self):
        lines = ["A runtime error occured.", "", "Invalid memory access",
                 "Would you like To copy this To the clipboard?"]
        process, _, controls, xid = self.show_box("yes_no", "Tessel Runtime Error",
                                                  "\\n".join(lines))
        self.assertIn("\n".join(lines), [c["text"] for c in controls if c["class"] == "Static"])
        self.press("Return", xid=xid)
        self.wait_line("answer yes")
        self.assertEqual(process.wait(timeout=15), 0)

    def test_a_long_text_keeps_the_box_and_its_buttons_on_the_screen(self):
        screen = [int(n) for n in xdotool("getdisplaygeometry").split()]
        word = "x" * 6000
        lines = [f"line {n}" for n in range(300)]
        for text, shown in [(word, word), ("\\n".join(lines), "\r\n".join(lines))]:
            process, box, controls, xid = self.show_box("yes_no", "Long", text)
            x, y, width, height = numbers(box["rect"])
            self.assertTrue(0 <= x and x + width <= screen[0] and 0 <= y
                            and y + height <= screen[1], box)
            self.assertLessEqual(width, screen[0] * 3 // 4, box)
            origin = numbers(box["origin"])
            buttons = [c for c in controls if c["class"] == "Button"]
            self.assertEqual(len(buttons), 2)
            for button in buttons:
                bx, by, bwidth, bheight = numbers(button["rect"])
                self.assertTrue(x <= origin[0] + bx and origin[0] + bx + bwidth <= x + width
                                and y <= origin[1] + by and origin[1] + by + bheight <= y + height,
                                (box, button))
            # The whole text, in a field that scrolls.
            field = [c for c in controls if c["class"] == "Edit" and c["visible"] == "1"]
            self.assertEqual([c["text"] for c in field], [shown])
            self.press("Return", xid=xid)
            self.assertEqual(process.wait(timeout=15), 0)
        self.assertEqual(self.lines().count("answer yes"), 2)

    def test_yes_no_box_answers_no_and_escape_closes_it(self):
        # Wine's MessageBoxW itself closes a Yes/No box on Escape; Windows's
        # ignores Escape there, and only the program's handling closes it.
        for keys in [("Tab", "Return"), ("Escape",)]:
            process, _, _, xid = self.show_box("yes_no", "Update available", "Download?")
            self.press(*keys, xid=xid)
            self.assertEqual(process.wait(timeout=15), 0, keys)
        self.assertEqual(self.lines().count("answer no"), 2)

    def test_ok_box_has_no_icon_and_information_box_has_one(self):
        for kind, icons in [("ok", 0), ("information", 1)]:
            title = f"Box {kind}"
            process, _, controls, xid = self.show_box(kind, title, "Update complete!")
            self.assertEqual(self.buttons(controls), [(IDOK, "OK")], kind)
            self.assertEqual(len(self.icons(controls)), icons, kind)
            self.press("Return", xid=xid)
            self.assertEqual(process.wait(timeout=15), 0)
        self.assertEqual(self.lines().count("answer no"), 2)

    # -- the clipboard -------------------------------------------------------

    def test_clipboard_keeps_the_text_after_the_process_ends(self):
        text = f"\nInvalid memory access — ä€𝄞 {os.getpid()}-{time.monotonic_ns()}"
        process = self.start("clip", text.replace("\n", "\\n"))
        self.assertEqual(process.wait(timeout=30), 0)
        self.assertIn("copied", self.lines())
        # Read from X while another program of the prefix runs.
        self.assertIsNone(keeper.poll())
        def clipboard():
            done = subprocess.run(["xclip", "-o", "-selection", "clipboard"],
                                  capture_output=True, timeout=10)
            return done.stdout.decode("utf-8", "replace") == text
        poll(f"the clipboard to hold {text!r}", clipboard, timeout=10)


if __name__ == "__main__":
    unittest.main()
