#!/usr/bin/env python3
"""Starts a Windows program under Wine once more when Wine did not start it at all.

Now and then Wine fails to start a program: the process ends, or hangs, before
the program has run a line of its own, so it prints nothing and shows no window.
That is Wine's failure, not the program's, and one more start is enough. A
program that did start is never started again, whatever its result: a test that
ran and failed stays failed. Each second start is a line of the start log (the
file TAMLIN_WINE_START_LOG names, or wine-start-retries.log beside the prefix),
kept across runs so that a growing rate shows.

    wine_start.py PROGRAM [ARGUMENTS...]

runs `wine PROGRAM ARGUMENTS...` (the caller has set the prefix's environment;
scripts/lib/wine.sh test does) with its standard output passed on as it comes.
A test program of the project prints a line as soon as it runs (GoogleTest's
banner), so a program that prints nothing before it ends, or within
START_LIMIT_S, was not started. Its exit code is the program's; 125 when Wine
did not start it twice.

The end-to-end runs, whose driver plays in a Wine desktop and prints into a log
file of its own, use start_twice() with their own test for a start.
"""

import datetime
import os
import subprocess
import sys
import threading
import time

START_LIMIT_S = 60   # a started test program has printed its first line by then
NOT_STARTED = 125    # the exit code when Wine did not start the program twice
READ_CHUNK = 4096
STDERR_DRAIN_S = 0.1  # how long what the program wrote to its standard error may take to arrive


def log_path(prefix=None):
    """The start log: TAMLIN_WINE_START_LOG, or a file beside the prefix."""
    path = os.environ.get("TAMLIN_WINE_START_LOG")
    if path:
        return path
    prefix = prefix or os.environ.get("WINEPREFIX") or "wineprefix"
    return os.path.join(os.path.dirname(os.path.abspath(prefix)), "wine-start-retries.log")


def note_retry(what, why, prefix=None):
    """Says on standard error, and in the start log, that what is started again."""
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    line = f"{stamp} {what}: Wine did not start it ({why}); starting it once more"
    print("wine_start: " + line, file=sys.stderr, flush=True)
    path = log_path(prefix)
    try:
        with open(path, "a") as log:
            log.write(line + "\n")
    except OSError as e:
        print(f"wine_start: cannot write the start log {path}: {e}", file=sys.stderr, flush=True)


def start_twice(attempt, started, what, why, prefix=None):
    """attempt() runs the program once and returns its result; started(result)
    says whether the program ran at all, and why(result) what showed that it did
    not. Runs it a second time only when it did not, and returns the last result.
    prefix: the Wine prefix, for where the start log lies when none is set."""
    result = attempt()
    if started(result):
        return result
    note_retry(what, why(result), prefix)
    return attempt()


class Attempt:
    def __init__(self):
        self.returncode = None
        self.printed = False
        self.why = None

    def describe(self):
        return self.why or f"exit {self.returncode}, no output"


def run_passing_output(command):
    """Runs command with its standard output and error copied to ours as they
    come; a command silent for START_LIMIT_S is ended (it is ours: its process id
    alone). Only the standard output tells that the program started."""
    attempt = Attempt()
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    first_output = threading.Event()

    # Straight to the file descriptors: a copy that is still under way when this
    # script ends must not hold the lock of a buffered stream then.
    def copy(source, out, started=None):
        while True:
            chunk = os.read(source.fileno(), READ_CHUNK)
            if not chunk:
                return
            if started is not None:
                started.set()
            while chunk:
                chunk = chunk[os.write(out, chunk):]

    readers = [threading.Thread(target=copy, args=(child.stdout, sys.stdout.fileno(), first_output), daemon=True),
               threading.Thread(target=copy, args=(child.stderr, sys.stderr.fileno()), daemon=True)]
    for reader in readers:
        reader.start()
    deadline = time.monotonic() + START_LIMIT_S
    while child.poll() is None and not first_output.is_set() and time.monotonic() < deadline:
        first_output.wait(0.1)
    if not first_output.is_set() and child.poll() is None:
        child.kill()
        attempt.why = f"no output within {START_LIMIT_S} s"
    attempt.returncode = child.wait()
    # What the program printed last. A Wine process that it started and that
    # lives on (the desktop of its windows, a service) holds the pipes open: they
    # are this script's, so the caller (ctest) does not wait for that process,
    # and neither does this script, beyond a moment.
    readers[0].join(2)
    readers[1].join(STDERR_DRAIN_S)
    attempt.printed = first_output.is_set()
    return attempt


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    command = ["wine"] + argv[1:]
    what = os.path.basename(argv[1].replace("\\", "/"))
    if len(argv) > 2:
        what += " " + " ".join(argv[2:])
    result = start_twice(lambda: run_passing_output(command), lambda a: a.printed, what, Attempt.describe)
    if not result.printed:
        print(f"wine_start: Wine did not start {what} twice ({result.describe()})", file=sys.stderr, flush=True)
        return NOT_STARTED
    if result.returncode != 0:
        # Said apart from the program's own output: a failure that the program's
        # output does not explain (a passing GoogleTest program that Wine ended
        # with an error) shows its code.
        print(f"wine_start: {what} ended with exit code {result.returncode} ({result.returncode & 0xFFFFFFFF:#010x})",
              file=sys.stderr, flush=True)
    return result.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv))
