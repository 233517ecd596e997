"""Whole updates with the real Windows program: the question, the download,
the extraction, the new updater.exe and the application started again."""

import os
import subprocess
import unittest

from windows_run import (EXECUTABLE, IDNO, IDOK, IDYES, TLS_CERTS, LocalWeb, WineRunTest,
                         app_bytes, make_zip, poll, setUpModule, tearDownModule,
                         updater_bytes)  # noqa: F401

NEW_UPDATER = b"\n-- the new updater --"
DONE = "Update complete! Press OK to launch the updated application!"
NOT_INSTALLED = "The update could not be installed. Press OK to launch the application."
YES_NO = [(IDYES, "&Yes"), (IDNO, "&No")]


class UpdateBase(WineRunTest):
    """The application 1.0 running, and the steps of an update."""

    def setUp(self):
        super().setUp()
        self.running_app = self.start_app()

    def publish(self, archive, web=None):
        (web or self.web).publish("release.zip", archive)
        # Whole megabytes, half away from zero.
        self.size_mb = (len(archive) + (1 << 19)) >> 20

    def accept(self):
        """Checks the question and answers Yes."""
        size_mb = self.size_mb
        self.answer("Update available",
                    "There is an update available for My Product. Your version: 1.0.0. "
                    f"Latest version: 1.1. Size: {size_mb} MB. "
                    "Would you like To download this update?", YES_NO)

    def assert_app_started_again(self, version):
        poll(f"the application {version} to start again (starts: {self.starts()})",
             lambda: len(self.starts()) >= 2, timeout=60)
        starts = self.starts()
        self.assertEqual([s[0] for s in starts], ["1.0", version])
        # Started by the second run with no arguments, in double quotes.
        self.assertEqual(starts[1][1], f'"{EXECUTABLE}"')
        self.assertIsNotNone(self.running_app.poll(), "the running application was stopped")

    def update(self, archive, title, text, version, web=None, url=None):
        """Publishes `archive` and runs the update, Yes to the question and
        OK to the box `title` that ends it; the run ends with 0, the
        application `version` comes back and the second run cleans up.
        `web` serves the archive (the test's own server by default), `url`
        names its files (web.url by default)."""
        web = web or self.web
        url = url or web.url
        self.publish(archive, web)
        run = self.start_update(url=url)
        self.accept()
        self.answer(title, text, [(IDOK, "OK")])
        self.assertEqual(self.finish(run), 0)
        self.assert_app_started_again(version)
        self.assert_cleaned_up()

    def assert_cleaned_up(self):
        poll(f"the second run to clean up (folder: {self.listing()})",
             lambda: not self.has("updater2.exe") and not self.has("unzip.exe"), timeout=60)


class UpdateTest(UpdateBase):

    def test_the_question_says_both_versions_and_the_size_and_no_ends_the_run(self):
        # 1.5 MB shows as 2 MB.
        self.web.publish("release.zip", os.urandom(3 << 19))
        run = self.start("My Product", "1.0", self.web.url("version.txt"),
                         self.web.url("release.zip"), EXECUTABLE)
        self.answer("Update available",
                    "There is an update available for My Product. Your version: 1.0.0. "
                    "Latest version: 1.1. Size: 2 MB. Would you like To download this update?",
                    YES_NO, keys=("Tab", "Return"))
        self.assertEqual(self.finish(run), 0)
        self.assertEqual(self.listing(), [EXECUTABLE, "starts.log", "updater.exe"])
        self.assertIsNone(self.running_app.poll(), "No leaves the application running")

    def test_an_archive_with_a_new_updater_replaces_it(self):
        self.update(make_zip({EXECUTABLE: app_bytes("1.1"),
                              "updater.exe": updater_bytes(NEW_UPDATER)}), "Done", DONE, "1.1")
        self.assertTrue(self.content("updater.exe").endswith(NEW_UPDATER))
        self.assertEqual(self.content(EXECUTABLE), app_bytes("1.1"))
        self.assertEqual(self.listing(), [EXECUTABLE, "release.zip", "starts.log", "updater.exe"])

    def test_a_whole_update_over_https(self):
        # libcurl loads Windows' TLS layer only when a request needs it, so
        # the first HTTPS request of a run must find it loaded.
        certs = self.path("certs")
        os.mkdir(certs)
        subprocess.run([TLS_CERTS, certs], check=True, timeout=60)
        web = LocalWeb(self.path("tls-web"),
                       tls=(os.path.join(certs, "good.pem"), os.path.join(certs, "good.key")))
        self.addCleanup(web.stop)
        web.publish("version.txt", b"1.1")
        self.update(make_zip({EXECUTABLE: app_bytes("1.1")}), "Done", DONE, "1.1",
                    web=web, url=web.https_url)

    def test_an_archive_without_an_updater_keeps_the_old_one(self):
        old = self.content("updater.exe")
        # A folder the application has already: its files are replaced.
        os.mkdir(os.path.join(self.app, "data"))
        self.put("data/old.txt", b"1.0")
        self.put("data/both.txt", b"1.0")
        self.update(make_zip({EXECUTABLE: app_bytes("1.1"), "data/both.txt": b"1.1",
                              "data/new.txt": b"1.1"}), "Done", DONE, "1.1")
        self.assertEqual(self.content("updater.exe"), old)
        self.assertEqual(self.listing(), ["data", EXECUTABLE, "release.zip", "starts.log",
                                          "updater.exe"])
        self.assertEqual([(name, self.content("data/" + name))
                          for name in sorted(os.listdir(os.path.join(self.app, "data")))],
                         [("both.txt", b"1.1"), ("new.txt", b"1.1"), ("old.txt", b"1.0")])

    def test_an_updater2_left_by_an_earlier_run_is_cleaned_up(self):
        self.put("updater2.exe", b"left by an earlier run")
        self.update(make_zip({EXECUTABLE: app_bytes("1.1"),
                              "updater.exe": updater_bytes(NEW_UPDATER)}), "Done", DONE, "1.1")
        self.assertTrue(self.content("updater.exe").endswith(NEW_UPDATER))
        self.assertEqual(self.listing(), [EXECUTABLE, "release.zip", "starts.log", "updater.exe"])

    def test_entries_under_one_folder_land_in_that_folder(self):
        old = self.content("updater.exe")
        self.put("data.txt", b"1.0")
        self.update(make_zip({
            "v1.1/" + EXECUTABLE: app_bytes("1.1"), "v1.1/updater.exe": updater_bytes(NEW_UPDATER),
            "v1.1/sub/data.txt": b"1.1"}), "Done", DONE, "1.0")
        self.assertEqual(self.content("updater.exe"), old)
        self.assertEqual(self.content("data.txt"), b"1.0")
        self.assertTrue(self.content("v1.1/updater.exe").endswith(NEW_UPDATER))
        self.assertEqual(self.content("v1.1/sub/data.txt"), b"1.1")
        self.assertEqual(self.listing(), ["data.txt", EXECUTABLE, "release.zip", "starts.log",
                                          "updater.exe", "v1.1"])

    def test_a_damaged_archive_installs_nothing_and_the_application_comes_back(self):
        old_updater, old_app = self.content("updater.exe"), self.content(EXECUTABLE)
        # The first entries are whole; the last one's data is damaged midway.
        data = os.urandom(64 << 10)
        archive = bytearray(make_zip({EXECUTABLE: app_bytes("1.1"),
                                      "updater.exe": updater_bytes(NEW_UPDATER),
                                      "data.bin": data}))
        at = len(archive) - (48 << 10)
        for i in range(at, at + 64):
            archive[i] ^= 0x5A
        self.update(bytes(archive), "Error", NOT_INSTALLED, "1.0")
        self.assertEqual(self.content("updater.exe"), old_updater)
        self.assertEqual(self.content(EXECUTABLE), old_app)
        self.assertEqual(self.listing(), [EXECUTABLE, "release.zip", "starts.log", "updater.exe"])

    def test_an_encrypted_entry_fails_the_update_at_once(self):
        # UnZip would ask for the password on a console nobody sees.
        work = self.path("zip")
        os.mkdir(work)
        for name, content in ((EXECUTABLE, app_bytes("1.1")), ("secret.txt", b"secret")):
            with open(os.path.join(work, name), "wb") as f:
                f.write(content)
        subprocess.run(["zip", "-q", "release.zip", EXECUTABLE], cwd=work, check=True)
        subprocess.run(["zip", "-q", "-P", "password", "release.zip", "secret.txt"], cwd=work,
                       check=True)
        old_app = self.content(EXECUTABLE)
        with open(os.path.join(work, "release.zip"), "rb") as f:
            self.update(f.read(), "Error", NOT_INSTALLED, "1.0")
        self.assertEqual(self.content(EXECUTABLE), old_app)
        self.assertFalse(self.has("secret.txt"))


if __name__ == "__main__":
    unittest.main()
