"""A release on a web server, and an application directory to update.

The web server is nginx on a free port of 127.0.0.1, with a configuration of
its own in a temporary directory; /slow/ is served at 64 KiB/s.
"""

import io
import os
import struct
import sys
import zipfile
import zlib

from desktop import UPDATER

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from local_web import LocalWeb  # noqa: E402


class Nginx(LocalWeb):
    """The release server of the desktop tests: /slow/ at 64 KiB/s."""

    def __init__(self, root):
        super().__init__(root, {"/slow/": "64k"}, log_requests=True)
        os.makedirs(self.path("slow"), exist_ok=True)


def make_zip(entries, unix_modes=True):
    """ZIP bytes holding `entries` (name -> bytes), executables marked so;
    without `unix_modes`, as a Windows tool makes them: no modes at all."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        for name, content in entries.items():
            info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
            if unix_modes:
                info.external_attr = (0o100755 << 16)
            else:
                info.create_system = 0
                info.external_attr = 0
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, content)
    return buffer.getvalue()


def unicode_path_zip(entries):
    """ZIP bytes whose entries (UTF-8 name -> bytes) each store an ASCII name
    and the real one in a Unicode Path extra field, as Info-ZIP's zip and
    7-Zip write them, without the UTF-8 flag."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_STORED) as z:
        for number, (name, content) in enumerate(entries.items()):
            folder = name.rsplit("/", 1)[0] + "/" if "/" in name else ""
            raw = "".join("x" if ord(c) > 127 else c for c in folder) + f"entry{number}"
            utf8 = name.encode("utf-8")
            field = struct.pack("<BI", 1, zlib.crc32(raw.encode("ascii"))) + utf8
            info = zipfile.ZipInfo(raw, date_time=(2026, 1, 1, 0, 0, 0))
            info.external_attr = 0o100644 << 16
            info.extra = struct.pack("<HH", 0x7075, len(field)) + field
            z.writestr(info, content)
    return buffer.getvalue()


def app_script(version):
    """The application: records each start with its version, then stays."""
    return (f"#!/bin/sh\necho {version} >> \"$(dirname \"$0\")/starts.log\"\n"
            "while :; do sleep 1; done\n").encode()


def updater_bytes(marker=b""):
    with open(UPDATER, "rb") as f:
        return f.read() + marker
