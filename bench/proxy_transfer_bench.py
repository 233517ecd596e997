#!/usr/bin/python3
"""The archive transfer through an HTTP proxy: a 256 MiB archive from nginx
on 127.0.0.1 through tinyproxy on 127.0.0.1, with the program's transfer
(transfer_once) and with `curl -s -o`, both told of the proxy by the
http_proxy environment variable (which the program leaves to libcurl),
alternating in one run. The same two straight to nginx are measured too,
for what the proxy itself costs.

    bench/proxy_transfer_bench.py PATH/TO/transfer_once [ROUNDS]

Needs nginx, tinyproxy and curl (Debian packages). tinyproxy runs in the
foreground (scripts/local_proxy.py) with its configuration and log in a
temporary folder, and is ended by its PID at the end. Every transfer through it must
show in its log, and every file is compared with the archive. Everything
lives in that folder, which is removed at the end, also on failure.
"""

import filecmp
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from local_proxy import TINYPROXY, LocalProxy, ProxyError  # noqa: E402
from local_web import LocalWeb, WebServerError  # noqa: E402

MIB = 1 << 20
SIZE_MIB = 256


def fail(message):
    print(f"proxy_transfer_bench: {message}", file=sys.stderr)
    sys.exit(1)


def main():
    if len(sys.argv) not in (2, 3):
        fail(f"usage: {sys.argv[0]} PATH/TO/transfer_once [ROUNDS]")
    transfer_once = os.path.realpath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) == 3 else 5
    if not os.access(transfer_once, os.X_OK):
        fail(f"{transfer_once} is not built (cmake --build build-bench --target transfer_once)")
    if TINYPROXY is None:
        fail("tinyproxy is not installed (Debian's package tinyproxy)")
    if shutil.which("curl") is None:
        fail("curl is not installed (Debian's package curl)")

    work = tempfile.mkdtemp(prefix="proxy-bench-")
    web = proxy = None
    try:
        try:
            web = LocalWeb(os.path.join(work, "web"))
        except WebServerError as error:
            fail(str(error))
        try:
            proxy = LocalProxy(os.path.join(work, "proxy"), timeout=20)
        except ProxyError as error:
            fail(str(error))
        archive = web.path("release.zip")
        try:
            with open(archive, "wb") as f:
                for _ in range(SIZE_MIB):
                    f.write(os.urandom(MIB))
        except OSError as error:
            fail(f"cannot write {archive}: {error}")
        url = web.url("release.zip")
        target = os.path.join(work, "out.zip")

        direct_env = {k: v for k, v in os.environ.items()
                      if k.lower() not in ("http_proxy", "https_proxy", "all_proxy",
                                           "no_proxy")}
        proxy_env = dict(direct_env, http_proxy=proxy.url())
        commands = {
            "program": [transfer_once, url, target],
            "curl": ["curl", "-s", "-o", target, url],
        }

        def run_once(who, through_proxy):
            argv = commands[who]
            forwarded = len(proxy.requests())
            started = time.monotonic()
            done = subprocess.run(argv, capture_output=True, text=True,
                                  env=proxy_env if through_proxy else direct_env)
            seconds = time.monotonic() - started
            where = "through the proxy" if through_proxy else "direct"
            if done.returncode != 0:
                fail(f"{' '.join(argv)} ({where}) failed ({done.returncode}): "
                     f"{done.stderr.strip()}")
            if not filecmp.cmp(archive, target, shallow=False):
                fail(f"{target} from {' '.join(argv)} ({where}) differs from {archive}")
            os.remove(target)
            went_through = ("GET", url) in proxy.requests()[forwarded:]
            if went_through != through_proxy:
                fail(f"{' '.join(argv)} ({where}): tinyproxy's log {proxy.log} "
                     f"{'does not show' if through_proxy else 'shows'} the request")
            return seconds

        times = {(who, p): [] for who in commands for p in (True, False)}
        # One unrecorded transfer of each, for the page cache.
        for key in times:
            run_once(*key)
        for round_number in range(rounds):
            for through_proxy in (True, False):
                order = ("program", "curl") if round_number % 2 == 0 else ("curl", "program")
                for who in order:
                    seconds = run_once(who, through_proxy)
                    times[(who, through_proxy)].append(seconds)
                    print(f"{who}, {'proxy' if through_proxy else 'direct'} round "
                          f"{round_number + 1}: {seconds:.3f} s", file=sys.stderr, flush=True)
    finally:
        if proxy is not None:
            proxy.stop()
        if web is not None:
            web.stop()
        shutil.rmtree(work, ignore_errors=True)

    print()
    print(f"Transfer of {SIZE_MIB} MiB from nginx on 127.0.0.1, {rounds} rounds of each, "
          f"alternating; medians (min, max)")

    def figure(key):
        values = times[key]
        return f"{statistics.median(values):.3f} s ({min(values):.3f}, {max(values):.3f})"

    for through_proxy, where in ((True, "through tinyproxy"), (False, "direct")):
        ours = statistics.median(times[("program", through_proxy)])
        curl = statistics.median(times[("curl", through_proxy)])
        print(f"{where:>17}: program {figure(('program', through_proxy))}, "
              f"curl {figure(('curl', through_proxy))}, program / curl {ours / curl:.3f}")
    with open("/proc/loadavg") as f:
        print(f"load average at the end: {' '.join(f.read().split()[:3])}")
    print("target: program / curl through tinyproxy at most 1.1")


if __name__ == "__main__":
    main()
