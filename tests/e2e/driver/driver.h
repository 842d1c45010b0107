// tamlin_driver.exe's parts: what every unit of the driver shares. The driver
// plays the operator of TAMLIN.exe in the same Wine desktop, step by step from
// its command line (main.cpp lists the steps), and says what it saw.
#pragma once

#include <windows.h>

#include <string>

namespace driver {

// The ...LimitMs of the steps bound waits for what must come at all (a window, a
// box that goes, the process's end), not how fast: on a busy machine Wine may take
// some seconds for any of them, so they are far above what a quiet machine needs.
constexpr DWORD PollMs = 50;
constexpr int TextBufferSize = 8192;

// The program under test and what the steps found of it.
extern PROCESS_INFORMATION Program;
extern HWND MainWindow;
extern HWND LastBox;   // the box found by the last "box" step
extern std::string Failure;

// --- Output (main.cpp) ----------------------------------------------------------

// One observation: a line on standard output and in the --log file, with the
// seconds since the driver started.
void Say(const char* format, ...);
// Notes why a step failed; returns false for the step to return.
bool Fail(const char* format, ...);
// Control characters as the escapes that the steps take (\r, \n, \\, \"), and back.
std::string Escape(const std::string& text);
std::string Unescape(const char* text);

// --- Finding the program's windows (window_search.cpp) ----------------------------

bool ProgramRunning();
bool NeedMainWindow();
std::string WindowText(HWND window);
// A visible dialog owned by the main window: the About dialog (want_list) or a
// message box; none: nullptr.
HWND FindOwnedDialog(bool want_list);
// Whether a window is a visible one of the process.
bool VisibleWindowOf(HWND window, DWORD process_id);
// The visible main window (class "TAMLIN") of a process, or nullptr.
HWND FindMainWindow(DWORD process_id);
std::string BoxText(HWND box);
// "buttons=yes,no default=no": a box's buttons in the order Yes, No, OK, Cancel.
std::string BoxButtons(HWND box);
// The About dialog's list control.
HWND AboutList(HWND dialog);
// Moves a box or dialog of the program to just below its main window, centred on
// it, so that a picture of the two is no larger than they are.
void PlaceBelowMainWindow(HWND box);

// --- The stand-in's report (report_reading.cpp) -----------------------------------

// The report as it stands (the file named by TAMLIN_SIM_REPORT), "" when unreadable.
std::string ReadReport();
// The report's device lines alone: what changes only when a device saw something.
std::string DeviceLines(const std::string& report);
// The value of key=N on the line "device NAME ..." of a report, or -1; for the
// device "*", the largest value over all devices.
long ReportValue(const std::string& report, const char* device, const char* key);
long ReportValue(const char* device, const char* key);
// The hold that the program waits at ("held NAME" in the report), or "".
std::string ReportHeld(const std::string& report);
// Lets the program go on from its hold: the stand-in waits for the file REPORT.go.
bool ReleaseHold();

// --- Pictures (pictures.cpp) --------------------------------------------------------

// Saves the part of the screen that the program's visible windows cover (its
// main window with its boxes and dialogs, and a small margin) as a plain
// 24-bit bitmap file, once the main window is painted and the screen there has
// stopped changing; the scripts turn it into a PNG.
bool SavePicture(const char* path);

// --- Steps (steps.cpp, play.cpp) ----------------------------------------------------

// Each takes the step's arguments as given on the command line.
bool StepStart(char** a);
bool StepAttach(char** a);
bool StepBox(char** a);
bool StepPress(char** a);
bool StepNoBox(char** a);
bool StepReport(char** a);
bool StepCommand(char** a);
bool StepClose(char** a);
bool StepKey(char** a);
bool StepAbout(char** a);
bool StepRunning(char** a);
bool StepExit(char** a);
bool StepShot(char** a);
bool StepSleep(char** a);
bool StepPlay(char** a);
bool StepEndsAfter(char** a);
bool StepAboutAt(char** a);
bool StepStartAs(char** a);
bool StepWindow(char** a);
bool StepAltAbout(char** a);

// What the steps call on each other.
bool AwaitBox(const char* caption, const char* text, DWORD limit_ms);
bool Press(const char* answer);
bool PostCommand(unsigned command);
// Starts the program with that STARTUPINFO and waits for its main window.
bool StartProgram(const char* program, STARTUPINFOA startup);
// "normal", "minimised" or "maximised": the show state the window is in.
const char* ShownAs(HWND window);
// Opens the About dialog from the menu's command, or waits for it to open;
// nullptr after a failure.
HWND OpenAbout();
HWND AwaitAbout();
// Prints the open About dialog's rows and closes it (false for a null dialog).
bool ReadAbout(HWND dialog);
bool CloseAbout(HWND dialog);
bool AwaitExit(DWORD limit_ms, DWORD* exit_code);

}  // namespace driver
