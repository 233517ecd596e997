#!/usr/bin/python3
"""The demo update with the Windows updater.exe under Wine: the application
"Demo" (demo-app.exe) goes from 1.0 to 1.1, served by a web server on
127.0.0.1, on a private display where xdotool answers the boxes and a
screenshot of every step is saved; once at each display scale of SCALES,
whose screenshots' names end in "-144dpi" and "-192dpi" beyond 96 DPI.

scripts/demo --windows builds the Windows programs, makes a fresh Wine
prefix and starts this inside scripts/desktop-session:

  run_windows.py --updater UPDATER.EXE --app DEMO_APP.EXE --prefix PREFIX
                 --screenshots DIR

Everything else lives in a fresh temporary folder that is removed at the
end. The processes started here are ended by PID; the ones the update
starts (the second run, Demo 1.1) live in the demo's own Wine prefix, whose
server is told to end them all.
"""

import argparse
import os
import shutil
import subprocess
import sys

from run import (ARCHIVE, DATA_BYTES, DATA_FILE, DOWNLOAD_SECONDS, NEW, OLD, PRODUCT, Demo,
                 Failure, digest, make_zip, run_demo, say, start_web)

EXECUTABLE = "demo-app.exe"
# The display scales the update runs at, in DPI: 100 %, 150 % and 200 %.
SCALES = (96, 144, 192)
VERSION_MARK = "DEMO-VERSION "
# Appended to the updater.exe in the archive (a Windows program runs all
# the same), so that the folder shows which copy it holds after the update.
MARKER = f"\r\n# updater.exe from the {PRODUCT} {NEW} archive\r\n".encode()


def windows_path(path):
    """The path as Wine's Z: drive shows the Unix file system."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class WindowsDemo(Demo):
    executable = EXECUTABLE
    driven_on = "On a private display under Wine, answered by xdotool"

    def __init__(self, updater, app, prefix, screenshots, dpi):
        super().__init__(updater, screenshots)
        self.app_exe = app
        self.dpi = dpi
        self.env.update(WINEPREFIX=prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree=d;mshtml=d;winedbg.exe=d",
                        DEMO_STARTS=windows_path(self.starts_log))
        self.wine = shutil.which("wine") or "wine"

    def app_bytes(self, version):
        with open(self.app_exe, "rb") as f:
            return f.read() + f"\r\n{VERSION_MARK}{version}\r\n".encode()

    def screenshot(self, name, what):
        suffix = "" if self.dpi == 96 else f"-{self.dpi}dpi"
        super().screenshot(name + suffix, f"{what}, at {self.dpi} DPI")

    def set_up(self):
        # Wine reads the display's scale (the user's LogPixels, as Windows
        # keeps it) when a program starts.
        scale = subprocess.run([self.wine, "reg", "add", r"HKCU\Control Panel\Desktop", "/v",
                                "LogPixels", "/t", "REG_DWORD", "/d", str(self.dpi), "/f"],
                               env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=120)
        if scale.returncode != 0:
            raise Failure(f"wine reg add could not set the display scale to {self.dpi} DPI")
        os.mkdir(self.app)
        with open(self.path(EXECUTABLE), "wb") as f:
            f.write(self.app_bytes(OLD))
        shutil.copyfile(self.updater, self.path("updater.exe"))
        self.old_updater = digest(self.path("updater.exe"))
        with open(self.updater, "rb") as f:
            self.new_updater = f.read() + MARKER

        web = os.path.join(self.root, "web")
        os.mkdir(web)
        release = os.path.join(self.root, ARCHIVE)
        make_zip(release, {EXECUTABLE: self.app_bytes(NEW), "updater.exe": self.new_updater,
                           DATA_FILE: os.urandom(DATA_BYTES)})
        self.archive_size = os.path.getsize(release)
        rate = max(16, self.archive_size // 1024 // DOWNLOAD_SECONDS)
        self.nginx = start_web(web, ARCHIVE, f"{rate}k")
        shutil.move(release, self.nginx.path(ARCHIVE))
        with open(self.nginx.path("version.txt"), "w") as f:
            f.write(NEW)
        # Wine's background processes live only while a program of the
        # prefix runs: this one waits on its input until the end. A first
        # program that has ended starts them and the prefix's desktop.
        subprocess.run([self.wine, "cmd.exe", "/c", "exit", "0"], env=self.env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)
        self.processes.append(
            subprocess.Popen([self.wine, "cmd.exe", "/c", "pause"], env=self.env,
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL))

        say(f"Application folder: {self.app}")
        say(f"  {EXECUTABLE} ({PRODUCT} {OLD}) and updater.exe (a copy of {self.updater})")
        say(f"Wine prefix: {self.env['WINEPREFIX']}, display scale {self.dpi} DPI"
            f" ({self.dpi * 100 // 96} %)")
        say(f"Web server: nginx on 127.0.0.1:{self.nginx.port}")
        say(f"  {self.nginx.url('version.txt')}  says {NEW}")
        say(f"  {self.nginx.url(ARCHIVE)}  {self.archive_size // 1024} KiB at {rate} KiB/s,"
            f" holding {EXECUTABLE} {NEW}, a new updater.exe and {DATA_FILE}")

    def start(self, *command):
        return super().start(self.wine, *command)

    def starts(self):
        """(version, None, None) of each start of the app: its Windows
        process ids name no process here."""
        try:
            with open(self.starts_log) as f:
                return [(line.split()[0], None, None) for line in f if line.split()]
        except FileNotFoundError:
            return []

    def app_window(self, start):
        return "--name", f"^{PRODUCT}$"

    def check(self):
        failures = []
        with open(self.path(EXECUTABLE), "rb") as f:
            if not f.read().rstrip().endswith(f"{VERSION_MARK}{NEW}".encode()):
                failures.append(f"{EXECUTABLE} is not version {NEW}")
        with open(self.path("updater.exe"), "rb") as f:
            replaced = f.read() == self.new_updater
        if not replaced:
            failures.append("updater.exe is not the archive's copy")
        for gone in ("updater2.exe", "unzip.exe"):
            if os.path.lexists(self.path(gone)):
                failures.append(f"{gone} is still there")
        if not os.path.exists(self.path(ARCHIVE)):
            failures.append(f"{ARCHIVE} is not there")
        elif os.path.getsize(self.path(ARCHIVE)) != self.archive_size:
            failures.append(f"{ARCHIVE} is {os.path.getsize(self.path(ARCHIVE))} bytes,"
                            f" not {self.archive_size}")
        if self.first_app.poll() is None:
            failures.append(f"{PRODUCT} {OLD} still runs")

        notes = {
            EXECUTABLE: f"{PRODUCT} {NEW}, from the archive (was {OLD})",
            "updater.exe": ("replaced by the archive's copy, which ends with"
                            f" {MARKER.strip().decode()!r}" if replaced else "NOT replaced"),
            ARCHIVE: "the downloaded archive, kept",
            DATA_FILE: f"new with {NEW}: random bytes that give the download some size",
        }
        say(f"\nThe application folder {self.app} now holds:")
        for name in sorted(os.listdir(self.app)):
            size = os.path.getsize(self.path(name))
            say(f"  {name:14} {size:>9} bytes  {notes.get(name, '')}")
        say(f"{PRODUCT} {OLD} was stopped by the updater; {PRODUCT} {NEW} was started by"
            f' "updater.exe cln {EXECUTABLE}".')
        if failures:
            raise Failure("the update is not complete: " + "; ".join(failures))

    def tear_down(self):
        # The second run and Demo 1.1 are not our children; they are the
        # last programs of the demo's own prefix, which this ends.
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=60)
        super().tear_down()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--updater", required=True, help="the Windows updater.exe")
    parser.add_argument("--app", required=True, help="the demo application (demo_app.exe)")
    parser.add_argument("--prefix", required=True, help="the demo's own Wine prefix")
    parser.add_argument("--screenshots", required=True, help="folder for the screenshots")
    args = parser.parse_args()
    for number, dpi in enumerate(SCALES):
        if number > 0:
            say()
        say(f"== The update at {dpi} DPI ({dpi * 100 // 96} %) ==")
        demo = WindowsDemo(os.path.realpath(args.updater), os.path.realpath(args.app),
                           os.path.realpath(args.prefix), args.screenshots, dpi)
        status = run_demo(demo, demo.drive, fresh_screenshots=number == 0)
        if status != 0:
            return status
    return 0


if __name__ == "__main__":
    sys.exit(main())
