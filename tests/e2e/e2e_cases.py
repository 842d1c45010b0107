"""The end-to-end cases and what each must show: every built-in scenario of the
stand-in's list (sim/standin/scenarios.txt) with the ending its "ends" line
states, the cases beyond them, and the checks of a run's boxes, window lines,
report and exit. run_e2e.py runs them under Wine."""

import functools
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
HARNESS = os.path.join(ROOT, "scripts", "lib", "wine.sh")
RESOURCE_HEADER = os.path.join(ROOT, "app", "resource.h")
PACKAGE_LIST = os.path.join(ROOT, "tools", "packages.txt")
sys.path.insert(0, os.path.join(ROOT, "scripts", "lib"))
import pictures  # noqa: E402
import program_texts  # noqa: E402
import standin_report  # noqa: E402
import standin_scenarios  # noqa: E402
import window_lines  # noqa: E402
import wine_start  # noqa: E402



def resource_numbers(path=RESOURCE_HEADER):
    """The program's resource and command numbers by name, from the lines
    "#define TAMLIN_NAME number" of app/resource.h and of the headers of the tree
    that it includes (the exit command's, host/exit_command.h), where they are
    written once."""
    numbers = {}
    with open(path) as f:
        for line in f:
            m = re.match(r"#define (TAMLIN_\w+) (\d+)\b", line)
            if m:
                numbers[m.group(1)] = int(m.group(2))
            included = re.match(r'#include "([\w/]+\.h)"', line)
            if included:
                numbers.update(resource_numbers(os.path.join(ROOT, included.group(1))))
    return numbers


def built_in_packages(path=PACKAGE_LIST):
    """Every built-in package as (model, version as shown, hw_id), from its row of
    tools/packages.txt, in catalogue order."""
    packages = []
    with open(path) as f:
        for line in f:
            fields = line.split()
            if fields and not fields[0].startswith("#"):
                packages.append((fields[0], fields[1].upper(), int(fields[2], 16)))
    return packages




def shown(text):
    """A text as the driver prints it: its line breaks as \\r and \\n."""
    return text.replace("\r", "\\r").replace("\n", "\\n")


CMD_EXIT = str(resource_numbers()["TAMLIN_CMD_EXIT"])  # File / Exit, as the driver posts it
MESSAGES = program_texts.messages()
QUESTION = [MESSAGES["UpdateDone"], MESSAGES["AnotherDevice"]]
QUESTION_BOX = f'BOX caption="{QUESTION[0]}" text="{QUESTION[1]}" buttons=yes,no default=no'
SUPPORTED_LIST = ", ".join(f"{model} (H:{hw_id:04X})" for model, _, hw_id in built_in_packages())
# The About list names each package as the status log does, and sorts its rows.
ABOUT_ROWS = sorted((f'ABOUT row="{MESSAGES["ChosenPattern"]}"' % (model, int(version[:2], 16), int(version[3:], 16))
                     for model, version, _ in built_in_packages()), key=str.lower)
ABOUT_CAPTION = 'ABOUT caption="About TAMLIN" rows=%d' % len(ABOUT_ROWS)
# Where the program waits for the pictures of a demo run (the stand-in's holds,
# sim/standin/standin_dll.cpp): before its first bridge request, when the window
# shows "Device detected." and the device's identity; and before its first write
# of block 112, the 113th of a built-in image's 224, when the 112 before it are
# confirmed and the window shows exactly 50 %.
PICTURE_HOLDS = "detection:B,programming:W@112"
ABOUT_HOLD = "detection"  # the About dialog pictured over a window that shows no fault
RUN_LIMIT_S = 360        # a bound on the driver's play of one whole run
DRIVER_LIMIT_S = 420     # a bound on one whole case, above every step's own


class CheckFailed(Exception):
    pass


def expect(condition, what):
    print(("  ok    " if condition else "  FAIL  ") + what)
    if not condition:
        raise CheckFailed(what)


# --- The built-in scenarios ------------------------------------------------------------

# The retries a scenario is built to make, per device, from its "retries" line in
# the stand-in's list: its run shows at least these. Under Wine the program runs
# on the real clock, and on a busy machine a reply can come later than its limit,
# or an echo outside its window; then the program sends the frame again, as it is
# designed to. So any scenario may show more, and a clean one some: their number
# is reported, not judged. The exact counts are judged on the virtual clock (the
# core suite and the fault campaign).
#
# A scenario that loses replies or turns the echo off and says nothing of what it
# costs is refused: a loss that never happened would pass unseen.
MAKES_RETRIES = re.compile(r"^(lose |echo off\b)", re.M)


@functools.lru_cache(maxsize=None)
def built_in_scenarios():
    """Scenario name -> (ending, device names, {device: retries at least}, lasts
    in ms or None) from the stand-in's list of built-in scenarios, read once: an
    ending is "updated" (the devices in the order of their activation), "up to
    date", "unsupported", "failed" or "waiting" (no device reached; such a run
    lasts as long as its "lasts" line says). A list that cannot be read, or that
    leaves a loss unjudged, ends the program (CMake lists the cases when it
    configures)."""
    rows = {}
    for s in standin_scenarios.read():
        where = f"{standin_scenarios.LIST}: scenario {s.name}"
        ending = re.fullmatch(r"(updated|up to date|unsupported|failed|waiting): (.+)", s.ends)
        if not ending:
            raise SystemExit(f"{where}: cannot read its ending {s.ends!r}")
        retries = {}
        for word in s.retries.split():
            m = re.fullmatch(r"([A-Za-z][\w-]*)=([1-9][0-9]*)", word)
            if not m:
                raise SystemExit(f"{where}: cannot read {word!r} on its retries line (NAME=N, N at least 1)")
            if not re.search(rf"^device {re.escape(m.group(1))} ", s.text, re.M):
                raise SystemExit(f"{where}: its retries line names {m.group(1)}, which is none of its devices")
            retries[m.group(1)] = int(m.group(2))
        if MAKES_RETRIES.search(s.text) and not retries:
            raise SystemExit(f"{where}: it loses replies or turns the echo off, and has no retries line to say "
                             "what that costs")
        lasts = int(s.lasts) if re.fullmatch(r"[1-9][0-9]*", s.lasts) else None
        if (ending.group(1) == "waiting") != (lasts is not None):
            raise SystemExit(f"{where}: a \"waiting\" ending needs a lasts line (MS), and only it has one")
        rows[s.name] = (ending.group(1), re.split(r",(?: then)? ", ending.group(2)), retries, lasts)
    if not rows:
        raise SystemExit(f"{standin_scenarios.LIST} holds no scenario")
    return rows


def scenario_table():
    """Scenario name -> (ending, device names)."""
    return {name: (ending, names) for name, (ending, names, _, _) in built_in_scenarios().items()}


def lasts_ms(name):
    """How long a built-in scenario that reaches no device is played, or None."""
    return built_in_scenarios().get(name, (None, None, None, None))[3]


# --- What a run shows ---------------------------------------------------------------

def boxes(obs):
    return [o for o in obs if o.startswith("BOX ")]


def questions(obs):
    return [o for o in obs if o.startswith(f'BOX caption="{QUESTION[0]}"')]


# The driver's line of a box (tests/e2e/driver/steps.cpp), its texts escaped as
# the driver's Escape writes them.
BOX_LINE = re.compile(r'^BOX caption="((?:[^"\\]|\\.)*)" text="((?:[^"\\]|\\.)*)"(?: buttons=(\S+) default=(\S+))?')


def box_fields(line):
    """(caption, text, buttons, default) of the driver's line of a box, caption
    and text as the box shows them (buttons and default None when the box had no
    button); None for a line of another kind."""
    m = BOX_LINE.match(line)
    if not m:
        return None
    caption, text, buttons, default = m.groups()

    def unescape(t):
        return re.sub(r"\\(.)", lambda e: {"r": "\r", "n": "\n"}.get(e.group(1), e.group(1)), t)
    return unescape(caption), unescape(text), buttons, default


def exit_line(obs):
    for o in obs:
        m = re.match(r"EXIT code=(\d+) after (\d+) ms", o)
        if m:
            return int(m.group(1)), int(m.group(2))
    return None, None


def identity_text(fields):
    """The identity as the program shows it, made from what the device reports."""
    return "({:05d}:{:05d}) H:{:04X} B:{:04X} S:{:04X}".format(
        int(fields["num_a"]), int(fields["num_b"]), int(fields["hw_id"], 16),
        int(fields["b_code"], 16), int(fields["s_version"], 16))


def unsupported_box(fields):
    return (f'BOX caption="{MESSAGES["UnsupportedCaption"]}" text="{shown(MESSAGES["UnsupportedHead"])}'
            f'{identity_text(fields)}{shown(MESSAGES["SupportedHead"])}{SUPPORTED_LIST}" buttons=ok default=ok')


def expect_programmed(rep, name):
    d = rep.devices.get(name)
    expect(d is not None, f"{name} in the report")
    expect(standin_report.updated(d),
           f"{name} holds its model's image, s_version {standin_report.IMAGE_VERSION}, activated once "
           f"(flash {d['flash']}, s_version {d['s_version']}, activations {d['activations']})")


def expect_untouched(rep, name):
    d = rep.devices.get(name)
    expect(d is not None and standin_report.reached(d), f"{name} was reached")
    expect(d["flash"] == "unchanged" and d["blocks"] == "0" and d["activations"] == "0",
           f"nothing written to {name} (flash {d['flash']}, blocks {d['blocks']})")


def expect_questions_answered(obs, answers):
    qs = questions(obs)
    expect(len(qs) == len(answers) and all(q == QUESTION_BOX for q in qs),
           f"{len(answers)} question box(es), each with Yes and No, No the default ({len(qs)} seen)")
    pressed = [o.split()[1] for o in obs if o.startswith("PRESSED ") and o.split()[1] in ("yes", "no")]
    expect(pressed == answers, f"answered {','.join(answers)} ({','.join(pressed)})")


# The lines that the window must have shown by the end of a run, by its ending:
# those that stay while the program waits (for the question, or for a removal
# that never comes), so that a slow paint on a busy machine still shows them.
WINDOW_SHOWS = {
    "updated": [MESSAGES["UpdateDone"], MESSAGES["Disconnect"]],
    "up to date": [MESSAGES["UpToDate"], MESSAGES["UpdateError"]],
    "unsupported": [MESSAGES["NoUpdateData"], MESSAGES["UpdateError"]],
    "failed": [MESSAGES["UpdateError"]],  # and what failed: ROW_EXTRAS
    "waiting": [],  # each such scenario's own lines: ROW_EXTRAS
}


def check_window(ending, window):
    """The window showed the ending's lines, in their order, among its own."""
    wanted = WINDOW_SHOWS[ending]
    at = [window.index(w) if w in window else -1 for w in wanted]
    expect(-1 not in at and at == sorted(at), f"the window showed {' then '.join(map(repr, wanted))}")


def check_ending(name_of_row, ending, names, obs, rep, window=None):
    """The run ended as the list's ending says; and the window showed it, unless
    its lines are not given (a minimised window draws none)."""
    code, _ = exit_line(obs)
    _, _, retries, _ = built_in_scenarios().get(name_of_row, (None, None, {}, None))
    for name, least in retries.items():
        expect(int(rep.devices[name]["retries"]) >= least,
               f"{name}: at least the {least} retries the scenario makes ({rep.devices[name]['retries']})")
    if ending == "updated":
        for name in names:
            expect_programmed(rep, name)
        unreached = [n for n, d in rep.devices.items() if not standin_report.reached(d)]
        expect(not unreached, f"every device of the scenario reached ({', '.join(unreached) or 'all'})")
        order = sorted(names, key=lambda n: int(rep.devices[n]["activated_ms"]))
        expect(order == names, f"activated in the order {', then '.join(names)} ({', '.join(order)})")
        # Yes while the scenario holds a device still to be plugged in, No after the
        # last: a device left unreached would have shown above.
        expect_questions_answered(obs, ["yes"] * (max(len(questions(obs)), 1) - 1) + ["no"])
        expect(rep.status == "exit", f"report written at process exit ({rep.status})")
    elif ending == "waiting":
        (name,) = names
        d = rep.devices[name]
        expect(not standin_report.reached(d) and d["flash"] == "unchanged",
               f"{name} never reached, its flash as it was ({d['frames']} frames, flash {d['flash']})")
        expect(not boxes(obs), "no message box")
        expect(any(o.startswith("SETTLED after") for o in obs),
               "the run went on as long as the scenario lasts, until File / Exit")
    else:
        (name,) = names
        if ending == "failed":
            d = rep.devices[name]
            expect(standin_report.reached(d) and not standin_report.updated(d) and d["activations"] == "0",
                   f"{name} reached and not updated (flash {d['flash']}, activations {d['activations']})")
            expect(not boxes(obs), "no message box")
        else:
            expect_untouched(rep, name)
        if ending == "up to date":
            expect(int(rep.devices[name]["identify"]) >= 2,
                   f"{name}'s identity read again before the package was chosen "
                   f"({rep.devices[name]['identify']} identity requests)")
            expect(not boxes(obs), "no message box")
        elif ending == "unsupported":
            expect(boxes(obs) == [unsupported_box(rep.devices[name])],
                   "exactly one box: \"Unsupported device\" with the device's identity and the supported "
                   "models, OK only")
        expect(not questions(obs), "no question: the update did not complete")
        expect(any(o.startswith("SETTLED") for o in obs),
               "the program went on waiting for the device's removal until File / Exit")
    if window is not None:
        check_window(ending, window)
    expect(code == 0, f"exit code 0 ({code})")


# The recording winmm.dll's record of a run (tests/windows/recording_winmm.cpp),
# in the case's work folder.
TIMER_RECORD = "timer-resolution.txt"


def check_timer_resolution(path):
    """The 1 ms timer resolution raised once at the start and given back once at
    the end of a run that the program ended itself (after No to the question, by
    File / Exit, or with its window closed)."""
    calls = open(path).read().splitlines() if os.path.exists(path) else []
    expect(calls == ["timeBeginPeriod 1", "timeEndPeriod 1"],
           f"the timer resolution raised at start and given back at the end ({'; '.join(calls) or 'no call'})")


def check_all_reached_updated(obs, rep):
    """A scenario of no built-in: every device the program reached was updated."""
    lines, done = standin_report.summary(rep)
    expect(done, "every device that the program reached was updated")


# --- The cases beyond the built-in scenarios ------------------------------------------

def question(answer, seconds=180):
    return ["box", *QUESTION, str(seconds), "press", answer]


def check_swap_after_unsupported(obs, rep):
    expect(rep.devices["gamma"]["flash"] == "unchanged", "gamma's flash untouched")
    # Its successor is reached only after gamma was taken off.
    expect_programmed(rep, "alpha")
    expect(int(rep.devices["alpha"]["first_frame_ms"]) > 8000, "alpha reached after gamma was unplugged at 8 s")
    expect_questions_answered(obs, ["no"])
    expect(exit_line(obs)[0] == 0, "exit code 0 after No")


def expect_ended_mid_programming(rep, blocks):
    """The process ended with alpha's programming under way, at least blocks in."""
    expect(rep.status == "exit", f"report written at process exit ({rep.status})")
    a = rep.devices["alpha"]
    expect(a["activations"] == "0" and a["flash"] != "verified", "alpha was left half-programmed")
    expect(int(a["blocks"]) >= blocks, f"programming was under way ({a['blocks']} blocks)")


def check_exit_mid_programming(obs, rep):
    expect_ended_mid_programming(rep, 40)
    typed = [o for o in obs if o.startswith("TYPED ")]
    expect(len(typed) == 1 and typed[0].startswith("TYPED Alt+/ "), f"Alt+/ typed ({', '.join(typed)})")
    # Opened by its command, then by Alt+/ on the keyboard: each time the same.
    expect([o for o in obs if o.startswith("ABOUT caption=")] == [ABOUT_CAPTION] * 2,
           "the About dialog opened by its command and by Alt+/")
    expect([o for o in obs if o.startswith("ABOUT row=")] ==
           ABOUT_ROWS * 2, "the About list shows every built-in package while programming goes on")
    # "At once" is what the report shows: the process ended in the middle of the
    # update (above), not after it. The time it took is Wine's and the machine's.
    code, ms = exit_line(obs)
    print(f"  info  the process ended {ms} ms after File / Exit")
    expect(code == 0, "exit code 0")


def check_closed_mid_programming(obs, rep):
    expect_ended_mid_programming(rep, 5)
    expect(exit_line(obs)[0] == 0, "exit code 0 after the window was closed")


def check_started_minimised(obs, rep):
    main = [o for o in obs if o.startswith("MAIN ")]
    expect(bool(main) and main[0].endswith(" shown=minimised"),
           f"the window came up minimised, as the shortcut asked ({main[0] if main else 'no window'})")
    windows = [o for o in obs if o.startswith("WINDOW ")]
    expect(len(windows) == 2 and all(w == "WINDOW shown=minimised foreground=0" for w in windows),
           "minimised and not in the foreground before and during programming (" + "; ".join(windows) + ")")
    check_ending("direct", "updated", ["alpha"], obs, rep)


def check_adapter_came_late(obs, rep, window=None):
    first_open = int(rep.adapter["first_open_ms"])
    expect(first_open >= 12000, f"adapter first opened at {first_open} ms, after it was plugged")


def check_behind_kept_its_package(obs, rep, window=None):
    b = rep.devices["bravo"]
    expect(standin_report.reached(b), "bravo, behind the bridge, was reached")
    expect(b["flash"] == "verified" and b["s_version"] == standin_report.IMAGE_VERSION,
           f"bravo still holds the package ({b['flash']}, {b['s_version']})")
    expect(b["blocks"] == "0" and b["activations"] == "0", "nothing written behind the bridge")


def check_started_without_library(obs, rep):
    expect(rep is None, "no report: nothing loaded a stand-in")
    expect(any(o == "RUNNING" for o in obs), "the program keeps running without FTD2XX.dll")
    expect(not boxes(obs), "no message box")
    expect(exit_line(obs)[0] == 0, "File / Exit ends it with 0")


def check_report_at_milestones(obs, rep):
    seen = [o for o in obs if o.startswith("REPORT alpha blocks=")]
    # The first block is a milestone and is reported at once; the blocks after it
    # are no milestone, and 5 s later the report still says 1.
    expect(seen == ["REPORT alpha blocks=1", "REPORT alpha blocks=1"],
           f"the first block reported, then nothing until the next milestone ({', '.join(seen)})")
    blocks = int(rep.devices["alpha"]["blocks"])
    expect(1 < blocks < 224, f"the report at exit tells how far programming got ({blocks} blocks)")
    calls, inside_us = int(rep.standin["calls"]), int(rep.standin["inside_us"])
    # Each call takes microseconds: far less than a millisecond on the average.
    expect(calls > 1000 and 0 < inside_us < calls * 1000,
           f"the stand-in counted its calls and the time inside them ({calls} calls, {inside_us} us)")


UNSUPPORTED_STEPS = ["box", MESSAGES["UnsupportedCaption"], "*", "60", "press", "ok"]

# Each: the scenario, the driver's steps and the check on the observations and report.
CASES = {
    "swap-after-unsupported": ("@unsupported_then_alpha.txt",
                               UNSUPPORTED_STEPS + question("no") + ["exit", "0", "15"],
                               check_swap_after_unsupported),
    # The About dialog is opened and closed on the way, by its command and by Alt+/
    # typed on the keyboard: the worker goes on meanwhile.
    "exit-mid-programming": ("direct",
                             ["report", "alpha", "blocks", "20", "60", "about",
                              "report", "alpha", "blocks", "35", "60", "alt-about", "/",
                              "report", "alpha", "blocks", "50", "60", "command", CMD_EXIT,
                              "exit", "0", "15"],
                             check_exit_mid_programming),
    # The window closed with its caption's close button in the middle of programming.
    "closed-mid-programming": ("direct", ["report", "alpha", "blocks", "5", "60", "close", "exit", "0", "15"],
                               check_closed_mid_programming),
    # Started from a shortcut set to "minimised": the window stays minimised and out
    # of the foreground, and the technician still answers the question at the end.
    "started-minimised": ("direct",
                          ["window", "minimised", "report", "alpha", "blocks", "20", "60", "window", "minimised",
                           "play", str(RUN_LIMIT_S), "scenario", "-"],
                          check_started_minimised),
    # The report as the Wine measurement has it: written at milestones only.
    "report-at-milestones": ("direct",
                             ["report", "alpha", "blocks", "1", "60", "sleep", "5000",
                              "report", "alpha", "blocks", "1", "5", "command", CMD_EXIT, "exit", "0", "5"],
                             check_report_at_milestones),
    # No library at all (a prefix without FTD2XX.dll): the program waits for the
    # driver, shows no box, and ends from its menu.
    "started-without-library": (None, ["no-box", "8", "running", "command", CMD_EXIT, "exit", "0", "5"],
                                check_started_without_library),
}

# How a case's program is started, when not as a plain start does (the show
# state a shortcut passes).
CASE_SHOW = {"started-minimised": "minimised"}

# The stand-in's environment of a case beyond the report's path and the scenario.
CASE_ENVIRONMENT = {"report-at-milestones": {"TAMLIN_SIM_REPORT_EVERY_MS": "0"}}

def check_second_adapter_left_alone(obs, rep, window=None):
    expect(rep.adapter["other_opens"] == "0",
           f"no FTDI device but the adapter was opened ({rep.adapter['other_opens']} other opens)")


def expect_window_showed(window, texts):
    """The window showed each of texts (a line, or a pattern's fixed start)."""
    if window is None:
        return
    for text in texts:
        expect(any(line.startswith(text) for line in window), f"the window showed {text!r}")


def check_no_driver(obs, rep, window=None):
    expect(rep.adapter["opens"] == "0", f"the adapter never opened ({rep.adapter['opens']} opens)")
    expect_window_showed(window, [MESSAGES["AdapterInvalid"]])


def check_no_adapter(obs, rep, window=None):
    expect(rep.adapter["opens"] == "0", f"no adapter opened ({rep.adapter['opens']} opens)")
    expect_window_showed(window, [MESSAGES["AdapterFailed"], MESSAGES["InsertAdapter"]])


def check_other_adapter(obs, rep, window=None):
    expect(rep.adapter["opens"] == "0" and int(rep.adapter["other_opens"]) >= 1,
           f"the other FT232R opened, the device's adapter never ({rep.adapter['other_opens']} other opens, "
           f"{rep.adapter['opens']} of the adapter)")
    expect_window_showed(window, [MESSAGES["AdapterOk"], MESSAGES["Searching"], MESSAGES["ReconnectStart"]])


def check_block_failed(obs, rep, window=None):
    expect_window_showed(window, [MESSAGES["FlashFailed"]])


def check_identity_failed(obs, rep, window=None):
    expect(rep.devices["alpha"]["blocks"] == "0", f"nothing written ({rep.devices['alpha']['blocks']} blocks)")
    expect_window_showed(window, [MESSAGES["NoIdentity"]])


def check_settings_refused(obs, rep, window=None):
    expect_window_showed(window, [MESSAGES[name] for name in (
        "DeviceListError", "FlowControlFailed", "DataCharacteristicsFailed", "BaudRateFailed")] +
        [MESSAGES[name] for name in ("LatencyTimerFailed", "CharsFailed")])


# What a scenario's ending does not say but its description does.
ROW_EXTRAS = {"no-adapter-then-plugged": check_adapter_came_late,
              "behind-up-to-date": check_behind_kept_its_package,
              "two-adapters": check_second_adapter_left_alone,
              "no-driver": check_no_driver,
              "no-adapter": check_no_adapter,
              "other-adapter": check_other_adapter,
              "block-replies-lost": check_block_failed,
              "unplugged-mid-programming": check_block_failed,
              "adapter-pulled": check_block_failed,
              "identity-replies-lost": check_identity_failed,
              "settings-refused": check_settings_refused}


# Cases for a prefix without the stand-in (the release check's): not in the list
# that the e2e stage runs in its prefix, which has the stand-in.
WITHOUT_STANDIN = {"started-without-library"}


def case_names():
    return list(scenario_table()) + [name for name in CASES if name not in WITHOUT_STANDIN]
