#!/usr/bin/env python3
"""The pages that say what TAMLIN's window shows, against what it showed in the
end-to-end runs.

    check_window_pages.py --guide docs/guide.md --acceptance docs/acceptance.md TRANSCRIPT...

Each TRANSCRIPT is the window.jsonl of one run (run_e2e.py writes it: every
paint that changed the status log, with its lines, and every box the driver met,
each with its time), named by its run's folder, which is its case: a built-in
scenario, or one of the cases beyond them. The program's texts come from the
tests' one list of them (tests/core/messages.h, through program_texts).

It fails when

- a text that the guide's table of messages, its steps or its advice names as one
  the window shows (a line, or a box's caption or text) is never shown by any run
  for SEEN_S seconds or more, unless this check's own table says why no run can
  show it (NOT_PLAYED) or that it is written only to be emptied away at once
  (FLEETING: the table may name such a line, the steps and advice may not quote it
  as something to see);
- a line that a run showed is no text of the program's list, or one of those
  lines is not named by the guide's table;
- a run showed a FLEETING line for SEEN_S or more, or a NOT_PLAYED one at all:
  this check's own table is then out of date;
- a step of the acceptance page does not name a scenario whose runs are here, or
  its runs do not show the texts the step lists, in that order, each for SEEN_S;
- no transcript is given for a built-in scenario.

The guide's table is read as tests/core/pages/messages_test.cpp reads it; a
quoted text of the prose is a program's text whole, its example when it carries
a value, or its words up to a full stop.
"""

import argparse
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "lib"))
import program_texts  # noqa: E402
import standin_scenarios  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "release"))
from check_release import expect, verdict  # noqa: E402  (the release checks' own way of saying ok and FAIL)
from e2e_cases import box_fields  # noqa: E402  (the driver's line of a box, read)

MESSAGE_LIST = program_texts.MESSAGE_LIST
TABLE_HEAD = "| Message | Meaning | What to do |"
PROSE_FROM = "\n## Before you start\n"
# Long enough for a person at the bench to read a line.
SEEN_S = 1.0
# A box waits for its answer: however soon the driver gives it, it is there for
# as long as the person at the bench takes.
BOX_SEEN_S = float("inf")

# The texts that no run here can show, by their name in tests/core/messages.h,
# and why.
NOT_PLAYED = {
    "ImageTagPattern": "not played: every built-in firmware package starts with its usable tag, so only another "
                       "TAMLIN.exe, built with a damaged package, could show it",
    "CreateThreadError": "not played: Windows refuses to start a thread only when it has nothing left to give; "
                         "neither Wine nor the stand-in can make CreateThread fail in the real program (the entry "
                         "point's box is played with CreateThread refused by a replaced import: "
                         "StartUp.RefusedWorkerIsToldInAnErrorBoxOverTheWindowAndTheProgramEnds)",
    "ErrorCaption": "not played: the caption of the box of CreateThreadError, above",
}
# The lines that the program writes and empties away at once, by name: a run shows
# them for a moment at most.
FLEETING = {
    "NotDetected": "written as the last line of a detection that found nothing, just before the log is emptied "
                   "for the next cycle",
}


class Entry:
    """A text of the program's list: its name, its kind (Line, BoxText,
    BoxCaption), the guide's form of it and what it matches on the screen."""

    def __init__(self, name, kind, text, example, shown):
        self.name, self.kind, self.text = name, kind, text
        # A name can stand for a line and a caption both (UpdateDone): the pair is the key.
        self.key = (name, kind)
        self.has_value = example is not None
        self.form = example if example is not None else guide_form(text)
        self.pattern = re.compile(pattern_regex(guide_form(shown if shown is not None else text)))

    def matches(self, text):
        return bool(self.pattern.fullmatch(guide_form(text)))


def guide_form(text):
    """A text as the guide writes it: each line break a space, no spaces around."""
    return re.sub(r"\s+", " ", text.replace("\r", " ").replace("\n", " ")).strip()


def pattern_regex(pattern):
    """A printf pattern as a regular expression of what it can show; a hex field
    also takes X, the guide's placeholder for any digit (as messages_test.cpp)."""
    out, i = "", 0
    while i < len(pattern):
        c = pattern[i]
        if c != "%":
            out += re.escape(c)
            i += 1
            continue
        j = i + 1
        while j < len(pattern) and (pattern[j].isdigit() or pattern[j] == "-"):
            j += 1
        conversion = pattern[j] if j < len(pattern) else "%"
        out += {"%": "%", "c": ".", "s": ".+", "X": "[0-9A-FX]+"}.get(conversion, " *-?[0-9]+")
        i = j + 1
    return out


def entries(path=MESSAGE_LIST):
    """The program's texts in the order of the list's table All."""
    texts = program_texts.messages(path)
    with open(path) as f:
        source = f.read()
    literal = r'(nullptr|"((?:[^"\\]|\\.)*)")'
    found = []
    for m in re.finditer(r"\{(\w+), Kind::(\w+), " + literal + ", " + literal + r"\}", source):
        name, kind = m.group(1), m.group(2)
        example = None if m.group(3) == "nullptr" else m.group(4)
        shown = None if m.group(5) == "nullptr" else m.group(6)
        found.append(Entry(name, kind, texts[name], example, shown))
    if not found:
        raise SystemExit(f"{path}: no table of texts found")
    return found


# --- What the runs showed --------------------------------------------------------

class Run:
    """One run's transcript: what it showed and for how long."""

    def __init__(self, path):
        self.path = path
        self.case = os.path.basename(os.path.dirname(path))
        self.screens = []  # (time, lines)
        self.boxes = []    # (from, to, caption, text)
        self.end = 0.0
        open_box = None
        with open(path) as f:
            for line in f:
                e = json.loads(line)
                t = e["t"]
                if "lines" in e:
                    self.screens.append((t, e["lines"]))
                elif "driver" in e:
                    box = box_fields(e["driver"])
                    if open_box and not box:
                        self.boxes.append((open_box[0], t, open_box[1], open_box[2]))
                        open_box = None
                    if box:
                        open_box = (t, box[0], box[1])
                elif e.get("end"):
                    self.end = t
        if open_box:
            self.boxes.append((open_box[0], self.end, open_box[1], open_box[2]))

    def lines(self):
        """Every line shown, each once."""
        return {line for _, lines in self.screens for line in lines if line.strip()}

    def line_spans(self, matches):
        """The times (from, to) during which a line that matches was on the screen,
        each span as long as one such line stayed (the spinner turning, the
        percentage counting up, keep it)."""
        spans, since = [], None
        for (t, lines), nxt in zip(self.screens, [s[0] for s in self.screens[1:]] + [self.end]):
            shown = any(matches(line) for line in lines if line.strip())
            if shown and since is None:
                since = t
            if not shown and since is not None:
                spans.append((since, t))
                since = None
        if since is not None:
            spans.append((since, self.end))
        return spans

    def longest(self, entry):
        """For how long, at most, the run showed the entry's text. A box stays
        until it is answered, however soon the driver answers it: one that came
        counts as seen."""
        if entry.kind == "Line":
            spans = self.line_spans(entry.matches)
        elif entry.kind == "BoxCaption":
            spans = [(a, a + BOX_SEEN_S) for a, b, caption, _ in self.boxes if caption == entry.text]
        else:
            spans = [(a, a + BOX_SEEN_S) for a, b, _, text in self.boxes if entry.text in text]
        return max((b - a for a, b in spans), default=None)


# --- What the pages say -------------------------------------------------------------

def table_cells(page):
    """The first cell of each row of the page's table of messages."""
    cells, inside = [], False
    for line in page.splitlines():
        if line == TABLE_HEAD:
            inside = True
            continue
        if inside and line.startswith("|---"):
            continue
        if inside:
            if not line.startswith("| "):
                break
            cells.append(line[2:].split(" | ", 1)[0])
    return cells


def named_by_table(cells, all_entries):
    """The entries that the table's first column names (longer forms first, so that
    one inside another is taken whole), as messages_test.cpp finds them."""
    named, rest = set(), list(cells)
    # The key of each entry the table names: (name, kind).
    for e in sorted(all_entries, key=lambda e: -len(e.form)):
        for r, cell in enumerate(rest):
            boxed = bool(re.search(r' ?\(box(?: "([^"]*)")?\)', cell))
            if e.kind == "BoxCaption":
                if f'(box "{e.form}")' in cell:
                    named.add(e.key)
                continue
            if boxed != (e.kind == "BoxText") or e.form not in cell:
                continue
            rest[r] = cell.replace(e.form, " ", 1)
            named.add(e.key)
    return named


def quoted_entries(prose, all_entries):
    """The entries that the prose quotes: [(quote, entry)], and the quotes that are
    none of the program's texts (what the window does not show: a Windows dialog,
    a menu)."""
    forms = {}
    # A quote that is both a line and a box's caption ("Update done o.k.") is taken
    # for the line, which the window shows.
    for e in sorted(all_entries, key=lambda e: e.kind != "Line"):
        forms.setdefault(e.form, e)
        for dot in [i for i, c in enumerate(e.form) if c == "."]:
            if dot + 1 < len(e.form) and e.form[dot + 1] != " ":
                continue
            forms.setdefault(e.form[:dot], e)
            forms.setdefault(e.form[:dot + 1], e)
    found = []
    for quote in re.findall(r'"([^"]*)"', prose):
        text = guide_form(quote)
        entry = forms.get(text) or next((e for e in all_entries if e.kind == "Line" and e.matches(text)), None)
        if entry is not None:
            found.append((text, entry))
    return found


def prose_of(page, start=PROSE_FROM):
    """The page's text from start on, without its tables."""
    at = page.find(start)
    if at < 0:
        raise SystemExit(f"no section {start.strip()!r}")
    return " ".join(guide_form(l) for l in page[at:].splitlines() if not l.startswith("|"))


def acceptance_steps(page):
    """(title, scenario, [expected quotes]) of each step of the acceptance page: a
    heading "### ...", its scenario in a comment "<!-- runs: NAME -->", and the
    numbered items of its list "The window must show, in this order:", each
    opening with the quoted text it expects (a box's as: the box "CAPTION")."""
    steps = []
    for block in re.split(r"\n(?=### )", page)[1:]:
        title = block.splitlines()[0][4:].strip()
        runs = re.search(r"<!-- runs: ([\w-]+) -->", block)
        expected = []
        for item in re.findall(r"^\d+\. (.*)$", block, re.M):
            m = re.match(r'(?:the box )?"([^"]+)"', item)
            if m:
                expected.append(("box" if item.startswith("the box") else "line", guide_form(m.group(1))))
        steps.append((title, runs.group(1) if runs else None, expected))
    return steps


# --- The checks ----------------------------------------------------------------------


def shown_in_order(run, expected, all_entries):
    """Whether the run shows the expected texts in their order, each for SEEN_S:
    the first one where it does not, or None."""
    at = -1.0
    for kind, text in expected:
        if kind == "box":
            spans = [(a, a + BOX_SEEN_S) for a, b, caption, _ in run.boxes if caption == text]
        else:
            # A text that carries a value (the percentage, the identity) stands for
            # each value; any other, for itself.
            entry = next((e for e in all_entries if e.kind == "Line" and e.has_value and e.matches(text)), None)
            exact = lambda line, text=text: guide_form(line) == text  # noqa: E731
            spans = run.line_spans(entry.matches if entry else exact)
        later = [(a, b) for a, b in spans if b > at and b - max(a, at) >= SEEN_S]
        if not later:
            return text
        at = max(later[0][0], at)
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--guide", required=True)
    ap.add_argument("--acceptance", required=True)
    ap.add_argument("transcripts", nargs="+")
    args = ap.parse_args()

    all_entries = entries()
    by_key = {e.key: e for e in all_entries}
    runs = [Run(p) for p in args.transcripts]
    guide = open(args.guide, encoding="utf-8").read()
    acceptance = open(args.acceptance, encoding="utf-8").read()
    print(f"{len(runs)} runs: {', '.join(sorted({r.case for r in runs}))}")

    print("--- the runs")
    cases = {r.case for r in runs}
    missing = [s for s in standin_scenarios.names() if s not in cases]
    expect(not missing, f"a run of every built-in scenario ({', '.join(missing) or 'all there'})")

    longest = {}
    for e in all_entries:
        seen = [(r.longest(e), r.case) for r in runs]
        seen = [(d, c) for d, c in seen if d is not None]
        longest[e.key] = max(seen) if seen else (None, None)

    def seen_for(key):
        d, case = longest[key]
        if d is None:
            return "never shown"
        return f"a box, in {case}" if d == BOX_SEEN_S else f"at most {d:.1f} s, in {case}"

    print("--- what the runs showed, and the guide's table")
    named = named_by_table(table_cells(guide), all_entries)
    strays = sorted({line for r in runs for line in r.lines()
                     if not any(e.kind == "Line" and e.matches(line) for e in all_entries)})
    expect(not strays, f"every line the runs showed is a text of the program's list ({strays or 'none other'})")
    shown_lines = {e.key for e in all_entries if e.kind == "Line" and longest[e.key][0] is not None}
    unexplained = sorted(shown_lines - named)
    expect(not unexplained, f"every line the runs showed has its row in the guide's table "
                            f"({', '.join(by_key[k].form for k in unexplained) or 'all have'})")

    print("--- what the guide's table names, and the runs")
    for key in sorted(named, key=lambda k: [e.key for e in all_entries].index(k)):
        e = by_key[key]
        d, case = longest[key]
        if e.name in NOT_PLAYED:
            expect(d is None, f"{e.form!r}: {NOT_PLAYED[e.name]} ({seen_for(key)})")
        elif e.name in FLEETING:
            expect(d is None or d < SEEN_S, f"{e.form!r} is shown for a moment at most: {FLEETING[e.name]} "
                                            f"({seen_for(key)})")
        else:
            expect(d is not None and d >= SEEN_S, f"{e.form!r} is shown for {SEEN_S:.0f} s or more by a run "
                                                  f"({seen_for(key)})")

    print("--- what the guide's steps and advice quote, and the runs")
    for quote, e in quoted_entries(prose_of(guide), all_entries):
        d, case = longest[e.key]
        expect(e.name not in NOT_PLAYED and e.name not in FLEETING and d is not None and d >= SEEN_S,
               f'"{quote}" ({e.name}) is shown for {SEEN_S:.0f} s or more by a run ({seen_for(e.key)})')

    print("--- the acceptance page's steps, and the runs of their scenarios")
    steps = acceptance_steps(acceptance)
    expect(bool(steps), "the acceptance page has its steps")
    for title, scenario, expected in steps:
        of_it = [r for r in runs if r.case == scenario]
        if not expect(scenario is not None and bool(of_it) and bool(expected),
                      f"{title}: names a scenario with runs here ({scenario}) and what the window must show "
                      f"({len(expected)} texts)"):
            continue
        wrong = [(r, shown_in_order(r, expected, all_entries)) for r in of_it]
        wrong = [(r, text) for r, text in wrong if text is not None]
        expect(not wrong, f"{title}: every run of {scenario} ({len(of_it)}) shows "
                          + ", then ".join(f'"{t}"' for _, t in expected)
                          + "".join(f"; {os.path.relpath(r.path)} not {t!r} for {SEEN_S:.0f} s after those before"
                                    for r, t in wrong))

    return verdict()


if __name__ == "__main__":
    sys.exit(main())
