#!/usr/bin/python3
"""Randomized fault trials of the real updater.exe on a private desktop.

Each trial lays out a fresh application folder (the application running, a
copy of updater.exe), starts a web server of our own on 127.0.0.1, drives a
run of the updater with xdotool and applies one fault, chosen at random, at a
random moment. Then it compares the folder with what that way of ending must
leave there, checks the exit codes of every updater run (the second, "cln"
run too: this process is their subreaper), and ends every process of the
trial before the next one.

Runs inside scripts/desktop-session (see tests/stress/run). Every wait is
bounded; a run that does not end HANG_SECONDS after the last input counts as
a hang. Exits non-zero when any trial found a mismatch, a crash or a hang.
"""

import argparse
import collections
import ctypes
import hashlib
import io
import json
import os
import random
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

PRODUCT = "My Product"
# A name of its own: the updater stops every process of this name (and of
# this user), so it must not be the one other tests use.
EXECUTABLE = "stress-app"
QUESTION = "Update available"
TITLE = f"Downloading {PRODUCT}. Tab for progress fields. - Brinwick 1.8"
DONE = "Done"
ERROR = "Error"
REPORT = "Tessel Runtime Error"
TOOL = "unzip.exe"
# Where the updater unpacks an archive before moving it into place.
STAGING = ".updater\tstaging"
NOBODY = 65534

WINDOW_SECONDS = 20    # for a window to appear
HANG_SECONDS = 60      # for a run to end after the last input
RETRY_SECONDS = 31     # the transfer's waits before its 5 further attempts
SETTLE_SECONDS = 20    # for the second run to leave the folder as it should
HOLD_SECONDS = 30      # longest a server holds a response back

NEW_MARK = b"\n-- stress: the updater of the release --"
FRESH_MARK = b"\n-- stress: the updater of the fresh release --"


class Mismatch(Exception):
    pass


class Crash(Exception):
    pass


class Hang(Exception):
    pass


# -- processes ---------------------------------------------------------------

class Reaper:
    """Makes this process the subreaper of everything it starts, so that the
    second run ("updater.exe cln ...") and the application it starts come
    back to us when their parent ends, and reaps them: their exit codes are
    recorded. Processes started through popen() are waited for by their
    Popen object instead."""

    def __init__(self):
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(36, 1, 0, 0, 0) != 0:  # PR_SET_CHILD_SUBREAPER
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")
        self.lock = threading.Lock()
        self.owned = set()
        self.ignored = set()      # pids we killed on purpose
        self.cmdlines = {}
        self.exits = []           # (pid, comm, cmdline, exit code)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def popen(self, argv, **kwargs):
        with self.lock:
            process = subprocess.Popen(argv, **kwargs)
            self.owned.add(process.pid)
        return process

    def release(self, process):
        """Once `process` has been waited for, its pid is no longer ours."""
        if process.returncode is not None:
            with self.lock:
                self.owned.discard(process.pid)

    def run(self, argv, timeout=15):
        """Runs a tool; returns its exit code and output (None: timed out)."""
        process = self.popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             stdin=subprocess.DEVNULL)
        try:
            out, _ = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            out, _ = process.communicate()
            self.release(process)
            return None, out.decode(errors="replace")
        self.release(process)
        return process.returncode, out.decode(errors="replace")

    def loop(self):
        while not self.stopping.wait(0.02):
            self.scan()

    def scan(self):
        me = os.getpid()
        with self.lock:
            for pid, ppid, state, comm in processes():
                if ppid != me or pid in self.owned:
                    continue
                if state != "Z":
                    if pid not in self.cmdlines:
                        self.cmdlines[pid] = read_cmdline(pid)
                    continue
                try:
                    waited, status = os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    continue
                if waited == pid:
                    self.exits.append((pid, comm, self.cmdlines.pop(pid, ""),
                                       os.waitstatus_to_exitcode(status)))

    def take_exits(self):
        with self.lock:
            exits, self.exits = self.exits, []
            ignored = set(self.ignored)
        return [e for e in exits if e[0] not in ignored]

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=5)


def processes():
    """(pid, ppid, state, comm) of every process."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        close = stat.rfind(")")
        comm = stat[stat.find("(") + 1:close]
        fields = stat[close + 2:].split()
        found.append((int(entry), int(fields[1]), fields[0], comm))
    return found


def read_cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return ""


def link(pid, name):
    try:
        return os.readlink(f"/proc/{pid}/{name}")
    except OSError:
        return ""


def children(pid):
    """The pids of the children of `pid` (of each of its threads)."""
    found = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(child) for child in f.read().split()]
        except OSError:
            pass
    return found


def running(pid):
    """Whether `pid` is at work: neither gone nor a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rfind(")") + 2] != "Z"


def processes_of(folder):
    """Pids of our live descendants that run from, in or with `folder`. As
    the subreaper, we are the ancestor of everything a trial started."""
    me = os.getpid()
    table = processes()
    parent = {pid: ppid for pid, ppid, _, _ in table}

    def ours(pid):
        for _ in range(64):
            pid = parent.get(pid, 0)
            if pid == me:
                return True
            if pid <= 1:
                return False
        return False

    found = []
    for pid, _, state, _ in table:
        if pid == me or state == "Z" or not ours(pid):
            continue
        where = (link(pid, "exe"), link(pid, "cwd"))
        if any(p == folder or p.startswith(folder + "/") for p in where) or \
                folder + "/" in read_cmdline(pid):
            found.append(pid)
    return found


# -- the web server ----------------------------------------------------------

class Server:
    """HTTP/1.1 on a free port of 127.0.0.1: version.txt holds "1.1", and
    the archive is sent as `mode` says:

    fast      all at once
    slow      at `rate` bytes/s; the last `tail` bytes wait for release()
    hold      the head, then nothing until release() (then the connection ends)
    truncate  the head announcing every byte, `cut` of them, then the
              connection ends (with a reset when `reset`); with `ranges`
              the head names an ETag, and a request for the rest under
              that ETag (Range, If-Range) gets all of it
    stall     the head, `cut` bytes, then nothing until release()
    """

    def __init__(self, name, archive, mode="fast", rate=128 * 1024, tail=16 * 1024,
                 cut=0, reset=False, ranges=False):
        self.name, self.archive, self.mode = name, archive, mode
        self.rate, self.tail, self.cut, self.reset = rate, tail, cut, reset
        self.ranges = ranges
        self.released = threading.Event()
        self.stopping = threading.Event()
        self.gets = 0
        self.connections = []
        self.threads = []
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.listener.settimeout(0.1)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self.accept, daemon=True)
        self.thread.start()

    def url(self, name):
        return f"http://127.0.0.1:{self.port}/{name}"

    def accept(self):
        while not self.stopping.is_set():
            try:
                connection, _ = self.listener.accept()
            except (socket.timeout, OSError):
                continue
            with self.lock:
                self.connections.append(connection)
            thread = threading.Thread(target=self.serve, args=(connection,), daemon=True)
            self.threads.append(thread)
            thread.start()

    def serve(self, connection):
        try:
            connection.settimeout(10)
            request = b""
            while b"\r\n\r\n" not in request and len(request) < 65536:
                piece = connection.recv(4096)
                if not piece:
                    return
                request += piece
            method, path = request.split(b" ", 2)[:2]
            path = path.decode(errors="replace")
            if path == "/version.txt":
                self.respond(connection, method, b"1.1\n")
            elif path == "/" + self.name:
                self.send_archive(connection, method, request)
            else:
                connection.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n"
                                   b"Connection: close\r\n\r\n")
        except OSError:
            pass
        finally:
            self.end(connection)

    ETAG = '"trial"'

    @staticmethod
    def head(size, kind, extra=""):
        return (f"HTTP/1.1 200 OK\r\nContent-Type: {kind}\r\nContent-Length: {size}\r\n"
                f"{extra}Connection: close\r\n\r\n").encode()

    def rest_asked(self, request):
        """Where a request for the rest of this archive starts; None when it
        asks for all of it (or under another validator)."""
        fields = {}
        for line in request.split(b"\r\n")[1:]:
            name, _, value = line.decode(errors="replace").partition(":")
            fields[name.strip().lower()] = value.strip()
        match = re.fullmatch(r"bytes=(\d+)-", fields.get("range", ""))
        if not match or fields.get("if-range") != self.ETAG:
            return None
        return int(match.group(1))

    def respond(self, connection, method, body):
        connection.sendall(self.head(len(body), "text/plain") +
                           (b"" if method == b"HEAD" else body))

    def wait_release(self):
        deadline = time.monotonic() + HOLD_SECONDS
        while not self.released.wait(0.05):
            if self.stopping.is_set() or time.monotonic() > deadline:
                return

    def send_paced(self, connection, data):
        start = time.monotonic()
        sent = 0
        while sent < len(data) and not self.stopping.is_set():
            piece = data[sent:sent + 4096]
            connection.sendall(piece)
            sent += len(piece)
            ahead = start + sent / self.rate - time.monotonic()
            if ahead > 0:
                time.sleep(ahead)

    def send_archive(self, connection, method, request):
        data = self.archive
        start = self.rest_asked(request) if self.ranges else None
        if start is not None and method == b"GET" and start < len(data):
            connection.sendall((f"HTTP/1.1 206 Partial Content\r\nContent-Length: "
                                f"{len(data) - start}\r\nContent-Range: bytes {start}-"
                                f"{len(data) - 1}/{len(data)}\r\nETag: {self.ETAG}\r\n"
                                f"Connection: close\r\n\r\n").encode() + data[start:])
            return
        etag = f"ETag: {self.ETAG}\r\n" if self.ranges else ""
        connection.sendall(self.head(len(data), "application/zip", etag))
        if method == b"HEAD":
            return
        with self.lock:
            self.gets += 1
        if self.mode == "fast":
            connection.sendall(data)
        elif self.mode == "slow":
            self.send_paced(connection, data[:len(data) - self.tail])
            self.wait_release()
            connection.sendall(data[len(data) - self.tail:])
        elif self.mode == "hold":
            self.wait_release()
        elif self.mode == "truncate":
            if self.cut:
                connection.sendall(data[:self.cut])
            if self.reset:
                connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                      b"\x01\x00\x00\x00\x00\x00\x00\x00")
        elif self.mode == "stall":
            if self.cut:
                connection.sendall(data[:self.cut])
            self.wait_release()

    def end(self, connection):
        try:
            connection.close()
        except OSError:
            pass

    def stop(self):
        self.released.set()
        self.stopping.set()
        self.thread.join(timeout=5)
        self.listener.close()
        with self.lock:
            for connection in self.connections:
                try:
                    connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                self.end(connection)
        for thread in self.threads:
            thread.join(timeout=5)


# -- the desktop -------------------------------------------------------------

class Desktop:
    def __init__(self, reaper, accessibility):
        self.reaper = reaper
        self.accessibility = accessibility

    def windows(self, title):
        _, out = self.reaper.run(["xdotool", "search", "--onlyvisible", "--name",
                                  "^" + re.escape(title) + "$"])
        return out.split()

    def press(self, window, key, held=None):
        """Focuses `window` and types `key` there; `held`: seconds between
        the key going down and up."""
        # A window under a modal box never becomes active: the wait for it
        # is short, and the key then goes where the focus is, as a person's.
        self.reaper.run(["xdotool", "windowactivate", "--sync", window], timeout=3)
        self.reaper.run(["xdotool", "windowfocus", "--sync", window], timeout=3)
        if held is None:
            self.reaper.run(["xdotool", "key", "--clearmodifiers", key], timeout=10)
        else:
            self.reaper.run(["xdotool", "keydown", "--clearmodifiers", key], timeout=10)
            time.sleep(held)
            self.reaper.run(["xdotool", "keyup", "--clearmodifiers", key], timeout=10)

    def close(self, window):
        self.reaper.run(["wmctrl", "-i", "-c", window], timeout=10)

    def screenshot(self, path):
        if shutil.which("import"):
            self.reaper.run(["import", "-window", "root", path], timeout=30)

    def field_text(self, pid, title, field):
        """The text of the field named `field` in the window `title` of the
        process `pid`, as a screen reader reads it; None when not found."""
        return self.accessibility.ask([pid, title, field])


class Accessibility:
    """Reads the screen through the accessibility bus in a helper process
    of its own: a bus gone wrong makes pyatspi abort, and the helper is then
    started again instead of the trials ending."""

    def __init__(self, reaper, log):
        self.reaper, self.log = reaper, log
        self.process = None
        self.buffer = b""

    def start(self):
        with open(self.log, "ab") as log:
            self.process = self.reaper.popen(
                [sys.executable, os.path.abspath(__file__), "--accessibility-helper"],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
        self.buffer = b""

    def stop(self):
        if self.process is not None:
            self.process.kill()
            self.process.wait()
            self.reaper.release(self.process)
            self.process = None

    def ask(self, question, timeout=10):
        if self.process is None or self.process.poll() is not None:
            self.stop()
            self.start()
        try:
            self.process.stdin.write(json.dumps(question).encode() + b"\n")
            self.process.stdin.flush()
            deadline = time.monotonic() + timeout
            while b"\n" not in self.buffer:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                    raise TimeoutError("no answer")
                piece = os.read(self.process.stdout.fileno(), 65536)
                if not piece:
                    raise EOFError("the helper ended")
                self.buffer += piece
            line, self.buffer = self.buffer.split(b"\n", 1)
            return json.loads(line)
        except (OSError, ValueError, TimeoutError, EOFError):
            self.stop()
            return None


def accessibility_helper():
    """Answers [pid, window title, field name] lines with the field's text."""
    import pyatspi

    def find(node, name, depth=0):
        if depth > 6:
            return None
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is None:
                continue
            if child.getRole() == pyatspi.ROLE_TEXT and child.name == name:
                return child
            hit = find(child, name, depth + 1)
            if hit is not None:
                return hit
        return None

    def lookup(pid, title, field):
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                if app is None or app.get_process_id() != pid:
                    continue
                for j in range(app.childCount):
                    frame = app.getChildAtIndex(j)
                    if frame is not None and frame.name == title:
                        found = find(frame, field)
                        if found is not None:
                            return found.queryText().getText(0, -1)
            except Exception:
                continue
        return None

    for line in sys.stdin:
        try:
            answer = lookup(*json.loads(line))
        except Exception:
            answer = None
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


# -- releases ----------------------------------------------------------------

class Releases:
    """Archives, made once per kind and kept: deflating the updater takes a
    while."""

    def __init__(self, exe):
        from release import app_script, make_zip
        self.app_script, self.make_zip = app_script, make_zip
        with open(exe, "rb") as f:
            self.old_updater = f.read()
        self.pool = random.Random(1).randbytes(1 << 20)
        self.cache = {}
        self.stripped = None
        with tempfile.TemporaryDirectory() as folder:
            out = os.path.join(folder, "updater.exe")
            if subprocess.run(["strip", "-o", out, exe], capture_output=True).returncode == 0:
                with open(out, "rb") as f:
                    self.stripped = f.read()

    def make(self, updater_mark=None, data=0, damaged=False, zeros=False, stripped=False):
        """(archive bytes, entries): my application 1.1, optionally a new
        updater ending with `updater_mark` (`stripped`: made from a copy
        without symbols, as releases often are) and `data` bytes of data.bin
        (random, or `zeros`, which deflate to next to nothing)."""
        key = (updater_mark, data, damaged, zeros, stripped)
        if key not in self.cache:
            if damaged:
                self.cache[key] = (b"PK\x03\x04 not really an archive" * (1 + data // 30), {})
            else:
                entries = {EXECUTABLE: self.app_script("1.1")}
                if updater_mark is not None:
                    base = self.stripped if stripped else self.old_updater
                    entries["updater.exe"] = base + updater_mark
                if data:
                    entries["data.bin"] = bytes(data) if zeros else self.pool[:data]
                self.cache[key] = (self.make_zip(entries), entries)
        return self.cache[key]

    @staticmethod
    def library_file(version, i):
        return f"{version}: file {i} of the library\n".encode() * (1 + i * 7 % 150)

    def tree(self, files, folders, updater, blobs=0, unix_modes=True):
        """A release of many entries: my application 1.1, `files` small files
        in `folders` folders under lib/, `blobs` data files of 1 MB (half
        random, half zeros) under data/ and, with `updater`, a new
        updater.exe; `unix_modes` False: made by a tool that stores none."""
        key = ("tree", files, folders, updater, blobs, unix_modes)
        if key not in self.cache:
            entries = {EXECUTABLE: self.app_script("1.1")}
            if updater:
                entries["updater.exe"] = self.old_updater + NEW_MARK
            for i in range(files):
                entries[f"lib/d{i % folders:02d}/f{i:05d}.txt"] = self.library_file("1.1", i)
            half = 1 << 19
            for i in range(blobs):
                start = i * 4099 % half
                entries[f"data/blob{i}.bin"] = self.pool[start:start + half] + bytes(half)
            self.cache[key] = (self.make_zip(entries, unix_modes=unix_modes), entries)
        return self.cache[key]

    def old_tree(self, files, folders, present):
        """The library of version 1.0 as `pre` files: the files of the
        release's first `present` folders, and one that 1.1 no longer has."""
        pre = [(f"lib/d{i % folders:02d}/f{i:05d}.txt", self.library_file("1.0", i), 0o644)
               for i in range(files) if i % folders < present]
        if present:
            pre.append(("lib/d00/only-in-1.0.txt", b"1.0\n", 0o644))
        return pre

    def parts(self, updater_at=None, count=9):
        """Entries in order: my application 1.1, `count` data files of
        30,000 random bytes, and a new updater.exe at position
        `updater_at`."""
        names = [EXECUTABLE] + [f"data/part{i}.bin" for i in range(count)]
        if updater_at is not None:
            names.insert(updater_at, "updater.exe")
        entries = {}
        for i, name in enumerate(names):
            if name == EXECUTABLE:
                entries[name] = self.app_script("1.1")
            elif name == "updater.exe":
                entries[name] = self.old_updater + NEW_MARK
            else:
                entries[name] = self.pool[i * 30011:i * 30011 + 30000]
        return entries

    def damaged_midway(self, updater_at):
        """An archive whose middle entry has damaged compressed bytes (a CRC
        error or data that does not inflate); the entries and that name."""
        key = ("damaged midway", updater_at)
        if key not in self.cache:
            entries = self.parts(updater_at)
            middle = list(entries)[len(entries) // 2]
            archive = bytearray(self.make_zip(entries))
            with zipfile.ZipFile(io.BytesIO(bytes(archive))) as z:
                info = z.getinfo(middle)
            offset = info.header_offset
            name_size, extra_size = struct.unpack("<HH", archive[offset + 26:offset + 30])
            data = offset + 30 + name_size + extra_size
            for i in range(4):
                archive[data + info.compress_size // 2 + i] ^= 0x5A
            archive = bytes(archive)
            if unreadable_entries(archive) != [middle]:
                raise RuntimeError(f"the damage did not hit {middle} alone")
            self.cache[key] = (archive, entries, middle)
        return self.cache[key]

    def encrypted(self, secret):
        """An archive made by zip(1) whose entry `secret`, in the middle,
        alone is encrypted."""
        key = ("encrypted", secret)
        if key not in self.cache:
            entries = self.parts(updater_at=2)
            names = [n for n in entries if n != secret]
            first, rest = names[:len(names) // 2], names[len(names) // 2:]
            with tempfile.TemporaryDirectory() as folder:
                for name, content in entries.items():
                    path = os.path.join(folder, name)
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    with open(path, "wb") as f:
                        f.write(content)
                    os.chmod(path, 0o755 if name in (EXECUTABLE, "updater.exe") else 0o644)
                archive = os.path.join(folder, "release.zip")
                # zip(1) adds at the end: the secret goes between the halves.
                for group, password in ((first, []), ([secret], ["-P", "secret"]),
                                        (rest, [])):
                    subprocess.run(["zip", "-q", "-X", "-D"] + password + [archive] + group,
                                   cwd=folder, check=True, timeout=60)
                with open(archive, "rb") as f:
                    data = f.read()
            with zipfile.ZipFile(io.BytesIO(data)) as z:
                locked = [i.filename for i in z.infolist() if i.flag_bits & 1]
                order = z.namelist()
            if locked != [secret] or order.index(secret) in (0, len(order) - 1):
                raise RuntimeError(f"zip encrypted {locked} in {order}, not {secret} alone")
            self.cache[key] = (data, entries)
        return self.cache[key]

    def through_link(self, link_name, updater):
        """A release with entries under `link_name`, which the folder has as
        a symlink to a folder elsewhere."""
        key = ("through link", link_name, updater)
        if key not in self.cache:
            entries = {EXECUTABLE: self.app_script("1.1")}
            if updater:
                entries["updater.exe"] = self.old_updater + NEW_MARK
            if "/" in link_name:
                entries[os.path.dirname(link_name) + "/readme.txt"] = b"1.1\n"
            entries[link_name + "/config.txt"] = b"written through a link by 1.1\n"
            entries[link_name + "/new.dat"] = self.pool[:5000]
            self.cache[key] = (self.make_zip(entries), entries)
        return self.cache[key]


def unreadable_entries(archive):
    """The names of the entries that do not come out whole."""
    bad = []
    with zipfile.ZipFile(io.BytesIO(archive)) as z:
        for name in z.namelist():
            try:
                z.read(name)
            except (zipfile.BadZipFile, zlib.error, EOFError):
                bad.append(name)
    return bad


def fingerprint(content):
    return (len(content), hashlib.sha1(content).hexdigest()[:12])


def tree_snapshot(top, skip=()):
    """Relative path -> (size, hash) of every file below `top`;
    ("directory", "") and ("symlink", target) for those, never followed.
    The staging folder is one entry with the number of names below it: what
    it holds is the updater's business, as long as no run leaves it."""
    found = {}

    def walk(folder, prefix):
        for entry in sorted(os.scandir(folder), key=lambda e: e.name):
            name = prefix + entry.name
            if not prefix and entry.name in skip:
                continue
            if entry.is_symlink():
                found[name] = ("symlink", os.readlink(entry.path))
            elif entry.is_dir(follow_symlinks=False):
                if not prefix and entry.name == STAGING:
                    found[name] = ("staging folder", sum(
                        len(d) + len(f) for _, d, f in os.walk(entry.path)))
                else:
                    found[name] = ("directory", "")
                    walk(entry.path, name + "/")
            elif entry.is_file(follow_symlinks=False):
                try:
                    with open(entry.path, "rb") as f:
                        found[name] = fingerprint(f.read())
                except OSError as e:
                    found[name] = ("unreadable", str(e))
            else:
                found[name] = ("not a file", "")

    walk(top, "")
    return found


def listing(snapshot, limit=40):
    """A snapshot in a line; a big one by its top-level names."""
    if len(snapshot) <= limit:
        return ", ".join(f"{n} {v[0]}" for n, v in sorted(snapshot.items()))
    below = collections.Counter(n.split("/", 1)[0] for n in snapshot if "/" in n)
    return ", ".join(f"{n}/ ({below[n]} names below)" if below[n] else f"{n} {v[0]}"
                     for n, v in sorted(snapshot.items()) if "/" not in n)


# -- one trial ---------------------------------------------------------------

class Trial:
    """A folder, a server, the runs of the updater, and the check."""

    def __init__(self, ctx, index, rng):
        self.ctx, self.index, self.rng = ctx, index, rng
        self.reaper, self.desktop = ctx.reaper, ctx.desktop
        self.work = os.path.join(ctx.root, f"trial-{index:04d}")
        self.dir = os.path.join(self.work, "app")
        os.makedirs(self.dir)
        os.chmod(self.work, 0o755)
        os.chmod(self.dir, 0o755)
        self.log = os.path.join(self.work, "output.log")
        self.server = None
        self.app = None
        self.runs = []
        self.immutable = False
        self.notes = []
        self.steps = []
        self.end = None
        self.archive_name = rng.choice(["release.zip", "app-1.1.zip", "Release_1.1.zip"])

    # files

    def path(self, name):
        return os.path.join(self.dir, name)

    def put(self, name, content, mode=0o755):
        os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
        with open(self.path(name), "wb") as f:
            f.write(content)
        os.chmod(self.path(name), mode)

    def size(self, name):
        try:
            return os.path.getsize(self.path(name))
        except OSError:
            return -1

    def snapshot(self):
        """What the folder holds (see tree_snapshot), starts.log aside."""
        return tree_snapshot(self.dir, skip=("starts.log",))

    def starts(self):
        try:
            with open(self.path("starts.log")) as f:
                return f.read().split()
        except OSError:
            return []

    # processes

    def start_app(self):
        before = len(self.starts())
        with open(self.log, "ab") as log:
            self.app = self.reaper.popen([self.path(EXECUTABLE)], cwd=self.dir, stdout=log,
                                         stderr=log, stdin=subprocess.DEVNULL,
                                         start_new_session=True)
        self.poll("the application to start", lambda: len(self.starts()) > before, 10)

    def start_updater(self, version="1.0", fsize=None, nobody=False):
        argv = [self.path("updater.exe"), PRODUCT, version, self.server.url("version.txt"),
                self.server.url(self.archive_name), EXECUTABLE]
        env = dict(os.environ)
        if nobody:
            argv = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                    "--"] + argv
            # Another user's programs cannot reach our accessibility bus.
            env["NO_AT_BRIDGE"] = "1"
        if fsize is not None:
            # A full disk: no file grows past `fsize` bytes, and with SIGXFSZ
            # ignored the write that would comes up short instead of killing.
            # Both reach the updater through exec, on the same pid.
            argv = ["/bin/sh", "-c", 'trap "" XFSZ; exec prlimit --fsize="$0" -- "$@"',
                    str(fsize)] + argv

        with open(self.log, "ab") as log:
            log.write(f"--- {' '.join(argv)}\n".encode())
            log.flush()
            run = self.reaper.popen(argv, cwd=self.dir, stdout=log, stderr=log, env=env,
                                    stdin=subprocess.DEVNULL, start_new_session=True)
        self.runs.append(run)
        return run

    def poll(self, what, probe, timeout, interval=0.02, run=None):
        deadline = time.monotonic() + timeout
        while True:
            result = probe()
            if result:
                return result
            if run is not None and run.poll() is not None:
                self.ended_early(run, what)
            if time.monotonic() > deadline:
                if run is not None:
                    self.hang(f"waiting {timeout} s for {what}")
                raise Mismatch(f"timed out after {timeout} s waiting for {what}")
            time.sleep(interval)

    def ended_early(self, run, what):
        code = run.returncode
        if code != 0:
            raise Crash(f"the run ended with exit code {code} while waiting for {what}")
        raise Mismatch(f"the run ended (exit code 0) while waiting for {what}")

    def hang(self, what):
        if self.desktop.windows(REPORT):
            raise Crash(f"a runtime error report is on screen ({what})")
        raise Hang(what)

    def window(self, title, run, timeout=WINDOW_SECONDS):
        return self.poll(f"a window titled {title!r}",
                         lambda: (self.desktop.windows(title) or [None])[-1], timeout,
                         interval=0.03, run=run)

    def press(self, window, key, what):
        self.steps.append(f"{key} ({what})")
        self.desktop.press(window, key)

    def finish(self, run, expect_code=0):
        try:
            run.wait(timeout=HANG_SECONDS)
        except subprocess.TimeoutExpired:
            self.hang(f"the run did not end within {HANG_SECONDS} s of the last input "
                      f"(windows on screen: {self.screen()})")
        self.reaper.release(run)
        if run.returncode != expect_code:
            raise Crash(f"exit code {run.returncode}, expected {expect_code}")

    def screen(self):
        titles = []
        for title in (QUESTION, TITLE, DONE, ERROR, REPORT):
            if self.desktop.windows(title):
                titles.append(title)
        return titles

    def kill(self, run):
        with self.reaper.lock:
            self.reaper.ignored.add(run.pid)
        try:
            os.kill(run.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        run.wait(timeout=10)
        self.reaper.release(run)
        if run.returncode not in (0, -signal.SIGKILL):
            raise Crash(f"exit code {run.returncode} before SIGKILL took effect")

    def end_processes(self, keep=()):
        """Ends every process of the trial, by pid; waits until gone."""
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            pids = [p for p in processes_of(self.work) if p not in keep]
            if not pids:
                break
            with self.reaper.lock:
                self.reaper.ignored.update(pids)
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            for process in self.runs + ([self.app] if self.app else []):
                if process.poll() is not None:
                    self.reaper.release(process)
            time.sleep(0.02)
        for process in self.runs + ([self.app] if self.app else []):
            if process.poll() is None:
                process.kill()
            process.wait(timeout=10)
            self.reaper.release(process)

    def cleanup(self):
        if self.immutable:
            self.reaper.run(["chattr", "-i", self.dir])
        self.end_processes()
        if self.server:
            self.server.stop()
        # Everything killed is reaped before the next trial, whose exit codes
        # count.
        me = os.getpid()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and any(
                ppid == me and state == "Z" for _, ppid, state, _ in processes()):
            time.sleep(0.02)
        self.reaper.take_exits()
        with self.reaper.lock:
            self.reaper.ignored.clear()

    # the setting

    def prepare(self, archive, entries, server, pre=(), links=()):
        """The folder with the application 1.0 running; `pre` files and
        `links` (name, target) put there beforehand; `server` a Server
        serving `archive`."""
        self.archive, self.entries = archive, entries
        self.put(EXECUTABLE, self.ctx.releases.app_script("1.0"))
        self.put("updater.exe", self.ctx.releases.old_updater)
        for name, content, mode in pre:
            self.put(name, content, mode)
        for name, target in links:
            os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
            os.symlink(target, self.path(name))
        self.server = server
        self.start_app()
        self.initial = self.snapshot()
        self.initial_starts = self.starts()

    def serve(self, mode="fast", **kwargs):
        return Server(self.archive_name, self.archive, mode, **kwargs)

    def release(self, updater=None, data=None, damaged=False):
        """An archive and its entries; `updater`: whether it brings a new
        updater.exe (None: at random)."""
        if data is None:
            data = self.rng.choice([0, 1000, 20000, 60000])
        if updater is None:
            updater = self.rng.random() < 0.5
        return self.ctx.releases.make(NEW_MARK if updater else None, data, damaged)

    def answer(self, run, key="Return"):
        self.press(self.window(QUESTION, run), key, "the question")

    # the oracle

    def expected(self, end, before=None, starts=None):
        """What the folder must hold (name -> matcher) and the starts.log
        lines after an end of the kind `end`."""
        before = dict(self.initial if before is None else before)
        starts = list(self.initial_starts if starts is None else starts)
        if end == "untouched":
            return before, starts
        # Every run that can write removes the tool at its end and a
        # killed run's staging folder at its start.
        before.pop(TOOL, None)
        before.pop(STAGING, None)
        if end in ("cancel", "no"):
            return before, starts
        if end == "close":
            before[self.archive_name] = ("at most", len(self.archive))
            return before, starts
        # The second run deletes the old updater.
        before.pop("updater2.exe", None)
        before[self.archive_name] = fingerprint(self.archive)
        if end == "error":
            # Nothing of the archive lands: the folder as it was, with the
            # archive kept, and the application 1.0 comes back.
            return before, starts + ["1.0"]
        if end == "done":
            for name, content in self.entries.items():
                parts = name.split("/")
                for i in range(1, len(parts)):
                    before["/".join(parts[:i])] = ("directory", "")
                before[name] = fingerprint(content)
            return before, starts + ["1.1"]
        raise ValueError(end)

    def compare(self, expect, starts):
        actual = self.snapshot()
        problems = []
        for name in sorted(set(expect) | set(actual)):
            want, got = expect.get(name), actual.get(name)
            if want is None:
                problems.append(f"{name!r}: not expected, found {got}")
            elif got is None:
                problems.append(f"{name!r}: expected {want}, absent")
            elif want[0] == "at most":
                if not isinstance(got[0], int) or got[0] > want[1]:
                    problems.append(f"{name!r}: expected at most {want[1]} bytes, found {got}")
            elif want != got:
                problems.append(f"{name!r}: expected {want}, found {got}")
        if self.starts() != starts:
            problems.append(f"starts.log: expected {starts}, found {self.starts()}")
        return problems, actual

    def check(self, end, app, before=None, starts=None, settle=0.0):
        """Compares the folder with the oracle of `end`, for up to `settle`
        seconds while a second run may still be at work; `app`: "running",
        "stopped" (the updater stopped it) or None (not checked)."""
        expect, starts = self.expected(end, before, starts)
        deadline = time.monotonic() + settle
        while True:
            problems, actual = self.compare(expect, starts)
            if not problems and settle and processes_of_exe(self.dir):
                problems = ["a run of updater.exe is still going"]
            if not problems or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        if problems and problems == ["a run of updater.exe is still going"]:
            self.hang(f"the second run did not end within {settle} s")
        if app is not None and self.app is not None:
            state = "running" if self.app.poll() is None else "stopped"
            if state != app:
                problems.append(f"the application: expected {app}, it is {state}")
        if problems:
            if len(problems) > 30:
                problems = problems[:30] + [f"and {len(problems) - 30} more"]
            raise Mismatch(f"after the end {end!r}:\n      " + "\n      ".join(problems) +
                           f"\n      expected: {listing(expect)}; starts {starts}"
                           f"\n      actual:   {listing(actual)}; starts {self.starts()}")
        self.end = end

    def check_updater_after_kill(self, moment):
        """After a SIGKILL at any moment the folder holds an updater.exe the
        application can start: a whole copy of the old one or of the
        release's, executable. Returns which."""
        path = self.path("updater.exe")
        if not os.path.lexists(path):
            raise Mismatch(f"no updater.exe after SIGKILL {moment}")
        if os.path.islink(path) or not os.path.isfile(path):
            raise Mismatch(f"updater.exe after SIGKILL {moment} is not a regular file")
        with open(path, "rb") as f:
            content = f.read()
        copies = {"old": self.ctx.releases.old_updater}
        if "updater.exe" in self.entries:
            copies["new"] = self.entries["updater.exe"]
        which = [k for k, v in copies.items() if v == content]
        if not which:
            raise Mismatch(f"updater.exe after SIGKILL {moment} is {fingerprint(content)}, "
                           f"neither of {[fingerprint(v) for v in copies.values()]}")
        mode = os.stat(path).st_mode
        if not mode & 0o100:
            raise Mismatch(f"updater.exe ({which[0]}, whole) after SIGKILL {moment} "
                           f"cannot be started: mode {mode & 0o7777:o}")
        return which[0]

    def check_exits(self):
        """Every updater run that came back to us (the second run, the fault
        reporter) must have ended with 0."""
        self.reaper.scan()
        for pid, comm, cmdline, code in self.reaper.take_exits():
            if comm.startswith("updater") and code != 0:
                raise Crash(f"process {pid} ({cmdline or comm}) ended with exit code {code}")


def processes_of_exe(folder):
    """Live runs of the updater at work in `folder`: processes whose
    executable is updater.exe or updater2.exe there (or their deleted
    copies), or that bear its name and work there."""
    names = {os.path.join(folder, n) for n in ("updater.exe", "updater2.exe")}
    found = []
    for pid, _, state, comm in processes():
        if state == "Z":
            continue
        exe = link(pid, "exe").removesuffix(" (deleted)")
        if exe in names or (comm.startswith("updater") and link(pid, "cwd") == folder):
            found.append(pid)
    return found


# -- the faults --------------------------------------------------------------
#
# Each takes a Trial, drives the run, applies its fault and checks the end;
# it returns a short description of what it did.

def answer_closing_box(t, run):
    """Waits for the Done or the Error box, answers it and waits for the run
    to end; returns the box's title."""
    box = t.poll("the Done or the Error box", lambda: (
        (DONE, t.desktop.windows(DONE)) if t.desktop.windows(DONE) else
        (ERROR, t.desktop.windows(ERROR)) if t.desktop.windows(ERROR) else None),
        WINDOW_SECONDS, 0.05, run)
    t.press(box[1][-1], "Return", box[0])
    t.finish(run)
    return box[0]


def expect_box(t, run, box, what, before=None, starts=None):
    """The run must end with `box` (Done or Error) for `what` and leave the
    folder as that end does."""
    end = "done" if box == DONE else "error"
    shown = answer_closing_box(t, run)
    if shown != box:
        try:
            t.check(end, "stopped", before=before, starts=starts, settle=SETTLE_SECONDS)
        except Mismatch as e:
            raise Mismatch(f"the {shown} box for {what}; {e}")
        raise Mismatch(f"the {shown} box for {what}")
    t.check(end, "stopped", before=before, starts=starts, settle=SETTLE_SECONDS)


def drive_install(t, run, box=DONE):
    """Waits for the closing box, answers it, and checks a whole update."""
    t.press(t.window(box, run), "Return", box)
    t.finish(run)
    t.check("done" if box == DONE else "error", "stopped", settle=SETTLE_SECONDS)


def wait_bytes(t, run, at_least, what):
    t.poll(what, lambda: t.size(t.archive_name) >= at_least, WINDOW_SECONDS, 0.005, run)


def wait_failed(t, run):
    """Waits until the window says the download failed."""
    t.poll("'Download failed' in the Transfer Rate field",
           lambda: t.desktop.field_text(run.pid, TITLE, "Transfer Rate") == "Download failed",
           WINDOW_SECONDS, 0.1, run)


def end_after_racy_input(t, run, answers_boxes):
    """After an input that may have come before or after the download's end
    was noticed: either that input ended the run, or the closing box came
    (`answers_boxes`: and the input may have answered it). Returns the end
    that the run took when it was the box's: "done" or "error"."""
    deadline = time.monotonic() + HANG_SECONDS
    while run.poll() is None:
        for box in (DONE, ERROR):
            found = t.desktop.windows(box)
            if found:
                t.press(found[-1], "Return", box)
                t.finish(run)
                return "done" if box == DONE else "error"
        if time.monotonic() > deadline:
            t.hang("the run did not end after the input")
        time.sleep(0.03)
    t.finish(run)
    # A key may have answered a box that had just come up: the archive is
    # then kept (Cancel deletes it) and the second run goes on.
    if answers_boxes and t.size(t.archive_name) == len(t.archive):
        return "done" if t.entries else "error"
    return None


def serve_for_moment(t, moment):
    """Serves a release so that `moment` of its download can be met: held
    before the first byte, slow mid-body, or fast. Returns the archive."""
    if moment == "before the first byte":
        archive, entries = t.release()
        t.prepare(archive, entries, Server(t.archive_name, archive, "hold"))
    elif moment == "mid-body":
        archive, entries = t.release(data=t.rng.choice([200000, 300000, 400000]))
        t.prepare(archive, entries, Server(t.archive_name, archive, "slow",
                                           rate=t.rng.choice([64, 128, 256]) * 1024))
    else:
        archive, entries = t.release()
        t.prepare(archive, entries, Server(t.archive_name, archive, "fast"))
    return archive


def wait_for_moment(t, run, moment, archive):
    """Waits for `moment` of the download, then a random while more; that
    while, in seconds."""
    if moment == "before the first byte":
        wait_bytes(t, run, 0, "the archive file")
        delay = t.rng.uniform(0, 0.8)
    elif moment == "mid-body":
        wait_bytes(t, run, 1, "bytes to arrive")
        delay = t.rng.uniform(0, 1.0)
    else:
        wait_bytes(t, run, len(archive), "every byte")
        delay = t.rng.uniform(0, 1.2)
    time.sleep(delay)
    return delay


def fault_cancel(t):
    moment = t.rng.choice(["before the first byte", "mid-body", "after the last byte"])
    archive = serve_for_moment(t, moment)
    run = t.start_updater()
    t.answer(run)
    window = t.window(TITLE, run)
    # After the last byte, the download's end is noticed at the next tick,
    # somewhen in the coming second. The key goes down and up like a
    # person's, so the click may come as the tick does.
    delay = wait_for_moment(t, run, moment, archive)
    got = t.size(t.archive_name)
    held = t.rng.uniform(0.01, 0.3)
    t.steps.append(f"space held {held:.2f} s (Cancel)")
    t.desktop.press(window, "space", held)
    if moment == "after the last byte":
        end = end_after_racy_input(t, run, True)
        if end:
            t.check(end, "stopped", settle=SETTLE_SECONDS)
            return f"{moment} (+{delay:.2f} s, held {held:.2f} s): installed first"
    else:
        t.finish(run)
    t.check("cancel", "stopped")
    return f"{moment} (+{delay:.2f} s, {got} of {len(archive)} bytes)"


def fault_close(t):
    moment = t.rng.choice(["at the question", "before the first byte", "mid-body",
                           "after the last byte", "at the Done box"])
    archive = serve_for_moment(t, moment)
    run = t.start_updater()
    if moment == "at the question":
        window = t.window(QUESTION, run)
        time.sleep(t.rng.uniform(0, 0.5))
        t.steps.append("close request (the question)")
        t.desktop.close(window)
        t.finish(run)
        t.check("no", "running")
        return moment
    t.answer(run)
    if moment == "at the Done box":
        window = t.window(DONE, run)
        t.steps.append("close request (Done)")
        t.desktop.close(window)
        t.finish(run)
        t.check("done", "stopped", settle=SETTLE_SECONDS)
        return moment
    window = t.window(TITLE, run)
    delay = wait_for_moment(t, run, moment, archive)
    got = t.size(t.archive_name)
    t.steps.append("close request (the download window)")
    t.desktop.close(window)
    if moment == "after the last byte":
        # A close request while the Done box is up is not for the box.
        end = end_after_racy_input(t, run, False)
        if end:
            t.check(end, "stopped", settle=SETTLE_SECONDS)
            return f"{moment}: the download's end came first, installed"
    else:
        t.finish(run)
    t.check("close", "stopped")
    if moment == "mid-body" and not 0 < t.size(t.archive_name) < len(archive):
        raise Mismatch(f"the partial archive has {t.size(t.archive_name)} bytes "
                       f"of {len(archive)}")
    return f"{moment} (+{delay:.2f} s, {got} of {len(archive)} bytes)"


def fault_server_close(t):
    archive, entries = t.release(data=t.rng.choice([0, 20000, 150000]))
    n = len(archive)
    roll = t.rng.random()
    cut = 0 if roll < 0.15 else n - 1 if roll < 0.3 else t.rng.randrange(n)
    reset = t.rng.random() < 0.3
    # A server that can send the rest: the run goes on from the cut.
    ranges = t.rng.random() < 0.5
    t.prepare(archive, entries, Server(t.archive_name, archive, "truncate", cut=cut,
                                       reset=reset, ranges=ranges))
    run = t.start_updater()
    t.answer(run)
    window = t.window(TITLE, run)
    what = f"{cut} of {n} bytes, then {'a reset' if reset else 'the end'}"
    if ranges and cut > 0:
        drive_install(t, run)
        return what + ", the rest asked for, installed"
    # Nothing arrived (no reason to try again), or each attempt is cut
    # again: failed once the attempts are used up.
    t.poll("'Download failed' in the Transfer Rate field",
           lambda: t.desktop.field_text(run.pid, TITLE, "Transfer Rate") == "Download failed",
           WINDOW_SECONDS + (RETRY_SECONDS if cut > 0 else 0), 0.1, run)
    t.press(window, "space", "Cancel")
    t.finish(run)
    t.check("cancel", "stopped")
    t.end = "failed, then Cancel"
    return what + (", every attempt cut" if cut > 0 else "")


def fault_stall(t):
    archive, entries = t.release(data=t.rng.choice([0, 20000, 150000]))
    n = len(archive)
    cut = t.rng.choice([0, t.rng.randrange(n), n - 1])
    t.prepare(archive, entries, Server(t.archive_name, archive, "stall", cut=cut))
    run = t.start_updater()
    t.answer(run)
    window = t.window(TITLE, run)
    wait_bytes(t, run, cut, f"{cut} bytes")
    delay = t.rng.uniform(0, 1.5)
    time.sleep(delay)
    rate = t.desktop.field_text(run.pid, TITLE, "Transfer Rate")
    if rate == "Download failed":
        raise Mismatch("a stalled download was reported as failed")
    t.press(window, "space", "Cancel")
    t.finish(run)
    t.check("cancel", "stopped")
    return f"{cut} of {n} bytes, Cancel {delay:.2f} s later"


def fault_disk_full(t):
    # Random data does not deflate: the archive is about data.bin's size.
    archive, entries = t.release(updater=False, data=t.rng.choice([250000, 400000, 600000]))
    n = len(archive)
    fits = t.rng.random() < 0.2
    if fits:
        fsize = t.rng.randrange(n + 1, 2 * n)
    else:
        roll = t.rng.random()
        fsize = 0 if roll < 0.1 else n - 1 if roll < 0.2 else t.rng.randrange(n)
    t.prepare(archive, entries, Server(t.archive_name, archive, "fast"))
    run = t.start_updater(fsize=fsize)
    t.answer(run)
    if fits:
        drive_install(t, run)
        return f"limit {fsize} for {n} bytes: fits"
    window = t.window(TITLE, run)
    wait_failed(t, run)
    t.press(window, "space", "Cancel")
    t.finish(run)
    t.check("cancel", "stopped")
    t.end = "failed, then Cancel"
    return f"limit {fsize} for {n} bytes"


def fault_extract_full(t):
    """A disk that holds the archive but not what it unpacks to."""
    variant = t.rng.choice(["a new updater.exe", "a new stripped updater.exe",
                            "data that deflates well", "the tool itself"])
    if variant == "a new stripped updater.exe" and t.ctx.releases.stripped is None:
        variant = "a new updater.exe"
    if variant == "a new updater.exe":
        archive, entries = t.release(updater=True, data=1000)
        need = len(entries["updater.exe"])
    elif variant == "a new stripped updater.exe":
        archive, entries = t.ctx.releases.make(NEW_MARK, 1000, stripped=True)
        need = len(entries["updater.exe"])
    elif variant == "data that deflates well":
        archive, entries = t.ctx.releases.make(None, 1500000, zeros=True)
        need = len(entries["data.bin"])
    else:
        archive, entries = t.release(updater=False, data=t.rng.choice([0, 20000]))
        need = os.path.getsize("/usr/bin/unzip")
    n = len(archive)
    fsize = t.rng.randrange(n, need)
    t.prepare(archive, entries, Server(t.archive_name, archive, "fast"))
    run = t.start_updater(fsize=fsize)
    t.answer(run)
    box = answer_closing_box(t, run)
    t.check("done" if box == DONE else "error", "stopped", settle=SETTLE_SECONDS)
    t.end = f"the {box} box"
    return f"{variant}: limit {fsize}, archive {n}, needs {need}"


def fault_sigkill(t):
    moment = t.rng.choice(["at the question", "at the download window", "mid-download",
                           "at the Done box", "at the Error box", "a random time after Yes"])
    if moment == "mid-download":
        archive, entries = t.release(data=t.rng.choice([200000, 300000]))
        t.prepare(archive, entries, Server(t.archive_name, archive, "slow", rate=128 * 1024))
    else:
        # Mostly with a new updater, as releases come.
        updater = t.rng.random() < 0.7
        archive, entries = t.release(updater=updater, damaged=moment == "at the Error box")
        t.prepare(archive, entries, Server(t.archive_name, archive, "fast"))
    run = t.start_updater()
    delay = 0.0
    if moment == "at the question":
        t.window(QUESTION, run)
        delay = t.rng.uniform(0, 0.3)
    else:
        t.answer(run)
        if moment == "at the download window":
            t.window(TITLE, run)
            delay = t.rng.uniform(0, 1.3)
        elif moment == "mid-download":
            t.window(TITLE, run)
            wait_bytes(t, run, 1, "bytes to arrive")
            delay = t.rng.uniform(0, 0.8)
        elif moment == "at the Done box":
            t.window(DONE, run)
        elif moment == "at the Error box":
            t.window(ERROR, run)
        else:
            delay = t.rng.uniform(0, 1.6)
    time.sleep(delay)
    t.steps.append("SIGKILL")
    t.kill(run)
    settle_after_kill(t)
    left = listing(t.snapshot())
    which = t.check_updater_after_kill(moment)
    fresh_run(t, *t.ctx.releases.make(FRESH_MARK, 1000))
    t.end = "killed, then a fresh run: done"
    return f"{moment} (+{delay:.2f} s) left {which} updater.exe, {left}"


def settle_after_kill(t, tool=None):
    """After the SIGKILL of a run: whatever it had started goes on by itself
    (an extraction) and may finish; `tool`, the pid of its UnZip when that
    is to be killed too. Then everything else of the trial ends, like a
    reboot would."""
    if tool is not None:
        with t.reaper.lock:
            t.reaper.ignored.add(tool)
        try:
            os.kill(tool, signal.SIGKILL)
        except ProcessLookupError:
            pass
    t.check_exits()
    t.poll("an extraction to finish", lambda: not [
        p for p in processes_of(t.dir) if link(p, "exe") == t.path(TOOL)], 15)
    t.end_processes()


def fresh_run(t, archive, entries):
    """A fresh, normal run in the folder that a killed run left must
    remove its staging folder and bring the update whole."""
    t.server.stop()
    t.archive, t.entries = archive, entries
    t.server = Server(t.archive_name, archive, "fast")
    t.start_app()
    before, starts = t.snapshot(), t.starts()
    t.steps.append("a fresh run")
    run = t.start_updater()
    t.answer(run)
    expect_box(t, run, DONE, "a fresh run after SIGKILL", before, starts)


def wait_for_tool(t, run):
    """The pid of the UnZip that the run starts; None when it came and went
    between two looks (seen by the staging folder's coming and going)."""
    seen = []

    def probe():
        for child in children(run.pid):
            if link(child, "exe") == t.path(TOOL):
                return child
        if os.path.lexists(t.path(STAGING)):
            seen.append(True)
        elif seen:
            return "missed"
        return None

    found = t.poll("UnZip to start", probe, WINDOW_SECONDS, 0.001, run)
    return None if found == "missed" else found


def files_below(folder):
    return sum(len(names) for _, _, names in os.walk(folder))


def fault_kill_extracting(t):
    updater = t.rng.random() < 0.7
    archive, entries = t.ctx.releases.tree(6000, 50, updater, blobs=4)
    present = t.rng.choice([0, 25, 50])
    t.prepare(archive, entries, Server(t.archive_name, archive, "fast"),
              pre=t.ctx.releases.old_tree(6000, 50, present))
    run = t.start_updater()
    t.answer(run)
    tool = wait_for_tool(t, run)
    delay = t.rng.uniform(0, 0.1)
    time.sleep(delay)
    at_work = tool is not None and running(tool)
    t.steps.append("SIGKILL")
    t.kill(run)
    kill_tool = t.rng.random() < 0.5
    if kill_tool:
        t.steps.append("SIGKILL (UnZip)")
    settle_after_kill(t, tool if kill_tool else None)
    staged = files_below(os.path.join(t.path(STAGING), "files"))
    moment = (("while UnZip was at work" if at_work else "after UnZip had ended") if tool
              else "UnZip unseen")
    which = t.check_updater_after_kill(moment)
    fresh_run(t, archive, entries)
    t.end = f"killed {moment}, UnZip {'killed' if kill_tool else 'let finish'}, then done"
    return (f"{moment} (+{delay:.3f} s), UnZip {'killed' if kill_tool else 'let finish'}: "
            f"{staged} of {len(entries)} files staged, {which} updater.exe, "
            f"1.0 had {present} of 50 folders")


def kill_after_unzip(t, latest):
    """Updates the 1.0 tree to a release of 2,000 files and kills the run up
    to `latest` seconds after its UnZip has ended, as it checks what came out
    and moves the entries into place. Returns the archive, its entries,
    UnZip's pid (None: unseen), the delay, the 1.0 folders present and
    whether the archive stores Unix modes."""
    unix_modes = t.rng.random() < 0.75
    archive, entries = t.ctx.releases.tree(2000, 40, True, unix_modes=unix_modes)
    present = t.rng.choice([30, 40])
    t.prepare(archive, entries, Server(t.archive_name, archive, "fast"),
              pre=t.ctx.releases.old_tree(2000, 40, present))
    run = t.start_updater()
    t.answer(run)
    tool = wait_for_tool(t, run)
    if tool is not None:
        t.poll("UnZip to end", lambda: not running(tool), HANG_SECONDS, 0.0005, run)
    delay = t.rng.uniform(0, latest)
    time.sleep(delay)
    t.steps.append("SIGKILL")
    t.kill(run)
    settle_after_kill(t)
    return archive, entries, tool, delay, present, unix_modes


def fault_kill_moving(t):
    archive, entries, tool, delay, present, unix_modes = kill_after_unzip(t, 0.05)
    # Where the move had got to, from the folder: it moves what UnZip
    # staged, the updater first, and keeps what it replaces aside.
    staging = t.path(STAGING)
    if not os.path.lexists(staging):
        phase = "after the move (the staging folder gone)"
    else:
        staged = files_below(os.path.join(staging, "files"))
        if staged == len(entries) and not os.path.lexists(t.path("updater2.exe")):
            phase = "before the move"
        elif staged == 0:
            phase = "after the move (the staging folder being removed)"
        else:
            phase = f"during the move ({len(entries) - staged} of {len(entries)} files moved)"
    modes = "" if unix_modes else ", an archive without modes"
    which = t.check_updater_after_kill(f"{phase}{modes}")
    fresh_run(t, archive, entries)
    t.end = phase.split(" (")[0] + ", then a fresh run: done"
    return (f"+{delay:.3f} s after UnZip{'' if tool else ' (unseen)'}: {phase}, "
            f"{which} updater.exe, 1.0 had {present} of 40 folders{modes}")


def fault_kill_moving_equal(t):
    """SIGKILL during the move phase; then the application, already the new
    one in part, starts a run that sees equal versions. That run must put
    the folder back as the journal says: afterwards every file is the old
    release's or every file is the new release's."""
    _, _, _, delay, _, _ = kill_after_unzip(t, 0.06)
    which = t.check_updater_after_kill("during the move phase")
    moved = os.path.lexists(os.path.join(t.path(STAGING), "journal"))
    t.steps.append("a run that sees equal versions")
    equal = t.start_updater(version="1.1")
    t.finish(equal)
    # What the killed run and its second run would have left aside, and the
    # archive, which the download completed.
    old, _ = t.expected("error", starts=t.starts())
    new, _ = t.expected("done", starts=t.starts())
    for expect in (old, new):
        expect.pop("updater2.exe", None)
    actual = t.snapshot()
    actual.pop("updater2.exe", None)
    actual.pop(TOOL, None)
    if actual == old:
        ended = "old"
    elif actual == new:
        ended = "new"
    else:
        both = [f"{n!r}: old {old.get(n)}, new {new.get(n)}, found {actual.get(n)}"
                for n in sorted(set(old) | set(new) | set(actual))
                if not (old.get(n) == new.get(n) == actual.get(n))]
        raise Mismatch("after SIGKILL during the move phase and a run with equal versions "
                       "the folder is neither the old release nor the new one:\n      " +
                       "\n      ".join(both[:30]))
    t.end = f"killed while moving, a run with equal versions: the {ended} release"
    return (f"+{delay:.3f} s after UnZip: {'a journal' if moved else 'no journal'} left, "
            f"{which} updater.exe; the equal run left the {ended} release")


def fault_second_run(t):
    """A second run in the folder (the application started twice, a double
    click) at a random moment of the first: it ends at once with exit code
    0, having changed nothing, and the first brings the update whole."""
    moment = t.rng.choice(["at its start", "at the question", "at the download window",
                           "mid-download", "at the Done box", "a random time after Yes"])
    if moment == "mid-download":
        archive, entries = t.release(data=t.rng.choice([200000, 300000]))
        t.prepare(archive, entries, Server(t.archive_name, archive, "slow", rate=128 * 1024))
    else:
        archive, entries = t.release()
        t.prepare(archive, entries, Server(t.archive_name, archive, "fast"))
    run = t.start_updater()
    delay = 0.0
    if moment == "at its start":
        delay = t.rng.uniform(0, 0.2)
    elif moment == "at the question":
        t.window(QUESTION, run)
    if moment not in ("at its start", "at the question"):
        t.answer(run)
        if moment == "at the download window":
            t.window(TITLE, run)
        elif moment == "mid-download":
            t.window(TITLE, run)
            wait_bytes(t, run, 1, "bytes to arrive")
        elif moment == "at the Done box":
            t.window(DONE, run)
        else:
            delay = t.rng.uniform(0, 1.6)
    time.sleep(delay)
    t.steps.append("a second run")
    second = t.start_updater()
    try:
        second.wait(timeout=10)
    except subprocess.TimeoutExpired:
        raise Mismatch(f"the second run ({moment}) still runs after 10 s "
                       f"(windows on screen: {t.screen()})")
    t.reaper.release(second)
    if second.returncode != 0:
        raise Crash(f"the second run ended with exit code {second.returncode}")
    if len(t.desktop.windows(QUESTION)) > 1:
        raise Mismatch("the second run asked too")
    if moment in ("at its start", "at the question"):
        t.answer(run)
    t.server.released.set()  # the tail of a slow archive
    drive_install(t, run)
    return f"{moment} (+{delay:.2f} s)"


def fault_damaged_midway(t):
    where = t.rng.choice(["before", "in", "after"])
    at = {"before": 1, "in": 5, "after": 9}[where]
    archive, entries, middle = t.ctx.releases.damaged_midway(at)
    t.prepare(archive, entries, Server(t.archive_name, archive, "fast"))
    run = t.start_updater()
    t.answer(run)
    expect_box(t, run, ERROR, f"an archive whose {middle} is damaged")
    return f"{middle} damaged, the new updater.exe {where} the middle"


def fault_encrypted(t):
    secret = t.rng.choice([EXECUTABLE, "updater.exe", "data/part4.bin"])
    archive, entries = t.ctx.releases.encrypted(secret)
    t.prepare(archive, entries, Server(t.archive_name, archive, "fast"))
    run = t.start_updater()
    t.answer(run)
    expect_box(t, run, ERROR, f"an archive whose {secret} is encrypted")
    return f"{secret} encrypted"


def fault_hostile_folder(t):
    name = t.rng.choice(["plugins", "lib/plugins"])
    relative = t.rng.random() < 0.5
    updater = t.rng.random() < 0.5
    archive, entries = t.ctx.releases.through_link(name, updater)
    # A folder beside the trial's, which an earlier release linked to.
    outside = t.work + "-outside"
    os.makedirs(outside)
    with open(os.path.join(outside, "config.txt"), "wb") as f:
        f.write(b"the user's own settings\n")
    os.makedirs(os.path.join(outside, "cache"))
    with open(os.path.join(outside, "cache", "new.dat"), "wb") as f:
        f.write(b"not for the release\n")
    target = os.path.relpath(outside, os.path.dirname(t.path(name))) if relative else outside
    pre = [("lib/readme.txt", b"1.0\n", 0o644)] if "/" in name else []
    t.prepare(archive, entries, Server(t.archive_name, archive, "fast"), pre=pre,
              links=[(name, target)])
    outside_before = tree_snapshot(outside)
    run = t.start_updater()
    t.answer(run)
    problem = None
    try:
        expect_box(t, run, ERROR, f"an entry under {name}, a symlink to {target}")
    except Mismatch as e:
        problem = str(e)
    outside_after = tree_snapshot(outside)
    if outside_after != outside_before:
        problem = (problem + "\n      and " if problem else "") + (
            f"the folder outside changed: {listing(outside_before)} became "
            f"{listing(outside_after)}")
    if problem:
        raise Mismatch(problem)
    return f"{name} -> {target}{', a new updater.exe' if updater else ''}"


def fault_leftover(t):
    variant = t.rng.choice(["read-only unzip.exe", "left updater2.exe",
                            "a killed run's staging folder",
                            "directory not writable (user nobody)",
                            "directory not writable (immutable)"])
    if variant.startswith("directory"):
        return unwritable(t, variant)
    if variant == "read-only unzip.exe":
        # As root the mode bits stop nothing: what this tests is that a
        # stale copy, shorter or longer than the tool and not executable,
        # is written over, used, and removed.
        size = t.rng.choice([100, 5000, 400000])
        pre = [(TOOL, t.rng.randbytes(size), 0o444)]
    elif variant == "a killed run's staging folder":
        # Whatever the run then does, even No, it goes first.
        pre = [(f"{STAGING}/files/{EXECUTABLE}", b"half a release", 0o755),
               (f"{STAGING}/files/lib/d00/f00001.txt", b"", 0o444),
               (f"{STAGING}/old/0", t.ctx.releases.app_script("1.0"), 0o755)]
    else:
        pre = [("updater2.exe", b"left by an earlier run\n" + t.rng.randbytes(
            t.rng.choice([0, 3000])), t.rng.choice([0o755, 0o444]))]
    end = t.rng.choice(["done", "cancel", "close", "no"])
    archive, entries = t.release()
    mode = "fast" if end == "done" else t.rng.choice(["hold", "slow"])
    if mode == "slow":
        archive, entries = t.release(data=200000)
    t.prepare(archive, entries, Server(t.archive_name, archive, mode), pre=pre)
    run = t.start_updater()
    if end == "no":
        t.answer(run, "Escape")
        t.finish(run)
        t.check("no", "running")
        return f"{variant}, No"
    t.answer(run)
    if end == "done":
        drive_install(t, run)
        return f"{variant}, installed"
    window = t.window(TITLE, run)
    wait_bytes(t, run, 1 if mode == "slow" else 0, "the archive")
    time.sleep(t.rng.uniform(0, 0.5))
    if end == "cancel":
        t.press(window, "space", "Cancel")
    else:
        t.steps.append("close request")
        t.desktop.close(window)
    t.finish(run)
    t.check(end, "stopped")
    return f"{variant}, {end}"


def unwritable(t, variant):
    archive, entries = t.release()
    t.prepare(archive, entries, Server(t.archive_name, archive, "fast"))
    nobody = "nobody" in variant
    if not nobody:
        # Even root cannot create or remove names in an immutable folder.
        # A file system without the attribute (tmpfs) gets the other way.
        t.immutable = True
        if t.reaper.run(["chattr", "+i", t.dir])[0] != 0:
            t.immutable = False
            t.notes.append("chattr +i refused: the folder was made unwritable by user instead")
            nobody = True
    # The run says so instead of asking, and stops nothing.
    run = t.start_updater(nobody=nobody)
    key = t.rng.choice(["Return", "Escape"])
    t.press(t.window(ERROR, run), key, "the folder's error")
    t.finish(run)
    t.check("untouched", "running")
    if t.server.gets:
        raise Mismatch("the archive was requested although it could not be stored")
    return f"{variant}, {key}"


# "disk full later" fills the disk while the archive is unpacked: either it
# all fits ("Done", a whole update) or the folder stays as it was ("Error").
# "SIGKILL while extracting" kills the run while UnZip unpacks a big release,
# and UnZip then finishes or is killed too; "SIGKILL while moving" kills it
# just after UnZip has ended, as thousands of entries are moved into place.
# Either way a whole updater.exe that starts is left, and a fresh run
# brings the update whole; "then equal versions" follows the kill with a
# run that sees no update (the application is partly the new one), which
# must leave the old release whole or the new one. "a second run" starts
# the program once more in the folder at a random moment of a run: it ends
# at once, changing nothing. "damaged midway" (a CRC error in the middle
# entry), "encrypted entry" and "hostile folder" (entries under a folder
# symlink that leads out of the folder) leave the folder as it was.
FAULTS = collections.OrderedDict([
    ("cancel", fault_cancel),
    ("close request", fault_close),
    ("server closes", fault_server_close),
    ("server stalls", fault_stall),
    ("disk full", fault_disk_full),
    ("disk full later", fault_extract_full),
    ("SIGKILL", fault_sigkill),
    ("SIGKILL while extracting", fault_kill_extracting),
    ("SIGKILL while moving", fault_kill_moving),
    ("SIGKILL while moving, then equal versions", fault_kill_moving_equal),
    ("a second run", fault_second_run),
    ("damaged midway", fault_damaged_midway),
    ("encrypted entry", fault_encrypted),
    ("hostile folder", fault_hostile_folder),
    ("left files", fault_leftover),
])
OPT_IN = []


# -- the driver --------------------------------------------------------------

class Context:
    pass


def main():
    if sys.argv[1:] == ["--accessibility-helper"]:
        accessibility_helper()
        return 0
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--trials", type=int, default=40)
    parser.add_argument("--seed", type=int)
    parser.add_argument("--exe", default=os.path.join(ROOT, "build", "updater.exe"))
    parser.add_argument("--max-minutes", type=float, default=60)
    parser.add_argument("--first", type=int, default=0,
                        help="number of the first trial (with --seed: repeats that trial)")
    parser.add_argument("--kind", action="append", choices=list(FAULTS),
                        help="only these fault kinds")
    parser.add_argument("--all-kinds", action="store_true",
                        help="every fault kind (the default set is every kind)")
    parser.add_argument("--keep", action="store_true", help="keep every trial's folder")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    exe = os.path.realpath(args.exe)
    if not os.access(exe, os.X_OK):
        print(f"no program at {exe}", file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print("the trials run as root (chattr, another user, subreaping)", file=sys.stderr)
        return 2
    os.environ.setdefault("UPDATER_EXE", exe)
    # The release helpers of the desktop tests, without leaving caches there.
    sys.dont_write_bytecode = True
    sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 32)
    print(f"seed {seed}  (repeat: tests/stress/run --seed {seed} --trials {args.trials})",
          flush=True)
    kinds = args.kind or [k for k in FAULTS if args.all_kinds or k not in OPT_IN]

    ctx = Context()
    ctx.reaper = Reaper()
    ctx.releases = Releases(exe)
    ctx.root = tempfile.mkdtemp(prefix="updater-stress-")
    os.chmod(ctx.root, 0o755)
    ctx.accessibility = Accessibility(ctx.reaper, os.path.join(ctx.root, "accessibility.log"))
    ctx.desktop = Desktop(ctx.reaper, ctx.accessibility)
    os.chdir(ctx.root)

    counts = collections.OrderedDict(
        (k, collections.Counter()) for k in kinds)
    width = max(len(k) for k in kinds)
    notes = collections.Counter()
    ends = collections.defaultdict(collections.Counter)
    failures = []
    started = time.monotonic()
    stopped_early = False
    for index in range(args.first, args.first + args.trials):
        if time.monotonic() - started > args.max_minutes * 60:
            stopped_early = True
            print(f"stopping after {args.max_minutes} minutes", flush=True)
            break
        rng = random.Random(f"{seed}-{index}")
        kind = rng.choice(kinds)
        t = Trial(ctx, index, rng)
        ctx.reaper.take_exits()
        begun = time.monotonic()
        outcome, what = "ok", ""
        try:
            what = FAULTS[kind](t)
            t.check_exits()
        except Mismatch as e:
            # What the runs that came back ended with explains a mismatch.
            try:
                t.check_exits()
            except Crash as crash:
                e = Mismatch(f"{e}\n      and: {crash}")
            outcome, what = "mismatch", str(e)
        except Crash as e:
            outcome, what = "crash", str(e)
        except Hang as e:
            outcome, what = "hang", str(e)
        except Exception:
            outcome, what = "error", traceback.format_exc()
        if outcome != "ok":
            t.desktop.screenshot(os.path.join(t.work, "screen.png"))
        try:
            t.cleanup()
        except Exception:
            outcome, what = "error", what + "\ncleanup: " + traceback.format_exc()
        counts[kind]["trials"] += 1
        counts[kind][outcome] += 1
        if outcome == "ok":
            ends[kind][t.end] += 1
        for note in t.notes:
            notes[note] += 1
        seconds = time.monotonic() - begun
        line = f"trial {index:4d} {kind:{width}s} {outcome:8s} {seconds:5.1f} s  {what}"
        if outcome != "ok":
            line += f"\n      steps: {', '.join(t.steps)}\n      kept: {t.work}"
            failures.append(index)
        elif args.verbose and t.notes:
            line += "  notes: " + "; ".join(t.notes)
        print(line, flush=True)
        if outcome == "ok" and not args.keep:
            shutil.rmtree(t.work, ignore_errors=True)
            shutil.rmtree(t.work + "-outside", ignore_errors=True)

    ctx.accessibility.stop()
    ctx.reaper.stop()
    wall = time.monotonic() - started
    columns = ["trials", "ok", "mismatch", "crash", "hang", "error"]
    print()
    print(f"{'fault kind':{width}s}" + "".join(f"{c:>10s}" for c in columns))
    total = collections.Counter()
    for kind, count in counts.items():
        total.update(count)
        print(f"{kind:{width}s}" + "".join(f"{count[c]:10d}" for c in columns))
    print(f"{'all':{width}s}" + "".join(f"{total[c]:10d}" for c in columns))
    for kind, seen in ends.items():
        print(f"ends of the ok {kind} trials: " +
              ", ".join(f"{end} {n}" for end, n in sorted(seen.items())))
    for note, n in notes.items():
        print(f"note: {note}: {n} time(s)")
    print(f"seed {seed}, {total['trials']} trials in {wall:.0f} s"
          + (" (stopped early)" if stopped_early else ""))
    bad = total["mismatch"] + total["crash"] + total["hang"] + total["error"]
    if bad:
        print(f"failed trials kept in {ctx.root}: {failures}")
    elif not args.keep:
        shutil.rmtree(ctx.root, ignore_errors=True)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
