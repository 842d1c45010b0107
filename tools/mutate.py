#!/usr/bin/env python3
"""The mutation check: single-point mutations of the program, each of which the
tests or the benchmark must notice.

Each mutation changes one thing (a design number, a check of a reply, a step of
the update) in a scratch copy of the tree, and is judged by the stage that can
see it:

- native (the default): the copy is built with the native preset and run
  against the core suite, the benchmark (whose exit code says whether its
  targets are met) and the fault campaign, in that order;
- windows (every mutation of a Windows-only file, *_win32.* or the resource
  script, which the native build never compiles): built with the windows preset
  and run against the Windows-side tests and the end-to-end runs under Wine, the
  two test presets of scripts/test's windows and e2e stages, in that order;
- asan (a mutation that only the sanitizer shows, such as a write past the end
  of a buffer): built with the native-asan preset and run against the core suite
  under AddressSanitizer;
- release (a mutation of the release's own steps, scripts/package and what it
  runs): scripts/test's release stage, run in the scratch tree, which builds
  both Windows builds there and makes the release with scripts/package; its
  checks are the expectations that the release check's scripts print, each
  named by its section and its text without the figures of the run.

Suites run until a test fails (--every-suite runs them all). A suite judges only
by what passes unmutated: the tool first builds and runs the tree as it is, for
each stage that the chosen mutations need, and a test that fails there (or a
benchmark that misses its targets there) is never taken as having caught
anything.

A mutation is caught only by a named test: one that failed, or the one that was
running when its program crashed or hung (read from the program's own progress
lines). A program that dies with no test running names nothing, and a benchmark
that misses its targets names no test either: a mutation seen only so survives.

It prints what caught each mutation and exits 1 when one survives, 2 when the
list does not fit the tree (a text to replace is missing, or a mutation does
not build). After a run of the whole list it rewrites the table of docs/mutation.md.

Usage: tools/mutate.py [--jobs N] [--build-jobs N] [--only TEXT] [--every-suite]
                       [--list] [--no-docs] [--rows] [--scratch DIR]
  --jobs N         scratch trees built and run at once (default: a quarter of
                   the processors, at most 4)
  --build-jobs N   compile jobs per scratch tree (default: processors / jobs,
                   at most 8)
  --only TEXT      only the mutations whose name contains TEXT, or one of the
                   comma-separated TEXTs (docs untouched)
  --every-suite    run every suite on every mutation, not only until one fails
  --list           print the mutations, check that each fits the tree, and exit
  --no-docs        leave docs/mutation.md as it is
  --rows           with --only: write the rows of the mutations run into the
                   table of docs/mutation.md (a row of the same name replaced,
                   a new one in the list's order), and a line under the last
                   whole run's saying which rows came later, on which tree
  --scratch DIR    where the scratch trees live (default: build/mutate); each
                   keeps its configured build folders, so a later run compiles
                   only what changed
"""

import argparse
import datetime
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from functools import lru_cache

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools", "lib"))
from mutations import ASAN, MUTATIONS, NATIVE, RELEASE, WINDOWS, Mutation  # noqa: E402  (the list: tools/lib/mutations.py)
DOCS_PAGE = os.path.join(ROOT, "docs", "mutation.md")
DOCS_BEGIN = "<!-- tools/mutate.py writes from here -->"
DOCS_END = "<!-- tools/mutate.py writes up to here -->"

CORE_TESTS = "tests/core/core_tests"
FAULT_TESTS = "tests/core/fault_tests"
BENCH = "bench/update_bench"
WINE_HARNESS = os.path.join(ROOT, "scripts", "lib", "wine.sh")
TEST_PRESET = os.path.join(ROOT, "scripts", "lib", "test_preset.py")

# The stages a mutation can be judged by: the configure preset, the build folder
# in the scratch tree, and the targets built (None: all of them). The release
# stage builds what it needs itself, in its own build root.
STAGES = {
    NATIVE: ("native", "build", [os.path.basename(p) for p in (CORE_TESTS, FAULT_TESTS, BENCH)]),
    ASAN: ("native-asan", "build-asan", [os.path.basename(CORE_TESTS)]),
    WINDOWS: ("windows", "build-windows", None),
    RELEASE: (None, "build-release", None),
}
# The Windows side's suites: scripts/test's test presets of the same names, run
# as that script runs them, several Wine programs a core.
WINE_SUITES = (("windows", 2), ("e2e", 5))

# A run that has not ended by then is a failure of that run (a mutation may make
# a wait endless). Each Windows-side and end-to-end test has its own time limit
# too, which ctest keeps.
CORE_TIMEOUT_S = 60
ASAN_TIMEOUT_S = 300
BENCH_TIMEOUT_S = 180
FAULTS_TIMEOUT_S = 900
WINE_SUITE_TIMEOUT_S = 1800
RELEASE_TIMEOUT_S = 2400
TEST_SCRIPT = "scripts/test"


# --- the scratch trees --------------------------------------------------------

def Run(command, cwd, log, timeout=None, env=None):
    """Runs command with its output in log; returns its exit code, or None when it
    had to be stopped at the timeout."""
    with open(log, "w") as out:
        process = subprocess.Popen(command, cwd=cwd, stdout=out, stderr=subprocess.STDOUT,
                                   start_new_session=True, env=env)
        try:
            return process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            # The suite's own children (the fault campaign forks) go with it.
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            return None


def TreeFiles():
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            cwd=ROOT, check=True, stdout=subprocess.PIPE).stdout
    return [p for p in listed.decode().split("\0") if p and os.path.isfile(os.path.join(ROOT, p))]


def Read(path):
    with open(path, "rb") as f:
        return f.read()


class Scratch:
    """One scratch copy of the tree with a configured build folder per stage."""

    def __init__(self, base, index, build_jobs):
        self.dir = os.path.join(base, f"tree{index}")
        self.src = os.path.join(self.dir, "src")
        self.logs = os.path.join(self.dir, "logs")
        self.build_jobs = build_jobs

    def BuildDir(self, stage):
        return os.path.join(self.dir, STAGES[stage][1])

    def Sync(self, files):
        """Makes the copy equal to the tree; only files that differ are written, so
        the build folders recompile only what changed since the last run."""
        os.makedirs(self.logs, exist_ok=True)
        wanted = set(files)
        for path in files:
            source, target = os.path.join(ROOT, path), os.path.join(self.src, path)
            if os.path.exists(target) and Read(target) == Read(source):
                continue
            os.makedirs(os.path.dirname(target), exist_ok=True)
            # A fresh time stamp, not the source's: the copy must look newer than
            # what the build folder made from the copy before.
            shutil.copyfile(source, target)
            shutil.copymode(source, target)
        for folder, dirs, names in os.walk(self.src):
            for name in names:
                rel = os.path.relpath(os.path.join(folder, name), self.src)
                if rel not in wanted:
                    os.remove(os.path.join(folder, name))

    def Build(self, stage, tag):
        """Configures the stage's build folder once, then builds what judges."""
        preset, _, targets = STAGES[stage]
        build = self.BuildDir(stage)
        if preset is None:
            return True, ""
        if not os.path.exists(os.path.join(build, "build.ninja")):
            log = os.path.join(self.logs, f"configure.{stage}.txt")
            if Run(["cmake", "--preset", preset, "-B", build], self.src, log) != 0:
                return False, log
        log = os.path.join(self.logs, f"{tag}.{stage}.build.txt")
        command = ["cmake", "--build", build, "-j", str(self.build_jobs)]
        if targets is not None:
            # Only the programs that judge: the rest of the tree sees no mutation.
            command += ["--target", *targets]
        return Run(command, self.src, log) == 0, log

    def Apply(self, mutation):
        path = os.path.join(self.src, mutation.path)
        text = Read(path).decode()
        with open(path, "w") as f:
            f.write(text.replace(mutation.old, mutation.new, 1))

    def Restore(self, mutation):
        shutil.copyfile(os.path.join(ROOT, mutation.path), os.path.join(self.src, mutation.path))


# --- running and judging the suites -------------------------------------------

@dataclass
class SuiteRun:
    finished: bool            # the program ended by itself (no timeout)
    passed: set = field(default_factory=set)
    failed: set = field(default_factory=set)
    running: str = ""         # the test that had begun and not ended when the program stopped


def Progress(log):
    """From GoogleTest's progress lines: the tests that ended failed, and the test
    that had begun and not ended ("" when none)."""
    failed, running = set(), ""
    try:
        with open(log, errors="replace") as f:
            for line in f:
                if line.startswith("[ RUN      ] "):
                    running = line[13:].strip()
                elif line.startswith(("[       OK ] ", "[  FAILED  ] ", "[  SKIPPED ] ")):
                    ended = line[13:].split(" (")[0].strip()
                    if ended == running:
                        running = ""
                        if line.startswith("[  FAILED  ] "):
                            failed.add(ended)
    except OSError:
        pass
    return failed, running


def WithoutAslr():
    """The sanitizers of GCC 12 may fail to map their shadow memory under the
    address randomisation of newer kernels: their programs run with it off where
    the machine allows it, as scripts/test runs them."""
    machine = os.uname().machine
    if subprocess.run(["setarch", machine, "-R", "true"], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode == 0:
        return ["setarch", machine, "-R"]
    return []


def RunGtest(scratch, stage, program, tag, timeout, only=None):
    build = scratch.BuildDir(stage)
    report = os.path.join(scratch.logs, f"{tag}.json")
    if os.path.exists(report):
        os.remove(report)
    command = [os.path.join(build, program), f"--gtest_output=json:{report}"]
    if stage == ASAN:
        command = WithoutAslr() + command
    if only is not None:
        command.append("--gtest_filter=" + ":".join(sorted(only)))
    elif program == FAULT_TESTS:
        command.append("--gtest_filter=" + FaultsStageFilter())
    log = os.path.join(scratch.logs, f"{tag}.txt")
    code = Run(command, build, log, timeout)
    run = SuiteRun(finished=code is not None)
    # Without the report (a crash, a hang) the progress lines still name the
    # tests that failed before, and the one that was running.
    progress_failed, run.running = Progress(log)
    if os.path.exists(report):
        try:
            with open(report) as f:
                results = json.load(f)
        except ValueError:
            results = {"testsuites": []}
        for suite in results.get("testsuites", []):
            for test in suite.get("testsuite", []):
                name = f"{suite['name']}.{test['name']}"
                if test.get("result") == "SKIPPED" or test.get("status") == "NOTRUN":
                    continue
                (run.failed if test.get("failures") else run.passed).add(name)
    run.failed |= progress_failed
    run.passed -= run.failed
    return run


def RunWineSuite(scratch, suite, per_core, tag):
    """One test preset of the Windows side, run by ctest as scripts/test runs it,
    on a virtual display when none is set. Each test is an entry of ctest's own;
    its JUnit file says which passed and which failed (a test that ctest stopped
    at its time limit failed)."""
    build = scratch.BuildDir(WINDOWS)
    junit = os.path.join(scratch.logs, f"{tag}.junit.xml")
    if os.path.exists(junit):
        os.remove(junit)
    lines = subprocess.run([sys.executable, TEST_PRESET, suite], check=True, stdout=subprocess.PIPE,
                           text=True).stdout.splitlines()
    env = dict(os.environ)
    options = []
    for line in lines:
        if line.startswith("ENV "):
            key, _, value = line[4:].partition("=")
            env[key] = value
        else:
            options.append(line)
    command = [WINE_HARNESS, "display", "ctest", "--test-dir", build, *options,
               "-j", str(scratch.build_jobs * per_core), "--output-junit", junit]
    code = Run(command, build, os.path.join(scratch.logs, f"{tag}.txt"), WINE_SUITE_TIMEOUT_S, env)
    run = SuiteRun(finished=code is not None)
    if code is None:
        # Cut short: the prefix's server and programs are stopped, as the
        # fixture's own end would have.
        Run([WINE_HARNESS, "stop", os.path.join(build, "wineprefix")], build,
            os.path.join(scratch.logs, f"{tag}.stop.txt"), 60)
    if os.path.exists(junit):
        for case in xml.etree.ElementTree.parse(junit).getroot().iter("testcase"):
            status = case.get("status")
            if status == "run":
                run.passed.add(case.get("name"))
            elif status == "fail":
                run.failed.add(case.get("name"))
    return run


# An expectation of the release check's scripts, as they print it, and the
# section it stands in ("--- the zip ...").
EXPECTATION = re.compile(r"^  (ok|FAIL)  +(.*)$")
SECTION = re.compile(r"^--- (.*)$")


def CheckName(section, text):
    """An expectation's name: its section and its text up to what the run fills
    in (a list, a figure in brackets, what was seen after a colon), with the
    numbers taken out, so that the same check has the same name in every run."""
    text = re.sub(r"\b\d+\b", "N", re.split(r" \(| \[|: | \{", text, maxsplit=1)[0]).strip()
    return f"{section}: {text}" if section else text


def RunReleaseSuite(scratch, tag):
    """scripts/test's release stage in the scratch tree, with its builds in the
    tree's own build root; the expectations its scripts printed, passed and
    failed, by name (CheckName)."""
    # The zips' time from the tree's commit, which the scratch copy, no checkout
    # of its own, cannot give to both of the stage's builds alike.
    commit_time = subprocess.run(["git", "log", "-1", "--format=%ct"], cwd=ROOT, stdout=subprocess.PIPE,
                                 text=True).stdout.strip()
    env = dict(os.environ, TAMLIN_BUILD_ROOT=scratch.BuildDir(RELEASE), SOURCE_DATE_EPOCH=commit_time)
    log = os.path.join(scratch.logs, f"{tag}.txt")
    code = Run([os.path.join(scratch.src, TEST_SCRIPT), RELEASE], scratch.src, log, RELEASE_TIMEOUT_S, env)
    run = SuiteRun(finished=code is not None)
    section = ""
    with open(log, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            heading = SECTION.match(line)
            if heading:
                section = heading.group(1)
                continue
            found = EXPECTATION.match(line)
            if found:
                (run.passed if found.group(1) == "ok" else run.failed).add(CheckName(section, found.group(2)))
    run.passed -= run.failed
    return run


@dataclass
class Baseline:
    """What passes unmutated, suite by suite; only the stages taken are here."""
    passing: dict = field(default_factory=dict)   # suite: the tests that pass
    failing: dict = field(default_factory=dict)   # suite: the tests that fail and judge nothing
    bench_met: bool = None                        # None: not run
    taken: set = field(default_factory=set)       # the stages


@dataclass
class Verdict:
    mutation: Mutation
    status: str                 # caught, survived, unbuilt
    caught_by: list = field(default_factory=list)  # (suite, detail)


def Judge(run, judges):
    """The named tests among judges that this run did not pass. A test that was
    running when the program crashed or was stopped at its time limit is named
    as such; tests that never got a result because of it name nothing."""
    failed = sorted(judges & run.failed)
    if run.running and run.running in judges and run.running not in run.failed:
        failed.append(run.running + (" (crashed)" if run.finished else " (hung)"))
    return failed


def Describe(tests):
    shown = ", ".join(tests[:3])
    return shown + (f" and {len(tests) - 3} more" if len(tests) > 3 else "")


FAULTS_LOCK = threading.Lock()  # the campaign spreads itself over every processor
WINE_LOCK = threading.Lock()    # so do the Windows side's suites, several programs a core


@lru_cache(maxsize=None)  # read once: every mutation's faults suite takes it
def FaultsStageFilter():
    """The fault campaign's tests that the faults stage runs, as ctest's entries
    take them: the filter of tests/core/CMakeLists.txt, which leaves out the whole
    two-fault set, the exploration of every state (each a long run of a tool of
    its own), the replays and the page checks."""
    with open(os.path.join(ROOT, "tests", "core", "CMakeLists.txt")) as f:
        found = re.search(r'gtest_discover_tests\(fault_tests TEST_FILTER\s+"([^"]+)"', f.read())
    if not found:
        sys.exit("tests/core/CMakeLists.txt: no TEST_FILTER of fault_tests")
    return found.group(1)


def Suites(stage):
    """The suites of a stage in the order they run: (name, run(scratch, tag,
    only) -> SuiteRun or None for the benchmark)."""
    if stage == NATIVE:
        return [("core", lambda sc, tag, only: RunGtest(sc, NATIVE, CORE_TESTS, tag, CORE_TIMEOUT_S, only)),
                ("bench", None),
                ("faults", lambda sc, tag, only: RunGtest(sc, NATIVE, FAULT_TESTS, tag, FAULTS_TIMEOUT_S, only))]
    if stage == ASAN:
        return [("asan", lambda sc, tag, only: RunGtest(sc, ASAN, CORE_TESTS, tag, ASAN_TIMEOUT_S, only))]
    if stage == RELEASE:
        return [("release", lambda sc, tag, only: RunReleaseSuite(sc, tag))]
    return [(suite, lambda sc, tag, only, suite=suite, per_core=per_core: RunWineSuite(sc, suite, per_core, tag))
            for suite, per_core in WINE_SUITES]


def RunBench(scratch, tag):
    build = scratch.BuildDir(NATIVE)
    return Run([os.path.join(build, BENCH)], build, os.path.join(scratch.logs, f"{tag}.bench.txt"),
               BENCH_TIMEOUT_S)


def RunSuites(scratch, stage, tag, baseline, every_suite):
    caught = []
    for suite, run_suite in Suites(stage):
        if run_suite is None:
            if baseline.bench_met:
                code = RunBench(scratch, tag)
                if code != 0:
                    # Noted, but no test named: the benchmark alone catches nothing.
                    caught.append(("bench", "did not finish" if code is None else "targets not met"))
            continue
        judges = baseline.passing.get(suite, set())
        if not judges:
            continue
        lock = FAULTS_LOCK if suite == "faults" else WINE_LOCK if stage in (WINDOWS, RELEASE) else None
        if lock is not None:
            with lock:
                run = run_suite(scratch, f"{tag}.{suite}", judges)
        else:
            run = run_suite(scratch, f"{tag}.{suite}", judges)
        failed = Judge(run, judges)
        if failed:
            caught.append((suite, Describe(failed)))
            if not every_suite:
                return caught
    return caught


def TakeBaseline(scratch, stage, baseline):
    """The stage's suites on the unmutated tree. Returns None, or what went wrong."""
    built, log = scratch.Build(stage, "baseline")
    if not built:
        return f"{scratch.dir}: the unmutated tree does not build for the {stage} stage (see {log})"
    for suite, run_suite in Suites(stage):
        if run_suite is None:
            baseline.bench_met = RunBench(scratch, "baseline") == 0
            continue
        run = run_suite(scratch, f"baseline.{suite}", None)
        baseline.passing[suite] = run.passed
        baseline.failing[suite] = run.failed
    baseline.taken.add(stage)
    print(f"baseline of the {stage} stage:\n" + "\n".join(BaselineLines(baseline, [stage])), flush=True)
    if not any(baseline.passing.get(suite) for suite, run_suite in Suites(stage) if run_suite):
        return f"no test of the {stage} stage passes unmutated: nothing to judge by"
    return None


def TryMutation(scratch, mutation, baseline, every_suite):
    scratch.Apply(mutation)
    try:
        built, log = scratch.Build(mutation.stage, mutation.name)
        if not built:
            return Verdict(mutation, "unbuilt", [("build", os.path.relpath(log, ROOT))])
        caught = RunSuites(scratch, mutation.stage, mutation.name, baseline, every_suite)
        named = any(suite != "bench" for suite, _ in caught)
        return Verdict(mutation, "caught" if named else "survived", caught)
    finally:
        scratch.Restore(mutation)


# --- the report ------------------------------------------------------------------

def Table(verdicts):
    rows = ["| Mutation | What changes | Verdict | Caught by |", "|---|---|---|---|"]
    for v in verdicts:
        by = "; ".join(f"{suite}: {detail}" for suite, detail in v.caught_by)
        verdict = {"caught": "caught", "survived": "**survived**", "unbuilt": "does not build"}[v.status]
        rows.append(f"| `{v.mutation.name}` | {v.mutation.what} | {verdict} | {by.replace('|', '/')} |")
    return rows


SUITE_NAMES = {"core": "core suite", "faults": "fault campaign", "asan": "core suite under ASan",
               "windows": "Windows-side tests under Wine", "e2e": "end-to-end runs under Wine",
               "release": "the release stage's checks"}


def BaselineLines(baseline, stages=None):
    lines = []
    for stage in [s for s in STAGES if s in (stages or baseline.taken)]:
        for suite, run_suite in Suites(stage):
            if run_suite is None:
                lines.append("- benchmark: its targets are met unmutated" if baseline.bench_met
                             else "- benchmark: misses its targets unmutated and judges nothing")
                continue
            passing, failing = baseline.passing.get(suite, set()), baseline.failing.get(suite, set())
            lines.append(f"- {SUITE_NAMES[suite]}: {len(passing)} tests pass unmutated"
                         + (f", {len(failing)} fail and judge nothing: {Describe(sorted(failing))}"
                            if failing else ""))
    return lines


def TreeName():
    described = subprocess.run(["git", "describe", "--always", "--dirty"], cwd=ROOT,
                               stdout=subprocess.PIPE, text=True)
    return described.stdout.strip() or "unknown"


def WriteDocs(verdicts, baseline, every_suite, minutes, tree):
    with open(DOCS_PAGE) as f:
        page = f.read()
    if DOCS_BEGIN not in page or DOCS_END not in page:
        sys.exit(f"{DOCS_PAGE}: the markers of the mutation table are missing")
    survived = sum(v.status == "survived" for v in verdicts)
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    body = [DOCS_BEGIN, "",
            f"Last run: {when}, tree `{tree}`, {len(verdicts)} mutations, "
            f"{len(verdicts) - survived} caught, {survived} survived"
            + (" (every suite run on each)" if every_suite else " (suites in order until one fails)")
            + f", in {minutes:.0f} minutes.",
            "", "What judged (a test that fails unmutated catches nothing):", ""]
    body += BaselineLines(baseline) + [""] + Table(verdicts) + ["", DOCS_END]
    head, rest = page.split(DOCS_BEGIN, 1)
    tail = rest.split(DOCS_END, 1)[1]
    with open(DOCS_PAGE, "w") as f:
        f.write(head + "\n".join(body) + tail)


LATER_ROWS = "Rows run since, each on its own tree:"


def WriteRows(verdicts, baseline, tree):
    """The rows of the mutations of a partial run, in the table of the last whole
    run: a row of the same name replaced, a new one where the list has it, and
    what judged them and on which tree in a list under the last run's line."""
    with open(DOCS_PAGE) as f:
        page = f.read()
    if DOCS_BEGIN not in page or DOCS_END not in page:
        sys.exit(f"{DOCS_PAGE}: the markers of the mutation table are missing")
    head, rest = page.split(DOCS_BEGIN, 1)
    body, tail = rest.split(DOCS_END, 1)
    lines = body.split("\n")
    new = {v.mutation.name: row for v, row in zip(verdicts, Table(verdicts)[2:])}
    order = [m.name for m in MUTATIONS]
    rows = {}
    for line in lines:
        found = re.match(r"\| `([^`]+)` \|", line)
        if found:
            rows[found.group(1)] = line
    rows.update(new)
    table_at = next(i for i, l in enumerate(lines) if l.startswith("| Mutation |"))
    table_end = table_at + 2
    while table_end < len(lines) and lines[table_end].startswith("|"):
        table_end += 1
    listed = [rows[n] for n in order if n in rows] + [r for n, r in rows.items() if n not in order]
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    judged = "; ".join(l[2:] for l in BaselineLines(baseline))
    note = f"- {when}, tree `{tree}`: {', '.join(f'`{n}`' for n in new)} (what judged: {judged})"
    before = lines[:table_at]
    if LATER_ROWS not in before:
        first_blank = next(i for i, l in enumerate(before) if l.startswith("Last run:")) + 1
        before[first_blank:first_blank] = ["", LATER_ROWS, ""]
    at = before.index(LATER_ROWS) + 2
    while at < len(before) and before[at].startswith("- "):
        at += 1
    before[at:at] = [note]
    lines = before + lines[table_at:table_at + 2] + listed + lines[table_end:]
    with open(DOCS_PAGE, "w") as f:
        f.write(head + DOCS_BEGIN + "\n".join(lines) + DOCS_END + tail)


# --- the driver -------------------------------------------------------------------

def CheckList(mutations):
    problems, names = [], set()
    for m in mutations:
        if m.name in names:
            problems.append(f"{m.name}: the name is used twice")
        names.add(m.name)
        path = os.path.join(ROOT, m.path)
        if not os.path.exists(path):
            problems.append(f"{m.name}: no file {m.path}")
            continue
        found = Read(path).decode().count(m.old)
        if found != 1:
            problems.append(f"{m.name}: the text to replace stands {found} times in {m.path}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    cpus = os.cpu_count() or 2
    parser.add_argument("--jobs", type=int, default=max(1, min(4, cpus // 4)))
    parser.add_argument("--build-jobs", type=int, default=0)
    parser.add_argument("--only", default="")
    parser.add_argument("--every-suite", action="store_true")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--no-docs", action="store_true")
    parser.add_argument("--rows", action="store_true")
    parser.add_argument("--scratch", default=os.path.join(ROOT, "build", "mutate"))
    args = parser.parse_args()

    wanted = [w for w in args.only.split(",") if w] or [""]
    mutations = [m for m in MUTATIONS if any(w in m.name for w in wanted)]
    problems = CheckList(mutations)
    if args.list:
        for m in mutations:
            print(f"{m.name:24} {m.stage:8} {m.path:30} {m.what}")
    if problems:
        print("the list does not fit the tree:\n  " + "\n  ".join(problems))
        return 2
    if args.list:
        return 0
    if not mutations:
        print(f"no mutation's name contains {args.only!r}")
        return 2

    started = time.monotonic()
    jobs = max(1, min(args.jobs, len(mutations)))
    build_jobs = args.build_jobs or max(1, min(8, cpus // jobs))
    scratches = [Scratch(os.path.abspath(args.scratch), k, build_jobs) for k in range(jobs)]
    files = TreeFiles()
    tree = TreeName()  # the tree as the scratch copies take it, not as it is at the end
    stages = sorted({m.stage for m in mutations}, key=list(STAGES).index)
    print(f"{len(mutations)} mutations judged by the stages {', '.join(stages)}; {jobs} scratch trees in "
          f"{args.scratch}, {build_jobs} compile jobs each", flush=True)
    with ThreadPoolExecutor(jobs) as pool:
        list(pool.map(lambda scratch: scratch.Sync(files), scratches))

    # Each stage's baseline is taken in the first scratch tree before any
    # mutation is tried.
    baseline = Baseline()
    for stage in stages:
        problem = TakeBaseline(scratches[0], stage, baseline)
        if problem:
            print(problem)
            return 2

    free = list(scratches)
    free_lock = threading.Lock()
    print_lock = threading.Lock()

    def Try(mutation):
        with free_lock:
            scratch = free.pop()
        try:
            verdict = TryMutation(scratch, mutation, baseline, args.every_suite)
        finally:
            with free_lock:
                free.append(scratch)
        with print_lock:
            by = "; ".join(f"{s}: {d}" for s, d in verdict.caught_by)
            print(f"{verdict.status:9} {mutation.name:24} {by}", flush=True)
        return verdict

    with ThreadPoolExecutor(jobs) as pool:
        verdicts = list(pool.map(Try, mutations))

    print()
    print("\n".join(Table(verdicts)))
    survived = [v.mutation.name for v in verdicts if v.status == "survived"]
    unbuilt = [v.mutation.name for v in verdicts if v.status == "unbuilt"]
    print(f"\n{len(verdicts)} mutations: {len(verdicts) - len(survived) - len(unbuilt)} caught, "
          f"{len(survived)} survived" + (f": {', '.join(survived)}" if survived else "")
          + (f"; {len(unbuilt)} do not build: {', '.join(unbuilt)}" if unbuilt else ""))
    if not args.only and not args.no_docs:
        WriteDocs(verdicts, baseline, args.every_suite, (time.monotonic() - started) / 60, tree)
        print(f"wrote {os.path.relpath(DOCS_PAGE, ROOT)}")
    elif args.rows and not args.no_docs:
        WriteRows(verdicts, baseline, tree)
        print(f"wrote the rows of {', '.join(v.mutation.name for v in verdicts)} into {os.path.relpath(DOCS_PAGE, ROOT)}")
    if unbuilt:
        return 2
    return 1 if survived else 0


if __name__ == "__main__":
    sys.exit(main())
