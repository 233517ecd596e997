"""Whole updates through the proxy that the desktop's settings name: tinyproxy
on 127.0.0.1 between the real program and nginx, and GNOME's proxy settings
in a keyfile of the test's own, which GIO reads for the program."""

import os
import re
import shutil
import socket
import subprocess
import time
import unittest

from desktop import poll
from release import app_script, make_zip
from test_update import UpdateTest

TINYPROXY = shutil.which("tinyproxy") or shutil.which("tinyproxy", path="/usr/bin:/usr/sbin")

# The variables libcurl would take the proxy from, which would win over
# the settings.
PROXY_VARIABLES = ("http_proxy", "https_proxy", "HTTPS_PROXY", "HTTP_PROXY", "all_proxy",
                   "ALL_PROXY", "no_proxy", "NO_PROXY")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Tinyproxy:
    """tinyproxy in the foreground on a free port of 127.0.0.1, its
    configuration and log in `root`; with `login` (user, password) it asks
    for Basic authentication."""

    def __init__(self, root, login=None):
        if TINYPROXY is None:
            raise unittest.SkipTest("tinyproxy is not installed (Debian's package tinyproxy)")
        os.makedirs(root, exist_ok=True)
        self.port = free_port()
        self.log = os.path.join(root, "tinyproxy.log")
        conf = os.path.join(root, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write(f"Port {self.port}\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n"
                    f"LogFile \"{self.log}\"\nLogLevel Connect\n")
            if login:
                f.write(f"BasicAuth {login[0]} {login[1]}\n")
        self.output = open(os.path.join(root, "tinyproxy-output.log"), "wb")
        self.process = subprocess.Popen([TINYPROXY, "-d", "-c", conf],
                                        stdout=self.output, stderr=self.output)
        deadline = time.monotonic() + 20
        while True:
            if self.process.poll() is not None:
                self.output.close()
                raise AssertionError("tinyproxy ended at once")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline:
                    self.stop()
                    raise AssertionError(f"tinyproxy did not listen on port {self.port}")
                time.sleep(0.05)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.output.close()

    def requests(self):
        """The requests it was sent, as (method, path) for our server's URLs."""
        try:
            with open(self.log, errors="replace") as log:
                text = log.read()
        except FileNotFoundError:
            return set()
        return set(re.findall(r"Request \(file descriptor \d+\): (\w+) http://127\.0\.0\.1:\d+(\S*) ",
                              text))


class ProxyTest(UpdateTest):
    """An update with GNOME's proxy settings, read through GIO's keyfile
    backend from the test's folder, never the user's."""

    def setUp(self):
        super().setUp()
        self.proxy = None

    def tearDown(self):
        if self.proxy is not None:
            self.proxy.stop()
        super().tearDown()

    def start_proxy(self, login=None):
        self.proxy = Tinyproxy(self.path("proxy"), login)

    def settings_env(self, proxy_settings, http_settings=""):
        """The program's environment with these settings: the groups
        [system/proxy] and [system/proxy/http] of the keyfile."""
        folder = self.path("config/glib-2.0/settings")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "keyfile"), "w") as f:
            f.write("[system/proxy]\n" + proxy_settings + "\n[system/proxy/http]\n" +
                    http_settings)
        env = {name: value for name, value in os.environ.items() if name not in PROXY_VARIABLES}
        env.update(GSETTINGS_BACKEND="keyfile", XDG_CONFIG_HOME=self.path("config"),
                   XDG_CURRENT_DESKTOP="GNOME")
        return env

    def proxy_http(self, login=None):
        text = f"host='127.0.0.1'\nport={self.proxy.port}\n"
        if login:
            text += (f"use-authentication=true\nauthentication-user='{login[0]}'\n"
                     f"authentication-password='{login[1]}'\n")
        return text

    def served(self):
        """What nginx was asked for, as (method, path)."""
        return {tuple(line.split()[:2]) for line, *_ in self.nginx.requests()}

    def update_completes(self, env):
        self.nginx.publish("release.zip", make_zip({"my-app": app_script("1.1")}))
        self.assertEqual(self.finish_update(self.update(env=env)),
                         ["Update complete! Press OK to launch the updated application!"])
        self.assert_app_restarted("1.1")
        poll("the second run to clean up", lambda: not self.has("unzip.exe"))

    def test_every_request_of_an_update_goes_through_the_manual_proxy(self):
        self.start_proxy()
        # GNOME's own list would send 127.0.0.1 direct.
        env = self.settings_env("mode='manual'\nignore-hosts=@as []\n", self.proxy_http())
        self.update_completes(env)
        expected = {("GET", "/version.txt"), ("HEAD", "/release.zip"), ("GET", "/release.zip")}
        self.assertEqual(self.served(), expected)
        self.assertEqual(self.proxy.requests(), expected)

    def test_a_bypass_entry_or_mode_none_sends_nothing_through_the_proxy(self):
        self.start_proxy()
        for proxy_settings in ("mode='manual'\nignore-hosts=['127.0.0.1']\n",
                               "mode='none'\nignore-hosts=@as []\n"):
            with self.subTest(proxy_settings):
                self.update_completes(self.settings_env(proxy_settings, self.proxy_http()))
                self.assertIn(("GET", "/release.zip"), self.served())
                self.assertEqual(self.proxy.requests(), set())
                # The next round updates 1.0 again.
                self.put(self.executable, app_script("1.0"))
                os.remove(os.path.join(self.app, "starts.log"))
                os.remove(os.path.join(self.app, "release.zip"))
                self.running_app = self.start_app()

    def test_the_login_in_the_settings_opens_a_proxy_that_asks_for_one(self):
        # tinyproxy takes only letters, digits, ".", "_" and "-" in a login.
        login = ("alice", "s3cr.t-9")
        self.start_proxy(login)
        env = self.settings_env("mode='manual'\nignore-hosts=@as []\n", self.proxy_http(login))
        self.update_completes(env)
        self.assertEqual(self.proxy.requests(), self.served())

    def test_a_wrong_login_is_a_network_error(self):
        self.start_proxy(("alice", "s3cret"))
        env = self.settings_env("mode='manual'\nignore-hosts=@as []\n",
                                self.proxy_http(("alice", "wrong")))
        self.nginx.publish("release.zip", make_zip({"my-app": app_script("1.1")}))
        run = self.start("My Product", "1.0", self.nginx.url("version.txt"),
                         self.nginx.url("release.zip"), self.executable, cwd=self.app, env=env)
        window = self.window("Error")
        self.assertEqual(self.labels(self.accessible_window(run, "Error")), ["Network error"])
        self.press(window, "Return")
        self.assertEqual(self.finish(run), 0)
        self.assertIn(("GET", "/version.txt"), self.proxy.requests())
        self.assertEqual(self.served(), set(), "nothing got past the proxy")
        self.assertIsNone(self.running_app.poll(), "the application still runs")


if __name__ == "__main__":
    unittest.main()
