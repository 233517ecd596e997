"""Signed releases through the real program: with the vendor's public key as
the sixth parameter, only an archive the vendor signed with minisign is ever
installed. Keys and signatures are made here with Debian's minisign."""

import os
import subprocess
import unittest

from desktop import poll
from release import app_script, make_zip
from test_update import UpdateTest

NOT_SIGNED = "The update for My Product is not signed with the expected key."
NOT_VERIFIED = "The update could not be verified. Press OK to launch the application."


class SignedTest(UpdateTest):

    def setUp(self):
        super().setUp()
        self.keys = self.path("keys")
        os.mkdir(self.keys)
        self.key = self.make_key("vendor")
        self.archive = make_zip({"my-app": app_script("1.1"), "new.txt": b"new"})
        self.initial = self.files()

    def make_key(self, name):
        """A key pair without a password; the public key's base64 line."""
        public, secret = (os.path.join(self.keys, name + ext) for ext in (".pub", ".key"))
        subprocess.run(["minisign", "-G", "-W", "-p", public, "-s", secret], check=True,
                       capture_output=True)
        with open(public) as f:
            return f.read().splitlines()[1]

    def sign(self, content, key="vendor", *options):
        """The .minisig text for `content` signed as release.zip, as a vendor
        signs a release: its version and file name in the trusted comment,
        unless `options` give another."""
        archive = os.path.join(self.keys, "release.zip")
        with open(archive, "wb") as f:
            f.write(content)
        if not any(option in ("-t", "-l") for option in options):
            options += ("-t", "version:1.1\tfile:release.zip")
        subprocess.run(["minisign", "-S", "-s", os.path.join(self.keys, key + ".key"), "-m",
                        archive, *options], check=True, capture_output=True)
        with open(archive + ".minisig", "rb") as f:
            return f.read()

    def publish(self, archive, signature):
        self.nginx.publish("release.zip", archive)
        if signature is not None:
            self.nginx.publish("release.zip.minisig", signature)

    def start_signed(self, key=None):
        return self.start("My Product", "1.0", self.nginx.url("version.txt"),
                          self.nginx.url("release.zip"), self.executable,
                          self.key if key is None else key, cwd=self.app)

    def files(self):
        return {name: self.content(name) for name in os.listdir(self.app)
                if name not in ("starts.log", "unzip.exe")}

    def refused_before_anything(self, run, text):
        """The run says `text` and ends; nothing was stopped or fetched."""
        window = self.window("Error")
        self.assertEqual(self.labels(self.accessible_window(run, "Error")), [text])
        self.press(window, "Return")
        self.assertEqual(self.finish(run), 0)
        self.assertIsNone(self.running_app.poll(), "the application still runs")
        self.assertEqual(self.files(), self.initial)
        self.assertFalse(self.has("release.zip"), "nothing is downloaded")
        self.assertFalse(self.has("unzip.exe"))

    def refused_after_download(self, run):
        """The archive arrives, is refused before a byte of it is extracted,
        and the application 1.0 comes back."""
        self.assertEqual(self.finish_update(run, box="Error"), [NOT_VERIFIED])
        self.assert_app_restarted("1.0")
        poll("the second run to clean up", lambda: not self.has("unzip.exe"))
        self.assertFalse(self.has("release.zip"), "the refused archive is deleted")
        self.assertFalse(self.has("new.txt"), "nothing was extracted")
        self.assertEqual(self.files(), self.initial)

    def answer_yes(self, run):
        self.press(self.window("Update available"), "Return")
        return run

    def test_a_signed_archive_installs(self):
        self.publish(self.archive, self.sign(self.archive))
        self.finish_update(self.answer_yes(self.start_signed()))
        self.assert_app_restarted("1.1")
        self.assertEqual(self.content("new.txt"), b"new")

    def test_without_a_key_an_unsigned_archive_still_installs(self):
        self.publish(self.archive, None)
        self.finish_update(self.answer_yes(self.start_signed(key="")))
        self.assert_app_restarted("1.1")

    def test_a_changed_archive_is_refused_after_the_download(self):
        signature = self.sign(self.archive)
        changed = bytearray(self.archive)
        changed[len(changed) // 2] ^= 0x01
        self.publish(bytes(changed), signature)
        self.refused_after_download(self.answer_yes(self.start_signed()))

    def test_a_signature_for_another_file_name_is_refused(self):
        self.publish(self.archive, self.sign(self.archive, "vendor", "-t",
                                             "version:1.1\tfile:app-0.9.zip\thashed"))
        self.refused_after_download(self.answer_yes(self.start_signed()))

    def test_a_release_signed_for_another_version_is_refused_before_anything_is_stopped(self):
        # An old release, signed long ago, served again as the latest.
        cases = {
            "an older version": "version:1.0.5\tfile:release.zip",
            "no version at all": "timestamp:1\tfile:release.zip\thashed",
            "two versions, one of them another": "version:1.1\tversion:0.9\tfile:release.zip",
        }
        for case, comment in cases.items():
            with self.subTest(case):
                self.publish(self.archive, self.sign(self.archive, "vendor", "-t", comment))
                self.refused_before_anything(self.start_signed(), NOT_SIGNED)

    def test_the_version_is_read_as_the_version_text_is(self):
        self.nginx.publish("version.txt", b"1.1.0\n")
        self.publish(self.archive, self.sign(self.archive, "vendor", "-t",
                                             "version:1.1\tfile:release.zip"))
        self.finish_update(self.answer_yes(self.start_signed()))
        self.assert_app_restarted("1.1")

    def test_with_a_key_a_lower_latest_version_is_no_update(self):
        self.nginx.publish("version.txt", b"0.9\n")
        self.publish(self.archive, self.sign(self.archive, "vendor", "-t",
                                             "version:0.9\tfile:release.zip"))
        run = self.start_signed()
        self.assertEqual(self.finish(run), 0)
        self.assertIsNone(self.running_app.poll(), "the application still runs")
        self.assertEqual(self.files(), self.initial)
        self.assertFalse(self.has("unzip.exe"))

    def test_what_the_key_did_not_sign_is_refused_before_anything_is_stopped(self):
        self.make_key("intruder")
        legacy = self.sign(self.archive, "vendor", "-l")
        cases = {
            "another key": self.sign(self.archive, "intruder"),
            "no signature on the server": None,
            "the legacy form": legacy,
            "a malformed file": b"untrusted comment: x\nnot base64\n",
        }
        for case, signature in cases.items():
            with self.subTest(case):
                if os.path.exists(self.nginx.path("release.zip.minisig")):
                    os.remove(self.nginx.path("release.zip.minisig"))
                self.publish(self.archive, signature)
                self.refused_before_anything(self.start_signed(), NOT_SIGNED)

    def test_a_key_that_is_not_one_ends_the_run(self):
        self.publish(self.archive, self.sign(self.archive))
        for key in (self.key[:-1], "RW" + "A" * 54, self.key + "=", "not a key"):
            with self.subTest(key):
                self.refused_before_anything(
                    self.start_signed(key), "The public key given to the updater is not valid.")


if __name__ == "__main__":
    unittest.main()
