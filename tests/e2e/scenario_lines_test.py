#!/usr/bin/env python3
"""The check of a scenario file that scripts/run-demo makes before it builds
anything (scripts/lib/standin_scenarios.py) against the table of scenario texts
and their errors, tests/e2e/scenario_lines.txt, which the stand-in's own reader
is held to as well (StandinTest.ScenarioLinesGiveTheErrorsOfTheTable): the
same error for the same text, or none. Exit status 0 when every case agrees."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "lib"))
import standin_scenarios  # noqa: E402

TABLE = os.path.join(HERE, "scenario_lines.txt")


def cases(path=TABLE):
    """(text, error or "none") of each case of the table."""
    found, text, inside = [], [], False
    with open(path) as f:
        for line in f.read().split("\n"):
            if not inside:
                inside, text = line == "case", []
            elif line.startswith("error "):
                found.append(("\n".join(text) + "\n", line[len("error "):]))
                inside = False
            else:
                text.append(line)
    if inside or not found:
        raise SystemExit(f"{path}: a case without its error line, or no case at all")
    return found


def main():
    wrong = 0
    for text, wanted in cases():
        got = standin_scenarios.check_text(text) or "none"
        if got != wanted:
            wrong += 1
            print(f"FAIL {text!r}: {got!r}, the table says {wanted!r}")
    print(f"{len(cases())} cases, {wrong} wrong")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
