"""Whole runs of the real Windows updater.exe under Wine, on the private
desktop of scripts/desktop-session, against nginx on 127.0.0.1. The program
is driven with xdotool and read with inspect.exe, as in tests/windows/gui.

Runs with UPDATER_EXE, UPDATER_FAULTS_EXE, APP_EXE (the application the
tests update, tests/windows/e2e/app.cc), INSPECT_EXE, E2E_WINEPREFIX (a
prefix of these tests' own) and WINE_RUN set; see CMakeLists.txt. Every
process a test starts is ended by its pid; the programs the updater starts
end by themselves.
"""

import io
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "scripts"))
import wine_desktop  # noqa: E402
from local_web import LocalWeb  # noqa: E402

TLS_CERTS = os.path.join(HERE, "..", "..", "tls", "make-certs")
from wine_desktop import WINE, find_window, numbers, poll, xdotool  # noqa: E402, F401

UPDATER = os.environ["UPDATER_EXE"]
FAULTY = os.environ["UPDATER_FAULTS_EXE"]
APP = os.environ["APP_EXE"]
INSPECT = os.environ["INSPECT_EXE"]
PREFIX = os.environ["E2E_WINEPREFIX"]
WINE_RUN = os.environ["WINE_RUN"]
ENV = wine_desktop.wine_env(PREFIX)

EXECUTABLE = "my-app.exe"
IDOK, IDYES, IDNO = 1, 6, 7

keeper = None


def start_keeper():
    """Makes the prefix on first use and keeps a Wine program running: the
    prefix's background processes, the clipboard's among them, live only
    while one does, and starting them again for every program is slow."""
    global keeper
    if keeper is not None:
        return
    subprocess.run([WINE_RUN, "cmd.exe", "/c", "exit", "0"],
                   env=dict(ENV, UPDATER_WINEPREFIX=PREFIX), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300, check=True)
    folder = tempfile.mkdtemp(prefix="windows-e2e-keeper-")
    keeper = subprocess.Popen([WINE, APP, "stay"], cwd=folder, env=ENV,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    poll("the keeper to start", lambda: os.path.exists(os.path.join(folder, "starts.log")),
         timeout=120)
    shutil.rmtree(folder, ignore_errors=True)


def stop_keeper():
    global keeper
    if keeper is None:
        return
    keeper.kill()
    keeper.wait()
    keeper = None
    # The prefix is these tests' own: let its server end with its last program.
    subprocess.run(["wineserver", "-w"], env=ENV, timeout=120)


def setUpModule():
    start_keeper()


def tearDownModule():
    stop_keeper()


def make_zip(entries):
    """ZIP bytes holding `entries` (name -> bytes), as a Windows tool makes
    them: no Unix modes."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        for name, content in entries.items():
            info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
            info.create_system = 0
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, content)
    return buffer.getvalue()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def app_bytes(version):
    """The application, marked with its version."""
    return read(APP) + f"\nversion={version}\n".encode()


def updater_bytes(marker=b""):
    return read(UPDATER) + marker


class WineRunTest(unittest.TestCase):
    """An application folder with updater.exe and the application 1.0, and
    a web server with version.txt (1.1); /slow/ is served at 64 KiB/s."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="windows-e2e-")
        self.processes = []
        self.web = LocalWeb(self.path("web"), {"/slow/": "64k"})
        os.makedirs(os.path.join(self.web.site, "slow"))
        self.web.publish("version.txt", b"1.1")
        self.app = self.path("app")
        os.mkdir(self.app)
        self.put(EXECUTABLE, app_bytes("1.0"))
        self.put("updater.exe", updater_bytes())
        self.log = self.path("output.log")

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        self.web.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def put(self, name, content):
        with open(os.path.join(self.app, name), "wb") as f:
            f.write(content)

    def has(self, name):
        return os.path.lexists(os.path.join(self.app, name))

    def content(self, name):
        return read(os.path.join(self.app, name))

    def listing(self):
        return sorted(os.listdir(self.app))

    def spawn(self, program, *args, env=None):
        # Output to a file, not a pipe: the Wine processes the program
        # starts would hold a pipe open.
        with open(self.log, "ab") as log:
            process = subprocess.Popen([WINE, program, *args], cwd=self.app, env=env or ENV,
                                       stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        self.processes.append(process)
        return process

    def start(self, *args):
        """updater.exe of the application folder with these parameters."""
        return self.spawn(os.path.join(self.app, "updater.exe"), *args)

    def start_update(self, archive="release.zip", url=None):
        """updater.exe checking for 1.1; `url` names the served files
        (self.web.url by default)."""
        url = url or self.web.url
        return self.start("My Product", "1.0", url("version.txt"), url(archive), EXECUTABLE)

    def start_app(self):
        """The application 1.0, running until the update stops it."""
        process = self.spawn(os.path.join(self.app, EXECUTABLE), "stay")
        poll("the application to start", lambda: self.starts(), timeout=60)
        return process

    def starts(self):
        """The application's starts: (version, command line) each."""
        return [(version, line) for version, line, _ in self.start_records()]

    def start_records(self):
        """The application's starts: (version, command line, the Windows id
        of the process that started it) each."""
        try:
            with open(os.path.join(self.app, "starts.log"), encoding="utf-8") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        records = []
        for text in lines:
            version, rest = text.split("\t", 1)
            line, parent = rest.rsplit("\t", 1)
            records.append((version, line, int(parent[len("parent="):])))
        return records

    def finish(self, run, timeout=60):
        try:
            return run.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"updater.exe still runs after {timeout} s; its output: "
                                 f"{read(self.log)!r}")

    def window(self, title, timeout=60):
        """The X id of the window titled `title`, once Wine shows it."""
        return poll(f"a window titled {title!r} (windows: {self.visible()})",
                    lambda: find_window(title), timeout=timeout)[-1]

    def visible(self):
        done = subprocess.run([WINE, INSPECT, "--list"], env=ENV, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)
        return [wine_desktop.unescape(pair[6:]) for line in done.stdout.decode().splitlines()
                for pair in line.split("\t") if pair.startswith("title=")]

    def state(self, title):
        found = wine_desktop.inspect(INSPECT, ENV, title)
        self.assertIsNotNone(found, f"no window titled {title!r} (windows: {self.visible()})")
        return found

    def press(self, xid, *keys):
        xdotool("windowactivate", "--sync", xid)
        xdotool("key", "--clearmodifiers", *keys)

    def box(self, title):
        """(X id, text, buttons) of the message box titled `title`."""
        xid = self.window(title)
        _, controls = poll(f"the box {title!r} to be read",
                           lambda: wine_desktop.inspect(INSPECT, ENV, title))
        texts = [c["text"] for c in controls
                 if c["class"] in ("Static", "Edit") and c["visible"] == "1" and c["text"]]
        buttons = [(int(c["id"]), c["text"]) for c in controls if c["class"] == "Button"]
        return xid, texts, buttons

    def answer(self, title, text, buttons, keys=("Return",)):
        """Reads the box titled `title`, checks it and answers with `keys`."""
        xid, shown, shown_buttons = self.box(title)
        self.assertEqual(shown, [text], f"the text of {title!r}")
        self.assertEqual(shown_buttons, buttons, f"the buttons of {title!r}")
        self.press(xid, *keys)
        poll(f"the box {title!r} to close", lambda: not find_window(title), timeout=30)
