"""The program's texts by name, from the tests' one list of them,
tests/core/messages.h ("constexpr char Name[] = "text";"), and the design's
numbers by name, from the tests' table of them, tests/core/design_numbers.h
("constexpr uint32_t Name = 5;"), for the Python checks and scripts (the
end-to-end cases, the release check, the demo's narration)."""

import os
import re

MESSAGE_LIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "core", "messages.h")
DESIGN_NUMBERS = os.path.join(os.path.dirname(MESSAGE_LIST), "design_numbers.h")


def messages(path=MESSAGE_LIST):
    texts = {}
    escapes = {"r": "\r", "n": "\n", "t": "\t"}
    with open(path) as f:
        for line in f:
            m = re.match(r'constexpr char (\w+)\[\] = "((?:[^"\\]|\\.)*)";', line)
            if m:
                texts[m.group(1)] = re.sub(r"\\(.)", lambda e: escapes.get(e.group(1), e.group(1)), m.group(2))
    return texts


def design_numbers(path=DESIGN_NUMBERS):
    """The whole numbers of the table, by name."""
    numbers = {}
    with open(path) as f:
        for line in f:
            m = re.match(r"constexpr u?int\d+_t (\w+) = (0x[0-9A-Fa-f]+|\d+);", line.strip())
            if m:
                numbers[m.group(1)] = int(m.group(2), 0)
    return numbers
