"""An application in a folder that only an administrator can write (Program
Files): Yes to the question runs the update in this program started again
elevated, which stops the application, downloads, installs and says so, but
never starts the application: the run the user started waits for it and
starts the application itself, as the user.

Under Wine, run as root, every folder is writable, and "runas" starts a
program at once, without a prompt, as the same user. So the folder's
updater.exe is the test build (updater-faults.exe), and the user's run is
told that the folder cannot be written (UPDATER_TEST_FILE_FAULT: its write
probe and unzip.exe are refused access); the elevated run gets no such
fault, as User Account Control gives it an environment of its own
(UPDATER_TEST_ELEVATED_FILE_FAULT is unset). A declined prompt is the
error ERROR_CANCELLED of ShellExecuteExW."""

import os
import unittest

from test_update import DONE, NEW_UPDATER, UpdateBase
from windows_run import (ENV, EXECUTABLE, FAULTY, IDOK, app_bytes, find_window, make_zip, poll,
                         read, setUpModule, tearDownModule, updater_bytes)  # noqa: F401

ACCESS_DENIED, CANCELLED = 5, 1223
UNWRITABLE = f"CreateFileW:.updater-probe-*:always:{ACCESS_DENIED};" \
             f"CreateFileW:unzip.exe:always:{ACCESS_DENIED}"
DECLINED = f"ShellExecuteExW:updater.exe:always:{CANCELLED}"
QUESTION = "Update available"


def windows_path(path):
    """A Linux path as Wine's drive Z: names it."""
    return "Z:" + path.replace("/", "\\")


def elevated_runs():
    """The command lines (argument lists, empty ones left out) of the
    updaters running as the elevated part: Wine shows a program's Windows
    command line in /proc, padded with empty arguments."""
    runs = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                arguments = f.read().decode("utf-8", "replace").split("\0")
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if (len(arguments) > 1 and arguments[0].lower().endswith("\\updater.exe")
                and arguments[1] == "elevated" and state not in ("Z", "X")):
            runs.append([a for a in arguments if a])
    return runs


class ElevationTest(UpdateBase):

    def setUp(self):
        super().setUp()
        self.put("updater.exe", read(FAULTY))

    def start_unwritable(self, faults):
        """The folder's updater checking for 1.1, told that the folder cannot
        be written, with the further `faults`."""
        url = self.web.url
        env = dict(ENV, UPDATER_TEST_FILE_FAULT=";".join([UNWRITABLE, *faults]))
        env.pop("UPDATER_TEST_ELEVATED_FILE_FAULT", None)
        return self.spawn(os.path.join(self.app, "updater.exe"), "My Product", "1.0",
                          url("version.txt"), url("release.zip"), EXECUTABLE, env=env)

    def question(self):
        """Reads the question and says Yes; the Windows id of the process
        that asked."""
        self.window(QUESTION)
        window, _ = self.state(QUESTION)
        self.accept()
        return int(window["pid"])

    def test_yes_runs_the_update_elevated_and_the_user_run_starts_the_application(self):
        self.publish(make_zip({EXECUTABLE: app_bytes("1.1"),
                               "updater.exe": updater_bytes(NEW_UPDATER)}))
        run = self.start_unwritable([])
        user = self.question()

        # The elevated part: another process, started with its mode word and
        # the same parameters, in the folder; the user's run waits for it.
        self.window("Done", timeout=120)
        done, _ = self.state("Done")
        self.assertNotEqual(int(done["pid"]), user, "the Done box is the elevated part's")
        url = self.web.url
        self.assertEqual(elevated_runs(), [[windows_path(os.path.join(self.app, "updater.exe")),
                                            "elevated", "My Product", "1.0", url("version.txt"),
                                            url("release.zip"), EXECUTABLE]])
        self.assertIsNone(run.poll(), "the user's run waits")
        self.assertIsNotNone(self.running_app.poll(), "the elevated part stopped the application")
        self.assertEqual([s[0] for s in self.starts()], ["1.0"], "and did not start it")

        self.answer("Done", DONE, [(IDOK, "OK")])
        self.assertEqual(self.finish(run), 0)
        # The second run cleans up; the user's run started the application.
        self.assert_cleaned_up()
        poll("the elevated part and its second run to end", lambda: not elevated_runs(),
             timeout=30)
        records = self.start_records()
        self.assertEqual([version for version, _, _ in records], ["1.0", "1.1"],
                         "started again exactly once")
        self.assertEqual(records[1][1:], (f'"{EXECUTABLE}"', user),
                         "by the run the user started")
        self.assertTrue(self.content("updater.exe").endswith(NEW_UPDATER))
        self.assertEqual(self.content(EXECUTABLE), app_bytes("1.1"))
        self.assertEqual(self.listing(), [EXECUTABLE, "release.zip", "starts.log", "updater.exe"])

    def test_a_declined_prompt_says_the_folder_is_not_writable_and_changes_nothing(self):
        self.publish(make_zip({EXECUTABLE: app_bytes("1.1"),
                               "updater.exe": updater_bytes(NEW_UPDATER)}))
        before = {name: self.content(name) for name in self.listing()}
        run = self.start_unwritable([DECLINED])
        self.question()
        self.answer("Error", "The update cannot be installed: the folder "
                    f"{windows_path(self.app)} is not writable.", [(IDOK, "OK")])
        self.assertEqual(self.finish(run), 0)
        self.assertEqual(elevated_runs(), [])
        self.assertIsNone(self.running_app.poll(), "the application still runs")
        self.assertEqual(len(self.starts()), 1, "and was not started again")
        self.assertEqual({name: self.content(name) for name in self.listing()}, before)
        self.assertFalse(find_window("Downloading My Product. Tab for progress fields. - "
                                     "Brinwick 1.8"))


if __name__ == "__main__":
    unittest.main()
