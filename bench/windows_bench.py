"""Measures the Windows updater.exe under Wine against peers run under the
same Wine, in one run.

1. Start-up: the wall time from starting updater.exe (against a server that
   offers a newer version) until its "Update available" box is mapped,
   next to message_box_peer.exe (one MessageBoxW, the same manifest) until
   its box is mapped; once with the Wine side on one CPU, once as the
   scheduler places it (main says why).
2. Archive transfer: a 256 MiB file from nginx on 127.0.0.1, downloaded by
   the program's transfer (transfer_once.exe) and by the curl.exe built from
   the same libcurl sources (`curl -s -o`), alternating. Both are timed from
   start to end, Wine's start included for both.

Runs inside scripts/desktop-session (bench/windows_bench does that), in a
Wine prefix of its own that one idle Wine program keeps warm throughout.
Servers listen on 127.0.0.1 only. Every process and file made here is
removed on the way out, also on failure; processes are ended by PID.

    windows_bench.py BUILD_DIR UPDATER_EXE CURL_EXE PREFIX [ROUNDS] [--transfer-rounds N]

UPDATER_EXE is the program as shipped (scripts/build-windows); BUILD_DIR has
the peers and transfer_once.exe.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from update_bench import BenchError, Desktop, log, median, press, read_text, start_web  # noqa: E402

MIB = 1 << 20
TRANSFER_MIB = 256
PEER_TITLE = "Peer question"


class WindowsBench:
    def __init__(self, build, curl, prefix):
        self.build, self.curl, self.prefix = build, curl, prefix
        self.dir = tempfile.mkdtemp(prefix="windows-bench-")
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree=d;mshtml=d;winedbg.exe=d")
        self.wine = shutil.which("wine")
        if self.wine is None:
            raise BenchError("wine is not installed (apt-get install wine wine64)")
        self.processes = []
        self.nginx = None
        self.desktop = None
        self.keeper = None

    def start(self, command, log_name, cwd=None):
        with open(os.path.join(self.dir, log_name), "ab") as out:
            try:
                process = subprocess.Popen([self.wine, *command], cwd=cwd or self.dir,
                                           env=self.env, stdin=subprocess.DEVNULL,
                                           stdout=out, stderr=out)
            except OSError as error:
                raise BenchError(f"starting wine {' '.join(command)}: {error}")
        self.processes.append(process)
        return process

    def set_up(self, payload=True):
        web = os.path.join(self.dir, "web")
        os.mkdir(web)
        self.nginx = start_web(web)
        with open(self.nginx.path("version.txt"), "w") as f:
            f.write("2.0")
        with open(self.nginx.path("release.zip"), "wb") as f:
            f.write(os.urandom(MIB))
        if payload:
            with open(self.nginx.path("payload.bin"), "wb") as f:
                for _ in range(TRANSFER_MIB):
                    f.write(os.urandom(MIB))
        # Wine's background processes live only while a program of the
        # prefix runs; this one waits on its input until the end, so that
        # no measured start pays for starting them.
        self.keeper = subprocess.Popen([self.wine, "cmd.exe", "/c", "pause"], env=self.env,
                                       stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        self.desktop = Desktop()

    # -- 1. start-up ----------------------------------------------------------

    def startup_updater(self, where):
        run = self.start([os.path.join(where, "updater.exe"), "Bench Product", "1.0",
                          self.nginx.url("version.txt"), self.nginx.url("release.zip"), "app.exe"],
                         "updater.log", where)
        return run, "Update available", "updater.log"

    def startup_peer(self, where):
        run = self.start([os.path.join(self.build, "message_box_peer.exe")], "peer.log", where)
        return run, PEER_TITLE, "peer.log"

    def time_box(self, launch, where):
        """Seconds from start until the box is mapped; then answers No."""
        self.desktop._drain()
        started = time.monotonic()
        run, title, log_name = launch(where)
        window = None
        try:
            window, _, shown = self.desktop.wait_for(title, 60, run, fallback=0.05)
            # Both boxes are Yes/No boxes, which Escape does not close.
            press(window, "n")
            run.wait(timeout=30)
            if run.returncode != 0:
                raise BenchError(f"exit code {run.returncode} after No")
        except (BenchError, subprocess.TimeoutExpired) as error:
            raise BenchError(f"start-up of {run.args[1]}: {error}\n  output: "
                             f"{read_text(os.path.join(self.dir, log_name))}") from None
        finally:
            if run.poll() is None:
                run.kill()
                run.wait()
        if window is not None:
            self.desktop.wait_gone(window, 10)
        return shown - started

    # -- 2. transfer ------------------------------------------------------------

    def transfer(self, name):
        target = os.path.join(self.dir, f"{name}.bin")
        if os.path.exists(target):
            os.remove(target)
        url = self.nginx.url("payload.bin")
        if name == "updater":
            command = [os.path.join(self.build, "transfer_once.exe"), url, f"{name}.bin"]
        else:
            command = [self.curl, "-s", "-o", f"{name}.bin", url]
        started = time.monotonic()
        run = self.start(command, f"{name}.log")
        try:
            run.wait(timeout=300)
        except subprocess.TimeoutExpired:
            raise BenchError(f"{command[0]} still runs after 300 s")
        ended = time.monotonic()
        if run.returncode != 0:
            raise BenchError(f"{command[0]} ended with {run.returncode}: "
                             f"{read_text(os.path.join(self.dir, name + '.log'))}")
        size = os.path.getsize(target)
        if size != TRANSFER_MIB * MIB:
            raise BenchError(f"{target} has {size} bytes, not {TRANSFER_MIB * MIB}")
        os.remove(target)
        return ended - started

    def cleanup(self):
        if self.desktop is not None:
            self.desktop.close()
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.wait()
        if self.keeper is not None:
            self.keeper.kill()
            self.keeper.wait()
        # The prefix is this benchmark's own: its server ends with its last program.
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=60)
        if self.nginx is not None:
            self.nginx.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def measure_startups(options, label):
    """ROUNDS start-ups of each program, alternating, under a Wine server of
    their own started from this process (so with its CPU affinity)."""
    bench = WindowsBench(os.path.abspath(options.build), os.path.abspath(options.curl),
                         os.path.abspath(options.prefix))
    try:
        bench.set_up(payload=False)
        startup_dir = os.path.join(bench.dir, "startup")
        os.mkdir(startup_dir)
        shutil.copy2(options.updater, os.path.join(startup_dir, "updater.exe"))
        programs = {"updater.exe": bench.startup_updater, "MessageBoxW": bench.startup_peer}
        # One unrecorded start of each: the first pays for reading from disk.
        for launch in programs.values():
            bench.time_box(launch, startup_dir)
        startups = {name: [] for name in programs}
        for round_number in range(options.rounds):
            names = list(programs) if round_number % 2 == 0 else list(reversed(programs))
            for name in names:
                seconds = bench.time_box(programs[name], startup_dir)
                startups[name].append(seconds)
                log(f"start-up ({label}) {name} round {round_number + 1}: {seconds * 1000:.1f} ms")
                time.sleep(0.2)
    finally:
        bench.cleanup()
    return startups


def print_startups(startups):
    for name, values in startups.items():
        print(f"{name:>14} {median(values) * 1000:8.1f} ms   "
              f"(min {min(values) * 1000:.1f}, max {max(values) * 1000:.1f})")
    ratio = median(startups["updater.exe"]) / median(startups["MessageBoxW"])
    print(f"  ratio updater/MessageBoxW: {ratio:.2f}")
    return ratio


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("updater")
    parser.add_argument("curl")
    parser.add_argument("prefix")
    parser.add_argument("rounds", nargs="?", type=int, default=15)
    parser.add_argument("--transfer-rounds", type=int, default=5)
    options = parser.parse_args()
    for program in (options.updater, os.path.join(options.build, "transfer_once.exe"),
                    os.path.join(options.build, "message_box_peer.exe")):
        if not os.path.exists(program):
            raise BenchError(f"{program} is not built")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    # A Wine program talks to the Wine server (and the X server) at every
    # step. On a machine of few CPUs, a start whose processes the scheduler
    # spreads over several CPUs runs about twice as slowly throughout, and
    # which starts get spread is chance: the same peer took about 50 or 105 ms.
    # With this harness, nginx, the Wine server and both programs on one
    # CPU, each program's starts agree within a few ms, so the ratio is the
    # programs'. The scheduler's own placement is measured too, for comparison.
    all_cpus = os.sched_getaffinity(0)
    one_cpu = min(all_cpus)
    os.sched_setaffinity(0, {one_cpu})
    try:
        pinned = measure_startups(options, f"on CPU {one_cpu}")
    finally:
        os.sched_setaffinity(0, all_cpus)
    placed = measure_startups(options, "placed by the scheduler")

    bench = WindowsBench(os.path.abspath(options.build), os.path.abspath(options.curl),
                         os.path.abspath(options.prefix))
    try:
        bench.set_up()
        transfers = {"updater": [], "curl": []}
        bench.transfer("updater")
        bench.transfer("curl")
        for round_number in range(options.transfer_rounds):
            names = ["updater", "curl"] if round_number % 2 == 0 else ["curl", "updater"]
            for name in names:
                seconds = bench.transfer(name)
                transfers[name].append(seconds)
                log(f"transfer {name} round {round_number + 1}: {seconds:.2f} s")
    finally:
        bench.cleanup()

    print()
    print(f"Start-up until the box is mapped, under Wine, {options.rounds} rounds of each,"
          " alternating; medians")
    print(f"With the Wine server, nginx and both programs on CPU {one_cpu}:")
    ratio = print_startups(pinned)
    print(f"  (target: at most 1.2) {'met' if ratio <= 1.2 else 'NOT met'}")
    print("Placed by the scheduler over all CPUs (wide and two-peaked; for comparison):")
    print_startups(placed)
    print()
    print(f"Transfer of {TRANSFER_MIB} MiB from 127.0.0.1, under Wine, {options.transfer_rounds}"
          " rounds of each, alternating; medians, Wine's start included")
    for name, values in transfers.items():
        label = "transfer_once" if name == "updater" else "curl.exe"
        print(f"{label:>14} {median(values):7.2f} s   (min {min(values):.2f}, "
              f"max {max(values):.2f})")
    ratio = median(transfers["updater"]) / median(transfers["curl"])
    print(f"ratio ours/curl.exe: {ratio:.2f} (target: at most 1.05)")


if __name__ == "__main__":
    try:
        main()
    except BenchError as error:
        log(f"windows_bench: {error}")
        sys.exit(1)
