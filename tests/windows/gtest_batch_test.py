#!/usr/bin/env python3
"""The one run of a GoogleTest program and the entries that read their tests'
results from it (scripts/lib/gtest_batch.py), against stand-ins for the program
that print what a run prints: all tests to the end, a crash in the middle, a
clean run that ends with an error.

    gtest_batch_test.py
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BATCH = os.path.join(ROOT, "scripts", "lib", "gtest_batch.py")

# What GoogleTest prints for three tests, the second failing and the third
# skipped, and a fourth whose name begins with the first's.
WHOLE_RUN = """Running main() from gtest_main.cc
[==========] Running 4 tests from 1 test suite.
[----------] 4 tests from Suite
[ RUN      ] Suite.Passes
a line the test printed
[       OK ] Suite.Passes (1 ms)
[ RUN      ] Suite.Fails
./a_test.cpp:12: Failure
Expected equality of these values:
  1
  2
[  FAILED  ] Suite.Fails (0 ms)
[ RUN      ] Suite.Skips
./a_test.cpp:20: Skipped
no table on this system
[  SKIPPED ] Suite.Skips (0 ms)
[ RUN      ] Suite.PassesToo
[       OK ] Suite.PassesToo (0 ms)
[----------] 4 tests from Suite (1 ms total)

[==========] 4 tests from 1 test suite ran. (2 ms total)
[  PASSED  ] 2 tests.
"""

# Ended inside the second test.
CRASHED_RUN = WHOLE_RUN.split("./a_test.cpp:12")[0] + "half a line"


class GtestBatchTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="gtest-batch-test-")
        self.log = os.path.join(self.folder, "runs", "prog.log")

    def tearDown(self):
        shutil.rmtree(self.folder)

    def program(self, output, code):
        """A stand-in program that prints output and ends with code."""
        text = os.path.join(self.folder, "output.txt")
        with open(text, "w") as f:
            f.write(output)
        return [sys.executable, "-c", f"import sys; sys.stdout.write(open({text!r}).read()); sys.exit({code})"]

    def batch(self, *arguments):
        return subprocess.run([sys.executable, BATCH, *arguments], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)

    def test_a_run_to_the_end_passes_and_each_entry_ends_as_its_test(self):
        for code in (0, 1):
            with self.subTest(exit_code=code):
                run = self.batch("run", self.log, *self.program(WHOLE_RUN, code))
                self.assertEqual(run.returncode, 0, run.stdout)
                self.assertEqual(run.stdout, WHOLE_RUN)
        # (test, exit code, first and last line printed, a line that must not be printed)
        cases = [
            ("Suite.Passes", 0, "[ RUN      ] Suite.Passes", "[       OK ] Suite.Passes (1 ms)", "Suite.PassesToo"),
            ("Suite.Fails", 1, "[ RUN      ] Suite.Fails", "[  FAILED  ] Suite.Fails (0 ms)", "Suite.Passes"),
            ("Suite.Skips", 0, "[ RUN      ] Suite.Skips", "[  SKIPPED ] Suite.Skips (0 ms)", "Failure"),
            ("Suite.PassesToo", 0, "[ RUN      ] Suite.PassesToo", "[       OK ] Suite.PassesToo (0 ms)",
             "a line the test printed"),
        ]
        for name, code, first, last, absent in cases:
            with self.subTest(test=name):
                case = self.batch("case", self.log, name)
                lines = case.stdout.splitlines()
                self.assertEqual(case.returncode, code, case.stdout)
                self.assertEqual((lines[0], lines[-1]), (first, last))
                self.assertNotIn(absent, case.stdout)
        self.assertIn("no table on this system", self.batch("case", self.log, "Suite.Skips").stdout)
        self.assertIn("Expected equality", self.batch("case", self.log, "Suite.Fails").stdout)
        missing = self.batch("case", self.log, "Suite.NotThere")
        self.assertEqual(missing.returncode, 1)
        self.assertIn("is not in the program's run", missing.stdout)

    def test_a_run_that_ends_early_fails_and_says_where(self):
        run = self.batch("run", self.log, *self.program(CRASHED_RUN, 3))
        self.assertEqual(run.returncode, 3)
        self.assertIn("the program ended before the end of its tests (exit code 3)", run.stdout)
        # The test before the crash keeps its result; the one it ended in fails,
        # with what it printed; the one after was never reached.
        cases = [("Suite.Passes", 0, ""), ("Suite.Fails", 1, "the program ended during Suite.Fails"),
                 ("Suite.Skips", 1, "which ended before it came to it")]
        for name, code, says in cases:
            with self.subTest(test=name):
                case = self.batch("case", self.log, name)
                self.assertEqual(case.returncode, code, case.stdout)
                self.assertIn(says, case.stdout)
        self.assertIn("half a line", self.batch("case", self.log, "Suite.Fails").stdout)

    def test_a_run_to_the_end_with_another_exit_code_fails(self):
        run = self.batch("run", self.log, *self.program(WHOLE_RUN, 5))
        self.assertEqual(run.returncode, 5)
        self.assertIn("ran its tests but ended with exit code 5", run.stdout)

    def test_each_run_starts_its_log_afresh(self):
        self.batch("run", self.log, *self.program(WHOLE_RUN, 1))
        self.batch("run", self.log, *self.program(CRASHED_RUN, 3))
        self.assertEqual(self.batch("case", self.log, "Suite.PassesToo").returncode, 1)

    def test_without_a_run_every_entry_fails(self):
        case = self.batch("case", self.log, "Suite.Passes")
        self.assertEqual(case.returncode, 1)
        self.assertIn("no run of the program to read", case.stdout)


if __name__ == "__main__":
    unittest.main()
