#!/usr/bin/env python3
"""The stand-in's built-in scenarios, read from their one list, sim/standin/scenarios.txt.

The stand-in embeds the same file; scripts/run-demo and the end-to-end runner read
it here, so that a scenario added to the list is played, checked and offered
everywhere at once.

    standin_scenarios.py names   the names, one a line
    standin_scenarios.py help    each name with what the program meets, for --help
    standin_scenarios.py check FILE
                                 reads a scenario file as the stand-in reads it,
                                 without building or running anything: prints
                                 its first error as the stand-in words it ("line
                                 3: unknown statement ...") and exits 1, or 0

The check follows the stand-in's reader, sim/standin/scenario.cpp, statement by
statement and word for word; both are held to one table of lines and the errors
they must give (tests/e2e/scenario_lines.txt): the stand-in's by
StandinTest.ScenarioLinesGiveTheErrorsOfTheTable, this one by
scenario_lines_test.py. A script can so refuse a scenario file before anything
is built (scripts/run-demo).
"""

import collections
import os
import re
import sys
import textwrap

LIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim", "standin", "scenarios.txt")
CALL_LIST = os.path.join(os.path.dirname(LIST), "..", "..", "adapter", "d2xx_calls.h")
# The kinds of FTDI device a scenario may list, as the simulator names them.
FTDI_KINDS = ("adapter", "second-adapter", "other", "dual", "held")
DEVICE_FIELDS = ("hw_id", "b_code", "s_version", "num_a", "num_b")

Scenario = collections.namedtuple("Scenario", "name meets ends retries lasts text")


def read(path=LIST):
    """The scenarios in the list's order: name, what the program meets, how a run
    ends, the retries it makes (its "retries" line as it stands, or ""), how long
    a run that reaches no device lasts (its "lasts" line, or ""), and the
    scenario's own statements."""
    scenarios = []
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            word, _, rest = line.partition(" ")
            if word == "scenario":
                scenarios.append(Scenario(rest, "", "", "", "", ""))
            elif not scenarios:
                continue  # the list's own comments
            elif word in ("meets", "ends", "retries", "lasts"):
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


class ScenarioError(Exception):
    pass


def call_names(path=CALL_LIST):
    """The library's calls, FT_Name, from the one list of them."""
    with open(path) as f:
        return ["FT_" + n for n in re.findall(r"X\(\s*\w+\s*,\s*(\w+)\s*,", f.read())]


def c_number(text, signed=False):
    """A C literal as strtoul or strtol with base 0 reads it, all of text, or
    None: a sign, then 0x and hex digits, 0 and octal digits, or decimal."""
    m = re.fullmatch(r"([+-]?)(0[xX][0-9a-fA-F]+|0[0-7]*|[1-9][0-9]*)", text)
    if not m:
        return None
    digits = m.group(2)
    value = int(digits, 16) if digits[:2] in ("0x", "0X") else int(digits, 8) if digits.startswith("0") else int(digits)
    return -value if m.group(1) == "-" else value


def unsigned(text, largest):
    """As the stand-in's ParseNumber: a whole unsigned literal up to largest."""
    value = c_number(text)
    return value if text and not text.startswith("-") and value is not None and value <= largest else None


def ms(text):
    if unsigned(text, 0xFFFFFFFF) is None:
        raise ScenarioError(f'bad time "{text}"')


def named(devices, name):
    if name not in devices:
        raise ScenarioError(f'no device "{name}"')


def statement(w, devices, calls):
    """One statement's words, as the stand-in's Read... functions take them."""
    verb = w[0]
    if verb == "adapter":
        if len(w) == 2 and w[1] == "plugged":
            return
        if len(w) == 3 and w[1] == "at":
            return ms(w[2])
        if len(w) == 4 and w[1] == "unplug" and w[2] == "at":
            return ms(w[3])
        raise ScenarioError("adapter: plugged, at MS or unplug at MS")
    if verb == "device":
        if len(w) < 2:
            raise ScenarioError("device: a name is missing")
        if w[1] in devices:
            raise ScenarioError(f'device "{w[1]}" twice')
        for word in w[2:]:
            if word in ("erased", "installed", "silent"):
                continue
            key, eq, value = word.partition("=")
            if not eq or unsigned(value, 0xFFFF) is None:
                raise ScenarioError(f'device: bad word "{word}"')
            if key not in DEVICE_FIELDS:
                raise ScenarioError(f'device: unknown field "{key}"')
        devices.append(w[1])
        return
    if verb == "connect":
        if len(w) not in (2, 4):
            raise ScenarioError("connect: NAME, NAME at MS or NAME behind UPSTREAM")
        named(devices, w[1])
        if len(w) == 2:
            return
        if w[2] == "at":
            return ms(w[3])
        if w[2] == "behind":
            return named(devices, w[3])
        raise ScenarioError("connect: at or behind")
    if verb == "unplug":
        if len(w) != 4:
            raise ScenarioError("unplug: NAME at MS or NAME after-activation MS")
        named(devices, w[1])
        ms(w[3])
        if w[2] not in ("at", "after-activation"):
            raise ScenarioError("unplug: at or after-activation")
        return
    if verb == "plug":
        if len(w) != 5 or w[2] != "after-removal":
            raise ScenarioError("plug: NAME after-removal OTHER MS")
        named(devices, w[1])
        named(devices, w[3])
        return ms(w[4])
    if verb == "fail":
        if len(w) not in (3, 4):
            raise ScenarioError("fail: CALL FIRST [TIMES]")
        if w[1] not in calls:
            raise ScenarioError(f'fail: unknown call "{w[1]}"')
        if unsigned(w[2], 0xFFFFFFFF) is None:
            raise ScenarioError(f'fail: bad FIRST "{w[2]}"')
        if len(w) == 4 and c_number(w[3], signed=True) is None:
            raise ScenarioError(f'fail: bad TIMES "{w[3]}"')
        return
    if verb == "complete":
        if len(w) != 3 or w[1] != "after-removal":
            raise ScenarioError("complete: after-removal NAME")
        return named(devices, w[2])
    if verb == "lose":
        if len(w) != 4 or w[1] != "reply" or len(w[2]) != 1 or unsigned(w[3], 1000) is None:
            raise ScenarioError("lose: reply LETTER TIMES")
        return
    if verb == "ftdi":
        for kind in w[1:]:
            if kind not in FTDI_KINDS:
                raise ScenarioError(f'ftdi: unknown kind "{kind}"')
        if len(w) == 1:
            raise ScenarioError("ftdi: KIND...")
        return
    if verb == "echo" and len(w) == 2 and w[1] in ("off", "on"):
        return
    raise ScenarioError(f'unknown statement "{verb}"')


def check_text(text):
    """The first error of a scenario's text as the stand-in words it, or ""."""
    devices, calls = [], call_names()
    for number, line in enumerate(text.split("\n"), 1):
        words = line.split("#", 1)[0].split()
        if not words:
            continue
        try:
            statement(words, devices, calls)
        except ScenarioError as e:
            return f"line {number}: {e}"
    return ""


def main(argv):
    if argv[1:] == ["names"]:
        print("\n".join(names()))
        return 0
    if argv[1:] == ["help"]:
        print("\n".join(help_lines()))
        return 0
    if len(argv) == 3 and argv[1] == "check":
        try:
            with open(argv[2], "rb") as f:
                text = f.read().decode("utf-8", "replace")
        except OSError as e:
            print(f"cannot read {argv[2]}: {e.strerror}")
            return 1
        error = check_text(text)
        if error:
            print(error)
            return 1
        return 0
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
