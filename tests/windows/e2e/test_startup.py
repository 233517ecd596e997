"""The start of a run: missing parameters end in the "Error" box."""

import unittest

from windows_run import IDOK, WineRunTest, setUpModule, tearDownModule  # noqa: F401


class ErrorBoxTest(WineRunTest):

    def test_missing_parameters_show_all_five_and_end_the_run(self):
        cases = [
            ((), "Invalid perametors. Name: . Version: . Check URL: . ZIP URL: . EXE: "),
            (("My Product", "1.0", "", "http://127.0.0.1:9/a.zip", "my-app.exe"),
             "Invalid perametors. Name: My Product. Version: 1.0. Check URL: . "
             "ZIP URL: http://127.0.0.1:9/a.zip. EXE: my-app.exe"),
            (("My Product", "1.0", "http://127.0.0.1:9/v.txt"),
             "Invalid perametors. Name: My Product. Version: 1.0. "
             "Check URL: http://127.0.0.1:9/v.txt. ZIP URL: . EXE: "),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                run = self.start(*args)
                self.answer("Error", text, [(IDOK, "OK")])
                self.assertEqual(self.finish(run), 0)
                self.assertFalse(self.has("unzip.exe"), "unzip.exe is removed")
                self.assertEqual(self.listing(), ["my-app.exe", "updater.exe"])


if __name__ == "__main__":
    unittest.main()
