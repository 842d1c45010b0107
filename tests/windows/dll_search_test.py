#!/usr/bin/env python3
"""TAMLIN.exe loads no DLL from its own folder or from its current folder.

A copy of the program gets a folder of its own with decoys beside it, and it is
started in a second folder with decoys too. A decoy is the probe DLL under the
name of a DLL that Windows looks for beside a program; whoever loads it leaves a
marker file beside it. Wine is told to prefer a native copy of exactly those
names, as Windows does for every DLL that is not one of its KnownDLLs. The
driver then plays the "unsupported" scenario: the program detects the device
and shows the "Unsupported device" box, which is answered; the About dialog is
opened and closed; File / Exit ends the program. No marker may appear.

    dll_search_test.py --program TAMLIN.exe --driver tamlin_driver.exe \
                       --decoy probe.dll --work DIR

Runs in the Wine prefix that WINEPREFIX names, with the stand-in FTD2XX.dll in
its system directory (scripts/lib/wine.sh prefix DIR STANDIN makes it so). The
prefix may serve other tests meanwhile: the decoys are preferred only for the
programs of this run (their environment), and what this run leaves running is
ended by its process group, never by the prefix's server.
Needs a display, as the window tests do (scripts/test gives one).
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from run_e2e import CMD_EXIT, UNSUPPORTED_STEPS, CheckFailed, driver_lines, expect, windows_path  # noqa: E402
import wine_start  # noqa: E402  (run_e2e put scripts/lib on the path)

# DLLs that Windows looks for in the program's folder first: not KnownDLLs, and
# loaded by the program (winmm, for the timer resolution) or by Windows' own
# components for it (uxtheme and dwmapi when a window is drawn, comctl32 for
# dialogs and message boxes, cryptbase and msimg32 on behalf of other system DLLs).
# Wine has no cryptbase.dll, so under Wine nothing asks for that name; its decoys
# stand for Windows, where other system DLLs load it.
DECOYS = ["winmm", "uxtheme", "dwmapi", "comctl32", "cryptbase", "msimg32"]

# Wine's own uxtheme takes msimg32 (for TransparentBlt, once the message box is
# drawn) through Wine's delay-load path, which loads with no search path and so
# searches the program's folder whatever SetDefaultDllDirectories said; Windows'
# delay loads keep to the search that the process set. WINEDEBUG=+loaddll shows
# it: 'Loaded L"...\\program\\msimg32.dll" ...: native', then "failed to delay
# load msimg32.dll.TransparentBlt". So msimg32 is no decoy beside the program.
# It stays one in the current folder, which every search takes after the system
# directory.
BESIDE_PROGRAM = [name for name in DECOYS if name != "msimg32"]
IN_CURRENT_FOLDER = DECOYS

DRIVER_LIMIT_S = 240
# A program that crashed (on a decoy without the calls it wanted) keeps Wine's
# debugger and with it the desktop open after the driver is done.
DESKTOP_CLOSE_S = 10
STEPS = UNSUPPORTED_STEPS + ["about", "command", CMD_EXIT, "exit", "0", "10"]


def place_decoys(decoy, folder, names):
    for name in names:
        shutil.copyfile(decoy, os.path.join(folder, name + ".dll"))


def markers(folder):
    """The markers in folder, each with the program that its DLL's loader named."""
    found = {}
    for entry in sorted(os.listdir(folder)):
        if entry.lower().endswith(".loaded"):
            with open(os.path.join(folder, entry), "rb") as f:
                found[entry] = f.read().decode("latin-1")
    return found


def driver_done(driver_log):
    lines = driver_lines(driver_log)
    return bool(lines) and re.search(r"DRIVER (PASS|FAIL)", lines[-1]) is not None


def run_desktop(command, cwd, driver_log, wine_log):
    """Runs the driver's desktop until it closes, or ends the desktop and the
    programs in it a little after the driver is done."""
    # Wine's output goes to a file: a Wine server started by this run lives on
    # after it and would hold the test's own output open. The desktop leads a
    # process group of its own, which the programs that it starts join.
    with open(wine_log, "a") as log:
        wine = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                start_new_session=True)
        deadline = time.monotonic() + DRIVER_LIMIT_S
        done_at = None
        while wine.poll() is None and time.monotonic() < deadline:
            if done_at is None and driver_done(driver_log):
                done_at = time.monotonic()
            if done_at is not None and time.monotonic() - done_at > DESKTOP_CLOSE_S:
                break
            time.sleep(0.5)
        if wine.poll() is None:
            print("the desktop stayed open: ending it and the programs in it")
            os.killpg(wine.pid, signal.SIGKILL)
            wine.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--driver", required=True)
    ap.add_argument("--decoy", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()

    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    program_folder = os.path.join(work, "program")
    current_folder = os.path.join(work, "current")
    os.makedirs(program_folder)
    os.makedirs(current_folder)
    program = os.path.join(program_folder, "TAMLIN.exe")
    shutil.copyfile(args.program, program)
    place_decoys(args.decoy, program_folder, BESIDE_PROGRAM)
    place_decoys(args.decoy, current_folder, IN_CURRENT_FOLDER)

    overrides = [os.environ.get("WINEDLLOVERRIDES", ""), ",".join(DECOYS) + "=n,b"]
    os.environ["WINEDLLOVERRIDES"] = ";".join(o for o in overrides if o)
    # Where every DLL came from, for the failure message.
    os.environ["WINEDEBUG"] = "+loaddll"
    os.environ["TAMLIN_SIM_SCENARIO"] = "unsupported"
    os.environ["TAMLIN_SIM_REPORT"] = windows_path(os.path.join(work, "report.txt"))
    if not os.environ.get("DISPLAY"):
        print("FAIL dll search: no display (DISPLAY is not set)")
        return 1

    driver_log = os.path.join(work, "driver.log")
    wine_log = os.path.join(work, "wine.log")
    try:
        command = ["wine", "explorer", f"/desktop=dll-search-{os.getpid()},1024x768",
                   windows_path(args.driver), "--log", windows_path(driver_log),
                   "start", windows_path(program)] + STEPS
        # The driver starts the program in the driver's own current folder. It opens
        # its log first thing: without one, Wine never started it.
        open(wine_log, "w").close()
        wine_start.start_twice(lambda: run_desktop(command, current_folder, driver_log, wine_log),
                               lambda _: os.path.exists(driver_log), "tamlin_driver.exe of the dll search",
                               lambda _: "no driver log")
        lines = driver_lines(driver_log)
        print("--- driver")
        print("\n".join(lines))
        print("--- checks")
        loaded = {}
        for folder in (program_folder, current_folder):
            loaded.update({os.path.join(folder, m): p for m, p in markers(folder).items()})
        for marker, loader in loaded.items():
            print(f"  {marker}: loaded by {loader}")
        if loaded:
            print("--- native DLLs that Wine loaded from outside its system directory")
            for line in open(wine_log, errors="replace"):
                if "loaddll" in line and ": native" in line and "system32" not in line.lower():
                    print(line.rstrip())
        expect(not loaded, "no decoy loaded from beside the program or from its current folder")
        expect(bool(lines) and lines[-1].endswith("DRIVER PASS"),
               "detection, the Unsupported device box answered, About opened and closed, exit 0")
        print("PASS dll search")
        return 0
    except (CheckFailed, OSError) as e:
        print("FAIL dll search:", e)
        return 1


if __name__ == "__main__":
    sys.exit(main())
