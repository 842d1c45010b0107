#!/usr/bin/env python3
"""The stand-in's built-in scenarios, read from their one list, sim/standin/scenarios.txt.

The stand-in embeds the same file; scripts/run-demo and the end-to-end runner read
it here, so that a scenario added to the list is played, checked and offered
everywhere at once.

    standin_scenarios.py names   the names, one a line
    standin_scenarios.py help    each name with what the program meets, for --help
"""

import collections
import os
import re
import sys
import textwrap

LIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim", "standin", "scenarios.txt")

Scenario = collections.namedtuple("Scenario", "name meets ends retries text")


def read(path=LIST):
    """The scenarios in the list's order: name, what the program meets, how a run
    ends, the retries it makes (its "retries" line as it stands, or ""), and the
    scenario's own statements."""
    scenarios = []
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            word, _, rest = line.partition(" ")
            if word == "scenario":
                scenarios.append(Scenario(rest, "", "", "", ""))
            elif not scenarios:
                continue  # the list's own comments
            elif word in ("meets", "ends", "retries"):
                scenarios[-1] = scenarios[-1]._replace(**{word: rest})
            else:
                scenarios[-1] = scenarios[-1]._replace(text=scenarios[-1].text + line + "\n")
    return scenarios


def names(path=LIST):
    return [s.name for s in read(path)]


def plain(markdown):
    """A "meets" text as a terminal shows it: without Markdown's code marks."""
    return re.sub(r"`([^`]*)`", r"\1", markdown)


def help_lines(path=LIST, width=78):
    scenarios = read(path)
    column = max(len(s.name) for s in scenarios) + 4
    lines = []
    for s in scenarios:
        lines += textwrap.wrap(plain(s.meets), width, initial_indent=f"  {s.name:<{column - 2}}",
                               subsequent_indent=" " * column)
    return lines


def main(argv):
    if argv[1:] == ["names"]:
        print("\n".join(names()))
        return 0
    if argv[1:] == ["help"]:
        print("\n".join(help_lines()))
        return 0
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
