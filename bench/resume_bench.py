#!/usr/bin/python3
"""The archive transfer going on after cuts: a 256 MiB archive whose first
three responses are cut after a given number of body bytes (64 MiB each by
default, so at 64, 128 and 192 MiB of the archive), against the same archive
uncut, from the same server on 127.0.0.1, with the program's transfer
(transfer_once), alternating in one run.

    bench/resume_bench.py PATH/TO/transfer_once [ROUNDS] [--cut-mib N]

The server is this script's own (nginx cannot cut a response): HTTP/1.1,
one request a connection, a strong ETag and a Last-Modified, Range
("bytes=START-") honoured when If-Range matches either, sendfile for the
body. A cut sends the headers of the whole (rest of the) body, then only N
MiB of it, then closes the connection (FIN), as a dropped link or a
restarted server would. Every cut transfer is checked: four requests, the
first without Range, each later one asking with If-Range for exactly what
followed the cut and getting 206; every file is compared with the archive.

The transfer waits 1, 2 and 4 s before its three further attempts, the real
back-off, untouched here: 7 s of every cut transfer are waiting. The figure
is cut / (uncut + 7 s), target at most 1.1; since the waits dominate it, the
time beyond uncut + 7 s is printed too, and the server's view of the
pauses: from each cut (its last byte handed to the socket) to the next
request, less the wait before it. That holds the client's reading of what
the socket still buffered, its noticing the cut, the overshoot of the wait,
the proxy lookup and the new connection.

Everything it makes lives in a temporary folder that is removed at the end,
also on failure.
"""

import filecmp
import os
import shutil
import socket
import socketserver
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1 << 20
SIZE_MIB = 256
CUTS = 3
WAITS_S = [1, 2, 4]  # the transfer's back-off before its 2nd, 3rd and 4th attempts


def fail(message):
    print(f"resume_bench: {message}", file=sys.stderr)
    sys.exit(1)


class ArchiveServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    """Serves one file under /plain/NAME (never cut) and /cut/NAME (the first
    `cuts` responses for each NAME cut after `cut_bytes` of body). Keeps a
    record of every request."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, archive, cut_bytes, cuts):
        super().__init__(("127.0.0.1", 0), ArchiveHandler)
        self.archive = archive
        self.size = os.path.getsize(archive)
        mtime_ns = os.stat(archive).st_mtime_ns
        self.etag = f'"{self.size:x}-{mtime_ns:x}"'
        self.last_modified = time.strftime("%a, %d %b %Y %H:%M:%S GMT",
                                           time.gmtime(mtime_ns // 10**9))
        self.cut_bytes = cut_bytes
        self.cuts = cuts
        self.lock = threading.Lock()
        self.responses = {}  # path -> responses begun
        self.log = []  # dicts, in order of arrival
        self.errors = []

    def url(self, path):
        return f"http://127.0.0.1:{self.server_address[1]}{path}"


class ArchiveHandler(socketserver.StreamRequestHandler):
    def handle(self):
        server = self.server
        arrived = time.monotonic()
        lines = []
        while True:
            line = self.rfile.readline(65537)
            if not line:
                return
            line = line.rstrip(b"\r\n").decode("latin-1")
            if not line:
                break
            lines.append(line)
        if not lines:
            return
        method, _, rest = lines[0].partition(" ")
        path = rest.partition(" ")[0]
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        entry = {"path": path, "arrived": arrived, "range": headers.get("range"),
                 "if_range": headers.get("if-range"), "status": None, "sent": 0, "ended": None}
        with server.lock:
            server.log.append(entry)
            count = server.responses.get(path, 0)
            server.responses[path] = count + 1
        if method != "GET" or not (path.startswith("/plain/") or path.startswith("/cut/")):
            self.wfile.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n"
                             b"Connection: close\r\n\r\n")
            entry["status"] = 404
            return
        start = 0
        ranged = entry["range"] is not None and entry["if_range"] in (server.etag,
                                                                      server.last_modified)
        if ranged:
            asked = entry["range"]
            if not asked.startswith("bytes=") or not asked.endswith("-"):
                with server.lock:
                    server.errors.append(f"{path}: a range this server does not serve: {asked}")
                ranged = False
            else:
                start = int(asked[6:-1])
                if start >= server.size:
                    self.wfile.write(f"HTTP/1.1 416 Range Not Satisfiable\r\n"
                                     f"Content-Range: bytes */{server.size}\r\n"
                                     f"Content-Length: 0\r\nConnection: close\r\n\r\n"
                                     .encode())
                    entry["status"] = 416
                    return
        length = server.size - start
        head = (f"HTTP/1.1 {'206 Partial Content' if ranged else '200 OK'}\r\n"
                f"Content-Type: application/zip\r\n"
                f"Content-Length: {length}\r\n"
                f"ETag: {server.etag}\r\n"
                f"Last-Modified: {server.last_modified}\r\n"
                f"Accept-Ranges: bytes\r\n")
        if ranged:
            head += f"Content-Range: bytes {start}-{server.size - 1}/{server.size}\r\n"
        head += "Connection: close\r\n\r\n"
        entry["status"] = 206 if ranged else 200
        self.wfile.write(head.encode())
        self.wfile.flush()
        to_send = length
        if path.startswith("/cut/") and count < server.cuts:
            to_send = min(length, server.cut_bytes)
        sock = self.connection
        with open(server.archive, "rb") as f:
            offset, end = start, start + to_send
            try:
                while offset < end:
                    n = os.sendfile(sock.fileno(), f.fileno(), offset, end - offset)
                    if n == 0:
                        break
                    offset += n
            except OSError:
                pass  # the client went away; the record says how far it got
        entry["sent"] = offset - start
        # A cut: the end of the connection with the body short of its
        # Content-Length, which the client sees once it has read what came.
        try:
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        entry["ended"] = time.monotonic()


def run_once(transfer_once, url, target, env):
    started = time.monotonic()
    done = subprocess.run([transfer_once, url, target], capture_output=True, text=True, env=env)
    seconds = time.monotonic() - started
    if done.returncode != 0:
        fail(f"{transfer_once} {url} {target} failed ({done.returncode}): "
             f"{done.stderr.strip()}")
    return seconds


def check_cut_transfer(server, path, cut_bytes):
    """The record of one cut transfer must show the cuts and the resumptions
    the benchmark means to measure. Returns the gaps (s) from each cut's end
    to the next request's arrival."""
    with server.lock:
        entries = [e for e in server.log if e["path"] == path]
    context = f"{path}: requests {[(e['range'], e['status'], e['sent']) for e in entries]}"
    if len(entries) != CUTS + 1:
        fail(f"{context}: expected {CUTS + 1} requests")
    gaps = []
    for k, entry in enumerate(entries):
        start = k * cut_bytes
        if k == 0:
            if entry["range"] is not None or entry["status"] != 200:
                fail(f"{context}: the first request asked for a range or was not answered 200")
        elif (entry["range"] != f"bytes={start}-" or entry["if_range"] != server.etag
              or entry["status"] != 206):
            fail(f"{context}: request {k + 1} did not ask for bytes {start}- with "
                 f"If-Range {server.etag}, answered 206")
        expected = cut_bytes if k < CUTS else server.size - start
        if entry["sent"] != expected:
            fail(f"{context}: response {k + 1} sent {entry['sent']} bytes, not {expected}")
        if k > 0:
            gaps.append(entry["arrived"] - entries[k - 1]["ended"])
    return gaps


def main():
    args = sys.argv[1:]
    cut_mib = 64
    if "--cut-mib" in args:
        at = args.index("--cut-mib")
        if at + 1 >= len(args):
            fail("--cut-mib needs a number")
        cut_mib = int(args[at + 1])
        del args[at:at + 2]
    if len(args) not in (1, 2):
        fail(f"usage: {sys.argv[0]} PATH/TO/transfer_once [ROUNDS] [--cut-mib N]")
    transfer_once = os.path.realpath(args[0])
    rounds = int(args[1]) if len(args) == 2 else 5
    if not os.access(transfer_once, os.X_OK):
        fail(f"{transfer_once} is not built (cmake --build build-bench --target transfer_once)")
    if not 0 < cut_mib * CUTS < SIZE_MIB:
        fail(f"--cut-mib {cut_mib}: {CUTS} cuts must fall inside the {SIZE_MIB} MiB archive")
    cut_bytes = cut_mib * MIB
    # Straight to 127.0.0.1, whatever proxy this shell names.
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}

    work = tempfile.mkdtemp(prefix="resume-bench-")
    server = None
    try:
        archive = os.path.join(work, "release.zip")
        try:
            with open(archive, "wb") as f:
                for _ in range(SIZE_MIB):
                    f.write(os.urandom(MIB))
        except OSError as error:
            fail(f"cannot write {archive}: {error}")
        try:
            server = ArchiveServer(archive, cut_bytes, CUTS)
        except OSError as error:
            fail(f"cannot listen on 127.0.0.1: {error}")
        threading.Thread(target=server.serve_forever, daemon=True).start()
        target = os.path.join(work, "out.zip")

        times = {"uncut": [], "cut": []}
        beyond_waits = []  # per cut transfer: the gaps less the waits, summed
        serial = 0

        def one(kind, record):
            nonlocal serial
            serial += 1
            path = f"/{'cut' if kind == 'cut' else 'plain'}/{serial}.zip"
            seconds = run_once(transfer_once, server.url(path), target, env)
            if not filecmp.cmp(archive, target, shallow=False):
                fail(f"{target} (from {path}) differs from {archive}")
            os.remove(target)
            if kind == "cut":
                gaps = check_cut_transfer(server, path, cut_bytes)
                if record:
                    beyond_waits.append(sum(g - w for g, w in zip(gaps, WAITS_S)))
            if server.errors:
                fail("; ".join(server.errors))
            return seconds

        # One unrecorded transfer of each, for the page cache.
        for kind in ("uncut", "cut"):
            one(kind, False)
        for round_number in range(rounds):
            order = ("uncut", "cut") if round_number % 2 == 0 else ("cut", "uncut")
            for kind in order:
                seconds = one(kind, True)
                times[kind].append(seconds)
                print(f"{kind} round {round_number + 1}: {seconds:.3f} s", file=sys.stderr,
                      flush=True)
    finally:
        if server is not None:
            server.shutdown()
            server.server_close()
        shutil.rmtree(work, ignore_errors=True)

    waits = sum(WAITS_S)
    uncut, cut = statistics.median(times["uncut"]), statistics.median(times["cut"])
    print()
    print(f"Transfer of {SIZE_MIB} MiB, cut {CUTS} times after {cut_mib} MiB of a response, "
          f"against uncut; {rounds} rounds of each, alternating; medians")
    print(f"uncut {uncut:.3f} s (min {min(times['uncut']):.3f}, max {max(times['uncut']):.3f}); "
          f"cut {cut:.3f} s (min {min(times['cut']):.3f}, max {max(times['cut']):.3f}); "
          f"back-off waited {waits} s ({' + '.join(map(str, WAITS_S))})")
    print(f"cut / (uncut + {waits} s) = {cut / (uncut + waits):.3f}; "
          f"cut - uncut - {waits} s = {(cut - uncut - waits) * 1000:.0f} ms; "
          f"server's view, from the cuts to the next requests less the waits: "
          f"{statistics.median(beyond_waits) * 1000:.0f} ms in all")
    with open("/proc/loadavg") as f:
        print(f"load average at the end: {' '.join(f.read().split()[:3])}")
    print(f"target: cut / (uncut + {waits} s) at most 1.1")


if __name__ == "__main__":
    main()
