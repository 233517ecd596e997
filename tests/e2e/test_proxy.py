"""Whole updates through the proxy that the desktop's settings name: tinyproxy
on 127.0.0.1 between the real program and nginx, and GNOME's proxy settings
in a keyfile of the test's own, which GIO reads for the program."""

import os
import unittest

from desktop import poll
from release import app_script, make_zip
from test_update import UpdateTest
from local_proxy import LocalProxy  # found through release's path

# The variables libcurl would take the proxy from, which would win over
# the settings.
PROXY_VARIABLES = ("http_proxy", "https_proxy", "HTTPS_PROXY", "HTTP_PROXY", "all_proxy",
                   "ALL_PROXY", "no_proxy", "NO_PROXY")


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
        self.proxy = LocalProxy(self.path("proxy"), login)

    def forwarded(self):
        """What tinyproxy forwarded to nginx, as (method, path)."""
        origin = f"http://127.0.0.1:{self.nginx.port}"
        for method, url in self.proxy.requests():
            self.assertTrue(url.startswith(origin + "/"), f"tinyproxy forwarded {url}")
        return {(method, url[len(origin):]) for method, url in self.proxy.requests()}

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
        self.assertEqual(self.forwarded(), expected)

    def test_a_bypass_entry_or_mode_none_sends_nothing_through_the_proxy(self):
        self.start_proxy()
        for proxy_settings in ("mode='manual'\nignore-hosts=['127.0.0.1']\n",
                               "mode='none'\nignore-hosts=@as []\n"):
            with self.subTest(proxy_settings):
                self.update_completes(self.settings_env(proxy_settings, self.proxy_http()))
                self.assertIn(("GET", "/release.zip"), self.served())
                self.assertEqual(self.forwarded(), set())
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
        self.assertEqual(self.forwarded(), self.served())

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
        self.assertIn(("GET", "/version.txt"), self.forwarded())
        self.assertEqual(self.served(), set(), "nothing got past the proxy")
        self.assertIsNone(self.running_app.poll(), "the application still runs")


if __name__ == "__main__":
    unittest.main()
