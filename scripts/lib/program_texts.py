"""The program's texts by name, from the tests' one list of them,
tests/core/messages.h ("constexpr char Name[] = "text";"), for the Python checks
(the end-to-end cases, the release check)."""

import os
import re

MESSAGE_LIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "core", "messages.h")


def messages(path=MESSAGE_LIST):
    texts = {}
    escapes = {"r": "\r", "n": "\n", "t": "\t"}
    with open(path) as f:
        for line in f:
            m = re.match(r'constexpr char (\w+)\[\] = "((?:[^"\\]|\\.)*)";', line)
            if m:
                texts[m.group(1)] = re.sub(r"\\(.)", lambda e: escapes.get(e.group(1), e.group(1)), m.group(2))
    return texts
