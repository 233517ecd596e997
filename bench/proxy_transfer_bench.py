#!/usr/bin/python3
"""The archive transfer through an HTTP proxy: a 256 MiB archive from nginx
on 127.0.0.1 through tinyproxy on 127.0.0.1, with the program's transfer
(transfer_once) and with `curl -s -o`, both told of the proxy by the
http_proxy environment variable (which the program leaves to libcurl),
alternating in one run. The same two straight to nginx are measured too,
for what the proxy itself costs.

    bench/proxy_transfer_bench.py PATH/TO/transfer_once [ROUNDS]

Needs nginx, tinyproxy and curl (Debian packages). tinyproxy runs in the
foreground with a configuration, log and PID file in a temporary folder of
its own, and is ended by its PID at the end. Every transfer through it must
show in its log, and every file is compared with the archive. Everything
lives in that folder, which is removed at the end, also on failure.
"""

import filecmp
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from local_web import LocalWeb, WebServerError, free_port  # noqa: E402

MIB = 1 << 20
SIZE_MIB = 256
TINYPROXY = shutil.which("tinyproxy") or shutil.which("tinyproxy", path="/usr/sbin:/sbin")


def fail(message):
    print(f"proxy_transfer_bench: {message}", file=sys.stderr)
    sys.exit(1)


class TinyProxy:
    """tinyproxy on a free port of 127.0.0.1, configured and logging in
    `root`."""

    def __init__(self, root, timeout=20):
        self.root = root
        self.port = free_port()
        self.log = os.path.join(root, "tinyproxy.log")
        self.output = os.path.join(root, "tinyproxy-output.log")
        conf = os.path.join(root, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write(f"""Port {self.port}
Listen 127.0.0.1
Timeout 600
LogFile "{self.log}"
LogLevel Info
PidFile "{root}/tinyproxy.pid"
MaxClients 16
Allow 127.0.0.1
""")
            # As root it would otherwise warn and stay root anyway.
            if os.geteuid() == 0:
                f.write("User root\nGroup root\n")
        command = [TINYPROXY, "-d", "-c", conf]
        with open(self.output, "wb") as out:
            try:
                self.process = subprocess.Popen(command, stdout=out, stderr=out)
            except OSError as error:
                raise RuntimeError(f"{' '.join(command)}: {error}")
        deadline = time.monotonic() + timeout
        while True:
            if self.process.poll() is not None:
                raise RuntimeError(f"tinyproxy ended at once ({' '.join(command)}, exit code "
                                   f"{self.process.returncode}): {self.read(self.output)}"
                                   f"{self.read(self.log)}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError(f"tinyproxy did not listen on 127.0.0.1:{self.port} "
                                       f"within {timeout} s: {self.read(self.log)}")
                time.sleep(0.05)

    @staticmethod
    def read(path):
        try:
            with open(path, errors="replace") as f:
                return f.read()[-4000:]
        except OSError as error:
            return f"({path}: {error})"

    def log_size(self):
        try:
            return os.path.getsize(self.log)
        except FileNotFoundError:
            return 0

    def log_since(self, offset):
        with open(self.log, errors="replace") as f:
            f.seek(offset)
            return f.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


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
        os.makedirs(os.path.join(work, "proxy"))
        try:
            proxy = TinyProxy(os.path.join(work, "proxy"))
        except (OSError, RuntimeError) as error:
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
        proxy_env = dict(direct_env, http_proxy=f"http://127.0.0.1:{proxy.port}")
        commands = {
            "program": [transfer_once, url, target],
            "curl": ["curl", "-s", "-o", target, url],
        }

        def run_once(who, through_proxy):
            argv = commands[who]
            log_at = proxy.log_size()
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
            went_through = f"GET {url} " in proxy.log_since(log_at)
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
