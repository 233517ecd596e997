#!/usr/bin/python3
"""Peak memory of the update check against version texts of growing size:
3 bytes, 64 KiB + 1, 1 MiB and 1 GiB, served by nginx on 127.0.0.1. The
program reads at most 64 KiB of the body, so its peak RSS should not grow
with the body. Runs updater.exe without a display (its boxes go to stderr).

    bench/fetch_memory_bench.py PATH/TO/updater.exe
"""

import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from local_web import LocalWeb, WebServerError  # noqa: E402

SIZES = {"3 B": 3, "64 KiB + 1": 64 * 1024 + 1, "1 MiB": 1 << 20, "1 GiB": 1 << 30}


def peak_rss_kib(updater, url, where):
    """Runs the check to its end; its peak RSS (ru_maxrss) in KiB."""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    pid = os.fork()
    if pid == 0:
        try:
            os.chdir(where)
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, 1)
            os.dup2(null, 2)
            os.execve(updater, [updater, "P", "1.0", url, url + ".zip", "app"], env)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"fetch_memory_bench: {updater} ended with {os.waitstatus_to_exitcode(status)}")
    return usage.ru_maxrss


def main():
    if len(sys.argv) != 2 or not os.access(sys.argv[1], os.X_OK):
        sys.exit(f"usage: {sys.argv[0]} PATH/TO/updater.exe")
    updater = os.path.realpath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="fetch-memory-bench-")
    web = None
    try:
        try:
            web = LocalWeb(os.path.join(work, "web"))
        except WebServerError as error:
            sys.exit(f"fetch_memory_bench: {error}")
        for i, size in enumerate(SIZES.values()):
            with open(web.path(f"v{i}.txt"), "wb") as f:
                f.truncate(size)  # sparse: a gigabyte costs no disk
                f.seek(0)
                f.write(b"1.1")
        folder = os.path.join(work, "app")
        os.mkdir(folder)
        figures = {name: peak_rss_kib(updater, web.url(f"v{i}.txt"), folder)
                   for i, name in enumerate(SIZES)}
    finally:
        if web is not None:
            web.stop()
        shutil.rmtree(work, ignore_errors=True)
    smallest = figures["3 B"]
    for name, kib in figures.items():
        print(f"{name:>11}: peak RSS {kib} KiB ({kib / smallest:.3f} of the 3-byte text's)")
    print("target: the same for every size")


if __name__ == "__main__":
    main()
