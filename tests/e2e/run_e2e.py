#!/usr/bin/env python3
"""The end-to-end runs of TAMLIN.exe under Wine against the stand-in FTD2XX.dll.

Every case is listed in e2e_cases.py, with what it must show. Each built-in
scenario of the stand-in's list (sim/standin/scenarios.txt) is a case of its
own: it runs as scripts/run-demo
runs it without a display (the driver plays the technician to the end of the
run) and must end as its "ends" line says. A few more cases play particular
steps.

    run_e2e.py --list
    run_e2e.py --case NAME  --program TAMLIN.exe --driver tamlin_driver.exe --work DIR --prefix DIR
    run_e2e.py --demo SCENARIO [--answers yes,no,...] [--shots DIR] (the same options)

With --winmm-recorded (a prefix whose TAMLIN.exe takes the recording winmm.dll,
scripts/lib/wine.sh prefix --recording-winmm), a case also checks that the
program raised the timer resolution once at start and gave it back once at its
end.

--demo is scripts/run-demo's run without a display: a built-in scenario is
checked against its ending (unless --answers overrides the technician),
any other scenario by whether every device that the program reached was updated.
The prefix must be ready, with the stand-in of the program's bitness in the
program's system directory (scripts/lib/wine.sh prefix). Without DISPLAY the run
gets a virtual display of its own.

The case started-without-library is meant for a prefix without FTD2XX.dll: the
program starts and keeps running without one, and no report is written.
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_cases import (  # noqa: E402  (the cases and their checks: e2e_cases.py)
    CASES,
    CASE_ENVIRONMENT,
    CASE_SHOW,
    CMD_EXIT,
    TIMER_RECORD,
    CheckFailed,
    DRIVER_LIMIT_S,
    HARNESS,
    HERE,
    ABOUT_HOLD,
    PICTURE_HOLDS,
    ROW_EXTRAS,
    RUN_LIMIT_S,
    UNSUPPORTED_STEPS,
    box_fields,
    case_names,
    lasts_ms,
    check_all_reached_updated,
    check_ending,
    check_timer_resolution,
    expect,
    scenario_table,
    shown,
)
import pictures  # noqa: E402  (scripts/lib, which e2e_cases put on the path)
import standin_report  # noqa: E402
import window_lines  # noqa: E402
import wine_start  # noqa: E402


# --- Running ----------------------------------------------------------------------------

def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def driver_lines(driver_log):
    """The driver's log, one step a line; none when the driver never started."""
    return open(driver_log).read().splitlines() if os.path.exists(driver_log) else []


def play_steps(answers, shots, scenario=None):
    """The driver's steps of a whole run: a run that reaches no device lasts what
    its scenario says, and with pictures, the About dialog is pictured at the
    first hold."""
    lasts = lasts_ms(scenario) if scenario else None
    return ((["ends-after", str(lasts)] if lasts else []) + (["about-at", ABOUT_HOLD] if shots else []) +
            ["play", str(RUN_LIMIT_S), answers or "scenario", windows_path(shots) if shots else "-"])


# A line of the driver's output, as Wine writes it among the program's traces.
DRIVER_LINE = re.compile(r"^\[\s*[\d.]+\] (BOX |PRESSED |HELD |SETTLED |EXIT )(.*)$")
BUTTONS = {"yes": "Yes", "no": "No", "ok": "OK", "cancel": "Cancel"}
# Why the program stands still at each hold of the stand-in (PICTURE_HOLDS).
HOLD_REASON = "the stand-in holds the program before its next frame until the driver has taken the picture"


def driver_note(line):
    """A line of the driver's output as the terminal shows it among the window's
    lines: a box with its text as the box shows it, line by line, and what a hold
    or the end of a run means; None for the driver's other lines."""
    m = DRIVER_LINE.match(line)
    if not m:
        return None
    word, rest = m.group(1).strip(), m.group(2)
    if word == "BOX":
        box = box_fields(f"{word} {rest}")
        if box and box[2] is not None:
            caption, text, buttons, default = box
            keys = ", ".join(BUTTONS.get(b, b) for b in buttons.split(","))
            lines = text.replace("\r\n", "\n").split("\n")
            return "\n".join([f'driver: the box "{caption}" ({keys}; {BUTTONS.get(default, default)} the default):']
                             + lines)
    if word == "HELD":
        held = rest.replace("at ", "", 1)
        return f"driver: HELD at {held}: {HOLD_REASON} {held}.png"
    if word == "SETTLED" and rest.startswith("after "):
        return f"driver: SETTLED {rest}: the program is still trying; the driver ends it with File / Exit"
    if word == "SETTLED":
        return (f"driver: SETTLED, {rest}: the program waits for a removal that the scenario never makes; "
                "the driver ends it with File / Exit")
    return f"driver: {word} {rest}"


def narrate_devices(report_path, printer, done, every_s=0.25):
    """What the simulated devices saw while the window stands still, from the
    stand-in's report as it is rewritten (standin_report.Narrator)."""
    narrator = standin_report.Narrator()
    while not done.wait(every_s):
        try:
            report = standin_report.read(report_path)
        except (OSError, standin_report.ReportError, ValueError):
            continue
        for line in narrator.lines(report):
            printer.note("stand-in: " + line)


# The Wine commands this run started, each the head of a process group of its
# own: ended with all their programs when the run is interrupted.
STARTED = []


def stop_started(prefix):
    for process in STARTED:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if prefix:
        subprocess.run([HARNESS, "stop", prefix], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def run(scenario, steps, args, work, environment=None, dumps=True, show=None):
    """Runs the driver with its steps in a Wine desktop of its own, with the
    stand-in's environment (besides the scenario and the report's path), the
    program started in the show state SHOW if given, and prints the program's
    window lines as they come; returns what the driver saw, the stand-in's final
    report and the lines the window showed."""
    if scenario is None:
        pass
    elif scenario.startswith("@"):
        scenario = windows_path(os.path.join(HERE, "scenarios", scenario[1:]))
    elif os.path.isfile(scenario):
        scenario = windows_path(scenario)
    os.makedirs(work, exist_ok=True)
    report = os.path.join(work, "report.txt")
    driver_log = os.path.join(work, "driver.log")
    wine_log = os.path.join(work, "wine.log")
    timer_record = os.path.join(work, TIMER_RECORD)
    env = dict(os.environ, TAMLIN_SIM_REPORT=windows_path(report), TAMLIN_WINMM_RECORD=windows_path(timer_record),
               **(environment or {}))
    if scenario is not None:
        env["TAMLIN_SIM_SCENARIO"] = scenario
    desktop = f"tamlin-{os.getpid()}"
    # The harness sets a quiet WINEDEBUG; the trace of the drawn texts, which shows
    # the program's lines, is set after it.
    # A run that takes pictures reads them back from the screen: on a display of
    # its own, where no other run's desktop can cover its windows.
    display = [HARNESS, "display"] + (["--own"] if args.shots else [])
    command = [*display, HARNESS, "run", args.prefix, "env", f"WINEDEBUG={window_lines.WINEDEBUG}",
               "wine", "explorer", f"/desktop={desktop},1024x768",
               windows_path(args.driver), "--log", windows_path(driver_log),
               *(["start-as", show] if show else ["start"]), windows_path(args.program)] + steps
    print("scenario", scenario, flush=True)
    open(wine_log, "w").close()
    window = []
    transcript = os.path.join(work, TRANSCRIPT)

    def attempt():
        for stale in (report, driver_log, timer_record, transcript):
            if os.path.exists(stale):
                os.remove(stale)
        started = time.monotonic()
        print("--- the program's window, as it comes", flush=True)
        printer = window_lines.Printer(start=started)
        done = threading.Event()
        narrator = threading.Thread(target=narrate_devices, args=(report, printer, done), daemon=True)
        narrator.start()
        paints = []  # (time, the log's lines) at each paint that changed them
        boxes_seen = []  # (time, the driver's line) of each box and the run's end

        def noted(line):
            if DRIVER_LINE.match(line):
                boxes_seen.append((time.monotonic(), re.sub(r"^\[\s*[\d.]+\] ", "", line)))
            return driver_note(line)
        # Wine's output is read by a thread that need not end: a Wine program
        # started by this run may live on after it and hold the output open. What
        # is not the trace goes to wine.log; the driver's lines come in the same
        # stream, in their true order among the window's.
        with open(wine_log, "a") as log:
            process = subprocess.Popen(command, cwd=work, env=env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
            STARTED.append(process)
            reader = threading.Thread(target=window_lines.follow, args=(process.stdout, printer, log),
                                      kwargs={"note": noted, "record": paints}, daemon=True)
            reader.start()
            try:
                process.wait(timeout=DRIVER_LIMIT_S)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
                print(f"the driver did not finish within {DRIVER_LIMIT_S} s")
            reader.join(1.0)
        done.set()
        narrator.join()
        printer.close()
        window[:] = printer.seen
        write_transcript(transcript, started, paints, boxes_seen, time.monotonic())
        print(f"driver ran {time.monotonic() - started:.1f} s", flush=True)

    # The driver opens its log first thing: without one, Wine never started it.
    wine_start.start_twice(attempt, lambda _: os.path.exists(driver_log),
                           f"tamlin_driver.exe of the case {os.path.basename(work)}", lambda _: "no driver log",
                           args.prefix)
    lines = driver_lines(driver_log)
    if dumps:
        print("--- driver")
        print("\n".join(lines))
        print("--- report")
        print(open(report).read() if os.path.exists(report) else "(none)")
    else:
        print(f"(the driver's log: {driver_log}; the stand-in's report: {report})")
    obs = [re.sub(r"^\[\s*[\d.]+\] ", "", line) for line in lines]
    if not os.path.exists(report):
        if scenario is None:
            return obs, None, window
        raise CheckFailed("no report: the program never loaded the stand-in")
    return obs, standin_report.read(report), window


# The window as it showed, for the checks of the pages that say what it shows
# (tests/e2e/check_window_pages.py): each paint that changed the log, each line
# of the driver's that tells of a box or the run's end, and the run's end, each
# with its seconds since the run began, one JSON object a line.
TRANSCRIPT = "window.jsonl"


def write_transcript(path, started, paints, driver_lines, ended):
    entries = [(t, {"lines": lines}) for t, lines in paints] + [(t, {"driver": line}) for t, line in driver_lines]
    with open(path, "w") as f:
        for t, entry in sorted(entries, key=lambda e: e[0]):
            f.write(json.dumps(dict(t=round(t - started, 3), **entry)) + "\n")
        f.write(json.dumps({"t": round(ended - started, 3), "end": True}) + "\n")


def print_devices(rep):
    """Each device's outcome, its frames and its retries: on the real clock their
    number is the machine's as much as the program's, so it is shown, not judged."""
    if rep is not None:
        print("--- the devices")
        print("\n".join("  " + line for line in standin_report.summary(rep)[0]))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    what = ap.add_mutually_exclusive_group(required=True)
    what.add_argument("--list", action="store_true")
    what.add_argument("--case")
    what.add_argument("--demo", metavar="SCENARIO")
    ap.add_argument("--answers", help="yes,no,...: the answers to the questions, in order")
    ap.add_argument("--shots", help="the folder for the screenshots")
    ap.add_argument("--program")
    ap.add_argument("--driver")
    ap.add_argument("--work")
    ap.add_argument("--prefix")
    ap.add_argument("--winmm-recorded", action="store_true")
    args = ap.parse_args()
    if args.list:
        print("\n".join(case_names()))
        return 0
    table = scenario_table()
    name = args.case or args.demo
    if args.case and name not in table and name not in CASES:
        ap.error(f"no case {name} (have: {', '.join(case_names())})")
    work = os.path.abspath(os.path.join(args.work, name) if args.case else args.work)
    try:
        if name in CASES and args.case:
            scenario, steps, check = CASES[name]
            obs, rep, window = run(scenario, steps, args, work, CASE_ENVIRONMENT.get(name),
                                   show=CASE_SHOW.get(name))
            print_devices(rep)
            print("--- checks")
            expect(bool(obs) and obs[-1] == "DRIVER PASS",
                   f"the driver saw what the case expects ({obs[-1] if obs else 'it wrote no line'})")
            check(obs, rep)
            verdict = None
        else:
            holds = None
            if args.shots:
                # No picture of an earlier run may stand for one this run did not take.
                os.makedirs(args.shots, exist_ok=True)
                for old in os.listdir(args.shots):
                    if old.endswith((".png", ".bmp")):
                        os.remove(os.path.join(args.shots, old))
                holds = {"TAMLIN_SIM_HOLD": PICTURE_HOLDS}
            obs, rep, window = run(name, play_steps(args.answers, args.shots, name), args, work, holds,
                                   dumps=bool(args.case))
            if args.shots:
                for png in pictures.convert_in_any_python(args.shots):
                    print("picture", png)
            print_devices(rep)
            print("--- checks")
            expect(bool(obs) and obs[-1] == "DRIVER PASS",
                   f"the driver played the run to its end ({obs[-1] if obs else 'it wrote no line'})")
            if name in table and not args.answers:
                ending, names = table[name]
                verdict = f"it ended as the list says ({ending}: {', then '.join(names)})"
                check_ending(name, ending, names, obs, rep, window)
                if name in ROW_EXTRAS:
                    ROW_EXTRAS[name](obs, rep, window)
            else:
                verdict = "every device that the program reached was updated"
                check_all_reached_updated(obs, rep)
        if args.winmm_recorded:
            check_timer_resolution(os.path.join(work, TIMER_RECORD))
        print("PASS", name + (f": {verdict}" if verdict else ""))
        return 0
    except (CheckFailed, standin_report.ReportError, OSError, KeyError, ValueError) as e:
        print("FAIL", name + ":", e)
        return 1
    except KeyboardInterrupt:
        stop_started(args.prefix)
        print(f"\ninterrupted: {name} stopped, TAMLIN.exe, the driver and their Wine desktop with it", flush=True)
        return 130


if __name__ == "__main__":
    sys.exit(main())
