#!/usr/bin/env python3
"""TAMLIN.exe's status log as its window shows it, followed while the program runs.

The program writes nothing but its window, so the log is read where Wine draws it:
with WINEDEBUG=trace+font, Wine traces every text that a program draws, with the
point it is drawn at. The log's rows are the texts drawn at the row positions of
app/status_draw_win32.cpp (read from there, where they are written once); a paint
draws every row that holds text, top to bottom, so each paint is the whole log.
Between two paints the log either got lines at its end, changed its last line (the
percentage, the spinner), moved up by lines when it was full, or was emptied (a
new cycle): WindowLog tells which, and Printer shows it on a terminal as it comes,
with the seconds since the start, the changing line as one line.

    window_lines.py follow COMMAND...   run a Wine COMMAND (TAMLIN.exe in its desktop)
                                        with the trace on and print the program's
                                        lines as they come; exit with its code
"""

import os
import re
import signal
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DRAW_SOURCE = os.path.join(ROOT, "app", "status_draw_win32.cpp")
ROWS = 10  # the log's lines (app/status_log.h: StatusLineCount)
# Only the font channel, traced: everything else as quiet as the harness has it.
WINEDEBUG = "-all,trace+font"
DRAWN = re.compile(r'(?P<thread>[0-9a-f]+):trace:font:NtGdiExtTextOutW 0x[0-9a-f]+, (?P<x>-?\d+), (?P<y>-?\d+), '
                   r'[0-9a-f]+, [^,]*, L"(?P<text>(?:[^"\\]|\\.)*)", \d+,')
ESCAPES = {"r": "\r", "n": "\n", "t": "\t", "\\": "\\", '"': '"'}


def row_geometry(path=DRAW_SOURCE):
    """RowLeftPx, FirstRowTopPx and RowPitchPx of the paint, by name."""
    with open(path) as f:
        found = dict(re.findall(r"constexpr int (RowLeftPx|FirstRowTopPx|RowPitchPx) = (\d+);", f.read()))
    if len(found) != 3:
        raise SystemExit(f"{path}: the row positions are not where they were")
    return int(found["RowLeftPx"]), int(found["FirstRowTopPx"]), int(found["RowPitchPx"])


def unescape(text):
    """A text as Wine's trace shows it (C escapes, \\xNNNN for the rest), plain."""
    return re.sub(r"\\(x[0-9a-fA-F]{4}|.)",
                  lambda m: chr(int(m.group(1)[1:], 16)) if m.group(1)[0] == "x" and len(m.group(1)) == 5
                  else ESCAPES.get(m.group(1), m.group(1)), text)


def changes(old, new):
    """What turned the log's lines old into new: ("add", text), ("set", text) for a
    new text of the last line, or ("clear",) before the lines of an emptied log."""
    if new == old:
        return []
    if not old:
        return [("add", text) for text in new]
    # Lines move up only in a full log, which stays full.
    shifts = range(len(old)) if len(old) == ROWS and len(new) == ROWS else [0]
    for s in shifts:
        kept = old[s:]
        k = len(kept)
        if k == 0 or k > len(new) or new[:k - 1] != kept[:k - 1]:
            continue
        events = [("set", new[k - 1])] if new[k - 1] != kept[k - 1] else []
        return events + [("add", text) for text in new[k:]]
    return [("clear",)] + [("add", text) for text in new]


class WindowLog:
    """Reads Wine's trace line by line and tells the changes of the log."""

    def __init__(self, record=None):
        self.left, self.top, self.pitch = row_geometry()
        self.record = record  # if given, a list that gets (time, lines) at each paint that changed them
        self.thread = None  # the thread that paints the main window
        self.paint = {}     # slot -> text of the paint under way
        self.last_slot = -1
        self.lines = []     # the log as the last whole paint showed it
        self.paints = 0     # the paints that have ended

    def feed(self, line):
        m = DRAWN.match(line)
        if not m or int(m.group("x")) != self.left:
            return []
        slot, off = divmod(int(m.group("y")) - self.top, self.pitch)
        if off or not 0 <= slot < ROWS:
            return []
        if self.thread is None:
            self.thread = m.group("thread")
        elif m.group("thread") != self.thread:
            return []
        events = self.end_of_paint() if slot <= self.last_slot else []
        self.paint[slot] = unescape(m.group("text"))
        self.last_slot = slot
        return events

    def end_of_paint(self):
        """The changes that the paint under way makes; called at the next paint's
        first row, and when the trace has gone quiet (the paint is over)."""
        if not self.paint:
            return []
        new = [self.paint.get(k, "") for k in range(max(self.paint) + 1)]
        self.paint, self.last_slot = {}, -1
        self.paints += 1
        events = changes(self.lines, new)
        if self.record is not None and new != self.lines:
            self.record.append((time.monotonic(), list(new)))
        self.lines = new
        return events


class Printer:
    """The log's changes on a terminal: each new line with the seconds since the
    start; a changed last line replaces itself on a terminal, and elsewhere (a
    log file) only its last text is printed, when the next line comes."""

    def __init__(self, out=sys.stdout, start=None, prefix=""):
        self.out = out
        self.start = time.monotonic() if start is None else start
        self.prefix = prefix
        self.tty = out.isatty()
        self.pending = None  # the changing line's last text, not yet ended by a newline
        self.seen = []       # every line the log got, in order, changed lines at their last text
        self.lock = threading.Lock()

    @staticmethod
    def visible(text):
        """A line's control characters as escapes: the window draws them as marks."""
        return text.replace("\r", "\\r").replace("\n", "\\n")

    def stamp(self):
        return f"{self.prefix}[{time.monotonic() - self.start:6.1f} s] "

    def show(self, events):
        with self.lock:
            for event in events:
                if event[0] == "set":
                    if self.seen:
                        self.seen[-1] = event[1]
                    self.pending = self.stamp() + self.visible(event[1])
                    if self.tty:
                        self.out.write("\r" + self.pending + "\x1b[K")
                    continue
                self.end_line()
                if event[0] == "clear":
                    self.out.write(self.stamp() + "(the log is emptied: a new cycle)\n")
                elif event[1].strip():
                    self.seen.append(event[1])
                    self.pending = self.stamp() + self.visible(event[1])
                    if self.tty:
                        self.out.write(self.pending)
                    else:
                        self.out.write(self.pending + "\n")
                        self.pending = None
            self.out.flush()

    def end_line(self):
        if self.pending is not None:
            self.out.write("\n" if self.tty else self.pending + "\n")
        self.pending = None

    def note(self, text):
        """A line of someone else's (a box the driver saw), between the log's;
        the lines of a text of several go under its first, indented."""
        with self.lock:
            self.end_line()
            stamp = self.stamp()
            first, *more = text.split("\n")
            self.out.write(stamp + first + "\n" + "".join(" " * len(stamp) + "  " + m + "\n" for m in more))
            self.out.flush()

    def close(self):
        with self.lock:
            self.end_line()
            self.out.flush()


def follow(stream, printer, keep=None, quiet_s=0.2, note=None, record=None):
    """Reads Wine's output from stream until it ends, shows the log's changes,
    and writes every line that is not a trace to keep (a file), if given. Meant
    for a thread of its own: a Wine program that lives on holds the stream open.

    note, if given, makes a line of another program's output (the driver's,
    which Wine writes into the same stream) a text to show among the log's
    lines, or None: shown where it came in the stream, after the paint that was
    under way then, whose rows came before it.

    record, if given, is a list that gets every paint that changed the log, as
    (time.monotonic(), the log's lines as the window showed them)."""
    log = WindowLog(record)
    lock = threading.Lock()
    waiting = []  # (note, the paints that must have ended before it is shown)

    def show(events):
        printer.show(events)
        while waiting and waiting[0][1] <= log.paints:
            printer.note(waiting.pop(0)[0])

    def flush_when_quiet():
        while not done.wait(quiet_s):
            with lock:
                if time.monotonic() - last[0] >= quiet_s:
                    show(log.end_of_paint())

    done = threading.Event()
    last = [time.monotonic()]
    threading.Thread(target=flush_when_quiet, daemon=True).start()
    for raw in stream:
        line = raw.decode("utf-8", "replace") if isinstance(raw, bytes) else raw
        with lock:
            last[0] = time.monotonic()
            show(log.feed(line))
            text = note(line.rstrip("\r\n")) if note and not DRAWN.match(line) else None
            if text is not None:
                # After the paint under way, if any: its rows came first.
                waiting.append((text, log.paints + (1 if log.paint else 0)))
                show([])
        if keep and ":trace:" not in line and not line.startswith(" "):
            keep.write(line)
            keep.flush()
    with lock:
        show(log.end_of_paint())
        for text, _ in waiting:
            printer.note(text)
    done.set()


def traced_environment(env=None):
    return dict(os.environ if env is None else env, WINEDEBUG=WINEDEBUG)


def main(argv):
    if len(argv) < 3 or argv[1] != "follow":
        print(__doc__.strip(), file=sys.stderr)
        return 2
    printer = Printer()
    process = subprocess.Popen(argv[2:], env=traced_environment(), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    reader = threading.Thread(target=follow, args=(process.stdout, printer), daemon=True)
    reader.start()
    try:
        code = process.wait()
    except KeyboardInterrupt:
        # Ctrl+C: the command and every program it started, then a word on it.
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        printer.close()
        print("\ninterrupted: the program and its Wine desktop stopped", flush=True)
        return 130
    reader.join(1.0)
    printer.close()
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv))
