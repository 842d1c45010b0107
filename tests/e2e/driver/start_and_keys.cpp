// The driver's steps of how Windows starts the program and how the keyboard
// reaches it: a start in the show state of a shortcut, the window's show state,
// and Alt with a character typed as real input.
#include <cstring>
#include <vector>

#include "tests/e2e/driver/driver.h"

namespace driver {

namespace {

constexpr DWORD ForegroundLimitMs = 10000;

// What a shortcut's "Run" choice puts into the STARTUPINFO of the program it starts.
struct ShowState {
    const char* name;
    WORD show;
};
constexpr ShowState ShowStates[] = {
    {"normal", SW_SHOWNORMAL}, {"minimised", SW_SHOWMINNOACTIVE}, {"maximised", SW_SHOWMAXIMIZED}};

const ShowState* FindShowState(const char* name) {
    for (const ShowState& state : ShowStates) {
        if (std::strcmp(state.name, name) == 0) return &state;
    }
    return nullptr;
}

INPUT KeyInput(WORD key, bool up) {
    INPUT input = {};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key;
    input.ki.wScan = WORD(MapVirtualKeyA(key, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    return input;
}

}  // namespace

const char* ShownAs(HWND window) {
    return IsIconic(window) ? "minimised" : IsZoomed(window) ? "maximised" : "normal";
}

bool StepStartAs(char** a) {
    const ShowState* shown = FindShowState(a[0]);
    if (!shown) return Fail("unknown show state %s", a[0]);
    STARTUPINFOA startup = {};
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = shown->show;
    return StartProgram(a[1], startup);
}

bool StepWindow(char** a) {
    if (!NeedMainWindow()) return false;
    if (!FindShowState(a[0])) return Fail("unknown show state %s", a[0]);
    const char* seen = ShownAs(MainWindow);
    Say("WINDOW shown=%s foreground=%d", seen, GetForegroundWindow() == MainWindow ? 1 : 0);
    return std::strcmp(seen, a[0]) == 0 ? true : Fail("the main window is %s, expected %s", seen, a[0]);
}

// Alt+CHAR as the keyboard gives it: into the input of the window in the
// foreground, which must be the program's main window, and through whatever the
// program's message loop makes of it.
bool StepAltAbout(char** a) {
    if (!NeedMainWindow()) return false;
    const char* character = a[0];
    const SHORT scan = VkKeyScanA(character[0]);
    if (character[0] == 0 || character[1] != 0 || scan == -1 || (HIBYTE(scan) & ~1) != 0) {
        return Fail("Alt+%s cannot be typed with Alt and Shift alone on this keyboard", character);
    }
    const DWORD t0 = GetTickCount();
    while (GetForegroundWindow() != MainWindow) {
        if (GetTickCount() - t0 >= ForegroundLimitMs) return Fail("the main window did not come to the foreground");
        SetForegroundWindow(MainWindow);
        Sleep(PollMs);
    }
    const WORD key = LOBYTE(scan);
    const bool shift = HIBYTE(scan) & 1;
    std::vector<INPUT> inputs = {KeyInput(VK_MENU, false)};
    if (shift) inputs.push_back(KeyInput(VK_SHIFT, false));
    inputs.push_back(KeyInput(key, false));
    inputs.push_back(KeyInput(key, true));
    if (shift) inputs.push_back(KeyInput(VK_SHIFT, true));
    inputs.push_back(KeyInput(VK_MENU, true));
    const UINT sent = SendInput(UINT(inputs.size()), inputs.data(), sizeof(INPUT));
    Say("TYPED Alt+%s (virtual key 0x%02X%s), %u of %zu inputs taken", character, key, shift ? " with Shift" : "",
        sent, inputs.size());
    if (sent != inputs.size()) return Fail("SendInput took %u of %zu inputs", sent, inputs.size());
    return ReadAbout(AwaitAbout());
}

}  // namespace driver
