// A winmm.dll that records the timer-resolution calls of the program that loads
// it: each timeBeginPeriod and timeEndPeriod is a line ("timeBeginPeriod 1")
// appended to the file that TAMLIN_WINMM_RECORD names (nothing is written
// without it). timeBeginPeriod answers TIMERR_NOERROR (0), or the number that
// TAMLIN_WINMM_BEGIN_ANSWER gives (97, TIMERR_NOCANDO: the raise refused).
// Installed into a Wine prefix's system directory for TAMLIN.exe alone, it
// shows the resolution raised at start and given back at every way out.
#define WIN32_LEAN_AND_MEAN  // without winmm's own declarations, which import these calls
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr UINT TimerNoError = 0;  // TIMERR_NOERROR

void Record(const char* call, UINT period) {
    char path[MAX_PATH] = "";
    const DWORD length = GetEnvironmentVariableA("TAMLIN_WINMM_RECORD", path, sizeof path);
    if (length == 0 || length >= sizeof path) return;
    HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%s %u\r\n", call, period);
    DWORD written = 0;
    WriteFile(file, line, DWORD(n), &written, nullptr);
    CloseHandle(file);
}

}  // namespace

// The plain names also in a 32-bit build, which links with --kill-at.
extern "C" __declspec(dllexport) UINT WINAPI timeBeginPeriod(UINT period) {
    Record("timeBeginPeriod", period);
    char answer[16] = "";
    return GetEnvironmentVariableA("TAMLIN_WINMM_BEGIN_ANSWER", answer, sizeof answer) > 0
               ? UINT(std::strtoul(answer, nullptr, 10))
               : TimerNoError;
}

extern "C" __declspec(dllexport) UINT WINAPI timeEndPeriod(UINT period) {
    Record("timeEndPeriod", period);
    return TimerNoError;
}
