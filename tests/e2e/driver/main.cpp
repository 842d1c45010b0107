// tamlin_driver.exe: plays the operator of TAMLIN.exe in the same Wine desktop,
// step by step from its command line, and says what it saw.
//
// Usage: tamlin_driver.exe [--log FILE] STEP...
//
//   start PROGRAM             start PROGRAM and wait for its main window (class
//                             "TAMLIN", 60 s)
//   start-as SHOW PROGRAM     the same, started as a shortcut set to SHOW starts it
//                             (normal, minimised or maximised: the show state in
//                             its STARTUPINFO)
//   window SHOW               the main window is in that show state now
//   attach SECONDS            take over a TAMLIN.exe that is already running in
//                             this desktop (waiting up to SECONDS for it)
//   box CAPTION TEXT SECONDS  wait for a message box owned by the main window and
//                             check its caption and text exactly ("*": anything;
//                             \r, \n and \\ are escapes); prints its buttons
//   press yes|no|ok           press that button of the box found by the last box
//   no-box SECONDS            for SECONDS no message box may appear and the
//                             program must keep running
//   report DEVICE KEY MIN SECONDS
//                             wait until the stand-in's report (the file named by
//                             TAMLIN_SIM_REPORT) shows KEY >= MIN for DEVICE
//                             ("*": for any device); a message box that comes
//                             meanwhile fails the step
//   command N                 post WM_COMMAND N to the main window
//   close                     close the main window as its caption's close button
//                             does (WM_SYSCOMMAND SC_CLOSE)
//   key VK                    post WM_KEYDOWN VK (decimal or 0x hex) to it
//   about                     open the About dialog (TAMLIN_CMD_ABOUT), print the rows
//                             of its list, close it with OK
//   alt-about CHAR            type Alt+CHAR on the keyboard (SendInput, with the main
//                             window in the foreground); the About dialog must open
//                             as with about
//   running                   the program must still be running
//   exit CODE SECONDS         the program must end within SECONDS with CODE
//   shot FILE                 save the program's windows (the main window and
//                             its boxes and dialogs) as a bitmap file (.bmp)
//   sleep MS                  wait
//   play SECONDS ANSWERS SHOTS
//                             play the technician to the end of the run: answer
//                             "Update another device?" with the next of ANSWERS
//                             (yes,no,...) or, for ANSWERS "scenario", Yes while the
//                             report shows a device still to be plugged in
//                             (pending=1) and No after the last; press OK on any
//                             other box; when the report has said nothing new for
//                             a while once the program reached a device (it waits
//                             for a removal that the scenario never makes), end
//                             it with File / Exit. Saves the run's pictures into
//                             the folder SHOTS ("-": none; play.cpp says which) and
//                             lets the program go on from each hold of the
//                             stand-in. Ends when the program does, within SECONDS.
//   ends-after MS             the next play ends the run with File / Exit MS after
//                             it began, taking the pictures of a settled run: for a
//                             run that never reaches a device, whose report has
//                             nothing new to wait for
//   about-at HOLD             at that hold of the next play, also a picture with
//                             the About dialog open over the window
//
// Every observation is a line on standard output (and in the --log file, flushed
// at once, since Wine's desktop does not hand our exit code on). The last line is
// "DRIVER PASS" or "DRIVER FAIL: why"; the exit code is 0 or 1. A program still
// running when the steps end, or when a step fails, is terminated so that its
// desktop closes.
//
// The parts: this file reads the steps and says what was seen; window_search.cpp
// finds the program's windows and reads them, report_reading.cpp reads the
// stand-in's report, pictures.cpp saves the screen, steps.cpp holds the steps,
// start_and_keys.cpp the steps of a shortcut's show state and of typed keys, and
// play.cpp the technician's whole run. A new step is a function and a row of Steps.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tests/e2e/driver/driver.h"

namespace driver {

PROCESS_INFORMATION Program = {};
HWND MainWindow = nullptr;
HWND LastBox = nullptr;
std::string Failure;

namespace {

FILE* LogFile = nullptr;
DWORD StartTick = 0;

struct StepKind {
    const char* name;
    int arguments;
    bool (*run)(char** arguments);
};

constexpr StepKind Steps[] = {
    {"start", 1, StepStart},     {"attach", 1, StepAttach},   {"box", 3, StepBox},
    {"press", 1, StepPress},     {"no-box", 1, StepNoBox},    {"report", 4, StepReport},
    {"command", 1, StepCommand}, {"key", 1, StepKey},         {"about", 0, StepAbout},
    {"running", 0, StepRunning}, {"exit", 2, StepExit},       {"shot", 1, StepShot},
    {"sleep", 1, StepSleep},     {"play", 3, StepPlay},       {"start-as", 2, StepStartAs},
    {"window", 1, StepWindow},   {"alt-about", 1, StepAltAbout}, {"close", 0, StepClose},
    {"ends-after", 1, StepEndsAfter}, {"about-at", 1, StepAboutAt},
};

int Finish(bool passed) {
    if (ProgramRunning()) {
        TerminateProcess(Program.hProcess, 99);
        WaitForSingleObject(Program.hProcess, 5000);
        Say("TERMINATED the program, still running after the steps");
    }
    if (passed) Say("DRIVER PASS");
    else Say("DRIVER FAIL: %s", Failure.c_str());
    if (LogFile) std::fclose(LogFile);
    return passed ? 0 : 1;
}

}  // namespace

void Say(const char* format, ...) {
    char line[TextBufferSize + 256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::printf("[%6.1f] %s\n", (GetTickCount() - StartTick) / 1000.0, line);
    std::fflush(stdout);
    if (LogFile) {
        std::fprintf(LogFile, "[%6.1f] %s\n", (GetTickCount() - StartTick) / 1000.0, line);
        std::fflush(LogFile);
    }
}

bool Fail(const char* format, ...) {
    char text[TextBufferSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Failure = text;
    return false;
}

// So that a line of output can be compared with an expected text by eye or by a
// script.
std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else out += c;
    }
    return out;
}

std::string Unescape(const char* text) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (*p == '\\' && p[1]) {
            ++p;
            if (*p == 'r') out += '\r';
            else if (*p == 'n') out += '\n';
            else out += *p;
        } else {
            out += *p;
        }
    }
    return out;
}

}  // namespace driver

int main(int argc, char** argv) {
    using namespace driver;
    StartTick = GetTickCount();
    int i = 1;
    if (i + 1 < argc && std::strcmp(argv[i], "--log") == 0) {
        LogFile = std::fopen(argv[i + 1], "wb");  // lines end in \n alone, for the scripts
        i += 2;
    }
    while (i < argc) {
        const StepKind* kind = nullptr;
        for (const StepKind& k : Steps) {
            if (std::strcmp(k.name, argv[i]) == 0) kind = &k;
        }
        if (!kind) {
            Fail("unknown step %s", argv[i]);
            return Finish(false);
        }
        if (i + kind->arguments >= argc) {
            Fail("step %s needs %d arguments", kind->name, kind->arguments);
            return Finish(false);
        }
        if (!kind->run(argv + i + 1)) return Finish(false);
        i += 1 + kind->arguments;
    }
    return Finish(true);
}
