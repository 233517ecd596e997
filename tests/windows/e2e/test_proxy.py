"""The proxy that the user's Internet Settings choose, with the real Windows
program: tinyproxy on 127.0.0.1 logs every request it forwards, nginx every
request it serves, and the settings are the record WinHTTP reads them from
(HKCU\\...\\Internet Settings\\Connections\\DefaultConnectionSettings) in
this prefix, put back as they were after each test.

What Wine's WinHTTP (Wine 8) does with a PAC file's answer for 127.0.0.1:
it takes it as it is, with no rule of its own for the loopback addresses,
so a PAC file can send a request to 127.0.0.1 through the proxy here."""

import itertools
import os
import re
import subprocess

from test_update import DONE, YES_NO, UpdateBase
from windows_run import (ENV, EXECUTABLE, WINE, LocalWeb, app_bytes, make_zip, setUpModule,
                         tearDownModule)  # noqa: F401
from local_proxy import LocalProxy  # noqa: E402  (found through windows_run's path)
from local_web import free_port  # noqa: E402

CONNECTIONS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"
RECORD = "DefaultConnectionSettings"
# The flags of the record: the check boxes of the LAN settings dialog.
# "Direct" stays set beside the others, as in the records Internet Options
# writes; automatic detection (0x8) is never set here, since it would look
# for a PAC file beyond 127.0.0.1.
DIRECT, MANUAL, PAC_URL = 0x1, 0x2, 0x4

# Wine hands the Unix environment to the program, and a proxy variable
# there would decide before the settings do.
PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "no_proxy")
CLEAN_ENV = {name: value for name, value in ENV.items() if name.lower() not in PROXY_VARIABLES}
changes = itertools.count(1)


def settings_record(flags, proxy="", bypass="", pac_url=""):
    """The record as Internet Options writes it: a version (0x46), a
    counter of changes, the flags, the proxy, the bypass list and the PAC
    URL each after its length, then fields WinHTTP does not read."""
    def text(value):
        data = value.encode("ascii")
        return len(data).to_bytes(4, "little") + data
    return (b"".join(n.to_bytes(4, "little") for n in (0x46, next(changes), flags))
            + text(proxy) + text(bypass) + text(pac_url) + bytes(32))


def wine_reg(*args):
    done = subprocess.run([WINE, "reg", *args], env=CLEAN_ENV, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120)
    return done.returncode, done.stdout.decode("utf-8", "replace")


def read_settings():
    """The record's bytes; None when there is none."""
    status, output = wine_reg("query", CONNECTIONS, "/v", RECORD)
    found = re.search(RECORD + r"\s+REG_BINARY\s+([0-9A-Fa-f]*)", output)
    if status != 0 or not found:
        return None
    return bytes.fromhex(found[1])


def write_settings(record):
    status, output = wine_reg("add", CONNECTIONS, "/v", RECORD, "/t", "REG_BINARY", "/f",
                              "/d", record.hex())
    if status != 0:
        raise AssertionError(f"wine reg add failed ({status}): {output}")
    if read_settings() != record:
        raise AssertionError(f"the settings read back are not the ones written: {output}")


class ProxyTest(UpdateBase):
    """The application 1.0 running, a web server that logs its requests,
    tinyproxy, and the prefix's settings put back after the test."""

    def setUp(self):
        saved = read_settings()
        self.assertIsNotNone(saved, "the prefix has no Internet Settings record")
        self.addCleanup(write_settings, saved)
        super().setUp()
        # The web server of WineRunTest does not log; this one does.
        self.web.stop()
        self.web = LocalWeb(self.path("logged-web"), log_requests=True)
        self.web.publish("version.txt", b"1.1")
        self.proxy = LocalProxy(self.path("proxy"))
        self.addCleanup(self.proxy.stop)

    def spawn(self, program, *args, env=None):
        return super().spawn(program, *args, env=env or CLEAN_ENV)

    def served(self):
        """The requests nginx served: (method, path) each."""
        return [tuple(line.split(" ")[:2]) for line, *_ in self.web.requests()]

    def forwarded(self):
        """The requests tinyproxy forwarded to nginx: (method, path) each."""
        origin = f"http://127.0.0.1:{self.web.port}"
        for method, url in self.proxy.requests():
            self.assertTrue(url.startswith(origin + "/"), f"tinyproxy forwarded {url}")
        return [(method, url[len(origin):]) for method, url in self.proxy.requests()]

    def check_and_decline(self):
        """A run that checks for 1.1, shows the question and is answered No."""
        self.publish(os.urandom(3 << 19))
        run = self.start_update()
        self.answer("Update available",
                    "There is an update available for My Product. Your version: 1.0.0. "
                    "Latest version: 1.1. Size: 2 MB. Would you like To download this update?",
                    YES_NO, keys=("Tab", "Return"))
        self.assertEqual(self.finish(run), 0)

    def assert_whole_update(self):
        self.assertEqual(self.content(EXECUTABLE), app_bytes("1.1"))
        served = self.served()
        paths = [path for _, path in served]
        self.assertEqual(paths[0], "/version.txt", served)
        # The size probe and the download, at least.
        self.assertGreaterEqual(paths.count("/release.zip"), 2, served)
        self.assertEqual(set(paths), {"/version.txt", "/release.zip"}, served)

    def test_a_manual_proxy_with_loopback_through_it_carries_every_request_of_an_update(self):
        write_settings(settings_record(DIRECT | MANUAL, self.proxy.address(), "<-loopback>"))
        self.update(make_zip({EXECUTABLE: app_bytes("1.1")}), "Done", DONE, "1.1")
        self.assert_whole_update()
        # Every request nginx served came through tinyproxy, in the same order.
        self.assertEqual(self.forwarded(), self.served())

    def test_settings_that_leave_127_0_0_1_direct_send_nothing_through_the_proxy(self):
        cases = [
            ("direct", settings_record(DIRECT, self.proxy.address())),
            # 127.0.0.1 goes direct unless the list says <-loopback>.
            ("manual proxy, loopback implicitly bypassed",
             settings_record(DIRECT | MANUAL, self.proxy.address(), "127.0.0.1")),
            ("manual proxy, loopback through it but 127.0.0.1 in the bypass list",
             settings_record(DIRECT | MANUAL, self.proxy.address(), "<-loopback>;127.0.0.1")),
        ]
        for name, record in cases:
            with self.subTest(name):
                write_settings(record)
                served_before, forwarded_before = len(self.served()), len(self.forwarded())
                self.check_and_decline()
                served = self.served()[served_before:]
                self.assertEqual(served, [("GET", "/version.txt"), ("HEAD", "/release.zip")])
                self.assertEqual(self.forwarded()[forwarded_before:], [])

    def test_a_pac_file_sends_the_version_text_through_the_proxy_and_the_archive_direct(self):
        pac_web = LocalWeb(self.path("pac-web"), log_requests=True)
        self.addCleanup(pac_web.stop)
        pac_web.publish("proxy.pac", (
            "function FindProxyForURL(url, host) {\n"
            f"  if (host == '127.0.0.1' && url.indexOf(':{self.web.port}/version.txt') >= 0)\n"
            f"    return 'PROXY {self.proxy.address()}';\n"
            "  return 'DIRECT';\n"
            "}\n").encode())
        # The PAC file's answer wins over the manual proxy, which nothing
        # listens on: a request that fell back to it would fail.
        write_settings(settings_record(DIRECT | MANUAL | PAC_URL, f"127.0.0.1:{free_port()}",
                                       "<-loopback>", pac_web.url("proxy.pac")))
        self.update(make_zip({EXECUTABLE: app_bytes("1.1")}), "Done", DONE, "1.1")
        self.assert_whole_update()
        self.assertTrue(pac_web.requests(), "the PAC file was never fetched")
        self.assertEqual(self.forwarded(), [("GET", "/version.txt")])

