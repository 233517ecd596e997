#!/usr/bin/python3
"""The cost of signed releases: the transfer of a 256 MiB archive with and
without the BLAKE2b hash (on the transfer's reading thread), alternating in
one run, from nginx on 127.0.0.1 without a limit and at 100 MiB/s
(limit_rate); the time the verification takes once the last byte has
arrived; and the peak RSS of each, which must not grow with the hash.

    bench/signed_transfer_bench.py PATH/TO/transfer_once [ROUNDS]

Needs nginx and minisign (Debian packages). Everything it makes lives in a
temporary folder that is removed at the end, also on failure.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from local_web import LocalWeb, WebServerError  # noqa: E402

MIB = 1 << 20
SIZE_MIB = 256


def fail(message):
    print(f"signed_transfer_bench: {message}", file=sys.stderr)
    sys.exit(1)


def run_once(transfer_once, url, target, signed, key, signature):
    """Seconds for one transfer, the verification's milliseconds and the
    peak RSS in KiB (transfer_once's own VmHWM: ru_maxrss would count this
    interpreter, which the child was forked from)."""
    argv = [transfer_once, url, target] + ([key, signature] if signed else [])
    started = time.monotonic()
    done = subprocess.run(argv, capture_output=True, text=True)
    seconds = time.monotonic() - started
    if done.returncode != 0:
        fail(f"{' '.join(argv)} failed ({done.returncode}): {done.stderr.strip()}")
    figures = {}
    for line in done.stdout.splitlines():
        name, _, value = line.partition(" ")
        figures[name] = float(value)
    if signed and "verify_ms" not in figures:
        fail(f"{' '.join(argv)} did not say how long the verification took")
    if "peak_rss_kib" not in figures:
        fail(f"{' '.join(argv)} did not say its peak RSS")
    os.remove(target)
    return seconds, figures.get("verify_ms"), int(figures["peak_rss_kib"])


def main():
    if len(sys.argv) not in (2, 3):
        fail(f"usage: {sys.argv[0]} PATH/TO/transfer_once [ROUNDS]")
    transfer_once = os.path.realpath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) == 3 else 5
    if not os.access(transfer_once, os.X_OK):
        fail(f"{transfer_once} is not built")
    if shutil.which("minisign") is None:
        fail("minisign is not installed (Debian's package minisign)")
    work = tempfile.mkdtemp(prefix="signed-bench-")
    web = None
    try:
        try:
            web = LocalWeb(os.path.join(work, "web"), {"/limited/": "100m"})
        except WebServerError as error:
            fail(str(error))
        os.makedirs(web.path("limited"))
        archive = web.path("release.zip")
        with open(archive, "wb") as f:
            for _ in range(SIZE_MIB):
                f.write(os.urandom(MIB))
        os.link(archive, web.path("limited/release.zip"))
        public, secret = os.path.join(work, "key.pub"), os.path.join(work, "key.sec")
        subprocess.run(["minisign", "-G", "-W", "-p", public, "-s", secret], check=True,
                       capture_output=True)
        subprocess.run(["minisign", "-S", "-s", secret, "-m", archive], check=True,
                       capture_output=True)
        with open(public) as f:
            key = f.read().splitlines()[1]
        signature = archive + ".minisig"
        target = os.path.join(work, "release.zip")

        results = {}
        for where, path in (("no limit", "release.zip"), ("100 MiB/s", "limited/release.zip")):
            times = {False: [], True: []}
            rss = {False: 0, True: 0}
            verify = []
            # One unrecorded transfer of each, for the page cache.
            for signed in (False, True):
                run_once(transfer_once, web.url(path), target, signed, key, signature)
            for round_number in range(rounds):
                order = (False, True) if round_number % 2 == 0 else (True, False)
                for signed in order:
                    seconds, ms, peak = run_once(transfer_once, web.url(path), target, signed,
                                                 key, signature)
                    times[signed].append(seconds)
                    rss[signed] = max(rss[signed], peak)
                    if signed:
                        verify.append(ms)
                    print(f"{where}, {'signed' if signed else 'unsigned'} round "
                          f"{round_number + 1}: {seconds:.3f} s", file=sys.stderr, flush=True)
            results[where] = (times, verify, rss)
    finally:
        if web is not None:
            web.stop()
        shutil.rmtree(work, ignore_errors=True)

    print()
    print(f"Transfer of {SIZE_MIB} MiB, {rounds} rounds of each, alternating; medians")
    for where, (times, verify, rss) in results.items():
        plain, hashed = statistics.median(times[False]), statistics.median(times[True])
        print(f"{where:>10}: unsigned {plain:.3f} s, signed {hashed:.3f} s, "
              f"ratio {hashed / plain:.3f}; verification after the last byte "
              f"{statistics.median(verify):.2f} ms (max {max(verify):.2f}); "
              f"peak RSS unsigned {rss[False]} KiB, signed {rss[True]} KiB")
    with open("/proc/loadavg") as f:
        print(f"load average at the end: {' '.join(f.read().split()[:3])}")
    print("targets: the ratio at most 1.15 without a limit and at most 1.05 at 100 MiB/s; "
          "the verification under 50 ms")


if __name__ == "__main__":
    main()
