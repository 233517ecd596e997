"""The real program under Wayland: GTK's Wayland backend in a headless
compositor of scripts/wayland-session, read through the accessibility bus
and the compositor's own account of its windows (weston's scene graph,
sway's tree).

weston's headless backend has no seat: there the boxes are answered and
Cancel is pressed through accessibility actions, and the close request is
GTK's own title bar's Close button. sway has a seat that a virtual keyboard
(wtype) joins: there the keys are typed, the close request is the
compositor's (swaymsg kill), and the clipboard is read with wl-paste.

Each class runs in a session of its compositor only; load_tests picks the
classes of the session's. tests/e2e/run-wayland runs every session."""

import json
import os
import re
import shutil
import subprocess
import time
import unittest

import pyatspi

from desktop import end_descendants, poll
from release import app_script, make_zip, updater_bytes
from test_boxes import QUESTION, captive_portal_page, within
from test_faults import FAULTY, report_text
from test_update import NEW_UPDATER, TITLE, StallServer, UpdateTest
from test_window import ARROWS

SESSION = os.environ.get("WAYLAND_SESSION_COMPOSITOR")
SCALE = int(os.environ.get("WAYLAND_SESSION_SCALE", "1"))
REPORT_TITLE = "Tessel Runtime Error"


def command(*args, timeout=30):
    """The output of `args`; fails with its error output."""
    try:
        done = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    except OSError as error:
        raise AssertionError(f"{args[0]}: {error}") from None
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(args)} exited with {done.returncode}: "
                             f"{done.stderr.strip()}")
    return done.stdout


def extent(rect):
    """(x, y, width, height) of a rectangle with x, y, width and height."""
    return rect["x"], rect["y"], rect["width"], rect["height"]


class Weston:
    """weston's desktop shell, read through its scene graph (weston-debug)."""

    name = "weston"

    @staticmethod
    def scene():
        return command("weston-debug", "scene-graph", timeout=10)

    def output(self):
        """The output in logical pixels, and its scale."""
        found = re.search(r"^Output 0 .*\n\tposition: \((-?\d+), (-?\d+)\) -> \((-?\d+), (-?\d+)\)"
                          r"\n\tmode: .*\n\tscale: (\d+)", self.scene(), re.M)
        if not found:
            raise AssertionError("no output in weston's scene graph")
        x1, y1, x2, y2, scale = (int(v) for v in found.groups())
        return (x1, y1, x2 - x1, y2 - y1), scale

    def views(self, scene=None):
        """Each view's description and (x, y, width, height)."""
        found = []
        for match in re.finditer(r"View \d+ \((.*)\):\n\t\tposition: \((-?\d+), (-?\d+)\) -> "
                                 r"\((-?\d+), (-?\d+)\)", scene or self.scene()):
            x1, y1, x2, y2 = (int(v) for v in match.groups()[1:])
            found.append((match.group(1), (x1, y1, x2 - x1, y2 - y1)))
        return found

    def work_area(self):
        """The output less the panel at its top."""
        (x, y, width, height), _ = self.output()
        panels = [rect for what, rect in self.views() if "panel for output" in what]
        if len(panels) != 1:
            raise AssertionError(f"expected one panel, found {panels}")
        bottom = panels[0][1] + panels[0][3]
        return x, bottom, width, height - bottom

    def window(self, title, pid):
        """The rectangle of the shown toplevel `title` of process `pid`, with
        whatever it draws around itself."""
        def lookup():
            for what, rect in self.views():
                if (what.startswith("role xdg_toplevel, PID %d," % pid)
                        and f"top-level window '{title}' of" in what):
                    return rect
            return None
        return poll(f"weston to show {title!r}", lookup)


class Sway:
    """sway, read and driven through its IPC (swaymsg)."""

    name = "sway"

    def tree(self):
        return json.loads(command("swaymsg", "-r", "-t", "get_tree"))

    def output(self):
        outputs = [o for o in json.loads(command("swaymsg", "-r", "-t", "get_outputs"))
                   if o["active"]]
        if len(outputs) != 1:
            raise AssertionError(f"expected one active output, found {outputs}")
        return extent(outputs[0]["rect"]), outputs[0]["scale"]

    def work_area(self):
        """The workspace: the output less any bar."""
        workspaces = [w for w in json.loads(command("swaymsg", "-r", "-t", "get_workspaces"))
                      if w["visible"]]
        return extent(workspaces[0]["rect"])

    def container(self, title, pid):
        def walk(node):
            if node.get("pid") == pid and node.get("name") == title:
                return node
            for child in node["nodes"] + node["floating_nodes"]:
                hit = walk(child)
                if hit is not None:
                    return hit
            return None
        return poll(f"sway to show {title!r}", lambda: walk(self.tree()))

    def window(self, title, pid):
        """The container's rectangle with the title bar sway draws."""
        node = self.container(title, pid)
        x, y, width, height = extent(node["rect"])
        deco = node["deco_rect"]["height"]
        return x, y - deco, width, height + deco

    def focus(self, title, pid):
        con = self.container(title, pid)["id"]
        command("swaymsg", f"[con_id={con}]", "focus")
        poll(f"the focus on {title!r}", lambda: self.container(title, pid)["focused"], timeout=5)

    def type(self, *keys):
        """Types `keys`, xdotool-style names ("shift+Tab"), with wtype.

        wtype's keymap holds only the keys it types, numbered in order, and
        GTK 3 looks a key up in a keymap's codes short of the last one: a
        key typed last would never reach GTK's key bindings (Space on a
        button, Return in a box, mnemonics) though its handlers of keyval
        see it. F35, which nothing binds, is typed after each key as that
        last one."""
        for key in keys:
            *modifiers, name = key.split("+")
            args = ["wtype"]
            for modifier in modifiers:
                args += ["-M", modifier]
            args += ["-k", name]
            for modifier in reversed(modifiers):
                args += ["-m", modifier]
            command(*args, "-k", "F35")


def buffer_scale(log, title):
    """The scale the toplevel `title` was last drawn at, from a protocol
    log (WAYLAND_DEBUG=client) of its program: 1 unless it said otherwise."""
    titled = log.find(f'.set_title("{title}")')
    if titled < 0:
        raise AssertionError(f"no toplevel titled {title!r} in the protocol log")
    made = list(re.finditer(r"get_xdg_surface\(new id xdg_surface@\d+, wl_surface@(\d+)\)",
                            log[:titled]))
    if not made:
        raise AssertionError(f"no surface made for {title!r} in the protocol log")
    surface = made[-1].group(1)
    # Until the next toplevel, which could reuse the surface's number.
    end = log.find("get_xdg_surface(", titled)
    scales = re.findall(rf"-> wl_surface@{surface}\.set_buffer_scale\((\d+)\)",
                        log[made[-1].start():end if end >= 0 else len(log)])
    return int(scales[-1]) if scales else 1


def load_tests(loader, standard_tests, pattern):
    """The classes of the session's compositor."""
    if SESSION is None:
        # The X11 run discovers every module here: these are not its tests.
        if pattern is not None:
            return unittest.TestSuite()
        raise RuntimeError("run inside scripts/wayland-session (tests/e2e/run-wayland)")
    suite = unittest.TestSuite()
    for case in (WestonTest, SwayTest, SwayKeyTest, SwayFaultTest):
        if case.compositor.name == SESSION:
            suite.addTests(loader.loadTestsFromTestCase(case))
    return suite


class WaylandTest(UpdateTest):
    """An application to update and a web server, in a session of
    `compositor`, answered through accessibility actions."""

    compositor = None

    def setUp(self):
        if SESSION != self.compositor.name:
            raise AssertionError(f"{type(self).__name__} needs a {self.compositor.name} session, "
                                 f"not {SESSION!r}")
        super().setUp()
        self.stall = None
        self.run_ = None

    def tearDown(self):
        if self.stall is not None:
            self.stall.close()
        super().tearDown()

    def keep_screenshot(self):
        """weston's screenshooter, where there is one; sway has none here."""
        if SESSION != "weston":
            return
        folder = os.environ.get("E2E_SCREENSHOTS", "/tmp/updater-e2e-screenshots")
        os.makedirs(folder, exist_ok=True)
        done = subprocess.run(["weston-screenshooter"], cwd=self.dir, capture_output=True,
                              timeout=30)
        shots = [name for name in os.listdir(self.dir) if name.startswith("wayland-screenshot")]
        if done.returncode == 0 and shots:
            shot = os.path.join(folder, self.id() + ".png")
            shutil.move(os.path.join(self.dir, shots[0]), shot)
            print(f"\nscreenshot of the failure: {shot}")

    def button(self, frame, name):
        found = [b for b in self.descendants(frame, pyatspi.ROLE_PUSH_BUTTON) if b.name == name]
        if len(found) != 1:
            raise AssertionError(f"{len(found)} buttons named {name!r} in {frame.name!r}: "
                                 f"{self.buttons(frame)}")
        return found[0]

    def click(self, frame, name):
        """Presses button `name` of `frame` through its accessible action."""
        action = self.button(frame, name).queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        if "click" not in names:
            raise AssertionError(f"{name!r} offers {names}, not click")
        action.doAction(names.index("click"))

    def box_text(self, box):
        """The labels of a box less its title: under Wayland GTK draws the
        boxes' title bars, which hold the title as a label."""
        labels = self.labels(box)
        self.assertEqual(labels[:1], [box.name], "the title bar GTK draws")
        return labels[1:]

    def answer(self, run, title, button):
        """Waits for box `title` of `run`, presses `button`; returns the
        box's text."""
        box = self.accessible_window(run, title)
        text = self.box_text(box)
        self.click(box, button)
        return text

    def start_update(self, archive_url):
        self.run_ = self.start("My Product", "1.0", self.nginx.url("version.txt"), archive_url,
                               self.executable, cwd=self.app)
        return self.run_

    def open_window(self, archive_url=None, size="3 MB"):
        """Answers the question, which names the archive's `size`, Yes;
        returns the download window's frame. Without `archive_url`, the
        download stalls at 1234567 of 3000000 bytes."""
        if archive_url is None:
            self.stall = StallServer(3000000, 1234567)
            archive_url = f"http://127.0.0.1:{self.stall.port}/release.zip"
        run = self.start_update(archive_url)
        self.assertEqual(self.answer(run, "Update available", "Yes"),
                         [QUESTION.format("1.1\n").replace("3 MB", size)])
        self.frame = self.accessible_window(run, TITLE)
        return self.frame

    def texts(self):
        return {field.name: field.queryText().getText(0, -1)
                for field in self.descendants(self.frame, pyatspi.ROLE_TEXT)}

    def wait_for_ticks(self):
        # Everything has arrived by the second tick, which so shows no growth.
        poll("two ticks", lambda: self.texts().get("Transfer Rate") == "0 KBPS", timeout=10)

    def archive_size(self):
        return os.path.getsize(os.path.join(self.app, "release.zip"))


class EveryCompositor:
    """The tests of every compositor, for a WaylandTest of one."""

    def close_request(self):
        """The desktop asks the download window to close."""
        raise NotImplementedError

    def test_the_download_window_fills_the_work_area(self):
        frame = self.open_window()
        self.wait_for_ticks()
        self.assertEqual(self.texts(), {
            "Percent": "41%", "Total transfered": "1 MB", "Size": "3 MB",
            "Remaining": "2 MB", "Transfer Rate": "0 KBPS"})
        _, scale = self.compositor.output()
        self.assertEqual(scale, SCALE)
        area = self.compositor.work_area()
        # The compositor may still be applying the maximized state.
        poll(f"the window to cover the work area {area}",
             lambda: self.compositor.window(TITLE, self.run_.pid) == area, timeout=5)
        # What the program laid out is as large as what the compositor shows
        # less what it draws around it.
        _, _, width, height = frame.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
        self.assertEqual((width, height), self.content_size(area))
        self.assertIsNone(self.run_.poll())

    def test_the_download_window_is_drawn_at_the_outputs_scale(self):
        # GTK's protocol log says at which scale each surface is drawn; a
        # window drawn at 1 on an output of 2 is enlarged, and soft.
        env = dict(os.environ, WAYLAND_DEBUG="client")
        self.stall = StallServer(3000000, 1234567)
        run = self.start("My Product", "1.0", self.nginx.url("version.txt"),
                         f"http://127.0.0.1:{self.stall.port}/release.zip", self.executable,
                         cwd=self.app, env=env)
        self.answer(run, "Update available", "Yes")
        self.frame = self.accessible_window(run, TITLE)
        self.wait_for_ticks()
        with open(self.path("updater-output.log"), errors="replace") as f:
            log = f.read()
        for title in ("Update available", TITLE):
            with self.subTest(title):
                self.assertEqual(buffer_scale(log, title), SCALE)
        self.click(self.frame, "Cancel")
        self.assertEqual(self.finish(run), 0)

    def test_a_whole_update(self):
        self.nginx.publish("release.zip", make_zip({
            "my-app": app_script("1.1"), "updater.exe": updater_bytes(NEW_UPDATER)}))
        run = self.start_update(self.nginx.url("release.zip"))
        self.answer(run, "Update available", "Yes")
        self.assertEqual(self.answer(run, "Done", "OK"),
                         ["Update complete! Press OK to launch the updated application!"])
        self.assertEqual(self.finish(run), 0)
        self.assert_app_restarted("1.1")
        poll("the second run to clean up", lambda: not self.has("updater2.exe"))
        self.assertTrue(self.content("updater.exe").endswith(NEW_UPDATER))
        self.assertFalse(self.has("unzip.exe"))

    def test_a_close_request_keeps_the_partial_archive_and_cancel_does_not(self):
        # Two megabytes at 64 KiB/s: half a minute to act in.
        self.nginx.publish("slow/release.zip", os.urandom(2 << 20))
        cases = [("close request", self.close_request, True),
                 ("Cancel", lambda: self.click(self.frame, "Cancel"), False)]
        for how, request, kept in cases:
            with self.subTest(how):
                if self.has("release.zip"):
                    os.remove(os.path.join(self.app, "release.zip"))
                self.open_window(self.nginx.url("slow/release.zip"), "2 MB")
                poll("bytes to arrive", lambda: self.has("release.zip") and
                     self.archive_size() > 0)
                request()
                self.assertEqual(self.finish(self.run_), 0)
                self.assertEqual(self.has("release.zip"), kept)
                if kept:
                    self.assertLess(self.archive_size(), 2 << 20)
                self.assertFalse(self.has("unzip.exe"))

    def test_a_box_with_a_web_page_stays_in_the_work_area(self):
        page = captive_portal_page(40 * 1024)
        self.nginx.publish("version.txt", page.encode())
        self.stall = StallServer(3000000, 1234567)
        run = self.start_update(f"http://127.0.0.1:{self.stall.port}/release.zip")
        box = self.accessible_window(run, "Update available")
        self.assertEqual(self.box_text(box), [QUESTION.format(page)])
        area = self.compositor.work_area()
        rect = self.compositor.window("Update available", run.pid)
        self.assertTrue(within(rect, area), f"the box at {rect} is off the work area {area}")
        _, _, width, height = box.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
        for name in ("Yes", "No"):
            x, y, w, h = self.button(box, name).queryComponent().getExtents(pyatspi.WINDOW_COORDS)
            self.assertTrue(within((x, y, w, h), (0, 0, width, height)),
                            f"{name} at {(x, y, w, h)} is off the box {(width, height)}")
        self.answer(run, "Update available", "No")
        self.assertEqual(self.finish(run), 0)


class WestonTest(EveryCompositor, WaylandTest):
    """GTK draws the title bar itself, with only a Close button, which is
    the close request. The buttons are GTK's own choice: the hints the
    window sets for X11 window managers change nothing here."""

    compositor = Weston()

    def titlebar(self, frame):
        """The children of the frame that hold a Close button: GTK's title
        bar, on the accessibility bus a panel beside the window's content."""
        panels = [frame.getChildAtIndex(i) for i in range(frame.childCount)]
        return [p for p in panels
                if p is not None and any(b.name == "Close" for b in
                                         self.descendants(p, pyatspi.ROLE_PUSH_BUTTON))]

    def close_request(self):
        bars = self.titlebar(self.frame)
        self.assertEqual(len(bars), 1, "one title bar with a Close button")
        self.click(bars[0], "Close")

    def content_size(self, area):
        # Maximized, the window has neither shadow nor border: the title
        # bar is inside the frame.
        return area[2], area[3]

    def test_the_title_bar_offers_nothing_but_close(self):
        frame = self.open_window()
        bars = self.titlebar(frame)
        self.assertEqual(len(bars), 1)
        self.assertEqual(self.buttons(bars[0]), ["Close"])
        self.assertEqual(self.labels(bars[0]), [TITLE])
        self.assertEqual(self.buttons(frame), ["Close", "Cancel"])


class SwayTest(EveryCompositor, WaylandTest):
    """sway draws the title bar and has no buttons in it; its own kill is
    the close request."""

    compositor = Sway()

    def close_request(self):
        con = self.compositor.container(TITLE, self.run_.pid)["id"]
        command("swaymsg", f"[con_id={con}]", "kill")

    def content_size(self, area):
        node = self.compositor.container(TITLE, self.run_.pid)
        return node["window_rect"]["width"], node["window_rect"]["height"]

    def test_the_compositor_draws_the_title_bar(self):
        frame = self.open_window()
        # GTK asks for the compositor's decorations once the window is up.
        node = poll("sway's own title bar", lambda: (
            lambda n: n if n["border"] == "normal" else None)(
                self.compositor.container(TITLE, self.run_.pid)), timeout=5)
        self.assertGreater(node["deco_rect"]["height"], 0)
        self.assertEqual(self.buttons(frame), ["Cancel"])


class SwayKeyTest(WaylandTest):
    """The download window's keys, typed on sway's seat."""

    compositor = Sway()

    def setUp(self):
        super().setUp()
        self.open_window()
        self.compositor.focus(TITLE, self.run_.pid)
        self.wait_for_ticks()

    def tearDown(self):
        if self.run_.poll() is None:
            self.click(self.frame, "Cancel")
            self.finish(self.run_)
        super().tearDown()

    def focused_name(self):
        focused = self.focused(self.frame)
        return None if focused is None else focused.name

    def press(self, *keys):
        self.compositor.type(*keys)

    def test_tab_and_shift_tab_cycle_through_the_figures(self):
        order = ["Cancel", "Percent", "Total transfered", "Size", "Remaining", "Transfer Rate"]
        self.assertEqual(self.focused_name(), "Cancel")
        for key, expected in (("Tab", order[1:] + order[:1]),
                              ("shift+Tab", list(reversed(order)))):
            seen = []
            for _ in order:
                before = self.focused_name()
                self.press(key)
                poll(f"the focus to move from {before} on {key}",
                     lambda: self.focused_name() not in (None, before), timeout=5)
                seen.append(self.focused_name())
            self.assertEqual(seen, expected, key)

    def test_keys_without_a_binding_neither_cancel_nor_move_the_focus(self):
        # On the button, and on a field with its caret at either end.
        for focus, moves in (("Cancel", []), ("Percent", ["Home"]), ("Percent", ["End"])):
            if self.focused_name() != focus:
                self.press("Tab")
                poll(f"the focus on {focus}", lambda: self.focused_name() == focus, timeout=5)
            self.press(*moves)
            for key in ["Return", "KP_Enter", "Escape", "ctrl+Tab"] + ARROWS:
                self.press(key)
                time.sleep(0.2)
                self.assertIsNone(self.run_.poll(), f"{key} on {focus} ended the run")
                self.assertEqual(self.focused_name(), focus, f"{key} on {focus} after {moves}")
        self.assertTrue(self.has("release.zip"))

    def test_space_on_cancel_cancels(self):
        self.press("space")
        self.assertEqual(self.finish(self.run_), 0)
        self.assertFalse(self.has("release.zip"))


def clipboard():
    """The clipboard's text, through sway's data control: no focus needed."""
    done = subprocess.run(["wl-paste", "--no-newline"], capture_output=True, timeout=10)
    return done.stdout.decode() if done.returncode == 0 else None


@unittest.skipUnless(FAULTY, "UPDATER_FAULTS_EXE names the test build")
class SwayFaultTest(WaylandTest):
    """The fault report's box, answered on the keyboard, and its clipboard."""

    compositor = Sway()

    def start_faulty(self, fault):
        env = dict(os.environ, UPDATER_TEST_FAULT=fault)
        program = self.path("updater.exe")
        shutil.copy2(FAULTY, program)
        return self.start("P", "1.0", "http://127.0.0.1:9/v", "http://127.0.0.1:9/a.zip", "app",
                          env=env)

    def report(self, run, description, key):
        """Reads the report box, types `key` on it; the run's exit code."""
        box = self.accessible_window_anywhere(REPORT_TITLE)
        self.assertEqual(self.box_text(box), report_text(description))
        self.assertEqual(self.buttons(box), ["No", "Yes"])
        self.compositor.focus(REPORT_TITLE, box.getApplication().get_process_id())
        self.compositor.type(key)
        return self.finish(run)

    def test_yes_copies_the_report(self):
        for kind, description, key in (("null", "Invalid memory access", "Return"),
                                       ("stack", "Stack overflow", "alt+y")):
            with self.subTest(kind):
                run = self.start_faulty("update:" + kind)
                self.assertEqual(self.report(run, description, key), 0)
                self.assertEqual(poll("the copied report", clipboard), "\n" + description)
                # The reporter still serves the clipboard; the next case's takes over.
                end_descendants()

    def test_no_leaves_the_clipboard_alone(self):
        keeper = subprocess.Popen(["wl-copy", "--foreground", "what the user had"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(keeper)
        poll("the user's clipboard", lambda: clipboard() == "what the user had", timeout=10)
        run = self.start_faulty("update:null")
        self.assertEqual(self.report(run, "Invalid memory access", "Escape"), 0)
        self.assertEqual(clipboard(), "what the user had")


if __name__ == "__main__":
    unittest.main()
