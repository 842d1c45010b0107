#!/usr/bin/env python3
"""Runs scripts/test (or .ci/run) a few times on pinned cores, with or without a
CPU load beside it, and writes what came out into docs/testing.md.

    tools/timed_runs.py NAME --cores 0-3 [--load 8] [--runs 5] [--fresh] -- COMMAND...

NAME is the block of docs/testing.md that the results go to (between the lines
"<!-- timed_runs NAME: from here -->" and "<!-- timed_runs NAME: up to here -->").
The runs take place in a clone of this tree's HEAD under /tmp (--fresh: a new
clone for every run, as a new maintainer has; otherwise one clone, whose first
run builds and later runs find the builds made), removed at the end when every
run was green. COMMAND runs from the clone's top, pinned with taskset to CORES;
with --load, stress-ng keeps LOAD workers busy on the same cores for the whole
time (Debian's stress-ng; it is installed through apt-get when missing and this
is root). Each run's result, its time and
each stage's time from the summary, the retries of the e2e runs and the Wine
start-up failures go into the table. A machine of fewer cores is emulated by the
pinning alone: the page says so, and on what host.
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
PAGE = os.path.join(ROOT, "docs", "testing.md")
SUMMARY_LINE = re.compile(r"^(\w+)\s+(PASS|FAIL[^ ]*(?: \(exit \d+\))?)\s+(\d+)s\s*(.*)$")


def git(*args, cwd=ROOT):
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True, text=True).stdout.strip()


def ensure_stress_ng():
    if shutil.which("stress-ng"):
        return
    if os.geteuid() != 0:
        sys.exit("stress-ng is missing: apt-get install stress-ng")
    subprocess.run(["apt-get", "install", "-y", "stress-ng"], check=True,
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def clone(target):
    shutil.rmtree(target, ignore_errors=True)
    subprocess.run(["git", "clone", "-q", ROOT, target], check=True)
    subprocess.run(["git", "checkout", "-q", git("rev-parse", "HEAD")], cwd=target, check=True)


def one_run(tree, cores, command, log_path):
    started = time.monotonic()
    with open(log_path, "w") as log:
        done = subprocess.run(["taskset", "-c", cores, *command], cwd=tree, stdin=subprocess.DEVNULL,
                              stdout=log, stderr=subprocess.STDOUT)
    seconds = time.monotonic() - started
    stages, tally = [], ""
    inside = False
    for line in open(log_path, errors="replace"):
        line = line.rstrip("\n")
        if line.startswith("=== summary"):
            inside = True
            continue
        if inside:
            m = SUMMARY_LINE.match(line)
            if m:
                stages.append((m.group(1), m.group(2), int(m.group(3)), m.group(4)))
            if line.startswith("tests: "):
                tally = line[len("tests: "):]
    return done.returncode, seconds, stages, tally


def retries_of(stages):
    notes = [d for _, _, _, detail in stages for d in detail.split(";")]
    shown = [n.split(" (")[0] for n in notes if n.startswith("retries ")]
    starts = [n.split(",")[0] for n in notes if n.startswith("Wine start-up failures")]
    return "; ".join(shown) or "-", "; ".join(starts) or "none"


def block(name, args, results, load_text, started_at, tree):
    host = os.cpu_count()
    load = os.getloadavg()
    lines = [f"<!-- timed_runs {name}: from here -->", ""]
    lines.append(f"Measured {started_at:%Y-%m-%d %H:%M} UTC, tree `{git('rev-parse', '--short', 'HEAD', cwd=tree)}`, "
                 f"by `tools/timed_runs.py {' '.join(args.argv)}`.")
    lines.append("")
    lines.append(f"- The machine: cores {args.cores} of this shared {host}-core host, emulated by pinning "
                 f"(`taskset -c {args.cores}`); other work ran on the other cores (load average "
                 f"{load[0]:.0f} at the end).")
    lines.append(f"- The load: {load_text}.")
    lines.append(f"- The command, from the top of {'a fresh clone for each run' if args.fresh else 'one clone'}"
                 f": `taskset -c {args.cores} {' '.join(args.command)}`"
                 + ("" if args.fresh else " (the first run builds; the later ones find the builds made)") + ".")
    lines.append("")
    stage_names = []
    for _, _, stages, _ in results:
        for s in stages:
            if s[0] not in stage_names:
                stage_names.append(s[0])
    head = ["Run", "Result", "Time"] + [f"{s}" for s in stage_names] + ["Retries (e2e)", "Wine start-up failures",
                                                                          "Tests"]
    lines.append("| " + " | ".join(head) + " |")
    lines.append("|" + "|".join(["---:", "---", "---:"] + ["---:"] * len(stage_names) + ["---", "---", "---"]) + "|")
    for n, (rc, seconds, stages, tally) in enumerate(results, 1):
        by_name = {s[0]: s for s in stages}
        cells = [str(n), "green" if rc == 0 else f"FAILED (exit {rc})", f"{seconds:.0f} s"]
        for s in stage_names:
            st = by_name.get(s)
            cells.append("-" if st is None else (f"{st[2]} s" if st[1] == "PASS" else f"{st[2]} s {st[1]}"))
        shown, starts = retries_of(stages)
        cells += [shown, starts, tally or "-"]
        lines.append("| " + " | ".join(cells) + " |")
    lines += ["", f"<!-- timed_runs {name}: up to here -->"]
    return "\n".join(lines)


def write_block(name, text):
    with open(PAGE) as f:
        page = f.read()
    begin, end = f"<!-- timed_runs {name}: from here -->", f"<!-- timed_runs {name}: up to here -->"
    if begin not in page or end not in page:
        sys.exit(f"{PAGE} has no block {name}: add the lines\n{begin}\n{end}")
    page = page[:page.index(begin)] + text + page[page.index(end) + len(end):]
    with open(PAGE, "w") as f:
        f.write(page)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("name")
    ap.add_argument("--cores", required=True, help="taskset's list, e.g. 0-3 or 0,1")
    ap.add_argument("--load", type=int, default=0, help="stress-ng CPU workers on the same cores")
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--fresh", action="store_true", help="a fresh clone for every run")
    argv = sys.argv[1:]
    if "--" not in argv:
        ap.error("no command: give it after --")
    at = argv.index("--")
    args = ap.parse_args(argv[:at])
    args.command = argv[at + 1:]
    args.argv = argv
    if not args.command:
        ap.error("no command")
    tree = f"/tmp/tamlin-timed-{args.name}"
    logs = os.path.join(ROOT, "build", "timed-runs", args.name)
    os.makedirs(logs, exist_ok=True)
    started_at = datetime.datetime.now(datetime.timezone.utc)
    stress = None
    load_text = "none"
    if args.load:
        ensure_stress_ng()
        # Ours alone, ended by its process id.
        stress = subprocess.Popen(["stress-ng", "--cpu", str(args.load), "--taskset", args.cores, "--quiet"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        load_text = (f"`stress-ng --cpu {args.load} --taskset {args.cores}` ({args.load} busy workers on the same "
                     f"cores) for the whole time, started before the first run")
        time.sleep(2)
    results = []
    try:
        if not args.fresh:
            clone(tree)
        for n in range(1, args.runs + 1):
            if args.fresh:
                clone(tree)
            log_path = os.path.join(logs, f"run-{n}.log")
            result = one_run(tree, args.cores, args.command, log_path)
            results.append(result)
            rc, seconds, stages, tally = result
            print(f"run {n}: exit {rc}, {seconds:.0f} s, " +
                  ", ".join(f"{s[0]} {s[1]} {s[2]} s" for s in stages) + f"; {tally} (log {log_path})", flush=True)
    finally:
        if stress is not None:
            stress.terminate()
            stress.wait()
    write_block(args.name, block(args.name, args, results, load_text, started_at, tree))
    print(f"written: {PAGE}, block {args.name}")
    green = all(r[0] == 0 for r in results)
    # The clone holds every build (gigabytes): kept only for a run to look into.
    if green:
        shutil.rmtree(tree, ignore_errors=True)
    else:
        print(f"kept for a look: {tree}")
    return 0 if green else 1


if __name__ == "__main__":
    sys.exit(main())
