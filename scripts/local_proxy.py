"""tinyproxy on a free port of 127.0.0.1, taking requests from 127.0.0.1
alone, with its configuration and log in a folder of its own. Shared by the
proxy tests of both programs and the proxy benchmark.

It runs in the foreground, so that ending it by its pid ends the proxy.
"""

import os
import re
import shutil
import subprocess

from local_web import end_process, free_port, wait_listening

TINYPROXY = shutil.which("tinyproxy") or shutil.which("tinyproxy", path="/usr/bin:/usr/sbin")


class ProxyError(Exception):
    pass


class LocalProxy:
    """With `login` (user, password) it asks for Basic authentication
    (tinyproxy 1.11 takes only letters, digits, ".", "_" and "-" in one, and
    answers a wrong one with 401, not 407)."""

    def __init__(self, root, login=None, timeout=20):
        if TINYPROXY is None:
            raise ProxyError("tinyproxy is not installed (Debian's package tinyproxy)")
        os.makedirs(root, exist_ok=True)
        self.port = free_port()
        self.log = os.path.join(root, "tinyproxy.log")
        conf = os.path.join(root, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write(f"Port {self.port}\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                    f'LogFile "{self.log}"\nLogLevel Connect\nTimeout 60\nMaxClients 20\n')
            if login:
                f.write(f"BasicAuth {login[0]} {login[1]}\n")
        self.output = os.path.join(root, "tinyproxy-output.log")
        command = [TINYPROXY, "-d", "-c", conf]
        with open(self.output, "wb") as out:
            try:
                self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                                stdout=out, stderr=out)
            except OSError as error:
                raise ProxyError(f"{' '.join(command)}: {error}")
        try:
            wait_listening(self.process, self.port, timeout)
        except OSError as error:
            self.stop()
            raise ProxyError(f"tinyproxy ({' '.join(command)}): {error}: "
                             + self.read(self.output))

    @staticmethod
    def read(path):
        try:
            with open(path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def requests(self):
        """The requests it forwarded, in order: (method, absolute URL) each."""
        return re.findall(r"Request \(file descriptor \d+\): (\S+) (\S+) HTTP/",
                          self.read(self.log))

    def address(self):
        return f"127.0.0.1:{self.port}"

    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def stop(self):
        end_process(self.process)
