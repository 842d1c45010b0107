// TAMLIN.exe's entry point: start-up, the worker thread and the message loop.
#include <windows.h>

#include "app/shell_win32.h"
#include "host/system_dll_win32.h"
#include "host/timer_resolution_win32.h"
#include "update/update.h"

namespace {

DWORD WINAPI RunWorker(LPVOID parameter) {
    return UpdateWorker(parameter);
}

int Leave(int exit_code) {
    RestoreTimerResolution();
    return exit_code;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) {
    // Before anything can load a DLL: whatever is loaded from here on, by the
    // program or by Windows for it, comes from the system directory
    // (docs/decisions.md: The DLL search restricted at start).
    RestrictDllSearch();
    RaiseTimerResolution();

    HACCEL accelerators = nullptr;
    HWND window = StartShell(instance, show, &accelerators);
    if (window == nullptr) return Leave(0);

    // The worker lives as long as the process: its handle is never needed again.
    if (CreateThread(nullptr, 0, RunWorker, reinterpret_cast<LPVOID>(1), 0, nullptr) == nullptr) {
        MessageBoxA(window, "CreateThread Error !", "Error", MB_ICONERROR | MB_OK);
        return Leave(1);
    }

    return Leave(RunMessageLoop(accelerators));
}
