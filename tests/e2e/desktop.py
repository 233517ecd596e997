"""Driving the real updater.exe on a desktop, as a keyboard user would, and
reading what it shows through the accessibility bus, as a screen reader would.

Runs inside scripts/desktop-session, which provides DISPLAY, a window manager
and a session bus. Every process started here, directly or not, is ended by
pid (see end_descendants).
"""

import ctypes
import os
import re
import select
import signal
import shutil
import subprocess
import tempfile
import time
import unittest

import pyatspi

UPDATER = os.environ["UPDATER_EXE"]


def become_subreaper():
    """Orphaned descendants (the second run, the application it starts, a
    reporter serving the clipboard) become children of this process, so a
    test can end everything it started, and only that, by pid."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(36, 1, 0, 0, 0) != 0:  # PR_SET_CHILD_SUBREAPER
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


become_subreaper()


def children():
    """Pids of this process's children, zombies included."""
    me = os.getpid()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        if int(stat[stat.rfind(")") + 2:].split()[1]) == me:
            found.append(int(entry))
    return found


def end_descendants(keep=()):
    """Kills and reaps every process this test process started, directly or
    not, except the pids in `keep`. A killed process's own children come
    back to us as orphans and go in the next round."""
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        pids = [pid for pid in children() if pid not in keep]
        if not pids:
            return
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for pid in pids:
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass
    raise AssertionError("processes of the test outlived 15 s of SIGKILL")


def poll(what, probe, timeout=20.0, interval=0.1):
    """Returns the first true result of probe(), failing after `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        result = probe()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def xdotool(*args):
    done = subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=30)
    return done.stdout


def stop(process):
    """Asks `process` to end, and kills it after 5 s."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class DesktopTest(unittest.TestCase):
    """A test that runs the updater in a fresh working directory.

    With `window_manager`, an argument list, the test has a display of its
    own with that window manager, named `window_manager_name` by it, in
    place of the session's xfwm4: everything the test starts goes there."""

    window_manager = None
    window_manager_name = None

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="updater-e2e-")
        self.processes = []
        self.desktop = []  # the test's own X server and window manager
        if self.window_manager is not None:
            self.open_own_desktop()

    def tearDown(self):
        result = self._outcome.result
        if any(test is self for test, _ in result.failures + result.errors):
            self.keep_screenshot()
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        # The own desktop ends after everything on it, in a cleanup, and
        # gently: killed, an X server leaves its lock and socket behind.
        end_descendants(keep=[process.pid for process in self.desktop])
        shutil.rmtree(self.dir, ignore_errors=True)

    def open_own_desktop(self):
        self.addCleanup(os.environ.__setitem__, "DISPLAY", os.environ["DISPLAY"])
        read, write = os.pipe()
        server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.desktop.append(server)
        self.addCleanup(stop, server)
        os.close(write)
        number = b""
        deadline = time.monotonic() + 10
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            if select.select([read], [], [], 0.1)[0]:
                chunk = os.read(read, 16)
                if not chunk:
                    break
                number += chunk
        os.close(read)
        if not number.strip().isdigit():
            raise AssertionError("Xvfb did not start")
        os.environ["DISPLAY"] = ":" + number.strip().decode()
        manager = subprocess.Popen(self.window_manager, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.desktop.append(manager)
        self.addCleanup(stop, manager)  # cleanups run last first: before the server
        def running():
            done = subprocess.run(["wmctrl", "-m"], capture_output=True, text=True, timeout=30)
            return done.returncode == 0 and f"Name: {self.window_manager_name}\n" in done.stdout
        poll(f"{self.window_manager_name} on {os.environ['DISPLAY']}", running)

    def keep_screenshot(self):
        """Saves the screen as the test left it, for a failure's reader."""
        folder = os.environ.get("E2E_SCREENSHOTS", "/tmp/updater-e2e-screenshots")
        os.makedirs(folder, exist_ok=True)
        shot = os.path.join(folder, self.id() + ".png")
        subprocess.run(["import", "-window", "root", shot], capture_output=True, timeout=30)
        print(f"\nscreenshot of the failure: {shot}")

    def path(self, name):
        return os.path.join(self.dir, name)

    def exists(self, name):
        return os.path.lexists(self.path(name))

    def write_script(self, name, body):
        with open(self.path(name), "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(self.path(name), 0o755)

    def start(self, *args, cwd=None, env=None, program=None):
        """Starts updater.exe with `args` as its argument list, in `cwd` or
        else the test's directory, with `env` or else ours. The program is
        `program`, else the folder's own updater.exe, as an application
        starts it: the program works in the folder it lives in. A folder
        without one gets the program under test under that name first, as
        a vendor ships it."""
        cwd = cwd or self.dir
        if program is None:
            program = os.path.join(cwd, "updater.exe")
            if not os.path.lexists(program):
                shutil.copy2(UPDATER, program)
        # Output goes to a file: programs the run starts inherit it and may
        # hold a pipe open long after the run has ended.
        with open(self.path("updater-output.log"), "ab") as log:
            process = subprocess.Popen([program, *args], cwd=cwd, env=env,
                                       stdout=log, stderr=log)
        self.processes.append(process)
        return process

    def finish(self, process, timeout=20):
        """Waits for the run to end; returns its exit code."""
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"updater still running after {timeout} s")
        return process.returncode

    # -- windows, through the window manager -------------------------------

    def window(self, title):
        """The X window whose whole title is `title`, once it is mapped."""
        pattern = "^" + re.escape(title) + "$"
        found = poll(f"a window titled {title!r}",
                     lambda: xdotool("search", "--onlyvisible", "--name", pattern).split())
        return found[-1]

    def press(self, window, *keys):
        """Focuses `window` and types `keys` there, as xdotool key names."""
        xdotool("windowactivate", "--sync", window)
        xdotool("windowfocus", "--sync", window)
        xdotool("key", "--clearmodifiers", *keys)

    # -- what a screen reader reads ----------------------------------------

    def application(self, process):
        """The accessible application of `process`."""
        def lookup():
            desktop = pyatspi.Registry.getDesktop(0)
            for i in range(desktop.childCount):
                app = desktop.getChildAtIndex(i)
                try:
                    if app is not None and app.get_process_id() == process.pid:
                        return app
                except Exception:  # an application going away mid-walk
                    continue
            return None
        return poll("the updater on the accessibility bus", lookup)

    @staticmethod
    def child_named(node, title):
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is not None and child.name == title:
                return child
        return None

    def accessible_window(self, process, title):
        app = self.application(process)
        return poll(f"an accessible window named {title!r}",
                    lambda: self.child_named(app, title))

    @staticmethod
    def accessible_window_anywhere(title):
        """A window named `title` of any application on the bus: the fault
        report comes from the reporter process, not the run itself."""
        def lookup():
            desktop = pyatspi.Registry.getDesktop(0)
            for i in range(desktop.childCount):
                app = desktop.getChildAtIndex(i)
                window = app and DesktopTest.child_named(app, title)
                if window is not None:
                    return window
            return None
        return poll(f"an accessible window named {title!r}", lookup)

    @staticmethod
    def descendants(node, role):
        """Showing descendants of `node` with `role`, in tree order."""
        found = []
        def walk(n):
            for i in range(n.childCount):
                child = n.getChildAtIndex(i)
                if child is None:
                    continue
                if child.getState().contains(pyatspi.STATE_SHOWING):
                    if child.getRole() == role:
                        found.append(child)
                    walk(child)
        walk(node)
        return found

    def labels(self, node):
        return [label.name for label in self.descendants(node, pyatspi.ROLE_LABEL) if label.name]

    def buttons(self, node):
        return [button.name for button in self.descendants(node, pyatspi.ROLE_PUSH_BUTTON)]

    @staticmethod
    def focused(node):
        """The descendant of `node` that has the keyboard focus, if any."""
        def walk(n):
            for i in range(n.childCount):
                child = n.getChildAtIndex(i)
                if child is None:
                    continue
                if child.getState().contains(pyatspi.STATE_FOCUSED):
                    return child
                hit = walk(child)
                if hit is not None:
                    return hit
            return None
        return walk(node)
