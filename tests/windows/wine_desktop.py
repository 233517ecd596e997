"""Helpers shared by the desktop tests under Wine (tests/windows/gui and
tests/windows/e2e): waiting for a condition, xdotool, and reading a Wine
window's controls with the inspection tool (inspect.exe), since no
accessibility bus sees Wine's windows."""

import os
import re
import shutil
import subprocess
import time

WINE = shutil.which("wine") or "wine"


def wine_env(prefix):
    """The environment for Wine programs of the prefix, as scripts/wine-run
    sets it: no Mono or Gecko installer, no crash debugger."""
    return dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all",
                WINEDLLOVERRIDES="mscoree=d;mshtml=d;winedbg.exe=d")


def set_display_scale(env, dpi):
    r"""Makes `dpi` the display's scale for the programs of the prefix that
    start from now on. Wine 8 reads it when a program starts: the user's
    LogPixels, where Windows keeps it (HKCU\Control Panel\Desktop), else
    the machine's (HKLM\System\CurrentControlSet\Hardware Profiles\
    Current\Software\Fonts)."""
    subprocess.run([WINE, "reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels",
                    "/t", "REG_DWORD", "/d", str(dpi), "/f"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60, check=True)


def scaled(length, dpi):
    """`length` in 96-DPI pixels at `dpi`, rounded as Windows' MulDiv does."""
    return (length * dpi + 48) // 96


def poll(what, probe, timeout=15.0, interval=0.1):
    """The first true result of probe(); fails after `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        result = probe()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def unescape(value):
    return re.sub(r"\\(.)", lambda m: {"t": "\t", "n": "\n", "r": "\r"}.get(m[1], m[1]), value)


def inspect(inspect_exe, env, title):
    """(window, [controls]) of the visible top-level window titled `title`,
    each a dict of the tool's fields; None when there is none."""
    done = subprocess.run([WINE, inspect_exe, title], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60)
    if done.returncode == 1:
        return None
    if done.returncode != 0:
        raise AssertionError(f"inspect.exe exited with {done.returncode}: {done.stderr!r}")
    lines = []
    for line in done.stdout.decode("utf-8").splitlines():
        lines.append(dict((key, unescape(value)) for key, value in
                          (pair.split("=", 1) for pair in line.split("\t"))))
    return lines[0], lines[1:]


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=30).stdout


def find_window(title):
    """The X ids of the visible windows titled exactly `title`: Wine shows
    other windows for a moment, a "Wine" one while it makes a prefix."""
    return xdotool("search", "--onlyvisible", "--name", "^" + re.escape(title) + "$").split()


def numbers(text):
    return [int(n) for n in text.split(",")]
