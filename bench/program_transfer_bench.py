"""The archive transfer through the whole program: the real updater.exe on a
desktop, answered with the keyboard, against curl.

For a 256 MiB release from nginx on 127.0.0.1, each round times, in turn:
- updater.exe (unsigned): from the Return that answers "Update available"
  until the archive file is complete and closed (inotify IN_CLOSE_WRITE);
  the program stops the running application and starts the transfer in
  that time;
- updater.exe (signed): the same with the vendor's public key and a
  .minisig made by minisign, so the archive is hashed as it arrives; the
  program closes the file only once the hash has read all of it;
- curl -s -o: from its start until its output file is closed.
The updater is ended (by PID, with what it started) as soon as the archive
is closed. Prints the medians and the ratios unsigned / curl and signed /
unsigned.

Runs inside scripts/desktop-session (bench/program_transfer_bench does
that). Servers listen on 127.0.0.1 only; everything made here is removed on
the way out, also on failure.

    program_transfer_bench.py PATH/TO/updater.exe [ROUNDS]
"""

import argparse
import ctypes
import ctypes.util
import os
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from update_bench import (Bench, BenchError, Desktop, app_script, log,  # noqa: E402
                          make_release, read_lines, read_text, start_web, wait_until)

SIZE_MIB = 256
RELEASE = f"release-{SIZE_MIB}.zip"
IN_CLOSE_WRITE = 0x8
IN_CLOEXEC = 0o2000000
IN_NONBLOCK = 0o4000
EVENT = struct.Struct("iIII")


class ClosedWatch:
    """IN_CLOSE_WRITE events of one folder, read through inotify."""

    def __init__(self, folder):
        libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        self.fd = libc.inotify_init1(IN_CLOEXEC | IN_NONBLOCK)
        if self.fd < 0:
            raise BenchError(f"inotify_init1: {os.strerror(ctypes.get_errno())}")
        if libc.inotify_add_watch(self.fd, folder.encode(), IN_CLOSE_WRITE) < 0:
            os.close(self.fd)
            raise BenchError(f"inotify_add_watch {folder}: {os.strerror(ctypes.get_errno())}")

    def wait_closed(self, name, timeout, process):
        """The monotonic time when `name` was closed after writing."""
        deadline = time.monotonic() + timeout
        while True:
            now = time.monotonic()
            if now > deadline:
                raise BenchError(f"{name} was not closed within {timeout} s")
            # A short wait, so that a program that ends without closing the
            # file fails the round instead of running into the deadline.
            ready, _, _ = select.select([self.fd], [], [], min(0.5, deadline - now))
            if not ready:
                if process.poll() is not None:
                    raise BenchError(f"{process.args[0]} ended before {name} was closed")
                continue
            seen_at = time.monotonic()
            data = os.read(self.fd, 65536)
            at = 0
            while at < len(data):
                _, mask, _, length = EVENT.unpack_from(data, at)
                event_name = data[at + EVENT.size:at + EVENT.size + length].rstrip(b"\0")
                at += EVENT.size + length
                if mask & IN_CLOSE_WRITE and event_name == name.encode():
                    return seen_at

    def close(self):
        os.close(self.fd)


class TransferBench(Bench):
    def setup(self):
        shutil.copy2(self.source, self.updater)
        self.desktop = Desktop()
        self.nginx = start_web(os.path.join(self.dir, "web"))
        with open(self.nginx.path("version.txt"), "wb") as f:
            f.write(b"1.1\n")
        log(f"making the {SIZE_MIB} MiB release and its signature")
        archive = self.nginx.path(RELEASE)
        make_release(archive, self.app_name, SIZE_MIB)
        keys = os.path.join(self.dir, "keys")
        os.mkdir(keys)
        public, secret = os.path.join(keys, "key.pub"), os.path.join(keys, "key.sec")
        subprocess.run(["minisign", "-G", "-W", "-p", public, "-s", secret], check=True,
                       capture_output=True)
        subprocess.run(["minisign", "-S", "-s", secret, "-m", archive, "-t",
                        f"version:1.1\tfile:{RELEASE}"], check=True, capture_output=True)
        with open(public) as f:
            self.key = f.read().splitlines()[1]

    def updater_round(self, signed, round_number):
        """Seconds from the Return until the archive is closed."""
        app = os.path.join(self.dir, f"app-{'signed' if signed else 'unsigned'}-{round_number}")
        os.mkdir(app)
        watch = ClosedWatch(app)
        try:
            shutil.copy2(self.updater, os.path.join(app, "updater.exe"))
            app_path = os.path.join(app, self.app_name)
            with open(app_path, "wb") as f:
                f.write(app_script("1.0"))
            os.chmod(app_path, 0o755)
            starts = os.path.join(app, "starts.log")
            self.start([app_path], app, "app-output.log")
            wait_until("the application to start", lambda: read_lines(starts), 20)
            log_name = f"updater-{os.path.basename(app)}.log"
            argv = [os.path.join(app, "updater.exe"), "Bench Product", "1.0",
                    self.nginx.url("version.txt"), self.nginx.url(RELEASE), self.app_name]
            run = self.start(argv + ([self.key] if signed else []), app, log_name)
            try:
                window, _, _ = self.desktop.wait_for("Update available", 30, run)
                xdotool_quiet("windowactivate", "--sync", window)
                xdotool_quiet("windowfocus", "--sync", window)
                started = time.monotonic()
                xdotool_quiet("key", "--clearmodifiers", "Return")
                closed = watch.wait_closed(RELEASE, 120, run)
            except BenchError as error:
                raise BenchError(f"{'signed' if signed else 'unsigned'} transfer in {app}: "
                                 f"{error}\n  updater output: "
                                 f"{read_text(os.path.join(self.dir, log_name))}") from None
            size = os.path.getsize(os.path.join(app, RELEASE))
            if size != os.path.getsize(self.nginx.path(RELEASE)):
                raise BenchError(f"the archive in {app} has {size} bytes")
            return closed - started
        finally:
            watch.close()
            # The updater goes on to the install; it and what it started are
            # ended here, by PID.
            self.kill_strays(app)
            shutil.rmtree(app, ignore_errors=True)

    def curl_round(self, round_number):
        where = os.path.join(self.dir, f"curl-{round_number}")
        os.mkdir(where)
        watch = ClosedWatch(where)
        try:
            started = time.monotonic()
            run = subprocess.Popen(["curl", "-s", "-o", RELEASE, self.nginx.url(RELEASE)],
                                   cwd=where)
            self.processes.append(run)
            closed = watch.wait_closed(RELEASE, 120, run)
            if run.wait(timeout=30) != 0:
                raise BenchError(f"curl failed with {run.returncode}")
            return closed - started
        finally:
            watch.close()
            shutil.rmtree(where, ignore_errors=True)


def xdotool_quiet(*args):
    done = subprocess.run(["xdotool", *map(str, args)], capture_output=True, text=True,
                          timeout=30)
    if done.returncode != 0:
        raise BenchError(f"xdotool {' '.join(map(str, args))} failed: {done.stderr.strip()}")


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("updater", help="the built updater.exe")
    parser.add_argument("rounds", nargs="?", type=int, default=5,
                        help="rounds of each (default 5)")
    options = parser.parse_args()
    if options.rounds < 1:
        parser.error("rounds must be at least 1")
    for tool in ("nginx", "xdotool", "curl", "minisign"):
        if shutil.which(tool) is None:
            raise BenchError(f"{tool} is not installed")

    def stop(signum, frame):
        raise SystemExit(f"program_transfer_bench: stopped by signal {signum}")
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, stop)

    bench = TransferBench(options.updater)
    names = ["unsigned", "signed", "curl"]
    times = {name: [] for name in names}
    loads = []
    try:
        bench.setup()

        def run(name, round_number):
            if name == "curl":
                return bench.curl_round(round_number)
            return bench.updater_round(name == "signed", round_number)
        # One unrecorded round of each first, for the page cache.
        for name in names:
            run(name, -1)
        for round_number in range(options.rounds):
            # Each takes each place in turn.
            order = names[round_number % 3:] + names[:round_number % 3]
            for name in order:
                seconds = run(name, round_number)
                times[name].append(seconds)
                log(f"round {round_number + 1}, {name}: {seconds:.3f} s")
            loads.append(load_average())
    finally:
        bench.cleanup()

    print()
    print(f"Transfer of {SIZE_MIB} MiB through the whole program, {options.rounds} rounds of "
          f"each, in turn; medians (min, max)")
    for name in names:
        label = {"unsigned": "updater.exe", "signed": "updater.exe signed",
                 "curl": "curl -s -o"}[name]
        print(f"{label:>20} {statistics.median(times[name]):7.3f} s   "
              f"({min(times[name]):.3f}, {max(times[name]):.3f})")
    unsigned, signed = statistics.median(times["unsigned"]), statistics.median(times["signed"])
    curl = statistics.median(times["curl"])
    print(f"ratio unsigned/curl: {unsigned / curl:.3f} (target: at most 1.05)")
    print(f"ratio signed/unsigned: {signed / unsigned:.3f} (target: at most 1.15)")
    print(f"load average after each round: {'; '.join(loads)}")


if __name__ == "__main__":
    try:
        main()
    except BenchError as error:
        print(f"program_transfer_bench: {error}", file=sys.stderr)
        sys.exit(1)
    except KeyboardInterrupt:
        print("program_transfer_bench: interrupted", file=sys.stderr)
        sys.exit(130)
