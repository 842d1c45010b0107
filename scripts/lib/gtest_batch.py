#!/usr/bin/env python3
"""Every test of a GoogleTest program as a ctest entry of its own, from one run
of the program.

Under Wine each start of a program costs a large part of a second of Wine's
work (its process, its DLLs, for a window test its connection to the display),
far more than most tests take. So the program runs once with all its tests,
and each test's entry reads its own result from what that run printed:

    gtest_batch.py run LOG COMMAND...   runs COMMAND (the program under the
                                        harness), its standard output passed
                                        on and kept in LOG
    gtest_batch.py case LOG SUITE.NAME  prints what the run printed for that
                                        test, from its "[ RUN      ]" line to
                                        its result, and ends as the test did

`run` passes when the program ran to the end of its tests, whatever their
results (each test's entry judges its own), and fails when the program ended
before that (a crash), or with an exit code other than GoogleTest's 0 (all
passed) and 1 (some failed). `case` ends with 0 for a test that passed or was
skipped (its "[  SKIPPED ]" line tells ctest), 1 for one that failed, for one
during which the program ended, and for one that the run did not reach.
"""

import os
import re
import subprocess
import sys

READ_CHUNK = 4096
RAN_TO_THE_END = re.compile(r"^\[==========\] \d+ tests? from \d+ test suites? ran\.")
GTEST_EXIT_CODES = (0, 1)


def run(log_path, command):
    os.makedirs(os.path.dirname(os.path.abspath(log_path)), exist_ok=True)
    with open(log_path, "wb") as log:
        child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        while True:
            chunk = os.read(child.stdout.fileno(), READ_CHUNK)
            if not chunk:
                break
            log.write(chunk)
            log.flush()
            os.write(sys.stdout.fileno(), chunk)
        code = child.wait()
    with open(log_path, errors="replace") as f:
        ended = any(RAN_TO_THE_END.match(line) for line in f)
    if not ended:
        print(f"gtest_batch: the program ended before the end of its tests (exit code {code}); "
              f"the last test begun is the one that did not end", flush=True)
        return code or 1
    if code not in GTEST_EXIT_CODES:
        print(f"gtest_batch: the program ran its tests but ended with exit code {code} "
              f"({code & 0xFFFFFFFF:#010x})", flush=True)
        return code
    return 0


def case(log_path, name):
    try:
        with open(log_path, errors="replace") as f:
            lines = f.read().splitlines()
    except OSError as e:
        print(f"gtest_batch: no run of the program to read ({e})")
        return 1
    begin = f"[ RUN      ] {name}"
    start = next((n for n, line in enumerate(lines) if line == begin), None)
    if start is None:
        ended = any(RAN_TO_THE_END.match(line) for line in lines)
        print(f"gtest_batch: {name} is not in the program's run" +
              ("" if ended else ", which ended before it came to it"))
        return 1
    result = re.compile(r"^\[ +(OK|FAILED|SKIPPED) +\] " + re.escape(name) + r"( |$)")
    for n in range(start, len(lines)):
        m = result.match(lines[n])
        if m:
            print("\n".join(lines[start:n + 1]))
            return 1 if m.group(1) == "FAILED" else 0
    print("\n".join(lines[start:]))
    print(f"gtest_batch: the program ended during {name}")
    return 1


def main(argv):
    if len(argv) >= 4 and argv[1] == "run":
        return run(argv[2], argv[3:])
    if len(argv) == 4 and argv[1] == "case":
        return case(argv[2], argv[3])
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
