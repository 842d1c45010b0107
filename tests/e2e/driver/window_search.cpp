// The driver's search for the program's windows, and what it reads of them: the
// main window, the boxes and the About dialog that it owns, their texts and buttons.
#include <string>

#include "app/resource.h"
#include "tests/e2e/driver/driver.h"

namespace driver {

namespace {

constexpr int AboutListId = TAMLIN_ABOUT_LIST_CONTROL;
constexpr int BoxTextId = 0xFFFF;  // the text control of a message box
constexpr int OldBoxTextId = 100;  // the same in older Wine versions
constexpr UINT TextAnswerMs = 2000;  // one question for a window's text
constexpr DWORD TextLimitMs = 15000;  // the questions until it answers

std::string ClassOf(HWND window) {
    char name[256] = "";
    GetClassNameA(window, name, sizeof name);
    return name;
}

struct OwnedSearch {
    HWND owner;
    bool want_list;  // the About dialog has the list; message boxes do not
    HWND found;
};

BOOL CALLBACK CheckOwned(HWND window, LPARAM param) {
    OwnedSearch& search = *reinterpret_cast<OwnedSearch*>(param);
    if (!IsWindowVisible(window) || ClassOf(window) != "#32770") return TRUE;
    if (GetWindow(window, GW_OWNER) != search.owner) return TRUE;
    const bool has_list = GetDlgItem(window, AboutListId) != nullptr;
    if (has_list != search.want_list) return TRUE;
    search.found = window;
    return FALSE;
}

struct MainSearch {
    DWORD process_id;
    HWND found;
};

BOOL CALLBACK CheckMain(HWND window, LPARAM param) {
    MainSearch& search = *reinterpret_cast<MainSearch*>(param);
    if (VisibleWindowOf(window, search.process_id) && ClassOf(window) == "TAMLIN") {
        search.found = window;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK FindStaticText(HWND child, LPARAM param) {
    HWND* found = reinterpret_cast<HWND*>(param);
    if (ClassOf(child) == "Static" && (GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) != SS_ICON) {
        *found = child;
        return FALSE;
    }
    return TRUE;
}

}  // namespace

bool ProgramRunning() {
    return Program.hProcess && WaitForSingleObject(Program.hProcess, 0) == WAIT_TIMEOUT;
}

bool NeedMainWindow() {
    return MainWindow ? true : Fail("no program was started");
}

std::string WindowText(HWND window) {
    char text[TextBufferSize] = "";
    // WM_GETTEXT is carried across processes; GetWindowText of a control of
    // another process would not ask it. A question that found no answer in its
    // time (the program's thread, or Wine's server, held up on a busy machine) is
    // asked again, as a person looks again at a box that is not drawn yet: it is
    // no empty text.
    const DWORD t0 = GetTickCount();
    for (;;) {
        DWORD_PTR copied = 0;
        if (SendMessageTimeoutA(window, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text),
                                SMTO_ABORTIFHUNG, TextAnswerMs, &copied)) {
            return std::string(text, copied);
        }
        if (!IsWindow(window)) return "";
        if (GetTickCount() - t0 >= TextLimitMs) return "(no answer)";
        Sleep(PollMs);
    }
}

bool VisibleWindowOf(HWND window, DWORD process_id) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    return pid == process_id && IsWindowVisible(window);
}

HWND FindOwnedDialog(bool want_list) {
    OwnedSearch search = {MainWindow, want_list, nullptr};
    EnumWindows(CheckOwned, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND FindMainWindow(DWORD process_id) {
    MainSearch search = {process_id, nullptr};
    EnumWindows(CheckMain, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::string BoxText(HWND box) {
    HWND text = GetDlgItem(box, BoxTextId);
    if (!text) text = GetDlgItem(box, OldBoxTextId);
    if (!text) EnumChildWindows(box, FindStaticText, reinterpret_cast<LPARAM>(&text));
    return text ? WindowText(text) : std::string();
}

std::string BoxButtons(HWND box) {
    static const struct { int id; const char* name; } Buttons[] = {
        {IDYES, "yes"}, {IDNO, "no"}, {IDOK, "ok"}, {IDCANCEL, "cancel"}};
    std::string names, default_name = "none";
    for (const auto& b : Buttons) {
        HWND button = GetDlgItem(box, b.id);
        if (!button || !IsWindowVisible(button)) continue;
        if (!names.empty()) names += ",";
        names += b.name;
        if ((GetWindowLongA(button, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON) default_name = b.name;
    }
    return "buttons=" + names + " default=" + default_name;
}

HWND AboutList(HWND dialog) { return GetDlgItem(dialog, AboutListId); }

void PlaceBelowMainWindow(HWND box) {
    RECT main, r;
    if (!GetWindowRect(MainWindow, &main) || !GetWindowRect(box, &r)) return;
    const int x = main.left + ((main.right - main.left) - (r.right - r.left)) / 2;
    SetWindowPos(box, nullptr, x < 0 ? 0 : x, main.bottom, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace driver
