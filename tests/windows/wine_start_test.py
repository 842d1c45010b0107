#!/usr/bin/env python3
"""The harness's second start of a test program that Wine did not start at all
(scripts/lib/wine_start.py), against a stand-in `wine` on PATH that plays each
start as its case says: silent and failed (Wine's start-up failure), silent and
hung, or started (it prints) with some exit code.

    wine_start_test.py
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(ROOT, "scripts", "lib"))
import wine_start  # noqa: E402

# The stand-in for wine: start number N (counted in its folder) plays the N-th
# word of FAKE_STARTS. "silent:CODE" ends at once with CODE and prints nothing;
# "hang" prints nothing and sleeps; "ran:CODE" prints a banner and its arguments
# and ends with CODE.
FAKE_WINE = r"""#!/bin/sh
here=$(dirname "$0")
n=$(($(cat "$here/starts" 2>/dev/null || echo 0) + 1))
echo $n >"$here/starts"
play=$(echo "$FAKE_STARTS" | cut -d' ' -f$n)
case $play in
  silent:*) exit ${play#silent:} ;;
  hang) exec sleep 600 ;;
  ran:*) echo "[==========] Running the tests of $*"; exit ${play#ran:} ;;
esac
echo "no play for start $n" >&2
exit 99
"""

def read(path):
    if not os.path.exists(path):
        return ""
    with open(path) as f:
        return f.read()


BANNER = "[==========] Running the tests of prog.exe --gtest_filter=A.B\n"


class WineStartTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="wine-start-test-")
        fake = os.path.join(self.folder, "wine")
        with open(fake, "w") as f:
            f.write(FAKE_WINE)
        os.chmod(fake, 0o755)
        self.log = os.path.join(self.folder, "start.log")

    def tearDown(self):
        shutil.rmtree(self.folder)

    def forget_starts(self):
        starts = os.path.join(self.folder, "starts")
        if os.path.exists(starts):
            os.remove(starts)

    def run_harness(self, starts, limit_s=None):
        env = dict(os.environ, PATH=self.folder + os.pathsep + os.environ["PATH"], FAKE_STARTS=starts,
                   TAMLIN_WINE_START_LOG=self.log, PYTHONDONTWRITEBYTECODE="1")
        command = [sys.executable, os.path.join(ROOT, "scripts", "lib", "wine_start.py"),
                   "prog.exe", "--gtest_filter=A.B"]
        if limit_s is not None:
            # The module's limit, made short for the hanging start.
            command = [sys.executable, "-c",
                       "import sys; sys.path.insert(0, sys.argv[1]); import wine_start;"
                       f" wine_start.START_LIMIT_S = {limit_s}; sys.exit(wine_start.main(sys.argv[1:]))",
                       os.path.join(ROOT, "scripts", "lib"), "prog.exe", "--gtest_filter=A.B"]
        # A start that is never ended would keep the harness waiting far longer.
        done = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60)
        starts_file = os.path.join(self.folder, "starts")
        made = int(read(starts_file) or 0)
        logged = read(self.log).splitlines()
        return done, made, logged

    def test_each_start_is_judged_by_whether_the_program_printed(self):
        # (starts played, exit code, starts made, lines in the start log, output)
        cases = [
            ("ran:0", 0, 1, 0, BANNER),
            # A test that ran and failed keeps its failure and is not started again.
            ("ran:1 ran:0", 1, 1, 0, BANNER),
            ("ran:3 ran:0", 3, 1, 0, BANNER),
            # Wine's start-up failure: nothing printed. One more start, and a log line.
            ("silent:1 ran:0", 0, 2, 1, BANNER),
            ("silent:1 ran:2", 2, 2, 1, BANNER),
            # Silent even with exit code 0: no test ran, so that is no pass either.
            ("silent:0 ran:0", 0, 2, 1, BANNER),
            # Only one more start: twice silent ends with the code of a start that failed.
            ("silent:1 silent:1 ran:0", wine_start.NOT_STARTED, 2, 1, ""),
            ("silent:0 silent:0 ran:0", wine_start.NOT_STARTED, 2, 1, ""),
        ]
        for starts, code, made, lines, output in cases:
            with self.subTest(starts=starts):
                self.forget_starts()
                if os.path.exists(self.log):
                    os.remove(self.log)
                done, started, logged = self.run_harness(starts)
                self.assertEqual(done.returncode, code, done.stderr)
                self.assertEqual(started, made)
                self.assertEqual(len(logged), lines, logged)
                self.assertEqual(done.stdout, output)
                for line in logged:
                    self.assertIn("prog.exe --gtest_filter=A.B: Wine did not start it", line)
                if lines:
                    self.assertIn("starting it once more", done.stderr)

    def test_a_start_silent_past_the_limit_is_ended_and_made_again(self):
        done, made, logged = self.run_harness("hang ran:0", limit_s=1)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(made, 2)
        self.assertEqual(done.stdout, BANNER)
        self.assertEqual(len(logged), 1)
        self.assertIn("no output within 1 s", logged[0])

    def test_the_log_accumulates_across_runs(self):
        for _ in range(2):
            self.forget_starts()
            done, made, logged = self.run_harness("silent:1 ran:0")
            self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len(logged), 2)


if __name__ == "__main__":
    unittest.main()
