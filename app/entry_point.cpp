// TAMLIN.exe's entry point: start-up, the worker thread and the message loop.
#include <windows.h>

#include <mmsystem.h>

#include "app/shell.h"
#include "app/status_log.h"
#include "host/host.h"
#include "update/update.h"

namespace {

// The worker paces the serial link with 1 ms sleeps; without a 1 ms timer
// resolution Windows stretches each of them to a whole scheduler tick.
constexpr UINT TimerResolutionMs = 1;

DWORD WINAPI RunWorker(LPVOID parameter) {
    return UpdateWorker(parameter);
}

int Leave(int exit_code) {
    timeEndPeriod(TimerResolutionMs);
    return exit_code;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) {
    timeBeginPeriod(TimerResolutionMs);

    LoadWindowTexts(instance);
    RegisterMainWindowClass(instance);
    StatusClear();  // no window yet, so no repaint is asked for
    AppInstance = instance;

    HWND window = CreateMainWindow(instance);
    MainWindow = window;
    if (window == nullptr) return Leave(0);

    ShowWindow(window, show);
    UpdateWindow(window);

    HACCEL accelerators = LoadAcceleratorsA(instance, MAKEINTRESOURCEA(AcceleratorTableId));

    // The worker lives as long as the process: its handle is never needed again.
    if (CreateThread(nullptr, 0, RunWorker, reinterpret_cast<LPVOID>(1), 0, nullptr) == nullptr) {
        MessageBoxA(window, "CreateThread Error !", "Error", MB_ICONERROR | MB_OK);
        return Leave(1);
    }

    return Leave(RunMessageLoop(accelerators));
}
