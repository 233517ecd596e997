"""nginx serving a folder on a free port of 127.0.0.1, with its configuration,
logs and temporary files in a folder of its own. Shared by the desktop tests,
the demo and the benchmarks.

It runs as one process without workers, so that ending it ends the server.
"""

import os
import shutil
import socket
import subprocess
import time

NGINX = shutil.which("nginx") or shutil.which("nginx", path="/usr/sbin:/sbin")


class WebServerError(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def end_process(process):
    """Ends a server this module started, by its pid: asked first, then
    killed after 10 s."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def wait_listening(process, port, timeout):
    """Waits until `process` listens on `port` of 127.0.0.1; OSError when it
    ends first or does not listen within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        if process.poll() is not None:
            raise OSError(f"it ended at once (exit code {process.returncode})")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise OSError(f"it did not listen on 127.0.0.1:{port} within {timeout} s")
            time.sleep(0.05)


class LocalWeb:
    """Serves `root`/site. `rate_limits` maps nginx locations ("/slow/",
    "= /a.zip") to rates ("64k" bytes a second). With `tls`, a pair of PEM
    files (certificate, key), it serves the same site over HTTPS too, on a
    port of its own (https_url). With `log_requests`, each request's line,
    status, Range and If-Range go to `access_log` (requests())."""

    def __init__(self, root, rate_limits=None, timeout=20, tls=None, log_requests=False):
        if NGINX is None:
            raise WebServerError("nginx is not installed (Debian's package nginx)")
        self.root = root
        self.site = os.path.join(root, "site")
        os.makedirs(self.site, exist_ok=True)
        self.port = free_port()
        self.tls_port = free_port() if tls else None
        tls_server = ""
        if tls:
            tls_server = f"""  server {{
    listen 127.0.0.1:{self.tls_port} ssl;
    ssl_certificate {tls[0]};
    ssl_certificate_key {tls[1]};
    root {self.site};
  }}
"""
        limits = "".join(f"    location {where} {{ limit_rate {rate}; }}\n"
                         for where, rate in (rate_limits or {}).items())
        self.access_log = os.path.join(root, "access.log")
        logging = "access_log off;"
        if log_requests:
            logging = ("log_format brief '$request|$status|$http_range|$http_if_range';\n"
                       f"  access_log {self.access_log} brief;")
        conf = os.path.join(root, "nginx.conf")
        # As root, nginx would otherwise serve as nobody, who may not read
        # a private temporary folder.
        user = "user root;\n" if os.geteuid() == 0 else ""
        with open(conf, "w") as f:
            f.write(f"""{user}daemon off;
master_process off;
pid {root}/nginx.pid;
error_log {root}/error.log;
events {{ worker_connections 64; }}
http {{
  {logging}
  sendfile on;
  client_body_temp_path {root}/body;
  proxy_temp_path {root}/proxy;
  fastcgi_temp_path {root}/fastcgi;
  uwsgi_temp_path {root}/uwsgi;
  scgi_temp_path {root}/scgi;
  types {{ text/plain txt; application/zip zip; }}
  server {{
    listen 127.0.0.1:{self.port};
    root {self.site};
{limits}  }}
{tls_server}}}
""")
        self.log = os.path.join(root, "nginx-output.log")
        command = [NGINX, "-c", conf, "-p", root + "/", "-e", root + "/error.log"]
        with open(self.log, "wb") as log:
            try:
                self.process = subprocess.Popen(command, stdout=log, stderr=log)
            except OSError as error:
                raise WebServerError(f"{' '.join(command)}: {error}")
        try:
            wait_listening(self.process, self.port, timeout)
        except OSError as error:
            self.stop()
            raise WebServerError(f"nginx ({' '.join(command)}): {error}: " + self.read_log())

    def read_log(self):
        with open(self.log, errors="replace") as log:
            return log.read()[-4000:]

    def requests(self):
        """The logged requests, each a tuple (request line, status, Range,
        If-Range), "-" for a header not sent."""
        try:
            with open(self.access_log, errors="replace") as log:
                # nginx writes a quote as \x22.
                return [tuple(line.rstrip("\n").replace("\\x22", '"').split("|"))
                        for line in log]
        except FileNotFoundError:
            return []

    def path(self, name):
        return os.path.join(self.site, name)

    def url(self, name):
        return f"http://127.0.0.1:{self.port}/{name}"

    def https_url(self, name):
        return f"https://127.0.0.1:{self.tls_port}/{name}"

    def publish(self, name, content):
        with open(self.path(name), "wb") as f:
            f.write(content)

    def stop(self):
        end_process(self.process)
