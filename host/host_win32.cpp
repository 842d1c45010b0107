// The host seam on Windows: plain Win32 calls.
#include "host/host.h"

#include <windows.h>

static_assert(HostBoxOk == MB_OK && HostBoxYesNo == MB_YESNO, "message box buttons");
static_assert(HostBoxIconError == MB_ICONERROR && HostBoxIconQuestion == MB_ICONQUESTION,
              "message box icons");
static_assert(HostBoxDefaultButton2 == MB_DEFBUTTON2, "message box default button");
static_assert(HostAnswerOk == IDOK && HostAnswerYes == IDYES && HostAnswerNo == IDNO,
              "message box answers");

uint32_t HostTickCount() {
    return GetTickCount();
}

void HostSleep(uint32_t ms) {
    Sleep(ms);
}

void HostRequestRepaint(void* window) {
    InvalidateRect(static_cast<HWND>(window), nullptr, TRUE);
}

bool HostTouchComPort(const char* name) {
    HANDLE port = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) return false;
    CloseHandle(port);
    return true;
}

int HostMessageBox(void* owner, const char* text, const char* caption, unsigned style) {
    return MessageBoxA(static_cast<HWND>(owner), text, caption, style);
}

void HostPostCommand(void* window, unsigned command) {
    PostMessageA(static_cast<HWND>(window), WM_COMMAND, command, 0);
}
