#!/usr/bin/env python3
"""One end-to-end run of TAMLIN.exe under Wine against the stand-in FTD2XX.dll.

Installs the stand-in into the Wine prefix's system32 (where the program's loader
looks, and only there), starts the driver in a Wine desktop of its own, lets it
play the operator's part of the case, then checks what the driver saw and what
the stand-in reported about the devices.

    run_e2e.py --case NAME --program TAMLIN.exe --driver tamlin_driver.exe \
               --standin FTD2XX.dll --work DIR [--prefix DIR]

WINEPREFIX wins over --prefix. Without DISPLAY an Xvfb of its own is started.
The case started-without-library takes no --standin: it takes any FTD2XX.dll
out of the prefix's system32 and runs the program without one.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

# The text of the "Unsupported device" box as the program composes it, for the
# identity of the built-in "unsupported" scenario's device (num_a 16, num_b 32).
UNSUPPORTED_TEXT = (
    r"Firmware for your device is not included.\r\n"
    r"Your device: (00016:00032) H:0777 B:0204 S:0130\r\n\r\n"
    r"Supported devices:\r\n"
    r"NorvikAlpha (H:06F1), NorvikBravo (H:06F2)")

QUESTION = ["Update done o.k.", "Update another device?"]
IMAGE_VERSION = "0x013F"  # the s_version that the built-in images install
DRIVER_LIMIT_S = 420      # a bound on one whole case, above every step's own


def question(answer, seconds=180):
    return ["box", *QUESTION, str(seconds), "press", answer]


# Each case: the scenario, the driver's steps, and the checks on the driver's
# observations (obs) and on the stand-in's final report (rep: device -> fields).
def check_bridged(obs, rep, status):
    expect(status == "exit", f"report written at process exit ({status})")
    for name in ("alpha", "bravo"):
        expect_programmed(rep, name)
    # The device behind the bridge is programmed first, then the one on the line.
    expect(int(rep["bravo"]["activated_ms"]) < int(rep["alpha"]["activated_ms"]),
           "bravo (behind the bridge) activated before alpha")
    expect_question_boxes(obs, 1)
    expect(exit_code(obs) == 0, "exit code 0 after No")


def check_bridge_reply_lost(obs, rep, status):
    check_bridged(obs, rep, status)
    # The lost R2 left the bridge open; the retry after the break reached alpha.
    expect(int(rep["alpha"]["retries"]) >= 1, f"alpha got the bridge request again ({rep['alpha']['retries']})")


def check_behind_up_to_date(obs, rep, status):
    expect(status == "exit", f"report written at process exit ({status})")
    expect_programmed(rep, "alpha")
    b = rep["bravo"]
    expect(b["flash"] == "verified" and b["s_version"] == IMAGE_VERSION,
           f"bravo still holds the package ({b['flash']}, {b['s_version']})")
    expect(b["blocks"] == "0" and b["activations"] == "0", "nothing written behind the bridge")
    expect_question_boxes(obs, 1)
    expect(exit_code(obs) == 0, "exit code 0 after No")


def check_two_in_a_row(obs, rep, status):
    expect(status == "exit", f"report written at process exit ({status})")
    for name in ("alpha", "bravo"):
        expect_programmed(rep, name)
    expect(int(rep["alpha"]["activated_ms"]) < int(rep["bravo"]["first_frame_ms"]),
           "bravo's first frame came after alpha was done")
    expect_question_boxes(obs, 2)
    expect(exit_code(obs) == 0, "exit code 0 after Yes then No")


def check_unsupported(obs, rep, status):
    g = rep["gamma"]
    expect(g["flash"] == "unchanged", f"gamma's flash untouched ({g['flash']})")
    expect(g["blocks"] == "0" and g["activations"] == "0", "nothing written to gamma")
    expect(g["s_version"] == "0x0130", "gamma keeps its version")
    boxes = [o for o in obs if o.startswith("BOX ")]
    expect(len(boxes) == 1 and "buttons=ok " in boxes[0], "exactly one box, with OK only")
    expect(any(o == "RUNNING" for o in obs), "the program still runs after the box")
    expect(exit_code(obs) == 0, "File / Exit ends it with 0")


def check_swap_after_unsupported(obs, rep, status):
    expect(rep["gamma"]["flash"] == "unchanged", "gamma's flash untouched")
    # Its successor is reached only after gamma was taken off.
    expect_programmed(rep, "alpha")
    expect(int(rep["alpha"]["first_frame_ms"]) > 8000, "alpha reached after gamma was unplugged at 8 s")
    expect_question_boxes(obs, 1)
    expect(exit_code(obs) == 0, "exit code 0 after No")


def check_no_adapter(obs, rep, status):
    expect(status == "exit", f"report written at process exit ({status})")
    first_open = int(rep["adapter"]["first_open_ms"])
    expect(first_open >= 12000, f"adapter first opened at {first_open} ms, after it was plugged")
    expect_programmed(rep, "alpha")
    expect_question_boxes(obs, 1)
    expect(exit_code(obs) == 0, "exit code 0 after No")


def check_exit_mid_programming(obs, rep, status):
    expect(status == "exit", f"report written at process exit ({status})")
    a = rep["alpha"]
    expect(a["activations"] == "0" and a["flash"] != "verified", "alpha was left half-programmed")
    expect(int(a["blocks"]) >= 40, f"programming was under way ({a['blocks']} blocks)")
    expect([o for o in obs if o.startswith("ABOUT row=")] ==
           ['ABOUT row="NorvikAlpha ver. 01.07"', 'ABOUT row="NorvikBravo ver. 01.07"'],
           "the About list shows both built-in packages while programming goes on")
    ms = exit_ms(obs)
    expect(ms is not None and ms < 2000, f"the process ended at once after File / Exit ({ms} ms)")
    expect(exit_code(obs) == 0, "exit code 0")


def check_started_without_library(obs, rep, status):
    expect(rep is None, "no report: nothing loaded a stand-in")
    expect(any(o == "RUNNING" for o in obs), "the program keeps running without FTD2XX.dll")
    expect(not any(o.startswith("BOX ") for o in obs), "no message box")
    expect(exit_code(obs) == 0, "File / Exit ends it with 0")


CASES = {
    "bridged": ("bridged", question("no") + ["exit", "0", "15"], check_bridged),
    "bridge-reply-lost": ("bridge-reply-lost", question("no") + ["exit", "0", "15"], check_bridge_reply_lost),
    "behind-up-to-date": ("behind-up-to-date", question("no") + ["exit", "0", "15"], check_behind_up_to_date),
    "two-in-a-row": ("two-in-a-row",
                     question("yes") + question("no") + ["exit", "0", "15"], check_two_in_a_row),
    "unsupported": ("unsupported",
                    ["box", "Unsupported device", UNSUPPORTED_TEXT, "60", "press", "ok",
                     "no-box", "6", "running", "command", "105", "exit", "0", "5"],
                    check_unsupported),
    "swap-after-unsupported": ("@unsupported_then_alpha.txt",
                               ["box", "Unsupported device", UNSUPPORTED_TEXT, "60", "press", "ok"]
                               + question("no") + ["exit", "0", "15"],
                               check_swap_after_unsupported),
    "no-adapter-then-plugged": ("no-adapter-then-plugged",
                                ["no-box", "11"] + question("no") + ["exit", "0", "15"],
                                check_no_adapter),
    # The About dialog is opened and closed on the way: the worker goes on meanwhile.
    "exit-mid-programming": ("direct",
                             ["report", "alpha", "blocks", "20", "60", "about",
                              "report", "alpha", "blocks", "50", "60", "command", "105",
                              "exit", "0", "5"],
                             check_exit_mid_programming),
    # No library at all: the program waits for the driver, shows no box, and ends
    # from its menu.
    "started-without-library": (None, ["no-box", "8", "running", "command", "105", "exit", "0", "5"],
                                check_started_without_library),
}


class CheckFailed(Exception):
    pass


def expect(condition, what):
    print(("  ok    " if condition else "  FAIL  ") + what)
    if not condition:
        raise CheckFailed(what)


def expect_programmed(rep, name):
    d = rep.get(name)
    expect(d is not None, f"{name} in the report")
    expect(d["flash"] == "verified", f"{name}'s flash equals its model's application ({d['flash']})")
    expect(d["s_version"] == IMAGE_VERSION, f"{name} reports s_version {IMAGE_VERSION} ({d['s_version']})")
    expect(d["activations"] == "1", f"{name} activated once ({d['activations']})")


def expect_question_boxes(obs, count):
    boxes = [o for o in obs if o.startswith(f'BOX caption="{QUESTION[0]}"')]
    want = f'BOX caption="{QUESTION[0]}" text="{QUESTION[1]}" buttons=yes,no default=no'
    expect(len(boxes) == count and all(b == want for b in boxes),
           f"{count} question box(es): Yes and No, No the default")


def exit_code(obs):
    for o in obs:
        m = re.match(r"EXIT code=(\d+)", o)
        if m:
            return int(m.group(1))
    return None


def exit_ms(obs):
    for o in obs:
        m = re.match(r"EXIT code=\d+ after (\d+) ms", o)
        if m:
            return int(m.group(1))
    return None


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def read_report(path):
    """The report's header words and its device lines as dictionaries."""
    rep, status = {}, None
    with open(path) as f:
        for line in f:
            words = line.split()
            if not words or words[0].startswith("#"):
                continue
            if words[0] == "status":
                status = words[1]
            elif words[0] in ("device", "adapter"):
                name = words[1] if words[0] == "device" else "adapter"
                pairs = words[2:] if words[0] == "device" else words[1:]
                rep[name] = dict(p.split("=", 1) for p in pairs if "=" in p)
            elif words[0] == "error" and words[1:] != ["none"]:
                raise CheckFailed("scenario error: " + " ".join(words[1:]))
    return rep, status


def start_xvfb():
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        display = f.readline().strip()
    if not display:
        xvfb.kill()
        raise SystemExit("Xvfb gave no display")
    os.environ["DISPLAY"] = ":" + display
    return xvfb


def install_standin(prefix, standin):
    """Puts the stand-in where the program's loader looks: the system directory."""
    system32 = os.path.join(prefix, "drive_c", "windows", "system32")
    if not os.path.isdir(system32):
        subprocess.run(["wineboot", "-i"], check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    target = os.path.join(system32, "FTD2XX.dll")
    with open(standin, "rb") as f:
        fresh = f.read()
    if os.path.exists(target):
        with open(target, "rb") as f:
            if f.read() == fresh:
                return
    # Written beside and moved into place: parallel cases may install at once.
    fd, tmp = tempfile.mkstemp(dir=system32, prefix=".FTD2XX.")
    with os.fdopen(fd, "wb") as f:
        f.write(fresh)
    os.replace(tmp, target)


def remove_standin(prefix):
    """Takes the library out of the system directory, for a run without one."""
    target = os.path.join(prefix, "drive_c", "windows", "system32", "FTD2XX.dll")
    if os.path.exists(target):
        os.remove(target)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--case", required=True, choices=sorted(CASES))
    ap.add_argument("--program", required=True)
    ap.add_argument("--driver", required=True)
    ap.add_argument("--standin")
    ap.add_argument("--work", required=True)
    ap.add_argument("--prefix")
    args = ap.parse_args()

    scenario, steps, check = CASES[args.case]
    if (scenario is None) != (args.standin is None):
        ap.error("--standin is wanted by every case but started-without-library")
    if scenario and scenario.startswith("@"):
        scenario = windows_path(os.path.join(os.path.dirname(os.path.abspath(__file__)), "scenarios",
                                             scenario[1:]))

    os.environ.setdefault("WINEPREFIX", os.path.abspath(args.prefix or "wineprefix"))
    os.environ.setdefault("WINEARCH", "win64")
    os.environ["WINEDEBUG"] = "-all"
    os.environ["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    xvfb = None if os.environ.get("DISPLAY") else start_xvfb()

    work = os.path.abspath(os.path.join(args.work, args.case))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    report = os.path.join(work, "report.txt")
    driver_log = os.path.join(work, "driver.log")
    if scenario:
        os.environ["TAMLIN_SIM_SCENARIO"] = scenario
    os.environ["TAMLIN_SIM_REPORT"] = windows_path(report)

    try:
        if args.standin:
            install_standin(os.environ["WINEPREFIX"], args.standin)
        else:
            remove_standin(os.environ["WINEPREFIX"])
        desktop = f"e2e-{args.case}-{os.getpid()}"
        command = ["wine", "explorer", f"/desktop={desktop},1024x768", windows_path(args.driver),
                   "--log", windows_path(driver_log), "start", windows_path(args.program)] + steps
        print("case", args.case, "scenario", scenario, flush=True)
        started = time.monotonic()
        # Wine's output goes to a file: a Wine server started by this run lives on
        # after it and would hold the test's own output open.
        try:
            with open(os.path.join(work, "wine.log"), "w") as wine_log:
                subprocess.run(command, cwd=work, timeout=DRIVER_LIMIT_S, stdin=subprocess.DEVNULL,
                               stdout=wine_log, stderr=wine_log)
        except subprocess.TimeoutExpired:
            print(f"the driver did not finish within {DRIVER_LIMIT_S} s")
        print(f"driver ran {time.monotonic() - started:.1f} s")

        lines = open(driver_log).read().splitlines() if os.path.exists(driver_log) else []
        print("--- driver")
        print("\n".join(lines))
        obs = [re.sub(r"^\[\s*[\d.]+\] ", "", l) for l in lines]
        print("--- report")
        print(open(report).read() if os.path.exists(report) else "(none)")
        print("--- checks")
        expect(bool(obs) and obs[-1] == "DRIVER PASS", "the driver saw what the case expects")
        rep, status = read_report(report) if os.path.exists(report) or scenario else (None, None)
        check(obs, rep, status)
        print("PASS", args.case)
        return 0
    except (CheckFailed, OSError, KeyError, ValueError) as e:
        print("FAIL", args.case + ":", e)
        return 1
    finally:
        if xvfb:
            xvfb.kill()
            xvfb.wait()


if __name__ == "__main__":
    sys.exit(main())
