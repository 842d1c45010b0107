#!/usr/bin/env python3
"""The stand-in FTD2XX.dll's report, read: what the simulated adapter and devices saw.

The stand-in (sim/standin/report.cpp) writes a header (scenario, status, error,
its own calls and time, adapter, and a call of the program that waited long or
for good) and one line per device, "device NAME key=value ...". Every script and
test that looks at a run reads the report through this module.

    standin_report.py summary FILE   one line per device; exit code 0 when every
                                     device that the program reached was updated
    standin_report.py retries FILE...
                                     the retries of all devices of these runs, in one
                                     line: on the real clock a busy machine makes some

Narrator tells, from two reports one after the other, what the devices saw that
the window does not show: a bridge request that nothing answers, a frame sent
again because its reply never reached the program.
"""

import sys

import program_texts

IMAGE_VERSION = "0x013F"  # the s_version that the built-in images install


class ReportError(Exception):
    pass


class Report:
    def __init__(self):
        self.scenario = None
        self.status = None
        self.error = None
        self.adapter = {}
        self.standin = {}  # calls, and inside_us: the time spent inside the exports
        self.wait = None  # a D2XX call of the program that waited long or for good
        self.devices = {}  # name -> fields, in the report's order


def pairs(words):
    return dict(w.split("=", 1) for w in words if "=" in w)


def read(path):
    report = Report()
    with open(path) as f:
        for line in f:
            words = line.split()
            if not words or words[0].startswith("#"):
                continue
            key = words[0]
            if key in ("scenario", "status", "error"):
                setattr(report, key, " ".join(words[1:]))
            elif key == "adapter":
                report.adapter = pairs(words[1:])
            elif key == "standin":
                report.standin = pairs(words[1:])
            elif key == "wait":
                report.wait = " ".join(words[1:])
            elif key == "device" and len(words) > 1:
                report.devices[words[1]] = pairs(words[2:])
    if report.status is None:
        raise ReportError(f"{path} is not a stand-in report")
    if report.error not in (None, "none"):
        raise ReportError("scenario error: " + report.error)
    return report


def reached(fields):
    return int(fields["frames"]) > 0


def updated(fields):
    """The device holds its model's built-in image and confirmed it once."""
    return fields["flash"] == "verified" and fields["s_version"] == IMAGE_VERSION and fields["activations"] == "1"


def shown(s_version):
    """A firmware version as the window's ID line shows it: 0x013F as S:013F."""
    return "S:" + s_version[2:].upper()


def describe(name, fields):
    """One line on a device for a person: the firmware it had and has, whether its
    flash holds its model's image, and why frames came twice."""
    had, has = shown(fields["start_s_version"]), shown(fields["s_version"])
    if not reached(fields):
        return f"{name}: never reached, it stays at {had}"
    if updated(fields):
        outcome = f"updated, {had} before, {has} now, its flash verified: its model's image"
    elif fields["blocks"] == "0":
        outcome = f"nothing written, {had} before and now"
    else:
        outcome = f"NOT updated, {had} before, {has} now, its flash {fields['flash']}"
    retries = int(fields["retries"])
    text = f"{name}: {outcome}; {fields['frames']} frames, "
    text += "no retries" if retries == 0 else f"{retries} retries after a lost, damaged or late reply"
    designed = int(fields["designed_repeats"])
    if designed:
        text += (f", {designed} designed repeats (a device with none behind it leaves the bridge"
                 " request unanswered, and the program sends it three times)")
    return text


# What each command letter of a request frame is, for a person, and the design's
# number of attempts the program makes of it (tests/core/design_numbers.h).
REQUESTS = {"I": ("identity request", "IdentityAttempts"), "B": ("bridge request", "BridgeAttempts"),
            "S": ("request to open a session", "FrameAttempts"), "E": ("erase request", "FrameAttempts"),
            "W": ("block of the firmware", "FrameAttempts"), "V": ("last block of the firmware", "FrameAttempts"),
            "A": ("activation request", "ClosingFrameAttempts")}


class Narrator:
    """Follows the reports of one run and tells, a line each, what a device saw
    while the window stands still: a bridge request that a device with nothing
    behind it leaves unanswered, attempt by attempt, and a frame that came again
    because the reply to the one before never reached the program (lost on the
    line, or late), with the attempt and how many the program makes."""

    def __init__(self):
        self.attempts = program_texts.design_numbers()
        self.seen = {}  # device -> (last, run)

    def lines(self, report):
        told = []
        for name, fields in report.devices.items():
            now = (fields.get("last", "-"), int(fields.get("run", "0")))
            if self.seen.get(name) == now:
                continue
            self.seen[name] = now
            letter, run = now
            if letter not in REQUESTS or run == 0:
                continue
            what, limit = REQUESTS[letter]
            of = self.attempts.get(limit)
            attempt = f"attempt {run}" + (f" of {of}" if of else "") + (", the last" if run == of else "")
            if letter == "B" and fields.get("behind", "-") == "-":
                told.append(f"{name} got the bridge request and leaves it unanswered: nothing is behind it "
                            f"({attempt})")
            elif run >= 2:
                told.append(f"{name} got the same {what} again, {attempt}: the reply to the one before "
                            "did not reach the program (lost on the line, or late)")
        return told


def summary(report):
    """The lines for a person, and whether every device reached was updated."""
    lines = [describe(name, fields) for name, fields in report.devices.items()]
    if report.wait:
        lines.insert(0, "the program waited in a call of the library (a hang): " + report.wait)
    touched = [f for f in report.devices.values() if reached(f)]
    return lines, bool(touched) and all(updated(f) for f in touched)


def retries(paths):
    """The retries over the runs whose reports are at paths, as one line."""
    counts = []
    for path in paths:
        try:
            counts.append(sum(int(f["retries"]) for f in read(path).devices.values()))
        except (OSError, ReportError, KeyError, ValueError):
            continue
    return (f"retries {sum(counts)} in {sum(1 for c in counts if c)} of {len(counts)} runs"
            " (a frame sent again: by design, or a reply late on the real clock)")


def main(argv):
    if len(argv) >= 2 and argv[1] == "retries":
        print(retries(argv[2:]))
        return 0
    if len(argv) != 3 or argv[1] != "summary":
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        lines, done = summary(read(argv[2]))
    except (OSError, ReportError, KeyError, ValueError) as e:
        print("no usable report:", e)
        return 1
    for line in lines:
        print("  " + line)
    return 0 if done else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
