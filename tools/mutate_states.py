#!/usr/bin/env python3
"""The closed exploration of every state as an oracle: each mutation of
tools/lib/mutations.py that changes adapter/, link/ or update/, judged by the
exploration alone (FaultStatesFull, both unit kinds, no other test).

Each mutation is built in a scratch copy of the tree (tools/mutate.py's), and
the exploration runs as tools/fault_states.sh runs it, plainly and with the
poison, but stopping at its first failed judgement: a mutation it catches costs
little, one it misses is explored to its fixpoint twice. The unmutated tree is
explored first and must close with no failed judgement. The verdicts:

- caught: a judgement failed (its first one is named: a done where a device
  lacks its package or in a cycle a cut struck, a run at its bound, a run that
  ended without every device verified, a state whose clean cycles neither
  finish nor settle, a process that died), or the poison changed the graph (a
  field the key drops is read before it is written);
- not caught: both explorations closed with every judgement passed, and found
  the same graph;
- not closed: its time (TAMLIN_FAULT_STATES_MINUTES, the --minutes given) ran
  out with no judgement failed in what it took;
- does not build.

It writes its table into docs/reliability.md between its markers, and names
each mutation not caught that has no line "- `NAME`: why" below them.

Usage: tools/mutate_states.py [--only TEXT] [--minutes M] [--build-jobs N]
                              [--scratch DIR] [--no-docs]
Run it on the cores it may use, e.g. taskset -c 7-14 nice -n 5 tools/mutate_states.py
"""

import argparse
import datetime
import os
import re
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "tools", "lib"))
import mutate  # noqa: E402  (its scratch trees and the list's check)
from mutations import MUTATIONS  # noqa: E402

PAGE = os.path.join(ROOT, "docs", "reliability.md")
BEGIN = "<!-- closed exploration as an oracle: written by tools/mutate_states.py, do not edit by hand -->"
END = "<!-- end of closed exploration as an oracle -->"
FOLDERS = ("adapter/", "link/", "update/")
FAULT_TESTS = "tests/core/fault_tests"
RUN_TIMEOUT_S = 3600


def Judged(log):
    """The verdict of one exploration's output: (verdict, what failed first)."""
    with open(log, errors="replace") as f:
        text = f.read()
    summaries = re.findall(r"^(device alone|bridged unit)(?: with the poison)?: (closed|not closed), .*?; "
                           r"(\d+) judgements failed, "
                           r"(\d+) states unfinishable", text, re.M)
    for unit, closed, failed, unfinishable in summaries:
        if int(failed) or int(unfinishable):
            first = next((t for t in re.findall(rf"^{unit}: (.+?); replay: (.+)$", text, re.M)), None)
            what = f"{unit}: {first[0]}" if first else f"{unit}: {failed} failed, {unfinishable} unfinishable"
            return "caught", what.replace("|", "/")
    changed = re.search(r"^(device alone|bridged unit): the poison changed the graph: (.+?)(?:: TAMLIN|$)", text, re.M)
    if changed:
        return "caught", f"{changed.group(1)}, the poison check: {changed.group(2)}".replace("|", "/")
    if "[  FAILED  ]" in text and len(summaries) < 4:
        return "caught", "the exploration's process ended before its summary (the program crashed or hung)"
    if len(summaries) == 4 and all(closed == "closed" for _, closed, _, _ in summaries):
        return "not caught", "closed, every judgement passed"
    return "not closed", "its time ran out with no judgement failed"


def Explore(scratch, tag, minutes):
    build = os.path.join(scratch.dir, "build")
    log = os.path.join(scratch.logs, f"{tag}.states.txt")
    env = dict(os.environ, TAMLIN_FAULT_STATES_STOP_AT_FIRST="1", TAMLIN_FAULT_STATES_MINUTES=str(minutes))
    env.pop("TAMLIN_RELIABILITY_REPORT", None)
    started = time.monotonic()
    command = [os.path.join(build, FAULT_TESTS), "--gtest_filter=FaultStatesFull.EveryStateReachedEndsAsStated"]
    code = mutate.Run(command, build, log, RUN_TIMEOUT_S, env)
    verdict = Judged(log)
    if code is None:
        verdict = ("caught", "the exploration did not end within an hour (hung)")
    return verdict, time.monotonic() - started


def Build(scratch, tag, jobs):
    build = os.path.join(scratch.dir, "build")
    if not os.path.exists(os.path.join(build, "build.ninja")):
        if mutate.Run(["cmake", "--preset", "native", "-B", build], scratch.src,
                      os.path.join(scratch.logs, "configure.txt")) != 0:
            return False
    return mutate.Run(["cmake", "--build", build, "-j", str(jobs), "--target", os.path.basename(FAULT_TESTS)],
                      scratch.src, os.path.join(scratch.logs, f"{tag}.build.txt")) == 0


def Reasons():
    """The names that have a line "- `NAME`: why" below the table."""
    with open(PAGE) as f:
        page = f.read()
    after = page.split(END, 1)[1] if END in page else ""
    return set(re.findall(r"^- `([^`]+)`:", after, re.M))


def WriteDocs(tree, rows, counts, minutes, seconds):
    with open(PAGE) as f:
        page = f.read()
    if BEGIN not in page or END not in page:
        sys.exit(f"{PAGE}: the markers of the oracle's table are missing")
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    cores = len(os.sched_getaffinity(0))
    total = sum(counts.values())
    body = [BEGIN, "",
            f"Run of `tools/mutate_states.py` on tree `{tree}`, {when}, {cores} cores, "
            f"{seconds / 60:.0f} min: {total} mutations of `adapter/`, `link/` and `update/`; "
            + ", ".join(f"{counts[k]} {k}" for k in ("caught", "not caught", "not closed", "does not build")
                        if counts.get(k))
            + f" (each exploration stops at its first failed judgement; {minutes} min at most for each).",
            "", "| Mutation | What changes | Verdict | What failed first |", "|---|---|---|---|"]
    body += rows + ["", END]
    head, rest = page.split(BEGIN, 1)
    tail = rest.split(END, 1)[1]
    with open(PAGE, "w") as f:
        f.write(head + "\n".join(body) + tail)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", default="")
    parser.add_argument("--minutes", type=float, default=6)
    parser.add_argument("--build-jobs", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--scratch", default=os.path.join(ROOT, "build", "mutate-states"))
    parser.add_argument("--no-docs", action="store_true")
    args = parser.parse_args()

    wanted = [w for w in args.only.split(",") if w] or [""]
    mutations = [m for m in MUTATIONS if m.path.startswith(FOLDERS) and any(w in m.name for w in wanted)]
    problems = mutate.CheckList(mutations)
    if problems:
        print("the list does not fit the tree:\n  " + "\n  ".join(problems))
        return 2
    started = time.monotonic()
    tree = mutate.TreeName()  # the tree as the scratch copy takes it
    scratch = mutate.Scratch(os.path.abspath(args.scratch), 0, args.build_jobs)
    scratch.Sync(mutate.TreeFiles())
    print(f"{len(mutations)} mutations of {', '.join(FOLDERS)} judged by the closed exploration alone, "
          f"in {scratch.dir}", flush=True)
    if not Build(scratch, "baseline", args.build_jobs):
        print("the unmutated tree does not build")
        return 2
    (verdict, what), seconds = Explore(scratch, "baseline", args.minutes)
    print(f"unmutated: {verdict} ({what}), {seconds:.0f} s", flush=True)
    if verdict != "not caught":
        print("the unmutated tree's exploration must close with every judgement passed")
        return 2

    rows, counts, missed = [], {}, []
    for m in mutations:
        scratch.Apply(m)
        try:
            if Build(scratch, m.name, args.build_jobs):
                (verdict, what), seconds = Explore(scratch, m.name, args.minutes)
            else:
                verdict, what, seconds = "does not build", "", 0
        finally:
            scratch.Restore(m)
        counts[verdict] = counts.get(verdict, 0) + 1
        if verdict in ("not caught", "not closed"):
            missed.append(m.name)
        shown = {"caught": "caught", "not caught": "**not caught**", "not closed": "**not closed**"}.get(verdict,
                                                                                                        verdict)
        rows.append(f"| `{m.name}` | {m.what} | {shown} | {what} |")
        print(f"{verdict:14} {m.name:24} {seconds:5.0f} s  {what}", flush=True)
    # Each mutation's sources were restored after its run, so the scratch copy
    # ends holding the unmutated tree: the next run compiles only what changed.
    total = time.monotonic() - started
    print(f"\n{len(mutations)} mutations: " + ", ".join(f"{n} {k}" for k, n in counts.items())
          + f"; {total / 60:.0f} min")
    if not args.only and not args.no_docs:
        WriteDocs(tree, rows, counts, args.minutes, total)
        print(f"wrote {os.path.relpath(PAGE, ROOT)}")
        lacking = [name for name in missed if name not in Reasons()]
        if lacking:
            print("not caught, and no line why below the table: " + ", ".join(lacking))
    return 0


if __name__ == "__main__":
    sys.exit(main())
