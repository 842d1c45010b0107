// The driver's single steps: start or take over the program, wait for its boxes
// and answer them, wait for the stand-in's report, post commands and keys, read
// the About list, save a picture, and wait for the program's end.
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/resource.h"
#include "tests/e2e/driver/driver.h"

namespace driver {

namespace {

constexpr DWORD MainWindowLimitMs = 60000;
constexpr DWORD ClickLimitMs = 2000;  // then the button's command is posted instead
constexpr DWORD PressLimitMs = 10000;
constexpr DWORD AboutLimitMs = 15000;
constexpr DWORD BoxPaintMs = 200;     // the box's controls are filled before it shows
constexpr unsigned CmdAbout = TAMLIN_CMD_ABOUT;

DWORD Milliseconds(const char* seconds) { return DWORD(std::atof(seconds) * 1000); }

}  // namespace

bool StartProgram(const char* program, STARTUPINFOA startup) {
    startup.cb = sizeof startup;
    std::string command_line = std::string("\"") + program + "\"";
    if (!CreateProcessA(program, &command_line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &Program)) {
        return Fail("cannot start %s (error %lu)", program, GetLastError());
    }
    const DWORD t0 = GetTickCount();
    while (GetTickCount() - t0 < MainWindowLimitMs) {
        if (HWND found = FindMainWindow(Program.dwProcessId)) {
            MainWindow = found;
            char title[256] = "";
            GetWindowTextA(MainWindow, title, sizeof title);
            Say("MAIN title=\"%s\" pid=%lu shown=%s", Escape(title).c_str(), Program.dwProcessId,
                ShownAs(MainWindow));
            return true;
        }
        if (!ProgramRunning()) {
            // Its exit code tells the program's own end from one that Windows (or
            // Wine) made before the program ran: a status such as 0xC0000142.
            DWORD code = 0;
            GetExitCodeProcess(Program.hProcess, &code);
            return Fail("the program ended before its window showed (exit code 0x%08lX)", code);
        }
        Sleep(PollMs);
    }
    return Fail("no main window within %lu ms", MainWindowLimitMs);
}

bool StepStart(char** a) { return StartProgram(a[0], STARTUPINFOA{}); }

// The same for a program started by someone else in this desktop.
bool StepAttach(char** a) {
    const DWORD limit = Milliseconds(a[0]);
    const DWORD t0 = GetTickCount();
    HWND window = nullptr;
    while (!(window = FindWindowA("TAMLIN", nullptr))) {
        if (GetTickCount() - t0 >= limit) return Fail("no TAMLIN window within %s s", a[0]);
        Sleep(PollMs);
    }
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    Program.hProcess = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, pid);
    if (!Program.hProcess) return Fail("cannot open the program's process %lu", pid);
    Program.dwProcessId = pid;
    MainWindow = window;
    Say("ATTACHED pid=%lu", pid);
    return true;
}

bool AwaitBox(const char* caption, const char* text, DWORD limit_ms) {
    if (!NeedMainWindow()) return false;
    const DWORD t0 = GetTickCount();
    HWND box = nullptr;
    while (!(box = FindOwnedDialog(false))) {
        if (!ProgramRunning()) return Fail("the program ended while a box was awaited");
        if (GetTickCount() - t0 >= limit_ms) return Fail("no message box within %.1f s", limit_ms / 1000.0);
        Sleep(PollMs);
    }
    Sleep(BoxPaintMs);
    const std::string seen_caption = WindowText(box);
    const std::string seen_text = BoxText(box);
    Say("BOX caption=\"%s\" text=\"%s\" %s", Escape(seen_caption).c_str(), Escape(seen_text).c_str(),
        BoxButtons(box).c_str());
    LastBox = box;
    if (std::strcmp(caption, "*") != 0 && seen_caption != Unescape(caption)) {
        return Fail("box caption \"%s\", expected \"%s\"", Escape(seen_caption).c_str(), caption);
    }
    if (std::strcmp(text, "*") != 0 && seen_text != Unescape(text)) {
        return Fail("box text \"%s\", expected \"%s\"", Escape(seen_text).c_str(), text);
    }
    return true;
}

bool StepBox(char** a) { return AwaitBox(a[0], a[1], Milliseconds(a[2])); }

bool Press(const char* answer) {
    int id = 0;
    if (std::strcmp(answer, "yes") == 0) id = IDYES;
    else if (std::strcmp(answer, "no") == 0) id = IDNO;
    else if (std::strcmp(answer, "ok") == 0) id = IDOK;
    else return Fail("unknown answer %s", answer);
    if (!LastBox || !IsWindow(LastBox)) return Fail("no box to answer");
    HWND button = GetDlgItem(LastBox, id);
    if (!button) return Fail("the box has no %s button", answer);
    // BM_CLICK needs the box to be the active window; bring it forward first and
    // fall back on the button's own notification if the click did not land.
    SetForegroundWindow(LastBox);
    SendMessageA(button, BM_CLICK, 0, 0);
    const char* how = "click";
    DWORD t0 = GetTickCount();
    while (IsWindow(LastBox) && IsWindowVisible(LastBox) && GetTickCount() - t0 < ClickLimitMs) Sleep(PollMs);
    if (IsWindow(LastBox) && IsWindowVisible(LastBox)) {
        PostMessageA(LastBox, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
        how = "command";
    }
    t0 = GetTickCount();
    while (IsWindow(LastBox) && IsWindowVisible(LastBox) && GetTickCount() - t0 < PressLimitMs) Sleep(PollMs);
    if (IsWindow(LastBox) && IsWindowVisible(LastBox)) return Fail("the box stayed after %s", answer);
    Say("PRESSED %s (%s)", answer, how);
    LastBox = nullptr;
    return true;
}

bool StepPress(char** a) { return Press(a[0]); }

bool StepNoBox(char** a) {
    if (!NeedMainWindow()) return false;
    const DWORD limit = Milliseconds(a[0]);
    const DWORD t0 = GetTickCount();
    while (GetTickCount() - t0 < limit) {
        if (HWND box = FindOwnedDialog(false)) {
            return Fail("unexpected box caption=\"%s\" text=\"%s\"", Escape(WindowText(box)).c_str(),
                        Escape(BoxText(box)).c_str());
        }
        if (!ProgramRunning()) return Fail("the program ended");
        Sleep(PollMs);
    }
    Say("NO-BOX for %s s", a[0]);
    return true;
}

bool StepReport(char** a) {
    const char* device = a[0];
    const char* key = a[1];
    const long want = std::strtol(a[2], nullptr, 0);
    const DWORD limit = Milliseconds(a[3]);
    const DWORD t0 = GetTickCount();
    long value = -1;
    while ((value = ReportValue(device, key)) < want) {
        if (GetTickCount() - t0 >= limit) {
            return Fail("report: %s %s=%ld after %s s, wanted >= %ld", device, key, value, a[3], want);
        }
        if (Program.hProcess && !ProgramRunning()) return Fail("the program ended");
        // A box that comes while the run should be making progress is where it
        // stopped: say which, rather than wait for the time limit.
        if (MainWindow) {
            if (HWND box = FindOwnedDialog(false)) {
                return Fail("box caption=\"%s\" text=\"%s\" came while waiting for %s %s >= %ld",
                            Escape(WindowText(box)).c_str(), Escape(BoxText(box)).c_str(), device, key, want);
            }
        }
        Sleep(PollMs);
    }
    Say("REPORT %s %s=%ld", device, key, value);
    return true;
}

bool PostCommand(unsigned command) {
    if (!NeedMainWindow()) return false;
    if (!PostMessageA(MainWindow, WM_COMMAND, command, 0)) return Fail("cannot post command %u", command);
    Say("POSTED command %u", command);
    return true;
}

bool StepCommand(char** a) { return PostCommand(unsigned(std::strtoul(a[0], nullptr, 0))); }

bool StepClose(char**) {
    if (!NeedMainWindow()) return false;
    if (!PostMessageA(MainWindow, WM_SYSCOMMAND, SC_CLOSE, 0)) return Fail("cannot close the main window");
    Say("POSTED close");
    return true;
}

bool StepKey(char** a) {
    if (!NeedMainWindow()) return false;
    const unsigned key = unsigned(std::strtoul(a[0], nullptr, 0));
    PostMessageA(MainWindow, WM_KEYDOWN, key, 1);
    PostMessageA(MainWindow, WM_KEYUP, key, 0xC0000001);
    Say("POSTED key 0x%02X", key);
    return true;
}

HWND OpenAbout() {
    if (!NeedMainWindow()) return nullptr;
    PostMessageA(MainWindow, WM_COMMAND, CmdAbout, 0);
    return AwaitAbout();
}

HWND AwaitAbout() {
    const DWORD t0 = GetTickCount();
    HWND dialog = nullptr;
    while (!(dialog = FindOwnedDialog(true))) {
        if (GetTickCount() - t0 >= AboutLimitMs) {
            Fail("no About dialog within %lu ms", AboutLimitMs);
            return nullptr;
        }
        Sleep(PollMs);
    }
    return dialog;
}

bool CloseAbout(HWND dialog) {
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    const DWORD t0 = GetTickCount();
    while (IsWindow(dialog)) {
        if (GetTickCount() - t0 >= AboutLimitMs) return Fail("the About dialog stayed open");
        Sleep(PollMs);
    }
    return true;
}

bool StepAbout(char**) { return ReadAbout(OpenAbout()); }

bool ReadAbout(HWND dialog) {
    if (!dialog) return false;
    HWND list = AboutList(dialog);
    const LRESULT rows = SendMessageA(list, LB_GETCOUNT, 0, 0);
    Say("ABOUT caption=\"%s\" rows=%ld", Escape(WindowText(dialog)).c_str(), long(rows));
    for (LRESULT i = 0; i < rows; ++i) {
        // Asked in UTF-16: Wine hands a list box's text across processes in its
        // wide form even to the narrow call.
        wchar_t wide[512] = L"";
        char row[512] = "";
        if (SendMessageW(list, LB_GETTEXTLEN, i, 0) < LRESULT(sizeof wide / sizeof wide[0])) {
            SendMessageW(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(wide));
            WideCharToMultiByte(CP_ACP, 0, wide, -1, row, sizeof row, nullptr, nullptr);
        }
        Say("ABOUT row=\"%s\"", Escape(row).c_str());
    }
    return CloseAbout(dialog);
}

bool StepRunning(char**) {
    if (!ProgramRunning()) return Fail("the program is not running");
    Say("RUNNING");
    return true;
}

bool AwaitExit(DWORD limit_ms, DWORD* exit_code) {
    if (!Program.hProcess) return Fail("no program was started");
    const DWORD t0 = GetTickCount();
    if (WaitForSingleObject(Program.hProcess, limit_ms) != WAIT_OBJECT_0) {
        return Fail("the program did not end within %.1f s", limit_ms / 1000.0);
    }
    GetExitCodeProcess(Program.hProcess, exit_code);
    Say("EXIT code=%lu after %lu ms", *exit_code, GetTickCount() - t0);
    return true;
}

bool StepExit(char** a) {
    DWORD exit_code = 0;
    if (!AwaitExit(Milliseconds(a[1]), &exit_code)) return false;
    if (exit_code != std::strtoul(a[0], nullptr, 0)) return Fail("exit code %lu, expected %s", exit_code, a[0]);
    return true;
}

bool StepShot(char** a) {
    if (!SavePicture(a[0])) return Fail("cannot save a picture to %s", a[0]);
    Say("SHOT %s", a[0]);
    return true;
}

bool StepSleep(char** a) {
    Sleep(DWORD(std::strtoul(a[0], nullptr, 0)));
    return true;
}

}  // namespace driver
